// Congestion control: the per-period report with its loss clamp, and the thread that sends one
// report per period until stopped.
#include "console_link/core/takion/congestion_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_link/core/base/thread_start_hook.h"

namespace core {
namespace {

// Checks how packet counts turn into congestion reports and how a background thread sends them.
// Counts pushed into a PacketStats are taken out by the next report, which two tests ask for
// directly and the third leaves to the thread. Log lines and sent packets each collect in a vector
// under its own mutex, because the thread may add to them while the test reads.
struct Lines {
  Lines() {
    // The callback gets this object's address, so a Lines must stay where it was built; its
    // std::mutex member already rules out copying.
    log_init(
        &log, kLogAll,
        [](uint32_t level, const char* text, void* user) {
          auto* self = static_cast<Lines*>(user);
          std::lock_guard<std::mutex> lock(self->mutex);
          self->lines.push_back(std::to_string(level) + " " + text);
        },
        this);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(lines);
  }
  Log log{};
  std::mutex mutex;
  std::vector<std::string> lines;
};

class Report : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(packet_stats_init(&stats), ErrorCode::Success); }
  void TearDown() override { packet_stats_fini(&stats); }
  PacketStats stats{};
  Lines lines;
};

TEST_F(Report, ClampsLossToTheMaximum) {
  packet_stats_push_generation(&stats, 90, 10);
  // 10 lost of 100 is 10%, above the 5% maximum. The total of 100 is kept and split again: 100 *
  // 0.05 = 5 lost, 95 received.
  TakionCongestionPacket packet = congestion_control_report(&stats, 0.05, &lines.log);
  EXPECT_EQ(packet.word_0, 0);
  EXPECT_EQ(packet.received, 95);
  EXPECT_EQ(packet.lost, 5);
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "16 Clamping reported packet loss: measured=10.0% reported_max=5.0%",
                              "8 Sending Congestion Control Packet, received: 95, lost: 5",
                          }));
}

TEST_F(Report, LossWithinTheMaximumPassesUnchanged) {
  struct Case {
    uint64_t received, lost;
    double max;
    uint16_t want_received, want_lost;
  };
  const Case cases[] = {
      {90, 10, 1.0, 90, 10},
      {0, 7, 1.0, 0, 7},                  // a maximum of 1 never clamps
      {99, 1, 0.01, 99, 1},               // equal to the maximum
      {0, 0, 0.0, 0, 0},                  // a quiet period
      {70000, 3, 1.0, 70000 - 65536, 3},  // counts are cut to 16 bits
      {90, 10, 0.0, 100, 0},
      {90, 10, -0.5, 100, 0},  // below 0 reads as 0
      {90, 10, NAN, 90, 10},   // not a number never clamps
  };
  for (const Case& c : cases) {
    // The cases share one set of stats, so a report has to empty it. Left-over counts from {90,
    // 10} would make the next case read 90 and 17.
    packet_stats_push_generation(&stats, c.received, c.lost);
    TakionCongestionPacket packet = congestion_control_report(&stats, c.max, nullptr);
    EXPECT_EQ(packet.received, c.want_received) << c.received << "/" << c.lost << " max " << c.max;
    EXPECT_EQ(packet.lost, c.want_lost) << c.received << "/" << c.lost << " max " << c.max;
  }
}

// What the thread sent, through the send seam.
struct Sent {
  std::mutex mutex;
  std::vector<TakionCongestionPacket> packets;
};

ErrorCode record(Takion* takion, const TakionCongestionPacket* packet) {
  // The pointer is really a Sent that the test passed in place of a Takion, so nothing on the way
  // here may use it as one.
  auto* sent = reinterpret_cast<Sent*>(takion);
  std::lock_guard<std::mutex> lock(sent->mutex);
  sent->packets.push_back(*packet);
  return ErrorCode::Network;  // a failing send is ignored
}

// Holds -1 until the hook runs. The accesses are atomic, so the hook may run on any thread.
int hook_type = -1;

TEST_F(Report, ThreadReportsEachPeriodUntilStopped) {
  thread_set_start_hook(
      [](CoreThreadType type, void*) {
        __atomic_store_n(&hook_type, static_cast<int>(type), __ATOMIC_RELAXED);
        return 0;
      },
      nullptr);
  Sent sent;
  CongestionControl control{};
  // The maximum of 0.5 keeps the clamp out of play: 2 lost of 32 is 6.25%.
  ASSERT_EQ(congestion_control_start(&control, reinterpret_cast<Takion*>(&sent), record, &stats, 0.5,
                                     &lines.log, 2),
            ErrorCode::Success);
  packet_stats_push_generation(&stats, 30, 2);
  uint64_t received = 0, lost = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received < 30 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(sent.mutex);
    // The packets are never cleared, so each pass sums from zero; otherwise earlier packets would
    // count again.
    received = lost = 0;
    for (const auto& p : sent.packets) {
      received += p.received;
      lost += p.lost;
    }
  }
  ASSERT_EQ(congestion_control_stop(&control), ErrorCode::Success);
  EXPECT_EQ(received, 30u);
  EXPECT_EQ(lost, 2u);
  EXPECT_EQ(__atomic_load_n(&hook_type, __ATOMIC_RELAXED),
            static_cast<int>(CoreThreadType::CongestionControl));
  thread_set_start_hook(nullptr, nullptr);

  // Stopped: nothing more is sent, and stopping again is harmless.
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(sent.mutex);
    count = sent.packets.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This lock is still held during the second stop, which works only because no sender is left to
  // wait for it in record.
  std::lock_guard<std::mutex> lock(sent.mutex);
  EXPECT_EQ(sent.packets.size(), count);
  EXPECT_EQ(congestion_control_stop(&control), ErrorCode::Success);
}

}  // namespace
}  // namespace core
