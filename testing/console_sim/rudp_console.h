// A console on the internet path: the reliable-UDP peer (`RudpPeer`) with the console's session
// request, control channel and PSN registration behind it, for tests of the client's session
// thread and control channel over reliable UDP.
//
// - Registration (POST …/sess/rgst): answered by the registration service's own logic
//   (`answerRegistRequest`) with the payload key and IV seed of the internet path, keyed from the
//   PSN values (`RudpConsoleSettings::psn`: what the client's `HolepunchRegistInfo` holds); the
//   registration hands out `console.registKey` and `console.rpKey`. `registrations()` tells what
//   arrived (its HOST line should be `psn.localAddress`).
// - Session request (GET …/sess/init or /sce/rp/session): the path for the target, "Host",
//   "RP-Registkey" (the regist key's bytes before its first zero as lower-case hex) and
//   "Rp-Version" are checked into `RudpSessionRequest::problems`; answered 200 with "RP-Nonce"
//   (Base64 of `nonce`), or with `sessionAnswer` when set.
// - Control connect (GET …/ctrl): the session keys are derived from `nonce` and the RP key;
//   RP-Auth is decrypted at counter 0 and compared with the regist key, RP-Did decrypted at 1.
//   Answered 200 (or `controlAnswer`), with "RP-Server-Type" (`serverType`, encrypted at the
//   console's counter 0) and "RP-Prohibit: 1" when asked. The channel's counters start again at
//   every connect: the console's at 0 (1 after a server type), the client's at the value of its
//   first message (6 for a PS5, 4 for a PS4 of 10.0, 3 below).
// - Control channel: the client's frames (8-byte header: payload size, type, zero; payload
//   encrypted at one counter value each; a login PIN 0x8004 at the counter's low 16 bits minus
//   one) are decrypted and recorded with their counter and arrival time. The switch-to-stream-
//   connection message is told from an enable-keyboard request (the same frame header) by its
//   payload, which does not decrypt to the keyboard request's bytes; it is recorded in
//   `switchRequests()` and answered with message 0x0034 unless `answerSwitch` is false.
//   `sendMessage` sends any console message (encrypted at the console's next counter value) as a
//   control message of the chosen subtype (0x02, 0x12, 0x26, 0x36); `sendFrame` sends raw frame
//   bytes (misstated sizes, oversized messages). With `heartbeatInterval`, heartbeat requests
//   (0x00FE) go out at that interval once the channel is open.
//
//   sim::RudpConsoleSettings settings;                 // a PS5; keys, nonce and PSN values
//   settings.psn = sim::makeSyntheticPsnRegistValues("test", "127.0.0.1");
//   sim::RudpConsole console(loop, recorder, address.text(), constants, settings);
//   … the client's socket connects to address.text():console.peer().port() …
//   ASSERT_TRUE(console.peer().waitFor([&] { return console.peer().channelOpen(); }, 5s));
//   console.sendMessage(0x0033, sessionIdPayload);     // session id
//   console.clientMessages()                            // what the client said, decrypted
//
// Destroy it before the loop. Safe to use from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/regist_server.h"
#include "testing/console_sim/rp_cipher.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/rudp_peer.h"

namespace sim {

// Control message types.
inline constexpr uint16_t kCtrlLoginPin = 0x8004;
inline constexpr uint16_t kCtrlHeartbeatRequest = 0x00FE;
inline constexpr uint16_t kCtrlHeartbeatReply = 0x01FE;
inline constexpr uint16_t kCtrlEnableKeyboard = 0x000D;
inline constexpr uint16_t kCtrlSwitchAck = 0x0034;
inline constexpr uint16_t kCtrlSessionId = 0x0033;

struct RudpConsoleSettings {
  // The console: target, what the registration answers and hands out (regist key and RP key,
  // which the session then uses), its refusals.
  RegistConsole console;
  PsnRegistValues psn;
  Block16 nonce = {0x4E, 0x6F, 0x6E, 0x63, 0x65, 0x2D, 0x73, 0x69,
                   0x6D, 0x2D, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35};
  std::optional<HttpAnswer> sessionAnswer;  // instead of 200 with the nonce
  std::optional<HttpAnswer> controlAnswer;  // instead of 200
  std::optional<Block16> serverType;        // "RP-Server-Type" of the connect answer
  bool prohibit = false;                    // "RP-Prohibit: 1"
  bool answerSwitch = true;
  uint8_t controlSubtype = 0x02;  // of the console's control messages
  std::chrono::milliseconds heartbeatInterval{0};
};

struct RudpSessionRequest {
  std::string requestLine;
  HeaderFields fields;
  std::vector<std::string> problems;  // empty when path, Host, regist key and version were right
};

struct RudpControlConnect {
  std::string requestLine;
  HeaderFields fields;
  bool authMatches = false;           // RP-Auth decrypted at counter 0 to the regist key
  std::vector<uint8_t> deviceId;      // RP-Did decrypted at counter 1
  std::vector<std::string> problems;  // request line or RP-Version not those of the target
};

struct RudpClientMessage {
  uint16_t type = 0;
  std::vector<uint8_t> payload;     // decrypted
  std::optional<uint64_t> counter;  // the counter it was decrypted at (none without payload)
  std::chrono::steady_clock::time_point at;
};

struct RudpSwitchRequest {
  std::vector<uint8_t> randomBytes;  // the message's last 16 bytes
  std::chrono::steady_clock::time_point at;
};

class RudpConsole : private RudpRole {
 public:
  RudpConsole(PollLoop& loop, Recorder& recorder, const std::string& address, const RpConstants& constants,
              RudpConsoleSettings settings, RudpPeerSettings peerSettings = {});
  ~RudpConsole() override;
  RudpConsole(const RudpConsole&) = delete;
  RudpConsole& operator=(const RudpConsole&) = delete;

  RudpPeer& peer() { return *peer_; }
  void setSettings(RudpConsoleSettings settings);
  RudpConsoleSettings settings() const;

  // A console control message; an empty payload takes no counter value. Returns the reliable-UDP
  // counter that carries it.
  uint16_t sendMessage(uint16_t type, std::span<const uint8_t> payload = {},
                       std::optional<uint8_t> subtype = std::nullopt);
  // Frame bytes as they are (header included, nothing encrypted).
  uint16_t sendFrame(std::span<const uint8_t> frame, std::optional<uint8_t> subtype = std::nullopt);

  std::vector<RegistAttempt> registrations() const;
  std::vector<RudpSessionRequest> sessionRequests() const;
  std::vector<RudpControlConnect> controlConnects() const;
  std::vector<RudpClientMessage> clientMessages() const;
  std::vector<RudpSwitchRequest> switchRequests() const;
  std::vector<std::chrono::steady_clock::time_point> heartbeatsSent() const;
  // The session cipher of the last control connect (none before one).
  std::optional<RpCipher> sessionCipher() const;

 private:
  std::optional<std::vector<uint8_t>> answerRequest(RudpExchangeKind kind,
                                                    const std::vector<uint8_t>& request) override;
  void controlBytes(std::span<const uint8_t> bytes) override;

  std::vector<uint8_t> answerRegistration(const std::vector<uint8_t>& request);
  std::vector<uint8_t> answerSession(const std::string& header);
  std::vector<uint8_t> answerControl(const std::string& header);
  uint16_t sendFrameOnLoop(std::vector<uint8_t> frame, std::optional<uint8_t> subtype);  // loop thread
  void scheduleHeartbeat();                                                              // loop thread

  PollLoop& loop_;
  const RpConstants constants_;
  std::unique_ptr<RudpPeer> peer_;

  mutable std::mutex mutex_;  // records and settings; everything else is the loop thread's
  RudpConsoleSettings settings_;
  std::optional<RpCipher> cipher_;
  uint64_t consoleCounter_ = 0;
  uint64_t clientCounter_ = 0;
  std::vector<uint8_t> received_;  // client control bytes not yet a whole frame
  std::vector<RegistAttempt> registrations_;
  std::vector<RudpSessionRequest> sessionRequests_;
  std::vector<RudpControlConnect> controlConnects_;
  std::vector<RudpClientMessage> clientMessages_;
  std::vector<RudpSwitchRequest> switches_;
  std::vector<std::chrono::steady_clock::time_point> heartbeats_;
  std::optional<uint64_t> heartbeatTimer_;  // loop thread
  bool closing_ = false;                    // loop thread
};

}  // namespace sim
