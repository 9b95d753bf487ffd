/*
 * Turns bytes into padded Base64 text and back. Encoding checks the room for the whole text and
 * its terminator before writing anything. Decoding looks each character up in one of two tables
 * built at compile time, gathers sextets in an accumulator and empties it after every fourth. It
 * checks room group by group, so a failed decode may leave some bytes written, while *out_len
 * changes only on success.
 */
#include "console_link/core/base64.h"

#include <array>

namespace core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes beyond the 64 sextet values.
constexpr int8_t kInvalid = -1;
constexpr int8_t kSkip = -2;
// Padding ends the text; the characters after it are not looked at.
constexpr int8_t kEnd = -3;

constexpr std::array<int8_t, 256> makeDecodeTable(Base64Skip skip) {
  std::array<int8_t, 256> table{};
  // Zero is the value of 'A', so entries must be marked invalid before the alphabet is filled in.
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 64; i++) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  table['\n'] = kSkip;
  if (skip == Base64Skip::Blanks) table['\t'] = table['\r'] = table[' '] = kSkip;
  table['='] = kEnd;
  return table;
}

constexpr std::array<int8_t, 256> kDecodeSkippingLineFeeds = makeDecodeTable(Base64Skip::LineFeeds);
constexpr std::array<int8_t, 256> kDecodeSkippingBlanks = makeDecodeTable(Base64Skip::Blanks);

}  // namespace

size_t base64_encoded_size(size_t length) {
  const uint64_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
  // Beyond this limit groups * 4 + 1 would not fit in size_t. Zero is free to signal that, because
  // even an empty input needs 1 byte for the terminator.
  if (groups > (SIZE_MAX - 1) / 4) return 0;
  return static_cast<size_t>(groups * 4 + 1);
}

ErrorCode base64_encode(const uint8_t* in, size_t in_len, char* out, size_t out_size) {
  const size_t needed = base64_encoded_size(in_len);
  if (needed == 0 || out_size < needed) return ErrorCode::BufTooSmall;
  size_t o = 0;
  size_t i = 0;
  // i advances only when three bytes remain, so in_len - i cannot wrap below zero.
  for (; in_len - i >= 3; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 0x3F];
    out[o++] = kAlphabet[(v >> 12) & 0x3F];
    out[o++] = kAlphabet[(v >> 6) & 0x3F];
    out[o++] = kAlphabet[v & 0x3F];
  }
  const size_t rest = in_len - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. The single byte 0x4D gives v = 0x4D0000, sextets 19 and
    // 16, and so "TQ==".
    const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    out[o++] = kAlphabet[(v >> 18) & 0x3F];
    out[o++] = kAlphabet[(v >> 12) & 0x3F];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  return ErrorCode::Success;
}

ErrorCode base64_decode(const char* text, size_t text_len, uint8_t* out, size_t* out_len, Base64Skip skip) {
  const std::array<int8_t, 256>& table =
      skip == Base64Skip::Blanks ? kDecodeSkippingBlanks : kDecodeSkippingLineFeeds;
  // *out_len is the capacity on entry and must be set by the caller.
  const size_t capacity = *out_len;
  size_t written = 0;
  uint32_t acc = 0;
  int sextets = 0;
  for (size_t i = 0; i < text_len; i++) {
    // The cast keeps characters above 127 from becoming negative indexes where char is signed.
    const int8_t v = table[static_cast<uint8_t>(text[i])];
    if (v == kSkip) continue;
    if (v == kEnd) break;
    if (v == kInvalid) return ErrorCode::InvalidData;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++sextets == 4) {
      if (capacity - written < 3) return ErrorCode::BufTooSmall;
      out[written++] = static_cast<uint8_t>(acc >> 16);
      out[written++] = static_cast<uint8_t>(acc >> 8);
      out[written++] = static_cast<uint8_t>(acc);
      acc = 0;
      sextets = 0;
    }
  }
  // Two leftover sextets carry one byte, three carry two; a single one carries nothing whole.
  if (sextets == 2) {
    if (capacity - written < 1) return ErrorCode::BufTooSmall;
    // "TQ" leaves acc = 19 * 64 + 16 = 1232; dropping the four filler bits gives 77, the byte
    // 0x4D.
    out[written++] = static_cast<uint8_t>(acc >> 4);
  } else if (sextets == 3) {
    if (capacity - written < 2) return ErrorCode::BufTooSmall;
    // Three sextets are 18 bits: two whole bytes above two filler bits, which are dropped without
    // a check.
    out[written++] = static_cast<uint8_t>(acc >> 10);
    out[written++] = static_cast<uint8_t>(acc >> 2);
  }
  *out_len = written;
  return ErrorCode::Success;
}

}  // namespace core
