/*
 * Plays the console's end of the reliable-UDP protocol: the Init and Cookie handshake, single
 * request and reply exchanges, and an ordered, acknowledged control channel. Each datagram is
 * recorded, then decoded and dispatched message by message. An Init Request resets the state to
 * Idle; an answered control request moves it to Open, any other answered request to Closing, where
 * the client's next ack brings a Finish. Records and channel state sit behind mutex_, which is
 * released before calling the role or sending, because both can lead back into methods that lock
 * it. changed() wakes the threads in waitFor.
 */
#include "testing/console_sim/rudp_peer.h"

#include <algorithm>
#include <string_view>

namespace sim {
namespace {

constexpr size_t kMaxEarly = 64;  // client Ctrl Messages kept ahead of a gap

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// Looks only at the second word of the request line: "GET /x/sess/ctrl HTTP/1.1" gives
// "/x/sess/ctrl", hence Control. The method is ignored, and a path with a query string after the
// known ending counts as Other.
RudpExchangeKind exchangeKindOf(std::span<const uint8_t> request) {
  const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
  const std::string_view line = text.substr(0, text.find("\r\n"));
  const size_t start = line.find(' ');
  if (start == std::string_view::npos) return RudpExchangeKind::Other;
  std::string_view path = line.substr(start + 1);
  path = path.substr(0, path.find(' '));
  if (endsWith(path, "/ctrl")) return RudpExchangeKind::Control;
  if (endsWith(path, "/rp/regist") || endsWith(path, "/sess/rgst")) return RudpExchangeKind::Registration;
  if (endsWith(path, "/rp/session") || endsWith(path, "/sess/init")) return RudpExchangeKind::SessionRequest;
  return RudpExchangeKind::Other;
}

// counter_ reads settings_ because the parameter has been moved from by then, so settings_ has to
// be declared ahead of counter_ in the class.
RudpPeer::RudpPeer(PollLoop& loop, Recorder& recorder, const std::string& address, RudpPeerSettings settings,
                   RudpRole& role)
    : loop_(loop), role_(role), settings_(std::move(settings)), counter_(settings_.firstCounter) {
  socket_ = std::make_unique<UdpResponder>(loop_, recorder, faults_, address, settings_.port,
                                           [this](UdpResponder&, const Received& d) { onDatagram(d); });
  loop_.runSync([] {});  // the loop thread sees socket_ from here on
}

RudpPeer::RudpPeer(PollLoop& loop, Recorder& recorder, SharedUdpSocket& shared, RudpPeerSettings settings,
                   RudpRole& role)
    : loop_(loop), role_(role), settings_(std::move(settings)), counter_(settings_.firstCounter) {
  socket_ = std::make_unique<UdpResponder>(loop_, recorder, faults_, shared, nullptr,
                                           [this](UdpResponder&, const Received& d) { onDatagram(d); });
  loop_.runSync([] {});
}

RudpPeer::~RudpPeer() {
  // Once the intake is stopped, onDatagram and sendBytes return at once, so nothing more is
  // handled or sent while the socket is torn down.
  loop_.runSync([this] { intake_.stop(); });
  socket_.reset();
}

uint16_t RudpPeer::port() const { return socket_->port(); }

void RudpPeer::setSettings(RudpPeerSettings settings) {
  loop_.runSync([&] {
    std::lock_guard lock(mutex_);
    // The socket is already bound, so the port stays as it was. A new firstCounter has no effect
    // either, since counter_ was seeded in the constructor.
    settings.port = settings_.port;
    settings_ = std::move(settings);
    changed();
  });
}

RudpPeerSettings RudpPeer::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// The policy is called with mutex_ held, so it must not call this object's getters, which would
// deadlock.
void RudpPeer::setAckPolicy(AckPolicy policy) {
  loop_.runSync([&] {
    std::lock_guard lock(mutex_);
    ackPolicy_ = std::move(policy);
  });
}

// Unlike the ack policy, the hook is called without mutex_ held; it belongs to the loop thread,
// which is why it is set there.
void RudpPeer::setAnswerHook(AnswerHook hook) {
  loop_.runSync([&] { answerHook_ = std::move(hook); });
}

// Callers hold mutex_. A growing number, rather than a flag, lets each waiter tell whether
// anything happened since it last looked.
void RudpPeer::changed() {
  ++generation_;
  changed_.notify_all();
}

// Callers hold mutex_. The counter wraps from 65535 to 0, and the number handed out is remembered
// so that onSession can check what the client acknowledges.
uint16_t RudpPeer::takeCounter() {
  const uint16_t value = counter_++;
  lastNumbered_ = value;
  return value;
}

void RudpPeer::onDatagram(const Received& datagram) {
  if (intake_.stopped()) return;
  {
    std::lock_guard lock(mutex_);
    // Replies go to whoever sent last, so a client that changes its port is followed.
    client_ = std::make_pair(datagram.peerAddress, datagram.peerPort);
  }
  const Fault fault = intake_.receive(datagram);
  // Answers leave after this handler returns, so the record is there before any answer.
  std::lock_guard lock(mutex_);
  // Datagrams the fault rules discard are recorded too, with the last field set, so a test can
  // tell a lost message from one never sent.
  datagrams_.push_back({datagram.at, datagram.bytes, rudp::decode(datagram.bytes),
                        fault.kind == FaultKind::Drop || fault.kind == FaultKind::Silent});
  changed();
}

void RudpPeer::take(const std::vector<uint8_t>& bytes) {
  handle(rudp::decode(bytes));
  intake_.releaseHeld();
}

void RudpPeer::handle(const rudp::DecodedDatagram& decoded) {
  const auto& messages = decoded.messages;
  for (size_t i = 0; i < messages.size(); ++i) {
    const rudp::DecodedMessage& m = messages[i];
    // A Session Message followed directly by a Ctrl Message is one request. The second is skipped
    // after handling, or it would also be taken for channel data: in Session, Ctrl, Ack the first
    // two go to onSession together and the loop continues at the Ack.
    const bool paired = m.subtype == rudp::subtypeOf(rudp::kSessionMessage) && i + 1 < messages.size() &&
                        messages[i + 1].subtype == rudp::subtypeOf(rudp::kCtrlMessage);
    if (answerHook_) {
      // Three outcomes: no value leaves the message to the normal handling, an empty list swallows
      // it silently, and a filled list is sent in place of the usual reply. For a pair the hook
      // sees just the Session Message.
      if (auto answer = answerHook_(m)) {
        if (!answer->empty()) send(std::move(*answer));
        if (paired) ++i;
        continue;
      }
    }
    switch (m.subtype) {
      case rudp::subtypeOf(rudp::kInitRequest):
        onInit(m);
        break;
      case rudp::subtypeOf(rudp::kCookieRequest):
        onCookie(m);
        break;
      case rudp::subtypeOf(rudp::kSessionMessage):
        onSession(m, paired ? &messages[i + 1] : nullptr);
        if (paired) ++i;
        break;
      case rudp::subtypeOf(rudp::kAck):
        onAck(m);
        break;
      case rudp::subtypeOf(rudp::kCtrlMessage):
        onClientCtrl(m);
        break;
      default:
        break;  // recorded, nothing to answer
    }
  }
}

// Callers hold mutex_. An ack shows the current counter without using it up, so with counter_ at
// 100 both the ack and the reply after it carry 100. It names the next number expected: message 41
// is acknowledged as 42.
std::optional<rudp::Message> RudpPeer::ackFor(const rudp::DecodedMessage& m) {
  if (!settings_.ackBeforeReply || !m.counter) return std::nullopt;
  return rudp::Message{rudp::kAck, rudp::ackData(counter_, static_cast<uint16_t>(*m.counter + 1))};
}

void RudpPeer::onInit(const rudp::DecodedMessage& m) {
  RudpHandshakeRecord record{m.type, m.counter.value_or(0), 0, {}};
  const auto block = rudp::readInitBlock(m.data);
  if (block) {
    record.tag = block->tag;
    record.problem = block->problem;
    // A wrong size replaces whatever problem the block itself reported.
    if (m.data.size() != rudp::kInitBlockSize) record.problem = "Init Request data is not 14 bytes";
  } else {
    record.problem = "Init Request data shorter than the init block";
  }
  std::vector<rudp::Message> reply;
  {
    std::lock_guard lock(mutex_);
    handshakes_.push_back(record);
    changed();
    // Checked after recording, so an ignored request still shows up in handshakes().
    if (!settings_.answerInit) return;
    // A new exchange: whatever the last one left is over.
    state_ = State::Idle;
    nextClient_.reset();
    early_.clear();
    // Resend timers still running for the old exchange find no entry and end by themselves.
    pending_.clear();
    if (auto ack = ackFor(m)) reply.push_back(std::move(*ack));
    // The client's tag goes back most significant byte first: 0x01020304 becomes 01 02 03 04,
    // followed by two zero bytes and the cookie.
    std::vector<uint8_t> rest = {static_cast<uint8_t>(record.tag >> 24),
                                 static_cast<uint8_t>(record.tag >> 16),
                                 static_cast<uint8_t>(record.tag >> 8),
                                 static_cast<uint8_t>(record.tag),
                                 0,
                                 0};
    rest.insert(rest.end(), settings_.cookie.begin(), settings_.cookie.end());
    reply.push_back({rudp::kInitResponse, rudp::counterData(takeCounter(), rest)});
  }
  send(std::move(reply));
}

void RudpPeer::onCookie(const rudp::DecodedMessage& m) {
  RudpHandshakeRecord record{m.type, m.counter.value_or(0), 0, {}};
  std::vector<rudp::Message> reply;
  {
    std::lock_guard lock(mutex_);
    const auto block = rudp::readInitBlock(m.data);
    if (!block) {
      record.problem = "Cookie Request data shorter than the init block";
    } else {
      record.tag = block->tag;
      record.problem = block->problem;
      const std::span<const uint8_t> cookie = std::span(m.data).subspan(rudp::kInitBlockSize);
      // An earlier problem takes precedence. Comparing with both ends given also catches a cookie
      // of the wrong length. A mismatch is only recorded; whether a reply goes out depends on
      // answerCookie alone.
      if (record.problem.empty() &&
          !std::equal(cookie.begin(), cookie.end(), settings_.cookie.begin(), settings_.cookie.end())) {
        record.problem = "the cookie is not the one handed out";
      }
    }
    handshakes_.push_back(record);
    changed();
    if (!settings_.answerCookie) return;
    if (auto ack = ackFor(m)) reply.push_back(std::move(*ack));
    reply.push_back({rudp::kCookieResponse, rudp::counterData(takeCounter())});
  }
  send(std::move(reply));
}

void RudpPeer::onSession(const rudp::DecodedMessage& session, const rudp::DecodedMessage* ctrl) {
  RudpExchangeRecord record;
  record.at = std::chrono::steady_clock::now();
  record.counter = session.counter.value_or(0);
  record.acknowledged = session.second.value_or(0);
  // The cast is needed because the sum is computed as int: after number 65535 the client
  // acknowledges 0, not 65536.
  record.acknowledgesLast =
      lastNumbered_ && session.second && *session.second == uint16_t(*lastNumbered_ + 1);
  bool answer = false;
  // The request text starts after the first two data bytes. A lone Session Message, or a shorter
  // partner, is recorded without a request and gets no answer.
  if (ctrl && ctrl->data.size() >= 2) {
    record.request.assign(ctrl->data.begin() + 2, ctrl->data.end());
    record.kind = exchangeKindOf(record.request);
    record.countersMatch = session.counter && ctrl->counter == session.counter;
    std::lock_guard lock(mutex_);
    answer = settings_.answerRequests;
  }
  // Called without the lock, since the role may call back into the peer, for instance to send a
  // Finish when it closes an older connection.
  if (answer) record.answer = role_.answerRequest(record.kind, record.request);

  std::vector<rudp::Message> reply;
  RudpExchangeKind kind;
  {
    std::lock_guard lock(mutex_);
    if (record.answer) {
      if (record.kind == RudpExchangeKind::Control) {
        state_ = State::Open;
        // The request used up its own number, so after a control request numbered 20 the first
        // channel message expected is 21. A repeated request starts the count afresh and discards
        // what was kept early.
        nextClient_ = static_cast<uint16_t>(record.counter + 1);
        early_.clear();
      } else {
        state_ = State::Closing;
      }
      if (auto ack = ackFor(session)) reply.push_back(std::move(*ack));
      reply.push_back({settings_.replyType, rudp::counterData(takeCounter(), *record.answer)});
    }
    kind = record.kind;
    exchanges_.push_back(std::move(record));
    changed();
  }
  if (!reply.empty()) {
    send(std::move(reply));
    role_.answered(kind);
  }
}

// Acts according to the state: in Closing each ack is answered with a Finish, in Open it clears
// the acknowledged messages from the resend list, and in Idle it is only noted.
void RudpPeer::onAck(const rudp::DecodedMessage& m) {
  std::optional<uint16_t> covered;
  bool finish = false;
  {
    std::lock_guard lock(mutex_);
    if (m.second) lastAck_ = *m.second;
    if (state_ == State::Closing) {
      finish = settings_.answerFinish;
    } else if (state_ == State::Open && m.second) {
      const uint16_t acked = *m.second;
      // Acks are cumulative: 105 removes message 104 and everything before it, while 105 itself
      // stays pending.
      std::erase_if(pending_,
                    [acked](const Pending& p) { return rudp::atOrBefore(uint16_t(p.counter + 1), acked); });
      covered = acked;
    }
    changed();
  }
  if (finish) sendFinish();
  if (covered) role_.acknowledged(*covered);
}

void RudpPeer::onClientCtrl(const rudp::DecodedMessage& m) {
  std::vector<std::vector<uint8_t>> deliver;
  {
    std::lock_guard lock(mutex_);
    // Outside an open channel a message is neither delivered nor acknowledged.
    if (state_ != State::Open || !m.counter || !nextClient_) return;
    const uint16_t c = *m.counter;
    if (c == *nextClient_) {
      deliver.emplace_back(m.data.begin() + 2, m.data.end());
      ++*nextClient_;
      // Filling a gap releases what was waiting behind it: with 21 expected and 22 already kept,
      // the arrival of 21 delivers both and moves the expected number to 23.
      for (auto it = early_.find(*nextClient_); it != early_.end(); it = early_.find(*nextClient_)) {
        deliver.push_back(std::move(it->second));
        early_.erase(it);
        ++*nextClient_;
      }
    } else if (!rudp::atOrBefore(c, *nextClient_) && early_.size() < kMaxEarly) {
      // A second copy of an early message leaves the first in place. Messages older than the
      // expected one, and those beyond the limit, are dropped here; the ack below still tells the
      // client where delivery stands.
      early_.emplace(c, std::vector<uint8_t>(m.data.begin() + 2, m.data.end()));
    }
    delivered_ += deliver.size();
    changed();
  }
  // The role gets the bytes before the ack decision, so replies it writes right away leave ahead
  // of a prompt ack.
  for (const auto& bytes : deliver) role_.controlBytes(bytes);
  acknowledgeClient(*m.counter);
}

// The policy judges the message's own counter, but the ack sent is always the next number
// expected. If 22 arrives while 21 is missing, the ack says 21.
void RudpPeer::acknowledgeClient(uint16_t counterOfMessage) {
  AckDecision decision;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    decision = ackPolicy_ ? ackPolicy_(counterOfMessage) : settings_.ackMode;
    delay = settings_.ackDelay;
  }
  // Reads the expected number when it runs, not when it is scheduled: a late ack for 21 says 24 if
  // 22 and 23 came in meanwhile. After a new Init Request there is no number and nothing is sent.
  auto sendCumulative = [this] {
    std::optional<uint16_t> value;
    {
      std::lock_guard lock(mutex_);
      value = nextClient_;
    }
    if (value) sendAck(*value);
  };
  switch (decision) {
    case AckDecision::Prompt:
      sendCumulative();
      break;
    case AckDecision::Late:
      intake_.after(delay, sendCumulative);
      break;
    case AckDecision::Withhold:
      break;
  }
}

void RudpPeer::send(std::vector<rudp::Message> messages) { sendBytes(rudp::encode(messages)); }

void RudpPeer::sendBytes(std::vector<uint8_t> bytes) {
  std::optional<std::pair<std::string, uint16_t>> to;
  {
    std::lock_guard lock(mutex_);
    to = client_;
  }
  // Before the first datagram there is no address to send to, so the bytes are dropped silently.
  if (!to || intake_.stopped()) return;
  socket_->sendTo(to->first, to->second, bytes);
}

uint16_t RudpPeer::sendControl(std::span<const uint8_t> frame, std::optional<uint8_t> subtype) {
  uint16_t counter = 0;
  // Numbering, queueing and sending happen in one go on the loop thread, so counters leave in
  // order even when several threads send.
  loop_.runSync([&] {
    const uint8_t kind = subtype.value_or(rudp::subtypeOf(rudp::kCtrlMessage));
    std::vector<uint8_t> datagram;
    {
      std::lock_guard lock(mutex_);
      counter = takeCounter();
      // The subtype forms the high byte and the low byte is that of an ordinary Ctrl Message:
      // subtype 0x12 gives 0x1200 plus that byte.
      const uint16_t type = static_cast<uint16_t>(kind << 8 | (rudp::kCtrlMessage & 0xFF));
      datagram =
          rudp::encode(rudp::Message{type, rudp::controlData(kind, counter, nextClient_.value_or(0), frame)});
      // The encoded datagram is kept, so a resend repeats the same counter and the same
      // acknowledged number, even if more client messages have arrived since.
      pending_.push_back({counter, datagram, 0});
      changed();
    }
    sendBytes(datagram);
    scheduleResend(counter);
  });
  return counter;
}

// Each timer fires once and sets the next, until an ack or a reset has removed the entry. The
// interval is read every time, so new settings apply to messages already waiting.
void RudpPeer::scheduleResend(uint16_t counter) {
  std::chrono::milliseconds interval;
  {
    std::lock_guard lock(mutex_);
    interval = settings_.retransmitInterval;
  }
  intake_.after(interval, [this, counter] {
    std::vector<uint8_t> datagram;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(pending_.begin(), pending_.end(),
                             [&](const Pending& p) { return p.counter == counter; });
      if (it == pending_.end()) return;
      // With a limit of 3 the message goes out four times in all, and the fourth timer gives it
      // up.
      if (it->resends >= settings_.maxRetransmits) {
        pending_.erase(it);
        changed();
        return;
      }
      ++it->resends;
      datagram = it->datagram;
    }
    sendBytes(std::move(datagram));
    scheduleResend(counter);
  });
}

void RudpPeer::sendFinish() {
  loop_.runSync([this] {
    std::vector<uint8_t> datagram;
    {
      std::lock_guard lock(mutex_);
      // Shows the current counter without taking it, and is not put in pending_, so a Finish is
      // never resent by timer.
      datagram = rudp::encode(rudp::Message{rudp::kFinish, rudp::counterData(counter_)});
      ++finishes_;
      changed();
    }
    sendBytes(std::move(datagram));
  });
}

void RudpPeer::sendAck(uint16_t acknowledged) {
  loop_.runSync([&] {
    std::vector<uint8_t> datagram;
    {
      std::lock_guard lock(mutex_);
      datagram = rudp::encode(rudp::Message{rudp::kAck, rudp::ackData(counter_, acknowledged)});
    }
    sendBytes(std::move(datagram));
  });
}

// Bypasses numbering and the resend list; the bytes reach the client's last address unchanged.
void RudpPeer::sendRaw(std::span<const uint8_t> datagram) {
  loop_.runSync([&] { sendBytes(std::vector<uint8_t>(datagram.begin(), datagram.end())); });
}

void RudpPeer::dropPendingControl() {
  loop_.runSync([this] {
    std::lock_guard lock(mutex_);
    // Stops the resends, but the numbers those messages used are not given back.
    pending_.clear();
    changed();
  });
}

std::vector<RudpDatagramRecord> RudpPeer::datagrams() const {
  std::lock_guard lock(mutex_);
  return datagrams_;
}

std::vector<RudpExchangeRecord> RudpPeer::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

std::vector<RudpHandshakeRecord> RudpPeer::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

bool RudpPeer::channelOpen() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Open;
}

size_t RudpPeer::finishesSent() const {
  std::lock_guard lock(mutex_);
  return finishes_;
}

size_t RudpPeer::pendingControl() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

size_t RudpPeer::controlDelivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

// The number the next message will take, not the last one used.
uint16_t RudpPeer::counter() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

std::optional<uint16_t> RudpPeer::lastAckReceived() const {
  std::lock_guard lock(mutex_);
  return lastAck_;
}

// Must not be called on the loop thread, which makes the changes being waited for. done runs
// without the lock because it usually calls getters that take it, and it gets one last try at the
// deadline.
bool RudpPeer::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Noted before done runs, so a change made during that call ends the wait below at once
    // instead of being missed.
    const uint64_t seen = generation_;
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return done();
    }
    // The 50 ms cap makes done run again even without a change here, since it may look at state
    // outside the peer that never calls changed().
    changed_.wait_until(lock,
                        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
                        [&] { return generation_ != seen; });
  }
}

}  // namespace sim
