// Colours the host writes in hexadecimal ("#FF8000", "ff8000").
#pragma once

#include <optional>
#include <string_view>

#include "CorvelMacNative/platform/api/drawing/color.h"

namespace shared {

// White space around the text is ignored; then an optional "#" and exactly six hexadecimal
// digits give red, green and blue with alpha 1. An absent, blank or malformed text gives
// `fallback` unchanged.
platform::Color parseHexColor(std::optional<std::string_view> text, const platform::Color& fallback);

}  // namespace shared
