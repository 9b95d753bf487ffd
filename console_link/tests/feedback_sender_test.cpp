// The feedback sender against the simulator's Takion peer: state packets about every 200 ms
// whatever the buttons and touch points do, history packets in order with their resends, nothing
// for a repeated state, the queue's overflow, and start and stop while input keeps coming.
#include "console_link/core/stream/feedback_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "console_link/core/base/thread_start_hook.h"
#include "console_link/core/stream/feedback_state.h"
#include "console_link/core/takion/gkcrypt.h"
#include "console_link/tests/takion_bare.h"
#include "testing/console_sim/feedback_packets.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/takion_peer.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kHistory = 1;
constexpr uint8_t kState = 6;

const sim::Block16 kHandshakeKey = {0x66, 0x62, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::array<uint8_t, 32> kSecret = {0xfb, 0x5e, 0x4d, 1,  2,  3,  4,  5,  6,  7,  8,
                                         9,    10,   11,   12, 13, 14, 15, 16, 17, 18, 19,
                                         20,   21,   22,   23, 24, 25, 26, 27, 28, 29};

std::vector<sim::TakionFeedbackRecord> of_type(const std::vector<sim::TakionFeedbackRecord>& all,
                                               uint8_t type) {
  std::vector<sim::TakionFeedbackRecord> out;
  for (const auto& r : all) {
    if (r.type == type) out.push_back(r);
  }
  return out;
}

// A clock the test sets; the sender reads it on every pass.
std::atomic<uint64_t> g_test_ms{0};
std::atomic<uint64_t> g_test_clock_reads{0};
uint64_t test_clock() {
  g_test_clock_reads++;
  return g_test_ms.load();
}

// A connected Takion with the stream's ciphers on both ends, as the sender finds it.
class FeedbackSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_init(&log_, kLogAll, sim::LogCapture::callback, &logs_);
    peer_ = std::make_unique<sim::TakionPeer>(loop_, recorder_, address_.text(), sim::TakionConsole{});
    to_ = address_.sockaddr(sim::kTakionStreamPort);
    const TakionConnectInfo info =
        test_support::crypt_connect_info(&log_, to_, test_support::TakionEventLog::callback, &events_, 12);
    ASSERT_EQ(takion_connect(&takion_, &info, nullptr), ErrorCode::Success);
    connected_ = true;
    ASSERT_TRUE(events_.waitForCount(TakionEventType::Connected, 1));
    peer_->setKeys(kHandshakeKey, kSecret);
    ASSERT_EQ(gkcrypt_init(&local_, nullptr, 0, 2, kHandshakeKey.data(), kSecret.data()), ErrorCode::Success);
    ASSERT_EQ(gkcrypt_init(&remote_, nullptr, 0, 3, kHandshakeKey.data(), kSecret.data()),
              ErrorCode::Success);
    takion_.gkcrypt_local = &local_;
    takion_.gkcrypt_remote = &remote_;
  }
  void TearDown() override {
    if (running_) feedback_sender_stop(&sender_);
    if (connected_) takion_close(&takion_);
    gkcrypt_fini(&remote_);
    gkcrypt_fini(&local_);
    peer_.reset();
    thread_set_start_hook(nullptr, nullptr);
  }

  void start() {
    ASSERT_EQ(feedback_sender_start(&sender_, &takion_), ErrorCode::Success);
    running_ = true;
  }
  // Started on the test's clock, which stands at ms until the test moves it.
  void start_on_test_clock(uint64_t ms) {
    g_test_ms = ms;
    ASSERT_EQ(feedback_sender_start_with_clock(&sender_, &takion_, test_clock), ErrorCode::Success);
    running_ = true;
  }
  // Moves the test clock and waits until the sender has made two passes at the new time.
  void move_test_clock(uint64_t ms) {
    g_test_ms = ms;
    const uint64_t reads = g_test_clock_reads.load();
    const Clock::time_point deadline = Clock::now() + 5s;
    while (g_test_clock_reads.load() < reads + 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  void set(const ControllerState& state) {
    ASSERT_EQ(feedback_sender_set_controller_state(&sender_, &state), ErrorCode::Success);
  }
  // What the peer received of one type that was sent after the mark, told by its key position:
  // packets of a sender stopped before the mark may still be on their way to the peer then.
  std::vector<sim::TakionFeedbackRecord> feedback(uint8_t type) {
    std::vector<sim::TakionFeedbackRecord> all = peer_->feedback();
    std::erase_if(all, [&](const sim::TakionFeedbackRecord& record) { return record.keyPos < mark_; });
    return of_type(all, type);
  }
  void mark() {
    mutex_lock(&takion_.gkcrypt_local_mutex);
    mark_ = takion_.key_pos_local;
    mutex_unlock(&takion_.gkcrypt_local_mutex);
  }
  bool wait_for_history(size_t n, std::chrono::milliseconds timeout = 5s) {
    return peer_->waitFor([&] { return feedback(kHistory).size() >= n; }, timeout);
  }

  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  sim::LogCapture logs_;
  Log log_{};
  std::unique_ptr<sim::TakionPeer> peer_;
  sockaddr_in to_{};
  test_support::TakionEventLog events_;
  Takion takion_{};
  GKCrypt local_{};
  GKCrypt remote_{};
  bool connected_ = false;
  FeedbackSender sender_{};
  bool running_ = false;
  uint64_t mark_ = 0;  // the Takion's next key position at the mark
};

TEST_F(FeedbackSenderTest, StatePacketsKeepTheirPeriodWhateverButtonsAndTouchDo) {
  struct Scenario {
    const char* name;
    std::chrono::milliseconds every;
    void (*change)(ControllerState&, int step);
  } scenarios[] = {
      {"untouched", 0ms, nullptr},
      {"a button change every 50 ms", 50ms,
       [](ControllerState& s, int step) { s.buttons = step % 2 ? 0x1 : 0; }},
      {"touch moves every 10 ms", 10ms,
       [](ControllerState& s, int step) {
         s.touches[0].id = 1;
         s.touches[0].x = static_cast<uint16_t>(100 + step);
         s.touches[0].y = 200;
       }},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    mark();
    start();
    const Clock::time_point begin = Clock::now();
    ControllerState state;
    controller_state_set_idle(&state);
    for (int step = 1; Clock::now() - begin < 1500ms; step++) {
      if (scenario.change) {
        scenario.change(state, step);
        set(state);
        std::this_thread::sleep_for(scenario.every);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    feedback_sender_stop(&sender_);
    running_ = false;
    ASSERT_TRUE(peer_->waitFor([&] { return feedback(kState).size() >= 6; }, 2s));

    // 1.5 s at one packet every 200 ms: 7, give or take one for the edges and a busy machine. A
    // period stretched to 400 ms, or packets stopping under continuous changes, fall below.
    const auto states = feedback(kState);
    for (size_t i = 0; i < states.size(); i++) EXPECT_EQ(states[i].sequence, i);
    EXPECT_GE(states.size(), 6u);
    EXPECT_LE(states.size(), 8u);
    // Sent at least 200 ms apart. An arrival that lags its send on a loaded machine shortens the
    // gap after it (and lengthens the one before), so the typical gap, the median, is held to
    // 150 ms; packets sent on changes (every 50 ms) would bring it far below.
    std::vector<Clock::duration> gaps;
    for (size_t i = 1; i < states.size(); i++) gaps.push_back(states[i].at - states[i - 1].at);
    std::sort(gaps.begin(), gaps.end());
    ASSERT_FALSE(gaps.empty());
    EXPECT_GE(gaps[gaps.size() / 2], 150ms);
    // Every packet is sound as the console reads it: its layout, and a history's event count.
    for (const auto& record : states) EXPECT_EQ(sim::feedback::decode(record).problem, "");
    for (const auto& record : feedback(kHistory)) EXPECT_EQ(sim::feedback::decode(record).problem, "");
    // Rest state throughout: the stick bytes (17 to 24) are zero, the version-12 tail 00 00 01.
    for (const auto& s : states) {
      ASSERT_EQ(s.payload.size(), kFeedbackStateV12Size);
      EXPECT_EQ(Bytes(s.payload.begin() + 17, s.payload.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    }

    const auto history = feedback(kHistory);
    if (scenario.change) {
      EXPECT_GE(history.size(), 10u);
      // In order, each new one or a resend of the one before (a datagram a loaded machine drops
      // on loopback leaves a gap, not a step back).
      EXPECT_EQ(history[0].sequence, 0);
      for (size_t i = 1; i < history.size(); i++)
        EXPECT_GE(history[i].sequence, history[i - 1].sequence) << i;
    } else {
      EXPECT_TRUE(history.empty());
    }
  }
}

TEST_F(FeedbackSenderTest, OneChangeGivesAPacketPerEventNewestFirstAndTheLastIsResent) {
  mark();
  start();
  // The sender took over a state with bit 3 held.
  ControllerState held;
  controller_state_set_idle(&held);
  held.buttons = 0x8;
  mutex_lock(&sender_.mutex);
  sender_.state_current = sender_.state_history = sender_.state_sent = held;
  mutex_unlock(&sender_.mutex);

  ControllerState changed = held;
  changed.buttons = 0x1 | 0x400;
  const Clock::time_point change_time = Clock::now();
  set(changed);
  ASSERT_TRUE(wait_for_history(7));
  std::this_thread::sleep_for(300ms);  // no fifth resend
  set(changed);                        // the same state again: nothing
  std::this_thread::sleep_for(300ms);

  const auto history = feedback(kHistory);
  ASSERT_EQ(history.size(), 7u);
  const Bytes packet2 = {0x80, 0xAF, 0x80, 0x88, 0xFF, 0x80, 0x8B, 0x00};
  const struct {
    uint16_t sequence;
    uint8_t count_byte;
    Bytes payload;
  } want[] = {
      {0, 0, {0x80, 0x8B, 0x00}},
      {1, 1, {0x80, 0x88, 0xFF, 0x80, 0x8B, 0x00}},
      {2, 2, packet2},
      {2, 2, packet2},
      {2, 2, packet2},
      {2, 2, packet2},
      {2, 2, packet2},
  };
  for (size_t i = 0; i < 7; i++) {
    EXPECT_EQ(history[i].sequence, want[i].sequence) << i;
    EXPECT_EQ(history[i].countByte, want[i].count_byte) << i;
    EXPECT_EQ(history[i].payload, want[i].payload) << i;
  }
  // The repeats of the last packet come no sooner than 20, 50, 100 and 200 ms after its first
  // send, which followed the change (arrival times can lag their sends, never lead them).
  const std::chrono::milliseconds delays[] = {20ms, 50ms, 100ms, 200ms};
  // The sender counts whole milliseconds, so a resend may leave up to 1 ms before the exact mark.
  for (size_t i = 0; i < 4; i++)
    EXPECT_GE(history[3 + i].at - change_time, delays[i] - 1ms) << "resend " << i;

  // Buttons alone never call for a state packet; the periodic ones are all there is.
  for (const auto& state : feedback(kState))
    EXPECT_EQ(Bytes(state.payload.begin() + 17, state.payload.begin() + 25), Bytes(8, 0));
}

TEST_F(FeedbackSenderTest, AStickChangeGoesOutAtOnce) {
  mark();
  start();
  std::this_thread::sleep_for(30ms);
  ControllerState state;
  controller_state_set_idle(&state);
  state.left_x = 0x0102;
  state.right_y = -2;
  const Clock::time_point changed = Clock::now();
  set(state);
  ASSERT_TRUE(peer_->waitFor([&] { return !feedback(kState).empty(); }, 2s));
  EXPECT_LT(Clock::now() - changed, 150ms);  // the periodic packet would come 200 ms after start
  const auto states = feedback(kState);
  EXPECT_EQ(Bytes(states[0].payload.begin() + 17, states[0].payload.begin() + 25),
            (Bytes{0x01, 0x02, 0, 0, 0, 0, 0xFF, 0xFE}));
  EXPECT_TRUE(feedback(kHistory).empty());  // sticks are no history events
}

// Timed on the sender's clock, which the test moves: each resend goes out when its delay after the
// first send is reached, neither a millisecond before nor later (a resend timed from the previous
// one would wait 20, 70, 170 and 370 ms).
TEST_F(FeedbackSenderTest, ResendsGoOutExactlyAtTheirDelaysAfterTheFirstSend) {
  constexpr uint64_t kFirst = 10000;
  mark();
  start_on_test_clock(kFirst);
  ControllerState state;
  controller_state_set_idle(&state);
  state.buttons = 0x1;
  set(state);
  ASSERT_TRUE(wait_for_history(1));
  const uint64_t delays[] = {20, 50, 100, 200};
  for (size_t i = 0; i < 4; i++) {
    move_test_clock(kFirst + delays[i] - 1);
    std::this_thread::sleep_for(20ms);  // room for a packet sent too soon to arrive
    EXPECT_EQ(feedback(kHistory).size(), 1 + i)
        << "resend " << i << " went out before " << delays[i] << " ms";
    const Clock::time_point due = Clock::now();
    move_test_clock(kFirst + delays[i]);
    ASSERT_TRUE(wait_for_history(2 + i, 2s)) << "resend " << i << " not sent at " << delays[i] << " ms";
    EXPECT_GE(feedback(kHistory)[1 + i].at, due) << "resend " << i;
  }
  move_test_clock(kFirst + 1000);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(feedback(kHistory).size(), 5u);  // no fifth resend
}

// Any analog change goes out at once, also one float step of a motion value (compared as the
// state equality compares them). The test's clock stands still, so no periodic packet comes.
TEST_F(FeedbackSenderTest, AnAnalogChangeGoesOutAtOnceEvenByOneFloatStep) {
  struct Case {
    const char* what;
    void (*change)(ControllerState&);
  } cases[] = {
      {"left stick", [](ControllerState& s) { s.left_x = 1; }},
      {"accelerometer y one float step above 1.0",
       [](ControllerState& s) { s.accel_y = std::nextafter(1.0f, 2.0f); }},
      {"orientation w one float step above 1.0",
       [](ControllerState& s) { s.orient_w = std::nextafter(1.0f, 2.0f); }},
      {"gyroscope z by 1e-6", [](ControllerState& s) { s.gyro_z = 1e-6f; }},
  };
  for (const Case& c : cases) {
    mark();
    start_on_test_clock(5000);
    ControllerState state;
    controller_state_set_idle(&state);
    c.change(state);
    set(state);
    EXPECT_TRUE(peer_->waitFor([&] { return !feedback(kState).empty(); }, 2s)) << c.what;
    feedback_sender_stop(&sender_);
    running_ = false;
  }
}

// Holds the sender's thread at its start until released.
struct StartGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  static int32_t hook(CoreThreadType type, void* user) {
    if (type != CoreThreadType::FeedbackSender) return 0;
    auto* gate = static_cast<StartGate*>(user);
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->open; });
    return 0;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST_F(FeedbackSenderTest, AFullQueueDropsItsOldestPacket) {
  StartGate gate;
  thread_set_start_hook(StartGate::hook, &gate);
  mark();
  start();
  ControllerState state;
  controller_state_set_idle(&state);
  for (int i = 0; i < 65; i++) {
    state.buttons ^= 0x1;
    set(state);
  }
  EXPECT_EQ(logs_.count("Feedback Sender history packet queue overflow"), 1u);
  gate.release();
  ASSERT_TRUE(wait_for_history(64 + 4));
  const auto history = feedback(kHistory);
  for (size_t i = 0; i < 64; i++) EXPECT_EQ(history[i].sequence, i + 1) << i;
  // Each packet carries its newest event and at most the eight before it.
  EXPECT_EQ(history[0].countByte, 1);  // packet 1: two events
  EXPECT_EQ(history[63].countByte, 8);
  EXPECT_EQ(history[63].payload.size(), 27u);
  EXPECT_EQ(Bytes(history[63].payload.begin(), history[63].payload.begin() + 3),
            (Bytes{0x80, 0x88, 0xFF}));  // the 65th change: a press
}

TEST_F(FeedbackSenderTest, StartAndStopWhileTheHostKeepsSendingInput) {
  // As the stream connection guards it: states are forwarded only while the sender runs.
  std::mutex active_mutex;
  bool active = false;
  std::atomic<bool> done{false};
  std::thread host([&] {
    ControllerState state;
    controller_state_set_idle(&state);
    for (int i = 0; !done; i++) {
      state.buttons = static_cast<uint32_t>(i) & 0xffff;
      state.gyro_x = static_cast<float>(i % 7);
      {
        std::lock_guard lock(active_mutex);
        if (active) {
          EXPECT_EQ(feedback_sender_set_controller_state(&sender_, &state), ErrorCode::Success);
        }
      }
      std::this_thread::sleep_for(100us);
    }
  });
  for (int round = 0; round < 20; round++) {
    {
      std::lock_guard lock(active_mutex);
      ASSERT_EQ(feedback_sender_start(&sender_, &takion_), ErrorCode::Success);
      active = true;
    }
    std::this_thread::sleep_for(5ms);
    {
      std::lock_guard lock(active_mutex);
      active = false;
      feedback_sender_stop(&sender_);
    }
  }
  done = true;
  host.join();
  EXPECT_FALSE(feedback(kHistory).empty());
  EXPECT_EQ(logs_.count("Feedback Sender failed"), 0u);
}

}  // namespace
}  // namespace core
