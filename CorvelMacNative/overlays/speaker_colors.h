// Speaker colours of the subtitle card: a stable colour per speaker name from a fixed palette,
// the test for text that looks like a speaker's name, and the coloured 'Name:' ranges of the
// further lines of a multi-line subtitle. Pure functions, safe with any strings.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "CorvelMacNative/overlays/outlined_subtitle_view.h"
#include "CorvelMacNative/platform/api/drawing/color.h"

namespace overlays {

// The name, trimmed of white space and colons, picks one of eight colours by a 32-bit FNV-1a
// hash of its lower-cased UTF-16 code units; palette A for `visualStyle` 1 (yellow text),
// palette B otherwise. `speakerColor` "off" gives every name the same colour.
platform::Color colorForSpeaker(std::string_view name, std::int64_t visualStyle,
                                std::string_view speakerColor);

// Two to 28 characters, upper-case first, one to three words of letters, numbers and
// "'", "’", "-", "." only, with at least one letter.
bool isLikelySpeakerName(std::string_view text);

// Ranges (in UTF-16 code units) to colour on the lines after the first that begin with a
// speaker's 'Name:': the name, the colon and the spaces after it, or the whole line when
// `speakerColor` is "line".
std::vector<SpeakerSpan> findExtraSpeakerSpans(std::string_view text, std::int64_t visualStyle,
                                               std::string_view speakerColor);

}  // namespace overlays
