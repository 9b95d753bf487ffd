// The console's discovery service: UDP ports 9302 (PS5) and 987 (PS4) on the console's address.
//
// - "SRCH * HTTP/1.1\n…" is answered to its sender with the console's status text: an HTTP
//   status line ("HTTP/1.1 200 Ok" ready, "HTTP/1.1 620 Server Standby" standby) and
//   "key:value" lines, each ended by "\n"; or with the raw answers a test set.
// - "WAKEUP * HTTP/1.1\n…" is recorded with its user credential and not answered; a standby
//   console turns ready when wakeMakesReady is set.
// Every request is also kept parsed (requests(), wakeups()).
//
//   sim::LoopbackAddress address;
//   sim::PollLoop loop;
//   sim::Recorder recorder;
//   sim::DiscoveryResponder console(loop, recorder, address.text(), sim::DiscoveryConsole{});
//   … run a scan against address.text() …
//   ASSERT_EQ(console.requests().size(), 4u);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/udp_responder.h"

namespace sim {

inline constexpr uint16_t kDiscoveryPortPs5 = 9302;
inline constexpr uint16_t kDiscoveryPortPs4 = 987;

// What the console says about itself. Empty texts are left out of the answer.
struct DiscoveryConsole {
  bool ready = true;  // 200 "Ok"; false: 620 "Server Standby"
  std::string hostId = "0123456789AB";
  std::string hostName = "PS5-SIM";
  std::string hostType = "PS5";
  std::string systemVersion = "09400003";
  std::string protocolVersion = "00030010";  // device-discovery-protocol-version
  std::string hostRequestPort = "997";
  std::string runningAppTitleId;
  std::string runningAppName;
  bool wakeMakesReady = true;
  // The ports it listens on (the default answers the PS5 and the PS4 search alike).
  std::vector<uint16_t> ports = {kDiscoveryPortPs5, kDiscoveryPortPs4};
};

// One request as the console read it.
struct DiscoveryRequest {
  std::string method;  // "SRCH", "WAKEUP", or the first word of anything else
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> fields;  // "key:value" lines, in order
  bool endsWithNul = false;  // the datagram's last byte is 0 (the text is that much shorter)
  uint16_t localPort = 0;
  std::string peerAddress;
  uint16_t peerPort = 0;

  // The first value of key, if present.
  std::optional<std::string> field(const std::string& key) const;
};

struct Wakeup {
  std::string credentialText;          // the user-credential value as sent
  std::optional<uint64_t> credential;  // parsed as a decimal number, when it is one
  std::string protocolVersion;
  uint16_t localPort = 0;
};

class DiscoveryResponder {
 public:
  // Binds every port of console.ports on address; throws std::system_error when one cannot be
  // bound (987 needs the privilege to bind ports below 1024).
  DiscoveryResponder(PollLoop& loop, Recorder& recorder, const std::string& address,
                     DiscoveryConsole console);
  ~DiscoveryResponder();

  void setConsole(DiscoveryConsole console);  // keeps the ports it was made with
  DiscoveryConsole console() const;
  // Answer every search with these datagrams (in order) instead of the built one; empty to
  // go back. Lets a test send repeated or missing keys, other statuses, several consoles.
  void setRawAnswers(std::vector<std::string> answers);
  // The answer text built from the console's state, as it is sent (without a trailing NUL).
  std::string answerText() const;

  std::vector<DiscoveryRequest> requests() const;
  std::vector<Wakeup> wakeups() const;
  FaultHooks& faults() { return faults_; }

 private:
  void onDatagram(UdpResponder& socket, const Received& datagram);

  Recorder& recorder_;
  FaultHooks faults_;
  mutable std::mutex mutex_;
  DiscoveryConsole console_;
  std::vector<std::string> rawAnswers_;
  std::vector<DiscoveryRequest> requests_;
  std::vector<Wakeup> wakeups_;
  std::vector<std::unique_ptr<UdpResponder>> sockets_;
};

// Reads one discovery request datagram the way the console does.
DiscoveryRequest parseDiscoveryRequest(const std::vector<uint8_t>& datagram);

}  // namespace sim
