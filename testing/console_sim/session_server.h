// The console's session roles on TCP 9295 of one address (a sim::ConsoleTcpPort shared with the
// registration server): the session request and the control channel over TCP.
//
// Session request ("/sce/rp/session", "/sie/ps4/rp/sess/init", "/sie/ps5/rp/sess/init"): the
// header is read up to its empty line and checked against the exact text a client sends,
//   "GET <path> HTTP/1.1\r\nHost: <address>:9295\r\nUser-Agent: remoteplay Windows\r\n"
//   "Connection: close\r\nContent-Length: 0\r\nRP-Registkey: <hex>\r\nRp-Version: <version>\r\n\r\n"
// with the path of the version it names, the port's own address, and the regist key's bytes
// before its first zero as lower-case hex; deviations are listed in the record's `problems`.
// The answer, then the connection is closed:
//   - the next scripted answer when one is queued (`SessionConsole::answers`, in order), else:
//   - an RP-Version other than the console's: 403 with "RP-Application-Reason: 80108b11" and the
//     console's "RP-Version" (a PS4 of 9.0 answers a 10.0 request so);
//   - a wrong regist key: 403 without a reason; a path not of the version named: 404;
//   - otherwise 200 with "RP-Nonce": Base64 of the console's 16-byte nonce.
// Staying silent: `requestFaults().always({sim::FaultKind::Silent})` (the connection stays open
// unanswered); never accepting: `port.setAccepting(false)` (a full listen backlog); refusing:
// no port on the address at all.
//
// Control ("/sce/rp/session/ctrl", "/sie/ps4/rp/sess/ctrl", "/sie/ps5/rp/sess/ctrl"): every
// connection becomes the carrier of the one sim::ControlConsole (control_console.h), which
// derives nothing itself: the server gives it the session's payload cipher from the console's
// nonce and RP key (sim::deriveSessionKeys). A newer control connection replaces an older one.
// Each 200 answer to a session request starts the control script afresh.
//
//   sim::ConsoleTcpPort port(loop, recorder, address.text());
//   sim::SessionConsole console;                 // a PS5 (1.0)
//   console.registKey = registKey;
//   console.rpKey = rpKey;
//   console.answers = {sim::SessionAnswer::versionMismatch("9.0")};   // then the usual 200
//   sim::SessionServer server(loop, port, constants, console);
//   … the client runs a session against address.text() …
//   server.requests().at(0).outcome;          // what was asked and answered
//   server.control().clientMessages();        // the control channel's records
//
// Safe to call from any thread; records are copies. Destroy before the port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/console_sim/console_tcp_port.h"
#include "testing/console_sim/control_console.h"
#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/regist_server.h"
#include "testing/console_sim/rp_cipher.h"
#include "testing/console_sim/rp_constants_file.h"

namespace sim {

// A scripted answer to one session request.
struct SessionAnswer {
  int status = 200;
  std::string statusText = "OK";
  std::optional<uint32_t> applicationReason;  // "RP-Application-Reason: <hex>"
  std::optional<std::string> version;         // "RP-Version"
  // "RP-Nonce": Base64 of these bytes; none: the console's nonce on a 200, no header otherwise.
  std::optional<std::vector<uint8_t>> nonce;
  bool omitNonce = false;  // no "RP-Nonce" even on a 200

  // 403 with reason 80108b11 and the given server version ("" : no RP-Version header).
  static SessionAnswer versionMismatch(const std::string& serverVersion);
  // 403 (or the status given) with an application reason.
  static SessionAnswer refusal(uint32_t applicationReason, int status = 403);
  // 200 with a nonce of these bytes (15 bytes: one a client must refuse).
  static SessionAnswer withNonce(std::vector<uint8_t> nonce);
};

struct SessionConsole {
  int32_t target = 1000100;  // 1000100 PS5 1.0; 1000, 900, 800 PS4 10.0, 9.0, 8.0
  // The keys registration gave the client (RegistConsole's defaults).
  Block16 registKey = {0x7f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                       0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  Block16 rpKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  std::optional<Block16> nonce;  // none: 16 random bytes, fixed for the server's life
  std::vector<SessionAnswer> answers;
  // After its first 200 answer the port stops accepting (a full backlog, see
  // ConsoleTcpPort::setAccepting), so the control channel's connect gets no answer at all.
  bool holdControlConnect = false;
  // The control channel's script; target, regist key, expected host and port are the server's.
  ControlConfig control;

  bool isPs5() const { return target >= 1000000; }
};

// What the console made of one session request.
struct SessionRequestRecord {
  enum class Outcome { Accepted, VersionMismatch, WrongRegistKey, WrongPath, Scripted, Malformed };

  uint64_t connection = 0;  // the TCP connection (Received::connection)
  std::string header;       // as received, up to and including the empty line
  RequestLine line;
  HeaderFields fields;
  std::string registKeyText;  // "RP-Registkey"
  std::string versionText;    // "Rp-Version" (any case)
  std::vector<std::string> problems;
  Outcome outcome = Outcome::Malformed;
  int answeredStatus = 0;
  std::chrono::steady_clock::time_point at;
};

// The console's answer to one session request whose header (up to and including its empty
// line) is in `record.header`; fills in the record's line, fields, problems, outcome and status.
// `host` is what the Host line must say ("<address>:<port>"); `scripted` answers instead of the
// console's own decision when given. Used on TCP 9295 and by the reliable-UDP console.
std::vector<uint8_t> answerSessionRequest(SessionRequestRecord& record, int32_t target,
                                          const Block16& registKey, const std::string& host,
                                          const Block16& nonce, const std::optional<SessionAnswer>& scripted);

class SessionServer {
 public:
  // Throws std::invalid_argument for a target without session keys (not 800, 900, 1000..).
  SessionServer(PollLoop& loop, ConsoleTcpPort& port, const RpConstants& constants, SessionConsole console);
  ~SessionServer();
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  const SessionConsole& console() const { return console_; }
  const Block16& nonce() const { return nonce_; }
  const RpCipher& cipher() const { return cipher_; }  // the session's payload cipher
  ControlConsole& control() { return *control_; }
  ConsoleTcpPort& port() { return port_; }

  // Appends scripted answers for the next requests.
  void queueAnswer(SessionAnswer answer);
  std::vector<SessionRequestRecord> requests() const;

  // The answers to session requests and the control channel's bytes (connect answer and
  // messages) go through these.
  FaultHooks& requestFaults() { return requestFaults_; }
  FaultHooks& controlFaults() { return controlFaults_; }

  // Waits until done() holds, re-checking on every request; real time.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  void onRequest(TcpConnection& c);  // loop thread
  void onControl(TcpConnection& c);  // loop thread
  std::vector<uint8_t> answer(SessionRequestRecord& record);

  ConsoleTcpPort& port_;
  const SessionConsole console_;
  const Block16 nonce_;
  const RpCipher cipher_;
  FaultHooks requestFaults_;
  FaultHooks controlFaults_;
  std::unique_ptr<ControlConsole> control_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<SessionAnswer> answers_;
  std::vector<SessionRequestRecord> requests_;

  // Loop thread only:
  uint64_t controlConnection_ = 0;  // the connection the control console is attached to

  uint64_t requestRoute_ = 0;
  uint64_t controlRoute_ = 0;
};

}  // namespace sim
