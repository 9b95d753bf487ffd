// The send buffer: which held packets an acknowledgement removes, refusals, and the
// retransmission thread's 25 tries.
#include "console_link/core/takion/takion_send_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "console_link/tests/takion_bare.h"
#include "testing/console_sim/log_capture.h"

namespace core {
namespace {

// The bytes come from malloc because the pointer passes to the send buffer with the push. The
// tests keep no pointer they could free, not even for pushes that are refused. The content only
// tells datagrams apart; the buffer goes by the seq_num argument.
uint8_t* datagram(uint32_t seq_num) {
  auto* buf = static_cast<uint8_t*>(malloc(8));
  memset(buf, 0, 8);
  memcpy(buf, &seq_num, sizeof(seq_num));
  return buf;
}

// Drives the buffer directly through push and ack. The retransmission thread exists here too, but
// its 60 s intervals keep it idle, so what is held changes only by the test's own calls.
class SendBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    log_init(&log, kLogAll, sim::LogCapture::callback, &logs);
    takion.log = &log;
    // Room for 1024 packets, then the resend and check intervals in milliseconds.
    ASSERT_EQ(takion_send_buffer_init(&buffer, &takion, 1024, 60'000, 60'000), ErrorCode::Success);
  }
  void TearDown() override { takion_send_buffer_fini(&buffer); }

  // Copies the numbers under the mutex because the array is shared with the retransmission thread.
  // They come in array order, which is push order and not TSN order. Do not call it while holding
  // the mutex.
  std::vector<uint32_t> held() {
    std::vector<uint32_t> seq_nums;
    mutex_lock(&buffer.mutex);
    for (size_t i = 0; i < buffer.packets_count; i++) seq_nums.push_back(buffer.packets[i].seq_num);
    mutex_unlock(&buffer.mutex);
    return seq_nums;
  }

  sim::LogCapture logs;
  Log log{};
  Takion takion{};  // no socket: the long intervals keep the thread from sending
  TakionSendBuffer buffer{};
};

TEST_F(SendBuffer, AckRemovesWhatLiesAtOrBeforeInSerialOrder) {
  struct Case {
    std::vector<uint32_t> pushed;
    uint32_t ack;
    std::vector<uint32_t> removed, kept;
  };
  // Before and after are decided by the distance modulo 2^32, so 0xfffffffe lies 4 before 2 and is
  // removed by ack 2. In the third case 0x7fffffff is 2^31 - 1 ahead of 0, still later, and is
  // kept.
  const Case cases[] = {
      {{0xfffffffe, 0xffffffff, 0, 1, 2, 3}, 2, {0xfffffffe, 0xffffffff, 0, 1, 2}, {3}},
      {{5, 3, 4, 9}, 4, {3, 4}, {5, 9}},  // order of the array, not of the TSNs
      {{0, 0x80000000, 0x7fffffff}, 0, {0}, {0x80000000, 0x7fffffff}},
      // Exactly 2^31 apart counts neither way.
      {{0x80000001, 1}, 0x80000001, {0x80000001}, {1}},
      {{}, 7, {}, {}},
  };
  for (const Case& c : cases) {
    for (uint32_t seq_num : c.pushed)
      ASSERT_EQ(takion_send_buffer_push(&buffer, seq_num, datagram(seq_num), 8), ErrorCode::Success);
    // As large as the buffer's capacity, so even an acknowledgement that removes everything fits.
    uint32_t acked[1024];
    // A wrong starting value shows that the call sets the count itself, also to 0 when nothing was
    // held.
    size_t acked_count = 99;
    logs.clear();
    ASSERT_EQ(takion_send_buffer_ack(&buffer, c.ack, acked, &acked_count), ErrorCode::Success);
    EXPECT_EQ(std::vector<uint32_t>(acked, acked + acked_count), c.removed) << "ack " << c.ack;
    EXPECT_EQ(held(), c.kept) << "ack " << c.ack;
    char line[64];
    snprintf(line, sizeof(line), "Acked seq num %#llx from Takion Send Buffer",
             static_cast<unsigned long long>(c.ack));
    EXPECT_EQ(logs.count(line), 1u);
    // held() returns a copy, so removing entries during the loop is fine. Each one is acknowledged
    // by its own number, because a single acknowledgement cannot cover numbers that lie 2^31
    // apart.
    for (uint32_t seq_num : held()) takion_send_buffer_ack(&buffer, seq_num, nullptr, nullptr);  // next case
    ASSERT_EQ(held(), std::vector<uint32_t>{}) << "ack " << c.ack;
  }
}

TEST_F(SendBuffer, RefusesDuplicatesAndOverflowKeepingWhatItHolds) {
  uint8_t* first = datagram(7);
  ASSERT_EQ(takion_send_buffer_push(&buffer, 7, first, 8), ErrorCode::Success);
  // The refusal must leave the first packet in place; the pointer comparison below shows that its
  // buffer was not exchanged.
  EXPECT_EQ(takion_send_buffer_push(&buffer, 7, datagram(70), 8), ErrorCode::InvalidData);
  EXPECT_TRUE(logs.contains("Tried to push duplicate seqnum into Takion Send Buffer"));
  mutex_lock(&buffer.mutex);
  EXPECT_EQ(buffer.packets[0].buf, first);
  mutex_unlock(&buffer.mutex);

  // 1023 more packets, 8 to 1030, fill the buffer to exactly 1024 without an overflow.
  for (uint32_t seq_num = 8; seq_num < 8 + 1023; seq_num++) {
    ASSERT_EQ(takion_send_buffer_push(&buffer, seq_num, datagram(seq_num), 8), ErrorCode::Success);
  }
  EXPECT_FALSE(logs.contains("Takion Send Buffer overflow"));
  EXPECT_EQ(takion_send_buffer_push(&buffer, 5000, datagram(5000), 8), ErrorCode::Overflow);  // the 1,025th
  EXPECT_TRUE(logs.contains("Takion Send Buffer overflow"));
  EXPECT_EQ(held().size(), 1024u);
}

// The thread sends a packet 25 more times, each after the resend interval, then gives up on it
// and on every packet before it; a packet pushed later stays.
TEST(SendBufferThread, RetransmitsTwentyFiveTimesThenGivesUp) {
  sim::LogCapture logs;
  Log log{};
  log_init(&log, kLogAll, sim::LogCapture::callback, &logs);
  // Short intervals, so that 25 tries pass in a fraction of a second.
  test_support::BareTakion bare({.log = &log, .resend_ms = 5, .check_ms = 2});
  TakionSendBuffer* buffer = &bare.takion.send_buffer;
  const std::vector<uint8_t> packet = {0, 1, 2, 3, 4, 5};
  auto* copy = static_cast<uint8_t*>(malloc(packet.size()));
  memcpy(copy, packet.data(), packet.size());
  // A push only stores the packet and sends nothing, so each copy that arrives was sent by the
  // thread.
  ASSERT_EQ(takion_send_buffer_push(buffer, 0x100, copy, packet.size()), ErrorCode::Success);
  ASSERT_EQ(takion_send_buffer_push(buffer, 0xff, datagram(0xff), 8), ErrorCode::Success);

  int copies = 0;
  // Copies of 0xff arrive in between and are skipped. Five seconds of silence end the loop, so a
  // stuck thread makes the test fail and not hang.
  while (copies < 25) {
    std::vector<uint8_t> got = bare.receive(5000);
    if (got.empty()) break;
    if (got == packet) copies++;
  }
  // The thread gives up only when another interval has passed after the last copy. This waits up
  // to 500 * 10 ms = 5 s for that line.
  for (int i = 0; i < 500 && !logs.contains("giving up"); i++) usleep(10'000);
  // Whatever is still on its way (0xff's last copies) arrives within a moment.
  for (std::vector<uint8_t> got = bare.receive(50); !got.empty(); got = bare.receive(50)) {
    if (got == packet) copies++;
  }
  EXPECT_EQ(copies, 25);
  EXPECT_TRUE(logs.contains("Hit max retries of 25 tries... giving up on packet with seqnum 0x100"));
  // Tries are counted from 0 before each send, so 25 sends are logged as 0 to 24.
  EXPECT_TRUE(logs.contains("Takion Send Buffer re-sending packet with seqnum 0x100, tries: 0"));
  EXPECT_TRUE(logs.contains("Takion Send Buffer re-sending packet with seqnum 0x100, tries: 24"));
  EXPECT_FALSE(logs.contains("tries: 25"));
  // 0xff lies before 0x100 and went with it.
  EXPECT_EQ(bare.held(), 0u);
}

}  // namespace
}  // namespace core
