// One simulated console of the internet path on one address, with every role a whole session
// meets there: the reliable-UDP console (sim::RudpConsole: PSN registration, session request and
// control channel, the switch acknowledgement) on a port of its own, the Senkusha probe on UDP
// 9297 (sim::SenkushaResponder) and the stream connection on UDP 9296 (sim::StreamConsole), keyed
// alike: the stream's payload cipher is the session's, from the console's nonce and the RP key
// its registration hands out. The stream's Takion version is 12 for a PS5 and 9 for a PS4; the
// stream checks a BIG's session id only when its config names one.
//
//   sim::InternetConsoleConfig config;                  // a PS5 with the default keys
//   config.console.psn = sim::makeSyntheticPsnRegistValues("test", "127.0.0.1");
//   config.stream.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264")};
//   sim::InternetConsole console(loop, recorder, address.text(), constants, config);
//   … the client's control socket connects to address.text():console.rudp().peer().port() …
//   console.rudp().switchRequests()                      // the switch, answered with 0x0034
//   console.stream().waitFor([&] { return console.stream().streamInfosSent() == 1; }, 10s);
//
// Destroy it before the loop. Safe to call from any thread.
#pragma once

#include <memory>
#include <string>

#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/rudp_console.h"
#include "testing/console_sim/senkusha_responder.h"
#include "testing/console_sim/stream_console.h"

namespace sim {

struct InternetConsoleConfig {
  RudpConsoleSettings console;
  RudpPeerSettings peer;
  SenkushaConsole senkusha;
  StreamConsoleConfig stream;  // its profiles are required (1 to 8)
};

class InternetConsole {
 public:
  // Binds a free UDP port for the reliable-UDP console, UDP 9296 and 9297 on address; throws as
  // the roles do (std::system_error, std::invalid_argument).
  InternetConsole(PollLoop& loop, Recorder& recorder, const std::string& address,
                  const RpConstants& constants, InternetConsoleConfig config);
  ~InternetConsole();
  InternetConsole(const InternetConsole&) = delete;
  InternetConsole& operator=(const InternetConsole&) = delete;

  RudpConsole& rudp() { return *rudp_; }
  SenkushaResponder& senkusha() { return *senkusha_; }
  StreamConsole& stream() { return *stream_; }

 private:
  std::unique_ptr<RudpConsole> rudp_;
  std::unique_ptr<SenkushaResponder> senkusha_;
  std::unique_ptr<StreamConsole> stream_;
};

}  // namespace sim
