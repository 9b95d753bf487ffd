// Byte texts the console's side writes and reads: lowercase hexadecimal and standard Base64
// (RFC 4648 alphabet, "=" padding), through OpenSSL's encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

std::string hexText(std::span<const uint8_t> bytes);
// Hexadecimal digits of either case, two per byte; none for anything else.
std::optional<std::vector<uint8_t>> parseHex(std::string_view text);

std::string base64Text(std::span<const uint8_t> bytes);
// Strict decoding of a padded Base64 text (length a multiple of 4); none when malformed.
std::optional<std::vector<uint8_t>> parseBase64(std::string_view text);

}  // namespace sim
