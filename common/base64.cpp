/*
 * Converts bytes to Base64 text and back, using lookup tables built at compile time. Encoding
 * sizes its output first and then fills it three bytes at a time. The lenient decoder writes into
 * the caller's buffer, passes over line feeds or blanks and stops at the first '='. The strict
 * decoder returns a new vector and accepts nothing but whole groups of four. Both look characters
 * up in the same basic table, which the lenient variants copy and then overwrite in a few places.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes beyond the 64 sextet values.
constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kSkip = -2;
// The classes are all negative, so they cannot collide with sextets 0 to 63, and one test for less
// than zero catches them.
constexpr std::int8_t kEnd = -3;

// The sextet of each alphabet byte, kInvalid for the rest.
constexpr std::array<std::int8_t, 256> makeStrictTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr std::array<std::int8_t, 256> makeLenientTable(Skip skip) {
  std::array<std::int8_t, 256> table = makeStrictTable();
  table['\n'] = kSkip;
  if (skip == Skip::Blanks) table['\t'] = table['\r'] = table[' '] = kSkip;
  table['='] = kEnd;
  return table;
}

constexpr std::array<std::int8_t, 256> kStrict = makeStrictTable();
constexpr std::array<std::int8_t, 256> kSkippingLineFeeds = makeLenientTable(Skip::LineFeeds);
constexpr std::array<std::int8_t, 256> kSkippingBlanks = makeLenientTable(Skip::Blanks);

}  // namespace

std::optional<std::size_t> encodedLength(std::size_t length) {
  // Rounds up without adding to length first, which could wrap near SIZE_MAX. 4 bytes give 1 + 1
  // groups, so 8 characters.
  const std::size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
  if (groups > SIZE_MAX / 4) return std::nullopt;
  return groups * 4;
}

// The caller provides encodedLength(bytes.size()) characters at out; no terminating zero is
// written.
void encodeTo(std::span<const std::uint8_t> bytes, char* out) {
  std::size_t o = 0;
  std::size_t i = 0;
  for (; bytes.size() - i >= 3; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out[o++] = kAlphabet[(v >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: the single byte 0x4D gives v = 0x4D0000, sextets 19 and
    // 16, and so "TQ==".
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out[o++] = kAlphabet[(v >> 18) & 0x3F];
    out[o++] = kAlphabet[(v >> 12) & 0x3F];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out[o++] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string text(*encodedLength(bytes.size()), '\0');
  encodeTo(bytes, text.data());
  return text;
}

// Sets *written on Ok alone; after Invalid or TooSmall, out may already hold the groups decoded so
// far.
DecodeResult decodeLenient(std::string_view text, Skip skip, std::uint8_t* out, std::size_t capacity,
                           std::size_t* written) {
  const std::array<std::int8_t, 256>& table = skip == Skip::Blanks ? kSkippingBlanks : kSkippingLineFeeds;
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int sextets = 0;
  for (const char c : text) {
    const std::int8_t v = table[static_cast<std::uint8_t>(c)];
    if (v == kSkip) continue;
    if (v == kEnd) break;
    if (v == kInvalid) return DecodeResult::Invalid;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++sextets == 4) {
      if (capacity - n < 3) return DecodeResult::TooSmall;
      out[n++] = static_cast<std::uint8_t>(acc >> 16);
      out[n++] = static_cast<std::uint8_t>(acc >> 8);
      out[n++] = static_cast<std::uint8_t>(acc);
      acc = 0;
      sextets = 0;
    }
  }
  // Two leftover sextets carry one byte, three carry two; a single one carries nothing whole.
  if (sextets == 2) {
    if (capacity - n < 1) return DecodeResult::TooSmall;
    // acc holds 12 bits here, and the low 4 are dropped: "TQ" gives 19 * 64 + 16 = 1232, and 1232
    // >> 4 is 0x4D.
    out[n++] = static_cast<std::uint8_t>(acc >> 4);
  } else if (sextets == 3) {
    if (capacity - n < 2) return DecodeResult::TooSmall;
    out[n++] = static_cast<std::uint8_t>(acc >> 10);
    out[n++] = static_cast<std::uint8_t>(acc >> 2);
  }
  *written = n;
  return DecodeResult::Ok;
}

std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The length is a multiple of 4, so text that is not empty has at least four characters and
  // size() - 2 stays in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Just the last group may be short. An '=' among the digits of any group is kInvalid in
    // kStrict and fails the whole text.
    const std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::int8_t sextet = 0;
      if (k < digits) {
        sextet = kStrict[static_cast<std::uint8_t>(text[i + k])];
        if (sextet < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(sextet);
    }
    bytes.push_back(static_cast<std::uint8_t>(v >> 16));
    if (digits > 2) bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    if (digits > 3) bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

}  // namespace base64
