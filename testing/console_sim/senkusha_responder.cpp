/*
 * Plays the console's side of a network probe: one TakionPeer carries the traffic and calls back
 * here to settle acknowledgements, take decoded messages and take pings. A message goes through
 * onMessage to onSenkusha, which sets echoOn_ and outboundTest_; onPing reads those two flags to
 * decide a ping's phase and whether sendPong answers it. Records, packet counters and the scripted
 * console_ sit under mutex_, which is released before a call into the peer. The delayed-pong
 * bookkeeping, timers_ and stopping_, has no lock because only the loop thread touches it.
 */
#include "testing/console_sim/senkusha_responder.h"

#include <algorithm>
#include <string_view>

namespace sim {
namespace {

using takion::readBe16;
using takion::readBe32;

constexpr uint16_t kSenkushaChannel = 8;
constexpr uint16_t kControlChannel = 1;
constexpr uint32_t kEchoCommand = 0;
constexpr uint32_t kMtuRequest = 1;
constexpr uint32_t kClientMtuCommand = 4;
// An MTU counts the whole IP datagram, so 20 bytes of IPv4 header and 8 of UDP come off to get the
// UDP payload.
constexpr size_t kIpUdpHeaders = 28;
constexpr size_t kVideoHeaderSize = 21;  // version 7
constexpr size_t kPingHeaderSize = 18;   // a version-7 audio header
// The tag follows the 18-byte header and four zero bytes, and the fill starts right after the
// tag's four bytes: 18 + 4 = 22, 22 + 4 = 26.
constexpr size_t kPingTagOffset = 22;
constexpr size_t kPingFillOffset = 26;
constexpr size_t kRoundTripPingLength = 548;
constexpr std::string_view kFill = "CORVEL";

// The first way a ping differs from what the client must send in this phase, or empty.
std::string pingProblem(const std::vector<uint8_t>& bytes, const SenkushaPing& ping) {
  // The caller must have checked that the ping holds at least 26 bytes: the reads below go up to
  // byte 21 and the fill iterator starts at byte 26.
  if (bytes[0] != takion::kAudio) return "byte 0 is " + std::to_string(bytes[0]) + ", expected 3";
  if (ping.packetIndex != 0) return "packet index " + std::to_string(ping.packetIndex);
  if (ping.frameIndex != 0) return "frame index " + std::to_string(ping.frameIndex);
  // The 11-bit field on the wire holds 2047; onPing has already added the 1.
  if (ping.unitsTotal != 2048) return "units in frame " + std::to_string(ping.unitsTotal);
  if (ping.unitsFec != 0) return "FEC units " + std::to_string(ping.unitsFec);
  if (ping.codec != 255) return "codec " + std::to_string(ping.codec);
  if (readBe32(bytes, 10) != 0) return "nonzero MAC";
  if (readBe32(bytes, 14) != 0) return "nonzero key position";
  if (readBe32(bytes, 18) != 0) return "nonzero bytes 18-21";
  if (ping.phase == SenkushaPhase::Echo && bytes.size() != kRoundTripPingLength)
    return "round-trip ping of " + std::to_string(bytes.size()) + " bytes";
  // A ping of exactly 26 bytes has no fill, and then both this test and the next one hold.
  const bool zeros =
      std::all_of(bytes.begin() + kPingFillOffset, bytes.end(), [](uint8_t b) { return b == 0; });
  bool fill = true;
  // The pattern is anchored at byte 26, not at the start of the datagram: bytes 26 to 31 spell
  // CORVEL and byte 32 is C again.
  for (size_t i = kPingFillOffset; i < bytes.size(); ++i)
    fill = fill && bytes[i] == static_cast<uint8_t>(kFill[(i - kPingFillOffset) % kFill.size()]);
  if (ping.phase == SenkushaPhase::Echo && !zeros) return "nonzero fill in a round-trip ping";
  if (ping.phase == SenkushaPhase::MtuOut && !fill) return "MTU ping fill is not \"CORVEL\" repeated";
  return {};
}

}  // namespace

SenkushaResponder::SenkushaResponder(PollLoop& loop, Recorder& recorder, const std::string& address,
                                     SenkushaConsole console)
    : SenkushaResponder(loop, console,
                        std::make_unique<TakionPeer>(loop, recorder, address, console.takion)) {}

SenkushaResponder::SenkushaResponder(PollLoop& loop, Recorder& recorder, SharedUdpSocket& shared,
                                     SenkushaConsole console)
    : SenkushaResponder(loop, console, std::make_unique<TakionPeer>(loop, recorder, shared, console.takion)) {
}

SenkushaResponder::SenkushaResponder(PollLoop& loop, SenkushaConsole console,
                                     std::unique_ptr<TakionPeer> peer)
    : loop_(loop), console_(console), peer_(std::move(peer)) {
  // The hooks capture this, so the peer must not outlive the object; the destructor resets peer_
  // explicitly for that reason.
  peer_->setRoleHooks([this](const TakionDataMessage& message) { return decideAck(message); },
                      [this](const TakionDataMessage& message) { onMessage(message); },
                      [this](const std::vector<uint8_t>& datagram) { onPing(datagram); });
}

SenkushaResponder::~SenkushaResponder() {
  // Runs on the loop thread, where the pong timers fire, so no callback can be halfway through
  // while the set is cancelled and cleared.
  loop_.runSync([this] {
    stopping_ = true;
    for (uint64_t id : timers_) loop_.cancel(id);
    timers_.clear();
  });
  // The peer goes first: its hooks call into this object.
  peer_.reset();
}

SenkushaConsole SenkushaResponder::console() const { return locked(console_); }

void SenkushaResponder::setConsole(const SenkushaConsole& console) {
  {
    // The lock covers only the copy. Answers already being worked out keep the snapshot they took;
    // the next message or ping sees the new settings.
    std::lock_guard lock(mutex_);
    console_ = console;
  }
  peer_->setConsole(console.takion);
}

std::vector<SenkushaMessage> SenkushaResponder::messages() const { return locked(messages_); }
std::vector<bool> SenkushaResponder::echoCommands() const { return locked(echoCommands_); }
std::vector<SenkushaMtuRequest> SenkushaResponder::mtuRequests() const { return locked(mtuRequests_); }
std::vector<SenkushaClientMtu> SenkushaResponder::clientMtuCommands() const {
  return locked(clientMtuCommands_);
}
std::vector<SenkushaPing> SenkushaResponder::pings() const { return locked(pings_); }
bool SenkushaResponder::echoOn() const { return locked(echoOn_); }

bool SenkushaResponder::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Called without mutex_ held, because a condition usually calls the accessors here and each of
    // them locks it. It is tested before the deadline, so a zero timeout still gets one check.
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(mutex_);
    // A change between done() and this wait would go unnoticed, so the wait is capped at 10 ms and
    // the condition tested again.
    changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
  }
}

void SenkushaResponder::changed() { changed_.notify_all(); }

std::optional<AckPolicy> SenkushaResponder::decideAck(const TakionDataMessage& message) const {
  const auto decoded = stream::decode(message.payload);
  // No value leaves the peer to acknowledge as usual; Withhold is the one policy this hook asks
  // for.
  if (!decoded || decoded->type != stream::kSenkusha || !decoded->senkusha) return std::nullopt;
  const stream::SenkushaPayload& senkusha = *decoded->senkusha;
  std::lock_guard lock(mutex_);
  bool acknowledge = true;
  // The echo flag must be present to pick a setting. A command 0 without it is acknowledged like
  // other messages.
  if (senkusha.command == kEchoCommand && senkusha.echoEnabled)
    acknowledge = *senkusha.echoEnabled ? console_.acknowledgeEchoOn : console_.acknowledgeEchoOff;
  else if (senkusha.command == kClientMtuCommand && senkusha.clientMtuCommand &&
           !senkusha.clientMtuCommand->initial)
    acknowledge = console_.acknowledgeFinalClientMtu;
  return acknowledge ? std::nullopt : std::optional<AckPolicy>(AckPolicy::Withhold);
}

void SenkushaResponder::onMessage(const TakionDataMessage& message) {
  // A message that fails to decode is still recorded, with the reason in error.
  SenkushaMessage record{message, std::nullopt, {}};
  record.decoded = stream::decode(message.payload, &record.error);
  SenkushaConsole console;
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(record);
    // The settings are copied in the same locked step that records the message. Recording comes
    // before answering, so a test that has seen an answer also finds its message in messages().
    console = console_;
    changed();
  }
  // Other data types are kept in the record but get no answer.
  if (!record.decoded || message.dataType != 0) return;
  const stream::StreamMessage& decoded = *record.decoded;
  if (decoded.type == stream::kTakionProtocolRequest && console.answerProtocolRequest) {
    stream::StreamMessage ack;
    ack.type = stream::kTakionProtocolRequestAck;
    ack.takionProtocolRequestAck = stream::TakionProtocolRequestAckPayload{};
    sendMessage(kControlChannel, ack);
  } else if (decoded.type == stream::kBig && console.answerBig) {
    stream::StreamMessage bang;
    bang.type = stream::kBang;
    bang.bang = stream::BangPayload{};
    sendMessage(kControlChannel, bang);
  } else if (decoded.type == stream::kSenkusha && decoded.senkusha) {
    onSenkusha(*decoded.senkusha, message.lastTsn);
  }
}

void SenkushaResponder::onSenkusha(const stream::SenkushaPayload& senkusha, uint32_t tsn) {
  // Echo commands leave outboundTest_ alone; while both flags are set, onPing lets echo win.
  if (senkusha.command == kEchoCommand && senkusha.echoEnabled) {
    std::lock_guard lock(mutex_);
    echoCommands_.push_back(*senkusha.echoEnabled);
    echoOn_ = *senkusha.echoEnabled;
    changed();
    return;
  }
  if (senkusha.command == kMtuRequest && senkusha.mtuCommand) {
    SenkushaMtuRequest request{senkusha.mtuCommand->id, senkusha.mtuCommand->mtu};
    takion::AvPacket answer;
    {
      std::lock_guard lock(mutex_);
      request.answered = console_.answerMtuRequests;
      // A silenced request uses up no index, so the answers sent are numbered without gaps until
      // the 16-bit counter wraps.
      if (request.answered) request.packetIndex = videoPacketIndex_++;
    }
    if (request.answered) {
      // The whole IP datagram is mtu bytes; never less than the header, never more than UDP allows.
      const size_t length =
          std::clamp<size_t>(request.mtu, kIpUdpHeaders + kVideoHeaderSize, 65535) - kIpUdpHeaders;
      // For mtu 1454 the length is 1454 - 28 = 1426 and the payload 1426 - 21 = 1405 bytes. An mtu
      // of 10 is raised to 49, giving 21 bytes and an empty payload; 70000 is lowered to 65535,
      // giving 65507.
      request.answerLength = length;
      answer.video = true;
      answer.packetIndex = request.packetIndex;
      // Only the low 16 bits of the id fit here, so id 65537 goes out as frame index 1.
      answer.frameIndex = static_cast<uint16_t>(request.id);
      answer.payload.resize(length - kVideoHeaderSize);
      for (size_t i = 0; i < answer.payload.size(); ++i) answer.payload[i] = static_cast<uint8_t>(i);
    }
    {
      // Recorded before sendAv, so a client holding the answer can rely on the request being
      // listed.
      std::lock_guard lock(mutex_);
      mtuRequests_.push_back(request);
      changed();
    }
    if (request.answered) peer_->sendAv(answer);
    return;
  }
  if (senkusha.command == kClientMtuCommand && senkusha.clientMtuCommand) {
    const stream::SenkushaClientMtuCommand& command = *senkusha.clientMtuCommand;
    bool answer;
    uint32_t id;
    {
      std::lock_guard lock(mutex_);
      clientMtuCommands_.push_back(
          SenkushaClientMtu{command.id, command.mtu, command.initial, command.mtuIn, tsn});
      answer = command.initial && console_.answerOpeningClientMtu;
      id = console_.openingClientMtuId;
      // An opening command that gets its answer starts the outbound phase. A final command, or an
      // opening one left unanswered, ends it.
      outboundTest_ = answer;
      changed();
    }
    if (!answer) return;
    stream::StreamMessage own;
    own.type = stream::kSenkusha;
    own.senkusha = stream::SenkushaPayload{};
    own.senkusha->command = kClientMtuCommand;
    own.senkusha->clientMtuCommand = stream::SenkushaClientMtuCommand{id, command.mtu, true, command.mtuIn};
    sendMessage(kSenkushaChannel, own);
  }
}

void SenkushaResponder::onPing(const std::vector<uint8_t>& datagram) {
  SenkushaPing ping;
  ping.length = datagram.size();
  ping.at = std::chrono::steady_clock::now();
  // 22 + 4 = 26 bytes are needed for the tag. A ping of 18 to 25 bytes still has its header fields
  // read for the record.
  const bool complete = datagram.size() >= kPingTagOffset + 4;
  if (datagram.size() >= kPingHeaderSize) {
    ping.packetIndex = readBe16(datagram, 1);
    ping.frameIndex = readBe16(datagram, 3);
    // Bits 31 to 21 are the unit index, 20 to 10 the unit count less one, 9 to 0 the FEC units.
    // 0x001FFC00 reads as index 0, 0x7FF + 1 = 2048 units and no FEC units.
    const uint32_t unitWord = readBe32(datagram, 5);
    ping.unitIndex = static_cast<uint16_t>(unitWord >> 21);
    ping.unitsTotal = static_cast<uint16_t>(((unitWord >> 10) & 0x7ff) + 1);
    ping.unitsFec = static_cast<uint16_t>(unitWord & 0x3ff);
    ping.codec = datagram[9];
  }
  if (complete) ping.tag = readBe32(datagram, kPingTagOffset);
  SenkushaConsole console;
  {
    std::lock_guard lock(mutex_);
    console = console_;
    // The size read here is still right at the push below, although the lock is dropped between
    // them, because only this method appends to pings_, on the loop thread.
    ping.number = pings_.size();
    ping.phase = echoOn_ ? SenkushaPhase::Echo : outboundTest_ ? SenkushaPhase::MtuOut : SenkushaPhase::Other;
  }
  ping.problem = complete ? pingProblem(datagram, ping)
                          : "ping of " + std::to_string(datagram.size()) + " bytes has no tag";
  // The problem text does not hold back a pong. pongFor runs without mutex_, so it may call the
  // accessors, and it sees the ping with ponged still false.
  ping.ponged = complete && ping.phase != SenkushaPhase::Other && (!console.pongFor || console.pongFor(ping));
  {
    std::lock_guard lock(mutex_);
    pings_.push_back(ping);
    changed();
  }
  if (!ping.ponged) return;
  if (console.pongDelay.count() <= 0) return sendPong(ping, console);
  // The callback must erase its own timer id, which is known only once after() has returned, so
  // both share it through a pointer. The callback runs on this same loop thread and so cannot come
  // before the insert below.
  auto id = std::make_shared<uint64_t>(0);
  *id = loop_.after(console.pongDelay, [this, id, ping, console] {
    timers_.erase(*id);
    if (!stopping_) sendPong(ping, console);
  });
  timers_.insert(*id);
}

void SenkushaResponder::sendPong(const SenkushaPing& ping, const SenkushaConsole& console) {
  takion::AvPacket pong;
  pong.video = false;
  {
    std::lock_guard lock(mutex_);
    // Audio packets have their own counter, apart from the MTU answers. The index is taken at
    // sending time, so delayed pongs are numbered in the order they go out.
    pong.packetIndex = audioPacketIndex_++;
  }
  pong.frameIndex = ping.frameIndex;
  pong.unitIndex = ping.unitIndex;
  pong.unitsTotal = ping.unitsTotal;
  pong.unitsFec = ping.unitsFec;
  pong.codec = ping.codec;
  // The buffer has at least 8 bytes so that the tag fits at 4 to 7, and is then cut to the
  // scripted size. Size 6 keeps the tag's first two bytes, size 0 leaves nothing, size 12 ends in
  // four zeros.
  std::vector<uint8_t> payload(std::max<size_t>(console.pongPayloadSize, 8), 0);
  takion::writeBe32(payload, 4, console.wrongPongTag ? ping.tag ^ 1 : ping.tag);
  payload.resize(console.pongPayloadSize);
  pong.payload = std::move(payload);
  peer_->sendAv(pong);
}

void SenkushaResponder::sendMessage(uint16_t channel, const stream::StreamMessage& message) {
  peer_->sendData(channel, 0, stream::encode(message));
}

}  // namespace sim
