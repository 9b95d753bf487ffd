// The library's payload cipher checked against the console simulator's own implementation of the
// same formulas, over one synthetic constants file that both read. IVs are also checked directly
// with OpenSSL: the first CFB block of zeros is AES-ECB of the IV under the payload key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_link/core/base/log.h"
#include "console_link/core/crypto/rp_constants.h"
#include "console_link/core/crypto/rpcrypt.h"
#include "testing/console_sim/rp_cipher.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/test_support/temp_folder.h"

namespace {

using sim::Block16;

// A spread of byte patterns: nonce bytes 0 and 7 pick different table rows, including rows 0 and 31.
Block16 pattern(uint8_t first, uint8_t step) {
  // Arithmetic wraps modulo 256: pattern(0xff, 0xff) counts down as 0xff, 0xfe, 0xfd. A step of 0
  // gives sixteen equal bytes, which the refusal test uses to recognise an untouched buffer.
  Block16 b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + step * i);
  return b;
}

// Bytes 0 and 7 of the last three nonces are 0x07 and 0x0a, 0x9c and 0x61, 0xf8 and 0x6f. The
// static vector is built once and lives until exit, so references and data pointers into it stay
// valid. The refusal test picks entries by index, so keep the order in mind when adding one.
const std::vector<Block16>& sampleNonces() {
  static const std::vector<Block16> nonces = {pattern(0x00, 0x00), pattern(0xff, 0x00), pattern(0x07, 0x25),
                                              pattern(0x9c, 0xd3), pattern(0xf8, 0x11)};
  return nonces;
}

const std::vector<Block16>& sampleKeys() {
  static const std::vector<Block16> keys = {pattern(0x00, 0x00), pattern(0x5a, 0x3f), pattern(0xff, 0xff)};
  return keys;
}

// The constants are shared by the whole suite: simulator calls receive them as an argument, while
// the library gets the same values by loading the file. A test must not modify them, or the two
// sides would no longer agree.
class RpCryptVectors : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The order matters: the file has to be written
  // and its path put into the environment before the library loads it, because the load call is
  // given only a log and no path.
  static void SetUpTestSuite() {
    constants_ = sim::makeSyntheticRpConstants("rpcrypt-vectors");
    dir_ = std::make_unique<test_support::TempFolder>();
    ASSERT_TRUE(dir_->ok());
    path_ = dir_->file("constants.json");
    std::string error;
    ASSERT_TRUE(sim::writeRpConstantsFile(constants_, path_, &error)) << error;
    // The final 1 overwrites a value already in the environment, so a developer's own setting
    // cannot replace the synthetic file.
    setenv(core::kRpConstantsEnv, path_.c_str(), 1);
    core::Log log;
    core::log_init(&log, core::kLogAll, nullptr, nullptr);
    ASSERT_EQ(core::rp_constants_load(&log), core::ErrorCode::Success);
  }

  // Destroys the folder object when the suite ends instead of leaving it to static destruction at
  // process exit.
  static void TearDownTestSuite() { dir_.reset(); }

  // Turns a raw array into a Block16 so that == compares contents rather than pointers. The caller
  // must pass at least 16 readable bytes.
  static Block16 toBlock(const uint8_t* bytes) {
    Block16 b{};
    std::memcpy(b.data(), bytes, b.size());
    return b;
  }

  static sim::RpConstants constants_;
  static std::unique_ptr<test_support::TempFolder> dir_;
  static std::string path_;
};

// Static members that are not inline need one definition outside the class, or the program does
// not link.
sim::RpConstants RpCryptVectors::constants_;
std::unique_ptr<test_support::TempFolder> RpCryptVectors::dir_;
std::string RpCryptVectors::path_;

// Targets of every family, with the boundaries between them.
const int32_t kSessionTargets[] = {800, 900, 1000, 500000, 999999, 1000000, 1000100, 2000000};

// Eight targets, five nonces and three keys give 120 combinations, each checked through both
// library entry points.
TEST_F(RpCryptVectors, SessionKeysMatchForEveryFamily) {
  for (int32_t target : kSessionTargets) {
    for (const Block16& nonce : sampleNonces()) {
      for (const Block16& rpKey : sampleKeys()) {
        // The cast to int prints the byte as a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(testing::Message() << "target " << target << " nonce[0] " << int(nonce[0])
                                        << " rpKey[0] " << int(rpKey[0]));
        auto expected = sim::deriveSessionKeys(constants_, target, nonce, rpKey);
        // Must be fatal, because the optional is dereferenced below.
        ASSERT_TRUE(expected.has_value());
        uint8_t key[16], ivSeed[16];
        ASSERT_EQ(core::rpcrypt_derive_auth_keys(target, key, ivSeed, nonce.data(), rpKey.data()),
                  core::ErrorCode::Success);
        EXPECT_EQ(toBlock(key), expected->key);
        EXPECT_EQ(toBlock(ivSeed), expected->ivSeed);

        // The second entry point has to produce the same keys as the bare derivation and also
        // record the target, which later selects the HMAC key for the IV.
        core::RpCrypt crypt{};
        ASSERT_EQ(core::rpcrypt_init_auth(&crypt, target, nonce.data(), rpKey.data()),
                  core::ErrorCode::Success);
        EXPECT_EQ(crypt.target, target);
        EXPECT_EQ(toBlock(crypt.key), expected->key);
        EXPECT_EQ(toBlock(crypt.iv_seed), expected->ivSeed);
      }
    }
  }
}

TEST_F(RpCryptVectors, SessionDerivationRefusesUnknownTargetsAndWritesNothing) {
  // 801 lies between the accepted 800 and 900, and 999 is just below the accepted 1000, so an
  // implementation that took whole ranges below 1000 would fail here.
  for (int32_t target : {0, -1, 700, 801, 999}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(sim::deriveSessionKeys(constants_, target, sampleNonces()[2], sampleKeys()[1]).has_value());
    uint8_t key[16], ivSeed[16];
    // Two different fillers, so a write to either buffer, or a copy from one to the other, is
    // noticed.
    std::memset(key, 0xa5, sizeof key);
    std::memset(ivSeed, 0x5a, sizeof ivSeed);
    EXPECT_NE(
        core::rpcrypt_derive_auth_keys(target, key, ivSeed, sampleNonces()[2].data(), sampleKeys()[1].data()),
        core::ErrorCode::Success);
    EXPECT_EQ(toBlock(key), pattern(0xa5, 0));
    EXPECT_EQ(toBlock(ivSeed), pattern(0x5a, 0));

    core::RpCrypt crypt{};
    // A marker that no derivation here would store: if it survives, the failed call did not set
    // the target first and check it afterwards.
    crypt.target = 1234;
    EXPECT_NE(core::rpcrypt_init_auth(&crypt, target, sampleNonces()[2].data(), sampleKeys()[1].data()),
              core::ErrorCode::Success);
    EXPECT_EQ(crypt.target, 1234);
  }
}

TEST_F(RpCryptVectors, RegistrationKeysFromPinAndPsnMatch) {
  const Block16 ambassador = pattern(0x31, 0x47);
  const Block16 psnBlock = pattern(0x10, 0x03), psnKey = pattern(0xc0, 0x0b), psnIvSeed = pattern(0x77, 0x19);
  // This form of registration starts at target 1000; the pre-10 one takes no target or key
  // position and is checked after the loops.
  for (int32_t target : {1000, 999999, 1000000, 1000100}) {
    // Both ends of the valid range, 0 and 31, and two positions between them.
    for (size_t keyPos : {0u, 1u, 8u, 31u}) {
      // No PIN bits, an ordinary eight-digit PIN, and all 32 bits set, which shows that the whole
      // value is used and not only what eight decimal digits can hold.
      for (uint32_t pin : {0u, 12345678u, 0xffffffffu}) {
        SCOPED_TRACE(testing::Message() << "target " << target << " keyPos " << keyPos << " pin " << pin);
        auto expected = sim::registKeyFromPin(constants_, target, keyPos, pin);
        ASSERT_TRUE(expected.has_value());
        core::RpCrypt crypt{};
        ASSERT_EQ(core::rpcrypt_init_regist(&crypt, target, ambassador.data(), keyPos, pin),
                  core::ErrorCode::Success);
        EXPECT_EQ(crypt.target, target);
        EXPECT_EQ(toBlock(crypt.key), *expected);
        EXPECT_EQ(toBlock(crypt.iv_seed), ambassador);
      }
      SCOPED_TRACE(testing::Message() << "psn target " << target << " keyPos " << keyPos);
      // Stands outside the PIN loop because the PSN path takes no PIN; its key depends on the
      // three PSN blocks, the target and the key position.
      auto expected = sim::registKeyFromPsn(constants_, target, keyPos, psnBlock, psnKey, psnIvSeed);
      ASSERT_TRUE(expected.has_value());
      core::RpCrypt crypt{};
      ASSERT_EQ(core::rpcrypt_init_regist_psn(&crypt, target, ambassador.data(), keyPos, psnBlock.data(),
                                              psnKey.data(), psnIvSeed.data()),
                core::ErrorCode::Success);
      EXPECT_EQ(crypt.target, target);
      EXPECT_EQ(toBlock(crypt.key), *expected);
      EXPECT_EQ(toBlock(crypt.iv_seed), ambassador);
    }
  }

  core::RpCrypt crypt{};
  // The function sets target 900 itself, so the caller cannot choose between 800 and 900 here.
  core::rpcrypt_init_regist_ps4_pre10(&crypt, ambassador.data(), 87654321u);
  EXPECT_EQ(crypt.target, 900);
  EXPECT_EQ(toBlock(crypt.key), sim::registKeyPre10(constants_, 87654321u));
  EXPECT_EQ(toBlock(crypt.iv_seed), ambassador);
}

TEST_F(RpCryptVectors, RegistrationRangeErrorsLeaveTheRecordUnchanged) {
  const Block16 seed = pattern(0x42, 0x01), block = pattern(0x01, 0x02);
  struct Case {
    int32_t target;
    size_t keyPos;
  };
  // The first two targets are valid and fail on the position, once by one and once by far. The
  // other three fail on the target with a position that would be in range.
  for (Case c : {Case{1000100, 32}, Case{1000, 1000}, Case{900, 1}, Case{800, 0}, Case{0, 0}}) {
    SCOPED_TRACE(testing::Message() << "target " << c.target << " keyPos " << c.keyPos);
    EXPECT_FALSE(sim::registKeyFromPin(constants_, c.target, c.keyPos, 1).has_value());
    core::RpCrypt crypt{};
    // A nonzero filler in every byte, so zeroing the record on failure would be caught by the
    // comparison as well.
    std::memset(&crypt, 0x3c, sizeof crypt);
    const core::RpCrypt before = crypt;
    EXPECT_EQ(core::rpcrypt_init_regist(&crypt, c.target, seed.data(), c.keyPos, 1),
              core::ErrorCode::InvalidData);
    EXPECT_EQ(std::memcmp(&crypt, &before, sizeof crypt), 0);
    // Works on the same record after the PIN call has failed, and must leave the original filler
    // in place too.
    EXPECT_EQ(core::rpcrypt_init_regist_psn(&crypt, c.target, seed.data(), c.keyPos, block.data(),
                                            block.data(), block.data()),
              core::ErrorCode::InvalidData);
    EXPECT_EQ(std::memcmp(&crypt, &before, sizeof crypt), 0);
    uint8_t out[16] = {};
    EXPECT_EQ(core::rpcrypt_encode_iv_seed(c.target, c.keyPos, out, seed.data()),
              core::ErrorCode::InvalidData);
    EXPECT_EQ(core::rpcrypt_encode_iv_seed_psn(c.target, c.keyPos, out, seed.data()),
              core::ErrorCode::InvalidData);
  }
}

TEST_F(RpCryptVectors, IvSeedEncodingsMatchAndDecodeBack) {
  for (const Block16& seed : {pattern(0x00, 0x00), pattern(0xfe, 0x13), pattern(0x80, 0x81)}) {
    for (int32_t target : {1000, 1000000, 1000100}) {
      for (size_t keyPos : {0u, 8u, 31u}) {
        SCOPED_TRACE(testing::Message()
                     << "target " << target << " keyPos " << keyPos << " seed[0] " << int(seed[0]));
        uint8_t out[16];
        ASSERT_EQ(core::rpcrypt_encode_iv_seed(target, keyPos, out, seed.data()), core::ErrorCode::Success);
        EXPECT_EQ(toBlock(out), sim::encodeIvSeed(constants_, target, keyPos, seed));
        // Decoding is the console's side of the exchange. Matching the simulator's encoder shows
        // that both use one formula; decoding back shows that the formula loses nothing of the
        // seed.
        EXPECT_EQ(sim::decodeIvSeed(constants_, target, keyPos, toBlock(out)), seed);

        ASSERT_EQ(core::rpcrypt_encode_iv_seed_psn(target, keyPos, out, seed.data()),
                  core::ErrorCode::Success);
        EXPECT_EQ(toBlock(out), sim::encodeIvSeedPsn(constants_, target, keyPos, seed));
        EXPECT_EQ(sim::decodeIvSeedPsn(constants_, target, keyPos, toBlock(out)), seed);
      }
    }
    uint8_t out[16];
    // The pre-10 encoding depends on neither target nor key position, so once per seed is enough.
    core::rpcrypt_encode_iv_seed_ps4_pre10(out, seed.data());
    EXPECT_EQ(toBlock(out), sim::encodeIvSeedPre10(constants_, seed));
    EXPECT_EQ(sim::decodeIvSeedPre10(constants_, toBlock(out)), seed);
  }
}

// HMAC-SHA256(hmacKey, ivSeed || counter big-endian), first 16 bytes, then AES-128-ECB of it:
// what CFB XORs into the first plaintext block.
Block16 firstKeystreamBlock(const Block16& hmacKey, const Block16& key, const Block16& ivSeed,
                            uint64_t counter) {
  uint8_t input[24];
  std::memcpy(input, ivSeed.data(), 16);
  // The shift goes from 56 down to 0, most significant byte first: counter 0x0102030405060708 puts
  // 0x01 into input[16] and 0x08 into input[23].
  for (int i = 0; i < 8; ++i) input[16 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digestLength = 0;
  EXPECT_NE(HMAC(EVP_sha256(), hmacKey.data(), 16, input, sizeof input, digest, &digestLength), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Block16 out{};
  int written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  // With padding off, one 16-byte block in gives exactly one block out and no closing block is
  // owed, so out is large enough and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // SHA-256 yields 32 bytes, of which only the first 16 are used as the IV.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &written, digest, 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST_F(RpCryptVectors, EachTargetTakesItsHmacKeyForTheIv) {
  struct Case {
    int32_t target;
    const Block16* hmacKey;
  };
  // 1000100 takes the PS5 key, but neither 1000000 nor 2000000 does, so this choice does not
  // follow the session families. Target 0 is included because the cipher accepts targets that
  // derivation refuses.
  const Case cases[] = {
      {800, &constants_.ivHmacKeyPs4Pre10}, {900, &constants_.ivHmacKeyPs4Pre10},
      {1000, &constants_.ivHmacKeyOther},   {1000000, &constants_.ivHmacKeyOther},
      {1000100, &constants_.ivHmacKeyPs5},  {2000000, &constants_.ivHmacKeyOther},
      {0, &constants_.ivHmacKeyOther},
  };
  const Block16 key = pattern(0x2b, 0x7e), ivSeed = pattern(0x61, 0x0d);
  for (const Case& c : cases) {
    // The smallest and largest counters, plus one with eight different bytes, which would expose a
    // wrong byte order.
    for (uint64_t counter : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708}, ~uint64_t{0}}) {
      SCOPED_TRACE(testing::Message() << "target " << c.target << " counter " << counter);
      core::RpCrypt crypt{};
      // Fields are set directly because session setup would reject target 0 and would derive a key
      // of its own.
      crypt.target = c.target;
      std::memcpy(crypt.key, key.data(), 16);
      std::memcpy(crypt.iv_seed, ivSeed.data(), 16);
      // XOR with zeros leaves the keystream itself as the ciphertext, so one block can be compared
      // with the value computed through OpenSSL.
      uint8_t zeros[16] = {}, out[16];
      ASSERT_EQ(core::rpcrypt_encrypt(&crypt, counter, zeros, out, 16), core::ErrorCode::Success);
      EXPECT_EQ(toBlock(out), firstKeystreamBlock(*c.hmacKey, key, ivSeed, counter));
    }
  }
}

TEST_F(RpCryptVectors, CipherTextsAgreeBothWays) {
  // 1100 bytes are 68 full blocks and a tail of 12, so the longest case also ends inside a block.
  std::vector<uint8_t> message(1100);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 31 + 7);
  const Block16 key = pattern(0x0f, 0x1d), ivSeed = pattern(0xe0, 0x05);
  for (int32_t target : kSessionTargets) {
    // One simulator cipher serves all counters and lengths of a target, so its results must not
    // depend on earlier calls either.
    sim::RpCipher console(constants_, target, key, ivSeed);
    core::RpCrypt crypt{};
    crypt.target = target;
    std::memcpy(crypt.key, key.data(), 16);
    std::memcpy(crypt.iv_seed, ivSeed.data(), 16);
    // 1 << 32 has only zeros in its low half: a counter cut to 32 bits would give the same output
    // as counter 0 and miss the expected bytes.
    for (uint64_t counter : {uint64_t{0}, uint64_t{7}, uint64_t{1} << 32}) {
      for (size_t length : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{100}, message.size()}) {
        SCOPED_TRACE(testing::Message()
                     << "target " << target << " counter " << counter << " length " << length);
        const std::span<const uint8_t> plain(message.data(), length);
        const std::vector<uint8_t> expected = console.encrypt(counter, plain);

        std::vector<uint8_t> out(length);
        ASSERT_EQ(core::rpcrypt_encrypt(&crypt, counter, plain.data(), out.data(), length),
                  core::ErrorCode::Success);
        EXPECT_EQ(out, expected);

        // In place, the way the control channel and the registration use it.
        std::vector<uint8_t> buffer = expected;
        // The input is the simulator's ciphertext, not the library's own, so this covers the
        // direction from console to client.
        ASSERT_EQ(core::rpcrypt_decrypt(&crypt, counter, buffer.data(), buffer.data(), length),
                  core::ErrorCode::Success);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), plain.begin()));
      }
    }
  }
}

// The console's view of a registration request: it learns the ambassador only from the encoded
// bytes and the key positions, and the payload key only from its own PIN.
TEST_F(RpCryptVectors, ConsoleRecoversTheRegistrationCipherFromWhatTheRequestCarries) {
  const Block16 ambassador = pattern(0xd4, 0x29);
  const uint32_t pin = 24681357;
  // Two header lines of a length that is no multiple of 16. The span below takes size(), so the
  // terminating zero is not encrypted.
  const std::string identity = "Client-Type: x\r\nNp-AccountId: AAECAwQFBgc=\r\n";
  const std::span<const uint8_t> plain(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());

  for (int32_t target : {1000, 1000100}) {
    SCOPED_TRACE(target);
    // The two positions do separate jobs: keyPos0 selects the payload key and keyPos1 the encoding
    // of the ambassador. Both sides must use them the same way round.
    const size_t keyPos0 = 1, keyPos1 = 8;  // what the request's 'A' filling yields
    core::RpCrypt crypt{};
    ASSERT_EQ(core::rpcrypt_init_regist(&crypt, target, ambassador.data(), keyPos0, pin),
              core::ErrorCode::Success);
    uint8_t encoded[16];
    ASSERT_EQ(core::rpcrypt_encode_iv_seed(target, keyPos1, encoded, ambassador.data()),
              core::ErrorCode::Success);
    std::vector<uint8_t> sealed(plain.size());
    ASSERT_EQ(core::rpcrypt_encrypt(&crypt, 0, plain.data(), sealed.data(), sealed.size()),
              core::ErrorCode::Success);

    // From here on only the console's inputs are used: the encoded seed, the positions, the PIN
    // and the sealed bytes. Neither the ambassador nor the client's record is touched.
    auto seed = sim::decodeIvSeed(constants_, target, keyPos1, toBlock(encoded));
    auto key = sim::registKeyFromPin(constants_, target, keyPos0, pin);
    ASSERT_TRUE(seed && key);
    EXPECT_EQ(sim::RpCipher(constants_, target, *key, *seed).decrypt(0, sealed),
              std::vector<uint8_t>(plain.begin(), plain.end()));
    // A wrong PIN gives the console a different key, and garbage.
    auto wrongKey = sim::registKeyFromPin(constants_, target, keyPos0, pin + 1);
    // The correct seed is kept on purpose, so the PIN is the only difference: 24681358 instead of
    // 24681357.
    EXPECT_NE(sim::RpCipher(constants_, target, *wrongKey, *seed).decrypt(0, sealed),
              std::vector<uint8_t>(plain.begin(), plain.end()));
  }

  // The same exchange for pre-10 consoles, which has no key positions to agree on.
  core::RpCrypt crypt{};
  core::rpcrypt_init_regist_ps4_pre10(&crypt, ambassador.data(), pin);
  uint8_t encoded[16];
  core::rpcrypt_encode_iv_seed_ps4_pre10(encoded, ambassador.data());
  std::vector<uint8_t> sealed(plain.size());
  ASSERT_EQ(core::rpcrypt_encrypt(&crypt, 0, plain.data(), sealed.data(), sealed.size()),
            core::ErrorCode::Success);
  // The target is passed as 900 to match what the pre-10 setup stored in the record; a target from
  // 1000 up would select another HMAC key and so another IV.
  sim::RpCipher console(constants_, 900, sim::registKeyPre10(constants_, pin),
                        sim::decodeIvSeedPre10(constants_, toBlock(encoded)));
  EXPECT_EQ(console.decrypt(0, sealed), std::vector<uint8_t>(plain.begin(), plain.end()));
}

}  // namespace
