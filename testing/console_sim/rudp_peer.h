// The console's end of the reliable-UDP transport of the internet path: one UDP socket on the
// test's loopback address (a free port unless `RudpPeerSettings::port` names one) that the
// client's connected control socket talks to.
//
// What it answers (every client datagram is decoded and recorded first, with its arrival time):
// - Init Request (0x8030): its 14-byte init block is checked (counter, 0b 01 01 00, 01 00, tag,
//   05 82) and answered with an Init Response (0xD000): the console's counter, the client's tag,
//   two zero bytes, then the cookie. A new Init starts a new exchange.
// - Cookie Request (0x9030): the init block and the cookie handed out are checked; answered with a
//   Cookie Response (0xA030) holding the console's counter.
// - Session Message (0x2030) + Ctrl Message (0x0230) in one datagram: an HTTP request. The peer
//   checks that both carry the same counter and that the Session Message acknowledges the
//   console's last numbered message, hands the text to its role (`RudpRole::answerRequest`) and
//   carries the role's answer back in one Ctrl Message (`replyType`, data: counter, then the HTTP
//   text). A request retried by the client is answered again.
// - Ack (0x2430): after a session request or a registration the exchange is closing and every
//   Ack is answered with a Finish (0xC000, data: the console's counter). After a control connect
//   the channel is open: an Ack acknowledges the console's control messages (cumulatively, in
//   16-bit serial order) and stops their resending.
// - Ctrl Message (0x0230) while the channel is open: numbered by the client from its connect's
//   counter plus one. Delivered to the role (`RudpRole::controlBytes`, the data after the
//   counter) in counter order, once each; every arrival is acknowledged with an Ack carrying the
//   last counter delivered in order plus one (so a resent or early message gets the cumulative
//   value again), promptly, late or never as `ackMode` / `setAckPolicy` say.
// Counters: every numbered message of the console (Init and Cookie Responses, replies, control
// messages) takes the console's counter and advances it; Acks and Finishes carry the current
// value. Its first value is `firstCounter`.
//
// Control messages to the client: `sendControl` carries a control frame in a message of the
// subtype asked for (0x02 and 0x36: counter, frame; 0x12: counter, acknowledged counter, four
// zero bytes, frame; 0x26: counter, acknowledged counter, two zero bytes, frame; the type is the
// subtype followed by 0x30) and resends it every `retransmitInterval` until the client's Acks
// cover it (at most `maxRetransmits` times). The console's heartbeat is its role's business.
//
// Faults: `faults()` impairs what the console sends (every datagram: drop, delay, duplicate,
// reorder, silence, truncate; `FaultHooks::randomPolicy` loses at a seeded rate) and, through its
// receive side, what it receives before it is looked at (recorded with `lost` set when dropped).
// `sendRaw` puts any datagram on the wire (oversized, misstated lengths, unknown types);
// `setAnswerHook` answers chosen client messages in the peer's place (too small, other types).
//
//   MyRole role;                                          // a RudpRole; sim::RudpConsole
//   sim::RudpPeer peer(loop, recorder, address.text(), {}, role);   // has the console's roles
//   … the client's UDP socket connects to address.text():peer.port() …
//   ASSERT_TRUE(peer.waitFor([&] { return peer.channelOpen(); }, 5s));
//   peer.datagrams()                                      // decoded, with arrival times
//
// Destroy the peer before its role and the loop. All methods are safe to call from any thread
// except from the role's own callbacks, which run on the loop thread and may call `sendControl`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/impaired_intake.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rudp_wire.h"
#include "testing/console_sim/udp_responder.h"

namespace sim {

// Which exchange an HTTP request opens, from its request line's path.
enum class RudpExchangeKind {
  SessionRequest,  // …/rp/session, …/sess/init
  Control,         // …/session/ctrl, …/sess/ctrl
  Registration,    // …/rp/regist, …/sess/rgst
  Other,
};
RudpExchangeKind exchangeKindOf(std::span<const uint8_t> request);

// What runs behind the transport: the console's HTTP answers and its control channel.
class RudpRole {
 public:
  virtual ~RudpRole() = default;
  // An HTTP request carried by a Session Message (the whole text: header and any body). Returns
  // the whole answer to carry back, or none to leave the request unanswered.
  virtual std::optional<std::vector<uint8_t>> answerRequest(RudpExchangeKind kind,
                                                            const std::vector<uint8_t>& request) = 0;
  // The data after the counter of one client Ctrl Message of the open channel (control frames,
  // or the switch-to-stream-connection message), in counter order.
  virtual void controlBytes(std::span<const uint8_t> bytes) = 0;
  // The client's Ack covered console control messages up to `acknowledged` (exclusive).
  virtual void acknowledged(uint16_t /*acknowledged*/) {}
  // The answer to a request of `kind` has gone out (control messages sent from here on follow it).
  virtual void answered(RudpExchangeKind /*kind*/) {}
};

struct RudpPeerSettings {
  uint16_t port = 0;               // 0: a free port (see port())
  uint16_t firstCounter = 0x3A10;  // the console's first counter value
  std::vector<uint8_t> cookie = {0xC0, 0x0C, 0x1E, 0x5A, 0x01, 0x02, 0x03, 0x04,
                                 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};

  bool answerInit = true;      // false: Inits are recorded, never answered
  bool answerCookie = true;    // likewise Cookie Requests
  bool answerRequests = true;  // likewise Session Messages (the role is not asked)
  bool answerFinish = true;    // false: closing Acks get no Finish
  // An Ack of the client's message ahead of each Init Response, Cookie Response and reply, in
  // the same datagram.
  bool ackBeforeReply = false;
  uint16_t replyType = rudp::kCtrlMessage;  // type of the message carrying HTTP answers

  enum class AckMode { Prompt, Late, Withhold };
  AckMode ackMode = AckMode::Prompt;        // for the client's Ctrl Messages of the open channel
  std::chrono::milliseconds ackDelay{300};  // Late

  std::chrono::milliseconds retransmitInterval{300};  // the console's own control messages
  unsigned maxRetransmits = 25;
};

// One datagram the console received, decoded.
struct RudpDatagramRecord {
  std::chrono::steady_clock::time_point at;
  std::vector<uint8_t> bytes;
  rudp::DecodedDatagram decoded;
  bool lost = false;  // dropped by a receive fault: recorded, never looked at
};

// One HTTP exchange as the console saw it.
struct RudpExchangeRecord {
  RudpExchangeKind kind = RudpExchangeKind::Other;
  std::vector<uint8_t> request;
  uint16_t counter = 0;                        // the Session Message's counter
  uint16_t acknowledged = 0;                   // what the Session Message acknowledged
  bool countersMatch = false;                  // Session Message and Ctrl Message carried the same counter
  bool acknowledgesLast = false;               // `acknowledged` was the console's last numbered value + 1
  std::optional<std::vector<uint8_t>> answer;  // none: left unanswered
  std::chrono::steady_clock::time_point at;

  std::string requestText() const { return std::string(request.begin(), request.end()); }
};

// An Init or Cookie Request as the console saw it.
struct RudpHandshakeRecord {
  uint16_t type = 0;
  uint16_t counter = 0;
  uint32_t tag = 0;
  std::string problem;  // empty when the init block (and the cookie) were as they must be
};

class RudpPeer {
 public:
  using AckDecision = RudpPeerSettings::AckMode;
  // Decides the acknowledgement of each client Ctrl Message by its counter (overrides ackMode).
  using AckPolicy = std::function<AckDecision(uint16_t counter)>;

  // Binds address:settings.port; throws std::system_error when it cannot.
  RudpPeer(PollLoop& loop, Recorder& recorder, const std::string& address, RudpPeerSettings settings,
           RudpRole& role);
  // On a shared socket (the console's end of a punched control hole; settings.port unused): takes
  // every datagram no earlier member claimed.
  RudpPeer(PollLoop& loop, Recorder& recorder, SharedUdpSocket& shared, RudpPeerSettings settings,
           RudpRole& role);
  ~RudpPeer();
  RudpPeer(const RudpPeer&) = delete;
  RudpPeer& operator=(const RudpPeer&) = delete;

  uint16_t port() const;
  FaultHooks& faults() { return faults_; }
  void setSettings(RudpPeerSettings settings);  // the port stays
  RudpPeerSettings settings() const;
  void setAckPolicy(AckPolicy policy);  // empty: ackMode again
  // Answers client messages in the peer's place (replies of another type, too small, unexpected,
  // several in one datagram): called on the loop thread for every message the client sends (a
  // Session Message with its Ctrl Message: the Session Message) before the peer looks at it.
  // Messages returned are sent as one datagram (none when empty) and the peer does nothing else
  // with that message; no value lets the peer go on as usual. Empty to remove.
  using AnswerHook =
      std::function<std::optional<std::vector<rudp::Message>>(const rudp::DecodedMessage& message)>;
  void setAnswerHook(AnswerHook hook);

  // Sends a control frame to the client as a numbered message of `subtype` (none: 0x02), resent
  // until acknowledged. Returns the counter it carries. Needs a client (after its first datagram).
  uint16_t sendControl(std::span<const uint8_t> frame, std::optional<uint8_t> subtype = std::nullopt);
  void sendFinish();
  // An Ack of `acknowledged` (the console's current counter first).
  void sendAck(uint16_t acknowledged);
  void sendRaw(std::span<const uint8_t> datagram);
  // Forgets the console's unacknowledged control messages (no more resends).
  void dropPendingControl();

  // Records, as copies.
  std::vector<RudpDatagramRecord> datagrams() const;
  std::vector<RudpExchangeRecord> exchanges() const;
  std::vector<RudpHandshakeRecord> handshakes() const;
  bool channelOpen() const;                         // a control connect was answered
  size_t finishesSent() const;                      // Finishes sent (answers and sendFinish)
  size_t pendingControl() const;                    // control messages not yet acknowledged
  size_t controlDelivered() const;                  // client Ctrl Messages delivered to the role
  uint16_t counter() const;                         // the console's next counter value
  std::optional<uint16_t> lastAckReceived() const;  // the client's latest acknowledged value

  // Waits until done() holds, re-checking after every change of the peer (and at least every
  // 50 ms); real time. True when it held.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  struct Pending {
    uint16_t counter;
    std::vector<uint8_t> datagram;
    unsigned resends = 0;
  };

  void onDatagram(const Received& datagram);
  void take(const std::vector<uint8_t>& bytes);  // loop thread: one datagram, then what was held
  void handle(const rudp::DecodedDatagram& decoded);
  void onInit(const rudp::DecodedMessage& m);
  void onCookie(const rudp::DecodedMessage& m);
  void onSession(const rudp::DecodedMessage& session, const rudp::DecodedMessage* ctrl);
  void onAck(const rudp::DecodedMessage& m);
  void onClientCtrl(const rudp::DecodedMessage& m);
  void deliverInOrder();
  void acknowledgeClient(uint16_t counterOfMessage);
  // Sends messages as one datagram to the client; under no lock (loop thread).
  void send(std::vector<rudp::Message> messages);
  void sendBytes(std::vector<uint8_t> bytes);
  uint16_t takeCounter();  // under mutex_
  std::optional<rudp::Message> ackFor(const rudp::DecodedMessage& m);
  void scheduleResend(uint16_t counter);
  void changed();  // under mutex_

  PollLoop& loop_;
  RudpRole& role_;
  FaultHooks faults_;
  // Loop thread only: the receive faults and the peer's timers.
  ImpairedIntake intake_{loop_, faults_, [this](std::vector<uint8_t> bytes) { take(bytes); }};
  std::unique_ptr<UdpResponder> socket_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t generation_ = 0;
  RudpPeerSettings settings_;
  AckPolicy ackPolicy_;
  AnswerHook answerHook_;  // loop thread
  std::optional<std::pair<std::string, uint16_t>> client_;
  uint16_t counter_;
  std::optional<uint16_t> lastNumbered_;  // the console's last numbered value
  enum class State { Idle, Closing, Open } state_ = State::Idle;
  std::optional<uint16_t> nextClient_;              // the next client counter to deliver (open channel)
  std::map<uint16_t, std::vector<uint8_t>> early_;  // client Ctrl data ahead of nextClient_
  std::vector<Pending> pending_;
  std::vector<RudpDatagramRecord> datagrams_;
  std::vector<RudpExchangeRecord> exchanges_;
  std::vector<RudpHandshakeRecord> handshakes_;
  size_t finishes_ = 0;
  size_t delivered_ = 0;
  std::optional<uint16_t> lastAck_;
};

}  // namespace sim
