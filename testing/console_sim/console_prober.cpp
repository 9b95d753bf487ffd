/*
 * Incoming datagrams and timed rounds meet here over state kept under mutex_. A socket's handler
 * passes each datagram to onDatagram(), which records it, decides on answers and notes the first
 * response carrying the console's request id; round() re-arms itself until such a response or the
 * last round ends it. Both gather their data under the lock and transmit through send() after
 * releasing it, because send() takes mutex_ itself. changed() then wakes waitFor() to test its
 * condition again.
 */
#include "testing/console_sim/console_prober.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <utility>

namespace sim {

// Delegation completes the object before this body runs, so when openSocket() throws, the
// destructor still runs and cleans up.
ConsoleProber::ConsoleProber(PollLoop& loop, Recorder& recorder, const std::string& address, uint16_t port,
                             ProberOptions options)
    : ConsoleProber(loop, recorder, address, std::move(options)) {
  openSocket(port);
}

ConsoleProber::ConsoleProber(PollLoop& loop, Recorder& recorder, SharedUdpSocket& shared,
                             ProberOptions options)
    : ConsoleProber(loop, recorder, shared.address(), std::move(options)) {
  std::lock_guard lock(mutex_);
  sockets_.push_back(std::make_unique<UdpResponder>(
      loop_, recorder_, faults_, shared,
      [](const Received& datagram) { return isProbeShaped(datagram.bytes); },
      [this](UdpResponder&, const Received& datagram) { onDatagram(0, datagram); }));
}

ConsoleProber::ConsoleProber(PollLoop& loop, Recorder& recorder, const std::string& address,
                             ProberOptions options)
    : loop_(loop), recorder_(recorder), address_(address), options_(std::move(options)) {
  if (options_.requestId) {
    requestId_ = *options_.requestId;
  } else if (RAND_bytes(requestId_.data(), static_cast<int>(requestId_.size())) != 1) {
    throw std::runtime_error("no random bytes for the console's request id");
  }
}

ConsoleProber::~ConsoleProber() {
  {
    // Set before anything is torn down, so that send() turns back instead of fetching a pointer to
    // a socket about to be destroyed.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  stopProbing();
  // Each socket stops reading (after a handler that runs) before it closes.
  std::vector<std::unique_ptr<UdpResponder>> sockets;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so the sockets are destroyed without mutex_: a handler being waited for may
    // itself need mutex_ in onDatagram(), and neither side would get on.
    sockets.swap(sockets_);
  }
  sockets.clear();
}

uint16_t ConsoleProber::port(size_t socket) const {
  std::lock_guard lock(mutex_);
  return sockets_.at(socket)->port();
}

size_t ConsoleProber::openSocket(uint16_t port) {
  std::lock_guard lock(mutex_);
  const size_t index = sockets_.size();
  // Datagrams can arrive before the socket is in the list; the handler only needs its index.
  sockets_.push_back(std::make_unique<UdpResponder>(
      loop_, recorder_, faults_, address_, port,
      [this, index](UdpResponder&, const Received& datagram) { onDatagram(index, datagram); }));
  return index;
}

ProbeRequestId ConsoleProber::requestId() const {
  std::lock_guard lock(mutex_);
  return requestId_;
}

ProberOptions ConsoleProber::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

// The callback runs under mutex_, which is not recursive, so it must call no locking method of
// this prober. Clearing requestId keeps the id in use.
void ConsoleProber::configure(const std::function<void(ProberOptions&)>& change) {
  std::lock_guard lock(mutex_);
  change(options_);
  if (options_.requestId) requestId_ = *options_.requestId;
}

void ConsoleProber::setClientIds(const ProbeHashedId& hashedId, uint16_t sid) {
  configure([&](ProberOptions& o) {
    o.ids.clientHashedId = hashedId;
    o.ids.clientSid = sid;
  });
}

void ConsoleProber::silent() {
  // The options change first, so a probe() slipping in before stopProbing() gets no rounds.
  // Requests already held stay held, since their release requires AfterOwnAnswered.
  configure([](ProberOptions& o) {
    o.sendRequests = false;
    o.answer = ProbeAnswer::Ignore;
  });
  stopProbing();
}

std::vector<uint8_t> ConsoleProber::responseLocked(const ProbeRequestId& requestId,
                                                   const std::string& address, uint16_t port) {
  ProbeRequestId echoed = requestId;
  // XOR with a non-zero value always changes the byte: 0x01 becomes 0x5b.
  if (options_.answer == ProbeAnswer::WrongRequestId) echoed[4] ^= 0x5a;
  std::optional<ProbeMessage> response = probeResponse(options_.ids, options_.layout, echoed, address, port);
  std::vector<uint8_t> bytes = encodeProbe(response.value_or(ProbeMessage{}));
  // With an 88-byte message, an answerSize of 50 drops the last 38 bytes and 100 appends 12 zeros.
  bytes.resize(options_.answerSize, 0);
  return bytes;
}

void ConsoleProber::onDatagram(size_t socket, const Received& datagram) {
  struct Send {
    size_t socket;
    ProbeTarget to;
    std::vector<uint8_t> bytes;
  };
  std::vector<Send> sends;
  {
    std::lock_guard lock(mutex_);
    ProbeRecord record{datagram.at,       socket,         datagram.localPort,          datagram.peerAddress,
                       datagram.peerPort, datagram.bytes, decodeProbe(datagram.bytes), false};
    // The slot this record will take: it is appended at the end of this locked block, so a held
    // request can be found again by this index.
    const size_t index = received_.size();
    if (record.message && record.message->isRequest()) {
      switch (options_.answer) {
        case ProbeAnswer::Answer:
        case ProbeAnswer::WrongRequestId:
          sends.push_back({options_.answerSocket,
                           {record.peerAddress, record.peerPort},
                           responseLocked(record.message->requestId, record.peerAddress, record.peerPort)});
          record.answered = true;
          break;
        case ProbeAnswer::AfterOwnAnswered:
          // clientAnswered_ is never cleared, so after the first matching response later requests
          // are answered at once.
          if (clientAnswered_) {
            sends.push_back({options_.answerSocket,
                             {record.peerAddress, record.peerPort},
                             responseLocked(record.message->requestId, record.peerAddress, record.peerPort)});
            record.answered = true;
          } else {
            held_.push_back({index, record.peerAddress, record.peerPort, record.message->requestId});
          }
          break;
        case ProbeAnswer::Ignore:
          break;
      }
    } else if (record.message && record.message->isResponse() && record.message->requestId == requestId_) {
      clientAnswered_ = true;
      if (!selected_) selected_ = ProbeTarget{record.peerAddress, record.peerPort};
      roundsLeft_ = 0;  // the console has its candidate: no more rounds
      if (options_.answer == ProbeAnswer::AfterOwnAnswered) {
        // The answers are built now, not when the requests arrived, so they carry client ids
        // learned in between through setClientIds().
        for (const Held& held : held_) {
          sends.push_back({options_.answerSocket,
                           {held.address, held.port},
                           responseLocked(held.requestId, held.address, held.port)});
          received_[held.record].answered = true;
        }
        held_.clear();
      }
    }
    received_.push_back(std::move(record));
  }
  for (Send& s : sends) send(s.socket, s.to, std::move(s.bytes));
  changed();
}

void ConsoleProber::send(size_t socket, const ProbeTarget& to, std::vector<uint8_t> bytes) {
  UdpResponder* from = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (closing_ || socket >= sockets_.size()) return;
    from = sockets_[socket].get();
    // Logged before transmission, so the entry is present by the time a reply can arrive.
    sent_.push_back({std::chrono::steady_clock::now(), socket, to, bytes});
  }
  // Never under mutex_: a delayed send waits for the loop thread, which may be waiting for it.
  from->sendTo(to.address, to.port, bytes);
  changed();
}

void ConsoleProber::probe(std::vector<ProbeTarget> targets) {
  // timer_ has no lock of its own and is touched on the loop thread, hence runSync. An earlier
  // selected_ is kept, and round() then sends nothing for the new targets.
  loop_.runSync([&] {
    if (timer_ != 0) loop_.cancel(timer_);
    timer_ = 0;
    {
      std::lock_guard lock(mutex_);
      targets_ = std::move(targets);
      roundsLeft_ = options_.sendRequests ? options_.rounds : 0;
    }
    round();
  });
}

void ConsoleProber::stopProbing() {
  loop_.runSync([&] {
    if (timer_ != 0) loop_.cancel(timer_);
    timer_ = 0;
    std::lock_guard lock(mutex_);
    roundsLeft_ = 0;
  });
}

void ConsoleProber::round() {
  timer_ = 0;
  std::vector<ProbeTarget> targets;
  std::vector<uint8_t> request;
  size_t socket = 0;
  std::chrono::milliseconds interval{};
  {
    std::lock_guard lock(mutex_);
    if (roundsLeft_ <= 0 || selected_) return;
    roundsLeft_--;
    // Counts rounds, not datagrams: three rounds to two targets add 3 here and up to 6 entries to
    // sent_.
    roundsSent_++;
    targets = targets_;
    request = encodeProbe(probeRequest(options_.ids, options_.layout, requestId_));
    socket = options_.requestSocket;
    interval = options_.interval;
    // With rounds 3 and interval 100 ms, requests leave at about 0, 100 and 200 ms; the third
    // round finds roundsLeft_ at 0 and arms no timer.
    if (roundsLeft_ > 0) timer_ = loop_.after(interval, [this] { round(); });
  }
  for (const ProbeTarget& target : targets) send(socket, target, request);
}

void ConsoleProber::sendRequest(const ProbeTarget& to, size_t socket) {
  std::vector<uint8_t> request;
  {
    std::lock_guard lock(mutex_);
    request = encodeProbe(probeRequest(options_.ids, options_.layout, requestId_));
  }
  send(socket, to, std::move(request));
}

void ConsoleProber::sendBytes(const ProbeTarget& to, std::span<const uint8_t> bytes, size_t socket) {
  send(socket, to, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<ProbeRecord> ConsoleProber::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<ProbeSent> ConsoleProber::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::optional<ProbeTarget> ConsoleProber::selected() const {
  std::lock_guard lock(mutex_);
  return selected_;
}

size_t ConsoleProber::roundsSent() const {
  std::lock_guard lock(mutex_);
  return roundsSent_;
}

void ConsoleProber::changed() {
  {
    std::lock_guard lock(waitMutex_);
    version_++;
  }
  changed_.notify_all();
}

bool ConsoleProber::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(waitMutex_);
      // Read before done() so that a change landing between the check and the wait makes version_
      // differ and the wait return at once, rather than be missed.
      seen = version_;
    }
    // Called with no lock held, so the condition may use received(), selected() and the other
    // locking getters.
    if (done()) return true;
    std::unique_lock lock(waitMutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) return done();
  }
}

}  // namespace sim
