/*
 * Converts bytes to hexadecimal or Base64 text and back; the functions share no state. The two
 * parsers check length and characters themselves and return none on a mismatch, so a caller gets
 * either the complete bytes or nothing.
 */
#include "testing/console_sim/text_codec.h"

#include <openssl/evp.h>

namespace sim {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string hexText(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0f];
  }
  return text;
}

std::optional<std::vector<uint8_t>> parseHex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64Text(std::span<const uint8_t> bytes) {
  // EVP_EncodeBlock ends its output with a NUL, hence the extra byte, which the resize below cuts
  // off. Two input bytes reserve 4 * ((2 + 2) / 3) + 1 = 5.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return text;
}

std::optional<std::vector<uint8_t>> parseBase64(std::string_view text) {
  // An empty text is refused here, whereas parseHex turns one into an empty vector.
  if (text.empty() || text.size() % 4) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!isBase64Char(text[i])) return std::nullopt;
  }
  std::vector<uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the zero bytes that padding stands for: "TQ==" gives n = 3, and taking
  // off padding 2 leaves the single byte 0x4d.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace sim
