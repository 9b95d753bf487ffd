// Base64 (RFC 4648, standard alphabet with "+" and "/", "=" padding), one codec with the two
// readings its users need: a lenient one for protocol headers and typed text, and a strict one
// for values a host sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base64 {

// Characters the encoding of `length` bytes takes: 4 for each started group of 3. Nothing when
// that count does not fit in size_t.
std::optional<std::size_t> encodedLength(std::size_t length);

// Writes the encodedLength(bytes.size()) characters of the padded encoding to `out` (no NUL).
void encodeTo(std::span<const std::uint8_t> bytes, char* out);

// The padded encoding of `bytes`, without line breaks.
std::string encode(std::span<const std::uint8_t> bytes);

// The bytes the lenient reading passes over: line feeds always, and with Blanks also tab, carriage
// return and space.
enum class Skip { LineFeeds, Blanks };

enum class DecodeResult { Ok, Invalid, TooSmall };

// The lenient reading: the skip bytes are passed over, the first "=" ends the text and a last
// partial group gives the bytes it holds whole. Invalid for any other byte outside the alphabet,
// TooSmall when the bytes do not fit in `capacity`; *written is set only on Ok.
DecodeResult decodeLenient(std::string_view text, Skip skip, std::uint8_t* out, std::size_t capacity,
                           std::size_t* written);

// The strict reading: the bytes `text` encodes, or nothing when its length is not a multiple of
// four, a character is outside the alphabet, or "=" stands anywhere but as the last one or two.
// Nothing is skipped, line breaks and spaces included.
std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text);

}  // namespace base64
