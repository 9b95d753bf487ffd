// The console's end of a Takion connection on UDP 9296 (or 9297 for the network probe) of the
// test's loopback address.
//
// Handshake: a client's INIT is checked byte by byte (33 bytes, tag 0, zero MAC and key
// position, chunk INIT with flags 0 and length 20, window 102400, 100 streams each way, initial
// TSN equal to the client's tag) and answered with an INIT_ACK carrying the console's tag, the
// stream counts and 32-byte cookie of `TakionConsole`; a COOKIE that returns that cookie under
// the console's tag is answered with a COOKIE_ACK. Every INIT is answered alike (a client that
// retries gets the same INIT_ACK); a test can make the console repeat the INIT_ACK before its
// COOKIE_ACK or stay silent. Handshake packets carry no MAC.
//
// Keys: once `setKeys` has run, what the console sends carries key positions from 0 upwards and
// MACs of its index-3 key stream; what it receives must carry valid MACs of the index-2 key
// stream (a bad one is rejected and nothing else happens). Without keys, key positions and MACs
// are 0 and nothing is verified. Feedback payloads are decrypted at key position + 16.
//
// Data from the client: DATA chunks are put in TSN order from the client's initial TSN and
// decoded as they come due: a chunk with flags 0 opens a message that continuation fragments
// (no data-type byte) extend up to the one with flags 1. After each in-order delivery the last
// delivered TSN is acknowledged with a DATA_ACK; a chunk that arrives again after delivery is
// answered with the current cumulative TSN (so a lost DATA_ACK is repaired). `setAckPolicy`
// changes that per TSN.
//
// Data to the client: `sendData` and `sendDataFragment` number chunks from the console's tag
// and resend each, unchanged, every `retransmitInterval` until a DATA_ACK covers it.
//
// Faults: `faults()` impairs what the console sends (every datagram) and, through its receive
// side, what it receives before it looks at it (a lost DATA makes the client retransmit).
//
// Path MTU: `pathMtuToClient` and `pathMtuFromClient` lose every datagram whose IP datagram (UDP
// payload + 28 bytes) is larger, as a path that does not fragment does; what the console sends
// has used its key position (and any packet index its role gave it) all the same.
// `dontFragment` sets the don't-fragment flag on the console's socket, so that in a network
// namespace with a small link MTU the kernel refuses larger datagrams (`sendFailures()`).
//
// Roles built on the peer (the network probe, the stream connection) see what the client sends
// through `setRoleHooks`. On a punched hole the peer joins the console's shared socket
// (udp_responder.h) and `retire()` ends its turn there.
//
//   sim::TakionConsole console;            // version 12, tag 0x1c2d3e4f, 100/100 streams
//   sim::TakionPeer peer(loop, recorder, address.text(), console);
//   … client connects to address.text():9296 …
//   ASSERT_TRUE(peer.waitFor([&] { return peer.established(); }, 2s));
//   peer.setKeys(handshakeKey, secret);    // when the client installs its ciphers
//   peer.sendData(1, 0, payload);          // a protobuf message on channel 1
//   ASSERT_TRUE(peer.waitFor([&] { return peer.messages().size() == 1; }, 2s));
//
// All methods are safe to call from any thread; records are returned as copies.
#pragma once

#include <array>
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
#include "testing/console_sim/key_stream.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/takion_wire.h"
#include "testing/console_sim/udp_responder.h"

namespace sim {

inline constexpr uint16_t kTakionStreamPort = 9296;
inline constexpr uint16_t kTakionProbePort = 9297;

struct TakionConsole {
  uint16_t port = kTakionStreamPort;
  uint8_t version = 12;       // 7, 9 or 12: AV header layout and feedback-state payload size
  uint32_t tag = 0x1c2d3e4f;  // the console's tag (never 0 from a real console) and first TSN
  uint32_t window = 0x20000;  // a_rwnd in the INIT_ACK
  uint16_t outboundStreams = 100;
  uint16_t inboundStreams = 100;
  takion::Cookie cookie = {0xc0, 0x0c, 0x1e, 0x5a, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                           13,   14,   15,   16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

  bool answerInit = true;    // false: INITs are checked and recorded, never answered
  bool answerCookie = true;  // false: likewise for COOKIEs
  // INIT_ACKs sent again in answer to each COOKIE, before its COOKIE_ACK.
  unsigned initAckRepeats = 0;

  // Resend interval of the console's unacknowledged DATA.
  std::chrono::milliseconds retransmitInterval{200};

  // Path MTUs in IP datagram bytes (UDP payload + 28); 0: no limit. Read when a datagram passes.
  size_t pathMtuToClient = 0;
  size_t pathMtuFromClient = 0;
  // The socket's IP don't-fragment flag (IP_PMTUDISC_DO); applied when the peer is made.
  bool dontFragment = false;
};

// What the console does about acknowledging one TSN of the client.
enum class AckPolicy {
  Acknowledge,  // DATA_ACK as usual
  Withhold,     // never a DATA_ACK naming this TSN (later TSNs still cover it cumulatively)
  Lose,         // the first DATA_ACK naming it is built (key position used) and lost
};

// One client INIT or COOKIE as received, with the console's verdict.
struct TakionHandshakeRecord {
  uint8_t chunkType = 0;  // takion::kInit or takion::kCookie
  std::vector<uint8_t> bytes;
  std::string problem;  // empty when the packet is as it must be
  // INIT fields (zero for a COOKIE or when too short to hold them):
  uint32_t tag = 0;
  uint32_t window = 0;
  uint16_t outboundStreams = 0;
  uint16_t inboundStreams = 0;
  uint32_t initialTsn = 0;
};

// One client DATA chunk, decoded when it came due in TSN order.
struct TakionDataChunk {
  uint32_t tsn = 0;
  uint8_t flags = 0;  // 1: the message ends with this chunk
  uint16_t channel = 0;
  uint16_t reserved = 0;            // bytes 23-24, 0 from a sound client
  std::optional<uint8_t> dataType;  // absent for a continuation fragment
  std::vector<uint8_t> payload;
  uint64_t keyPos = 0;  // widened 64-bit position
  size_t arrivals = 1;  // how often this TSN arrived (the later ones were answered, not delivered)
};

// One complete client message (a whole chunk or its fragments joined).
struct TakionDataMessage {
  uint16_t channel = 0;
  uint8_t dataType = 0;
  std::vector<uint8_t> payload;
  uint32_t firstTsn = 0;
  uint32_t lastTsn = 0;
  std::chrono::steady_clock::time_point at;  // when its last piece was delivered
};

struct TakionDataAckRecord {
  uint32_t cumulativeTsn = 0;
  uint32_t window = 0;
  uint16_t gapBlocks = 0;
  uint16_t duplicates = 0;
  uint64_t keyPos = 0;
};

struct TakionCongestionRecord {
  uint16_t reserved = 0;  // bytes 1-2, always 0 from a sound client
  uint16_t received = 0;
  uint16_t lost = 0;
  uint64_t keyPos = 0;
};

struct TakionFeedbackRecord {
  uint8_t type = 0;  // takion::kFeedbackHistory or takion::kFeedbackState
  uint16_t sequence = 0;
  uint8_t countByte = 0;  // byte 3: history count minus one, 0 for state
  uint64_t keyPos = 0;
  std::vector<uint8_t> payload;  // decrypted when keys were set
  // When the console took it (after any delay its receive faults added).
  std::chrono::steady_clock::time_point at;
};

// A datagram the path MTU lost: UDP payload bytes and the direction.
struct TakionPathLoss {
  bool toClient = false;
  size_t length = 0;
};

// A datagram the console refused, with why (bad MAC, framing, unknown type, …).
struct TakionRejected {
  std::string reason;
  std::vector<uint8_t> bytes;
};

// One DATA chunk the console sent, until it is acknowledged.
struct TakionSentData {
  uint32_t tsn = 0;
  uint64_t keyPos = 0;
  std::vector<uint8_t> datagram;  // as authenticated (before any send fault)
  size_t transmissions = 0;
  bool acknowledged = false;
  std::chrono::steady_clock::time_point lastSent;
};

class TakionPeer {
 public:
  // Binds UDP console.port on address; throws std::system_error when it cannot.
  TakionPeer(PollLoop& loop, Recorder& recorder, const std::string& address, TakionConsole console = {});
  // Joins a shared socket (console.port is not used): takes every datagram no earlier member
  // claimed.
  TakionPeer(PollLoop& loop, Recorder& recorder, SharedUdpSocket& shared, TakionConsole console = {});
  ~TakionPeer();
  TakionPeer(const TakionPeer&) = delete;
  TakionPeer& operator=(const TakionPeer&) = delete;

  uint16_t port() const;
  TakionConsole console() const;
  // Changes the handshake behaviour and the resend interval for what comes next (tag and version
  // should not change once a client is connected).
  void setConsole(const TakionConsole& console);

  // Installs the stream's ciphers from the handshake key and the ECDH secret: index 3 for what
  // the console sends, index 2 to check what it receives.
  void setKeys(const Block16& handshakeKey, std::span<const uint8_t, 32> secret);
  bool hasKeys() const;

  // Handshake state.
  bool established() const;                   // a COOKIE_ACK went out
  std::optional<uint32_t> clientTag() const;  // from the first valid INIT
  std::vector<TakionHandshakeRecord> inits() const;
  std::vector<TakionHandshakeRecord> cookies() const;

  // What the client sent after the handshake, decoded, in the order the console took it.
  std::vector<TakionDataChunk> chunks() const;      // delivered DATA chunks, TSN order
  std::vector<TakionDataMessage> messages() const;  // complete messages, TSN order
  std::vector<TakionDataAckRecord> dataAcks() const;
  std::vector<TakionCongestionRecord> congestion() const;
  std::vector<TakionFeedbackRecord> feedback() const;
  std::vector<TakionRejected> rejected() const;
  size_t badMacs() const;  // rejected for a MAC mismatch
  // The client's TSN up to which the console has everything (client's initial TSN - 1 before).
  uint32_t cumulativeTsn() const;

  void setAckPolicy(uint32_t tsn, AckPolicy policy);
  void setDefaultAckPolicy(AckPolicy policy);

  // Sends one DATA chunk with the data-type byte (flags 1: whole message; 0: first piece of a
  // split one) or a continuation fragment without it; returns its TSN. The chunk is resent until
  // acknowledged. Nothing is sent before the handshake has told the console the client (returns
  // none).
  std::optional<uint32_t> sendData(uint16_t channel, uint8_t dataType, std::span<const uint8_t> payload,
                                   uint8_t flags = 1);
  std::optional<uint32_t> sendDataFragment(uint16_t channel, std::span<const uint8_t> payload, uint8_t flags);
  // Sends one AV packet in the connection's version, the payload encrypted at key position + 16
  // and the datagram MAC'd (both only with keys). keyPos: the position to use instead of the
  // console's counter (the counter does not move then). Returns the key position used.
  std::optional<uint64_t> sendAv(const takion::AvPacket& packet,
                                 std::optional<uint64_t> keyPos = std::nullopt);
  // Makes the AV packet as sendAv does, key position included, and loses it on the way: the
  // client never sees it. Returns the key position used.
  std::optional<uint64_t> loseAv(const takion::AvPacket& packet);
  // Sends one message packet addressed with the client's tag, at a key position reserved for the
  // whole datagram (a DATA_ACK's 29 bytes use 42) and MAC'd (both only with keys): for chunks a
  // test writes itself. Returns the key position used.
  std::optional<uint64_t> sendMessage(uint8_t chunkType, uint8_t flags, std::span<const uint8_t> body);
  // A DATA_ACK naming tsn (window 102400, no gap blocks or duplicates), whatever the policy says.
  std::optional<uint64_t> sendDataAck(uint32_t tsn);
  // Sends bytes as they are (through the send faults) to the client, or to any address (false
  // before a client is known, or for an address that is not numeric).
  bool sendRaw(std::span<const uint8_t> bytes);
  void sendRawTo(const std::string& address, uint16_t port, std::span<const uint8_t> bytes);

  std::vector<TakionSentData> sentData() const;
  size_t unacknowledged() const;  // sent DATA chunks not yet covered by a DATA_ACK
  uint64_t keyPos() const;        // the console's next send position

  // Waits until done() holds, re-checking whenever the console takes a datagram; real time.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  FaultHooks& faults() { return faults_; }

  // Ends the peer's turn on a shared socket (UdpResponder::retire): it takes and sends nothing
  // more, so the next member gets the client's datagrams. Its records stay.
  void retire() { socket_->retire(); }
  bool retired() const { return socket_->retired(); }

  // Datagrams the path MTUs lost, in order.
  std::vector<TakionPathLoss> pathLosses() const;
  // Datagrams the kernel refused to send (EMSGSIZE under don't-fragment, …).
  std::vector<UdpSendFailure> sendFailures() const { return socket_->sendFailures(); }

  // Hooks of a role built on the peer; all run on the loop thread. Set them before a client
  // connects; empty functions remove them.
  // Decides the acknowledgement of each complete client message when it is delivered, before
  // its DATA_ACK is built (none: the policy of its last TSN as set). Runs under the peer's lock,
  // so it must not call the peer.
  using AckDecider = std::function<std::optional<AckPolicy>(const TakionDataMessage&)>;
  // Sees each complete client message once the datagram that completed it has been handled and
  // answered (its DATA_ACK sent); may call the peer.
  using MessageHandler = std::function<void(const TakionDataMessage&)>;
  // Sees each AV-typed datagram (type 2 or 3) from the client, which the peer otherwise rejects;
  // may call the peer.
  using AvHandler = std::function<void(const std::vector<uint8_t>& datagram)>;
  void setRoleHooks(AckDecider ackDecider, MessageHandler messageHandler, AvHandler avHandler);

 private:
  struct Pending {
    uint32_t tsn;
    uint8_t flags;
    std::vector<uint8_t> body;  // chunk body from the TSN
    uint64_t keyPos;
    size_t arrivals = 1;
  };
  struct Datagram {
    std::string address;
    uint16_t port;
    std::vector<uint8_t> bytes;
    std::optional<size_t> macOffset;
  };
  using Out = std::vector<Datagram>;

  void start();  // after socket_ exists
  // Loop thread: applies the receive faults, then takes what is left.
  void onDatagram(const Received& datagram);
  void take(std::vector<uint8_t> bytes);  // handles one datagram, then what a Reorder held back
  // Under mutex_:
  void handle(std::span<const uint8_t> bytes, Out& out);
  void handleInit(std::span<const uint8_t> bytes, Out& out);
  void handleCookie(std::span<const uint8_t> bytes, Out& out);
  void handleData(std::span<const uint8_t> bytes, uint64_t keyPos, Out& out);
  void handleDataAck(std::span<const uint8_t> bytes, uint64_t keyPos);
  void handleFeedback(std::span<const uint8_t> bytes, uint64_t keyPos);
  void deliver(const Pending& chunk);
  void acknowledge(uint32_t tsn, Out& out);
  void reject(std::string reason, std::span<const uint8_t> bytes);
  // Verifies the MAC with the receive key stream; gives the widened key position.
  bool verify(std::span<const uint8_t> bytes, uint64_t* keyPos);
  // Reserves key positions and returns the position the packet carries (0 without keys).
  uint64_t reserve(uint64_t amount);
  void sign(std::vector<uint8_t>& datagram, uint64_t keyPos) const;
  // A message packet to the client at a newly reserved key position, MAC'd.
  std::vector<uint8_t> signedMessage(uint64_t keyPosAmount, uint8_t chunkType, uint8_t flags,
                                     std::span<const uint8_t> body, uint64_t* keyPosOut = nullptr);
  void toClient(std::vector<uint8_t> bytes, Out& out);
  // sendAv and loseAv: builds, encrypts and signs the packet; sends it only when deliver is set.
  std::optional<uint64_t> avToClient(const takion::AvPacket& packet, std::optional<uint64_t> keyPos,
                                     bool deliver);
  void startClient(const TakionHandshakeRecord& init);
  std::vector<uint8_t> initAck() const;
  std::optional<uint32_t> sendDataChunk(uint16_t channel, std::optional<uint8_t> dataType,
                                        std::span<const uint8_t> payload, uint8_t flags);
  void transmit(Out out);  // without mutex_
  void resendTick();
  void changed();  // under mutex_: wakes waitFor
  template <typename T>
  T locked(const T& member) const {
    std::lock_guard lock(mutex_);
    return member;
  }

  PollLoop& loop_;
  FaultHooks faults_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t generation_ = 0;
  TakionConsole console_;
  std::optional<KeyStream> sendKeys_;
  std::optional<KeyStream> receiveKeys_;
  uint64_t keyPos_ = 0;
  takion::KeyPosWidener received_;

  std::string senderAddress_;  // of the last datagram received
  uint16_t senderPort_ = 0;
  std::string clientAddress_;  // of the last valid INIT
  uint16_t clientPort_ = 0;
  std::optional<uint32_t> clientTag_;
  bool established_ = false;
  std::vector<TakionHandshakeRecord> inits_;
  std::vector<TakionHandshakeRecord> cookies_;

  uint32_t expectedTsn_ = 0;             // the client's next TSN in order
  std::map<uint32_t, Pending> pending_;  // arrived ahead of expectedTsn_, keyed by offset order
  bool inMessage_ = false;
  TakionDataMessage partial_;
  std::vector<TakionDataChunk> chunks_;
  std::vector<TakionDataMessage> messages_;
  std::map<uint32_t, AckPolicy> ackPolicies_;
  AckPolicy defaultAckPolicy_ = AckPolicy::Acknowledge;
  std::set<uint32_t> lostAcks_;
  std::vector<TakionDataAckRecord> dataAcks_;
  std::vector<TakionCongestionRecord> congestion_;
  std::vector<TakionFeedbackRecord> feedback_;
  std::vector<TakionRejected> rejected_;
  size_t badMacs_ = 0;
  std::vector<TakionPathLoss> pathLosses_;

  AckDecider ackDecider_;
  MessageHandler messageHandler_;
  AvHandler avHandler_;
  // What the datagram being handled gave the role hooks, handed over after the lock is released.
  std::vector<TakionDataMessage> forRole_;
  std::vector<std::vector<uint8_t>> avForRole_;

  uint32_t nextTsn_ = 0;
  std::vector<TakionSentData> sent_;  // in TSN order
  size_t firstUnacknowledged_ = 0;    // sent_ before it are all acknowledged

  // Loop thread only: the receive faults and the peer's timers.
  ImpairedIntake intake_{loop_, faults_, [this](std::vector<uint8_t> bytes) { take(std::move(bytes)); }};
  std::unique_ptr<UdpResponder> socket_;
};

}  // namespace sim
