// The reliable-UDP send buffer: which kept packets an acknowledgement removes, refusals, and the
// resend thread on a clock the test sets (its 401 ms, the 25 resends, the give-up), then the
// thread's scans racing acknowledgements and pushes from other threads.
#include "console_link/core/internet/rudp_send_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_link/core/internet/rudp.h"
#include "testing/console_sim/log_capture.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

// The clock of the buffer under test: milliseconds the test sets, and how often it was read (the
// thread reads it once per scan).
std::atomic<uint64_t> g_now{0};
std::atomic<uint64_t> g_reads{0};
uint64_t testClock() {
  g_reads++;
  return g_now.load();
}

// A clock that moves on by a resend interval at every reading: every kept packet is due at every
// scan, so resends and give-ups come as fast as the thread can scan.
std::atomic<uint64_t> g_racing{0};
uint64_t racingClock() { return g_racing.fetch_add(kRudpSendBufferResendMs); }

// A datagram of our Ctrl Message kind, or of another type, with seq_num in its counter bytes.
Bytes datagram(uint16_t seq_num, uint16_t type = 0x0230) {
  return {0xC0,
          0x0C,
          0x24,
          0x4F,
          0x24,
          0x4F,
          static_cast<uint8_t>(type >> 8),
          static_cast<uint8_t>(type),
          static_cast<uint8_t>((seq_num - 1) >> 8),
          static_cast<uint8_t>(seq_num - 1),
          0xAB,
          0xCD};
}

uint8_t* heapCopy(const Bytes& bytes) {
  auto* copy = static_cast<uint8_t*>(malloc(bytes.size()));
  memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

// Log lines together with the number of clock readings at the time they were logged.
struct ScanLog {
  static void callback(uint32_t level, const char* text, void* user) {
    auto* self = static_cast<ScanLog*>(user);
    self->capture.add(level, text);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->reads.emplace_back(text, g_reads.load());
  }
  uint64_t readsAt(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [text, at] : reads)
      if (text.find(fragment) != std::string::npos) return at;
    return 0;
  }
  sim::LogCapture capture;
  std::mutex mutex;
  std::vector<std::pair<std::string, uint64_t>> reads;
};

// A send buffer inside a bare transport record whose socket is one end of a datagram pair; the
// test reads what is resent at the other end.
class RudpSendBufferTest : public ::testing::Test {
 protected:
  void start(RudpClockMs clock, uint64_t check_ms, uint32_t log_mask = kLogAll) {
    log_init(&log_, log_mask, ScanLog::callback, &logs_);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_), 0);
    rudp_.socket = fds_[0];
    rudp_.log = &log_;
    ASSERT_EQ(rudp_send_buffer_init(&buffer(), &rudp_, &log_, kRudpSendBufferCapacity, clock, check_ms),
              ErrorCode::Success);
    started_ = true;
  }
  void TearDown() override {
    if (started_) rudp_send_buffer_fini(&buffer());
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  RudpSendBuffer& buffer() { return rudp_.send_buffer; }
  ErrorCode push(uint16_t seq_num, uint16_t type = 0x0230) {
    const Bytes d = datagram(seq_num, type);
    return rudp_send_buffer_push(&buffer(), seq_num, heapCopy(d), d.size());
  }
  std::vector<uint16_t> kept() {
    std::vector<uint16_t> seq_nums;
    mutex_lock(&buffer().mutex);
    for (size_t i = 0; i < buffer().count; i++) seq_nums.push_back(buffer().packets[i].seq_num);
    mutex_unlock(&buffer().mutex);
    return seq_nums;
  }
  Bytes resent(int timeout_ms) {
    pollfd pfd{fds_[1], POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) != 1) return {};
    Bytes buf(2048);
    const ssize_t n = recv(fds_[1], buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  // Waits until the thread has read the clock `scans` more times, i.e. finished a scan begun
  // after the call.
  void waitForScans(uint64_t scans) {
    const uint64_t target = g_reads.load() + scans;
    for (int i = 0; i < 30'000 && g_reads.load() < target; i++) usleep(1000);
    ASSERT_GE(g_reads.load(), target) << "the resend thread stopped scanning";
  }

  ScanLog logs_;
  Log log_{};
  int fds_[2] = {-1, -1};
  Rudp rudp_{};
  bool started_ = false;
};

TEST_F(RudpSendBufferTest, AckRemovesWhatLiesAtOrBeforeInSerialOrder) {
  start(testClock, 60'000);
  struct Case {
    std::vector<uint16_t> pushed;
    uint16_t ack;
    std::vector<uint16_t> removed, kept;
  };
  const Case cases[] = {
      {{0xFFF0, 0x8001, 0x0001, 0x0002}, 0x0001, {0xFFF0, 0x0001}, {0x8001, 0x0002}},
      {{5, 3, 9}, 4, {3}, {5, 9}},  // a number that is not kept still removes what lies before it
      {{0x8005, 0x0005}, 0x0005, {0x0005}, {0x8005}},  // exactly 0x8000 apart: neither
      {{}, 7, {}, {}},
  };
  for (const Case& c : cases) {
    for (uint16_t seq_num : c.pushed) ASSERT_EQ(push(seq_num), ErrorCode::Success);
    uint16_t removed[kRudpSendBufferCapacity];
    size_t removed_count = 99;
    logs_.capture.clear();
    ASSERT_EQ(rudp_send_buffer_ack(&buffer(), c.ack, removed, &removed_count), ErrorCode::Success);
    EXPECT_EQ(std::vector<uint16_t>(removed, removed + removed_count), c.removed) << c.ack;
    EXPECT_EQ(kept(), c.kept) << c.ack;
    char line[64];
    snprintf(line, sizeof line, "Acked seq num %#lx from Rudp Send Buffer",
             static_cast<unsigned long>(c.ack));
    EXPECT_EQ(logs_.capture.count(line), 1u) << line;
    for (uint16_t seq_num : kept()) rudp_send_buffer_ack(&buffer(), seq_num, nullptr, nullptr);
    ASSERT_EQ(kept(), std::vector<uint16_t>{});
  }
}

TEST_F(RudpSendBufferTest, RefusesOverflowAndDuplicatesKeepingWhatItHolds) {
  start(testClock, 60'000);
  for (uint16_t seq_num = 100; seq_num < 116; seq_num++) ASSERT_EQ(push(seq_num), ErrorCode::Success);
  EXPECT_TRUE(logs_.capture.contains("Pushed seq num 0x64 into Rudp Send Buffer"));
  EXPECT_FALSE(logs_.capture.contains("Rudp Send Buffer overflow"));
  EXPECT_EQ(push(200), ErrorCode::Overflow);  // the 17th; its datagram is freed (AddressSanitizer)
  EXPECT_TRUE(logs_.capture.contains("Rudp Send Buffer overflow"));
  ASSERT_EQ(rudp_send_buffer_ack(&buffer(), 100, nullptr, nullptr), ErrorCode::Success);
  EXPECT_EQ(push(101), ErrorCode::InvalidData);
  EXPECT_TRUE(logs_.capture.contains("Tried to push duplicate seqnum into Rudp Send Buffer"));
  EXPECT_EQ(kept().size(), 15u);
  mutex_lock(&buffer().mutex);
  EXPECT_EQ(Bytes(buffer().packets[0].buf, buffer().packets[0].buf + buffer().packets[0].buf_size),
            datagram(101));
  mutex_unlock(&buffer().mutex);
  // fini frees what is still kept.
}

TEST_F(RudpSendBufferTest, ResentAt401NotAt400) {
  g_now = 10'000;
  start(testClock, 1);
  ASSERT_EQ(push(0x10), ErrorCode::Success);
  g_now = 10'400;
  waitForScans(2);
  EXPECT_EQ(resent(0), Bytes{});
  g_now = 10'401;
  EXPECT_EQ(resent(10'000), datagram(0x10));
  EXPECT_TRUE(logs_.capture.contains(
      "rudp Send Buffer re-sending packet with seqnum 0x10 and type Ctrl Message, tries: 0"));
  // The next resend is due 401 ms after this one.
  g_now = 10'801;
  waitForScans(2);
  EXPECT_EQ(resent(0), Bytes{});
  g_now = 10'802;
  EXPECT_EQ(resent(10'000), datagram(0x10));
}

// Two packets kept at once are resent 25 times each (tries 0 to 24), then given up in one scan:
// after the give-up at the first place the packet that moved there is examined at once.
TEST_F(RudpSendBufferTest, TwentyFiveResendsThenGivesUpInTheSameScan) {
  g_now = 0;
  start(testClock, 1);
  ASSERT_EQ(push(0x20), ErrorCode::Success);
  ASSERT_EQ(push(0x21, 0x1234), ErrorCode::Success);  // after 0x20: the give-up of 0x20 keeps it
  for (uint64_t round = 1; round <= 25; round++) {
    g_now = round * 401;
    Bytes first = resent(10'000);
    Bytes second = resent(10'000);
    ASSERT_EQ(first, datagram(0x20)) << round;
    ASSERT_EQ(second, datagram(0x21, 0x1234)) << round;
  }
  EXPECT_EQ(logs_.capture.count("re-sending packet with seqnum 0x20 and type Ctrl Message"), 25u);
  EXPECT_TRUE(
      logs_.capture.contains("rudp Send Buffer re-sending packet with seqnum 0x21 and type Undefined packet "
                             "type 0x1234, tries: 24"));
  EXPECT_FALSE(logs_.capture.contains("giving up"));

  g_now = 26 * 401;
  for (int i = 0; i < 10'000 && !kept().empty(); i++) usleep(1000);
  EXPECT_EQ(kept(), std::vector<uint16_t>{});
  EXPECT_EQ(resent(50), Bytes{});
  const uint64_t first = logs_.readsAt("Hit max retries of 25 tries giving up on packet with seqnum 0x20");
  const uint64_t second = logs_.readsAt("Hit max retries of 25 tries giving up on packet with seqnum 0x21");
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, second);  // no clock reading between: the same scan
}

// Pushes and acknowledgements from two threads while the resend thread scans, resends and gives
// up (its acknowledgement racing theirs) as fast as it can; for ThreadSanitizer.
TEST_F(RudpSendBufferTest, AcknowledgementsRaceTheScan) {
  start(racingClock, 1, kLogError);
  // A full peer queue fails the resend instead of blocking the thread with its mutex held.
  ASSERT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
  std::atomic<bool> done{false};
  std::atomic<uint16_t> next{0xFF00};  // through the wrap
  std::thread pusher([&] {
    for (int i = 0; i < 1500; i++) {
      const ErrorCode err = push(next.fetch_add(1));
      EXPECT_TRUE(err == ErrorCode::Success || err == ErrorCode::Overflow) << error_code_string(err);
      usleep(1000);
    }
    done = true;
  });
  // Acknowledges rarely, so that packets also reach their give-up.
  std::thread acker([&] {
    uint16_t removed[kRudpSendBufferCapacity];
    size_t count = 0;
    while (!done) {
      EXPECT_EQ(rudp_send_buffer_ack(&buffer(), static_cast<uint16_t>(next.load() - 8), removed, &count),
                ErrorCode::Success);
      EXPECT_LE(count, kRudpSendBufferCapacity);
      usleep(20'000);
    }
  });
  // Drain what the thread resends so the socket never fills.
  while (!done) resent(5);
  pusher.join();
  acker.join();
  rudp_send_buffer_ack(&buffer(), static_cast<uint16_t>(next.load() - 1), nullptr, nullptr);
  EXPECT_EQ(kept(), std::vector<uint16_t>{});
}

}  // namespace
}  // namespace core
