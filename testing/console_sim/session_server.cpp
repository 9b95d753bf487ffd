/*
 * Answers the HTTP request that opens a console session, then passes the control connection that
 * follows to a ControlConsole. Two routes on one shared TCP port split the traffic by exact path.
 * A session request is checked, answered and recorded, and a 200 answer rewinds the control script
 * so that the next control connection starts fresh. The nonce sent in accepted answers is also the
 * one the control cipher is built from, so the two stay paired for the server's lifetime. The
 * mutex guards the queued answers and the recorded requests, which tests may touch while the
 * port's callbacks run.
 */
#include "testing/console_sim/session_server.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "testing/console_sim/text_codec.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxHeader = 8192;

// The session path a client uses with the version it names.
std::optional<std::string> sessionPathFor(const std::string& version) {
  // Two versions share one path, so the path alone does not identify the version. An unlisted
  // version gives no path, and an empty optional compares unequal to every string, so the path
  // checks below fail for it.
  if (version == "8.0" || version == "9.0") return "/sce/rp/session";
  if (version == "10.0") return "/sie/ps4/rp/sess/init";
  if (version == "1.0") return "/sie/ps5/rp/sess/init";
  return std::nullopt;
}

bool isSessionPath(const std::string& path) {
  return path == "/sce/rp/session" || path == "/sie/ps4/rp/sess/init" || path == "/sie/ps5/rp/sess/init";
}

// Whole paths are compared because "/sce/rp/session" is a prefix of "/sce/rp/session/ctrl"; prefix
// matching would let the session route claim control requests.
bool isControlPath(const std::string& path) {
  return path == "/sce/rp/session/ctrl" || path == "/sie/ps4/rp/sess/ctrl" || path == "/sie/ps5/rp/sess/ctrl";
}

// The key's text ends at its first zero byte: a block starting 0x12 0x34 0x00 contributes two
// bytes, one without zeros contributes its full size, and one starting with zero gives an empty
// span.
std::string registKeyHex(const Block16& key) {
  size_t length = 0;
  while (length < key.size() && key[length] != 0) ++length;
  return hexText(std::span(key.data(), length));
}

Block16 chooseNonce(const std::optional<Block16>& given) {
  if (given) return *given;
  Block16 nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    throw std::runtime_error("no random bytes for the console's nonce");
  return nonce;
}

// Runs in the constructor's initializer list, so a target without session keys makes construction
// throw before any route is registered.
RpCipher makeCipher(const RpConstants& constants, int32_t target, const Block16& nonce,
                    const Block16& rpKey) {
  std::optional<RpCipher> cipher = sessionCipher(constants, target, nonce, rpKey);
  if (!cipher) throw std::invalid_argument("no session keys for target " + std::to_string(target));
  return *cipher;
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

SessionAnswer SessionAnswer::versionMismatch(const std::string& serverVersion) {
  SessionAnswer a = refusal(0x80108b11);
  if (!serverVersion.empty()) a.version = serverVersion;
  return a;
}

SessionAnswer SessionAnswer::refusal(uint32_t applicationReason, int status) {
  SessionAnswer a;
  a.status = status;
  a.statusText = status == 403 ? "Forbidden" : "Error";
  a.applicationReason = applicationReason;
  return a;
}

SessionAnswer SessionAnswer::withNonce(std::vector<uint8_t> nonce) {
  SessionAnswer a;
  a.nonce = std::move(nonce);
  return a;
}

// The cipher is derived from nonce_, so nonce_ must stay declared before cipher_ in the class:
// members are initialized in declaration order.
SessionServer::SessionServer(PollLoop& loop, ConsoleTcpPort& port, const RpConstants& constants,
                             SessionConsole console)
    : port_(port),
      console_(std::move(console)),
      nonce_(chooseNonce(console_.nonce)),
      cipher_(makeCipher(constants, console_.target, nonce_, console_.rpKey)) {
  // Target, key, host and port in the control settings are overwritten, so both halves of the
  // session expect the same values whatever the caller put there.
  ControlConfig control = console_.control;
  control.target = console_.target;
  control.registKey = console_.registKey;
  control.expectHost = port.address();
  control.port = port.port();
  // Must exist before the routes are added, because their callbacks use it.
  control_ = std::make_unique<ControlConsole>(loop, cipher_, std::move(control));
  answers_.assign(console_.answers.begin(), console_.answers.end());
  requestRoute_ = port_.addRoute([](const RequestLine& line) { return isSessionPath(line.path); },
                                 requestFaults_, [this](TcpConnection& c) { onRequest(c); });
  controlRoute_ = port_.addRoute([](const RequestLine& line) { return isControlPath(line.path); },
                                 controlFaults_, [this](TcpConnection& c) { onControl(c); });
}

SessionServer::~SessionServer() {
  // The routes go before control_, since their callbacks capture this server and use that object.
  port_.removeRoute(requestRoute_);
  port_.removeRoute(controlRoute_);
  control_.reset();
}

void SessionServer::queueAnswer(SessionAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<SessionRequestRecord> SessionServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool SessionServer::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  return waitForChange(mutex_, changed_, done, timeout);
}

void SessionServer::onRequest(TcpConnection& c) {
  std::vector<uint8_t>& input = c.input();
  const std::string_view seen(reinterpret_cast<const char*>(input.data()), input.size());
  const size_t end = seen.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // The limit applies only while the blank line is missing: 8192 unfinished bytes still wait for
    // more, 8193 are answered 400.
    if (input.size() > kMaxHeader) {
      SessionRequestRecord record;
      record.connection = c.id();
      record.header = std::string(seen);
      record.problems.push_back("header longer than 8 KiB");
      record.answeredStatus = 400;
      record.at = Clock::now();
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(record));
      }
      changed_.notify_all();
      c.answer(bytesOf("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"), true);
    } else if (c.peerClosed()) {
      c.close();
    }
    return;
  }
  SessionRequestRecord record;
  record.connection = c.id();
  // The four added characters keep the closing blank line, which the exact text comparison
  // expects.
  record.header = std::string(seen.substr(0, end + 4));
  record.at = Clock::now();
  // This invalidates the view into the input, so the header has to be copied first. Bytes after
  // the blank line are dropped too.
  input.clear();
  std::vector<uint8_t> bytes = answer(record);
  const bool accepted = record.answeredStatus == 200;
  {
    std::lock_guard lock(mutex_);
    // Stored after the answer is built, so a waiting test sees the outcome, problems and status
    // already filled in.
    requests_.push_back(record);
  }
  changed_.notify_all();
  // Done before the answer goes out, so the script is rewound before the client can react by
  // opening its control connection.
  if (accepted) control_->restartScript();
  c.answer(std::move(bytes), true);
  if (accepted && console_.holdControlConnect) port_.setAccepting(false);
}

std::vector<uint8_t> SessionServer::answer(SessionRequestRecord& r) {
  std::optional<SessionAnswer> scripted;
  {
    // The lock covers only taking the answer from the queue. Each queued answer serves one
    // complete request, even a malformed one.
    std::lock_guard lock(mutex_);
    if (!answers_.empty()) {
      scripted = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  return answerSessionRequest(r, console_.target, console_.registKey,
                              port_.address() + ":" + std::to_string(port_.port()), nonce_, scripted);
}

// Problems and outcome are independent: each deviation is noted in the record, even when a
// scripted answer decides the reply or the request is accepted.
std::vector<uint8_t> answerSessionRequest(SessionRequestRecord& r, int32_t target, const Block16& registKey,
                                          const std::string& host, const Block16& nonce,
                                          const std::optional<SessionAnswer>& scripted) {
  using Outcome = SessionRequestRecord::Outcome;
  if (auto line = parseRequestLine(r.header)) r.line = *line;
  r.fields = parseHeaderFields(r.header);
  r.registKeyText = findField(r.fields, "RP-Registkey", true).value_or("");
  r.versionText = findField(r.fields, "Rp-Version", true).value_or("");
  const std::string ours = rpVersionText(target);
  const std::string expectedKey = registKeyHex(registKey);

  // The exact text a client sends for the version it names.
  const std::string expected =
      "GET " + sessionPathFor(r.versionText).value_or("<path>") + " HTTP/1.1\r\nHost: " + host +
      "\r\nUser-Agent: remoteplay Windows\r\nConnection: close\r\nContent-Length: 0\r\n"
      "RP-Registkey: " +
      expectedKey + "\r\nRp-Version: " + r.versionText + "\r\n\r\n";
  if (r.header != expected)
    r.problems.push_back("request text \"" + r.header + "\", expected \"" + expected + "\"");
  if (r.registKeyText != expectedKey)
    r.problems.push_back("RP-Registkey \"" + r.registKeyText + "\", expected \"" + expectedKey + "\"");
  if (sessionPathFor(r.versionText) != r.line.path)
    r.problems.push_back("path " + r.line.path + " for version \"" + r.versionText + "\"");

  SessionAnswer a;
  // The first matching case wins: script, version, key, then path. If the console's version is
  // "10.0", a request naming "9.0" with a wrong key counts as a version mismatch.
  if (scripted) {
    a = *scripted;
    r.outcome = Outcome::Scripted;
  } else if (r.versionText != ours) {
    a = SessionAnswer::versionMismatch(ours);
    r.outcome = Outcome::VersionMismatch;
  } else if (r.registKeyText != expectedKey) {
    a.status = 403;
    a.statusText = "Forbidden";
    r.outcome = Outcome::WrongRegistKey;
  } else if (sessionPathFor(r.versionText) != r.line.path) {
    a.status = 404;
    a.statusText = "Not Found";
    r.outcome = Outcome::WrongPath;
  } else {
    r.outcome = Outcome::Accepted;
  }
  // The caller judges acceptance by this status, so a scripted 200 also restarts the control
  // script.
  r.answeredStatus = a.status;
  std::string text = "HTTP/1.1 " + std::to_string(a.status) + " " + a.statusText + "\r\n";
  if (a.applicationReason) {
    // A 32-bit value needs at most eight hex digits and a terminator. 0x80108b11 is written as
    // "80108b11", without a prefix.
    char reason[16];
    std::snprintf(reason, sizeof reason, "%x", *a.applicationReason);
    text += std::string("RP-Application-Reason: ") + reason + "\r\n";
  }
  if (a.version) text += "RP-Version: " + *a.version + "\r\n";
  if (!a.omitNonce) {
    // A scripted nonce is sent with any status but does not change the cipher, which keeps using
    // the server's own nonce. Without one, only a 200 carries a nonce.
    if (a.nonce) {
      text += "RP-Nonce: " + base64Text(*a.nonce) + "\r\n";
    } else if (a.status == 200) {
      text += "RP-Nonce: " + base64Text(nonce) + "\r\n";
    }
  }
  text += "Content-Length: 0\r\n\r\n";
  return bytesOf(text);
}

void SessionServer::onControl(TcpConnection& c) {
  const uint64_t id = c.id();
  // Tracks the highest connection number seen. With 7 current, 5 is closed and 9 takes over with a
  // new carrier; further input on 7 goes straight to the console.
  if (id != controlConnection_) {
    if (id < controlConnection_) {  // an older connection of a replaced carrier
      c.close();
      return;
    }
    controlConnection_ = id;
    ControlCarrier carrier;
    // Captures the number instead of the connection reference, since the carrier outlives this
    // call and the connection may be gone when it sends.
    carrier.send = [this, id](std::vector<uint8_t> bytes) {
      port_.withConnection(id,
                           [&](TcpConnection& connection) { connection.answer(std::move(bytes), false); });
    };
    carrier.close = [this, id] {
      port_.withConnection(id, [](TcpConnection& connection) { connection.finish(); });
    };
    control_->attach(std::move(carrier));
  }
  std::vector<uint8_t> input;
  // Takes the bytes out of the connection, so the next call sees only new ones.
  input.swap(c.input());
  if (!input.empty()) control_->consume(input);
  // Reported last, so bytes that arrived together with the close are still consumed.
  if (c.peerClosed()) control_->peerClosed();
}

}  // namespace sim
