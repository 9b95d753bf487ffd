// What the tests of the internet path share: one synthetic constants set loaded as the library's
// and read as the simulated console's, the test's loopback address with the simulator's loop and
// recorder, and a UDP socket connected to the console's reliable-UDP peer.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "console_link/tests/rp_constants_fixture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/rudp_console.h"

namespace test_support {

// The keys the simulated console's registration hands out unless told otherwise.
inline const std::array<uint8_t, 16> kRegistKey = {0x7f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                                   0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
inline const std::array<uint8_t, 16> kRpKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

class RudpConsoleFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    libraryConstants_ = new SyntheticRpConstants("rudp-console-fixture");
    consoleConstants_ = new sim::RpConstants;
    std::string error;
    ASSERT_TRUE(sim::readRpConstantsFile(libraryConstants_->path(), consoleConstants_, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete consoleConstants_;
    delete libraryConstants_;
  }

  // A UDP socket connected to the console's peer; -1 when it cannot be made.
  int connectedSocket() {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    const sockaddr_in to = address_.sockaddr(console_->peer().port());
    EXPECT_EQ(connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    return sock;
  }

  static inline SyntheticRpConstants* libraryConstants_ = nullptr;
  static inline sim::RpConstants* consoleConstants_ = nullptr;
  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  std::optional<sim::RudpConsole> console_;
};

}  // namespace test_support
