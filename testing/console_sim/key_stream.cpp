/*
 * Turns a handshake key and a secret into one direction's XOR key stream and 4-byte tags. The
 * constructor derives the key, the IV and a base GMAC key once; applyXor and tag then read only
 * those and the position passed in, so calls may come in any order. Both paths number 16-byte
 * blocks through counterBlock, which offsets the IV. An OpenSSL step that check sees fail ends in
 * std::runtime_error.
 */
#include "testing/console_sim/key_stream.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext() {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("key stream: no cipher context");
  return ctx;
}

// OpenSSL reports failure as 0 or as a negative number, so anything other than 1 throws.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("key stream: ") + what);
}

}  // namespace

Block16 counterBlock(const Block16& iv, uint64_t n) {
  Block16 out;
  unsigned carry = 0;
  // Byte 0 is the least significant. With iv[0] = 0xff and n = 1 the sum is 0x100: out[0] becomes
  // 0 and 1 carries into byte 1. After eight rounds n is 0 and only the carry still travels; a
  // carry out of byte 15 is dropped.
  for (size_t i = 0; i < 16; ++i) {
    const unsigned sum = iv[i] + static_cast<unsigned>(n & 0xff) + carry;
    out[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
    n >>= 8;
  }
  return out;
}

Block16 aesBlock(const Block16& key, const Block16& in) {
  CipherContext ctx = newContext();
  Block16 out{};
  int length = 0;
  check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr), "ECB init");
  check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), "ECB padding");
  check(EVP_EncryptUpdate(ctx.get(), out.data(), &length, in.data(), 16), "ECB update");
  return out;
}

std::vector<uint8_t> keyStreamBytes(const Block16& key, const Block16& iv, uint64_t keyPos, size_t length) {
  // The counter blocks, then one ECB pass over all of them.
  const size_t blocks = (length + 15) / 16;
  // Whole blocks are produced first and the surplus cut at the end: length 17 gives 2 blocks, 32
  // bytes, resized to 17. Length 0 gives no blocks and skips the cipher.
  std::vector<uint8_t> counters(blocks * 16);
  for (size_t i = 0; i < blocks; ++i) {
    const Block16 counter = counterBlock(iv, keyPos / 16 + i);
    std::memcpy(counters.data() + 16 * i, counter.data(), 16);
  }
  std::vector<uint8_t> out(counters.size());
  if (!out.empty()) {
    CipherContext ctx = newContext();
    int written = 0;
    check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr), "ECB init");
    check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), "ECB padding");
    check(EVP_EncryptUpdate(ctx.get(), out.data(), &written, counters.data(),
                            static_cast<int>(counters.size())),
          "ECB update");
  }
  out.resize(length);
  return out;
}

std::array<uint8_t, 32> deriveKeyAndIv(uint8_t index, const Block16& handshakeKey,
                                       std::span<const uint8_t, 32> secret) {
  uint8_t message[21] = {1, index, 0};
  std::memcpy(message + 3, handshakeKey.data(), 16);
  message[19] = 1;
  message[20] = 0;
  std::array<uint8_t, 32> out{};
  unsigned length = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), message, sizeof message, out.data(),
            &length) ||
      length != out.size())
    throw std::runtime_error("key stream: HMAC-SHA256 failed");
  return out;
}

Block16 gmacKey(uint64_t n, const Block16& source, const Block16& iv) {
  uint8_t data[32];
  std::memcpy(data, source.data(), 16);
  // For n = 0 the counter is the IV itself.
  const Block16 counter = counterBlock(iv, n * kGmacCounterStep);
  std::memcpy(data + 16, counter.data(), 16);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data, sizeof data, digest);
  Block16 out;
  for (size_t i = 0; i < 16; ++i) out[i] = digest[i] ^ digest[i + 16];
  return out;
}

// Position 45000 gives 44999 / 45000 = 0 and 45001 gives 1. Position 0 is handled apart because
// the unsigned subtraction would wrap to a huge index.
uint64_t gmacKeyIndex(uint64_t keyPos) { return keyPos == 0 ? 0 : (keyPos - 1) / kGmacKeyPositions; }

Tag4 gmacTag(const Block16& key, const Block16& iv, uint64_t keyPos, std::span<const uint8_t> data) {
  const Block16 gcmIv = counterBlock(iv, keyPos / 16);
  CipherContext ctx = newContext();
  int length = 0;
  uint8_t tag[16];
  check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr), "GCM init");
  // The IV length has to be set after the cipher is chosen and before the IV is passed, hence the
  // two init calls; GCM would otherwise read only its default 12 bytes.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 16, nullptr), "GCM IV length");
  check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), gcmIv.data()), "GCM key");
  if (!data.empty())
    check(EVP_EncryptUpdate(ctx.get(), nullptr, &length, data.data(), static_cast<int>(data.size())),
          "GCM data");
  check(EVP_EncryptFinal_ex(ctx.get(), tag, &length), "GCM final");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag), "GCM tag");
  return {tag[0], tag[1], tag[2], tag[3]};
}

KeyStream::KeyStream(uint8_t index, const Block16& handshakeKey, std::span<const uint8_t, 32> secret)
    : index_(index) {
  const std::array<uint8_t, 32> keyAndIv = deriveKeyAndIv(index, handshakeKey, secret);
  std::memcpy(key_.data(), keyAndIv.data(), 16);
  std::memcpy(iv_.data(), keyAndIv.data() + 16, 16);
  gmacBase_ = gmacKey(0, key_, iv_);
}

void KeyStream::applyXor(uint64_t keyPos, std::span<uint8_t> data) const {
  // Position 35 with 20 bytes of data: skip is 3, the stream starts at 32 and is 23 bytes long,
  // and data[0] meets stream[3].
  const size_t skip = keyPos % 16;
  const std::vector<uint8_t> stream = keyStreamBytes(key_, iv_, keyPos - skip, skip + data.size());
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= stream[skip + i];
}

Tag4 KeyStream::tag(uint64_t keyPos, std::span<const uint8_t> data) const {
  const uint64_t n = gmacKeyIndex(keyPos);
  // Index 0 uses the base key directly, since gmacKey(0, gmacBase_, iv_) would hash it again into
  // another key. Later keys each come straight from the base, not from their predecessor.
  return gmacTag(n == 0 ? gmacBase_ : gmacKey(n, gmacBase_, iv_), iv_, keyPos, data);
}

}  // namespace sim
