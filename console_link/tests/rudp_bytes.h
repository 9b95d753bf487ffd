// Datagram bytes for the reliable-UDP tests, written out by hand: big-endian fields joined with +.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core::rudp_bytes {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes be32(uint32_t v) {
  return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v));
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A message header with a size word as given, four bytes nobody examines, and the type.
inline Bytes header(uint16_t size_word, uint16_t type) {
  return be16(size_word) + Bytes{1, 2, 3, 4} + be16(type);
}

}  // namespace core::rudp_bytes
