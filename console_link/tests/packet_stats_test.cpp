// PacketStats: per-period received and lost counts from video generations and audio indices.
#include "console_link/core/takion/packet_stats.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace core {
namespace {

class Stats : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(packet_stats_init(&stats), ErrorCode::Success); }
  void TearDown() override { packet_stats_fini(&stats); }
  void push(std::initializer_list<uint16_t> indices) {
    for (uint16_t index : indices) packet_stats_push_seq(&stats, index);
  }
  std::pair<uint64_t, uint64_t> get(bool reset = true) {
    uint64_t received = 0, lost = 0;
    packet_stats_get(&stats, reset, &received, &lost);
    return {received, lost};
  }
  PacketStats stats{};
};

TEST_F(Stats, GenerationsAddUp) {
  packet_stats_push_generation(&stats, 90, 4);
  packet_stats_push_generation(&stats, 10, 6);
  EXPECT_EQ(get(false), std::make_pair(uint64_t{100}, uint64_t{10}));
  EXPECT_EQ(get(), std::make_pair(uint64_t{100}, uint64_t{10}));
  EXPECT_EQ(get(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST_F(Stats, CountingStartsAtTheFirstAudioIndex) {
  // Neither the indices before the console's first one nor a first index in the upper half
  // distort the first period.
  for (uint16_t first : {uint16_t{1000}, uint16_t{40000}, uint16_t{65535}}) {
    PacketStats s{};
    ASSERT_EQ(packet_stats_init(&s), ErrorCode::Success);
    for (uint16_t i = 0; i < 10; i++) {
      if (i != 4) packet_stats_push_seq(&s, static_cast<uint16_t>(first + i));
    }
    uint64_t received = 0, lost = 0;
    packet_stats_get(&s, true, &received, &lost);
    EXPECT_EQ(received, 9u) << first;
    EXPECT_EQ(lost, 1u) << first;
    packet_stats_fini(&s);
  }
}

TEST_F(Stats, AudioIndicesWrapWithinAPeriod) {
  push({65528, 65529, 65530});
  get();
  // 65531 .. 5 is 11 indices after the previous period's last one; two of them are missing.
  for (uint16_t i = 65531; i != 6; i++) {
    if (i != 65535 && i != 2) push({i});
  }
  EXPECT_EQ(get(), std::make_pair(uint64_t{9}, uint64_t{2}));
}

TEST_F(Stats, DuplicatesAndLateIndicesAddNoLoss) {
  push({10, 11, 11, 11, 12, 9});
  EXPECT_EQ(get(), std::make_pair(uint64_t{6}, uint64_t{0}));
  // A quiet period reports nothing; the next period continues from the last index.
  EXPECT_EQ(get(), std::make_pair(uint64_t{0}, uint64_t{0}));
  push({14});
  EXPECT_EQ(get(), std::make_pair(uint64_t{1}, uint64_t{1}));
}

TEST_F(Stats, GenerationsAndAudioCombine) {
  packet_stats_push_generation(&stats, 50, 5);
  push({1, 2, 4});
  EXPECT_EQ(get(), std::make_pair(uint64_t{53}, uint64_t{6}));
}

}  // namespace
}  // namespace core
