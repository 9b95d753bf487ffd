// The stop pipe: cancellable socket waits, sleeps and connects on loopback (127.0.2.x).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <thread>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/socket_nonblock.h"
#include "console_link/core/base/stop_pipe.h"

namespace {

using core::ErrorCode;

class StopPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(core::stop_pipe_init(&pipe_), ErrorCode::Success); }
  void TearDown() override { core::stop_pipe_fini(&pipe_); }
  // Each test gets its own pipe, so a stop left pending by one test cannot cancel the waits of the
  // next.
  core::StopPipe pipe_;
};

class SocketPair {
 public:
  // Two connected local sockets: a byte written to one end makes the other readable, with no
  // network or port involved.
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~SocketPair() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int a() const { return fds_[0]; }
  int b() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// A TCP socket bound to a loopback address on a port the kernel picks.
int bound_tcp(const char* ip, sockaddr_in* address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  inet_pton(AF_INET, ip, &address->sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address), 0) << ip;
  socklen_t length = sizeof *address;
  // The port was left at 0 for bind(), so the kernel's choice has to be read back before a caller
  // can connect to the address.
  getsockname(fd, reinterpret_cast<sockaddr*>(address), &length);
  return fd;
}

int nonblocking_tcp() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A blocking socket would hold the thread inside connect() itself, where neither the stop pipe
  // nor the time-out could end the wait.
  EXPECT_EQ(core::socket_set_nonblock(fd, true), ErrorCode::Success);
  return fd;
}

// A listener whose accept queue is full and which never accepts: further connects stay pending.
struct FullListener {
  sockaddr_in address{};
  int listener = -1;
  int queued = -1;
  explicit FullListener(const char* ip) {
    listener = bound_tcp(ip, &address);
    // With a backlog of 0 Linux still queues one finished connection, which the socket below takes
    // up.
    EXPECT_EQ(listen(listener, 0), 0);
    queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This blocking connect succeeds although nobody accepts, because the kernel completes the
    // handshake for a listening socket by itself. The connection then stays in the queue and keeps
    // it full.
    EXPECT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~FullListener() {
    close(queued);
    close(listener);
  }
};

TEST_F(StopPipeTest, StopWinsOverAReadySocketUntilReset) {
  SocketPair pair;
  ASSERT_EQ(write(pair.b(), "x", 1), 1);
  core::stop_pipe_stop(&pipe_);
  // The waits in this group run without a time limit, so a lost stop would hang the test. Three in
  // a row also show that a wait does not use up the stop: it stays until the reset.
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, pair.a(), false, core::kWaitForever), ErrorCode::Canceled);
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, pair.a(), true, core::kWaitForever), ErrorCode::Canceled);
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, -1, false, core::kWaitForever), ErrorCode::Canceled);

  core::stop_pipe_reset(&pipe_);
  // The reset empties only the stop pipe; the byte written to the socket before the stop is still
  // there to be read.
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, pair.a(), false, core::kWaitForever), ErrorCode::Success);
  char byte;
  ASSERT_EQ(read(pair.a(), &byte, 1), 1);
  // The socket's only byte has just been read, so nothing can end this wait but its 20 ms.
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, pair.a(), false, 20), ErrorCode::Timeout);
  // The third argument chooses waiting for writability. A time-out of 0 checks once without
  // sleeping, and the empty socket has room.
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, pair.a(), true, 0), ErrorCode::Success);
}

TEST_F(StopPipeTest, SleepWithoutSocketRunsItsTimeOrEndsOnStop) {
  const uint64_t start = core::time_now_monotonic_us();
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, -1, false, 200), ErrorCode::Timeout);
  // The clock counts microseconds while the time-out is in milliseconds: 200 ms must take at least
  // 200000 us. No upper bound is set, since a busy machine may wake the thread late.
  EXPECT_GE(core::time_now_monotonic_us() - start, 200000u);
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, -1, false, 0), ErrorCode::Timeout);

  std::thread stopper([this] {
    // The delay gives the main thread time to enter its wait. If the stop came first the result
    // would be the same, because it stays pending in the pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    core::stop_pipe_stop(&pipe_);
  });
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, -1, false, core::kWaitForever), ErrorCode::Canceled);
  stopper.join();
}

TEST_F(StopPipeTest, ManyStopsNeverBlockAndOneResetDrainsThemAll) {
  // More stops than the pipe can hold: a blocking write end would hang here.
  for (int i = 0; i < 200000; ++i) core::stop_pipe_stop(&pipe_);
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, -1, false, 0), ErrorCode::Canceled);
  core::stop_pipe_reset(&pipe_);
  // Stops are not counted: after 200000 of them a single reset must leave nothing behind, or this
  // wait would be cancelled again.
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, -1, false, 0), ErrorCode::Timeout);
  core::stop_pipe_reset(&pipe_);  // an empty pipe: returns at once
}

// select() handles only descriptors below FD_SETSIZE, 1024 on Linux, so a wait on number 2000 or
// more needs another call such as poll().
TEST_F(StopPipeTest, DescriptorsAboveTheSelectLimitWork) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2100) GTEST_SKIP() << "descriptor limit too low";
  // A process may raise its soft limit up to the hard limit without privileges. The change lasts
  // for the rest of the process.
  if (limit.rlim_cur < 2100) {
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  SocketPair pair;
  // Duplicates the socket onto the lowest free number from 2000 up. Both numbers refer to the same
  // socket, so a byte written to the other end shows on this one; the duplicate needs its own
  // close().
  const int high = fcntl(pair.a(), F_DUPFD_CLOEXEC, 2000);
  ASSERT_GE(high, 2000);
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, high, false, 0), ErrorCode::Timeout);
  ASSERT_EQ(write(pair.b(), "x", 1), 1);
  EXPECT_EQ(core::stop_pipe_select_single(&pipe_, high, false, 1000), ErrorCode::Success);
  close(high);
}

TEST_F(StopPipeTest, ConnectOutcomes) {
  // Accepting listener.
  sockaddr_in open_address{};
  const int listener = bound_tcp("127.0.2.1", &open_address);
  ASSERT_EQ(listen(listener, 4), 0);
  int fd = nonblocking_tcp();
  EXPECT_EQ(core::stop_pipe_connect(&pipe_, fd, reinterpret_cast<sockaddr*>(&open_address),
                                    sizeof open_address, 5000),
            ErrorCode::Success);
  close(fd);
  close(listener);

  // A bound socket that does not listen refuses.
  sockaddr_in closed_address{};
  // Holding the port with a bound socket keeps other programs from listening on it, so the refusal
  // is certain.
  const int closed = bound_tcp("127.0.2.2", &closed_address);
  fd = nonblocking_tcp();
  EXPECT_EQ(core::stop_pipe_connect(&pipe_, fd, reinterpret_cast<sockaddr*>(&closed_address),
                                    sizeof closed_address, 5000),
            ErrorCode::ConnectionRefused);
  close(fd);
  close(closed);

  // A listener that never accepts: the time-out ends the wait.
  FullListener full("127.0.2.3");
  fd = nonblocking_tcp();
  const uint64_t start = core::time_now_monotonic_us();
  EXPECT_EQ(core::stop_pipe_connect(&pipe_, fd, reinterpret_cast<sockaddr*>(&full.address),
                                    sizeof full.address, 100),
            ErrorCode::Timeout);
  // Together with the Timeout result this shows that the connect stayed pending for its full 100
  // ms instead of failing early.
  EXPECT_GE(core::time_now_monotonic_us() - start, 100000u);
  close(fd);

  // A socket that is not a socket: the connect fails at once with a network error.
  EXPECT_EQ(
      core::stop_pipe_connect(&pipe_, -1, reinterpret_cast<sockaddr*>(&open_address), sizeof open_address, 0),
      ErrorCode::Network);
}

TEST_F(StopPipeTest, ConnectStoppedFromAnotherThread) {
  FullListener full("127.0.2.4");
  const int fd = nonblocking_tcp();
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    core::stop_pipe_stop(&pipe_);
  });
  // The full queue keeps the connect pending and there is no time limit, so only the other
  // thread's stop can end this call.
  EXPECT_EQ(core::stop_pipe_connect(&pipe_, fd, reinterpret_cast<sockaddr*>(&full.address),
                                    sizeof full.address, core::kWaitForever),
            ErrorCode::Canceled);
  stopper.join();
  close(fd);
}

}  // namespace
