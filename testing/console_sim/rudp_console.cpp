#include "testing/console_sim/rudp_console.h"

#include <algorithm>
#include <charconv>

#include "testing/console_sim/text_codec.h"

namespace sim {
namespace {

constexpr size_t kFrameHeaderSize = 8;
constexpr size_t kMaxFrame = 65536;  // a client frame announcing more is garbage
// What an enable-keyboard request carries (the switch message shares its frame header).
constexpr std::array<uint8_t, 16> kEnableKeyboard = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0xAE,
                                                     0,    0,    0,    0,    0,    0,    0,    0};

std::string sessionPath(int32_t target) {
  if (target == 800 || target == 900) return "/sce/rp/session";
  if (target > 999999) return "/sie/ps5/rp/sess/init";
  return "/sie/ps4/rp/sess/init";
}

std::string controlPath(int32_t target) {
  if (target == 800 || target == 900) return "/sce/rp/session/ctrl";
  if (target > 999999) return "/sie/ps5/rp/sess/ctrl";
  return "/sie/ps4/rp/sess/ctrl";
}

// The value of the client's first control message after its connect.
uint64_t firstClientCounter(int32_t target) {
  if (target > 999999) return 6;  // five connect values, one more on the internet path
  if (target >= 1000) return 4;
  return 3;
}

Block16 block16(const std::string& hex) {
  Block16 out{};
  if (auto bytes = parseHex(hex))
    std::copy_n(bytes->begin(), std::min(bytes->size(), out.size()), out.begin());
  return out;
}

std::vector<uint8_t> frame(uint16_t type, std::span<const uint8_t> payload) {
  const auto size = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> out = {static_cast<uint8_t>(size >> 24),
                              static_cast<uint8_t>(size >> 16),
                              static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size),
                              static_cast<uint8_t>(type >> 8),
                              static_cast<uint8_t>(type),
                              0,
                              0};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

RudpConsole::RudpConsole(PollLoop& loop, Recorder& recorder, const std::string& address,
                         const RpConstants& constants, RudpConsoleSettings settings,
                         RudpPeerSettings peerSettings)
    : loop_(loop), constants_(constants), settings_(std::move(settings)) {
  RudpRole& role = *this;
  peer_ = std::make_unique<RudpPeer>(loop, recorder, address, std::move(peerSettings), role);
  loop_.runSync([] {});  // the loop thread sees peer_ from here on
}

RudpConsole::~RudpConsole() {
  loop_.runSync([this] {
    closing_ = true;
    if (heartbeatTimer_) loop_.cancel(*heartbeatTimer_);
    heartbeatTimer_.reset();
  });
  peer_.reset();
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
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return httpAnswer({400, "Bad Request", {{"Content-Length", "0"}}}, {});
  const std::string header = text.substr(0, end + 4);
  switch (kind) {
    case RudpExchangeKind::Registration:
      return answerRegistration(request);
    case RudpExchangeKind::SessionRequest:
      return answerSession(header);
    case RudpExchangeKind::Control:
      return answerControl(header);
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
  const int32_t target = settings.console.target;
  RudpSessionRequest record;
  record.requestLine = header.substr(0, header.find("\r\n"));
  record.fields = parseHeaderFields(header);
  if (record.requestLine != "GET " + sessionPath(target) + " HTTP/1.1") {
    record.problems.push_back("request line " + record.requestLine);
  }
  const Block16 registKey = block16(settings.console.registKey);
  const auto keyEnd = std::find(registKey.begin(), registKey.end(), uint8_t{0});
  const std::string keyText = hexText(std::span(registKey.begin(), keyEnd));
  if (findField(record.fields, "RP-Registkey") != keyText) record.problems.push_back("RP-Registkey");
  if (findField(record.fields, "Rp-Version") != rpVersionText(target))
    record.problems.push_back("Rp-Version");
  if (!findField(record.fields, "Host")) record.problems.push_back("no Host");
  {
    std::lock_guard lock(mutex_);
    sessionRequests_.push_back(record);
  }
  if (settings.sessionAnswer) return httpAnswer(*settings.sessionAnswer, {});
  return httpAnswer({200,
                     "OK",
                     {{"RP-Nonce", base64Text(settings.nonce)},
                      {"RP-Version", rpVersionText(target)},
                      {"Content-Length", "0"}}},
                    {});
}

std::vector<uint8_t> RudpConsole::answerControl(const std::string& header) {
  const RudpConsoleSettings settings = this->settings();
  const int32_t target = settings.console.target;
  const Block16 rpKey = block16(settings.console.rpKey);
  const Block16 registKey = block16(settings.console.registKey);
  const auto keys = deriveSessionKeys(constants_, target, settings.nonce, rpKey);
  RudpControlConnect record;
  record.requestLine = header.substr(0, header.find("\r\n"));
  record.fields = parseHeaderFields(header);
  if (record.requestLine != "GET " + controlPath(target) + " HTTP/1.1") {
    record.problems.push_back("request line " + record.requestLine);
  }
  if (findField(record.fields, "RP-Version") != rpVersionText(target))
    record.problems.push_back("RP-Version");

  std::optional<RpCipher> cipher;
  if (keys) cipher.emplace(constants_, target, keys->key, keys->ivSeed);
  HttpAnswer answer = settings.controlAnswer.value_or(HttpAnswer{200, "OK", {}});
  uint64_t consoleCounter = 0;
  if (cipher) {
    if (auto auth = parseBase64(findField(record.fields, "RP-Auth").value_or(""))) {
      const auto plain = cipher->decrypt(0, *auth);
      record.authMatches = std::equal(plain.begin(), plain.end(), registKey.begin(), registKey.end());
    }
    if (auto did = parseBase64(findField(record.fields, "RP-Did").value_or(""))) {
      record.deviceId = cipher->decrypt(1, *did);
    }
    if (settings.serverType && !settings.controlAnswer) {
      answer.fields.emplace_back("RP-Server-Type",
                                 base64Text(cipher->encrypt(consoleCounter++, *settings.serverType)));
    }
  }
  if (settings.prohibit && !settings.controlAnswer) answer.fields.emplace_back("RP-Prohibit", "1");
  if (!settings.controlAnswer) answer.fields.emplace_back("Content-Length", "0");
  {
    std::lock_guard lock(mutex_);
    controlConnects_.push_back(std::move(record));
    cipher_ = cipher;
    consoleCounter_ = consoleCounter;
    clientCounter_ = firstClientCounter(target);
    received_.clear();
  }
  if (settings.heartbeatInterval.count() > 0) scheduleHeartbeat();
  return httpAnswer(answer, {});
}

void RudpConsole::controlBytes(std::span<const uint8_t> bytes) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<uint8_t> switchAnswer;
  {
    std::lock_guard lock(mutex_);
    // The switch message: the frame header of an enable-keyboard request with random bytes that
    // do not decrypt to its payload.
    if (received_.empty() && bytes.size() == rudp::kSwitchDataSize - 2 &&
        std::equal(rudp::kSwitchBytes.begin(), rudp::kSwitchBytes.end(), bytes.begin())) {
      const auto payload = bytes.subspan(kFrameHeaderSize);
      const bool keyboard =
          cipher_ && std::ranges::equal(cipher_->decrypt(clientCounter_, payload), kEnableKeyboard);
      if (!keyboard) {
        switches_.push_back({std::vector<uint8_t>(payload.begin(), payload.end()), now});
        if (settings_.answerSwitch) switchAnswer = frame(kCtrlSwitchAck, {});
        bytes = {};
      }
    }
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    while (received_.size() >= kFrameHeaderSize) {
      const uint32_t size = static_cast<uint32_t>(received_[0]) << 24 |
                            static_cast<uint32_t>(received_[1]) << 16 |
                            static_cast<uint32_t>(received_[2]) << 8 | received_[3];
      if (size > kMaxFrame) {
        received_.clear();
        break;
      }
      if (received_.size() < kFrameHeaderSize + size) break;
      RudpClientMessage message;
      message.type = static_cast<uint16_t>(received_[4] << 8 | received_[5]);
      message.at = now;
      const auto payload = std::span(received_).subspan(kFrameHeaderSize, size);
      if (!payload.empty()) {
        // A login PIN on this path is encrypted at the counter's low 16 bits minus one.
        const uint64_t counter = message.type == kCtrlLoginPin
                                     ? static_cast<uint64_t>(clientCounter_ & 0xFFFF) - 1
                                     : clientCounter_;
        ++clientCounter_;
        message.counter = counter;
        message.payload = cipher_ ? cipher_->decrypt(counter, payload)
                                  : std::vector<uint8_t>(payload.begin(), payload.end());
      }
      clientMessages_.push_back(std::move(message));
      received_.erase(received_.begin(), received_.begin() + static_cast<ptrdiff_t>(kFrameHeaderSize + size));
    }
  }
  if (!switchAnswer.empty()) sendFrameOnLoop(std::move(switchAnswer), std::nullopt);
}

uint16_t RudpConsole::sendFrameOnLoop(std::vector<uint8_t> bytes, std::optional<uint8_t> subtype) {
  uint8_t kind;
  {
    std::lock_guard lock(mutex_);
    kind = subtype.value_or(settings_.controlSubtype);
  }
  return peer_->sendControl(bytes, kind);
}

uint16_t RudpConsole::sendMessage(uint16_t type, std::span<const uint8_t> payload,
                                  std::optional<uint8_t> subtype) {
  uint16_t counter = 0;
  loop_.runSync([&] {
    std::vector<uint8_t> sealed(payload.begin(), payload.end());
    {
      std::lock_guard lock(mutex_);
      if (!payload.empty()) {
        if (cipher_) sealed = cipher_->encrypt(consoleCounter_, payload);
        ++consoleCounter_;
      }
    }
    counter = sendFrameOnLoop(frame(type, sealed), subtype);
  });
  return counter;
}

uint16_t RudpConsole::sendFrame(std::span<const uint8_t> bytes, std::optional<uint8_t> subtype) {
  uint16_t counter = 0;
  loop_.runSync(
      [&] { counter = sendFrameOnLoop(std::vector<uint8_t>(bytes.begin(), bytes.end()), subtype); });
  return counter;
}

void RudpConsole::scheduleHeartbeat() {
  if (closing_) return;
  if (heartbeatTimer_) loop_.cancel(*heartbeatTimer_);
  std::chrono::milliseconds interval;
  {
    std::lock_guard lock(mutex_);
    interval = settings_.heartbeatInterval;
  }
  heartbeatTimer_ = loop_.after(interval, [this] {
    heartbeatTimer_.reset();
    if (closing_) return;
    {
      std::lock_guard lock(mutex_);
      heartbeats_.push_back(std::chrono::steady_clock::now());
    }
    sendFrameOnLoop(frame(kCtrlHeartbeatRequest, {}), std::nullopt);
    scheduleHeartbeat();
  });
}

std::vector<RegistAttempt> RudpConsole::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::vector<RudpSessionRequest> RudpConsole::sessionRequests() const {
  std::lock_guard lock(mutex_);
  return sessionRequests_;
}

std::vector<RudpControlConnect> RudpConsole::controlConnects() const {
  std::lock_guard lock(mutex_);
  return controlConnects_;
}

std::vector<RudpClientMessage> RudpConsole::clientMessages() const {
  std::lock_guard lock(mutex_);
  return clientMessages_;
}

std::vector<RudpSwitchRequest> RudpConsole::switchRequests() const {
  std::lock_guard lock(mutex_);
  return switches_;
}

std::vector<std::chrono::steady_clock::time_point> RudpConsole::heartbeatsSent() const {
  std::lock_guard lock(mutex_);
  return heartbeats_;
}

std::optional<RpCipher> RudpConsole::sessionCipher() const {
  std::lock_guard lock(mutex_);
  return cipher_;
}

}  // namespace sim
