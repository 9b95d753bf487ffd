// The payload cipher: round trips for every target family, what the counter and the target change,
// odd lengths, in-place use, and the range errors that leave records untouched.
#include "console_link/core/crypto/rpcrypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rp_constants_fixture.h"

namespace {

using core::ErrorCode;
using core::RpCrypt;

// The targets the session round trip walks through; rpcrypt_init_auth must accept each one,
// because that test asserts Success for every entry.
const int32_t kAllTargets[] = {core::kTargetPs4V8, core::kTargetPs4V9, core::kTargetPs4V10,
                               core::kTargetPs5Unknown, core::kTargetPs5V1};

// Byte i is seed + 13 * i modulo 256, so pattern(16, 0x37) starts 0x37, 0x44, 0x51. As 13 is odd,
// no value repeats within 256 bytes, and a swapped or shifted byte shows up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// Fills the record by hand instead of deriving it: key 0x10 to 0x1F, IV seed 0xA0 to 0xAF. Two
// records from here differ in the target alone, and targets that session setup would refuse can be
// used too.
RpCrypt fixedCrypt(int32_t target) {
  RpCrypt c{target, {}, {}};
  for (int i = 0; i < 16; i++) {
    c.key[i] = static_cast<uint8_t>(0x10 + i);
    c.iv_seed[i] = static_cast<uint8_t>(0xA0 + i);
  }
  return c;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. After a
// failed call the test therefore goes on with whatever is in the output buffer.
std::vector<uint8_t> encrypt(const RpCrypt& c, uint64_t counter, const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size());
  EXPECT_EQ(core::rpcrypt_encrypt(&c, counter, in.data(), out.data(), in.size()), ErrorCode::Success);
  return out;
}

// gtest builds a new fixture object for each test, so the constants member is constructed before
// every test body and destroyed after it.
class RpCryptTest : public ::testing::Test {
 protected:
  test_support::SyntheticRpConstants constants_;
};

TEST_F(RpCryptTest, SessionKeysRoundTripForEveryTarget) {
  const auto nonce = pattern(16, 0x37);
  const auto rpKey = pattern(16, 0x5C);
  for (int32_t target : kAllTargets) {
    RpCrypt c{};
    ASSERT_EQ(core::rpcrypt_init_auth(&c, target, nonce.data(), rpKey.data()), ErrorCode::Success) << target;
    EXPECT_EQ(c.target, target);
    // Lengths below, at and just above one 16-byte block, then 1000 bytes, which is 62 full blocks
    // and a tail of 8.
    for (size_t length : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}}) {
      const auto plain = pattern(length, static_cast<uint8_t>(length));
      const auto cipher = encrypt(c, 7, plain);
      EXPECT_NE(cipher, plain) << target << " " << length;
      std::vector<uint8_t> back(length);
      ASSERT_EQ(core::rpcrypt_decrypt(&c, 7, cipher.data(), back.data(), length), ErrorCode::Success);
      EXPECT_EQ(back, plain) << target << " " << length;
      // Only the first 16 bytes come out wrong here. CFB decrypts each later block from the
      // ciphertext before it, not from the IV, so the check compares whole buffers for inequality
      // and must not expect every block to differ.
      ASSERT_EQ(core::rpcrypt_decrypt(&c, 8, cipher.data(), back.data(), length), ErrorCode::Success);
      EXPECT_NE(back, plain) << "counter + 1 must not decrypt, target " << target << " length " << length;
    }
  }
}

TEST_F(RpCryptTest, EachCallStartsAFreshStreamAndWorksInPlace) {
  // The record is const and is still accepted by both directions: the position lives in the
  // counter argument, not in the record.
  const RpCrypt c = fixedCrypt(core::kTargetPs5V1);
  const auto plain = pattern(64, 1);
  // Counters 0 and 1 give unrelated outputs: no position of the two agrees more than by chance.
  const auto at0 = encrypt(c, 0, plain);
  const auto at1 = encrypt(c, 1, plain);
  int same = 0;
  // Each equal position adds 1. Over 64 bytes chance alone gives about 64 / 256 = 0.25 matches, so
  // the limit below leaves room for up to three coincidences.
  for (size_t i = 0; i < plain.size(); i++) same += at0[i] == at1[i];
  EXPECT_LT(same, 4);
  // A repeated call does not continue the earlier stream.
  EXPECT_EQ(encrypt(c, 0, plain), at0);
  // A prefix encrypts to the prefix of the whole (CFB is a stream: no block alignment needed).
  const std::vector<uint8_t> first(plain.begin(), plain.begin() + 1);
  EXPECT_EQ(encrypt(c, 0, first)[0], at0[0]);
  // In place.
  auto buf = plain;
  ASSERT_EQ(core::rpcrypt_encrypt(&c, 0, buf.data(), buf.data(), buf.size()), ErrorCode::Success);
  EXPECT_EQ(buf, at0);
  // Decrypting in place is the harder direction: each ciphertext block feeds the next one, so it
  // must be kept before the plaintext overwrites it. The 64 bytes span four blocks and so exercise
  // that three times.
  ASSERT_EQ(core::rpcrypt_decrypt(&c, 0, buf.data(), buf.data(), buf.size()), ErrorCode::Success);
  EXPECT_EQ(buf, plain);
  // Nothing to do is no failure.
  EXPECT_EQ(core::rpcrypt_encrypt(&c, 0, plain.data(), buf.data(), 0), ErrorCode::Success);
}

TEST_F(RpCryptTest, TargetsShareHmacKeysByFamily) {
  // Same payload key and IV seed; only the target (and so the HMAC key for the IV) differs.
  const auto plain = pattern(32, 9);
  const auto ps5 = encrypt(fixedCrypt(core::kTargetPs5V1), 3, plain);
  const auto ps5Unknown = encrypt(fixedCrypt(core::kTargetPs5Unknown), 3, plain);
  const auto ps4v10 = encrypt(fixedCrypt(core::kTargetPs4V10), 3, plain);
  const auto ps4v9 = encrypt(fixedCrypt(core::kTargetPs4V9), 3, plain);
  const auto ps4v8 = encrypt(fixedCrypt(core::kTargetPs4V8), 3, plain);
  // 12345 is none of the named targets. The payload cipher does not reject it but falls back to
  // the shared key, unlike session derivation, which refuses unknown targets.
  const auto odd = encrypt(fixedCrypt(12345), 3, plain);
  EXPECT_EQ(ps5Unknown, ps4v10);  // both use the key for all other targets
  EXPECT_EQ(odd, ps4v10);
  EXPECT_EQ(ps4v8, ps4v9);
  EXPECT_NE(ps5, ps5Unknown);
  EXPECT_NE(ps4v9, ps4v10);
  EXPECT_NE(ps5, ps4v9);
}

TEST_F(RpCryptTest, SessionDerivationFollowsTheFamily) {
  const auto nonce = pattern(16, 0x81);
  const auto rpKey = pattern(16, 0x22);
  struct Keys {
    uint8_t key[16];
    uint8_t iv[16];
    // Comparing raw memory is valid because the struct is two byte arrays with no padding between
    // or after them.
    bool operator==(const Keys& o) const { return !std::memcmp(this, &o, sizeof(*this)); }
  };
  // Both outputs start zeroed, so two failed derivations would compare equal; the Success check
  // inside the lambda is what keeps the equalities below meaningful.
  auto derive = [&](int32_t target) {
    Keys k{};
    EXPECT_EQ(core::rpcrypt_derive_auth_keys(target, k.key, k.iv, nonce.data(), rpKey.data()),
              ErrorCode::Success);
    return k;
  };
  EXPECT_TRUE(derive(core::kTargetPs5Unknown) == derive(core::kTargetPs5V1));  // PS5 tables for both
  EXPECT_TRUE(derive(core::kTargetPs4V10) == derive(999999));                  // PS4 tables up to 999,999
  EXPECT_TRUE(derive(core::kTargetPs4V8) == derive(core::kTargetPs4V9));       // one pre-10 derivation
  EXPECT_FALSE(derive(core::kTargetPs4V10) == derive(core::kTargetPs5V1));
  EXPECT_FALSE(derive(core::kTargetPs4V9) == derive(core::kTargetPs4V10));
}

TEST_F(RpCryptTest, UnknownSessionTargetsWriteNothingAndFail) {
  const auto nonce = pattern(16, 1);
  const auto rpKey = pattern(16, 2);
  // Zero, negative values and numbers below 1000 that belong to no family, among them 899, right
  // next to the accepted 900.
  for (int32_t target : {0, -1, 700, 899, 999, INT32_MIN}) {
    uint8_t key[16];
    uint8_t iv[16];
    // The filler makes a partial write visible: if the function stored even one output before
    // rejecting the target, the comparison with sixteen 0xEE bytes would fail.
    std::memset(key, 0xEE, sizeof(key));
    std::memset(iv, 0xEE, sizeof(iv));
    EXPECT_EQ(core::rpcrypt_derive_auth_keys(target, key, iv, nonce.data(), rpKey.data()),
              ErrorCode::InvalidData)
        << target;
    EXPECT_EQ(std::vector<uint8_t>(key, key + 16), std::vector<uint8_t>(16, 0xEE));
    EXPECT_EQ(std::vector<uint8_t>(iv, iv + 16), std::vector<uint8_t>(16, 0xEE));

    // Starts from a filled record, so clearing it on failure would be noticed as well as writing
    // new keys into it.
    RpCrypt c = fixedCrypt(core::kTargetPs5V1);
    const RpCrypt before = c;
    EXPECT_EQ(core::rpcrypt_init_auth(&c, target, nonce.data(), rpKey.data()), ErrorCode::InvalidData);
    EXPECT_EQ(std::memcmp(&c, &before, sizeof(c)), 0);
  }
}

TEST_F(RpCryptTest, RegistrationRangeErrorsLeaveTheRecordUnchanged) {
  const auto seed = pattern(16, 3);
  const auto block = pattern(16, 4);
  RpCrypt c = fixedCrypt(core::kTargetPs5V1);
  const RpCrypt before = c;
  struct Case {
    int32_t target;
    size_t keyPos;
  };
  // The first two cases fail on the key position, where 32 is the first value past the valid 0 to
  // 31. The other three have a position in range and fail on the target, since pre-10 targets have
  // their own functions without a position.
  for (const Case& k : {Case{core::kTargetPs4V10, 32}, Case{core::kTargetPs5V1, SIZE_MAX},
                        Case{core::kTargetPs4V9, 0}, Case{core::kTargetPs4V8, 5}, Case{0, 0}}) {
    EXPECT_EQ(core::rpcrypt_init_regist(&c, k.target, seed.data(), k.keyPos, 12345678),
              ErrorCode::InvalidData);
    EXPECT_EQ(core::rpcrypt_init_regist_psn(&c, k.target, seed.data(), k.keyPos, block.data(), block.data(),
                                            seed.data()),
              ErrorCode::InvalidData);
    EXPECT_EQ(std::memcmp(&c, &before, sizeof(c)), 0) << k.target << " " << k.keyPos;
    uint8_t out[16];
    EXPECT_EQ(core::rpcrypt_encode_iv_seed(k.target, k.keyPos, out, seed.data()), ErrorCode::InvalidData);
    EXPECT_EQ(core::rpcrypt_encode_iv_seed_psn(k.target, k.keyPos, out, seed.data()), ErrorCode::InvalidData);
  }
}

TEST_F(RpCryptTest, RegistrationKeysDependOnTheirInputs) {
  const auto seed = pattern(16, 3);
  // Returns the payload key for comparison and checks on the way that the seed is stored unchanged
  // as the IV seed.
  auto regist = [&seed](int32_t target, size_t keyPos, uint32_t pin) {
    RpCrypt c{};
    EXPECT_EQ(core::rpcrypt_init_regist(&c, target, seed.data(), keyPos, pin), ErrorCode::Success);
    EXPECT_EQ(c.target, target);
    EXPECT_EQ(std::memcmp(c.iv_seed, seed.data(), 16), 0);
    return std::vector<uint8_t>(c.key, c.key + 16);
  };
  // PIN 0 leaves the key bytes unaltered by the XOR, which makes this the reference for the other
  // PINs.
  const auto base = regist(core::kTargetPs4V10, 31, 0);
  // The PIN changes exactly the last four key bytes, most significant byte first.
  auto withPin = regist(core::kTargetPs4V10, 31, 0x01020304);
  for (size_t i = 0; i < 12; i++) EXPECT_EQ(withPin[i], base[i]);
  // For PIN 0x01020304, byte 12 is XORed with 1 and byte 15 with 4, which is i + 1 in both cases.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(withPin[12 + i], base[12 + i] ^ (i + 1));
  // Changing only the key position, and then only the target, must each give another key.
  EXPECT_NE(regist(core::kTargetPs4V10, 30, 0), base);
  EXPECT_NE(regist(core::kTargetPs5V1, 31, 0), base);

  // Pre-10: target 900 and the PIN in the first four bytes.
  RpCrypt zero{};
  RpCrypt pinned{};
  ASSERT_EQ(core::rpcrypt_init_regist_ps4_pre10(&zero, seed.data(), 0), ErrorCode::Success);
  ASSERT_EQ(core::rpcrypt_init_regist_ps4_pre10(&pinned, seed.data(), 0xA0B0C0D0), ErrorCode::Success);
  EXPECT_EQ(pinned.target, core::kTargetPs4V9);
  // The top PIN byte 0xA0 lands in key byte 0 and the lowest, 0xD0, in key byte 3; bytes 4 to 15
  // must not depend on the PIN.
  EXPECT_EQ(pinned.key[0], zero.key[0] ^ 0xA0);
  EXPECT_EQ(pinned.key[3], zero.key[3] ^ 0xD0);
  EXPECT_EQ(std::memcmp(pinned.key + 4, zero.key + 4, 12), 0);

  // Through the internet path the PSN data takes the PIN's place.
  const auto block = pattern(16, 4);
  const auto psnKey = pattern(16, 5);
  const auto psnSeed = pattern(16, 6);
  RpCrypt a{};
  RpCrypt b{};
  ASSERT_EQ(core::rpcrypt_init_regist_psn(&a, core::kTargetPs5V1, seed.data(), 1, block.data(), psnKey.data(),
                                          psnSeed.data()),
            ErrorCode::Success);
  // Differs from the call above only in the last argument, so unequal keys prove that the PSN IV
  // seed enters the derivation.
  ASSERT_EQ(core::rpcrypt_init_regist_psn(&b, core::kTargetPs5V1, seed.data(), 1, block.data(), psnKey.data(),
                                          seed.data()),
            ErrorCode::Success);
  EXPECT_NE(std::memcmp(a.key, b.key, 16), 0);
}

}  // namespace
