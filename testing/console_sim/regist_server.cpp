/*
 * Answers the search datagrams and HTTP registration requests that a client sends, and keeps an
 * account of the requests for the test to inspect. The network callbacks onSearch and onRequest
 * share the configuration, the attempt list and the search counter with the public accessors,
 * under one mutex. onRequest waits until header and body are complete, copies the configuration
 * and hands both to answerRegistRequest. That function uses no server state: it checks the
 * request, derives the key, decrypts the identity and seals the answer with the same cipher.
 */
#include "testing/console_sim/regist_server.h"

#include <algorithm>
#include <charconv>

#include <openssl/sha.h>

#include "testing/console_sim/text_codec.h"

namespace sim {
namespace {

// Applies while the empty line is still missing: more than 8192 bytes without one are answered
// with 400.
constexpr size_t kMaxHeader = 8192;
// A Content-Length of exactly 65536 is still accepted; 65537 makes the request malformed.
constexpr size_t kMaxBody = 65536;
// Application reasons a console puts in its refusals.
constexpr const char* kReasonInvalidPin = "80108b09";
constexpr const char* kReasonInvalidPsnId = "80108b02";
constexpr const char* kReasonVersionMismatch = "80108b11";

// Targets split at 1000 and 1000000: 900 gives the /sce path, 1000 the ps4 path and 1000100 the
// ps5 path.
std::string expectedPath(int32_t target) {
  if (target < 1000) return "/sce/rp/regist";
  if (target >= 1000000) return "/sie/ps5/rp/sess/rgst";
  return "/sie/ps4/rp/sess/rgst";
}

// A client of 8.0 sends no RP-Version with its registration.
std::optional<std::string> expectedVersion(int32_t target) {
  // An empty text means a target that rpVersionText does not know. Like 800 it yields no
  // expectation, and answerRegistRequest then skips the version check.
  std::string text = rpVersionText(target);
  if (target == 800 || text.empty()) return std::nullopt;
  return text;
}

// What a decrypted identity must look like to be read at all: printable lines ended by CR LF.
bool readableLines(const std::string& text) {
  // The size test must come first: below two characters size() - 2 would wrap round and compare()
  // would throw. An empty text therefore fails, while a bare CR LF passes.
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return false;
  // One byte outside CR, LF and 0x20..0x7e fails the whole text. Decrypting with a wrong key very
  // likely yields such a byte, which is how a wrong PIN is noticed.
  return std::all_of(text.begin(), text.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == '\r' || u == '\n' || (u >= 0x20 && u < 0x7f);
  });
}

// A null appReason leaves RP-Application-Reason out, as for the 400 and 404 answers.
// Content-Length 0 tells the client that no body follows.
std::vector<uint8_t> refusal(int status, const std::string& reason, const char* appReason) {
  HttpAnswer answer{status, reason, {}};
  if (appReason) answer.fields.emplace_back("RP-Application-Reason", appReason);
  answer.fields.emplace_back("Content-Length", "0");
  return httpAnswer(answer, {});
}

}  // namespace

std::string rpVersionText(int32_t target) {
  switch (target) {
    case 800:
      return "8.0";
    case 900:
      return "9.0";
    case 1000:
      return "10.0";
    case 1000100:
      return "1.0";
    default:
      return "";
  }
}

// Adds no Content-Length itself, so the caller has to put one in the fields. The body is appended
// as raw bytes because it may be ciphertext.
std::vector<uint8_t> httpAnswer(const HttpAnswer& answer, std::span<const uint8_t> body) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const auto& [k, v] : answer.fields) text += k + ": " + v + "\r\n";
  text += "\r\n";
  std::vector<uint8_t> out(text.begin(), text.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

HeaderFields RegistConsole::defaultResponseContent() const {
  // Only the Mac, RegistKey and Nickname keys carry the family prefix; the AP- and RP- keys are
  // the same for both.
  const std::string family = isPs5() ? "PS5-" : "PS4-";
  return {
      {"AP-Ssid", apSsid},
      {"AP-Bssid", apBssid},
      {"AP-Key", apKey},
      {"AP-Name", apName},
      {family + "Mac", mac},
      {family + "RegistKey", registKey},
      {family + "Nickname", nickname},
      {"RP-KeyType", rpKeyType},
      {"RP-Key", rpKey},
  };
}

std::optional<std::string> RegistAttempt::field(const std::string& key) const {
  return findField(fields, key);
}

RegistServer::RegistServer(PollLoop& loop, Recorder& recorder, const std::string& address,
                           const RpConstants& constants, RegistConsole console)
    : recorder_(recorder), constants_(constants), console_(std::move(console)) {
  if (console_.openSearchPort) {
    search_ = std::make_unique<UdpResponder>(
        loop, recorder_, searchFaults_, address, kRegistPort,
        [this](UdpResponder& socket, const Received& d) { onSearch(socket, d); });
  }
  if (console_.openRequestPort) {
    ownPort_ = std::make_unique<ConsoleTcpPort>(loop, recorder_, address, kRegistPort);
    // port_ is set for an own and a shared port alike, so the rest of the class need not tell them
    // apart.
    port_ = ownPort_.get();
    port_->setDefaultRoute(requestFaults_, [this](TcpConnection& c) { onRequest(c); });
  }
}

// The shared port is not owned: ownPort_ stays empty, and the port must outlive this server
// because the destructor calls clearDefaultRoute() on it.
RegistServer::RegistServer(PollLoop& loop, Recorder& recorder, ConsoleTcpPort& port,
                           const RpConstants& constants, RegistConsole console)
    : recorder_(recorder), constants_(constants), console_(std::move(console)) {
  if (console_.openSearchPort) {
    search_ = std::make_unique<UdpResponder>(
        loop, recorder_, searchFaults_, port.address(), kRegistPort,
        [this](UdpResponder& socket, const Received& d) { onSearch(socket, d); });
  }
  if (console_.openRequestPort) {
    port_ = &port;
    port_->setDefaultRoute(requestFaults_, [this](TcpConnection& c) { onRequest(c); });
  }
}

// Both handlers capture this, so they are detached before the members they use go away. The route
// is cleared before ownPort_ is reset because port_ may point at that very object.
RegistServer::~RegistServer() {
  search_.reset();
  if (port_) port_->clearDefaultRoute();
  ownPort_.reset();
}

void RegistServer::setConsole(RegistConsole console) {
  std::lock_guard lock(mutex_);
  // The sockets were opened or left closed by the constructor, so the old flags are carried over,
  // and this must happen before console_ is overwritten.
  console.openSearchPort = console_.openSearchPort;
  console.openRequestPort = console_.openRequestPort;
  console_ = std::move(console);
}

RegistConsole RegistServer::console() const {
  std::lock_guard lock(mutex_);
  return console_;
}

std::vector<RegistAttempt> RegistServer::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

size_t RegistServer::searchCount() const {
  std::lock_guard lock(mutex_);
  return searchCount_;
}

void RegistServer::onSearch(UdpResponder& socket, const Received& datagram) {
  std::string answer;
  {
    std::lock_guard lock(mutex_);
    // Counted before any filtering, so datagrams that get no answer are included.
    ++searchCount_;
    if (!console_.answerSearch) return;
    const std::string expected = console_.isPs5() ? "SRC3" : "SRC2";
    // Only the four tag bytes are compared, not the final zero; the size test keeps the comparison
    // inside the datagram. A PS4 console stays silent on SRC3.
    if (datagram.bytes.size() < 4 || !std::equal(expected.begin(), expected.end(), datagram.bytes.begin()))
      return;
    // The appended NUL makes the default answer 5 bytes long. A replacement is sent exactly as
    // given, so it must bring its own final zero.
    answer = console_.searchAnswer.value_or(std::string(console_.isPs5() ? "RES3" : "RES2") + '\0');
  }
  // The answer was copied under the lock, so the mutex is not held while sending.
  socket.reply(datagram, std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
}

// Returns with the input untouched while the request is incomplete, so a later call can parse it
// again from the start. A client that closes early gets its connection closed and leaves no
// attempt behind.
void RegistServer::onRequest(TcpConnection& connection) {
  std::vector<uint8_t>& input = connection.input();
  const std::string_view seen(reinterpret_cast<const char*>(input.data()), input.size());
  const size_t headerEnd = seen.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) {
    if (input.size() > kMaxHeader)
      connection.answer(refusal(400, "Bad Request", nullptr), true);
    else if (connection.peerClosed())
      connection.close();
    return;
  }
  const size_t headerSize = headerEnd + 4;
  const std::string header(seen.substr(0, headerSize));
  const HeaderFields fields = parseHeaderFields(header);
  const std::string lengthText = findField(fields, "Content-Length").value_or("");
  size_t length = 0;
  auto [end, error] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  // The whole text must be a number: "480x" stops before the x and fails on end, an overflowing
  // value fails on error, and a missing field fails as empty.
  const bool lengthValid = !lengthText.empty() && error == std::errc() &&
                           end == lengthText.data() + lengthText.size() && length <= kMaxBody;
  if (lengthValid && input.size() < headerSize + length) {
    if (connection.peerClosed()) connection.close();
    return;  // the body is still on its way
  }

  RegistAttempt attempt;
  // One snapshot serves the whole request, so a setConsole() meanwhile cannot mix two
  // configurations. console() takes mutex_, so it must not be called with the lock held.
  RegistConsole console = this->console();
  std::vector<uint8_t> answer;
  if (!lengthValid) {
    attempt.header = header;
    attempt.requestLine = header.substr(0, header.find("\r\n"));
    attempt.fields = fields;
    attempt.outcome = RegistAttempt::Outcome::Malformed;
    answer = refusal(400, "Bad Request", nullptr);
  } else {
    answer = answerRegistRequest(constants_, console, header, std::span(input).subspan(headerSize, length),
                                 nullptr, attempt);
  }
  // Cleared only now because the body span passed above points into input. Bytes after the
  // declared body are dropped too.
  input.clear();
  {
    // Stored before the answer is sent, so a test that has seen the answer finds the attempt in
    // attempts().
    std::lock_guard lock(mutex_);
    attempts_.push_back(attempt);
  }
  connection.answer(std::move(answer), true);
}

PsnRegistValues makeSyntheticPsnRegistValues(std::string_view seed, std::string localAddress) {
  PsnRegistValues values;
  // The NUL between seed and name keeps pairs apart that would otherwise join to the same text,
  // such as "ab" + "c" and "a" + "bc". The same seed gives the same values on every run.
  auto derive = [&](std::string_view name, Block16& out) {
    std::string input(seed);
    input += '\0';
    input += name;
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
    std::copy(digest, digest + out.size(), out.begin());
  };
  derive("valueA", values.valueA);
  derive("valueB", values.valueB);
  derive("customData1", values.customData1);
  values.localAddress = std::move(localAddress);
  return values;
}

std::vector<uint8_t> answerRegistRequest(const RpConstants& constants, const RegistConsole& console,
                                         const std::string& header, std::span<const uint8_t> body,
                                         const PsnRegistValues* psn, RegistAttempt& a) {
  using Outcome = RegistAttempt::Outcome;
  a.header = header;
  a.requestLine = header.substr(0, header.find("\r\n"));
  a.fields = parseHeaderFields(header);
  a.body.assign(body.begin(), body.end());
  const int32_t target = console.target;
  // Records outcome and status together with building the answer, so the attempt agrees with what
  // the client is sent.
  auto refuse = [&](Outcome outcome, int status, const std::string& reason, const char* appReason) {
    a.outcome = outcome;
    a.answeredStatus = status;
    return refusal(status, reason, appReason);
  };

  if (a.requestLine != "POST " + expectedPath(target) + " HTTP/1.1") {
    return refuse(Outcome::WrongPath, 404, "Not Found", nullptr);
  }
  // A missing RP-Version compares as an empty optional, which differs from the expected text and
  // is refused as well.
  if (auto version = expectedVersion(target); version && a.field("RP-Version") != version) {
    return refuse(Outcome::WrongVersion, 403, "Forbidden", kReasonVersionMismatch);
  }
  if (a.body.size() < kRegistBlockSize) return refuse(Outcome::Malformed, 400, "Bad Request", nullptr);

  // The IV seed travels encoded in the block; the key comes from the console's own PIN.
  const std::vector<uint8_t>& b = a.body;
  if (target >= 1000) {
    // Both positions are five-bit values: 0xE5 & 0x1f is 5, and 0x2F >> 3 is 5. With target at
    // least 1000 they always satisfy the derivation functions, so the optionals below can be
    // dereferenced.
    a.keyPos0 = b[397] & 0x1f;
    a.keyPos1 = b[0] >> 3;
    // The seed is split in the block: bytes 401..408 are its first half and the earlier bytes
    // 199..206 its second.
    std::copy(b.begin() + 401, b.begin() + 409, a.encodedIvSeed.begin());
    std::copy(b.begin() + 199, b.begin() + 207, a.encodedIvSeed.begin() + 8);
    if (psn) {
      a.ivSeed = *decodeIvSeedPsn(constants, target, a.keyPos1, a.encodedIvSeed);
      // customData1 is the block that gets encrypted, with valueA as key and valueB as IV seed.
      a.payloadKey =
          *registKeyFromPsn(constants, target, a.keyPos0, psn->customData1, psn->valueA, psn->valueB);
    } else {
      a.ivSeed = *decodeIvSeed(constants, target, a.keyPos1, a.encodedIvSeed);
      a.payloadKey = *registKeyFromPin(constants, target, a.keyPos0, console.pin);
    }
  } else {
    std::copy(b.begin() + 284, b.begin() + 300, a.encodedIvSeed.begin());
    a.ivSeed = decodeIvSeedPre10(constants, a.encodedIvSeed);
    a.payloadKey = registKeyPre10(constants, console.pin);
  }
  // A client of 8.0 / 9.0 keys its cipher as 9.0 whatever the console speaks.
  const RpCipher cipher(constants, target >= 1000 ? target : 900, a.payloadKey, a.ivSeed);
  // A body of exactly 480 bytes leaves an empty identity, which is not readable and ends as
  // WrongPin.
  const std::vector<uint8_t> identity = cipher.decrypt(0, std::span(b).subspan(kRegistBlockSize));
  a.identity.assign(identity.begin(), identity.end());

  const bool readable = readableLines(a.identity);
  if (readable) {
    // The leading CR LF takes the place of the request line that a full header would start with.
    const HeaderFields identityFields = parseHeaderFields("\r\n" + a.identity);
    a.clientType = findField(identityFields, "Client-Type").value_or("");
    a.accountIdText = findField(identityFields, "Np-AccountId").value_or("");
    a.onlineIdText = findField(identityFields, "Np-Online-Id").value_or("");
  }
  // An override comes after the request has been read, so a test still sees what was sent.
  if (console.answerOverride) {
    // Requests refused above for path, version or size do not get this far and keep their own
    // answer.
    a.outcome = Outcome::Overridden;
    a.answeredStatus = console.answerOverride->status;
    HttpAnswer answer = *console.answerOverride;
    answer.fields.emplace_back("Content-Length", "0");
    return httpAnswer(answer, {});
  }
  if (!readable) return refuse(Outcome::WrongPin, 403, "Forbidden", kReasonInvalidPin);
  const std::string expectedClientType = target >= 1000 ? constants.clientTypeIdText() : "Windows";
  bool identityOk = a.clientType == expectedClientType;
  // An account id, when sent, decides alone; the online id is looked at only without one.
  if (!a.accountIdText.empty()) {
    auto account = parseBase64(a.accountIdText);
    identityOk =
        identityOk && account &&
        std::equal(account->begin(), account->end(), console.accountId.begin(), console.accountId.end());
  } else {
    // The empty test stops a request without an online id from matching a console that has none
    // configured.
    identityOk =
        identityOk && target < 1000 && !console.onlineId.empty() && a.onlineIdText == console.onlineId;
  }
  if (!identityOk) return refuse(Outcome::WrongIdentity, 403, "Forbidden", kReasonInvalidPsnId);

  std::string content;
  for (const auto& [k, v] : console.responseContent.value_or(console.defaultResponseContent())) {
    content += k + ": " + v + "\r\n";
  }
  a.answerContent.assign(content.begin(), content.end());
  a.outcome = Outcome::Registered;
  a.answeredStatus = 200;
  // CFB keeps the length, so the size equals that of the plain content.
  const std::vector<uint8_t> sealed = cipher.encrypt(0, a.answerContent);
  return httpAnswer(
      HttpAnswer{
          200, "OK", {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(sealed.size())}}},
      sealed);
}

}  // namespace sim
