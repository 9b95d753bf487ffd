// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding) for the daemon's host
// commands and events.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shared {

// The encoding of `bytes`, padded, without line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// The bytes `text` encodes, or nothing when it is not strict base64: its length a multiple of
// four, only alphabet characters, "=" only as the last one or two. No character is skipped, line
// breaks and spaces included.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace shared
