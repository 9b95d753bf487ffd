/*
 * Holds the key and IV arithmetic of the protocol and the AES-128-CFB cipher that uses the
 * results. The free functions turn nonces, a PIN or PSN values into 16-byte keys and IV seeds,
 * using tables and addends from RpConstants; the target picks the variant. Each encode function
 * has a decode function that undoes its steps in reverse order. An RpCipher then takes a key and
 * an IV seed and derives a separate IV for every message counter.
 */
#include "testing/console_sim/rp_cipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace sim {
namespace {

constexpr int32_t kPs4V10First = 1000;
constexpr int32_t kPs5First = 1000000;
constexpr int32_t kPs5V1 = 1000100;
// Number of columns in the registration tables, matching the five-bit positions read from a
// request.
constexpr size_t kKeyPositions = 32;

// Keeps the low byte, so all sums and differences here are modulo 256: 3 - 5 is -2 and becomes
// 254.
uint8_t u8(int value) { return static_cast<uint8_t>(value); }

bool isPs5(int32_t target) { return target >= kPs5First; }

// Byte at output position i and key position k of a 16 x 32 table.
uint8_t cell(const std::array<uint8_t, 512>& table, size_t i, size_t k) { return table[32 * i + k]; }

// First 16 bytes of the 112-byte row chosen by a nonce byte.
const uint8_t* sessionRow(const std::array<uint8_t, 3584>& table, uint8_t nonceByte) {
  // Eight neighbouring nonce bytes share a row: 79 / 8 is 9, so the offset is 1008. The largest
  // byte gives row 31 at 3472, so 16 bytes from there still fit in the 3584.
  return table.data() + 112 * (nonceByte / 8);
}

bool registArgsValid(int32_t target, size_t keyPos) {
  // Guards the table lookups: cell() does no check of its own, and a position of 32 would read
  // from the next row.
  return target >= kPs4V10First && keyPos < kKeyPositions;
}

const std::array<uint8_t, 512>& registTable(const RpConstants& c, int32_t target) {
  return isPs5(target) ? c.registKeyTablePs5 : c.registKeyTablePs4;
}

const std::array<uint8_t, 512>& encodingTable(const RpConstants& c, int32_t target) {
  return isPs5(target) ? c.ivSeedEncodingTablePs5 : c.ivSeedEncodingTablePs4;
}

}  // namespace

std::optional<SessionKeys> deriveSessionKeys(const RpConstants& c, int32_t target, const Block16& n,
                                             const Block16& m) {
  SessionKeys out{};
  // Matched exactly, so any other target below 1000 falls through to the nullopt return.
  if (target == 800 || target == 900) {
    for (int i = 0; i < 16; ++i) {
      out.ivSeed[i] = u8((n[i] - c.sessionPre10IvAddends[i]) ^ c.sessionPre10IvXors[i]);
      out.key[i] = u8(n[i] ^ u8(m[i] + c.sessionPre10KeyAddends[i]) ^ c.sessionPre10KeyXors[i]);
    }
    return out;
  }
  if (target < kPs4V10First) return std::nullopt;
  if (!isPs5(target)) {
    // Byte 0 of the first nonce picks the row for the IV seed, byte 7 the row for the key.
    const uint8_t* r0 = sessionRow(c.sessionIvSeedTablePs4, n[0]);
    const uint8_t* r7 = sessionRow(c.sessionKeyTablePs4, n[7]);
    for (int i = 0; i < 16; ++i) {
      out.ivSeed[i] = u8(u8(n[i] + i + c.sessionPs4IvAddend[0]) ^ r0[i]);
      // The table byte is XORed in before the addition here, but after it in the PS5 variant. XOR
      // and addition do not commute, so the grouping must stay.
      out.key[i] = u8(u8((r7[i] ^ m[i]) + i + c.sessionPs4KeyAddend[0]) ^ n[i]);
    }
    return out;
  }
  const uint8_t* r0 = sessionRow(c.sessionIvSeedTablePs5, n[0]);
  const uint8_t* r7 = sessionRow(c.sessionKeyTablePs5, n[7]);
  for (int i = 0; i < 16; ++i) {
    // Index and addend are subtracted here, where the PS4 variant adds them.
    out.ivSeed[i] = u8(u8(n[i] - i - c.sessionPs5IvAddend[0]) ^ r0[i]);
    out.key[i] = u8(u8(m[i] + i + c.sessionPs5KeyAddend[0]) ^ n[i] ^ r7[i]);
  }
  return out;
}

std::optional<Block16> registKeyFromPin(const RpConstants& c, int32_t target, size_t keyPos, uint32_t pin) {
  if (!registArgsValid(target, keyPos)) return std::nullopt;
  const auto& table = registTable(c, target);
  Block16 key{};
  for (size_t i = 0; i < 16; ++i) key[i] = cell(table, i, keyPos);
  // The PIN goes in big-endian over bytes 12..15: 12345678 is 0x00BC614E, so they are XORed with
  // 00, BC, 61 and 4E.
  for (size_t i = 0; i < 4; ++i) key[12 + i] ^= u8(pin >> (24 - 8 * i));
  return key;
}

std::optional<Block16> registKeyFromPsn(const RpConstants& c, int32_t target, size_t keyPos,
                                        const Block16& psnBlock, const Block16& psnKey,
                                        const Block16& psnIvSeed) {
  if (!registArgsValid(target, keyPos)) return std::nullopt;
  // CFB output is as long as its input, so mixed holds the 16 bytes the loop below reads.
  std::vector<uint8_t> mixed = RpCipher(c, target, psnKey, psnIvSeed).encrypt(0, psnBlock);
  const auto& table = registTable(c, target);
  Block16 key{};
  for (size_t i = 0; i < 16; ++i) key[i] = cell(table, i, keyPos) ^ mixed[i];
  return key;
}

Block16 registKeyPre10(const RpConstants& c, uint32_t pin) {
  Block16 key = c.registBaseKey;
  // The same big-endian PIN bytes as in registKeyFromPin, but over bytes 0..3 of a fixed base key
  // instead of a table column.
  for (size_t i = 0; i < 4; ++i) key[i] ^= u8(pin >> (24 - 8 * i));
  return key;
}

std::optional<Block16> encodeIvSeed(const RpConstants& c, int32_t target, size_t keyPos, const Block16& s) {
  if (!registArgsValid(target, keyPos)) return std::nullopt;
  const auto& table = encodingTable(c, target);
  const uint8_t addend = isPs5(target) ? c.ivSeedEncodingAddendPs5[0] : c.ivSeedEncodingAddendPs4[0];
  Block16 out{};
  // With table byte 0x5A, seed byte 0x3C, index 2 and addend 0x10, the XOR gives 0x66 and the sum
  // 0x78.
  for (size_t i = 0; i < 16; ++i) out[i] = u8((cell(table, i, keyPos) ^ s[i]) + i + addend);
  return out;
}

std::optional<Block16> decodeIvSeed(const RpConstants& c, int32_t target, size_t keyPos, const Block16& e) {
  if (!registArgsValid(target, keyPos)) return std::nullopt;
  const auto& table = encodingTable(c, target);
  const uint8_t addend = isPs5(target) ? c.ivSeedEncodingAddendPs5[0] : c.ivSeedEncodingAddendPs4[0];
  Block16 out{};
  // Undoes encodeIvSeed from the last step back: 0x78 - 2 - 0x10 is 0x66, and XOR with 0x5A gives
  // 0x3C. The unsigned difference may wrap, but its low byte stays right.
  for (size_t i = 0; i < 16; ++i) out[i] = u8(u8(e[i] - i - addend) ^ cell(table, i, keyPos));
  return out;
}

std::optional<Block16> encodeIvSeedPsn(const RpConstants& c, int32_t target, size_t keyPos,
                                       const Block16& s) {
  if (!registArgsValid(target, keyPos)) return std::nullopt;
  const auto& table = encodingTable(c, target);
  const uint8_t addend = isPs5(target) ? c.ivSeedEncodingPsnAddendPs5[0] : c.ivSeedEncodingPsnAddendPs4[0];
  Block16 out{};
  // Unlike encodeIvSeed it adds first, subtracts the index and XORs last. Seed byte 5, addend 2
  // and index 9 give 0xFE; XOR with table byte 0x0F gives 0xF1.
  for (size_t i = 0; i < 16; ++i) out[i] = u8(u8(s[i] + addend - i) ^ cell(table, i, keyPos));
  return out;
}

std::optional<Block16> decodeIvSeedPsn(const RpConstants& c, int32_t target, size_t keyPos,
                                       const Block16& e) {
  if (!registArgsValid(target, keyPos)) return std::nullopt;
  const auto& table = encodingTable(c, target);
  const uint8_t addend = isPs5(target) ? c.ivSeedEncodingPsnAddendPs5[0] : c.ivSeedEncodingPsnAddendPs4[0];
  Block16 out{};
  // 0xF1 ^ 0x0F is 0xFE; minus 2 plus 9 is 0x105, cut to the seed byte 5.
  for (size_t i = 0; i < 16; ++i) out[i] = u8((e[i] ^ cell(table, i, keyPos)) - addend + i);
  return out;
}

Block16 encodeIvSeedPre10(const RpConstants& c, const Block16& s) {
  const auto& a = c.ivSeedEncodingPre10Addends;
  const auto& x = c.ivSeedEncodingPre10Xors;
  Block16 out{};
  // Stops before byte 15, which combines the same two operations in the other order.
  for (size_t i = 0; i < 15; ++i) out[i] = u8(u8(s[i] - a[i]) ^ x[i]);
  out[15] = u8((s[15] ^ x[15]) - a[15]);  // the last byte XORs first, then subtracts
  return out;
}

Block16 decodeIvSeedPre10(const RpConstants& c, const Block16& e) {
  const auto& a = c.ivSeedEncodingPre10Addends;
  const auto& x = c.ivSeedEncodingPre10Xors;
  Block16 out{};
  for (size_t i = 0; i < 15; ++i) out[i] = u8((e[i] ^ x[i]) + a[i]);
  // Mirrors the special last byte of the encoder: the addend goes back on before the XOR.
  out[15] = u8(u8(e[15] + a[15]) ^ x[15]);
  return out;
}

RpCipher::RpCipher(const RpConstants& constants, int32_t target, const Block16& key, const Block16& ivSeed)
    : target_(target), key_(key), ivSeed_(ivSeed) {
  // Only the exact target 1000100 takes the PS5 key; 1000, for example, ends in the last branch.
  if (target == kPs5V1) {
    hmacKey_ = constants.ivHmacKeyPs5;
  } else if (target == 800 || target == 900) {
    hmacKey_ = constants.ivHmacKeyPs4Pre10;
  } else {
    hmacKey_ = constants.ivHmacKeyOther;
  }
}

Block16 RpCipher::iv(uint64_t counter) const {
  uint8_t input[24];
  std::copy(ivSeed_.begin(), ivSeed_.end(), input);
  // The counter follows the 16 seed bytes in big-endian order: 258 ends the input with 01 02. Both
  // sides must use the same counter to get the same IV.
  for (int i = 0; i < 8; ++i) input[16 + i] = u8(counter >> (56 - 8 * i));
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digestLength = 0;
  if (!HMAC(EVP_sha256(), hmacKey_.data(), static_cast<int>(hmacKey_.size()), input, sizeof input, digest,
            &digestLength) ||
      digestLength < 16) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  Block16 out{};
  std::copy(digest, digest + 16, out.begin());
  return out;
}

std::vector<uint8_t> RpCipher::encrypt(uint64_t counter, std::span<const uint8_t> plain) const {
  return run(counter, plain, true);
}

std::vector<uint8_t> RpCipher::decrypt(uint64_t counter, std::span<const uint8_t> cipher) const {
  return run(counter, cipher, false);
}

// Builds a new context for each call and keeps no state between messages, so they can be processed
// in any order as long as the counter is right.
std::vector<uint8_t> RpCipher::run(uint64_t counter, std::span<const uint8_t> in, bool encrypting) const {
  // The update call takes its length as int, so a larger size must not reach the cast below.
  if (in.size() > static_cast<size_t>(INT_MAX)) throw std::length_error("message too long for one update");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const Block16 ivBytes = iv(counter);
  std::vector<uint8_t> out(in.size());
  int written = 0;
  // The null test has to stay first: short-circuiting keeps a failed context allocation out of the
  // calls after it.
  if (!ctx ||
      !EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, key_.data(), ivBytes.data(),
                         encrypting ? 1 : 0) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
      !EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) ||
      static_cast<size_t>(written) != in.size()) {
    throw std::runtime_error("AES-128-CFB failed");
  }
  return out;
}

}  // namespace sim
