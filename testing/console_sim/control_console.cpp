/*
 * Plays the console's end of the control channel over one carrier at a time. consume() gathers
 * bytes until the connect header is whole; onHeader decrypts and checks it, and answerConnect
 * replies and sets both cipher counters for the frames that follow. onFrames then cuts and
 * decrypts messages for handle(), which records them and answers PINs. Outgoing messages pass
 * through frame(), which takes the counter, and then emit(), so they must be emitted in the order
 * they were framed. Records, counters and flags are guarded by mutex_, while the carrier, the
 * buffers and the script's state belong to the loop thread.
 */
#include "testing/console_sim/control_console.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "testing/console_sim/text_codec.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeader = 8192;
constexpr std::array<uint8_t, 10> kDeviceIdStart = {0x00, 0x18, 0x00, 0x00, 0x00,
                                                    0x07, 0x00, 0x40, 0x00, 0x80};

bool isPs5(int32_t target) { return target >= 1000000; }

std::string controlPath(int32_t target) {
  if (target == 800 || target == 900) return "/sce/rp/session/ctrl";
  if (isPs5(target)) return "/sie/ps5/rp/sess/ctrl";
  return "/sie/ps4/rp/sess/ctrl";
}

// The header lines in the order the connect request has them.
std::vector<std::string> expectedFieldOrder(int32_t target) {
  // The names are compared as a sequence, so the order of the additions below matters. Target 800
  // has 11 names, 1000 has 12 and 1000100 has 14.
  std::vector<std::string> names = {"Host",          "User-Agent", "Connection", "Content-Length",
                                    "RP-Auth",       "RP-Version", "RP-Did",     "RP-ControllerType",
                                    "RP-ClientType", "RP-OSType",  "RP-ConPath"};
  if (isPs5(target)) names.push_back("RP-PadProcNo");
  if (target >= 1000) names.push_back("RP-StartBitrate");
  if (isPs5(target)) names.push_back("RP-StreamingType");
  return names;
}

uint32_t readBe32(const uint8_t* p) {
  // The bytes are widened before the shift, as a first byte of 0x80 or more would not fit a signed
  // int. 00 00 02 58 gives 600.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::optional<std::string> ControlConnectRecord::field(const std::string& key) const {
  return findField(fields, key);
}

std::optional<RpCipher> sessionCipher(const RpConstants& constants, int32_t target, const Block16& nonce,
                                      const Block16& rpKey) {
  const std::optional<SessionKeys> keys = deriveSessionKeys(constants, target, nonce, rpKey);
  if (!keys) return std::nullopt;
  return RpCipher(constants, target, keys->key, keys->ivSeed);
}

ControlConsole::ControlConsole(PollLoop& loop, const RpCipher& cipher, ControlConfig config)
    : loop_(loop), cipher_(cipher), config_(std::move(config)) {
  // config_ is const, so the script counts down in these copies and restartScript() can fill them
  // again.
  silentConnectsLeft_ = config_.silentConnects;
  refusalsLeft_ = config_.refusePins;
}

ControlConsole::~ControlConsole() {
  // The timers capture this, so they are cancelled on the loop thread, where none of them can be
  // running at the same time. stopping_ keeps after() from adding new ones.
  loop_.runSync([this] {
    stopping_ = true;
    for (uint64_t id : timers_) loop_.cancel(id);
    timers_.clear();
  });
}

size_t ControlConsole::attach(ControlCarrier carrier) {
  // Runs before the lock below is taken, since closeNow() locks mutex_ itself.
  if (carrier_.close) closeNow();
  carrier_ = std::move(carrier);
  // Bytes left from the previous connection must not become part of the new header. The records
  // stay, and the connection number tells them apart.
  input_.clear();
  headerDone_ = false;
  splitting_ = false;
  heldBack_.clear();
  std::lock_guard lock(mutex_);
  open_ = true;
  connected_ = false;
  return ++connection_;
}

void ControlConsole::restartScript() {
  loop_.runSync([this] {
    silentConnectsLeft_ = config_.silentConnects;
    refusalsLeft_ = config_.refusePins;
  });
}

void ControlConsole::setMessageHook(MessageHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void ControlConsole::consume(std::span<const uint8_t> bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  if (!headerDone_) {
    const std::string_view seen(reinterpret_cast<const char*>(input_.data()), input_.size());
    const size_t end = seen.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (input_.size() > kMaxHeader) {
        ControlConnectRecord record;
        record.header = std::string(seen);
        record.problems.push_back("connect request header longer than 8 KiB");
        record.at = Clock::now();
        {
          std::lock_guard lock(mutex_);
          record.connection = connection_;
          connects_.push_back(std::move(record));
        }
        changed();
        closeNow();
      }
      return;
    }
    // Copied before the erase, because seen points into input_.
    const std::string header(seen.substr(0, end + 4));
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(end + 4));
    headerDone_ = true;
    onHeader(header);
  }
  // The same chunk may already hold frames behind the header. They decrypt correctly because
  // onHeader has set the client's counter by now.
  onFrames();
}

void ControlConsole::peerClosed() {
  // Dropped without calling its close, as the connection is already gone. From here send() and its
  // siblings return false.
  carrier_ = {};
  {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  changed();
}

// No check ends the method early, so one record lists all deviations found in a request.
void ControlConsole::onHeader(const std::string& header) {
  ControlConnectRecord record;
  record.header = header;
  record.at = Clock::now();
  if (auto line = parseRequestLine(header)) record.line = *line;
  record.fields = parseHeaderFields(header);
  const int32_t target = config_.target;
  auto problem = [&](std::string text) { record.problems.push_back(std::move(text)); };

  if (record.line.method != "GET" || record.line.version != "HTTP/1.1")
    problem("request line \"" + header.substr(0, header.find("\r\n")) + "\"");
  if (record.line.path != controlPath(target))
    problem("path " + record.line.path + ", expected " + controlPath(target));
  std::vector<std::string> names;
  for (const auto& [k, v] : record.fields) names.push_back(k);
  // A missing, extra, swapped or differently cased name shows up here, as one problem that quotes
  // the order received.
  if (names != expectedFieldOrder(target)) {
    std::string got;
    for (const auto& n : names) got += (got.empty() ? "" : ", ") + n;
    problem("header lines " + got);
  }
  auto expectValue = [&](const std::string& key, const std::string& value) {
    auto v = record.field(key);
    // An absent field is passed over, since the comparison of names above has reported it.
    if (v && *v != value) problem(key + " \"" + *v + "\", expected \"" + value + "\"");
  };
  if (!config_.expectHost.empty())
    expectValue("Host", config_.expectHost + ":" + std::to_string(config_.port));
  expectValue("User-Agent", "remoteplay Windows");
  expectValue("Connection", "keep-alive");
  expectValue("Content-Length", "0");
  expectValue("RP-Version", rpVersionText(target));
  expectValue("RP-ControllerType", "3");
  expectValue("RP-ClientType", "11");
  expectValue("RP-ConPath", "1");
  if (isPs5(target)) expectValue("RP-PadProcNo", "3");

  // The encrypted values, each at its own client counter.
  auto decrypt = [&](const std::string& key, uint64_t counter) -> std::optional<std::vector<uint8_t>> {
    auto text = record.field(key);
    // The counter is fixed for each field and not counted along, so a missing or broken value does
    // not disturb the decryption of the later ones.
    if (!text) return std::nullopt;
    auto cipherText = parseBase64(*text);
    if (!cipherText) {
      problem(key + " is not Base64");
      return std::nullopt;
    }
    return cipher_.decrypt(counter, *cipherText);
  };
  if (auto auth = decrypt("RP-Auth", 0)) {
    // Any other length leaves record.auth empty, which answerConnect treats like a wrong key.
    if (auth->size() == 16) {
      record.auth.emplace();
      std::copy(auth->begin(), auth->end(), record.auth->begin());
    }
    if (!record.auth || *record.auth != config_.registKey) problem("RP-Auth is not the regist key");
  }
  if (auto did = decrypt("RP-Did", 1)) {
    if (did->size() == 32) {
      record.deviceId.emplace();
      std::copy(did->begin(), did->end(), record.deviceId->begin());
    }
    // A value of the wrong length leaves deviceId empty, which differs from any expected id. In
    // the other branch that emptiness must be tested first, because the comparisons after it read
    // the first ten and last six bytes.
    if (config_.expectDeviceId) {
      if (record.deviceId != config_.expectDeviceId) problem("RP-Did is not the expected device id");
    } else if (!record.deviceId || !std::equal(kDeviceIdStart.begin(), kDeviceIdStart.end(), did->begin()) ||
               std::any_of(did->end() - 6, did->end(), [](uint8_t b) { return b != 0; })) {
      problem("RP-Did is not a device id");
    }
  }
  record.osType = decrypt("RP-OSType", 2);
  // sizeof counts the NUL, so 10 bytes are compared. The four-iterator std::equal also compares
  // lengths, and a value without the NUL is a problem.
  static const char kOsType[] = "Win10.0.0";  // with its NUL
  if (record.osType &&
      !std::equal(record.osType->begin(), record.osType->end(), kOsType, kOsType + sizeof kOsType))
    problem("RP-OSType is not \"Win10.0.0\" and its NUL");
  record.startBitrate = decrypt("RP-StartBitrate", 3);
  if (record.startBitrate && *record.startBitrate != std::vector<uint8_t>(4, 0))
    problem("RP-StartBitrate is not four zero bytes");
  record.streamingType = decrypt("RP-StreamingType", 4);
  if (record.streamingType) {
    const auto& s = *record.streamingType;
    // The first byte is the codec plus one: 02 00 00 00 is codec 1.
    if (s.size() == 4 && s[0] >= 1 && s[0] <= 3 && s[1] == 0 && s[2] == 0 && s[3] == 0)
      record.codec = s[0] - 1;
    else
      problem("RP-StreamingType is not a codec");
    if (config_.expectCodec && record.codec != config_.expectCodec)
      problem("RP-StreamingType names codec " + (record.codec ? std::to_string(*record.codec) : "none") +
              ", expected " + std::to_string(*config_.expectCodec));
  }
  answerConnect(record);
}

void ControlConsole::answerConnect(ControlConnectRecord& record) {
  const bool authOk = record.auth && *record.auth == config_.registKey;
  bool silent = false, closing = false;
  // Silence is used up before closeOnConnect is looked at. With silentConnects 2 and
  // closeOnConnect set, two requests go unanswered and the third is closed.
  if (silentConnectsLeft_ > 0) {
    --silentConnectsLeft_;
    silent = true;
  } else if (config_.closeOnConnect) {
    closing = true;
  }
  std::string text;
  uint64_t consoleCounter = 0;
  int status = 0;
  if (!silent && !closing) {
    // A wrong key gives 403 whatever status the config names.
    status = authOk ? config_.status : 403;
    text = "HTTP/1.1 " + std::to_string(status) + " " + (authOk ? config_.statusText : "Forbidden") + "\r\n";
    if (status == 200) {
      if (config_.serverTypeText) {
        text += "RP-Server-Type: " + *config_.serverTypeText + "\r\n";
        auto decoded = parseBase64(*config_.serverTypeText);
        // Only a value that decodes to 16 bytes takes counter 0, which moves the first payload to
        // 1. With other text, or no header at all, that payload uses 0.
        if (decoded && decoded->size() == 16) consoleCounter = 1;
      } else if (config_.serverType) {
        std::vector<uint8_t> plain(16, 0);
        plain[0] = *config_.serverType;
        text += "RP-Server-Type: " + base64Text(cipher_.encrypt(0, plain)) + "\r\n";
        consoleCounter = 1;
      }
      if (config_.prohibit) text += "RP-Prohibit: " + std::to_string(*config_.prohibit) + "\r\n";
    }
    for (const auto& [k, v] : config_.extraFields) text += k + ": " + v + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
  }
  // The client's counter after the request's values (0 to 2, 3, 4 as the target has them).
  const int32_t target = config_.target;
  // Taken from the target and not from the fields received, so an incomplete request is counted
  // like a complete one. Target 1000100 gives 5, or 6 on the internet path.
  const uint64_t clientCounter = 3 + (target >= 1000 ? 1 : 0) + (isPs5(target) ? 1 : 0) +
                                 (isPs5(target) && config_.internetPath ? 1 : 0);
  record.answeredStatus = status;
  {
    // Stored before anything is sent, because the first messages are framed at consoleCounter_.
    std::lock_guard lock(mutex_);
    record.connection = connection_;
    connects_.push_back(record);
    consoleCounter_ = consoleCounter;
    clientCounter_ = clientCounter;
    connected_ = status == 200;
  }
  changed();
  if (closing) {
    closeNow();
    return;
  }
  if (silent) return;
  emit(std::vector<uint8_t>(text.begin(), text.end()));
  if (status != 200) return;
  if (config_.firstMessageDelay.count() > 0) {
    after(config_.firstMessageDelay, [this] { sendFirstMessages(); });
  } else {
    sendFirstMessages();
  }
}

void ControlConsole::sendFirstMessages() {
  // A delayed call may find the connection gone. Framing then would use up a counter and record a
  // message that never left.
  if (!carrier_.send) return;
  // When a PIN is asked for, the session id is left to handle(), which sends it after the right
  // PIN.
  if (config_.requestPin) {
    emit(frame(ctrl::loginPinRequest()));
  } else if (config_.sessionId) {
    emit(frame(ctrl::sessionId(*config_.sessionId)));
  }
}

void ControlConsole::onFrames() {
  while (input_.size() >= ctrl::kHeaderSize) {
    const uint32_t size = readBe32(input_.data());
    // An incomplete frame waits in input_ for more bytes. The subtraction cannot wrap, as the loop
    // condition guarantees a whole header.
    if (input_.size() - ctrl::kHeaderSize < size) return;
    ControlClientMessage message;
    message.size = size;
    message.type = static_cast<uint16_t>((input_[4] << 8) | input_[5]);
    message.reserved = static_cast<uint16_t>((input_[6] << 8) | input_[7]);
    message.at = Clock::now();
    const std::span<const uint8_t> body(input_.data() + ctrl::kHeaderSize, size);
    if (size > 0) {
      uint64_t counter;
      {
        std::lock_guard lock(mutex_);
        // Each payload takes a counter, whatever its type, so an unknown message does not shift
        // the ones after it.
        counter = clientCounter_++;
      }
      // The internet path's login PIN uses the counter's low 16 bits minus one.
      if (message.type == ctrl::kLoginPin && config_.internetPath) counter = (counter & 0xffff) - 1;
      // With the counter at 6 on the internet path, a PIN is decrypted at 5 while clientCounter_
      // still moves on to 7.
      message.counter = counter;
      message.payload = cipher_.decrypt(counter, body);
    }
    // Only now, since body points into input_ until the payload is decrypted.
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(ctrl::kHeaderSize + size));
    handle(std::move(message));
  }
}

void ControlConsole::handle(ControlClientMessage message) {
  if (message.reserved != 0) message.problem = "header bytes 6 and 7 are not zero";
  const std::optional<std::vector<uint8_t>> fixed = ctrl::clientPayload(message.type);
  // There is room for one problem, so a finding here replaces the one about the reserved bytes.
  if (fixed && message.payload != *fixed) {
    message.problem = ctrl::typeName(message.type) + " payload differs from its fixed bytes (wrong counter?)";
  } else if (!fixed && message.type != ctrl::kLoginPin) {
    message.problem = "unknown type " + ctrl::typeName(message.type);
  }
  MessageHook hook;
  {
    std::lock_guard lock(mutex_);
    message.connection = connection_;
    received_.push_back(message);
    // Copied under the lock and called without it, so the hook can use methods that lock mutex_.
    hook = hook_;
  }
  changed();
  if (message.type == ctrl::kLoginPin && carrier_.send) {
    const std::string entered(message.payload.begin(), message.payload.end());
    // A wrong PIN also uses up a refusal. With refusePins 1 and the PIN "1234", the first "1234"
    // is refused and the second accepted; a wrong first entry has the same effect.
    if (refusalsLeft_ > 0 || entered != config_.pin) {
      if (refusalsLeft_ > 0) --refusalsLeft_;
      emit(frame(ctrl::loginResult(1)));
    } else {
      emit(frame(ctrl::loginResult(0)));
      if (config_.sessionId) emit(frame(ctrl::sessionId(*config_.sessionId)));
    }
  }
  // Called after the PIN's answer, so sentMessages() already shows the result.
  if (hook) hook(message);
}

std::vector<uint8_t> ControlConsole::frame(const ctrl::Message& message) {
  ControlSentMessage sent{0, message.type, message.payload, std::nullopt, Clock::now()};
  // The header declares the plain length while the encrypted bytes follow it, so the framing
  // relies on encryption keeping the length.
  std::vector<uint8_t> out = ctrl::header(static_cast<uint32_t>(message.payload.size()), message.type);
  if (!message.payload.empty()) {
    uint64_t counter;
    {
      std::lock_guard lock(mutex_);
      counter = consoleCounter_++;
    }
    sent.counter = counter;
    const std::vector<uint8_t> sealed = cipher_.encrypt(counter, message.payload);
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  {
    std::lock_guard lock(mutex_);
    sent.connection = connection_;
    sent_.push_back(std::move(sent));
  }
  changed();
  return out;
}

void ControlConsole::emit(std::vector<uint8_t> bytes) {
  // Sending now would put these bytes into the middle of the split frame.
  if (splitting_) {
    heldBack_.insert(heldBack_.end(), bytes.begin(), bytes.end());
    return;
  }
  if (carrier_.send) carrier_.send(std::move(bytes));
}

void ControlConsole::closeNow() {
  // Moved out and cleared before close is called, so a call back into this object finds no carrier
  // and cannot close it twice.
  ControlCarrier carrier = std::move(carrier_);
  carrier_ = {};
  splitting_ = false;
  heldBack_.clear();
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    connected_ = false;
  }
  changed();
  if (carrier.close) carrier.close();
}

void ControlConsole::after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (stopping_) return;
  // The id is known only once loop_.after returns, so the task reads it from a shared cell to
  // remove itself from timers_.
  auto id = std::make_shared<uint64_t>(0);
  *id = loop_.after(delay, [this, id, task = std::move(task)] {
    timers_.erase(*id);
    if (!stopping_) task();
  });
  timers_.insert(*id);
}

// Wakes waitFor(). The callers have released mutex_ by then, and new code that adds to the records
// has to call it too.
void ControlConsole::changed() { changed_.notify_all(); }

bool ControlConsole::send(const ctrl::Message& message) {
  return sendJoined(std::span<const ctrl::Message>(&message, 1));
}

bool ControlConsole::sendJoined(std::span<const ctrl::Message> messages) {
  bool sent = false;
  loop_.runSync([&] {
    // Checked before framing, so a failed send uses no counter and leaves no record.
    if (!carrier_.send) return;
    std::vector<uint8_t> bytes;
    for (const ctrl::Message& m : messages) {
      const std::vector<uint8_t> one = frame(m);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    emit(std::move(bytes));
    sent = true;
  });
  return sent;
}

bool ControlConsole::sendSplit(const ctrl::Message& message, size_t firstPart,
                               std::chrono::milliseconds gap) {
  bool sent = false;
  loop_.runSync([&] {
    if (!carrier_.send) return;
    std::vector<uint8_t> bytes = frame(message);
    // The message is encrypted once, as a whole, and only its bytes are divided. A first part
    // longer than the frame is cut to its size.
    firstPart = std::min(firstPart, bytes.size());
    emit(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(firstPart)));
    std::vector<uint8_t> rest(bytes.begin() + static_cast<std::ptrdiff_t>(firstPart), bytes.end());
    // Set after the first part is out, or emit() would hold that part back as well.
    splitting_ = true;
    after(gap, [this, rest = std::move(rest)]() mutable {
      if (!splitting_) return;  // the connection went meanwhile
      // Cleared before the emit below, which would otherwise put the rest back into heldBack_.
      splitting_ = false;
      // Held bytes follow the rest, so the client sees frames in the order of their counters.
      rest.insert(rest.end(), heldBack_.begin(), heldBack_.end());
      heldBack_.clear();
      emit(std::move(rest));
    });
    sent = true;
  });
  return sent;
}

bool ControlConsole::sendRaw(std::vector<uint8_t> bytes) {
  bool sent = false;
  loop_.runSync([&] {
    if (!carrier_.send) return;
    // Bypasses frame(), so the bytes take no counter and do not appear in sentMessages(). They
    // still wait behind a pending split.
    emit(std::move(bytes));
    sent = true;
  });
  return sent;
}

void ControlConsole::close() {
  loop_.runSync([this] {
    // Closing again, or after the client has left, does nothing.
    if (carrier_.close) closeNow();
  });
}

bool ControlConsole::connectionOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool ControlConsole::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

size_t ControlConsole::connections() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

uint64_t ControlConsole::consoleCounter() const {
  std::lock_guard lock(mutex_);
  return consoleCounter_;
}

uint64_t ControlConsole::clientCounter() const {
  std::lock_guard lock(mutex_);
  return clientCounter_;
}

std::vector<ControlConnectRecord> ControlConsole::connectRequests() const {
  std::lock_guard lock(mutex_);
  return connects_;
}

std::vector<ControlClientMessage> ControlConsole::clientMessages() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<ControlClientMessage> ControlConsole::clientMessages(uint16_t type) const {
  std::lock_guard lock(mutex_);
  std::vector<ControlClientMessage> out;
  // Goes through the messages of all connections so far, as attach() does not clear them.
  // standbyCount() and pinsReceived() count the same way, including messages with a problem.
  for (const auto& m : received_) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

std::vector<ControlSentMessage> ControlConsole::sentMessages() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

size_t ControlConsole::standbyCount() const { return clientMessages(ctrl::kGotoBed).size(); }

size_t ControlConsole::pinsReceived() const { return clientMessages(ctrl::kLoginPin).size(); }

bool ControlConsole::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  return waitForChange(mutex_, changed_, done, timeout);
}

}  // namespace sim
