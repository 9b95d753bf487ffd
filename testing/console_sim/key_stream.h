// The console's side of the stream's key streams and packet authentication, built from OpenSSL
// primitives alone: the key and IV by one-shot HMAC-SHA256, the key stream as AES-128-ECB over
// little-endian counter blocks, the 4-byte tags as AES-128-GCM over additional data only.
//
// The free functions are the reference steps (tests compare the library's cipher with them);
// `KeyStream` puts them together as one direction of a stream: index 3 for what the console
// sends, index 2 for what it receives.
//
//   sim::KeyStream sending(3, handshakeKey, secret);
//   sending.applyXor(keyPos + 16, payload);        // encrypt or decrypt, the same operation
//   auto tag = sending.tag(keyPos, datagram);      // MAC field zeroed by the caller
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "testing/console_sim/rp_cipher.h"

namespace sim {

using Tag4 = std::array<uint8_t, 4>;

// Key positions per GMAC key: positions 1..45000 use refresh index 0, 45001..90000 index 1, …
inline constexpr uint64_t kGmacKeyPositions = 45000;
// The counter step between two refreshed GMAC keys.
inline constexpr uint64_t kGmacCounterStep = 44910;

// IV + n, the IV read as a little-endian 128-bit number, modulo 2^128.
Block16 counterBlock(const Block16& iv, uint64_t n);
// One AES-128-ECB block.
Block16 aesBlock(const Block16& key, const Block16& in);
// `length` bytes of key stream from the block holding keyPos (keyPos rounded down to 16).
std::vector<uint8_t> keyStreamBytes(const Block16& key, const Block16& iv, uint64_t keyPos, size_t length);
// The 32 bytes HMAC-SHA256(secret, 1 || index || 0 || handshakeKey || 1 || 0): key, then IV.
std::array<uint8_t, 32> deriveKeyAndIv(uint8_t index, const Block16& handshakeKey,
                                       std::span<const uint8_t, 32> secret);
// GMAC key of refresh index n: SHA-256(source || IV + n * 44910), first half XOR second half.
Block16 gmacKey(uint64_t n, const Block16& source, const Block16& iv);
// Refresh index of a key position.
uint64_t gmacKeyIndex(uint64_t keyPos);
// The 4-byte AES-128-GCM tag of data as additional data, IV = IV + keyPos / 16.
Tag4 gmacTag(const Block16& key, const Block16& iv, uint64_t keyPos, std::span<const uint8_t> data);

class KeyStream {
 public:
  KeyStream(uint8_t index, const Block16& handshakeKey, std::span<const uint8_t, 32> secret);

  uint8_t index() const { return index_; }
  const Block16& key() const { return key_; }
  const Block16& iv() const { return iv_; }
  const Block16& gmacBaseKey() const { return gmacBase_; }

  // XORs the key stream bytes keyPos, keyPos + 1, … into data.
  void applyXor(uint64_t keyPos, std::span<uint8_t> data) const;
  // The tag of the whole buffer at keyPos, with the GMAC key of the position's refresh index.
  Tag4 tag(uint64_t keyPos, std::span<const uint8_t> data) const;

 private:
  uint8_t index_;
  Block16 key_{};
  Block16 iv_{};
  Block16 gmacBase_{};
};

}  // namespace sim
