// The console's side of candidate probing: UDP sockets on the console's address that answer the
// client's 88-byte probe requests and send the console's own requests to the client's
// candidates, with the faults a test needs (answers from another source port, with a wrong
// request id, of 50 or 100 bytes, without the ids; silence), and a record of everything received
// with its arrival time. Written from the probe message table (probe_message.h), not from the
// library.
//
// Answers: a request (88 bytes, type 6) is answered from `answerSocket` to its sender with a
// response (type 7) that echoes its request id and encodes the sender's address and port as the
// console saw them, ids as `layout` says. `answer` changes that: AfterOwnAnswered holds each
// request until the client has answered one of the console's requests (so the client sees the
// console's request before its answer), WrongRequestId flips the echoed id, Ignore answers
// nothing. `answerSize` other than 88 sends the response cut or padded with zeros to that size.
//
// Requests: probe(targets) sends one request to every target from `requestSocket`, then again
// every `interval`, `rounds` times at most, and stops once a target has answered with the
// console's request id (that target is then `selected()`). The request id is 5 random bytes, or
// `requestId`. `sendRequests` false makes probe() send nothing.
//
// Silence: silent() is sendRequests false and answer Ignore; faults() impairs every datagram the
// sockets send (see fault_hooks.h).
//
// Sockets: socket 0 is bound to address:port; openSocket() binds further ones on the same
// address (port 0: a free one). Behind a port-preserving NAT a further socket is a new source
// port, so the client sees a sender that is none of the console's candidates (its DERIVED case).
// sendRequest() and sendBytes() send one datagram from any socket.
//
//   sim::PollLoop loop;
//   sim::Recorder recorder;
//   sim::ConsoleProber prober(loop, recorder, "192.168.88.2", 9296,
//                             {.ids = ids, .answer = sim::ProbeAnswer::AfterOwnAnswered});
//   prober.probe({{"45.45.0.1", clientPort}});
//   … the client probes the console's candidates …
//   ASSERT_TRUE(prober.waitFor([&] { return prober.selected().has_value(); }, 5s));
//   for (const sim::ProbeRecord& r : prober.received()) … r.at, r.message->requestId …
//
// The ids may change while it runs (setClientIds, as the console learns them from the client's
// OFFER). All methods are safe from any thread; records are copies. Destroy it before the loop.
// Its sockets close with it. To keep a punched port for what follows the probing (reliable UDP,
// the Senkusha probe, the stream), make socket 0 a share of a SharedUdpSocket instead
// (udp_responder.h; sim::InternetConsole does): the prober then takes only probe messages there
// and the port's other roles the rest, as long as the client sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/probe_message.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/udp_responder.h"

namespace sim {

enum class ProbeAnswer {
  Answer,            // at once
  AfterOwnAnswered,  // once the client has answered one of the console's requests
  WrongRequestId,    // at once, with the echoed request id changed
  Ignore,            // never
};

struct ProbeTarget {
  std::string address;
  uint16_t port = 0;
  bool operator==(const ProbeTarget&) const = default;
};

struct ProberOptions {
  ProbeIds ids{};
  ProbeIdLayout layout = ProbeIdLayout::ClientFirst;
  std::optional<ProbeRequestId> requestId = std::nullopt;  // the console's; none: 5 random bytes
  ProbeAnswer answer = ProbeAnswer::Answer;
  size_t answerSize = kProbeMessageSize;
  size_t answerSocket = 0;
  size_t requestSocket = 0;
  bool sendRequests = true;
  std::chrono::milliseconds interval{100};
  int rounds = 100;
};

// One datagram a socket of the prober received.
struct ProbeRecord {
  std::chrono::steady_clock::time_point at;
  size_t socket = 0;
  uint16_t localPort = 0;
  std::string peerAddress;
  uint16_t peerPort = 0;
  std::vector<uint8_t> bytes;
  std::optional<ProbeMessage> message;  // when exactly 88 bytes
  bool answered = false;                // a response went back (at once, or held and sent later)
};

// One datagram the prober sent (before the fault hooks).
struct ProbeSent {
  std::chrono::steady_clock::time_point at;
  size_t socket = 0;
  ProbeTarget to;
  std::vector<uint8_t> bytes;
};

class ConsoleProber {
 public:
  // Binds socket 0 (port 0: a free port); throws std::system_error when it cannot.
  ConsoleProber(PollLoop& loop, Recorder& recorder, const std::string& address, uint16_t port,
                ProberOptions options = {});
  // Socket 0 is a share of a console port that also carries other traffic (udp_responder.h): it
  // takes only probe-shaped datagrams (isProbeShaped), the rest goes to the port's other members.
  // Further sockets are bound on the shared socket's address.
  ConsoleProber(PollLoop& loop, Recorder& recorder, SharedUdpSocket& shared, ProberOptions options = {});
  ~ConsoleProber();
  ConsoleProber(const ConsoleProber&) = delete;
  ConsoleProber& operator=(const ConsoleProber&) = delete;

  const std::string& address() const { return address_; }
  uint16_t port(size_t socket = 0) const;
  // Another socket on the address; its index.
  size_t openSocket(uint16_t port = 0);

  ProberOptions options() const;
  void configure(const std::function<void(ProberOptions&)>& change);
  void setClientIds(const ProbeHashedId& hashedId, uint16_t sid);
  void silent();
  ProbeRequestId requestId() const;
  FaultHooks& faults() { return faults_; }

  // Rounds of requests to the targets (replacing earlier ones); stopProbing() ends them.
  void probe(std::vector<ProbeTarget> targets);
  void stopProbing();
  // One request (the console's id and options) or any bytes from a socket, now.
  void sendRequest(const ProbeTarget& to, size_t socket = 0);
  void sendBytes(const ProbeTarget& to, std::span<const uint8_t> bytes, size_t socket = 0);

  std::vector<ProbeRecord> received() const;
  std::vector<ProbeSent> sent() const;
  // The first target whose response carried the console's request id.
  std::optional<ProbeTarget> selected() const;
  // Requests sent by the probing rounds so far.
  size_t roundsSent() const;
  // Waits (real time) until `done` holds; it is checked whenever something was received or sent.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  struct Held {
    size_t record;  // index into received_
    std::string address;
    uint16_t port;
    ProbeRequestId requestId;
  };

  ConsoleProber(PollLoop& loop, Recorder& recorder, const std::string& address, ProberOptions options);
  void onDatagram(size_t socket, const Received& datagram);
  // Under mutex_: the response to a request, as the options say.
  std::vector<uint8_t> responseLocked(const ProbeRequestId& requestId, const std::string& address,
                                      uint16_t port);
  void send(size_t socket, const ProbeTarget& to, std::vector<uint8_t> bytes);
  void round();
  void changed();

  PollLoop& loop_;
  Recorder& recorder_;
  std::string address_;
  FaultHooks faults_;
  ProbeRequestId requestId_{};

  mutable std::mutex mutex_;
  ProberOptions options_;
  std::vector<std::unique_ptr<UdpResponder>> sockets_;
  std::vector<ProbeRecord> received_;
  std::vector<ProbeSent> sent_;
  std::vector<Held> held_;
  std::optional<ProbeTarget> selected_;
  bool clientAnswered_ = false;
  bool closing_ = false;
  std::vector<ProbeTarget> targets_;
  int roundsLeft_ = 0;
  size_t roundsSent_ = 0;
  uint64_t timer_ = 0;  // the next round's timer, 0 when none (loop thread)

  mutable std::mutex waitMutex_;  // never held with mutex_
  mutable std::condition_variable changed_;
  uint64_t version_ = 0;  // counts changes, for waitFor
};

}  // namespace sim
