// The console's end of the stream connection on UDP 9296, built on `TakionPeer`: it reads the
// client's BIG, answers with BANG (or a scripted refusal) and STREAM_INFO, then sends the stream
// itself, encrypted and authenticated with the key streams of the exchange, and records what
// the client says. Written from the message layouts alone; it shares nothing with the library.
//
// The BIG (data type 0 on any channel, joined from its pieces by the peer) is checked:
//   - it decodes as a `StreamMessage` of type 0 with the `big` payload;
//   - `client_version` is the Takion version of the console (12 or 9), `encrypted_key` is four
//     zero bytes, `session_id` is the expected one when the config names it;
//   - `launch_spec` is Base64 of the JSON text and its terminating NUL, masked with the payload
//     cipher's output for zero bytes at counter 0 (`RpCipher::encrypt(0, zeros)`); the text must
//     parse as JSON and carry `handshakeKey`, the Base64 of 16 bytes (equal to the config's key
//     when it names one);
//   - `ecdh_pub_key` is a secp256k1 point and `ecdh_sig` is HMAC-SHA256 of it keyed with the
//     handshake key.
// A BIG with any problem is answered by one BANG that accepts neither version nor key, and
// nothing else; `bigs()` says why. A sound BIG runs the config's answer steps in order.
//
// Answer steps (`StreamStep`): a BANG of a given kind, a STREAM_INFO of a given form, a pause,
// or any bytes as a data-type 0 message. Each step that sends waits first until the client has
// acknowledged everything the console sent before it (at most `ackWait`), so the client takes
// them one at a time, as it would from a console that waits for acknowledgements. The first
// accepted BANG goes out in the clear and installs the keys on the peer at once (nothing the
// client sends in between can be mistaken): from then on everything the console sends carries
// the index-3 MAC, AV payloads are encrypted, and what it receives must carry index-2 MACs.
// Examples:
//   {bang(), streamInfo()}                          the usual answer (the default)
//   {streamInfo(), bang()}                          stream info early
//   {streamInfo(), streamInfo(), bang()}            early twice
//   {bang(), pause(2s), streamInfo()}               late
//   {bang(), streamInfo(), streamInfo()}            twice
//   {bang(BangAnswer::RefuseVersion)}               refused, nothing more
//   {bang(BangAnswer::RefuseVersion), bang(), streamInfo()}   refused, then accepted
//   {bang(), bang(), streamInfo()}                  a second (accepted) BANG
//   {bang(), streamInfo(StreamInfoForm::ShortAudioHeader)}    malformed
// BANGs and STREAM_INFOs go out on channel 1, data type 0.
//
// The STREAM_INFO carries one resolution entry per video profile of the config (width, height,
// the profile's parameter sets without padding), in profile order, and the audio header of the
// config's audio stream.
//
// After the exchange (each returns false or none before a client is known or after
// closePort()):
//   sendVideoFrame    a fixture frame as source and FEC units (VideoGenerator), some lost
//   sendAudio         the next packet of the Opus tone (AudioPacketStream)
//   sendHaptics       one haptics packet of equally long frames (version 12 only)
//   sendRumble, sendPadInfo, sendTriggerEffects   data types 7, 9, 11 on channel 1
//   sendConnectionQuality, sendDisconnect, sendStreamMessage, sendMessageBytes   data type 0
// The sends share the video generator and the audio stream under a lock; `video()` and
// `audio()` give them for references (expected frames, Opus bytes), from the test's thread
// while no send and no live stream runs.
//
// The live stream (`startLiveStream`, or by itself with `config.live`): a thread of the
// console's own sends, in real time until `stopLiveStream`, closePort() or the console's end,
//   - the frames of one profile looped (frame 0, 1, …, the last, frame 0 again, under running
//     frame indices from the generator's next one, 1 on a fresh console) at the requested frame
//     rate: `LiveStreamConfig::fps`, else the `maxFps` of the last sound BIG's launch spec, else
//     30. The profile's codec header reached the client in the STREAM_INFO before the first
//     frame, and each pass starts with the fixture's first access unit, its IDR picture, so the
//     client can decode from the first frame and again from every pass;
//   - the audio stream's packets (the Opus tone, 440 Hz on the left and 1 kHz on the right) at
//     the rate of its header: one packet per s frames of `frameSize` samples, every 10 ms for
//     s = 1 and 480 samples at 48 kHz.
// It starts once the client has acknowledged what the console sent before (the STREAM_INFO;
// at most `ackWait`). Frame n never goes out sooner than n / fps after the first, and a stall
// of the machine is not made up by a burst of more than a quarter second. `liveFrames()` records
// each frame sent with its time, its lost slots and whether FEC can rebuild it;
// `liveAccessUnits()` gives the access units in the order sent, as the client's video callback
// must receive them (after the profile's `header`, which the client passes on before the first
// frame). The manual sends below may be called while it runs (they share the generators under a
// lock), but `video()` and `audio()` may not be used then.
//
// Scripts of the live stream, each naming a frame by its position n in `liveFrames()` (0 for the
// first frame ever sent; a restarted stream goes on counting), set in `LiveStreamConfig` or
// added at any time with `addLiveLoss` / `addLiveGap`:
//   - a loss (`LiveLoss`): the named slots of frame n are lost on the way, or with `beyondFec`
//     the first m + 1 slots (m: the frame's FEC units), one more than FEC rebuilds, so the client
//     gets the rest of the frame, FEC fails and it reports the frame's index (needs a frame of at
//     least two source units: a `video.unitSize` well below the frame's size). `LiveFrame::fecFails`
//     says whether a loss left the frame beyond repair with at least one packet arriving;
//   - a gap (`LiveGap`): frame n goes out `hold` later than its schedule, and every later frame
//     as much later (the audio goes on), so the client sees one video gap of 1 / fps + hold.
// With `restartOnIdrRequest` the console answers an IDR_REQUEST as a console does: the next frame
// is the fixture's first again (its IDR picture; `LiveFrame::restart`), and the loop goes on from
// there.
//
// Benchmark use: a long fixture (testing/fixtures/make_fixtures.sh --stream60) cut with
// `cutVideoStream`, `live.fps = 60`, `video.unitSize` about 1400; each `LiveFrame::at` is the
// time its first packet went out and `done` the time its last one did, on the steady clock.
//
// Recording: `clientMessages()` decodes every complete client message of data type 0 with the
// simulator's own codec (HEARTBEAT, STREAM_INFO_ACK, CONTROLLER_CONNECTION, the microphone's
// STREAM_INFO, IDR_REQUEST, CORRUPT_FRAME, DISCONNECT, …) with its channel and arrival time;
// `idrRequests()` gives the IDR_REQUESTs alone. `controllerStates()` replays the feedback
// packets into the controller the console sees (feedback::controllerStates: buttons, triggers
// and touch points from the history events, sticks and motion from the state packets), and
// `controller()` is the latest of them. Feedback packets as they came, congestion reports and
// everything else are on `peer()` (see feedback_packets.h).
//
//   sim::LoopbackAddress address;
//   sim::PollLoop loop;
//   sim::Recorder recorder;
//   sim::RpCipher cipher(constants, 1000100, sessionKey, ivSeed);   // the session's
//   sim::StreamConsoleConfig config;                                  // PS5: Takion version 12
//   config.handshakeKey = handshakeKey;
//   config.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264")};
//   sim::StreamConsole console(loop, recorder, address.text(), cipher, config);
//   … the client runs its stream connection against address.text():9296 …
//   ASSERT_TRUE(console.waitFor([&] { return console.streamInfosSent() == 1; }, 5s));
//   ASSERT_TRUE(console.bigs().at(0).problems.empty());
//   console.sendVideoFrame(0, 0, std::vector<uint16_t>{1});  // frame 0, slot 1 lost
//   console.sendAudio();
//   console.sendDisconnect("Server shutting down");
//
// A console that streams by itself after its STREAM_INFO, and what it received:
//   config.live = sim::LiveStreamConfig{};               // profile 0 at the launch spec's rate
//   sim::StreamConsole console(loop, recorder, address.text(), cipher, config);
//   … the client connects, streams, pushes its controller state, asks for an IDR frame …
//   console.waitFor([&] { return console.controller().buttons == 0x1400; }, 5s);
//   console.idrRequests().size();                        // IDR_REQUESTs, with arrival times
//   console.liveFrames().back().frameIndex;              // the last frame the stream sent
//   console.stopLiveStream();
//
// A stream with a FEC failure at its 20th frame and a 300 ms hole after its 40th:
//   config.video.unitSize = 200;                          // several units per frame
//   config.live = sim::LiveStreamConfig{.fps = 60};
//   config.live->losses = {sim::LiveLoss{.frame = 19, .beyondFec = true}};
//   config.live->gaps = {sim::LiveGap{.frame = 40, .hold = 300ms}};
//   config.live->restartOnIdrRequest = true;             // the client's IDR_REQUEST brings an IDR
//   … the client reports FEC failure of console.liveFrames()[19].frameIndex …
//
// Destroy the console before the loop. Methods are safe to call from any thread except where
// noted; records are returned as copies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testing/console_sim/audio_packets.h"
#include "testing/console_sim/feedback_packets.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_cipher.h"
#include "testing/console_sim/stream_keys.h"
#include "testing/console_sim/stream_message.h"
#include "testing/console_sim/takion_peer.h"
#include "testing/console_sim/video_generator.h"
#include "testing/console_sim/video_stream_cut.h"

namespace sim {

inline constexpr uint16_t kConsoleDataChannel = 1;
inline constexpr uint8_t kDataTypeProtobuf = 0;
inline constexpr uint8_t kDataTypeRumble = 7;
inline constexpr uint8_t kDataTypePadInfo = 9;
inline constexpr uint8_t kDataTypeTriggerEffects = 11;

// What a BANG says.
enum class BangAnswer {
  Accept,              // both accepted, the console's key and signature
  RefuseVersion,       // version_accepted false
  RefuseEncryptedKey,  // encrypted_key_accepted false
  RefuseBoth,          // both false
  WithoutKey,          // no ecdh_pub_key
  WithoutSignature,    // no ecdh_sig
  KeyOffCurve,         // 65 bytes 04 || X || Y that are not a point of secp256k1
  OverlongKey,         // a 129-byte key: more than a client's 128-byte buffer, so undecodable
  OverlongSignature,   // a 33-byte signature: likewise over 32
};

// What a STREAM_INFO looks like.
enum class StreamInfoForm {
  Sound,             // the profiles and the audio header
  ShortAudioHeader,  // the audio header cut to 13 bytes
  NoVideoHeader,     // the first entry without its required video header: does not decode
  NineResolutions,   // nine entries (the first profile, then the others, then the first again)
  WithoutPayload,    // type 13 without the stream_info payload
};

struct StreamStep {
  enum class Kind { Bang, StreamInfo, Pause, Message };
  Kind kind = Kind::Bang;
  BangAnswer bang = BangAnswer::Accept;
  StreamInfoForm streamInfo = StreamInfoForm::Sound;
  std::chrono::milliseconds pause{0};
  std::vector<uint8_t> message;  // Kind::Message: a data-type 0 payload, as it is
};
StreamStep bang(BangAnswer answer = BangAnswer::Accept);
StreamStep streamInfo(StreamInfoForm form = StreamInfoForm::Sound);
StreamStep pause(std::chrono::milliseconds duration);
StreamStep rawMessage(std::vector<uint8_t> bytes);

// Slots of one live frame lost on the way (see the header comment).
struct LiveLoss {
  size_t frame = 0;               // position in liveFrames()
  std::vector<uint16_t> slots{};  // these slots (beyond the frame's: ignored)
  bool beyondFec = false;         // instead: the first m + 1 slots, one more than FEC rebuilds
};

// A hold before one live frame (see the header comment).
struct LiveGap {
  size_t frame = 0;  // position in liveFrames()
  std::chrono::milliseconds hold{0};
};

// What the live stream sends (see the header comment).
struct LiveStreamConfig {
  size_t profile = 0;  // the profile whose frames are looped
  unsigned fps = 0;    // 0: the rate the client asked for in its launch spec (30 when none)
  bool video = true;
  bool audio = true;
  std::vector<LiveLoss> losses{};
  std::vector<LiveGap> gaps{};
  bool restartOnIdrRequest = false;  // an IDR_REQUEST makes the next frame the fixture's first
};

// One frame the live stream sent.
struct LiveFrame {
  size_t profile = 0;
  size_t frame = 0;  // index into the profile's frames
  uint16_t frameIndex = 0;
  std::chrono::steady_clock::time_point at;      // when its packets began to go out
  std::vector<uint16_t> lostSlots{};             // lost on the way by a LiveLoss
  std::chrono::steady_clock::time_point done{};  // when its last packet went out
  bool fecFails = false;  // more lost than FEC rebuilds, and at least one packet arrives
  bool restart = false;   // the loop began again here because of an IDR_REQUEST
};

struct StreamConsoleConfig {
  TakionConsole takion;  // version 12 for a PS5, 9 for a PS4
  // The handshake key the launch spec must carry; when absent, the one it carries is used.
  std::optional<Block16> handshakeKey;
  std::optional<std::string> sessionId;      // checked when set
  std::vector<VideoProfileStream> profiles;  // 1 to 8, in profile (adaptive stream) order
  VideoGeneratorConfig video{.unitSize = 1024, .fecUnits = 2};
  audio::OpusSettings audio;
  unsigned audioSourceUnits = 1;
  unsigned audioFecUnits = 1;
  std::vector<StreamStep> answer = {bang(), streamInfo()};
  std::chrono::milliseconds ackWait{1000};
  // When set, the live stream starts by itself after the answer's first sound STREAM_INFO.
  std::optional<LiveStreamConfig> live;
};

// The launch specification's values a console acts on (absent members stay absent).
struct LaunchSpecValues {
  std::optional<uint64_t> width, height, maxFps, bandwidthKbps, mtu, rtt;
  std::optional<std::string> videoCodec, dynamicRange, adaptiveStreamMode;
};

// One piece of a BIG as it arrived: its payload size (the first piece without its data-type
// byte) and chunk flags.
struct BigPiece {
  size_t size = 0;
  uint8_t flags = 0;
  bool operator==(const BigPiece&) const = default;
};

struct BigRecord {
  uint16_t channel = 0;
  std::vector<BigPiece> pieces;
  std::vector<uint8_t> bytes;  // the whole message
  std::optional<stream::BigPayload> big;
  std::string launchSpec;             // the decrypted JSON text, without its NUL
  bool launchSpecTerminated = false;  // its last decrypted byte was the NUL, and the only one
  LaunchSpecValues values;
  std::optional<Block16> handshakeKey;  // as the launch spec carries it
  std::vector<std::string> problems;    // empty for a sound BIG
};

struct BangRecord {
  BangAnswer answer = BangAnswer::Accept;
  stream::StreamMessage message;
  uint32_t tsn = 0;
  bool installedKeys = false;  // the BANG after which the keys were set
};

struct ClientMessage {
  uint16_t channel = 0;
  std::vector<uint8_t> bytes;
  std::optional<stream::StreamMessage> message;  // none when it does not decode
  std::string problem;                           // why it does not
  std::chrono::steady_clock::time_point at;
};

class StreamConsole {
 public:
  // Binds the Takion port (throws std::system_error when it cannot) and generates the console's
  // key pair; throws std::invalid_argument for a config without profiles or with more than 8.
  StreamConsole(PollLoop& loop, Recorder& recorder, const std::string& address, const RpCipher& payloadCipher,
                StreamConsoleConfig config);
  // On a shared socket (the console's end of a punched data hole; config.takion.port unused).
  StreamConsole(PollLoop& loop, Recorder& recorder, SharedUdpSocket& shared, const RpCipher& payloadCipher,
                StreamConsoleConfig config);
  ~StreamConsole();
  StreamConsole(const StreamConsole&) = delete;
  StreamConsole& operator=(const StreamConsole&) = delete;

  // The Takion peer underneath (handshake, chunks, feedback, faults). Not after closePort().
  TakionPeer& peer() { return *peer_; }
  const StreamConsoleConfig& config() const { return config_; }

  const std::vector<uint8_t>& consolePublicKey() const { return keys_.publicKey(); }
  std::optional<Secret32> secret() const;  // from the first sound BIG on
  bool keysInstalled() const;

  std::vector<BigRecord> bigs() const;
  std::vector<BangRecord> bangs() const;
  size_t streamInfosSent() const;
  bool answerDone() const;  // every step of the last BIG's answer has run
  std::vector<ClientMessage> clientMessages() const;
  // Client messages that decoded with this type.
  std::vector<ClientMessage> clientMessages(uint32_t type) const;
  std::vector<ClientMessage> idrRequests() const;
  // The controller as the console sees it after each feedback packet's news, and the latest
  // (at rest, with no analog part, before any).
  std::vector<feedback::Controller> controllerStates() const;
  feedback::Controller controller() const;

  // The STREAM_INFO of a form as this console sends it.
  std::vector<uint8_t> streamInfoBytes(StreamInfoForm form = StreamInfoForm::Sound) const;

  // The stream (test thread; see the header comment).
  std::optional<VideoFrameSend> sendVideoFrame(size_t profile, size_t frame,
                                               std::span<const uint16_t> lostSlots = {});
  std::optional<takion::AvPacket> sendAudio();
  std::optional<takion::AvPacket> sendHaptics(std::span<const std::vector<uint8_t>> frames);
  bool sendRumble(std::span<const uint8_t> bytes);
  bool sendPadInfo(std::span<const uint8_t> bytes);
  bool sendTriggerEffects(std::span<const uint8_t> bytes);
  bool sendConnectionQuality(const stream::ConnectionQualityPayload& quality);
  bool sendDisconnect(const std::string& reason);
  bool sendStreamInfo(StreamInfoForm form = StreamInfoForm::Sound);
  bool sendStreamMessage(const stream::StreamMessage& message);
  bool sendMessageBytes(std::span<const uint8_t> bytes, uint8_t dataType = kDataTypeProtobuf);
  VideoGenerator& video() { return video_; }
  audio::AudioPacketStream& audio() { return audio_; }
  uint16_t nextHapticsFrameIndex() const;

  // The live stream. Start: false before a client is known, while it runs, after closePort(),
  // or for a profile that does not exist. Stop: waits for its thread; nothing when none runs.
  bool startLiveStream(LiveStreamConfig live = {});
  void stopLiveStream();
  bool liveStreamRunning() const;
  unsigned liveFps() const;  // the frame rate of the last start, 0 before
  std::vector<LiveFrame> liveFrames() const;
  // The access unit of each live frame, in the order sent (the profile's frames, looped).
  std::vector<std::vector<uint8_t>> liveAccessUnits() const;
  size_t liveAudioPackets() const;
  // Adds a loss or a gap for a frame not yet sent (one already sent is not touched).
  void addLiveLoss(LiveLoss loss);
  void addLiveGap(LiveGap gap);

  // Closes the Takion port mid-stream: the client's datagrams meet a closed port from now on.
  // Test thread, not while another call of this console runs.
  void closePort();
  bool closed() const { return !peer_; }

  // Waits until done() holds, re-checking whenever the console takes a datagram; real time.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  using PeerMaker = std::function<std::unique_ptr<TakionPeer>(const TakionConsole& takion)>;
  StreamConsole(PollLoop& loop, const RpCipher& payloadCipher, StreamConsoleConfig config,
                const PeerMaker& makePeer);
  // Loop thread:
  void onMessage(const TakionDataMessage& message);
  BigRecord check(const TakionDataMessage& message);
  void runSteps(uint64_t answer, size_t index, std::chrono::steady_clock::time_point waitingSince);
  void runStep(const StreamStep& step);
  void after(std::chrono::milliseconds delay, std::function<void()> task);

  stream::StreamMessage bangMessage(BangAnswer answer) const;
  bool sendData(uint8_t dataType, std::span<const uint8_t> bytes);
  std::vector<TakionFeedbackRecord> feedbackRecords() const;
  // The live stream's thread.
  void runLive(LiveStreamConfig config, unsigned fps);
  // Ends the live stream for good (the console closes or its port does); any thread but the
  // loop's and the live stream's own.
  void endLiveStream();

  PollLoop& loop_;
  StreamConsoleConfig config_;
  RpCipher cipher_;
  StreamKeyPair keys_;
  // The generators, shared by the manual sends and the live stream.
  mutable std::mutex sendMutex_;
  VideoGenerator video_;
  audio::AudioPacketStream audio_;
  uint16_t hapticsFrameIndex_ = 1;
  std::unique_ptr<TakionPeer> peer_;

  // The live stream's thread and records.
  mutable std::mutex liveMutex_;
  std::condition_variable liveWake_;
  std::thread liveThread_;
  bool liveRunning_ = false;
  bool liveStop_ = false;
  bool liveEnded_ = false;  // no start from now on
  unsigned liveFps_ = 0;
  std::vector<LiveFrame> liveFrames_;
  size_t liveAudioPackets_ = 0;
  std::vector<LiveLoss> liveLosses_;  // scripted, for frames not yet sent
  std::vector<LiveGap> liveGaps_;
  bool liveRestart_ = false;  // an IDR_REQUEST came since the last frame

  mutable std::mutex mutex_;
  std::vector<BigRecord> bigs_;
  std::vector<BangRecord> bangs_;
  size_t streamInfosSent_ = 0;
  std::optional<Secret32> secret_;
  std::optional<Block16> handshakeKey_;  // of the last sound BIG
  bool keysInstalled_ = false;
  uint64_t answer_ = 0;  // the answer being run (a newer BIG replaces it)
  bool answerDone_ = false;
  std::vector<TakionDataMessage> closedMessages_;  // the peer's, kept when the port closed
  std::vector<TakionFeedbackRecord> closedFeedback_;

  // Loop thread only:
  std::set<uint64_t> timers_;
  bool stopping_ = false;
};

}  // namespace sim
