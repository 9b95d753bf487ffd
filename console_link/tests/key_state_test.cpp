// KeyState: 32-bit key positions widened to 64 bits across wraps of the low half.
#include "console_link/core/takion/key_state.h"

#include <gtest/gtest.h>

namespace core {
namespace {

constexpr uint64_t pos(uint64_t hi, uint64_t lo) { return (hi << 32) | lo; }

TEST(KeyState, WidensAcrossWrapsInBothDirections) {
  struct Case {
    uint64_t committed;
    uint32_t received;
    uint64_t widened;
  };
  const Case cases[] = {
      {pos(1, 0xfffffff0), 16, pos(2, 16)},                  // wrapped forward
      {pos(1, 0xfffffff0), 0xffffffe0, pos(1, 0xffffffe0)},  // slightly older, same window
      {pos(2, 16), 0xffffffe0, pos(1, 0xffffffe0)},          // late packet from before the wrap
      {0, 0xffffffff, 0xffffffff},                           // the high half cannot go below 0
      {pos(3, 1000), 1000, pos(3, 1000)},                    // equal
      {pos(3, 0), 0x80000000, pos(3, 0x80000000)},           // exactly half ahead: same window
  };
  for (const Case& c : cases) {
    KeyState state;
    key_state_init(&state);
    key_state_commit(&state, c.committed);
    EXPECT_EQ(key_state_request_pos(&state, c.received, false), c.widened) << std::hex << c.committed;
    EXPECT_EQ(state.prev, c.committed);
  }
}

TEST(KeyState, CommitMovesTheReference) {
  KeyState state;
  key_state_init(&state);
  EXPECT_EQ(state.prev, 0u);
  uint64_t widened = 0;
  // A stream advancing 1400 positions a packet for more than two wraps of the low half.
  for (uint64_t p = 0; p < pos(2, 0x10000000); p += 1400 * 4096) {
    widened = key_state_request_pos(&state, static_cast<uint32_t>(p), true);
    ASSERT_EQ(widened, p);
  }
  EXPECT_EQ(state.prev, widened);
}

}  // namespace
}  // namespace core
