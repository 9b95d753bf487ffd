/*
 * Plays the console's end of the stream connection: it checks a client's BIG, answers with the
 * configured steps, and sends video, audio, haptics and control data through one TakionPeer. The
 * exchange and its timers belong to the loop thread, the live stream runs on a thread of its own,
 * and callers may send or read records from theirs. mutex_ guards the exchange's records,
 * sendMutex_ the packet generators and liveMutex_ the live stream's state. Shutting down follows
 * one order: timers and hooks off on the loop, live thread joined, peer destroyed.
 */
#include "testing/console_sim/stream_console.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "testing/console_sim/text_codec.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
// The interval at which runSteps and runLive look again for acknowledgements, and waitFor for its
// condition once the peer is gone.
constexpr std::chrono::milliseconds kAckPoll{5};
// Used when neither the live stream's config nor the last sound BIG gives a rate.
constexpr unsigned kDefaultLiveFps = 30;
// How far behind its schedule the live stream may fall and still send in a burst to catch up.
constexpr std::chrono::milliseconds kLiveCatchUp{250};

// Reads one optional field and treats a wrong type as absent. For numbers only unsigned integers
// count, so -1, 59.94 and "60" in quotes all give nullopt.
template <typename T>
std::optional<T> member(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  const nlohmann::json& value = object.at(key);
  if constexpr (std::is_same_v<T, std::string>) {
    if (value.is_string()) return value.get<std::string>();
  } else {
    if (value.is_number_unsigned()) return value.get<T>();
  }
  return std::nullopt;
}

// The caller has made sure that spec is an object. On a const json, operator[] with a missing key
// is undefined, so each section is looked up with contains() first; a missing one just leaves its
// values empty.
LaunchSpecValues valuesOf(const nlohmann::json& spec) {
  LaunchSpecValues values;
  if (spec.contains("streamResolutions") && spec["streamResolutions"].is_array() &&
      !spec["streamResolutions"].empty()) {
    // Only the first resolution offered is taken.
    const nlohmann::json& first = spec["streamResolutions"][0];
    if (first.contains("resolution")) {
      values.width = member<uint64_t>(first["resolution"], "width");
      values.height = member<uint64_t>(first["resolution"], "height");
    }
    values.maxFps = member<uint64_t>(first, "maxFps");
  }
  if (spec.contains("network")) {
    values.bandwidthKbps = member<uint64_t>(spec["network"], "bwKbpsSent");
    values.mtu = member<uint64_t>(spec["network"], "mtu");
    values.rtt = member<uint64_t>(spec["network"], "rtt");
  }
  if (spec.contains("requestGameSpecification"))
    values.adaptiveStreamMode = member<std::string>(spec["requestGameSpecification"], "adaptiveStreamMode");
  values.videoCodec = member<std::string>(spec, "videoCodec");
  values.dynamicRange = member<std::string>(spec, "dynamicRange");
  return values;
}

// Writes an entry field by field so that its header, field 3, can be left out altogether, as the
// NoVideoHeader form needs.
proto::Message resolutionEntry(const VideoProfileStream& profile, bool withHeader) {
  proto::Message entry;
  entry.varint(1, profile.width).varint(2, profile.height);
  if (withHeader) entry.bytes(3, profile.header);
  return entry;
}

}  // namespace

// This builder and the three after it set a step's kind and the one field that is read for that
// kind; the step's other fields keep their defaults.
StreamStep bang(BangAnswer answer) {
  StreamStep step;
  step.kind = StreamStep::Kind::Bang;
  step.bang = answer;
  return step;
}
StreamStep streamInfo(StreamInfoForm form) {
  StreamStep step;
  step.kind = StreamStep::Kind::StreamInfo;
  step.streamInfo = form;
  return step;
}
StreamStep pause(std::chrono::milliseconds duration) {
  StreamStep step;
  step.kind = StreamStep::Kind::Pause;
  step.pause = duration;
  return step;
}
StreamStep rawMessage(std::vector<uint8_t> bytes) {
  StreamStep step;
  step.kind = StreamStep::Kind::Message;
  step.message = std::move(bytes);
  return step;
}

// The two public constructors differ only in how the peer gets its socket: its own on the address,
// or a shared one. The lambda may capture by reference because the constructor it is handed to
// calls it before returning.
StreamConsole::StreamConsole(PollLoop& loop, Recorder& recorder, const std::string& address,
                             const RpCipher& payloadCipher, StreamConsoleConfig config)
    : StreamConsole(loop, payloadCipher, std::move(config), [&](const TakionConsole& takion) {
        return std::make_unique<TakionPeer>(loop, recorder, address, takion);
      }) {}

StreamConsole::StreamConsole(PollLoop& loop, Recorder& recorder, SharedUdpSocket& shared,
                             const RpCipher& payloadCipher, StreamConsoleConfig config)
    : StreamConsole(loop, payloadCipher, std::move(config), [&](const TakionConsole& takion) {
        return std::make_unique<TakionPeer>(loop, recorder, shared, takion);
      }) {}

// The parameter has been moved from when video_ and audio_ are built, so they read config_, which
// must therefore be declared ahead of them in the class.
StreamConsole::StreamConsole(PollLoop& loop, const RpCipher& payloadCipher, StreamConsoleConfig config,
                             const PeerMaker& makePeer)
    : loop_(loop),
      config_(std::move(config)),
      cipher_(payloadCipher),
      video_(config_.profiles, config_.video),
      audio_(config_.audio, config_.audioSourceUnits, config_.audioFecUnits) {
  peer_ = makePeer(config_.takion);
  // Hooked up last: from here on the loop thread may call onMessage, which uses the members built
  // above.
  peer_->setRoleHooks(
      nullptr, [this](const TakionDataMessage& message) { onMessage(message); }, nullptr);
}

StreamConsole::~StreamConsole() {
  // On the loop thread nothing of ours runs now; afterwards nothing will, so nothing starts the
  // live stream again once it has ended.
  loop_.runSync([this] {
    stopping_ = true;
    for (uint64_t id : timers_) loop_.cancel(id);
    timers_.clear();
    // The peer is already gone if closePort() ran before.
    if (peer_) peer_->setRoleHooks(nullptr, nullptr, nullptr);
  });
  // The live thread uses the peer until it is joined, so this has to come before the reset.
  endLiveStream();
  peer_.reset();
}

std::optional<Secret32> StreamConsole::secret() const {
  std::lock_guard lock(mutex_);
  return secret_;
}

bool StreamConsole::keysInstalled() const {
  std::lock_guard lock(mutex_);
  return keysInstalled_;
}

std::vector<BigRecord> StreamConsole::bigs() const {
  std::lock_guard lock(mutex_);
  return bigs_;
}

std::vector<BangRecord> StreamConsole::bangs() const {
  std::lock_guard lock(mutex_);
  return bangs_;
}

size_t StreamConsole::streamInfosSent() const {
  std::lock_guard lock(mutex_);
  return streamInfosSent_;
}

bool StreamConsole::answerDone() const {
  std::lock_guard lock(mutex_);
  return answerDone_;
}

std::vector<ClientMessage> StreamConsole::clientMessages() const {
  std::vector<TakionDataMessage> all;
  {
    std::lock_guard lock(mutex_);
    // Once closePort() has run, the copies it kept stand in for the peer, so records stay
    // readable. Decoding happens further down, after the lock is released.
    all = peer_ ? peer_->messages() : closedMessages_;
  }
  std::vector<ClientMessage> out;
  for (const TakionDataMessage& message : all) {
    if (message.dataType != kDataTypeProtobuf) continue;
    ClientMessage record{message.channel, message.payload, std::nullopt, {}, message.at};
    // A payload that does not decode is still returned, with its bytes, an empty message and the
    // reason in problem.
    record.message = stream::decode(message.payload, &record.problem);
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<ClientMessage> StreamConsole::clientMessages(uint32_t type) const {
  std::vector<ClientMessage> all = clientMessages();
  // Undecodable messages have no type to compare and drop out here.
  std::erase_if(all, [&](const ClientMessage& m) { return !m.message || m.message->type != type; });
  return all;
}

std::vector<ClientMessage> StreamConsole::idrRequests() const { return clientMessages(stream::kIdrRequest); }

std::vector<TakionFeedbackRecord> StreamConsole::feedbackRecords() const {
  std::lock_guard lock(mutex_);
  return peer_ ? peer_->feedback() : closedFeedback_;
}

std::vector<feedback::Controller> StreamConsole::controllerStates() const {
  // Worked out afresh from all feedback at each call, so the cost grows with the length of the
  // session.
  return feedback::controllerStates(feedback::decode(feedbackRecords()));
}

feedback::Controller StreamConsole::controller() const {
  const std::vector<feedback::Controller> states = controllerStates();
  // Before any feedback has come, a default Controller is returned.
  return states.empty() ? feedback::Controller{} : states.back();
}

bool StreamConsole::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  // The peer does the waiting while it exists; after closePort() the condition is polled instead.
  if (peer_) return peer_->waitFor(done, timeout);
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before the deadline, so a timeout of zero still checks it once.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kAckPoll);
  }
  return true;
}

// ---- The exchange (loop thread) ----

void StreamConsole::after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (stopping_) return;
  // The task needs the id that after() has yet to return, hence the shared holder. No lock is
  // needed: this code and the timers both run on the loop thread, so the id is stored before the
  // task can use it.
  auto id = std::make_shared<uint64_t>(0);
  *id = loop_.after(delay, [this, id, task = std::move(task)] {
    timers_.erase(*id);
    if (!stopping_) task();
  });
  timers_.insert(*id);
}

void StreamConsole::onMessage(const TakionDataMessage& message) {
  if (message.dataType != kDataTypeProtobuf) return;
  const auto decoded = stream::decode(message.payload);
  if (decoded && decoded->type == stream::kIdrRequest) {
    // An IDR request only raises a flag here; the live thread takes it up when its next frame goes
    // out.
    std::lock_guard lock(liveMutex_);
    liveRestart_ = true;
    return;
  }
  if (!decoded || decoded->type != stream::kBig) return;
  BigRecord record = check(message);
  // Read now, because the record is moved into bigs_ before the last use of this.
  const bool sound = record.problems.empty();
  uint64_t answer;
  {
    std::lock_guard lock(mutex_);
    if (sound) {
      handshakeKey_ = record.handshakeKey;
      // A sound record is sure to have its public key, since check() lists a missing one as a
      // problem. The secret stays that of the first sound BIG, while the handshake key follows the
      // latest.
      if (!secret_) secret_ = keys_.deriveSecret(*record.big->ecdhPubKey);
    }
    bigs_.push_back(std::move(record));
    // Every BIG that gets here takes a new number, sound or not. Steps still waiting on behalf of
    // an earlier one compare their number in runSteps and stop.
    answer = ++answer_;
    answerDone_ = false;
  }
  if (!sound) {
    // The configured steps are for sound BIGs; any other gets a single refusal and its answer is
    // done.
    runStep(bang(BangAnswer::RefuseBoth));
    std::lock_guard lock(mutex_);
    answerDone_ = true;
    return;
  }
  runSteps(answer, 0, Clock::now());
}

// Collects all the problems it finds instead of stopping at the first, so one record shows
// everything wrong with a BIG. It returns early only when there is no BIG payload to look into. An
// empty problems list is what the other methods take as sound.
BigRecord StreamConsole::check(const TakionDataMessage& message) {
  BigRecord record;
  record.channel = message.channel;
  record.bytes = message.payload;
  for (const TakionDataChunk& chunk : peer_->chunks()) {
    // Keeps the chunks whose TSN lies within the message, both ends included. For a message of
    // TSNs 10 to 12, chunk 9 is dropped by the first test and chunk 13 by the second.
    if (takion::tsnAfter(message.firstTsn, chunk.tsn) || takion::tsnAfter(chunk.tsn, message.lastTsn))
      continue;
    record.pieces.push_back(BigPiece{chunk.payload.size(), chunk.flags});
  }
  auto& problems = record.problems;
  std::string why;
  const auto decoded = stream::decode(message.payload, &why);
  if (!decoded || !decoded->big) {
    problems.push_back(decoded ? "BIG without its payload" : "BIG does not decode: " + why);
    return record;
  }
  record.big = decoded->big;
  const stream::BigPayload& big = *record.big;
  if (big.clientVersion != config_.takion.version)
    problems.push_back("client_version " + std::to_string(big.clientVersion) + ", expected " +
                       std::to_string(config_.takion.version));
  if (config_.sessionId && big.sessionId != *config_.sessionId)
    problems.push_back("session_id \"" + big.sessionId + "\", expected \"" + *config_.sessionId + "\"");
  if (big.encryptedKey != std::vector<uint8_t>(4, 0))
    problems.push_back("encrypted_key is not four zero bytes");

  // The launch specification: Base64 of the masked text and its NUL.
  const auto masked = parseBase64(big.launchSpec);
  if (!masked || masked->empty()) {
    problems.push_back("launch_spec is not Base64");
  } else {
    // Encrypting as many zero bytes yields the mask itself, and the XOR on the next line takes it
    // off the text.
    std::vector<uint8_t> text = cipher_.encrypt(0, std::vector<uint8_t>(masked->size(), 0));
    for (size_t i = 0; i < text.size(); ++i) text[i] ^= (*masked)[i];
    const auto nul = std::find(text.begin(), text.end(), uint8_t{0});
    // The first NUL must be the very last byte. "{}" plus one NUL passes; with no NUL the search
    // ends at end(), and with two it stops one byte early, so both fail. The text is known not to
    // be empty, which keeps end() - 1 valid.
    record.launchSpecTerminated = nul == text.end() - 1;
    record.launchSpec.assign(text.begin(), nul);
    if (!record.launchSpecTerminated) problems.push_back("launch_spec text is not terminated by its one NUL");
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    const nlohmann::json spec = nlohmann::json::parse(record.launchSpec, nullptr, false);
    if (spec.is_discarded() || !spec.is_object()) {
      problems.push_back("launch_spec is not a JSON object");
    } else {
      record.values = valuesOf(spec);
      const auto keyText = member<std::string>(spec, "handshakeKey");
      const auto key = keyText ? parseBase64(*keyText) : std::nullopt;
      // An absent field, text that is not Base64 and a key of another length all end in this one
      // problem.
      if (!key || key->size() != 16) {
        problems.push_back("launch_spec has no 16-byte handshakeKey");
      } else {
        record.handshakeKey.emplace();
        std::copy(key->begin(), key->end(), record.handshakeKey->begin());
        if (config_.handshakeKey && *record.handshakeKey != *config_.handshakeKey)
          problems.push_back("launch_spec handshakeKey differs from the session's");
      }
    }
  }

  // The client's key and its signature.
  std::string pointProblem;
  // deriveSecret serves here only to test whether the client's point is usable; its result is
  // dropped, and onMessage derives the secret again for a sound BIG.
  if (!big.ecdhPubKey) {
    problems.push_back("no ecdh_pub_key");
  } else if (!keys_.deriveSecret(*big.ecdhPubKey, &pointProblem)) {
    problems.push_back("ecdh_pub_key: " + pointProblem);
  }
  // The signature can be checked only with both the public key and the handshake key at hand. If
  // either is missing, that is already listed, so nothing is added here.
  if (!big.ecdhSig) {
    problems.push_back("no ecdh_sig");
  } else if (big.ecdhPubKey && record.handshakeKey) {
    const auto expected = hmacSha256(*record.handshakeKey, *big.ecdhPubKey);
    // With both end iterators given, std::equal compares the lengths too, so a signature that is
    // not 32 bytes long fails without being read past its end.
    if (!std::equal(expected.begin(), expected.end(), big.ecdhSig->begin(), big.ecdhSig->end()))
      problems.push_back("ecdh_sig is not HMAC-SHA256 of the key with the handshake key");
  }
  return record;
}

// Walks through config_.answer one step at a time. Whenever it has to wait it sets a timer that
// calls it again with the same answer number, so its whole progress lives in the arguments and a
// newer BIG can end it at the next call.
void StreamConsole::runSteps(uint64_t answer, size_t index, Clock::time_point waitingSince) {
  {
    // The scope ends before runStep, which locks the same mutex.
    std::lock_guard lock(mutex_);
    if (answer != answer_) return;  // a newer BIG took over
    if (index >= config_.answer.size()) {
      answerDone_ = true;
      return;
    }
  }
  const StreamStep& step = config_.answer[index];
  if (step.kind == StreamStep::Kind::Pause) {
    // The next step starts with a fresh time, so the pause does not use up its wait for
    // acknowledgements.
    after(step.pause, [this, answer, index] { runSteps(answer, index + 1, Clock::now()); });
    return;
  }
  // A step waits until the client has acknowledged what went before, but no longer than ackWait;
  // then it goes out anyway. waitingSince is passed on unchanged while polling, so the limit
  // counts from the first try.
  if (peer_->unacknowledged() > 0 && Clock::now() - waitingSince < config_.ackWait) {
    after(kAckPoll, [this, answer, index, waitingSince] { runSteps(answer, index, waitingSince); });
    return;
  }
  runStep(step);
  runSteps(answer, index + 1, Clock::now());
}

void StreamConsole::runStep(const StreamStep& step) {
  // The records change with the send, under the lock, so whoever sees the client take a message
  // finds it recorded. On the loop thread the peer never waits for the loop, so holding the lock
  // across its send is safe.
  switch (step.kind) {
    case StreamStep::Kind::Bang: {
      // Built before the lock is taken, because bangMessage locks mutex_ itself.
      const stream::StreamMessage message = bangMessage(step.bang);
      const std::vector<uint8_t> bytes = stream::encode(message);
      std::lock_guard lock(mutex_);
      const auto tsn = peer_->sendData(kConsoleDataChannel, kDataTypeProtobuf, bytes);
      // A bang the peer did not send leaves no record and installs no keys.
      if (!tsn) return;
      BangRecord record{step.bang, message, *tsn, false};
      // Keys go in once, with the first accepting bang that was sent after a sound BIG. Any other
      // form of bang leaves the peer as it was.
      if (step.bang == BangAnswer::Accept && !keysInstalled_ && secret_ && handshakeKey_) {
        // Still on the loop thread: the client's next datagram is checked with the keys.
        peer_->setKeys(*handshakeKey_, *secret_);
        keysInstalled_ = true;
        record.installedKeys = true;
      }
      bangs_.push_back(std::move(record));
      return;
    }
    // Only the sound form starts the configured live stream, and only if none is running and no
    // live frame has gone out yet, so a second STREAM_INFO step does not start it again.
    case StreamStep::Kind::StreamInfo: {
      const std::vector<uint8_t> bytes = streamInfoBytes(step.streamInfo);
      bool sent = false;
      {
        std::lock_guard lock(mutex_);
        sent = sendData(kDataTypeProtobuf, bytes);
        if (sent) ++streamInfosSent_;
      }
      // The live stream's thread waits for the STREAM_INFO's acknowledgement itself.
      if (sent && step.streamInfo == StreamInfoForm::Sound && config_.live && !liveStreamRunning() &&
          liveFrames().empty())
        startLiveStream(*config_.live);
      return;
    }
    case StreamStep::Kind::Message:
      sendData(kDataTypeProtobuf, step.message);
      return;
    case StreamStep::Kind::Pause:
      return;
  }
}

// Starts from a correct answer and then spoils just the part the form names. The signature is made
// over the console's real public key in every form, so with KeyOffCurve or OverlongKey it does not
// match the key that is sent.
stream::StreamMessage StreamConsole::bangMessage(BangAnswer answer) const {
  stream::StreamMessage message;
  message.type = stream::kBang;
  stream::BangPayload& bang = message.bang.emplace();
  bang.ecdhPubKey = keys_.publicKey();
  std::optional<Block16> handshakeKey;
  {
    std::lock_guard lock(mutex_);
    handshakeKey = handshakeKey_;
  }
  // A refusal may go out before any sound BIG has supplied a handshake key; a default block is
  // used then, so the bang still carries a signature.
  const Block16 key = handshakeKey.value_or(Block16{});
  const auto signature = hmacSha256(key, keys_.publicKey());
  bang.ecdhSig = std::vector<uint8_t>(signature.begin(), signature.end());
  switch (answer) {
    case BangAnswer::Accept:
      break;
    case BangAnswer::RefuseVersion:
      bang.versionAccepted = false;
      break;
    case BangAnswer::RefuseEncryptedKey:
      bang.encryptedKeyAccepted = false;
      break;
    case BangAnswer::RefuseBoth:
      bang.versionAccepted = false;
      bang.encryptedKeyAccepted = false;
      break;
    case BangAnswer::WithoutKey:
      bang.ecdhPubKey.reset();
      break;
    case BangAnswer::WithoutSignature:
      bang.ecdhSig.reset();
      break;
    case BangAnswer::KeyOffCurve:
      // y^2 = x^3 + 7 does not hold for x = 1, y = 1.
      bang.ecdhPubKey = std::vector<uint8_t>(kEcPublicKeySize, 0);
      (*bang.ecdhPubKey)[0] = 0x04;
      (*bang.ecdhPubKey)[32] = 1;
      (*bang.ecdhPubKey)[64] = 1;
      break;
    case BangAnswer::OverlongKey:
      // The real key stays in front and filler bytes follow up to 129.
      bang.ecdhPubKey->resize(129, 0xee);
      break;
    case BangAnswer::OverlongSignature:
      // Makes 33 bytes, one more than HMAC-SHA256 gives.
      bang.ecdhSig->push_back(0xee);
      break;
  }
  return message;
}

// The forms that fit the payload struct go through stream::encode. The two that need an entry
// without its header, or a fixed count of entries, are put together field by field.
std::vector<uint8_t> StreamConsole::streamInfoBytes(StreamInfoForm form) const {
  const std::vector<uint8_t> audioHeader = audio::headerBytes(audio_.header());
  const auto& profiles = config_.profiles;
  stream::StreamMessage message;
  message.type = stream::kStreamInfo;
  switch (form) {
    case StreamInfoForm::Sound:
    case StreamInfoForm::ShortAudioHeader: {
      stream::StreamInfoPayload& info = message.streamInfo.emplace();
      for (const VideoProfileStream& profile : profiles)
        info.resolutions.push_back({profile.width, profile.height, profile.header});
      info.audioHeader = audioHeader;
      // Otherwise the same message as the sound form, with the audio header one byte short.
      if (form == StreamInfoForm::ShortAudioHeader) info.audioHeader.pop_back();
      return stream::encode(message);
    }
    case StreamInfoForm::WithoutPayload:
      return stream::encode(message);
    case StreamInfoForm::NoVideoHeader:
    case StreamInfoForm::NineResolutions: {
      proto::Message info;
      // Nine entries are reached by going round the configured profiles: with two of them the
      // order is 0, 1, 0, 1 and so on, ending at 0. For NoVideoHeader the count stays as
      // configured and only the first entry lacks its header.
      const size_t entries = form == StreamInfoForm::NoVideoHeader ? profiles.size() : 9;
      for (size_t i = 0; i < entries; ++i)
        info.message(1, resolutionEntry(profiles[i % profiles.size()],
                                        form == StreamInfoForm::NineResolutions || i > 0));
      info.bytes(2, audioHeader);
      // The hand-built payload needs its envelope as well: the message type in field 1, then the
      // payload under its own field.
      proto::Message envelope;
      envelope.varint(1, stream::kStreamInfo).message(stream::kFieldStreamInfo, info);
      return envelope.encode();
    }
  }
  return {};
}

// ---- The stream (test thread) ----

bool StreamConsole::sendData(uint8_t dataType, std::span<const uint8_t> bytes) {
  // False once the port is closed, or when the peer does not send the message.
  return peer_ && peer_->sendData(kConsoleDataChannel, dataType, bytes).has_value();
}

std::optional<VideoFrameSend> StreamConsole::sendVideoFrame(size_t profile, size_t frame,
                                                            std::span<const uint16_t> lostSlots) {
  if (!peer_) return std::nullopt;
  // The live thread draws on the same generator. Without this lock, frames from two threads could
  // mix in the generator's state and on the wire.
  std::lock_guard lock(sendMutex_);
  return video_.send(*peer_, profile, frame, lostSlots);
}

std::optional<takion::AvPacket> StreamConsole::sendAudio() {
  // Checked before next(), so that no packet is taken from the generator while there is no client
  // to send it to.
  if (!peer_ || !peer_->clientTag()) return std::nullopt;
  std::lock_guard lock(sendMutex_);
  takion::AvPacket packet = audio_.next();
  if (!peer_->sendAv(packet)) return std::nullopt;
  return packet;
}

std::optional<takion::AvPacket> StreamConsole::sendHaptics(std::span<const std::vector<uint8_t>> frames) {
  // Haptics exist only from Takion version 12 on, so an older version sends nothing.
  if (!peer_ || !peer_->clientTag() || config_.takion.version < 12) return std::nullopt;
  std::lock_guard lock(sendMutex_);
  takion::AvPacket packet = audio::audioPacket(hapticsFrameIndex_, frames, {}, true);
  if (!peer_->sendAv(packet)) return std::nullopt;
  // Moves on by the number of frames, and only after the packet went out, so a failed send leaves
  // no hole in the numbering. It wraps at 16 bits: 65534 plus 3 frames gives 1.
  hapticsFrameIndex_ = static_cast<uint16_t>(hapticsFrameIndex_ + frames.size());
  return packet;
}

uint16_t StreamConsole::nextHapticsFrameIndex() const {
  std::lock_guard lock(sendMutex_);
  return hapticsFrameIndex_;
}

bool StreamConsole::sendRumble(std::span<const uint8_t> bytes) { return sendData(kDataTypeRumble, bytes); }
bool StreamConsole::sendPadInfo(std::span<const uint8_t> bytes) { return sendData(kDataTypePadInfo, bytes); }
bool StreamConsole::sendTriggerEffects(std::span<const uint8_t> bytes) {
  return sendData(kDataTypeTriggerEffects, bytes);
}

bool StreamConsole::sendConnectionQuality(const stream::ConnectionQualityPayload& quality) {
  stream::StreamMessage message;
  message.type = stream::kConnectionQuality;
  message.connectionQuality = quality;
  return sendStreamMessage(message);
}

bool StreamConsole::sendDisconnect(const std::string& reason) {
  stream::StreamMessage message;
  message.type = stream::kDisconnect;
  message.disconnect = stream::DisconnectPayload{reason, std::nullopt};
  return sendStreamMessage(message);
}

bool StreamConsole::sendStreamInfo(StreamInfoForm form) {
  // Counted before it goes out (the client may take it before the send returns); the test's
  // thread must not hold the lock across a send, which may wait for the loop.
  {
    std::lock_guard lock(mutex_);
    ++streamInfosSent_;
  }
  if (sendData(kDataTypeProtobuf, streamInfoBytes(form))) return true;
  std::lock_guard lock(mutex_);
  // The count was raised in advance, so a failed send takes it back.
  --streamInfosSent_;
  return false;
}

bool StreamConsole::sendStreamMessage(const stream::StreamMessage& message) {
  return sendData(kDataTypeProtobuf, stream::encode(message));
}

// The bytes go out exactly as given, with no encoding or check, which lets a test send malformed
// messages.
bool StreamConsole::sendMessageBytes(std::span<const uint8_t> bytes, uint8_t dataType) {
  return sendData(dataType, bytes);
}

void StreamConsole::closePort() {
  // A second call finds no peer and does nothing.
  if (!peer_) return;
  loop_.runSync([this] {
    // From here on after() sets no timers, so answer steps still under way end here.
    stopping_ = true;
    for (uint64_t id : timers_) loop_.cancel(id);
    timers_.clear();
    peer_->setRoleHooks(nullptr, nullptr, nullptr);
  });
  endLiveStream();
  // Copied once the hooks are off and the live thread has ended, but before the peer goes;
  // clientMessages() and feedbackRecords() answer from these copies afterwards.
  std::vector<TakionDataMessage> messages = peer_->messages();
  std::vector<TakionFeedbackRecord> feedback = peer_->feedback();
  std::unique_ptr<TakionPeer> peer;
  {
    std::lock_guard lock(mutex_);
    closedMessages_ = std::move(messages);
    closedFeedback_ = std::move(feedback);
    // Only the pointer changes hands under the lock. The peer is destroyed after it is released,
    // so a thread that needs mutex_ does not have to wait for that.
    peer = std::move(peer_);
  }
  peer.reset();
}

// ---- The live stream ----

bool StreamConsole::startLiveStream(LiveStreamConfig stream) {
  if (stream.profile >= config_.profiles.size()) return false;
  unsigned fps = stream.fps;
  // A rate of 0 means the client's own: maxFps of the last sound BIG, held to at most 1000. A
  // maxFps of 60 gives 60; a missing or zero one falls through to the default of 30.
  if (fps == 0) {
    std::lock_guard lock(mutex_);
    for (auto big = bigs_.rbegin(); big != bigs_.rend() && fps == 0; ++big) {
      if (big->problems.empty() && big->values.maxFps && *big->values.maxFps > 0)
        fps = static_cast<unsigned>(std::min<uint64_t>(*big->values.maxFps, 1000));
      if (big->problems.empty()) break;  // the last sound BIG decides
    }
  }
  if (fps == 0) fps = kDefaultLiveFps;
  std::thread finished;
  {
    std::lock_guard lock(liveMutex_);
    // Refused while a stream runs, before a client is known, and for good once endLiveStream() has
    // been called.
    if (liveEnded_ || liveRunning_ || !peer_ || !peer_->clientTag()) return false;
    // A thread that ended by itself is joined here (it no longer touches anything).
    finished = std::move(liveThread_);
    // Added to the losses and gaps already queued by addLiveLoss() and addLiveGap(), not put in
    // their place.
    liveLosses_.insert(liveLosses_.end(), stream.losses.begin(), stream.losses.end());
    liveGaps_.insert(liveGaps_.end(), stream.gaps.begin(), stream.gaps.end());
    // An IDR request from before the start must not restart the first frame.
    liveRestart_ = false;
    // Set before the thread exists, so a second call made right after this one is refused.
    liveRunning_ = true;
    liveStop_ = false;
    liveFps_ = fps;
    liveThread_ = std::thread([this, stream, fps] { runLive(stream, fps); });
  }
  if (finished.joinable()) finished.join();
  return true;
}

void StreamConsole::stopLiveStream() {
  std::thread thread;
  {
    std::lock_guard lock(liveMutex_);
    liveStop_ = true;
    // Moved out under the lock, so two callers cannot join the same thread. The join comes after
    // the lock is released, because runLive needs liveMutex_ to finish.
    thread = std::move(liveThread_);
  }
  liveWake_.notify_all();
  if (thread.joinable()) thread.join();
}

void StreamConsole::endLiveStream() {
  {
    std::lock_guard lock(liveMutex_);
    // Set before the stop, so that a start racing with it either is refused or has its thread
    // joined just below.
    liveEnded_ = true;
  }
  stopLiveStream();
}

bool StreamConsole::liveStreamRunning() const {
  std::lock_guard lock(liveMutex_);
  return liveRunning_;
}

unsigned StreamConsole::liveFps() const {
  std::lock_guard lock(liveMutex_);
  return liveFps_;
}

std::vector<LiveFrame> StreamConsole::liveFrames() const {
  std::lock_guard lock(liveMutex_);
  return liveFrames_;
}

std::vector<std::vector<uint8_t>> StreamConsole::liveAccessUnits() const {
  std::lock_guard lock(liveMutex_);
  // These are the units as the profile holds them, in sending order, including those of frames
  // that lost slots on the way.
  std::vector<std::vector<uint8_t>> units;
  units.reserve(liveFrames_.size());
  for (const LiveFrame& frame : liveFrames_)
    units.push_back(config_.profiles[frame.profile].frames[frame.frame]);
  return units;
}

size_t StreamConsole::liveAudioPackets() const {
  std::lock_guard lock(liveMutex_);
  return liveAudioPackets_;
}

void StreamConsole::addLiveLoss(LiveLoss loss) {
  std::lock_guard lock(liveMutex_);
  liveLosses_.push_back(std::move(loss));
}

void StreamConsole::addLiveGap(LiveGap gap) {
  // Counted like a loss, by the number of live frames recorded before it, so it should be added
  // before that frame's turn comes.
  std::lock_guard lock(liveMutex_);
  liveGaps_.push_back(gap);
}

namespace {

// The slots a live frame loses: the scripted ones within the frame, or one more than its FEC
// units rebuild (nothing when that would leave no packet to arrive).
std::vector<uint16_t> liveLostSlots(const VideoFrameUnits& units, std::vector<uint16_t> slots,
                                    bool beyondFec) {
  // With 2 FEC units, beyondFec drops slots 0, 1 and 2, one more than can be rebuilt. That takes a
  // frame of at least 4 slots, so that one still arrives; a smaller frame keeps just its scripted
  // losses.
  const size_t total = units.slots();
  if (beyondFec && total >= static_cast<size_t>(units.fecUnits) + 2) {
    for (uint16_t slot = 0; slot <= units.fecUnits; ++slot) slots.push_back(slot);
  }
  // Slots the frame does not have are dropped, and the rest are sorted without repeats.
  // beyondRepair relies on that: it takes the first as the lowest and the size as the number of
  // packets lost.
  std::erase_if(slots, [&](uint16_t slot) { return slot >= total; });
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

// Whether a frame that lost these slots reaches the client beyond what FEC rebuilds: a source
// unit is missing, more slots are missing than FEC units exist, and one packet still arrives.
bool beyondRepair(const VideoFrameUnits& units, const std::vector<uint16_t>& lost) {
  // Slots below sourceUnits are the source units. With 10 source and 2 FEC units, losing 9, 10 and
  // 11 is beyond repair; losing 0 and 1 can be rebuilt, and losing 10 and 11 costs no source unit.
  const bool sourceLost = !lost.empty() && lost.front() < units.sourceUnits;
  return sourceLost && lost.size() > units.fecUnits && lost.size() < units.slots();
}

}  // namespace

// The live thread's body. Video and audio each keep a due time; the loop sleeps until the earlier
// one, sends whatever is due and moves that time on by its interval. Scripted gaps, losses and IDR
// restarts are looked up when a video frame is due. The locks are held only briefly, so callers
// can add scripts or stop the stream meanwhile.
void StreamConsole::runLive(LiveStreamConfig config, unsigned fps) {
  // Sleeps until `until` or a stop; true when stopped.
  const auto stopped = [this](Clock::time_point until) {
    std::unique_lock lock(liveMutex_);
    // The predicate filters out spurious wakes, and a stop requested before the wait began ends it
    // at once.
    return liveWake_.wait_until(lock, until, [this] { return liveStop_; });
  };
  // What went before (the STREAM_INFO) reaches the client first.
  const auto waitingSince = Clock::now();
  while (peer_->unacknowledged() > 0 && Clock::now() - waitingSince < config_.ackWait) {
    // This leaves only the waiting loop; the first stopped() call in the main loop sees the same
    // flag and ends the thread.
    if (stopped(Clock::now() + kAckPoll)) break;
  }

  // fps is above zero here, since startLiveStream replaces 0. At 30 frames per second the interval
  // is about 33.3 ms.
  const auto videoInterval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  const audio::OpusSettings& opus = config_.audio;
  // The playing time of one packet's source units: 2 units of 480 samples at 48000 Hz make 20 ms.
  // The cast comes first so that the division is not done in integers.
  const auto audioInterval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(config_.audioSourceUnits) * opus.frameSize / opus.rate));
  const size_t frames = config_.profiles[config.profile].frames.size();
  size_t frame = 0;
  // Each schedule counts from its first send, so send n begins no sooner than n intervals
  // after the first one.
  bool videoStarted = false;
  bool audioStarted = false;
  Clock::time_point nextVideo = Clock::now();
  Clock::time_point nextAudio = nextVideo;
  // With neither video nor audio asked for, the thread ends right away.
  while (config.video || config.audio) {
    Clock::time_point next = config.video ? nextVideo : nextAudio;
    if (config.audio) next = std::min(next, nextAudio);
    if (stopped(next)) break;
    const auto now = Clock::now();
    if (config.video && now >= nextVideo) {
      // This frame's scripts: a hold puts it (and the schedule after it) off; losses and a
      // restart apply when it goes.
      std::chrono::milliseconds hold{0};
      std::vector<uint16_t> scripted;
      bool beyondFec = false;
      bool restart = false;
      {
        std::lock_guard lock(liveMutex_);
        // Scripts name frames by this number, the count of live frames recorded so far, those of
        // earlier runs included.
        const size_t position = liveFrames_.size();
        for (const LiveGap& gap : liveGaps_) {
          if (gap.frame == position) hold += gap.hold;
        }
        // A held frame comes back with the same position, so a gap left in the list would hold it
        // again without end.
        std::erase_if(liveGaps_, [&](const LiveGap& gap) { return gap.frame == position; });
        // While a frame is held, its losses and any restart stay queued for the pass that sends
        // it.
        if (hold.count() <= 0) {
          for (const LiveLoss& loss : liveLosses_) {
            if (loss.frame != position) continue;
            scripted.insert(scripted.end(), loss.slots.begin(), loss.slots.end());
            beyondFec = beyondFec || loss.beyondFec;
          }
          std::erase_if(liveLosses_, [&](const LiveLoss& loss) { return loss.frame <= position; });
          restart = config.restartOnIdrRequest && liveRestart_;
          // Cleared even when restarts are switched off, so one request counts for one frame at
          // most.
          liveRestart_ = false;
        }
      }
      if (hold.count() > 0) {
        // Later frames are timed from this value, so the hold shifts the whole video schedule.
        // Audio keeps its own time and is looked at again on the next pass.
        nextVideo += hold;
        continue;
      }
      if (restart) frame = 0;
      bool sent = false;
      LiveFrame record{config.profile, frame, 0, now, {}, {}, false, restart};
      {
        // Held from make() to the send, so that a sendVideoFrame() on another thread cannot slip a
        // frame in between.
        std::lock_guard lock(sendMutex_);
        if (peer_->clientTag()) {
          const VideoFrameSend made = video_.make(config.profile, frame);
          record.frameIndex = made.frameIndex;
          record.lostSlots = liveLostSlots(made.units, std::move(scripted), beyondFec);
          record.fecFails = beyondRepair(made.units, record.lostSlots);
          sent = VideoGenerator::sendMade(*peer_, made, record.lostSlots);
          record.done = Clock::now();
        }
      }
      // Only frames that went out are recorded. The clip and the schedule move on either way.
      if (sent) {
        std::lock_guard lock(liveMutex_);
        liveFrames_.push_back(std::move(record));
      }
      frame = (frame + 1) % frames;
      // Counting from the due time keeps one late wake from delaying all later frames, while the
      // lower bound limits the burst that follows a stall. At 20 frames per second, a frame due at
      // 1000 ms that goes at 1400 would put the next at 1050; the bound makes it 1150.
      nextVideo = std::max((videoStarted ? nextVideo : now) + videoInterval, now - kLiveCatchUp);
      videoStarted = true;
    }
    if (config.audio && now >= nextAudio) {
      bool sent = false;
      {
        std::lock_guard lock(sendMutex_);
        sent = peer_->sendAv(audio_.next()).has_value();
      }
      if (sent) {
        std::lock_guard lock(liveMutex_);
        ++liveAudioPackets_;
      }
      // The same rule as for video, on the audio interval.
      nextAudio = std::max((audioStarted ? nextAudio : now) + audioInterval, now - kLiveCatchUp);
      audioStarted = true;
    }
  }
  // The last thing the thread does. Once the flag is down, startLiveStream() may join this thread
  // and start another.
  std::lock_guard lock(liveMutex_);
  liveRunning_ = false;
}

}  // namespace sim
