/*
 * Answers discovery searches and records wake-ups over one UDP socket per console port. Each
 * socket hands its datagrams to onDatagram, which parses them, records them and then either
 * updates the console state or replies through the socket the request came in on. The console
 * description, raw answers and recorded lists are shared with the test's thread under one mutex,
 * and the getters return copies.
 */
#include "testing/console_sim/discovery_responder.h"

#include <cerrno>
#include <cstdlib>

namespace sim {

std::optional<std::string> DiscoveryRequest::field(const std::string& key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

DiscoveryRequest parseDiscoveryRequest(const std::vector<uint8_t>& datagram) {
  DiscoveryRequest request;
  std::string text(datagram.begin(), datagram.end());
  // Only one trailing NUL is removed; without this it would end up in the last field's value.
  request.endsWithNul = !text.empty() && text.back() == '\0';
  if (request.endsWithNul) text.pop_back();
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Without a final newline this moves past the end and stops the loop: in "SRCH\na:b" (8 bytes)
    // the second line sets start to 9.
    start = end + 1;
    if (first) {
      request.requestLine = line;
      // With no space in the line, find gives npos and the whole line becomes the method.
      request.method = line.substr(0, line.find(' '));
      first = false;
      continue;
    }
    // Splits at the first colon, so "a:b:c" gives key "a" and value "b:c"; lines without a colon
    // are skipped.
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
      request.fields.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return request;
}

DiscoveryResponder::DiscoveryResponder(PollLoop& loop, Recorder& recorder, const std::string& address,
                                       DiscoveryConsole console)
    : recorder_(recorder), console_(std::move(console)) {
  for (uint16_t port : console_.ports) {
    sockets_.push_back(std::make_unique<UdpResponder>(
        loop, recorder_, faults_, address, port,
        [this](UdpResponder& socket, const Received& d) { onDatagram(socket, d); }));
  }
}

// The socket callbacks capture this, so the sockets go first, while the mutex and lists they use
// still exist.
DiscoveryResponder::~DiscoveryResponder() { sockets_.clear(); }

void DiscoveryResponder::setConsole(DiscoveryConsole console) {
  std::lock_guard lock(mutex_);
  // Sockets are bound only in the constructor, so a new port list would not match them.
  console.ports = console_.ports;
  console_ = std::move(console);
}

DiscoveryConsole DiscoveryResponder::console() const {
  std::lock_guard lock(mutex_);
  return console_;
}

void DiscoveryResponder::setRawAnswers(std::vector<std::string> answers) {
  std::lock_guard lock(mutex_);
  rawAnswers_ = std::move(answers);
}

// Takes mutex_ itself, so it must not be called with the lock held.
std::string DiscoveryResponder::answerText() const {
  std::lock_guard lock(mutex_);
  const DiscoveryConsole& c = console_;
  std::string text = c.ready ? "HTTP/1.1 200 Ok\n" : "HTTP/1.1 620 Server Standby\n";
  auto line = [&](const char* key, const std::string& value) {
    if (!value.empty()) text += std::string(key) + ":" + value + "\n";
  };
  line("host-id", c.hostId);
  line("host-type", c.hostType);
  line("host-name", c.hostName);
  line("host-request-port", c.hostRequestPort);
  line("device-discovery-protocol-version", c.protocolVersion);
  line("system-version", c.systemVersion);
  line("running-app-titleid", c.runningAppTitleId);
  line("running-app-name", c.runningAppName);
  return text;
}

std::vector<DiscoveryRequest> DiscoveryResponder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Wakeup> DiscoveryResponder::wakeups() const {
  std::lock_guard lock(mutex_);
  return wakeups_;
}

void DiscoveryResponder::onDatagram(UdpResponder& socket, const Received& datagram) {
  DiscoveryRequest request = parseDiscoveryRequest(datagram.bytes);
  request.localPort = datagram.localPort;
  request.peerAddress = datagram.peerAddress;
  request.peerPort = datagram.peerPort;

  std::vector<std::string> answers;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (request.method == "WAKEUP") {
      Wakeup wakeup;
      wakeup.credentialText = request.field("user-credential").value_or("");
      wakeup.protocolVersion = request.field("device-discovery-protocol-version").value_or("");
      wakeup.localPort = datagram.localPort;
      const std::string& t = wakeup.credentialText;
      // Digits only, because strtoull would also accept leading spaces, a sign or trailing text.
      if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos) {
        // strtoull sets errno on overflow but does not clear it on success. A number above 64
        // bits, such as 18446744073709551616, leaves credential unset while its text is still
        // recorded.
        errno = 0;
        unsigned long long value = std::strtoull(t.c_str(), nullptr, 10);
        if (errno == 0) wakeup.credential = value;
      }
      wakeups_.push_back(wakeup);
      if (console_.wakeMakesReady) console_.ready = true;
      return;
    }
    if (request.method != "SRCH") return;  // a console ignores what it does not know
    answers = rawAnswers_;
  }
  // The lock is released by now, which answerText needs because std::mutex is not recursive.
  if (answers.empty()) answers.push_back(answerText());
  for (const std::string& answer : answers) {
    socket.reply(datagram, std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  }
}

}  // namespace sim
