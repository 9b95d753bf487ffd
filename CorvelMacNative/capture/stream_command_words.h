// Reading the text commands of the capture streams: words separated by spaces, and the frame
// sequence number a request names.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace capture {

// The words of the line, empty ones (runs of spaces) dropped.
std::vector<std::string_view> splitAtSpaces(std::string_view line);

// An unsigned 64-bit decimal with an optional leading "+"; anything else gives 0.
std::uint64_t parseSince(std::string_view text);

}  // namespace capture
