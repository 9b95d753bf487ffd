// GKCrypt checked against the console simulator's independent route from OpenSSL primitives: the
// key and IV with one-shot HMAC-SHA256, the key stream with its own little-endian counter blocks
// and AES-128-ECB, the tags with AES-128-GCM over additional data only. The ring must give the same
// bytes as direct generation across its wrap and after skipping ahead.
#include "console_link/core/takion/gkcrypt.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_link/core/base/thread_start_hook.h"
#include "testing/console_sim/key_stream.h"

namespace core {
namespace {

using Block = sim::Block16;
using Bytes = std::vector<uint8_t>;

const uint8_t kHandshakeKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                   0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const uint8_t kSecret[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The reference steps of the console simulator, on the instance's raw 16-byte fields.
sim::Block16 block(const uint8_t bytes[16]) {
  sim::Block16 out;
  memcpy(out.data(), bytes, 16);
  return out;
}

Block counter(const uint8_t iv[16], uint64_t n) { return sim::counterBlock(block(iv), n); }

Block ecb(const uint8_t key[16], const Block& in) { return sim::aesBlock(block(key), in); }

Bytes reference_key_stream(const uint8_t key[16], const uint8_t iv[16], uint64_t key_pos, size_t len) {
  return sim::keyStreamBytes(block(key), block(iv), key_pos, len);
}

Block reference_gmac_key(uint64_t index, const uint8_t key[16], const uint8_t iv[16]) {
  return sim::gmacKey(index, block(key), block(iv));
}

std::array<uint8_t, 4> reference_tag(const Block& gmac_key, const uint8_t iv[16], uint64_t key_pos,
                                     const Bytes& data) {
  return sim::gmacTag(gmac_key, block(iv), key_pos, data);
}

Bytes pattern(size_t len, uint8_t seed) {
  Bytes out(len);
  for (size_t i = 0; i < len; i++) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// Collects warnings (from the consumer and the key-stream thread).
struct LogCapture {
  LogCapture() {
    log_init(
        &log, kLogAll,
        [](uint32_t level, const char* text, void* user) {
          auto* self = static_cast<LogCapture*>(user);
          std::lock_guard<std::mutex> lock(self->mutex);
          if (level == kLogWarning) self->warnings.emplace_back(text);
        },
        this);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return warnings.size();
  }
  bool any_contains(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& w : warnings) {
      if (w.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  Log log{};
  std::mutex mutex;
  std::vector<std::string> warnings;
};

// Each case runs with the processor's AES instructions (where it has them) and through the
// library's ECB alone.
class Unbuffered : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gkcrypt_allow_aes_instructions(GetParam());
    ASSERT_EQ(gkcrypt_init(&gk, &capture.log, 0, 2, kHandshakeKey, kSecret), ErrorCode::Success);
  }
  void TearDown() override {
    gkcrypt_fini(&gk);
    gkcrypt_allow_aes_instructions(true);
  }
  LogCapture capture;
  GKCrypt gk{};
};

TEST_P(Unbuffered, DerivesKeyAndIvWithHmacSha256) {
  for (uint8_t index : {uint8_t{2}, uint8_t{3}}) {
    const auto out = sim::deriveKeyAndIv(index, block(kHandshakeKey), std::span<const uint8_t, 32>(kSecret));

    GKCrypt other{};
    ASSERT_EQ(gkcrypt_init(&other, nullptr, 0, index, kHandshakeKey, kSecret), ErrorCode::Success);
    EXPECT_EQ(0, memcmp(other.key_base, out.data(), 16));
    EXPECT_EQ(0, memcmp(other.iv, out.data() + 16, 16));
    Block base = reference_gmac_key(0, out.data(), out.data() + 16);
    EXPECT_EQ(0, memcmp(other.key_gmac_base, base.data(), 16));
    EXPECT_EQ(0, memcmp(other.key_gmac_current, base.data(), 16));
    gkcrypt_fini(&other);
  }
}

// Low bytes that carry through the middle of the counter, and the 128-bit wrap.
const Block kCarryingIvs[] = {
    {0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x12},
    {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
    {0xfe, 0xff, 0xff, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

TEST_P(Unbuffered, KeyStreamIsEcbOverLittleEndianCounters) {
  for (const Block& iv : kCarryingIvs) {
    memcpy(gk.iv, iv.data(), 16);
    for (uint64_t key_pos : {uint64_t{0}, uint64_t{16}, uint64_t{0x123456789abcdef0}}) {
      Bytes got(48 * 16);
      ASSERT_EQ(gkcrypt_gen_key_stream(&gk, key_pos, got.data(), got.size()), ErrorCode::Success);
      EXPECT_EQ(got, reference_key_stream(gk.key_base, gk.iv, key_pos, got.size()));
    }
  }
  // Bytes 16 to 31 are the encryption of IV + 1.
  Bytes got(32);
  ASSERT_EQ(gkcrypt_gen_key_stream(&gk, 0, got.data(), got.size()), ErrorCode::Success);
  Block second = ecb(gk.key_base, counter(gk.iv, 1));
  EXPECT_EQ(0, memcmp(got.data() + 16, second.data(), 16));
}

TEST_P(Unbuffered, XorAppliesKeyStreamFromAnyPosition) {
  Bytes zeros(3, 0);
  ASSERT_EQ(gkcrypt_xor(&gk, 5, zeros.data(), zeros.size()), ErrorCode::Success);
  Bytes ks = reference_key_stream(gk.key_base, gk.iv, 0, 16);
  EXPECT_EQ(zeros, Bytes(ks.begin() + 5, ks.begin() + 8));

  // Unaligned at either end or both, within one block, longer than one generation chunk, over
  // counters that carry; twice restores the data.
  std::vector<Block> ivs = {block(gk.iv)};
  ivs.insert(ivs.end(), std::begin(kCarryingIvs), std::end(kCarryingIvs));
  for (const Block& iv : ivs) {
    memcpy(gk.iv, iv.data(), 16);
    for (auto [key_pos, len] : {std::pair<uint64_t, size_t>{1000003, 5000},
                                {15, 1},
                                {3, 9},
                                {32, 1400},
                                {7, 0},
                                {48, 1405},
                                {0x5555555555555559, 1421}}) {
      Bytes data = pattern(len, 3);
      const Bytes original = data;
      ASSERT_EQ(gkcrypt_xor(&gk, key_pos, data.data(), data.size()), ErrorCode::Success);
      Bytes stream = reference_key_stream(gk.key_base, gk.iv, key_pos - key_pos % 16, len + 32);
      for (size_t i = 0; i < len; i++) ASSERT_EQ(data[i], original[i] ^ stream[key_pos % 16 + i]) << i;
      ASSERT_EQ(gkcrypt_xor(&gk, key_pos, data.data(), data.size()), ErrorCode::Success);
      EXPECT_EQ(data, original);
    }
  }
}

TEST_P(Unbuffered, RejectsMisalignedAndOverflowingRequests) {
  uint8_t buf[32] = {};
  EXPECT_EQ(gkcrypt_gen_key_stream(&gk, 8, buf, 16), ErrorCode::InvalidData);
  EXPECT_EQ(gkcrypt_gen_key_stream(&gk, 16, buf, 20), ErrorCode::InvalidData);
  EXPECT_EQ(gkcrypt_xor(&gk, UINT64_MAX - 10, buf, 20), ErrorCode::Overflow);
  EXPECT_EQ(buf[0], 0);
}

TEST_P(Unbuffered, TagsFollowTheRefreshedKey) {
  const Bytes data = pattern(1421, 9);
  struct Step {
    uint64_t key_pos;
    uint64_t key_index;      // the key that authenticates the position
    uint64_t current_after;  // the instance's current refresh index afterwards
  };
  const Step steps[] = {
      {0, 0, 0},   {16, 0, 0},    {45000, 0, 0},  {45001, 1, 1},
      {100, 0, 1}, {90000, 1, 1}, {200000, 4, 4}, {90001, 2, 4},
  };
  for (const Step& step : steps) {
    uint8_t tag[4];
    ASSERT_EQ(gkcrypt_gmac(&gk, step.key_pos, data.data(), data.size(), tag), ErrorCode::Success);
    EXPECT_EQ(gkcrypt_gmac_key_index(step.key_pos), step.key_index);
    Block key = reference_gmac_key(step.key_index, gk.key_gmac_base, gk.iv);
    if (step.key_index == 0) key = reference_gmac_key(0, gk.key_base, gk.iv);
    auto expected = reference_tag(key, gk.iv, step.key_pos, data);
    EXPECT_EQ(0, memcmp(tag, expected.data(), 4)) << "key pos " << step.key_pos;
    EXPECT_EQ(gk.key_gmac_index_current, step.current_after) << "key pos " << step.key_pos;
  }
}

// A received tag is checked before its key may become current: a newer key is only kept aside
// until a matching tag confirms it, and a later newer interval replaces what was kept.
TEST_P(Unbuffered, ANewerKeyForAReceivedTagBecomesCurrentOnlyWhenConfirmed) {
  const Bytes data = pattern(300, 4);
  auto expected = [&](uint64_t key_pos) {
    return reference_tag(reference_gmac_key(gkcrypt_gmac_key_index(key_pos), gk.key_gmac_base, gk.iv), gk.iv,
                         key_pos, data);
  };
  uint8_t tag[4];
  ASSERT_EQ(gkcrypt_gmac(&gk, 7 * 45000 + 16, data.data(), data.size(), tag), ErrorCode::Success);
  ASSERT_EQ(gk.key_gmac_index_current, 7u);
  struct Step {
    uint64_t key_pos;
    bool confirm;
    uint64_t current_after;
  };
  const Step steps[] = {
      {0x80000000, false, 7},      // far ahead (interval 47721), not confirmed
      {7 * 45000 + 32, false, 7},  // the current interval is untouched by it
      {8 * 45000 + 16, false, 7},  // the next interval replaces what was kept
      {0x80000000, true, 7},       // confirming an interval no longer kept does nothing
      {8 * 45000 + 16, true, 8},   // the console's next packet matched
      {7 * 45000 + 48, false, 8},  // a late packet still gets its own key
  };
  for (const Step& step : steps) {
    if (step.confirm) {
      gkcrypt_gmac_confirm(&gk, step.key_pos);
    } else {
      ASSERT_EQ(gkcrypt_gmac_unconfirmed(&gk, step.key_pos, data.data(), data.size(), tag),
                ErrorCode::Success);
      EXPECT_EQ(0, memcmp(tag, expected(step.key_pos).data(), 4)) << std::hex << step.key_pos;
    }
    EXPECT_EQ(gk.key_gmac_index_current, step.current_after) << std::hex << step.key_pos;
  }
  ASSERT_EQ(gkcrypt_gmac(&gk, 8 * 45000 + 64, data.data(), data.size(), tag), ErrorCode::Success);
  EXPECT_EQ(0, memcmp(tag, expected(8 * 45000 + 64).data(), 4));
}

INSTANTIATE_TEST_SUITE_P(AesInstructionsOrLibrary, Unbuffered, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AesInstructions" : "Library";
                         });

// Polls the ring state (under its mutex) until pred holds or five seconds pass.
template <typename Pred>
bool wait_ring(GKCrypt* gk, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    mutex_lock(&gk->key_buf_mutex);
    const bool done = pred(*gk);
    mutex_unlock(&gk->key_buf_mutex);
    if (done) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool caught_up(const GKCrypt& g) {
  return g.key_buf_populated == g.key_buf_size &&
         g.last_key_pos <= g.key_buf_key_pos_min + g.key_buf_populated / 2;
}

int hook_calls = 0;

bool has_aes_instructions() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("aes");
#else
  return false;
#endif
}

// With the AES instructions XOR makes its own key stream and never reads the ring; through the
// library's ECB alone it is served from the ring.
class GKCryptRing : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { gkcrypt_allow_aes_instructions(GetParam()); }
  void TearDown() override { gkcrypt_allow_aes_instructions(true); }
};

INSTANTIATE_TEST_SUITE_P(AesInstructionsOrLibrary, GKCryptRing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AesInstructions" : "Library";
                         });

TEST_P(GKCryptRing, MatchesDirectGenerationAcrossWrapAndSkipAhead) {
  __atomic_store_n(&hook_calls, 0, __ATOMIC_RELAXED);
  thread_set_start_hook(
      [](CoreThreadType type, void*) {
        if (type == CoreThreadType::GKCrypt) __atomic_add_fetch(&hook_calls, 1, __ATOMIC_RELAXED);
        return 0;
      },
      nullptr);
  LogCapture capture;
  GKCrypt ring{};
  GKCrypt direct{};
  ASSERT_EQ(gkcrypt_init(&ring, &capture.log, 4, 3, kHandshakeKey, kSecret), ErrorCode::Success);
  ASSERT_EQ(gkcrypt_init(&direct, nullptr, 0, 3, kHandshakeKey, kSecret), ErrorCode::Success);
  ASSERT_TRUE(wait_ring(&ring, caught_up));
  EXPECT_EQ(ring.key_buf_size, 4u * 4096u);

  // A consumer walking through the stream wraps the 16 KiB ring several times, served from it.
  uint64_t key_pos = 0;
  for (int i = 0; i < 48; i++) {
    Bytes got(1408), want(1408);
    ASSERT_EQ(gkcrypt_get_key_stream(&ring, key_pos, got.data(), got.size()), ErrorCode::Success);
    ASSERT_EQ(gkcrypt_gen_key_stream(&direct, key_pos, want.data(), want.size()), ErrorCode::Success);
    ASSERT_EQ(got, want) << "key pos " << key_pos;
    // Decryption at an unaligned position.
    Bytes data = pattern(1000, static_cast<uint8_t>(i)), expected = data;
    ASSERT_EQ(gkcrypt_xor(&ring, key_pos + 1408 + 5, data.data(), data.size()), ErrorCode::Success);
    ASSERT_EQ(gkcrypt_xor(&direct, key_pos + 1408 + 5, expected.data(), expected.size()), ErrorCode::Success);
    ASSERT_EQ(data, expected);
    key_pos += 2432;
    ASSERT_TRUE(wait_ring(&ring, caught_up));
  }
  EXPECT_EQ(capture.count(), 0u);
  EXPECT_GT(ring.key_buf_key_pos_min, 3 * ring.key_buf_size);

  // Far beyond the ring: the same bytes either way; only a XOR that reads the ring misses it.
  {
    const uint64_t beyond = ring.key_buf_key_pos_min + 64 * ring.key_buf_size + 3;
    Bytes data = pattern(1400, 9), expected = data;
    ASSERT_EQ(gkcrypt_xor(&ring, beyond, data.data(), data.size()), ErrorCode::Success);
    ASSERT_EQ(gkcrypt_xor(&direct, beyond, expected.data(), expected.size()), ErrorCode::Success);
    EXPECT_EQ(data, expected);
    ASSERT_TRUE(wait_ring(&ring, caught_up));
    if (GetParam() && has_aes_instructions()) {
      EXPECT_EQ(capture.count(), 0u);
    } else {
      EXPECT_TRUE(capture.any_contains("but it's not in the buffer"));
    }
  }
  const size_t before = capture.count();

  // A request that ends exactly at the end of the buffered range is generated directly.
  const uint64_t end = ring.key_buf_key_pos_min + ring.key_buf_populated;
  Bytes got(64), want(64);
  ASSERT_EQ(gkcrypt_get_key_stream(&ring, end - 64, got.data(), got.size()), ErrorCode::Success);
  ASSERT_EQ(gkcrypt_gen_key_stream(&direct, end - 64, want.data(), want.size()), ErrorCode::Success);
  EXPECT_EQ(got, want);
  EXPECT_EQ(capture.count(), before + 1);
  EXPECT_TRUE(capture.any_contains("but it's not in the buffer"));
  ASSERT_TRUE(wait_ring(&ring, caught_up));

  // Far ahead: served directly, then the thread restarts the ring there.
  const uint64_t far = 0x10000000 + 4096 * 3 + 32;
  ASSERT_EQ(gkcrypt_get_key_stream(&ring, far, got.data(), got.size()), ErrorCode::Success);
  ASSERT_EQ(gkcrypt_gen_key_stream(&direct, far, want.data(), want.size()), ErrorCode::Success);
  EXPECT_EQ(got, want);
  ASSERT_TRUE(
      wait_ring(&ring, [](const GKCrypt& g) { return g.key_buf_key_pos_min == 0x10003000 && caught_up(g); }));
  EXPECT_TRUE(capture.any_contains("skipping ahead from min"));
  const size_t warnings = capture.count();
  ASSERT_EQ(gkcrypt_get_key_stream(&ring, far + 64, got.data(), got.size()), ErrorCode::Success);
  ASSERT_EQ(gkcrypt_gen_key_stream(&direct, far + 64, want.data(), want.size()), ErrorCode::Success);
  EXPECT_EQ(got, want);
  EXPECT_EQ(capture.count(), warnings);

  gkcrypt_fini(&ring);
  gkcrypt_fini(&direct);
  EXPECT_EQ(__atomic_load_n(&hook_calls, __ATOMIC_RELAXED), 1);
  thread_set_start_hook(nullptr, nullptr);
}

}  // namespace
}  // namespace core
