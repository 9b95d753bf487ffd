// A console on the internet path: the reliable-UDP peer (`RudpPeer`) with the console's session
// request, control channel and PSN registration behind it, for tests of the client's session
// thread and control channel over reliable UDP.
//
// - Registration (POST …/sess/rgst): answered by the registration service's own logic
//   (`answerRegistRequest`) with the payload key and IV seed of the internet path, keyed from the
//   PSN values (`RudpConsoleSettings::psn`: what the client's `HolepunchRegistInfo` holds); the
//   registration hands out `console.registKey` and `console.rpKey`. `registrations()` tells what
//   arrived (its HOST line should be `psn.localAddress`).
// - Session request (GET …/sess/init or /sce/rp/session): checked and answered as the TCP
//   console does (`answerSessionRequest`, session_server.h): the exact text a client sends, Host
//   "<console address>:<control port>" (`expectHost`; empty: whatever the request says), the
//   regist key and version; 200 with "RP-Nonce" (Base64 of `nonce`), a version mismatch or
//   refusal, or the next of `sessionAnswers`. A 200 starts the control script afresh.
// - Control (GET …/ctrl and everything after it): the control role of the TCP console,
//   `ControlConsole` (control_console.h), runs behind the peer with the session's payload cipher
//   (from `nonce` and the RP key) and the client counters of the internet path; its script and
//   records are its own (`control()`). The connect answer goes back in the reply to the request;
//   every later write of the role is one control message of `controlSubtype` (or the subtype
//   given to `send`), resent until acknowledged; closing the connection sends a Finish.
//   The switch-to-stream-connection message is told from an enable-keyboard request (the same
//   frame header) by its payload, which does not decrypt to the keyboard request's bytes at the
//   role's client counter; it never reaches the role, is recorded in `switchRequests()` and is
//   answered with message 0x0034 unless `answerSwitch` is false. With `heartbeatInterval`,
//   heartbeat requests (0x00FE) go out at that interval once the channel is open.
// The control role's settings are read when the console is made; `setSettings` changes the rest.
// On a punched control hole it shares the console's socket with the hole's prober
// (udp_responder.h); `onSwitch` tells the console's data side that the stream comes next.
//
//   sim::RudpConsoleSettings settings;                 // a PS5; keys, nonce and PSN values
//   settings.psn = sim::makeSyntheticPsnRegistValues("test", "127.0.0.1");
//   sim::RudpConsole console(loop, recorder, address.text(), constants, settings);
//   … the client's socket connects to address.text():console.peer().port() …
//   ASSERT_TRUE(console.peer().waitFor([&] { return console.peer().channelOpen(); }, 5s));
//   console.send(sim::ctrl::sessionId("…"), 0x12);     // as a subtype-0x12 message
//   console.control().clientMessages()                  // what the client said, decrypted
//
// Destroy it before the loop. Safe to use from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "testing/console_sim/control_console.h"
#include "testing/console_sim/ctrl_messages.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/regist_server.h"
#include "testing/console_sim/rp_cipher.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/rudp_peer.h"
#include "testing/console_sim/session_server.h"

namespace sim {

struct RudpConsoleSettings {
  // The console: target, what the registration answers and hands out (regist key and RP key,
  // which the session then uses), its refusals.
  RegistConsole console;
  PsnRegistValues psn;
  Block16 nonce = {0x4E, 0x6F, 0x6E, 0x63, 0x65, 0x2D, 0x73, 0x69,
                   0x6D, 0x2D, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35};
  std::vector<SessionAnswer> sessionAnswers;  // answer the next session requests, in order
  std::string expectHost;                     // what Host must say; empty: not checked
  // The control role's script (target, regist key and the internet path's counters are set from
  // the settings above).
  ControlConfig control;
  bool answerSwitch = true;
  uint8_t controlSubtype = 0x02;  // of the console's control messages
  std::chrono::milliseconds heartbeatInterval{0};
};

struct RudpSwitchRequest {
  std::vector<uint8_t> randomBytes;  // the message's last 16 bytes
  std::chrono::steady_clock::time_point at;
};

class RudpConsole : private RudpRole {
 public:
  // Throws std::invalid_argument for a target without session keys.
  RudpConsole(PollLoop& loop, Recorder& recorder, const std::string& address, const RpConstants& constants,
              RudpConsoleSettings settings, RudpPeerSettings peerSettings = {});
  // On a shared socket (the console's end of a punched control hole).
  RudpConsole(PollLoop& loop, Recorder& recorder, SharedUdpSocket& shared, const RpConstants& constants,
              RudpConsoleSettings settings, RudpPeerSettings peerSettings = {});
  ~RudpConsole() override;
  RudpConsole(const RudpConsole&) = delete;
  RudpConsole& operator=(const RudpConsole&) = delete;

  RudpPeer& peer() { return *peer_; }
  ControlConsole& control() { return *control_; }
  const RpCipher& sessionCipher() const { return control_->cipher(); }
  void setSettings(RudpConsoleSettings settings);
  RudpConsoleSettings settings() const;

  // A console control message through the control role, carried by a message of `subtype`
  // (none: controlSubtype). False when the channel is not open.
  bool send(const ctrl::Message& message, std::optional<uint8_t> subtype = std::nullopt);
  // Bytes as they are (frames with misstated sizes, oversized messages).
  bool sendRaw(std::vector<uint8_t> bytes, std::optional<uint8_t> subtype = std::nullopt);

  std::vector<RegistAttempt> registrations() const;
  std::vector<SessionRequestRecord> sessionRequests() const;
  std::vector<RudpSwitchRequest> switchRequests() const;
  // Runs on the loop thread for each switch-to-stream-connection message, before it is answered
  // (the stream's end is ready when the client learns the switch is done). Empty to remove.
  void onSwitch(std::function<void()> hook);
  std::vector<std::chrono::steady_clock::time_point> heartbeatsSent() const;

 private:
  std::optional<std::vector<uint8_t>> answerRequest(RudpExchangeKind kind,
                                                    const std::vector<uint8_t>& request) override;
  void controlBytes(std::span<const uint8_t> bytes) override;
  void answered(RudpExchangeKind kind) override;

  using PeerMaker = std::function<std::unique_ptr<RudpPeer>(RudpRole& role)>;
  RudpConsole(PollLoop& loop, const RpConstants& constants, RudpConsoleSettings settings,
              const PeerMaker& makePeer);
  std::vector<uint8_t> answerRegistration(const std::vector<uint8_t>& request);
  std::vector<uint8_t> answerSession(const std::string& header);
  std::optional<std::vector<uint8_t>> answerControl(const std::vector<uint8_t>& request);
  void carry(std::vector<uint8_t> bytes);  // loop thread: one write of the control role
  void scheduleHeartbeat();                // loop thread

  PollLoop& loop_;
  const RpConstants constants_;
  std::unique_ptr<ControlConsole> control_;
  std::unique_ptr<RudpPeer> peer_;

  mutable std::mutex mutex_;  // records and settings; everything else is the loop thread's
  RudpConsoleSettings settings_;
  std::vector<RegistAttempt> registrations_;
  std::vector<SessionRequestRecord> sessionRequests_;
  size_t sessionAnswersUsed_ = 0;
  std::vector<RudpSwitchRequest> switches_;
  std::function<void()> switchHook_;
  std::vector<std::chrono::steady_clock::time_point> heartbeats_;
  std::optional<uint8_t> subtype_;  // of the write being made (set on the loop thread)

  // Loop thread only:
  bool connecting_ = false;  // the role's writes answer the connect request
  std::optional<std::vector<uint8_t>> connectAnswer_;
  std::vector<std::vector<uint8_t>> afterAnswer_;  // writes that follow the connect answer
  uint64_t carriers_ = 0;                          // connect requests handed to the role
  std::optional<uint64_t> heartbeatTimer_;
  bool closing_ = false;
};

}  // namespace sim
