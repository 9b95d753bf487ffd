/*
 * Answers the registration, session and control requests that the peer hands over, and carries the
 * control role's traffic once the channel is open. Registration and session requests are answered
 * from a copy of the settings and recorded under mutex_. A control request is fed to the role,
 * whose writes come back through carry: the first becomes the connect answer, further ones wait
 * for answered(), and later ones go straight to the peer. Incoming channel bytes pass through
 * controlBytes, which picks out the switch message before the role sees it.
 */
#include "testing/console_sim/rudp_console.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "testing/console_sim/text_codec.h"

namespace sim {
namespace {

// Never fails: text that does not parse gives a block of zeros, a short value is padded with zeros
// at the end (8 bytes fill positions 0 to 7), and a long one is cut at 16.
Block16 block16(const std::string& hex) {
  Block16 out{};
  if (auto bytes = parseHex(hex))
    std::copy_n(bytes->begin(), std::min(bytes->size(), out.size()), out.begin());
  return out;
}

}  // namespace

RudpConsole::RudpConsole(PollLoop& loop, Recorder& recorder, const std::string& address,
                         const RpConstants& constants, RudpConsoleSettings settings,
                         RudpPeerSettings peerSettings)
    : RudpConsole(loop, constants, std::move(settings), [&](RudpRole& role) {
        // The reference captures are still alive here, because the delegated constructor calls the
        // maker before it returns. The same holds for the shared-socket constructor.
        return std::make_unique<RudpPeer>(loop, recorder, address, std::move(peerSettings), role);
      }) {}

RudpConsole::RudpConsole(PollLoop& loop, Recorder& recorder, SharedUdpSocket& shared,
                         const RpConstants& constants, RudpConsoleSettings settings,
                         RudpPeerSettings peerSettings)
    : RudpConsole(loop, constants, std::move(settings), [&](RudpRole& role) {
        return std::make_unique<RudpPeer>(loop, recorder, shared, std::move(peerSettings), role);
      }) {}

RudpConsole::RudpConsole(PollLoop& loop, const RpConstants& constants, RudpConsoleSettings settings,
                         const PeerMaker& makePeer)
    : loop_(loop), constants_(constants), settings_(std::move(settings)) {
  const int32_t target = settings_.console.target;
  // The qualified name is needed: the member sessionCipher() hides the free function and would go
  // through control_, which is still null at this point.
  const auto cipher =
      sim::sessionCipher(constants_, target, settings_.nonce, block16(settings_.console.rpKey));
  if (!cipher) throw std::invalid_argument("no session keys for target " + std::to_string(target));
  ControlConfig config = settings_.control;
  config.target = target;
  config.registKey = block16(settings_.console.registKey);
  config.internetPath = true;
  control_ = std::make_unique<ControlConsole>(loop, *cipher, std::move(config));
  // Made after control_, since requests the peer receives end in calls on the role.
  peer_ = makePeer(*this);
  loop_.runSync([] {});  // the loop thread sees control_ and peer_ from here on
}

RudpConsole::~RudpConsole() {
  // Cancelled on the loop thread, where the timer fires, so no heartbeat callback can be running
  // at the same time; closing_ then stops any rearming. The peer goes before the role because its
  // callbacks use control_.
  loop_.runSync([this] {
    closing_ = true;
    if (heartbeatTimer_) loop_.cancel(*heartbeatTimer_);
    heartbeatTimer_.reset();
  });
  peer_.reset();
  control_.reset();
}

void RudpConsole::setSettings(RudpConsoleSettings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

RudpConsoleSettings RudpConsole::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::optional<std::vector<uint8_t>> RudpConsole::answerRequest(RudpExchangeKind kind,
                                                               const std::vector<uint8_t>& request) {
  const std::string text(request.begin(), request.end());
  // The blank line is required for every kind of request, and answerRegistration relies on this
  // check when it searches for it again.
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return httpAnswer({400, "Bad Request", {{"Content-Length", "0"}}}, {});
  switch (kind) {
    case RudpExchangeKind::Registration:
      return answerRegistration(request);
    case RudpExchangeKind::SessionRequest:
      return answerSession(text.substr(0, end + 4));
    case RudpExchangeKind::Control:
      return answerControl(request);
    case RudpExchangeKind::Other:
      break;
  }
  return httpAnswer({404, "Not Found", {{"Content-Length", "0"}}}, {});
}

std::vector<uint8_t> RudpConsole::answerRegistration(const std::vector<uint8_t>& request) {
  const std::string text(request.begin(), request.end());
  const size_t headerSize = text.find("\r\n\r\n") + 4;
  const std::string header = text.substr(0, headerSize);
  const std::string lengthText = findField(parseHeaderFields(header), "Content-Length").value_or("");
  // Stays 0 when the field is absent or not a number, which gives an empty body. The length is
  // also capped at what arrived: a 200-byte header in a 500-byte request with Content-Length 400
  // gives a body of 300 bytes.
  size_t length = 0;
  std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  const auto body = std::span(request).subspan(headerSize, std::min(length, request.size() - headerSize));

  const RudpConsoleSettings settings = this->settings();
  RegistAttempt attempt;
  std::vector<uint8_t> answer =
      answerRegistRequest(constants_, settings.console, header, body, &settings.psn, attempt);
  std::lock_guard lock(mutex_);
  registrations_.push_back(std::move(attempt));
  return answer;
}

std::vector<uint8_t> RudpConsole::answerSession(const std::string& header) {
  const RudpConsoleSettings settings = this->settings();
  SessionRequestRecord record;
  record.header = header;
  record.at = std::chrono::steady_clock::now();
  std::optional<SessionAnswer> scripted;
  std::string host = settings.expectHost;
  {
    std::lock_guard lock(mutex_);
    // The index counts over the console's lifetime and setSettings does not reset it: after two
    // scripted answers, a replacement list is read from its third entry.
    if (sessionAnswersUsed_ < settings_.sessionAnswers.size())
      scripted = settings_.sessionAnswers[sessionAnswersUsed_++];
  }
  if (host.empty()) host = findField(parseHeaderFields(header), "Host").value_or("");
  std::vector<uint8_t> answer = answerSessionRequest(
      record, settings.console.target, block16(settings.console.registKey), host, settings.nonce, scripted);
  // Read now because the record is moved away just below.
  const bool accepted = record.answeredStatus == 200;
  {
    std::lock_guard lock(mutex_);
    sessionRequests_.push_back(std::move(record));
  }
  if (accepted) control_->restartScript();
  return answer;
}

std::optional<std::vector<uint8_t>> RudpConsole::answerControl(const std::vector<uint8_t>& request) {
  // Each connect request (a retry too) is a new connection of the role; only the newest one's
  // close ends the channel with a Finish.
  const uint64_t carrier = ++carriers_;
  // consume is expected to produce the role's writes while connecting_ is set, so that carry
  // collects them instead of sending. If the role writes nothing, the result is empty and the peer
  // sends no reply.
  connecting_ = true;
  connectAnswer_.reset();
  afterAnswer_.clear();
  control_->attach({[this](std::vector<uint8_t> bytes) { carry(std::move(bytes)); },
                    [this, carrier] {
                      // If connect request 1 is retried as request 2, carriers_ is 2, so the late
                      // close of connection 1 is ignored and the new channel stays up.
                      if (carrier == carriers_) peer_->sendFinish();
                    }});
  control_->consume(request);
  connecting_ = false;
  if (connectAnswer_ && settings().heartbeatInterval.count() > 0) scheduleHeartbeat();
  return connectAnswer_;
}

// Runs after the reply has been sent, so the held writes take counters that follow the reply's.
// connecting_ is false by now, which makes carry send them in their original order.
void RudpConsole::answered(RudpExchangeKind kind) {
  if (kind != RudpExchangeKind::Control) return;
  std::vector<std::vector<uint8_t>> writes;
  writes.swap(afterAnswer_);
  for (auto& bytes : writes) carry(std::move(bytes));
}

void RudpConsole::carry(std::vector<uint8_t> bytes) {
  if (connecting_) {
    if (!connectAnswer_) {
      connectAnswer_ = std::move(bytes);
    } else {
      afterAnswer_.push_back(std::move(bytes));
    }
    return;
  }
  uint8_t subtype;
  {
    std::lock_guard lock(mutex_);
    // An override is present only while send or sendRaw runs; the role's own replies use the
    // configured subtype.
    subtype = subtype_.value_or(settings_.controlSubtype);
  }
  peer_->sendControl(bytes, subtype);
}

void RudpConsole::controlBytes(std::span<const uint8_t> bytes) {
  // The switch message: the frame header of an enable-keyboard request with random bytes that
  // do not decrypt to its payload.
  if (bytes.size() == rudp::kSwitchDataSize - 2 &&
      std::equal(rudp::kSwitchBytes.begin(), rudp::kSwitchBytes.end(), bytes.begin())) {
    const auto payload = bytes.subspan(ctrl::kHeaderSize);
    // The cipher keeps no stream state and the role's counter is only read, so this trial
    // decryption disturbs nothing. A real keyboard request falls through to consume, which handles
    // it from the start.
    const bool keyboard = control_->cipher().decrypt(control_->clientCounter(), payload) ==
                          ctrl::clientPayload(ctrl::kEnableKeyboard);
    if (!keyboard) {
      bool answer;
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        switches_.push_back(
            {std::vector<uint8_t>(payload.begin(), payload.end()), std::chrono::steady_clock::now()});
        answer = settings_.answerSwitch;
        hook = switchHook_;
      }
      // Called from a copy with the mutex released, so the hook may use settings(),
      // switchRequests() or onSwitch() without deadlocking.
      if (hook) hook();
      if (answer) control_->send(ctrl::streamSwitchAck());
      return;
    }
  }
  control_->consume(bytes);
}

bool RudpConsole::send(const ctrl::Message& message, std::optional<uint8_t> subtype) {
  bool sent = false;
  // Setting the override, writing and clearing it form one step on the loop thread, so a heartbeat
  // or a reply cannot slip in and go out with this subtype.
  loop_.runSync([&] {
    subtype_ = subtype;
    sent = control_->send(message);
    subtype_.reset();
  });
  return sent;
}

bool RudpConsole::sendRaw(std::vector<uint8_t> bytes, std::optional<uint8_t> subtype) {
  bool sent = false;
  loop_.runSync([&] {
    subtype_ = subtype;
    sent = control_->sendRaw(std::move(bytes));
    subtype_.reset();
  });
  return sent;
}

void RudpConsole::scheduleHeartbeat() {
  if (closing_) return;
  // A retried connect request would otherwise start a second chain of timers beside the first and
  // double the rate.
  if (heartbeatTimer_) loop_.cancel(*heartbeatTimer_);
  heartbeatTimer_ = loop_.after(settings().heartbeatInterval, [this] {
    heartbeatTimer_.reset();
    if (closing_) return;
    // A closed connection only skips the beat; the timer keeps running and beats resume if the
    // channel opens again. The interval is read anew for each round, so setSettings takes effect
    // from the next one.
    if (control_->connectionOpen()) {
      {
        std::lock_guard lock(mutex_);
        heartbeats_.push_back(std::chrono::steady_clock::now());
      }
      control_->send(ctrl::heartbeatRequest());
    }
    scheduleHeartbeat();
  });
}

std::vector<RegistAttempt> RudpConsole::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::vector<SessionRequestRecord> RudpConsole::sessionRequests() const {
  std::lock_guard lock(mutex_);
  return sessionRequests_;
}

void RudpConsole::onSwitch(std::function<void()> hook) {
  // Replacing the hook does not stop a call already under way, which runs on its own copy.
  std::lock_guard lock(mutex_);
  switchHook_ = std::move(hook);
}

std::vector<RudpSwitchRequest> RudpConsole::switchRequests() const {
  std::lock_guard lock(mutex_);
  return switches_;
}

std::vector<std::chrono::steady_clock::time_point> RudpConsole::heartbeatsSent() const {
  std::lock_guard lock(mutex_);
  return heartbeats_;
}

}  // namespace sim
