#pragma once
// Conversion between UTF-8 and UTF-16, for text whose ranges are counted in UTF-16 code units.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Nothing when the bytes are not well-formed UTF-8 (overlong forms, surrogates and values past
// U+10FFFF included).
std::optional<std::u16string> utf8ToUtf16(std::string_view text);

// Nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16ToUtf8(std::u16string_view text);

}  // namespace platform
