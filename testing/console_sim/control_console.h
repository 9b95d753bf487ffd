// The console's end of the control channel, independent of what carries its bytes: it consumes
// the client's bytes in order (`consume`) and produces the console's bytes through a carrier
// (`ControlCarrier`: send and close). A TCP connection on port 9295 is one carrier
// (sim::SessionServer); a reliable-UDP peer can be another, feeding the control messages it
// unwraps as one byte stream.
//
// 1. Connect request: the HTTP header up to its empty line is read and checked for the console's
//    target (800 / 900 / 1000 PS4, 1000100 PS5) and, when the config names it, the codec:
//      - the text's layout: "GET <path> HTTP/1.1", then Host, User-Agent "remoteplay Windows",
//        Connection "keep-alive", Content-Length "0", RP-Auth, RP-Version, RP-Did,
//        RP-ControllerType "3", RP-ClientType "11", RP-OSType, RP-ConPath "1", and for a PS5
//        RP-PadProcNo "3"; targets of 1000 and above RP-StartBitrate; a PS5 RP-StreamingType;
//        in this order and nothing else;
//      - path "/sce/rp/session/ctrl" (800, 900), "/sie/ps4/rp/sess/ctrl" (1000),
//        "/sie/ps5/rp/sess/ctrl" (PS5); RP-Version "8.0", "9.0", "10.0" or "1.0";
//      - Host "<expectHost>:<port>" when expectHost is set;
//      - the encrypted values, each Base64 of the value encrypted with the session's payload
//        cipher at the client's counter: RP-Auth (0) the console's 16-byte regist key, RP-Did (1)
//        32 bytes starting 00 18 00 00 00 07 00 40 00 80 and ending in six zeros, or exactly the
//        config's `expectDeviceId` when it names one (a client given its own id); recorded as
//        decrypted (`ControlConnectRecord::deviceId`),
//        RP-OSType (2) "Win10.0.0" and its NUL, RP-StartBitrate (3) four zero bytes,
//        RP-StreamingType (4) 1, 2 or 3 (codec 0, 1, 2) and three zero bytes.
//    Deviations are listed in the record's `problems`; only a wrong RP-Auth is refused (403).
//    Then the console answers (as the config says: silent, closed, or a status with
//    "RP-Server-Type" — 16 bytes encrypted at the console's counter 0, Base64 — and
//    "RP-Prohibit"), and sends its first messages: the login PIN request when it asks for a PIN,
//    else the session id.
// 2. Messages: 8-byte frames (ctrl_messages.h). The console decrypts each client payload at the
//    client's counter (3 for 8.0 / 9.0, 4 for 10.0, 5 for a PS5 after the connect request; one
//    more for a PS5 on the internet path, whose login PIN uses the counter's low 16 bits minus
//    1) and records type, declared size, plaintext, counter and arrival time. Payloads a type
//    fixes (clientPayload) are compared; a mismatch, e.g. from a wrong counter, is a problem.
//    The login PIN (0x8004) is answered by the script: refused (0x0005 with 1) the first
//    `refusePins` times or when it is not the console's PIN, else accepted (0x0005 with 0),
//    followed by the session id.
// 3. Console messages: send() frames one message at the console's next counter (a payload-less
//    one uses none), sendJoined() puts several in one write (one TCP segment), sendSplit() sends
//    one in two writes with a gap, sendRaw() sends bytes as they are (a header announcing 600
//    bytes, garbage), close() ends the connection. Nothing is sent unless the script or the test
//    says so: a connection held open is silent.
//
//   sim::ControlConfig config;               // a PS5 that sends its session id at once
//   config.registKey = registKey;
//   config.requestPin = true;                // ask for a PIN, refuse the first one, accept "1234"
//   config.pin = "1234";
//   config.refusePins = 1;
//   sim::ControlConsole control(loop, cipher, config);   // the session's payload cipher
//   control.attach({.send = …, .close = …});             // a carrier, on the loop thread
//   control.consume(bytes);                               // the client's bytes, loop thread
//   control.waitFor([&] { return control.clientMessages(sim::ctrl::kFeaturesDone).size() == 1; }, 5s);
//   control.send(sim::ctrl::keyboardOpened("abc"));       // test thread
//
// Methods are safe from any thread except attach/consume/peerClosed (the loop's thread, where
// the carrier is called too). Records are copies. Destroy the console before the loop.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "testing/console_sim/console_tcp_port.h"
#include "testing/console_sim/ctrl_messages.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/regist_server.h"
#include "testing/console_sim/rp_cipher.h"

namespace sim {

// A console's session id: 30 letters and digits.
inline const std::string kDefaultSessionId = "3F9A0C1E7B2D4A6C8E0F1A2B3C4D5E";

struct ControlConfig {
  int32_t target = 1000100;
  Block16 registKey{};                 // RP-Auth must decrypt to these bytes
  std::optional<int32_t> expectCodec;  // PS5: the codec RP-StreamingType must name (0, 1, 2)
  // The device id RP-Did must decrypt to; none: any id of the client's own form.
  std::optional<std::array<uint8_t, 32>> expectDeviceId;
  std::string expectHost;  // Host must be "<expectHost>:<port>"; empty: not checked
  uint16_t port = kConsoleTcpPort;
  bool internetPath = false;  // the client's counters of the reliable-UDP path (see above)

  // The connect answer.
  unsigned silentConnects = 0;  // the first connect requests get no answer (the connection stays)
  bool closeOnConnect = false;  // close instead of answering
  int status = 200;
  std::string statusText = "OK";
  // "RP-Server-Type": 16 bytes, this byte first and zeros after, encrypted at the console's
  // counter 0; none: no header. serverTypeText replaces the value as it is (it uses counter 0
  // only when it is Base64 of exactly 16 bytes, as a client counts it).
  std::optional<uint8_t> serverType = 2;
  std::optional<std::string> serverTypeText;
  std::optional<int> prohibit;  // "RP-Prohibit: <n>"
  HeaderFields extraFields;     // further header lines of the answer

  // After the answer.
  bool requestPin = false;  // 0x0004 first
  std::string pin;          // the PIN accepted (0x8004's payload bytes)
  unsigned refusePins = 0;  // this many PINs are refused whatever they are
  // 0x0033 "J" + the id after the answer (after an accepted PIN when one is asked); none: not sent.
  std::optional<std::string> sessionId = kDefaultSessionId;
  // How long after the answer the first message goes; 0 puts it behind the answer at once (one
  // TCP segment).
  std::chrono::milliseconds firstMessageDelay{0};
};

// What the console made of one connect request.
struct ControlConnectRecord {
  size_t connection = 0;  // the carrier it came on (attach order, from 1)
  std::string header;     // as received, up to and including the empty line
  RequestLine line;
  HeaderFields fields;
  std::optional<Block16> auth;  // decrypted values (none when absent or not Base64)
  std::optional<std::array<uint8_t, 32>> deviceId;
  std::optional<std::vector<uint8_t>> osType;
  std::optional<std::vector<uint8_t>> startBitrate;
  std::optional<std::vector<uint8_t>> streamingType;
  std::optional<int32_t> codec;  // from RP-StreamingType
  std::vector<std::string> problems;
  int answeredStatus = 0;  // 0: not answered (silent or closed)
  std::chrono::steady_clock::time_point at;

  std::optional<std::string> field(const std::string& key) const;
};

// One message of the client.
struct ControlClientMessage {
  size_t connection = 0;
  uint16_t type = 0;
  uint32_t size = 0;                // as the header declares it
  uint16_t reserved = 0;            // header bytes 6 and 7
  std::vector<uint8_t> payload;     // decrypted
  std::optional<uint64_t> counter;  // the client counter it was decrypted at (none: no payload)
  std::string problem;              // empty when it is sound
  std::chrono::steady_clock::time_point at;
};

// One message the console sent.
struct ControlSentMessage {
  size_t connection = 0;
  uint16_t type = 0;
  std::vector<uint8_t> payload;     // plain
  std::optional<uint64_t> counter;  // the console counter it was encrypted at
  std::chrono::steady_clock::time_point at;
};

struct ControlCarrier {
  std::function<void(std::vector<uint8_t> bytes)> send;  // in order, loop thread
  std::function<void()> close;                           // loop thread
};

class ControlConsole {
 public:
  using MessageHook = std::function<void(const ControlClientMessage&)>;

  ControlConsole(PollLoop& loop, const RpCipher& cipher, ControlConfig config);
  ~ControlConsole();
  ControlConsole(const ControlConsole&) = delete;
  ControlConsole& operator=(const ControlConsole&) = delete;

  // Loop thread: a new connection (a previous one still open is closed); returns its number.
  size_t attach(ControlCarrier carrier);
  void consume(std::span<const uint8_t> bytes);
  void peerClosed();  // the client closed the connection
  // Starts the script afresh for a new session (silent connects, PIN refusals); records stay.
  void restartScript();

  // Called on the loop thread with every client message, after it is recorded.
  void setMessageHook(MessageHook hook);
  const ControlConfig& config() const { return config_; }
  const RpCipher& cipher() const { return cipher_; }

  // The console's messages (any thread); false when no connection is open.
  bool send(const ctrl::Message& message);
  bool sendJoined(std::span<const ctrl::Message> messages);
  bool sendSplit(const ctrl::Message& message, size_t firstPart,
                 std::chrono::milliseconds gap = std::chrono::milliseconds(100));
  bool sendRaw(std::vector<uint8_t> bytes);
  void close();

  bool connectionOpen() const;
  bool connected() const;  // the last connect request was answered 200
  size_t connections() const;
  uint64_t consoleCounter() const;  // the counter of the console's next payload
  uint64_t clientCounter() const;   // the counter the client's next payload must use
  std::vector<ControlConnectRecord> connectRequests() const;
  std::vector<ControlClientMessage> clientMessages() const;
  std::vector<ControlClientMessage> clientMessages(uint16_t type) const;
  std::vector<ControlSentMessage> sentMessages() const;
  size_t standbyCount() const;  // go-to-standby messages (0x0050) received
  size_t pinsReceived() const;

  // Waits until done() holds, re-checking on every change of the records; real time.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  // Loop thread:
  void onHeader(const std::string& header);
  void onFrames();
  void handle(ControlClientMessage message);
  void answerConnect(ControlConnectRecord& record);
  void sendFirstMessages();
  std::vector<uint8_t> frame(const ctrl::Message& message);  // at the next counter, recorded
  void emit(std::vector<uint8_t> bytes);
  void closeNow();
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  void changed();

  PollLoop& loop_;
  const RpCipher cipher_;
  const ControlConfig config_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_ (written on the loop thread):
  std::vector<ControlConnectRecord> connects_;
  std::vector<ControlClientMessage> received_;
  std::vector<ControlSentMessage> sent_;
  size_t connection_ = 0;
  bool open_ = false;
  bool connected_ = false;
  uint64_t consoleCounter_ = 0;
  uint64_t clientCounter_ = 0;
  MessageHook hook_;

  // Loop thread only:
  ControlCarrier carrier_;
  std::vector<uint8_t> input_;
  bool headerDone_ = false;
  unsigned silentConnectsLeft_ = 0;
  unsigned refusalsLeft_ = 0;
  bool splitting_ = false;         // a split message's second part is pending
  std::vector<uint8_t> heldBack_;  // sends that wait for it
  std::set<uint64_t> timers_;
  bool stopping_ = false;
};

// The session's payload cipher from the console's nonce and the client's RP key (none for a
// target without session keys).
std::optional<RpCipher> sessionCipher(const RpConstants& constants, int32_t target, const Block16& nonce,
                                      const Block16& rpKey);

}  // namespace sim
