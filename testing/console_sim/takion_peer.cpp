/*
 * Plays the console's end of a Takion connection over UDP: it answers the handshake, checks and
 * records what the client sends, and signs, sends and resends its own packets. Incoming datagrams
 * go through onDatagram to intake_, and take then has handle sort one by packet type under mutex_.
 * Replies are only queued in an Out while the lock is held; transmit sends them after it is
 * released. Sending to the client needs an accepted INIT first, which sets the client's tag and
 * address. Tests read the records through copying getters and use waitFor to sleep until something
 * changes.
 */
#include "testing/console_sim/takion_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

using namespace takion;

// handleInit accepts an INIT only with exactly this count in both directions.
constexpr uint16_t kStreams = 100;
// How far ahead of the next expected TSN the console keeps a chunk.
constexpr uint32_t kReceiveWindow = 4096;
// How often resendTick looks for overdue chunks. The interval itself is retransmitInterval, so a
// resend can come about one tick late.
constexpr std::chrono::milliseconds kResendTick{10};
// IPv4 and UDP headers: what a path MTU counts beyond the UDP payload.
constexpr size_t kIpUdpHeaders = 28;

// A path MTU of 0 means no limit. With 1454, a payload of 1426 bytes just fits (1426 + 28 = 1454)
// and one of 1427 is lost.
bool beyondPath(size_t pathMtu, size_t length) { return pathMtu != 0 && length + kIpUdpHeaders > pathMtu; }

// Both values are passed as unsigned long long, so a format must use ll conversions, at most two.
// Text beyond 159 characters is cut off.
std::string format(const char* fmt, unsigned long long a, unsigned long long b = 0) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

// TSNs are 32-bit counters that can wrap, so the order comes from tsnAfter and not from a plain
// comparison.
bool atOrBefore(uint32_t tsn, uint32_t limit) { return tsn == limit || tsnAfter(limit, tsn); }

// What is wrong with a handshake packet's common header, or empty.
std::string headerProblem(std::span<const uint8_t> bytes, size_t size, uint32_t tag, uint8_t chunkType,
                          uint16_t chunkLength) {
  // The size comes first because the checks after it read fixed offsets: tag at 1, MAC at 5, key
  // position at 9, chunk type at 13, flags at 14 and chunk length at 15. The first mismatch is the
  // one reported.
  if (bytes.size() != size) return format("%llu bytes, expected %llu", bytes.size(), size);
  if (bytes[0] != kMessage) return format("packet type %#llx, expected 0", bytes[0]);
  if (readBe32(bytes, 1) != tag) return format("tag %#llx, expected %#llx", readBe32(bytes, 1), tag);
  if (readBe32(bytes, 5) != 0) return "nonzero MAC";
  if (readBe32(bytes, 9) != 0) return "nonzero key position";
  if (bytes[13] != chunkType) return format("chunk type %#llx, expected %#llx", bytes[13], chunkType);
  if (bytes[14] != 0) return format("chunk flags %#llx, expected 0", bytes[14]);
  if (readBe16(bytes, 15) != chunkLength)
    return format("chunk length %llu, expected %llu", readBe16(bytes, 15), chunkLength);
  return {};
}

}  // namespace

// The first TSN to send is the console's own tag, the same value initAck announces as the initial
// TSN. start comes last because it uses the socket.
TakionPeer::TakionPeer(PollLoop& loop, Recorder& recorder, const std::string& address, TakionConsole console)
    : loop_(loop), console_(console), nextTsn_(console.tag) {
  socket_ = std::make_unique<UdpResponder>(
      loop, recorder, faults_, address, console.port,
      [this](UdpResponder&, const Received& datagram) { onDatagram(datagram); });
  start();
}

// Same as above, but on a socket owned by someone else; console.port is not used here.
TakionPeer::TakionPeer(PollLoop& loop, Recorder& recorder, SharedUdpSocket& shared, TakionConsole console)
    : loop_(loop), console_(console), nextTsn_(console.tag) {
  socket_ = std::make_unique<UdpResponder>(
      loop, recorder, faults_, shared, nullptr,
      [this](UdpResponder&, const Received& datagram) { onDatagram(datagram); });
  start();
}

void TakionPeer::start() {
  if (console_.dontFragment) socket_->setDontFragment(true);
  // The first tick is armed on the loop thread; from then on resendTick arms its own successor.
  loop_.runSync([this] { intake_.after(kResendTick, [this] { resendTick(); }); });
}

TakionPeer::~TakionPeer() {
  // The intake is stopped on the loop thread, so this cannot overlap a callback running there.
  // After that, onDatagram drops whatever the socket still delivers until it is gone.
  loop_.runSync([this] { intake_.stop(); });
  socket_.reset();
}

uint16_t TakionPeer::port() const { return socket_->port(); }

TakionConsole TakionPeer::console() const {
  std::lock_guard lock(mutex_);
  return console_;
}

// Takes effect from the next packet handled, but only stores the values: the socket keeps its port
// and its fragmentation setting, and nextTsn_ follows a new tag only when startClient runs.
void TakionPeer::setConsole(const TakionConsole& console) {
  std::lock_guard lock(mutex_);
  console_ = console;
}

// Both key streams are built outside the lock and installed together, so no packet sees one
// without the other. From here on outgoing packets are signed and the client's MACs are checked.
// keyPos_ is not reset.
void TakionPeer::setKeys(const Block16& handshakeKey, std::span<const uint8_t, 32> secret) {
  KeyStream sending(3, handshakeKey, secret);
  KeyStream receiving(2, handshakeKey, secret);
  std::lock_guard lock(mutex_);
  sendKeys_ = sending;
  receiveKeys_ = receiving;
}

bool TakionPeer::hasKeys() const {
  std::lock_guard lock(mutex_);
  // One key stream is enough to ask, since setKeys sets both.
  return sendKeys_.has_value();
}

bool TakionPeer::established() const {
  std::lock_guard lock(mutex_);
  return established_;
}

std::optional<uint32_t> TakionPeer::clientTag() const {
  std::lock_guard lock(mutex_);
  return clientTag_;
}

// These getters return copies, so a test can walk a result while the loop thread goes on
// recording.
std::vector<TakionHandshakeRecord> TakionPeer::inits() const { return locked(inits_); }
std::vector<TakionHandshakeRecord> TakionPeer::cookies() const { return locked(cookies_); }
std::vector<TakionDataChunk> TakionPeer::chunks() const { return locked(chunks_); }
std::vector<TakionDataMessage> TakionPeer::messages() const { return locked(messages_); }
std::vector<TakionDataAckRecord> TakionPeer::dataAcks() const { return locked(dataAcks_); }
std::vector<TakionCongestionRecord> TakionPeer::congestion() const { return locked(congestion_); }
std::vector<TakionFeedbackRecord> TakionPeer::feedback() const { return locked(feedback_); }
std::vector<TakionRejected> TakionPeer::rejected() const { return locked(rejected_); }
size_t TakionPeer::badMacs() const { return locked(badMacs_); }
std::vector<TakionSentData> TakionPeer::sentData() const { return locked(sent_); }
uint64_t TakionPeer::keyPos() const { return locked(keyPos_); }
std::vector<TakionPathLoss> TakionPeer::pathLosses() const { return locked(pathLosses_); }

// Replaces all three hooks at once. ackDecider runs with mutex_ held, so it must not call methods
// of this class that lock it; the other two are called by take without the lock and may send. With
// no avHandler, AV packets are rejected.
void TakionPeer::setRoleHooks(AckDecider ackDecider, MessageHandler messageHandler, AvHandler avHandler) {
  std::lock_guard lock(mutex_);
  ackDecider_ = std::move(ackDecider);
  messageHandler_ = std::move(messageHandler);
  avHandler_ = std::move(avHandler);
}

uint32_t TakionPeer::cumulativeTsn() const {
  std::lock_guard lock(mutex_);
  // The last TSN received without a gap. Right after an INIT with initial TSN 500 it is 499, as
  // nothing has been delivered yet.
  return expectedTsn_ - 1;
}

size_t TakionPeer::unacknowledged() const {
  std::lock_guard lock(mutex_);
  // Acknowledged chunks form a prefix of sent_: with 5 sent and the first 3 covered, 2 remain.
  return sent_.size() - firstUnacknowledged_;
}

// The key is the TSN an acknowledgement would report, not that of each chunk. If chunks 7 and 8
// are delivered in one go, only the policy for 8 is looked up.
void TakionPeer::setAckPolicy(uint32_t tsn, AckPolicy policy) {
  std::lock_guard lock(mutex_);
  ackPolicies_[tsn] = policy;
}

void TakionPeer::setDefaultAckPolicy(AckPolicy policy) {
  std::lock_guard lock(mutex_);
  defaultAckPolicy_ = policy;
}

bool TakionPeer::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The generation is read before done() runs, so a change made during the call ends the wait at
    // once and is not missed. done() is called unlocked because it will usually use the getters,
    // which take the same mutex.
    const uint64_t seen = generation_;
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      lock.unlock();
      // The deadline has passed without a change being seen; one last look decides the result.
      return done();
    }
  }
}

// The caller must hold mutex_, which guards generation_.
void TakionPeer::changed() {
  ++generation_;
  changed_.notify_all();
}

// ---- Receiving (loop thread) ----

void TakionPeer::onDatagram(const Received& datagram) {
  if (intake_.stopped()) return;
  {
    std::lock_guard lock(mutex_);
    // An oversized datagram is recorded as lost on the way from the client (false) and goes no
    // further, so it does not change the sender address either.
    if (beyondPath(console_.pathMtuFromClient, datagram.bytes.size())) {
      pathLosses_.push_back(TakionPathLoss{false, datagram.bytes.size()});
      changed();
      return;
    }
    // Kept for handleInit, which is handed only the bytes and needs to know who sent them.
    senderAddress_ = datagram.peerAddress;
    senderPort_ = datagram.peerPort;
  }
  std::optional<size_t> macOffset;
  if (!datagram.bytes.empty()) {
    // The low four bits of the first byte are the packet type. Types without authentication fields
    // leave the offset empty.
    if (auto fields = authFieldsOf(datagram.bytes[0] & 0x0f)) macOffset = fields->macOffset;
  }
  intake_.receive(datagram, macOffset);
}

void TakionPeer::take(std::vector<uint8_t> bytes) {
  Out out;
  std::vector<TakionDataMessage> messages;
  std::vector<std::vector<uint8_t>> avDatagrams;
  MessageHandler messageHandler;
  AvHandler avHandler;
  {
    std::lock_guard lock(mutex_);
    handle(bytes, out);
    changed();
    // The queues for the role are emptied and the handlers copied under the lock, so that both can
    // be used after it is released.
    messages.swap(forRole_);
    avDatagrams.swap(avForRole_);
    messageHandler = messageHandler_;
    avHandler = avHandler_;
  }
  // Replies go out before the handlers run, so an acknowledgement precedes whatever a handler
  // sends in response to the same message.
  transmit(std::move(out));
  if (messageHandler)
    for (const TakionDataMessage& message : messages) messageHandler(message);
  if (avHandler)
    for (const std::vector<uint8_t>& datagram : avDatagrams) avHandler(datagram);
  intake_.releaseHeld();
}

// The caller holds mutex_; waiters are woken by take once handle returns. Being void, it lets
// callers reject and leave in one statement.
void TakionPeer::reject(std::string reason, std::span<const uint8_t> bytes) {
  rejected_.push_back(TakionRejected{std::move(reason), std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

void TakionPeer::handle(std::span<const uint8_t> bytes, Out& out) {
  if (bytes.empty()) return reject("empty datagram", bytes);
  const uint8_t type = bytes[0] & 0x0f;
  // The size check makes the chunk type at offset 13 readable. INIT and COOKIE must be picked out
  // before verify, which would look for a valid MAC once keys are set.
  if (type == kMessage && bytes.size() >= kMessageHeaderSize + kChunkHeaderSize) {
    // Handshake chunks carry no authentication.
    if (bytes[13] == kInit) return handleInit(bytes, out);
    if (bytes[13] == kCookie) return handleCookie(bytes, out);
  }
  uint64_t keyPos = 0;
  switch (type) {
    case kMessage: {
      if (bytes.size() < kMessageHeaderSize + kChunkHeaderSize)
        return reject("message shorter than 17 bytes", bytes);
      // The MAC is checked before length and tag, so a damaged packet is reported as a MAC
      // mismatch and not by whichever field was hit.
      if (!verify(bytes, &keyPos)) return;
      // The chunk length includes the 4-byte chunk header: a 9-byte body gives chunk length 13 and
      // a datagram of 13 + 13 = 26 bytes.
      const size_t chunkLength = readBe16(bytes, 15);
      if (bytes.size() != kMessageHeaderSize + chunkLength)
        return reject(format("message of %llu bytes with chunk length %llu", bytes.size(), chunkLength),
                      bytes);
      if (!clientTag_) return reject("message before the handshake", bytes);
      if (readBe32(bytes, 1) != console_.tag)
        return reject(format("message tag %#llx, expected %#llx", readBe32(bytes, 1), console_.tag), bytes);
      if (bytes[13] == kData) return handleData(bytes, keyPos, out);
      if (bytes[13] == kDataAck) return handleDataAck(bytes, keyPos);
      return reject(format("unknown chunk type %#llx", bytes[13]), bytes);
    }
    case kCongestion: {
      if (bytes.size() != kCongestionSize)
        return reject(format("congestion packet of %llu bytes", bytes.size()), bytes);
      if (!verify(bytes, &keyPos)) return;
      congestion_.push_back(
          TakionCongestionRecord{readBe16(bytes, 1), readBe16(bytes, 3), readBe16(bytes, 5), keyPos});
      return;
    }
    case kFeedbackHistory:
    case kFeedbackState:
      if (bytes.size() < kFeedbackHeaderSize)
        return reject(format("feedback packet of %llu bytes", bytes.size()), bytes);
      if (!verify(bytes, &keyPos)) return;
      return handleFeedback(bytes, keyPos);
    case kVideo:
    case kAudio:
      // A console never receives AV packets; a role may (the probe's pings are shaped like them).
      if (!avHandler_) return reject(format("packet type %#llx", type), bytes);
      // Queued as received, without a MAC check; take passes it to the handler after the lock is
      // released.
      avForRole_.emplace_back(bytes.begin(), bytes.end());
      return;
    default:
      return reject(format("packet type %#llx", type), bytes);
  }
}

// The packet type must have authentication fields and the datagram must be long enough to hold
// them; handle checks both before calling. The 32 bits of key position on the wire are widened to
// 64 by received_.
bool TakionPeer::verify(std::span<const uint8_t> bytes, uint64_t* keyPos) {
  const AuthFields fields = *authFieldsOf(bytes[0] & 0x0f);
  *keyPos = received_.widen(readBe32(bytes, fields.keyPosOffset));
  // Before setKeys any MAC passes, and received_ does not move.
  if (!receiveKeys_) return true;
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  const uint64_t position = *keyPos;
  // A copy is signed with the client's key stream, and its four MAC bytes are then compared with
  // those received.
  takion::sign(copy, [&](std::span<const uint8_t> data) { return receiveKeys_->tag(position, data); });
  if (!std::equal(copy.begin() + static_cast<ptrdiff_t>(fields.macOffset),
                  copy.begin() + static_cast<ptrdiff_t>(fields.macOffset + 4),
                  bytes.begin() + static_cast<ptrdiff_t>(fields.macOffset))) {
    ++badMacs_;
    reject(format("MAC mismatch for packet type %#llx at key position %#llx", bytes[0] & 0x0f, position),
           bytes);
    return false;
  }
  // Only a matching MAC moves the widening reference, so a corrupt key position cannot distort how
  // later ones are read.
  received_.accept(position);
  return true;
}

void TakionPeer::handleInit(std::span<const uint8_t> bytes, Out& out) {
  TakionHandshakeRecord init;
  init.chunkType = kInit;
  init.bytes.assign(bytes.begin(), bytes.end());
  // The expected header tag is 0, as the client does not know the console's tag yet. Chunk length
  // 20 is the 4-byte chunk header plus 16 bytes of fields.
  init.problem = headerProblem(bytes, kInitSize, 0, kInit, 20);
  // The fields are read even when the header is wrong, so the record shows what the client sent.
  if (bytes.size() >= kInitSize) {
    init.tag = readBe32(bytes, 17);
    init.window = readBe32(bytes, 21);
    init.outboundStreams = readBe16(bytes, 25);
    init.inboundStreams = readBe16(bytes, 27);
    init.initialTsn = readBe32(bytes, 29);
    // The empty branch keeps the header's problem from being overwritten by a later one.
    if (!init.problem.empty()) {
    } else if (init.tag == 0) {
      init.problem = "client tag 0";
    } else if (init.window != kWindow) {
      init.problem = format("a_rwnd %llu, expected %llu", init.window, kWindow);
    } else if (init.outboundStreams != kStreams || init.inboundStreams != kStreams) {
      init.problem = format("streams %llu/%llu, expected 100/100", init.outboundStreams, init.inboundStreams);
    } else if (init.initialTsn != init.tag) {
      init.problem = format("initial TSN %#llx differs from the tag %#llx", init.initialTsn, init.tag);
    }
  }
  inits_.push_back(init);
  if (!init.problem.empty() || !console_.answerInit) return;
  // A repeated INIT with the same tag from the same address and port keeps the connection's state
  // and just gets another INIT_ACK; any difference starts a new client.
  if (clientTag_ != init.tag || clientAddress_ != senderAddress_ || clientPort_ != senderPort_)
    startClient(init);
  toClient(initAck(), out);
}

// Needs clientTag_ to be set. console_.tag is passed twice, as the tag and as the initial TSN.
std::vector<uint8_t> TakionPeer::initAck() const {
  return message(*clientTag_, 0, kInitAck, 0,
                 initAckBody(console_.tag, console_.window, console_.outboundStreams, console_.inboundStreams,
                             console_.tag, console_.cookie));
}

// Resets the sequence numbers, the fragment state, the send list and the key positions for a new
// connection. Received records, acknowledgement policies and keys are kept.
void TakionPeer::startClient(const TakionHandshakeRecord& init) {
  clientTag_ = init.tag;
  clientAddress_ = senderAddress_;
  clientPort_ = senderPort_;
  established_ = false;
  expectedTsn_ = init.initialTsn;
  pending_.clear();
  inMessage_ = false;
  lostAcks_.clear();
  nextTsn_ = console_.tag;
  sent_.clear();
  firstUnacknowledged_ = 0;
  keyPos_ = 0;
  received_ = KeyPosWidener{};
}

void TakionPeer::handleCookie(std::span<const uint8_t> bytes, Out& out) {
  TakionHandshakeRecord cookie;
  cookie.chunkType = kCookie;
  cookie.bytes.assign(bytes.begin(), bytes.end());
  // An empty problem also proves the exact size, which the cookie comparison relies on when it
  // reads from offset 17.
  cookie.problem = headerProblem(bytes, kCookieSize, console_.tag, kCookie, 4 + kCookieLength);
  if (cookie.problem.empty() &&
      !std::equal(console_.cookie.begin(), console_.cookie.end(), bytes.begin() + 17))
    cookie.problem = "cookie differs from the INIT_ACK's";
  if (cookie.problem.empty() && !clientTag_) cookie.problem = "COOKIE before any INIT";
  cookies_.push_back(cookie);
  if (!cookie.problem.empty() || !console_.answerCookie) return;
  // Extra INIT_ACKs go out ahead of the COOKIE_ACK, so the client meets stale handshake packets
  // while it waits for the answer to its cookie.
  for (unsigned i = 0; i < console_.initAckRepeats; ++i) toClient(initAck(), out);
  toClient(message(*clientTag_, 0, kCookieAck, 0, {}), out);
  established_ = true;
}

void TakionPeer::handleData(std::span<const uint8_t> bytes, uint64_t keyPos, Out& out) {
  const std::span<const uint8_t> body = bytes.subspan(kMessageHeaderSize + kChunkHeaderSize);
  // Every DATA body starts with a 4-byte TSN, a 2-byte channel and 2 reserved bytes.
  if (body.size() < 8) return reject(format("DATA chunk body of %llu bytes", body.size()), bytes);
  const uint32_t tsn = readBe32(body, 0);
  if (tsnAfter(expectedTsn_, tsn)) {
    // Delivered before: the client missed the acknowledgement, so it hears the current one.
    for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) {
      if (it->tsn == tsn) {
        ++it->arrivals;
        break;
      }
    }
    return acknowledge(expectedTsn_ - 1, out);
  }
  // Unsigned subtraction keeps this right across the wrap: expecting 0xFFFFFFFE, TSN 1 is 3 ahead.
  // A distance of 4095 is kept, 4096 is rejected.
  if (tsn - expectedTsn_ >= kReceiveWindow)
    return reject(format("DATA TSN %#llx too far ahead of %#llx", tsn, expectedTsn_), bytes);
  auto [it, inserted] =
      pending_.try_emplace(tsn, Pending{tsn, bytes[14], {body.begin(), body.end()}, keyPos});
  // A second copy of a chunk still waiting behind a gap is counted but not acknowledged, as the
  // cumulative TSN has not moved.
  if (!inserted) {
    ++it->second.arrivals;
    return;
  }
  bool delivered = false;
  // Delivers the run of chunks that is now complete. With 5 expected and 6 waiting, the arrival of
  // 5 delivers both, sets expectedTsn_ to 7 and sends a single acknowledgement for 6.
  for (auto next = pending_.find(expectedTsn_); next != pending_.end(); next = pending_.find(expectedTsn_)) {
    deliver(next->second);
    pending_.erase(next);
    ++expectedTsn_;
    delivered = true;
  }
  if (delivered) acknowledge(expectedTsn_ - 1, out);
}

void TakionPeer::deliver(const Pending& pending) {
  const std::span<const uint8_t> body = pending.body;
  TakionDataChunk chunk;
  chunk.tsn = pending.tsn;
  chunk.flags = pending.flags;
  chunk.channel = readBe16(body, 4);
  chunk.reserved = readBe16(body, 6);
  chunk.keyPos = pending.keyPos;
  chunk.arrivals = pending.arrivals;
  size_t payloadAt = 8;
  // Only the first fragment of a message carries the data type, at offset 8; later ones have
  // payload from there on. A first fragment with nothing after the 8 bytes leaves the type unset.
  if (!inMessage_ && body.size() > 8) {
    chunk.dataType = body[8];
    payloadAt = 9;
  }
  chunk.payload.assign(body.begin() + static_cast<ptrdiff_t>(payloadAt), body.end());
  if (!inMessage_)
    partial_ = TakionDataMessage{chunk.channel, chunk.dataType.value_or(0), {}, chunk.tsn, chunk.tsn, {}};
  partial_.payload.insert(partial_.payload.end(), chunk.payload.begin(), chunk.payload.end());
  partial_.lastTsn = chunk.tsn;
  // Flags of exactly 1 end the message; any other value means the next TSN continues it.
  inMessage_ = chunk.flags != 1;
  if (!inMessage_) {
    partial_.at = std::chrono::steady_clock::now();
    // Asked before handleData acknowledges, so the policy chosen here already applies when this
    // message's last TSN is the one reported. It replaces a policy set earlier for that TSN.
    if (ackDecider_) {
      if (const std::optional<AckPolicy> policy = ackDecider_(partial_))
        ackPolicies_[partial_.lastTsn] = *policy;
    }
    // The role's copy has to be made before partial_ is moved away. The next first fragment
    // assigns partial_ afresh.
    if (messageHandler_) forRole_.push_back(partial_);
    messages_.push_back(std::move(partial_));
  }
  chunks_.push_back(std::move(chunk));
}

void TakionPeer::acknowledge(uint32_t tsn, Out& out) {
  const auto policy = ackPolicies_.find(tsn);
  const AckPolicy action = policy == ackPolicies_.end() ? defaultAckPolicy_ : policy->second;
  // A withheld acknowledgement uses up no key position.
  if (action == AckPolicy::Withhold) return;
  std::vector<uint8_t> ack =
      signedMessage(keyPosAdvance(kDataAckSize), kDataAck, 0, dataAckBody(tsn, kWindow));
  // A lost one is built first, so it takes its key position as if sent. insert succeeds only once
  // per TSN, so the next acknowledgement of the same TSN goes out.
  if (action == AckPolicy::Lose && lostAcks_.insert(tsn).second) return;
  toClient(std::move(ack), out);
}

void TakionPeer::handleDataAck(std::span<const uint8_t> bytes, uint64_t keyPos) {
  // The length of 4 + 12 bytes guarantees the fields up to offset 28 that are read next.
  if (readBe16(bytes, 15) != kChunkHeaderSize + 12)
    return reject(format("DATA_ACK chunk length %llu", readBe16(bytes, 15)), bytes);
  const TakionDataAckRecord ack{readBe32(bytes, 17), readBe32(bytes, 21), readBe16(bytes, 25),
                                readBe16(bytes, 27), keyPos};
  dataAcks_.push_back(ack);
  // Sent in TSN order, so what the ack covers is a prefix of what is still unacknowledged.
  while (firstUnacknowledged_ < sent_.size() &&
         atOrBefore(sent_[firstUnacknowledged_].tsn, ack.cumulativeTsn))
    sent_[firstUnacknowledged_++].acknowledged = true;
}

void TakionPeer::handleFeedback(std::span<const uint8_t> bytes, uint64_t keyPos) {
  TakionFeedbackRecord record{bytes[0],
                              readBe16(bytes, 1),
                              bytes[3],
                              keyPos,
                              std::vector<uint8_t>(bytes.begin() + kFeedbackHeaderSize, bytes.end()),
                              std::chrono::steady_clock::now()};
  if (record.type == kFeedbackState) {
    // Only state packets have a fixed payload size, and it depends on the protocol version;
    // history payloads may have any length.
    const size_t expected = console_.version >= 12 ? 28 : 25;
    if (record.payload.size() != expected)
      return reject(
          format("feedback state payload of %llu bytes, expected %llu", record.payload.size(), expected),
          bytes);
  }
  // Decrypts in place, starting 16 bytes past the packet's key position, as avToClient does when
  // encrypting. verify has already run on the encrypted bytes.
  if (receiveKeys_) receiveKeys_->applyXor(keyPos + 16, record.payload);
  feedback_.push_back(std::move(record));
}

// ---- Sending ----

uint64_t TakionPeer::reserve(uint64_t amount) {
  // Without keys every packet gets position 0 and the counter stays put. With keys, a counter at
  // 100 and an amount of 32 returns 100 and leaves 132 for the next packet.
  if (!sendKeys_) return 0;
  const uint64_t keyPos = keyPos_;
  keyPos_ += amount;
  return keyPos;
}

// Must be the last change to a datagram, since later edits would no longer match the MAC.
void TakionPeer::sign(std::vector<uint8_t>& datagram, uint64_t keyPos) const {
  if (!sendKeys_) return;
  takion::sign(datagram, [&](std::span<const uint8_t> data) { return sendKeys_->tag(keyPos, data); });
}

std::vector<uint8_t> TakionPeer::signedMessage(uint64_t keyPosAmount, uint8_t chunkType, uint8_t flags,
                                               std::span<const uint8_t> body, uint64_t* keyPosOut) {
  const uint64_t keyPos = reserve(keyPosAmount);
  // The wire carries the low 32 bits of the key position, while signing uses all 64. The caller
  // must have made sure that clientTag_ is set.
  std::vector<uint8_t> datagram = message(*clientTag_, static_cast<uint32_t>(keyPos), chunkType, flags, body);
  sign(datagram, keyPos);
  if (keyPosOut) *keyPosOut = keyPos;
  return datagram;
}

// Only queues the datagram, with the client's address as it is now; nothing leaves until transmit.
void TakionPeer::toClient(std::vector<uint8_t> bytes, Out& out) {
  std::optional<size_t> macOffset;
  if (!bytes.empty()) {
    if (auto fields = authFieldsOf(bytes[0] & 0x0f)) macOffset = fields->macOffset;
  }
  out.push_back(Datagram{clientAddress_, clientPort_, std::move(bytes), macOffset});
}

// Call it without mutex_, which it takes briefly for each datagram to check the path. An oversized
// one is recorded as lost on the way to the client (true) and the rest still go out.
void TakionPeer::transmit(Out out) {
  for (Datagram& datagram : out) {
    {
      std::lock_guard lock(mutex_);
      if (beyondPath(console_.pathMtuToClient, datagram.bytes.size())) {
        pathLosses_.push_back(TakionPathLoss{true, datagram.bytes.size()});
        changed();
        continue;
      }
    }
    socket_->sendTo(datagram.address, datagram.port, datagram.bytes, datagram.macOffset);
  }
}

std::optional<uint32_t> TakionPeer::sendData(uint16_t channel, uint8_t dataType,
                                             std::span<const uint8_t> payload, uint8_t flags) {
  return sendDataChunk(channel, dataType, payload, flags);
}

// For the later fragments of a message, which carry no data type byte.
std::optional<uint32_t> TakionPeer::sendDataFragment(uint16_t channel, std::span<const uint8_t> payload,
                                                     uint8_t flags) {
  return sendDataChunk(channel, std::nullopt, payload, flags);
}

std::optional<uint32_t> TakionPeer::sendDataChunk(uint16_t channel, std::optional<uint8_t> dataType,
                                                  std::span<const uint8_t> payload, uint8_t flags) {
  Out out;
  uint32_t tsn;
  {
    std::lock_guard lock(mutex_);
    // An accepted INIT is enough to send; the handshake need not have finished.
    if (!clientTag_) return std::nullopt;
    // The amount is based on the payload alone, whereas sendMessage counts the headers too.
    const uint64_t keyPos = reserve(keyPosAdvance(payload.size()));
    tsn = nextTsn_++;
    std::vector<uint8_t> datagram = message(*clientTag_, static_cast<uint32_t>(keyPos), kData, flags,
                                            dataBody(tsn, channel, dataType, payload));
    sign(datagram, keyPos);
    // The signed bytes are stored, so a resend repeats the same TSN, key position and MAC and
    // takes no new position.
    sent_.push_back(TakionSentData{tsn, keyPos, datagram, 1, false, std::chrono::steady_clock::now()});
    toClient(std::move(datagram), out);
    changed();
  }
  transmit(std::move(out));
  return tsn;
}

// A key position given by the caller is used as it is and does not move the counter.
std::optional<uint64_t> TakionPeer::sendAv(const AvPacket& packet, std::optional<uint64_t> keyPos) {
  return avToClient(packet, keyPos, true);
}

// Encrypts and signs the packet and takes its key position but never queues it, so the client sees
// the gap a lost packet leaves.
std::optional<uint64_t> TakionPeer::loseAv(const AvPacket& packet) {
  return avToClient(packet, std::nullopt, false);
}

std::optional<uint64_t> TakionPeer::avToClient(const AvPacket& packet, std::optional<uint64_t> keyPos,
                                               bool deliver) {
  Out out;
  uint64_t position;
  {
    std::lock_guard lock(mutex_);
    if (!clientTag_) return std::nullopt;
    // Built with key position 0 first, because the amount to reserve depends on the finished size;
    // the real position is then written at offset 14.
    std::vector<uint8_t> datagram = avDatagram(console_.version, packet, 0);
    position = keyPos ? *keyPos : reserve(keyPosAdvance(datagram.size() + 4));
    writeBe32(datagram, 14, static_cast<uint32_t>(position));
    if (sendKeys_) {
      const size_t headerSize = avHeaderSize(console_.version, packet);
      // Only the bytes after the header are encrypted, and this comes before signing so that the
      // MAC is made over the encrypted payload.
      sendKeys_->applyXor(position + 16, std::span<uint8_t>(datagram).subspan(headerSize));
    }
    sign(datagram, position);
    if (deliver) toClient(std::move(datagram), out);
    changed();
  }
  transmit(std::move(out));
  return position;
}

// Sends one chunk of any type. It is not added to sent_, so it is never resent, even if it is
// DATA.
std::optional<uint64_t> TakionPeer::sendMessage(uint8_t chunkType, uint8_t flags,
                                                std::span<const uint8_t> body) {
  Out out;
  uint64_t keyPos;
  {
    std::lock_guard lock(mutex_);
    if (!clientTag_) return std::nullopt;
    toClient(signedMessage(keyPosAdvance(kMessageHeaderSize + kChunkHeaderSize + body.size()), chunkType,
                           flags, body, &keyPos),
             out);
    changed();
  }
  transmit(std::move(out));
  return keyPos;
}

// Ignores the acknowledgement policies and what was received, so a test can acknowledge any TSN.
std::optional<uint64_t> TakionPeer::sendDataAck(uint32_t tsn) {
  return sendMessage(kDataAck, 0, dataAckBody(tsn, kWindow));
}

bool TakionPeer::sendRaw(std::span<const uint8_t> bytes) {
  Out out;
  {
    std::lock_guard lock(mutex_);
    // The address is empty until an INIT has been accepted. The bytes go out unsigned, but the
    // path MTU still applies.
    if (clientAddress_.empty()) return false;
    toClient(std::vector<uint8_t>(bytes.begin(), bytes.end()), out);
  }
  transmit(std::move(out));
  return true;
}

// Goes straight to the socket, so it works before any handshake and skips the path MTU check.
void TakionPeer::sendRawTo(const std::string& address, uint16_t port, std::span<const uint8_t> bytes) {
  socket_->sendTo(address, port, bytes);
}

void TakionPeer::resendTick() {
  Out out;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Looks at everything unacknowledged and not just the oldest chunk; each has its own timer and
    // is resent, without a limit, until an acknowledgement covers it.
    for (size_t i = firstUnacknowledged_; i < sent_.size(); ++i) {
      TakionSentData& sent = sent_[i];
      if (now - sent.lastSent < console_.retransmitInterval) continue;
      sent.lastSent = now;
      ++sent.transmissions;
      toClient(sent.datagram, out);
    }
    // Waiters are woken only if a transmission count went up, not on every idle tick.
    if (!out.empty()) changed();
  }
  transmit(std::move(out));
  // Armed again at the end, so ticks never overlap.
  intake_.after(kResendTick, [this] { resendTick(); });
}

}  // namespace sim
