// The connection's set-up and handshake against a console that never answers: the INIT it sends,
// its attempts, closing while it waits, and a socket handed over by its owner.
#include "console_link/core/takion/takion.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "console_link/core/takion/takion_packet.h"
#include "testing/console_sim/log_capture.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

// A UDP socket on 127.0.0.1 that never answers and records what arrives.
class SilentConsole {
 public:
  SilentConsole() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr_);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof(addr_));
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &length);
  }
  ~SilentConsole() { close(fd_); }
  int fd() const { return fd_; }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  Bytes receive(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) != 1) return {};
    uint8_t buf[2048];
    const ssize_t got = recv(fd_, buf, sizeof(buf), 0);
    return got > 0 ? Bytes(buf, buf + got) : Bytes();
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

struct Events {
  static void record(TakionEvent* event, void* user) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->types.push_back(event->type);
  }
  std::vector<TakionEventType> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return types;
  }
  std::mutex mutex;
  std::vector<TakionEventType> types;
};

class Connection : public ::testing::Test {
 protected:
  Connection() {
    log_init(&log, kLogAll, sim::LogCapture::callback, &logs);
    info.log = &log;
    info.sa = console.addr();
    info.sa_len = sizeof(sockaddr_in);
    info.cb = Events::record;
    info.cb_user = &events;
    info.protocol_version = 12;
    info.enable_crypt = true;
    info.close_socket = true;
  }
  // Waits until the thread has reported its end.
  void wait_for_disconnect() {
    for (int i = 0; i < 1000 && events.take().empty(); i++) usleep(5000);
  }

  sim::LogCapture logs;
  Log log{};
  SilentConsole console;
  Events events;
  TakionConnectInfo info{};
  Takion takion{};
};

TEST_F(Connection, AnUnknownVersionIsRefused) {
  for (uint8_t version : {0, 8, 10, 13}) {
    info.protocol_version = version;
    EXPECT_EQ(takion_connect(&takion, &info, nullptr), ErrorCode::InvalidData);
  }
  EXPECT_TRUE(logs.contains("Unknown Takion Protocol Version 8"));
  EXPECT_FALSE(logs.contains("Takion connecting"));
}

TEST_F(Connection, ASilentConsoleGetsThreeIdenticalInitsThenOneDisconnect) {
  info.handshake_timeout_ms = 50;
  ASSERT_EQ(takion_connect(&takion, &info, nullptr), ErrorCode::Success);
  std::vector<Bytes> inits;
  for (Bytes got = console.receive(2000); !got.empty(); got = console.receive(300)) inits.push_back(got);
  wait_for_disconnect();
  takion_close(&takion);

  ASSERT_EQ(inits.size(), 3u);
  EXPECT_EQ(inits[1], inits[0]);
  EXPECT_EQ(inits[2], inits[0]);
  const Bytes& init = inits[0];
  ASSERT_EQ(init.size(), 33u);
  const Bytes tag(init.begin() + 17, init.begin() + 21);
  EXPECT_EQ(Bytes(init.begin(), init.begin() + 17),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 20}));
  EXPECT_EQ(Bytes(init.begin() + 21, init.begin() + 29), (Bytes{0, 1, 0x90, 0, 0, 100, 0, 100}));
  EXPECT_EQ(Bytes(init.begin() + 29, init.end()), tag);  // the first TSN is the tag
  EXPECT_EQ(read_be32(tag.data()), takion.tag_local);

  EXPECT_EQ(events.take(), std::vector<TakionEventType>{TakionEventType::Disconnect});
  EXPECT_EQ(logs.count("Takion sent init"), 3u);
  EXPECT_TRUE(logs.contains("Takion hasn't received init ack yet, retrying init [attempt 2] ..."));
  EXPECT_TRUE(logs.contains("Takion hasn't received init ack yet, retrying init [attempt 3] ..."));
  EXPECT_TRUE(logs.contains("Takion failed to receive init ack"));
  EXPECT_TRUE(logs.contains("Takion connecting (version 12)"));
  EXPECT_TRUE(logs.contains("Takion enabled Don't Fragment Bit") ||
              logs.contains("Takion disabled Don't Fragment Bit"));
  EXPECT_TRUE(logs.contains("Takion socket receive buffer: asked for 7340032 bytes, granted"));
}

TEST_F(Connection, CloseDuringTheHandshakeEndsItAtOnce) {
  ASSERT_EQ(takion_connect(&takion, &info, nullptr), ErrorCode::Success);  // 5 s per attempt
  ASSERT_EQ(console.receive(2000).size(), 33u);
  takion_close(&takion);
  // The remaining attempts went out and failed at once.
  EXPECT_EQ(console.receive(1000).size(), 33u);
  EXPECT_EQ(console.receive(1000).size(), 33u);
  EXPECT_TRUE(logs.contains("retrying init [attempt 3] ..."));
  EXPECT_TRUE(logs.contains("Takion failed to receive init ack"));
  EXPECT_EQ(events.take(), std::vector<TakionEventType>{TakionEventType::Disconnect});
}

// A socket handed over (connected, as the internet path hands it) that keeps receiving stray
// datagrams is drained for a second at most, and stays open when the connection must not close it.
TEST_F(Connection, AHandedOverSocketIsDrainedAndLeftOpen) {
  const int handed = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(handed, console.addr(), sizeof(sockaddr_in)), 0);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  getsockname(handed, reinterpret_cast<sockaddr*>(&local), &length);
  std::atomic<bool> stray{true};
  std::thread sender([&] {
    const uint8_t junk[100] = {};
    while (stray) {
      sendto(console.fd(), junk, sizeof(junk), 0, reinterpret_cast<sockaddr*>(&local), sizeof(local));
      usleep(2000);
    }
  });
  // The drain ends after 200 quiet milliseconds: the strays must already be arriving when it
  // starts, or a sender thread slow to start would make the socket look quiet.
  pollfd first{handed, POLLIN, 0};
  if (poll(&first, 1, 5000) != 1) {
    stray = false;
    sender.join();
    close(handed);
    FAIL() << "no stray datagram arrived";
  }

  info.close_socket = false;
  info.handshake_timeout_ms = 20;
  const auto start = std::chrono::steady_clock::now();
  const ErrorCode err = takion_connect(&takion, &info, &handed);
  const auto drained = std::chrono::steady_clock::now() - start;
  stray = false;
  sender.join();
  ASSERT_EQ(err, ErrorCode::Success);
  EXPECT_GE(drained, std::chrono::milliseconds(900));
  EXPECT_LT(drained, std::chrono::milliseconds(3000));
  wait_for_disconnect();
  takion_close(&takion);

  EXPECT_NE(fcntl(handed, F_GETFD), -1);
  const uint8_t ping[1] = {7};
  EXPECT_EQ(send(handed, ping, 1, MSG_NOSIGNAL), 1);
  close(handed);
}

TEST_F(Connection, AQuietHandedOverSocketIsTakenAtOnce) {
  const int handed = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(handed, console.addr(), sizeof(sockaddr_in)), 0);
  info.close_socket = false;
  info.handshake_timeout_ms = 20;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(takion_connect(&takion, &info, &handed), ErrorCode::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The INIT goes out through the handed-over socket, which was not connected again.
  EXPECT_EQ(console.receive(2000).size(), 33u);
  wait_for_disconnect();
  takion_close(&takion);
  close(handed);
}

}  // namespace
}  // namespace core
