// Reading the text commands of the capture streams: words separated by spaces, and the frame
// sequence number a request names.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

// Reads the next command line without its line feed or carriage return and line feed; false at
// the end of input.
bool readCommandLine(std::istream& input, std::string& line);

// The words of the line, empty ones (runs of spaces) dropped.
std::vector<std::string_view> splitAtSpaces(std::string_view line);

// An unsigned 64-bit decimal with an optional leading "+"; anything else gives 0.
std::uint64_t parseSince(std::string_view text);

}  // namespace capture
