// Receiving a header block: pieces split anywhere, body bytes behind the header, full buffer,
// peer close, stop and time-out. Sequenced-packet socket pairs make every send one receive.
#include "console_link/core/internet/http_recv.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/stop_pipe.h"

namespace {

using core::ErrorCode;

class HttpRecvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    ASSERT_EQ(core::stop_pipe_init(&pipe_), ErrorCode::Success);
  }
  void TearDown() override {
    core::stop_pipe_fini(&pipe_);
    closePeer();
    close(fds_[0]);
  }
  void send(const std::string& piece) {
    ASSERT_EQ(::send(fds_[1], piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
  }
  void closePeer() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  int sock() const { return fds_[0]; }
  // Receives a header into buf_ with a buffer of `size` bytes.
  ErrorCode receive(core::StopPipe* pipe, uint64_t timeout_ms, size_t size = 64) {
    return core::http_recv_http_header(sock(), buf_, size, &header_, &received_, pipe, timeout_ms);
  }
  std::string received() const { return std::string(buf_, received_); }

  int fds_[2] = {-1, -1};
  core::StopPipe pipe_;
  char buf_[128];
  size_t header_ = 0;
  size_t received_ = 0;
};

TEST_F(HttpRecvTest, HeaderSplitAcrossReceivesKeepsTheBodyBehindIt) {
  // The same exchange with a stop pipe (waits before each receive) and without (blocking receives).
  for (core::StopPipe* pipe : {&pipe_, static_cast<core::StopPipe*>(nullptr)}) {
    send("HTTP/1.1 200 OK\r\nA: 1\r\n\r");
    send("\nBODY");
    ASSERT_EQ(receive(pipe, 5000), ErrorCode::Success);
    EXPECT_EQ(received(), "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nBODY");
    EXPECT_EQ(header_, received_ - 4);
  }
}

TEST_F(HttpRecvTest, HeaderEndInTheFirstByteOfALaterPiece) {
  for (const char* piece : {"HTTP/1.1 200 OK\r\n", "\r", "\n"}) send(piece);
  ASSERT_EQ(receive(nullptr, core::kWaitForever), ErrorCode::Success);
  EXPECT_EQ(header_, received_);
  EXPECT_EQ(received(), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST_F(HttpRecvTest, FullBufferWithoutHeaderEnd) {
  send("HTTP/1.1 200 OK\r\nA: 1\r\n");
  EXPECT_EQ(receive(&pipe_, 5000, 16), ErrorCode::BufTooSmall);
  EXPECT_EQ(receive(&pipe_, 5000, 0), ErrorCode::BufTooSmall);
}

TEST_F(HttpRecvTest, PeerCloseBeforeTheHeaderEnds) {
  send("HTTP/1.1 200 OK\r\n");
  closePeer();
  EXPECT_EQ(receive(&pipe_, 5000), ErrorCode::Disconnected);
}

TEST_F(HttpRecvTest, StoppedPipeCancelsBeforeReading) {
  send("HTTP/1.1 200 OK\r\n\r\n");
  core::stop_pipe_stop(&pipe_);
  EXPECT_EQ(receive(&pipe_, 5000), ErrorCode::Canceled);
  // Nothing was consumed: after a reset the same header is still there.
  core::stop_pipe_reset(&pipe_);
  ASSERT_EQ(receive(&pipe_, 5000), ErrorCode::Success);
  EXPECT_EQ(header_, 19u);
}

TEST_F(HttpRecvTest, SilentPeerTimesOut) {
  send("HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(receive(&pipe_, 30), ErrorCode::Timeout);
  // Without a stop pipe the time-out still holds.
  EXPECT_EQ(receive(nullptr, 30), ErrorCode::Timeout);
}

}  // namespace
