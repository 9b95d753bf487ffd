// One simulated console of the internet path on one address, with every role a whole session
// meets there: the reliable-UDP console (sim::RudpConsole: PSN registration, session request and
// control channel, the switch acknowledgement), the Senkusha probe (sim::SenkushaResponder) and
// the stream connection (sim::StreamConsole), keyed alike: the stream's payload cipher is the
// session's, from the console's nonce and the RP key its registration hands out. The stream's
// Takion version is 12 for a PS5 and 9 for a PS4; the stream checks a BIG's session id only when
// its config names one.
//
// Two ways to lay out its ports:
//
// Fixed ports (no `punched` in the config): the reliable-UDP console on a free port of its own,
// the probe on UDP 9297 and the stream on UDP 9296, bound when the console is made.
//
//   sim::InternetConsoleConfig config;                  // a PS5 with the default keys
//   config.console.psn = sim::makeSyntheticPsnRegistValues("test", "127.0.0.1");
//   config.stream.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264")};
//   sim::InternetConsole console(loop, recorder, address.text(), constants, config);
//   … the client's control socket connects to address.text():console.rudp().peer().port() …
//   console.rudp().switchRequests()                      // the switch, answered with 0x0034
//   console.stream().waitFor([&] { return console.stream().streamInfosSent() == 1; }, 10s);
//
// Punched holes (`config.punched`): the console's ends of the two holes the client punches, each
// one UDP socket (sim::SharedUdpSocket, udp_responder.h), as the client's two connected sockets
// expect:
//   - the control port: the control hole's prober (`controlProber()`) takes the 88-byte probe
//     messages, the reliable-UDP console everything else;
//   - the data port: the data hole's prober (`dataProber()`) takes the probe messages; every
//     other datagram goes to the Senkusha probe until the client's switch-to-stream-connection
//     message arrives over reliable UDP, and to the stream connection from then on (the switch
//     hands over before it is answered, so the client's first stream INIT already meets the
//     stream; `switchToStream()` does the same by hand).
// The hole-punching exchanges run through the simulated web service (sim::ConsoleHolepunch):
// `punch()` begins the control exchange now and queues the data exchange, which begins by itself
// as soon as the control exchange is done, so the client's session thread finds the data OFFER
// when it punches the data hole. The OFFERs carry the console's sid and hashed id
// (`PunchedHoles`) and one LOCAL candidate at the console's address plus one STATIC candidate per
// external address (its NAT's WAN address behind a port-preserving NAT; none on loopback), each
// on that hole's port.
//
// Through both NATs (testing/test_support/two_nat_network.h), made inside the console's namespace:
//   sim::InternetConsoleConfig config;                  // as above, plus:
//   config.punched = sim::PunchedHoles{.controlPort = 9295, .dataPort = 9296};  // sid 0x5678
//   config.console.expectHost = "46.46.0.1:9295";       // Host: the console NAT's address
//   config.console.psn = sim::makeSyntheticPsnRegistValues("test", TraversalNetwork::kClientLan);
//   config.stream.live = sim::LiveStreamConfig{};       // frames by themselves after STREAM_INFO
//   std::unique_ptr<sim::InternetConsole> console;
//   net.console().enter([&] { console = std::make_unique<sim::InternetConsole>(
//       loop, recorder, TwoNatNetwork::kConsoleLan, constants, config); });
//   sim::ConsoleHolepunch holepunch(service, feed);     // the web service on the lab's internet
//   console->punch(holepunch, {TwoNatNetwork::kConsoleGatewayWan});
//   … the creator punches the control hole; session_init, session_start; the session thread
//     punches the data hole, probes and streams over the one data socket …
//   holepunch.finished().at(0).done                     // the control exchange
//   holepunch.progress().done                           // the data exchange
//   console->dataProber().selected()                    // the client's address the console reached
//   console->senkusha().peer().established(); console->switchedToStream();
//   console->stream().liveFrames()                      // with config.stream.live set
// The loopback variant is the same on a 127.0.0.N address without external addresses:
//   console->punch(holepunch);                          // LOCAL 127.0.0.N:port candidates only
//
// Destroy it before the loop. Safe to call from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "testing/console_sim/console_holepunch.h"
#include "testing/console_sim/console_prober.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/rudp_console.h"
#include "testing/console_sim/senkusha_responder.h"
#include "testing/console_sim/stream_console.h"
#include "testing/console_sim/udp_responder.h"

namespace sim {

// The console's side of the two holes.
struct PunchedHoles {
  uint16_t controlPort = 0;  // 0: a free port
  uint16_t dataPort = 0;     // 0: a free port
  uint16_t sid = 0x5678;     // the console's sid in its OFFERs
  ProbeHashedId hashedId = [] {
    ProbeHashedId id;
    id.fill(0x11);
    return id;
  }();
  // The probers' behaviour (their ids are filled in by the exchanges).
  ProberOptions controlProber{.interval = std::chrono::milliseconds(100)};
  ProberOptions dataProber{.interval = std::chrono::milliseconds(100)};
};

struct InternetConsoleConfig {
  RudpConsoleSettings console;
  RudpPeerSettings peer;  // its port is not used with punched holes
  SenkushaConsole senkusha;
  StreamConsoleConfig stream;           // its profiles are required (1 to 8)
  std::optional<PunchedHoles> punched;  // none: the fixed ports
};

class InternetConsole {
 public:
  // Binds its ports on address (see the header comment); throws as the roles do
  // (std::system_error, std::invalid_argument).
  InternetConsole(PollLoop& loop, Recorder& recorder, const std::string& address,
                  const RpConstants& constants, InternetConsoleConfig config);
  ~InternetConsole();
  InternetConsole(const InternetConsole&) = delete;
  InternetConsole& operator=(const InternetConsole&) = delete;

  const std::string& address() const { return address_; }
  RudpConsole& rudp() { return *rudp_; }
  SenkushaResponder& senkusha() { return *senkusha_; }
  StreamConsole& stream() { return *stream_; }

  // Punched holes only (std::logic_error with fixed ports):
  uint16_t controlPort() const;
  uint16_t dataPort() const;
  ConsoleProber& controlProber();
  ConsoleProber& dataProber();
  SharedUdpSocket& controlSocket();
  SharedUdpSocket& dataSocket();
  // The console's OFFER of either hole: sid, hashed id, LOCAL at address():port, then STATIC at
  // each external address on the same port.
  ConsoleExchangeScript controlExchange(const std::vector<std::string>& externalAddresses = {}) const;
  ConsoleExchangeScript dataExchange(const std::vector<std::string>& externalAddresses = {}) const;
  // Begins the control exchange on `holepunch` now and queues the data exchange after it
  // (ConsoleHolepunch::begin, then next).
  void punch(ConsoleHolepunch& holepunch, const std::vector<std::string>& externalAddresses = {});
  // Hands the data port from the Senkusha probe to the stream connection (what the switch
  // message does); idempotent.
  void switchToStream();
  bool switchedToStream() const { return switched_; }

 private:
  void requirePunched() const;
  ConsoleExchangeScript exchange(uint16_t port, const std::vector<std::string>& externalAddresses,
                                 uint16_t firstReqId) const;

  std::string address_;
  std::optional<PunchedHoles> punched_;
  std::atomic<bool> switched_ = false;
  // Punched holes: the shared sockets outlive their members.
  std::unique_ptr<SharedUdpSocket> controlSocket_;
  std::unique_ptr<SharedUdpSocket> dataSocket_;
  std::unique_ptr<ConsoleProber> controlProber_;
  std::unique_ptr<ConsoleProber> dataProber_;
  std::unique_ptr<RudpConsole> rudp_;
  std::unique_ptr<SenkushaResponder> senkusha_;
  std::unique_ptr<StreamConsole> stream_;
};

}  // namespace sim
