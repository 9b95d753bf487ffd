// The console's end of the Senkusha network probe on UDP 9297: a Takion peer at version 7
// without ciphers that answers the probe's messages and pings.
//
// What the console does (each answer can be silenced or shaped through `SenkushaConsole`):
// - a TAKION_PROTOCOL_REQUEST is answered with a TAKION_PROTOCOL_REQUEST_ACK, a BIG with a BANG
//   (both on channel 1, after the DATA_ACK of the request);
// - every DATA chunk is acknowledged as usual, except that the DATA_ACKs of the echo commands
//   and of the final client MTU command can be withheld;
// - SENKUSHA echo command: echo on or off. While echo is on each ping (an 18-byte version-7
//   audio header, four zero bytes, the 32-bit tag at byte 22) gets a pong: a version-7 audio
//   packet with the ping's frame and unit index, units and codec, and an 8-byte payload whose
//   bytes 4 to 7 are the ping's tag;
// - SENKUSHA MTU request {id, mtu}: a version-7 video packet of frame index id whose IP datagram
//   is mtu bytes (UDP payload mtu - 28), packet indices 0, 1, … (one per request, also when the
//   answer is lost on the path);
// - SENKUSHA client MTU command with `initial` set: the console's own client MTU command, id 1,
//   with the client's mtu and mtu_in, on channel 8; from then until the final command (initial
//   clear) each ping that reaches the console gets a pong as above;
// - DISCONNECT and anything else: recorded only.
// Path MTUs (IP datagram bytes) on `takion` lose larger datagrams in either direction;
// `takion.dontFragment` (on by default) makes the kernel refuse them in a network namespace whose
// link MTU is small (test_support::VethNetwork).
//
//   sim::LoopbackAddress address;
//   sim::PollLoop loop;
//   sim::Recorder recorder;
//   sim::SenkushaConsole console;
//   console.takion.pathMtuToClient = 1200;   // inbound path MTU of the client
//   console.takion.pathMtuFromClient = 1000; // outbound path MTU of the client
//   sim::SenkushaResponder probe(loop, recorder, address.text(), console);
//   … the client probes address.text():9297 …
//   probe.mtuRequests();   // every request id and mtu, in order
//   probe.pings();         // every ping that reached the console, with its length
//
// All methods are safe to call from any thread; records are returned as copies. Destroy the
// responder before the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/stream_message.h"
#include "testing/console_sim/takion_peer.h"

namespace sim {

// When a ping reached the console.
enum class SenkushaPhase {
  Echo,    // echo on: the round-trip test
  MtuOut,  // after the console's own client MTU command, before the final one: the outbound test
  Other,   // neither: no pong
};

// One ping that reached the console.
struct SenkushaPing {
  size_t number = 0;  // arrival order, from 0
  size_t length = 0;  // UDP payload bytes
  SenkushaPhase phase = SenkushaPhase::Other;
  uint16_t packetIndex = 0;
  uint16_t frameIndex = 0;
  uint16_t unitIndex = 0;
  uint16_t unitsTotal = 0;  // with the 1 added
  uint16_t unitsFec = 0;
  uint8_t codec = 0;
  uint32_t tag = 0;  // bytes 22-25
  // What differs from a probe ping as the client must build it (type 3, packet and frame index
  // 0, 2048 units, no FEC units, codec 255, zero MAC and key position, bytes 18-21 zero, then
  // zeros or "CORVEL" repeated from byte 26); empty when it is sound. A ping too short for its
  // tag gets no pong.
  std::string problem;
  bool ponged = false;  // a pong was sent or scheduled
  std::chrono::steady_clock::time_point at;
};

// One MTU request and the console's answer.
struct SenkushaMtuRequest {
  uint32_t id = 0;
  uint32_t mtu = 0;
  bool answered = false;     // an answer was sent (the path may still lose it)
  uint16_t packetIndex = 0;  // of the answer
  size_t answerLength = 0;   // its UDP payload bytes: mtu - 28 (at least the 21-byte header)
};

// One client MTU command of the client.
struct SenkushaClientMtu {
  uint32_t id = 0;
  uint32_t mtu = 0;
  bool initial = false;
  std::optional<uint32_t> mtuIn;
  uint32_t tsn = 0;
};

// One complete message of the client, decoded.
struct SenkushaMessage {
  TakionDataMessage message;
  std::optional<stream::StreamMessage> decoded;
  std::string error;  // why it did not decode
};

struct SenkushaConsole {
  SenkushaConsole() {
    takion.port = kTakionProbePort;
    takion.version = 7;
    takion.dontFragment = true;
  }

  // Port 9297, version 7 and don't-fragment set unless changed here; the handshake (answerInit /
  // answerCookie false: the connect is never answered); the path MTUs.
  TakionConsole takion;

  bool answerProtocolRequest = true;      // false: no TAKION_PROTOCOL_REQUEST_ACK
  bool answerBig = true;                  // false: no BANG
  bool acknowledgeEchoOn = true;          // false: the echo command (true) is never acknowledged
  bool acknowledgeEchoOff = true;         // false: the echo command (false) is never acknowledged
  bool answerMtuRequests = true;          // false: MTU requests get no answer
  bool answerOpeningClientMtu = true;     // false: no client MTU command of the console's own
  uint32_t openingClientMtuId = 1;        // the id the console's own client MTU command carries
  bool acknowledgeFinalClientMtu = true;  // false: the final client MTU command is never acknowledged

  // Pongs: which pings get one (empty: all that are due), after how long, and their shape.
  std::function<bool(const SenkushaPing&)> pongFor;
  std::chrono::milliseconds pongDelay{0};
  bool wrongPongTag = false;   // the pong's tag differs from the ping's (lowest bit flipped)
  size_t pongPayloadSize = 8;  // bytes 4-7 carry the tag; fewer bytes cut it short
};

class SenkushaResponder {
 public:
  // Binds UDP console.takion.port (9297) on address; throws std::system_error when it cannot.
  SenkushaResponder(PollLoop& loop, Recorder& recorder, const std::string& address,
                    SenkushaConsole console = {});
  // On a shared socket (the console's end of a punched data hole; console.takion.port unused).
  SenkushaResponder(PollLoop& loop, Recorder& recorder, SharedUdpSocket& shared,
                    SenkushaConsole console = {});
  ~SenkushaResponder();
  SenkushaResponder(const SenkushaResponder&) = delete;
  SenkushaResponder& operator=(const SenkushaResponder&) = delete;

  // The Takion peer underneath: handshake records, DATA_ACKs, faults, path losses.
  TakionPeer& peer() { return *peer_; }

  SenkushaConsole console() const;
  // Changes the answers for what comes next; the path MTUs of `takion` too.
  void setConsole(const SenkushaConsole& console);

  std::vector<SenkushaMessage> messages() const;        // every complete client message
  std::vector<bool> echoCommands() const;               // `enabled` of each echo command
  std::vector<SenkushaMtuRequest> mtuRequests() const;  // every MTU request
  std::vector<SenkushaClientMtu> clientMtuCommands() const;
  std::vector<SenkushaPing> pings() const;
  bool echoOn() const;

  // Waits until done() holds, re-checking whenever a record changes and every 10 ms (for the
  // peer's own state); real time.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  SenkushaResponder(PollLoop& loop, SenkushaConsole console, std::unique_ptr<TakionPeer> peer);
  // Loop thread:
  std::optional<AckPolicy> decideAck(const TakionDataMessage& message) const;
  void onMessage(const TakionDataMessage& message);
  void onSenkusha(const stream::SenkushaPayload& senkusha, uint32_t tsn);
  void onPing(const std::vector<uint8_t>& datagram);
  void sendPong(const SenkushaPing& ping, const SenkushaConsole& console);
  void sendMessage(uint16_t channel, const stream::StreamMessage& message);
  void changed();  // under mutex_: wakes waitFor
  template <typename T>
  T locked(const T& member) const {
    std::lock_guard lock(mutex_);
    return member;
  }

  PollLoop& loop_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SenkushaConsole console_;
  std::vector<SenkushaMessage> messages_;
  std::vector<bool> echoCommands_;
  std::vector<SenkushaMtuRequest> mtuRequests_;
  std::vector<SenkushaClientMtu> clientMtuCommands_;
  std::vector<SenkushaPing> pings_;
  bool echoOn_ = false;
  bool outboundTest_ = false;  // between the console's own client MTU command and the final one
  uint16_t videoPacketIndex_ = 0;
  uint16_t audioPacketIndex_ = 0;

  std::set<uint64_t> timers_;  // loop thread only: delayed pongs
  bool stopping_ = false;      // loop thread only
  std::unique_ptr<TakionPeer> peer_;
};

}  // namespace sim
