// The console's side of the payload cipher: the session and registration key derivations, the
// IV-seed encodings of a registration request (both directions), and AES-128-CFB with a
// per-message IV of HMAC-SHA256 over the IV seed and a 64-bit big-endian counter.
//
// Written from the protocol's formulas with OpenSSL alone; it shares no code with the library.
// Targets are the protocol versions: 800 and 900 (PS4 8.0 / 9.0), 1000..999999 (PS4 10.0),
// 1000000 and above (PS5; 1000100 is PS5 protocol 1.0). All byte arithmetic is modulo 256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "testing/console_sim/rp_constants_file.h"

namespace sim {

using Block16 = std::array<uint8_t, 16>;

struct SessionKeys {
  Block16 key;
  Block16 ivSeed;
};

// Session key and IV seed from the console's nonce and the client's RP key; none for a target
// below 1000 other than 800 and 900.
std::optional<SessionKeys> deriveSessionKeys(const RpConstants& c, int32_t target, const Block16& nonce,
                                             const Block16& rpKey);

// Registration payload key of a PS4 10.0 or PS5 from the PIN (most significant byte first into
// key bytes 12..15); none for a target below 1000 or a key position above 31.
std::optional<Block16> registKeyFromPin(const RpConstants& c, int32_t target, size_t keyPos, uint32_t pin);

// Registration payload key of the internet path: the PSN block encrypted at counter 0 under the
// PSN key and PSN IV seed (same target), XORed into the table column. None as above.
std::optional<Block16> registKeyFromPsn(const RpConstants& c, int32_t target, size_t keyPos,
                                        const Block16& psnBlock, const Block16& psnKey,
                                        const Block16& psnIvSeed);

// Registration payload key of a PS4 8.0 / 9.0: the base key with the PIN in bytes 0..3.
Block16 registKeyPre10(const RpConstants& c, uint32_t pin);

// The 16 bytes a registration request carries its IV seed in, and their inverses (what the
// console does with them). None for a target below 1000 or a key position above 31.
std::optional<Block16> encodeIvSeed(const RpConstants& c, int32_t target, size_t keyPos,
                                    const Block16& ivSeed);
std::optional<Block16> decodeIvSeed(const RpConstants& c, int32_t target, size_t keyPos,
                                    const Block16& encoded);
std::optional<Block16> encodeIvSeedPsn(const RpConstants& c, int32_t target, size_t keyPos,
                                       const Block16& ivSeed);
std::optional<Block16> decodeIvSeedPsn(const RpConstants& c, int32_t target, size_t keyPos,
                                       const Block16& encoded);
Block16 encodeIvSeedPre10(const RpConstants& c, const Block16& ivSeed);
Block16 decodeIvSeedPre10(const RpConstants& c, const Block16& encoded);

// One keyed cipher (a session's or a registration's). Encrypt and decrypt keep no state: every
// call starts a fresh CFB stream at the IV of its counter.
class RpCipher {
 public:
  RpCipher(const RpConstants& constants, int32_t target, const Block16& key, const Block16& ivSeed);

  // The HMAC key the target uses for its IVs (copied from the constants).
  const Block16& hmacKey() const { return hmacKey_; }
  // First 16 bytes of HMAC-SHA256(hmacKey, ivSeed || counter as u64 big-endian).
  Block16 iv(uint64_t counter) const;

  std::vector<uint8_t> encrypt(uint64_t counter, std::span<const uint8_t> plain) const;
  std::vector<uint8_t> decrypt(uint64_t counter, std::span<const uint8_t> cipher) const;

  int32_t target() const { return target_; }
  const Block16& key() const { return key_; }
  const Block16& ivSeed() const { return ivSeed_; }

 private:
  std::vector<uint8_t> run(uint64_t counter, std::span<const uint8_t> in, bool encrypting) const;

  int32_t target_;
  Block16 hmacKey_;
  Block16 key_;
  Block16 ivSeed_;
};

}  // namespace sim
