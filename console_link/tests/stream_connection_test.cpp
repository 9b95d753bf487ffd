// The stream connection against the simulated console: whole streams for a PS4 and a PS5 from
// a session made by session_init (keys, stream info, video, audio, haptics, controller input,
// heartbeats, the video channel's reports), the answers of the key exchange that come early,
// twice or refused, the console's rumble, pad-info and trigger-effect packets, and how a stream
// ends.
#include "console_link/core/stream/stream_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_link/core/session/session.h"
#include "console_link/core/stream/audio_decoder.h"
#include "console_link/core/stream/controller_state.h"
#include "console_link/tests/rp_constants_fixture.h"
#include "testing/console_sim/feedback_packets.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/stream_console.h"
#include "testing/test_support/network_lab.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const sim::Block16 kHandshakeKey = {0x68, 0x6b, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const sim::Block16 kSessionKey = {0x73, 0x6b, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const sim::Block16 kIvSeed = {0x69, 0x76, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char kSessionId[] = "StreamConnectionTestSession";
// The microphone's audio header as the console must receive it.
const Bytes kMicrophoneHeader = {0x01, 0x10, 0x00, 0x00, 0xBB, 0x80, 0x00,
                                 0x00, 0x01, 0xE0, 0x00, 0x00, 0x00, 0x01};

// Polls until done() holds; false after the time.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const Clock::time_point end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Target {
  const char* name;
  bool ps5;
  const char* fixture;
};
const Target kPs4{"ps4", false, "h264_160x90_bt601.h264"};
const Target kPs5{"ps5", true, "hevc_160x90_bt601.h265"};

// What the session hands its user, copied on the core's threads.
class Outputs {
 public:
  void event(const SessionEvent& e) {
    add([&] { events_.push_back(e); });
  }
  void video(const uint8_t* buf, size_t size) {
    add([&] { video_.emplace_back(buf, buf + size); });
  }
  void pcm(const int16_t* buf, size_t samples) {
    add([&] { pcm_.insert(pcm_.end(), buf, buf + samples); });
  }
  void haptics(const uint8_t* buf, size_t size) {
    add([&] { haptics_.emplace_back(buf, buf + size); });
  }

  std::vector<SessionEvent> events() { return get(events_); }
  std::vector<Bytes> video() { return get(video_); }
  std::vector<int16_t> pcm() { return get(pcm_); }
  std::vector<Bytes> haptics() { return get(haptics_); }
  size_t count(SessionEventType type) {
    size_t n = 0;
    for (const SessionEvent& e : events()) n += e.type == type ? 1 : 0;
    return n;
  }
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      lock.unlock();
      const bool ok = done();
      lock.lock();
      return ok;
    });
  }

 private:
  void add(const std::function<void()>& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn();
    changed_.notify_all();
  }
  template <typename T>
  T get(const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SessionEvent> events_;
  std::vector<Bytes> video_;
  std::vector<int16_t> pcm_;
  std::vector<Bytes> haptics_;
};

// A session made by session_init as the session thread leaves it before the stream connection
// runs (console address, keys, network measures, ECDH pair), its outputs collected, and a
// simulated console on the session's address.
class StreamConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (running()) stop();
    console_.reset();
    if (sessionMade_) session_fini(&session_);
    audio_decoder_fini(&decoder_);
  }

  // The session and the console; the console answers BIG with `answer`.
  void make(const Target& target, std::vector<sim::StreamStep> answer = {sim::bang(), sim::streamInfo()},
            const std::string& host = "", const std::function<void()>& makeConsole = {}) {
    log_init(&log_, kLogAll, sim::LogCapture::callback, &logs_);
    const std::string address = host.empty() ? address_.text() : host;
    SessionConnectInfo info{};
    info.ps5 = target.ps5;
    info.host = address.c_str();
    info.video_profile = {1920, 1080, 60, 15000, target.ps5 ? Codec::H265 : Codec::H264};
    info.enable_dualsense = target.ps5;
    info.packet_loss_max = 0.05;
    info.request_idr_on_fec_failure = true;
    ASSERT_EQ(session_init(&session_, &info, &log_), ErrorCode::Success);
    sessionMade_ = true;
    session_.hostaddrinfo_selected = session_.hostaddrinfos;
    session_.target = target.ps5 ? 1000100 : 1000;
    session_.rpcrypt.target = session_.target;
    std::memcpy(session_.rpcrypt.key, kSessionKey.data(), 16);
    std::memcpy(session_.rpcrypt.iv_seed, kIvSeed.data(), 16);
    std::memcpy(session_.handshake_key, kHandshakeKey.data(), 16);
    std::strcpy(session_.session_id, kSessionId);
    session_.mtu_in = 1454;
    session_.mtu_out = 1454;
    session_.rtt_us = 4000;
    ASSERT_EQ(ecdh_init(&session_.ecdh), 0);

    session_.event_cb = [](const SessionEvent* e, void* user) { static_cast<Outputs*>(user)->event(*e); };
    session_.event_cb_user = &out_;
    session_.video_sink.sample_cb = [](const uint8_t* buf, size_t size, int32_t, bool, void* user) {
      static_cast<Outputs*>(user)->video(buf, size);
      return true;
    };
    session_.video_sink.user = &out_;
    audio_decoder_init(&decoder_, &log_);
    decoder_.frame_cb = [](int16_t* buf, size_t samples, void* user) {
      static_cast<Outputs*>(user)->pcm(buf, samples * 2);
    };
    decoder_.cb_user = &out_;
    audio_decoder_get_sink(&decoder_, &session_.audio_sink);
    session_.haptics_sink.user = &out_;
    session_.haptics_sink.frame_cb = [](const uint8_t* buf, size_t size, void* user) {
      static_cast<Outputs*>(user)->haptics(buf, size);
    };

    std::string error;
    ASSERT_TRUE(sim::readRpConstantsFile(constants_.path(), &simConstants_, &error)) << error;
    config_.takion.version = target.ps5 ? 12 : 9;
    config_.handshakeKey = kHandshakeKey;
    config_.sessionId = kSessionId;
    const auto profile = sim::loadVideoFixture(CORVEL_SOURCE_DIR, target.fixture, &error);
    ASSERT_TRUE(profile) << error;
    config_.profiles = {*profile};
    config_.answer = std::move(answer);
    config_.video.unitSize = 200;
    if (makeConsole) {
      makeConsole();
    } else {
      makeStreamConsole(address);
    }
  }
  void makeStreamConsole(const std::string& address) {
    const sim::RpCipher cipher(simConstants_, session_.target, kSessionKey, kIvSeed);
    console_ = std::make_unique<sim::StreamConsole>(loop_, recorder_, address, cipher, config_);
  }

  void start() {
    done_ = false;
    started_ = Clock::now();
    runner_ = std::thread([this] {
      const ErrorCode result = stream_connection_run(&session_.stream_connection, nullptr);
      std::lock_guard<std::mutex> lock(runMutex_);
      result_ = result;
      done_ = true;
      ended_ = Clock::now();
      runChanged_.notify_all();
    });
  }
  bool running() const { return runner_.joinable(); }
  // The run's result once it has ended within the time; none when it has not.
  std::optional<ErrorCode> waitEnd(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(runMutex_);
    if (!runChanged_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
    lock.unlock();
    runner_.join();
    return result_;
  }
  std::optional<ErrorCode> stop() {
    EXPECT_EQ(stream_connection_stop(&session_.stream_connection), ErrorCode::Success);
    return waitEnd();
  }
  bool waitConnected() {
    return out_.waitFor([&] { return out_.count(SessionEventType::Connected) > 0; }, 20s);
  }

  std::vector<sim::ClientMessage> sent(uint32_t type) { return console_->clientMessages(type); }
  bool waitSent(uint32_t type, size_t n = 1, std::chrono::milliseconds timeout = 10s) {
    return console_->waitFor([&] { return sent(type).size() >= n; }, timeout);
  }

  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  test_support::SyntheticRpConstants constants_;
  sim::RpConstants simConstants_;
  sim::LogCapture logs_;
  Log log_{};
  Session session_{};
  bool sessionMade_ = false;
  CoreOpusDecoder decoder_{};
  Outputs out_;
  sim::StreamConsoleConfig config_;
  std::unique_ptr<sim::StreamConsole> console_;

  std::thread runner_;
  std::mutex runMutex_;
  std::condition_variable runChanged_;
  bool done_ = false;
  ErrorCode result_ = ErrorCode::Success;
  Clock::time_point started_, ended_;
};

class WholeStreamTest : public StreamConnectionTest, public ::testing::WithParamInterface<Target> {};

TEST_P(WholeStreamTest, KeysVideoAudioHapticsInputHeartbeatsAndAStop) {
  const Target& target = GetParam();
  make(target);
  // Controller input set before the stream runs reaches the console once the sender starts.
  ControllerState before;
  controller_state_set_idle(&before);
  before.left_x = 1234;
  ASSERT_EQ(session_set_controller_state(&session_, &before), ErrorCode::Success);

  start();
  ASSERT_TRUE(waitConnected()) << logs_.dump();
  EXPECT_EQ(out_.count(SessionEventType::Connected), 1u);
  ASSERT_EQ(console_->bigs().size(), 1u);
  EXPECT_TRUE(console_->bigs()[0].problems.empty());

  // What the stream info is answered with.
  ASSERT_TRUE(waitSent(sim::stream::kStreamInfo));
  const auto acks = sent(sim::stream::kStreamInfoAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].channel, 9);
  const auto controllers = sent(sim::stream::kControllerConnection);
  ASSERT_EQ(controllers.size(), 1u);
  EXPECT_EQ(controllers[0].channel, 1);
  ASSERT_TRUE(controllers[0].message->controllerConnection);
  EXPECT_EQ(controllers[0].message->controllerConnection->connected, true);
  EXPECT_EQ(controllers[0].message->controllerConnection->controllerType, target.ps5 ? 6u : 2u);
  const auto microphone = sent(sim::stream::kStreamInfo);
  ASSERT_EQ(microphone.size(), 1u);
  EXPECT_EQ(microphone[0].channel, 1);
  ASSERT_TRUE(microphone[0].message->streamInfo);
  EXPECT_EQ(microphone[0].message->streamInfo->audioHeader, kMicrophoneHeader);
  EXPECT_TRUE(microphone[0].message->streamInfo->resolutions.empty());

  // Video: every frame byte-identical, whatever FEC repaired (two FEC units a frame).
  const auto& frames = console_->video().profiles()[0].frames;
  const std::vector<std::vector<uint16_t>> lost = {{}, {1}, {0, 2}, {}, {1}, {}};
  const size_t frameCount = std::min(frames.size(), lost.size());
  for (size_t i = 0; i < frameCount; i++) ASSERT_TRUE(console_->sendVideoFrame(0, i, lost[i]));
  // The last frame is delivered when the next one begins.
  ASSERT_TRUE(console_->sendVideoFrame(0, frameCount));
  ASSERT_TRUE(out_.waitFor([&] { return out_.video().size() >= frameCount + 1; })) << logs_.dump();
  const auto video = out_.video();
  EXPECT_EQ(video[0], config_.profiles[0].header);
  for (size_t i = 0; i < frameCount; i++) EXPECT_EQ(video[i + 1], frames[i]) << "frame " << i;

  // Audio: the PCM equals libopus's own decode of the frames sent.
  for (int i = 0; i < 20; i++) ASSERT_TRUE(console_->sendAudio());
  const size_t perFrame = static_cast<size_t>(config_.audio.frameSize * config_.audio.channels);
  ASSERT_TRUE(out_.waitFor([&] { return out_.pcm().size() >= 15 * perFrame; })) << logs_.dump();
  const auto pcm = out_.pcm();
  std::vector<std::optional<Bytes>> opus;
  for (size_t n = 0; n < pcm.size() / perFrame; n++) opus.emplace_back(console_->audio().frames().frame(n));
  EXPECT_EQ(pcm, sim::audio::referenceDecode(config_.audio, opus));

  // Haptics (PS5 only): frames at the haptics sink as sent.
  if (target.ps5) {
    const std::vector<Bytes> haptic = {Bytes(64, 0x11), Bytes(64, 0x22)};
    ASSERT_TRUE(console_->sendHaptics(haptic));
    ASSERT_TRUE(out_.waitFor([&] { return out_.haptics().size() >= 2; }));
    EXPECT_EQ(out_.haptics(), haptic);
  }

  // Controller input: the state set before the stream, then a pressed button.
  ASSERT_TRUE(console_->peer().waitFor(
      [&] {
        for (const auto& p : sim::feedback::states(console_->peer()))
          if (p.state && p.state->leftX == 1234) return true;
        return false;
      },
      10s));
  ControllerState pressed = before;
  pressed.buttons = 1;
  ASSERT_EQ(session_set_controller_state(&session_, &pressed), ErrorCode::Success);
  ASSERT_TRUE(console_->peer().waitFor(
      [&] {
        for (const auto& p : sim::feedback::histories(console_->peer()))
          for (const auto& e : p.history.value_or(std::vector<sim::feedback::HistoryEvent>{}))
            if (e.kind == sim::feedback::HistoryEvent::Kind::Button && e.pressed && e.buttonMask == 1)
              return true;
        return false;
      },
      10s));

  // The video receiver's reports: a frame FEC cannot repair (three of its units lost) is
  // reported as corrupt and a key frame is asked for, both on channel 2.
  ASSERT_GT(frames[0].size(), 2 * config_.video.unitSize);  // two source units at least
  ASSERT_TRUE(console_->sendVideoFrame(0, 0, std::vector<uint16_t>{0, 1, 2}));
  ASSERT_TRUE(console_->sendVideoFrame(0, 1));
  ASSERT_TRUE(waitSent(sim::stream::kCorruptFrame)) << logs_.dump();
  ASSERT_TRUE(waitSent(sim::stream::kIdrRequest)) << logs_.dump();
  EXPECT_EQ(sent(sim::stream::kCorruptFrame)[0].channel, 2);
  EXPECT_EQ(sent(sim::stream::kIdrRequest)[0].channel, 2);
  // And the report's range as given.
  ASSERT_EQ(stream_connection_send_corrupt_frame(&session_.stream_connection, 7, 9), ErrorCode::Success);
  ASSERT_TRUE(console_->waitFor(
      [&] {
        for (const auto& m : sent(sim::stream::kCorruptFrame))
          if (m.message->corruptFrame == sim::stream::CorruptFramePayload{7, 9}) return true;
        return false;
      },
      10s));

  // Heartbeats on channel 1, about a second apart (never sooner).
  ASSERT_TRUE(waitSent(sim::stream::kHeartbeat, 2, 15s));
  const auto heartbeats = sent(sim::stream::kHeartbeat);
  EXPECT_EQ(heartbeats[0].channel, 1);
  EXPECT_GE(heartbeats[1].at - heartbeats[0].at, 900ms);

  // A stop in the heartbeat loop: DISCONNECT, then 14.
  EXPECT_EQ(stop(), ErrorCode::Canceled);
  ASSERT_TRUE(waitSent(sim::stream::kDisconnect));
  EXPECT_EQ(sent(sim::stream::kDisconnect)[0].message->disconnect->reason, "Client Disconnecting");
  EXPECT_TRUE(logs_.contains("StreamConnection was requested to stop"));
  EXPECT_EQ(out_.count(SessionEventType::Connected), 1u);
  // The run leaves no receiver behind; the key streams stay until the session goes.
  EXPECT_EQ(session_.stream_connection.video_receiver, nullptr);
  EXPECT_EQ(session_.stream_connection.audio_receiver, nullptr);
  EXPECT_NE(session_.stream_connection.gkcrypt_remote, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Consoles, WholeStreamTest, ::testing::Values(kPs4, kPs5),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers of the key exchange that still end in a running stream.
struct AnswerCase {
  const char* name;
  std::vector<sim::StreamStep> answer;
  std::vector<std::pair<std::string, size_t>> logged;  // fragment, times
};

class KeyExchangeAnswerTest : public StreamConnectionTest,
                              public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(KeyExchangeAnswerTest, EndsInOneRunningStream) {
  make(kPs5, GetParam().answer);
  start();
  ASSERT_TRUE(waitConnected()) << logs_.dump();
  for (const auto& [fragment, times] : GetParam().logged) EXPECT_EQ(logs_.count(fragment), times) << fragment;
  EXPECT_FALSE(logs_.contains("receive timeout")) << logs_.dump();
  EXPECT_EQ(stop(), ErrorCode::Canceled);
  EXPECT_EQ(out_.count(SessionEventType::Connected), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, KeyExchangeAnswerTest,
    ::testing::Values(
        // Kept and used right after the BANG, with no wait for another.
        AnswerCase{"early", {sim::streamInfo(), sim::bang()}, {{"received streaminfo early, saving ...", 1}}},
        AnswerCase{"early_twice",
                   {sim::streamInfo(), sim::streamInfo(), sim::bang()},
                   {{"received streaminfo early, saving ...", 1},
                    {"StreamConnection expected bang payload but received something else: 13", 1}}},
        AnswerCase{"late", {sim::bang(), sim::pause(1500ms), sim::streamInfo()}, {}},
        AnswerCase{"refused_then_accepted",
                   {sim::bang(sim::BangAnswer::RefuseVersion), sim::bang(), sim::streamInfo()},
                   {{"StreamConnection bang remote didn't accept version", 1}}},
        AnswerCase{"malformed_then_sound",
                   {sim::bang(), sim::streamInfo(sim::StreamInfoForm::NoVideoHeader), sim::streamInfo()},
                   {{"StreamConnection failed to decode data protobuf", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamConnectionTest, ASecondBangKeepsOnePairOfKeyStreams) {
  make(kPs5, {sim::bang(), sim::bang(), sim::streamInfo()});
  start();
  ASSERT_TRUE(waitConnected()) << logs_.dump();
  // The second BANG meets the key streams, or the stream-info phase if the run has moved on:
  // either way it is set aside (and no second pair leaks).
  EXPECT_EQ(logs_.count("StreamConnection ignoring another bang") +
                logs_.count("StreamConnection expected streaminfo payload but received something else"),
            1u)
      << logs_.dump();
  EXPECT_EQ(session_.stream_connection.takion.gkcrypt_remote.load(),
            session_.stream_connection.gkcrypt_remote);
  EXPECT_EQ(stop(), ErrorCode::Canceled);
}

// BANGs that end the run with 1 once its wait runs out.
struct RefusalCase {
  const char* name;
  sim::BangAnswer answer;
  const char* logged;
};

class BangRefusalTest : public StreamConnectionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BangRefusalTest, IsLoggedAndEndsTheRunWithOne) {
  make(kPs5, {sim::bang(GetParam().answer)});
  start();
  EXPECT_EQ(waitEnd(), ErrorCode::Unknown);
  EXPECT_EQ(logs_.count(GetParam().logged), 1u) << logs_.dump();
  EXPECT_TRUE(logs_.contains("StreamConnection bang receive timeout"));
  EXPECT_TRUE(logs_.contains("StreamConnection didn't receive bang or failed to handle it"));
  EXPECT_EQ(session_.stream_connection.gkcrypt_remote, nullptr);
  EXPECT_EQ(session_.stream_connection.ecdh_secret, nullptr);
  // The console is told all the same.
  ASSERT_TRUE(waitSent(sim::stream::kDisconnect));
  EXPECT_EQ(out_.count(SessionEventType::Connected), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, BangRefusalTest,
    ::testing::Values(RefusalCase{"version", sim::BangAnswer::RefuseVersion,
                                  "StreamConnection bang remote didn't accept version"},
                      RefusalCase{"key", sim::BangAnswer::RefuseEncryptedKey,
                                  "StreamConnection bang remote didn't accept encrypted key"},
                      // Both refused: only the version is named.
                      RefusalCase{"both", sim::BangAnswer::RefuseBoth,
                                  "StreamConnection bang remote didn't accept"},
                      RefusalCase{"no_key", sim::BangAnswer::WithoutKey,
                                  "StreamConnection didn't get remote ECDH pub key from bang"},
                      RefusalCase{"no_signature", sim::BangAnswer::WithoutSignature,
                                  "StreamConnection didn't get remote ECDH sig from bang"},
                      RefusalCase{"off_curve", sim::BangAnswer::KeyOffCurve,
                                  "StreamConnection failed to derive secret from bang"},
                      RefusalCase{"overlong_key", sim::BangAnswer::OverlongKey,
                                  "StreamConnection failed to decode data protobuf"}),
    [](const auto& info) { return std::string(info.param.name); });

// A session event as a short text, for comparing with a table.
std::string describe(const SessionEvent& e) {
  auto hex = [](const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
      std::snprintf(b, sizeof(b), i ? " %02x" : "%02x", p[i]);
      s += b;
    }
    return s;
  };
  const uint8_t* rumble = &e.rumble.unknown;
  switch (e.type) {
    case SessionEventType::Rumble:
      return "rumble " + hex(rumble, 3);
    case SessionEventType::TriggerEffects:
      return "triggers " + hex(&e.trigger_effects.type_left, 2) + " | " + hex(e.trigger_effects.left, 10) +
             " | " + hex(e.trigger_effects.right, 10);
    case SessionEventType::MotionReset:
      return "motion reset";
    case SessionEventType::LedColor:
      return "led " + hex(&e.led_color.r, 3);
    case SessionEventType::PlayerIndex:
      return "player " + std::to_string(e.player_index.player_index);
    case SessionEventType::HapticIntensity:
      return "haptic " + std::to_string(e.intensity.intensity);
    case SessionEventType::TriggerIntensity:
      return "trigger intensity " + std::to_string(e.intensity.intensity);
    default:
      return "event " + std::to_string(static_cast<int>(e.type));
  }
}

Bytes padInfo17(uint8_t player, std::array<uint8_t, 3> led, uint8_t reset, uint8_t haptic, uint8_t trigger) {
  Bytes b(17, 0);
  b[0] = player;
  std::copy(led.begin(), led.end(), b.begin() + 1);
  b[4] = reset;
  b[12] = haptic;
  b[13] = trigger;
  return b;
}

Bytes padInfo25(uint8_t player, std::array<uint8_t, 3> led, uint8_t reset, uint8_t haptic, uint8_t trigger) {
  Bytes b(25, 0xAA);  // bytes not read
  b[0] = 0x12;        // answers feedback packet 0x1234
  b[1] = 0x34;
  b[4] = 0;
  b[5] = 5;  // 5 s into the stream
  b[8] = player;
  std::copy(led.begin(), led.end(), b.begin() + 9);
  b[12] = reset;
  b[20] = haptic;
  b[21] = trigger;
  return b;
}

TEST_F(StreamConnectionTest, ConsoleFeedbackPacketsBecomeEvents) {
  make(kPs5);
  start();
  ASSERT_TRUE(waitConnected()) << logs_.dump();

  Bytes triggers(25);
  for (size_t i = 0; i < triggers.size(); i++) triggers[i] = static_cast<uint8_t>(i);
  enum Kind { Rumble, PadInfo, Triggers };
  struct Row {
    const char* name;
    Kind kind;
    Bytes bytes;
    std::vector<std::string> events;
    const char* logged;
  };
  // In order: each pad info is compared with what the ones before it left.
  const Row rows[] = {
      {"rumble", Rumble, {1, 2, 3}, {"rumble 01 02 03"}, nullptr},
      {"short rumble", Rumble, {1, 2}, {}, "StreamConnection got rumble packet with size 0x2 < 3"},
      {"trigger effects",
       Triggers,
       triggers,
       {"triggers 01 02 | 05 06 07 08 09 0a 0b 0c 0d 0e | 0f 10 11 12 13 14 15 16 17 18"},
       nullptr},
      {"short trigger effects",
       Triggers,
       Bytes(24, 1),
       {},
       "StreamConnection got trigger effects packet with size 0x18 < 25"},
      {"motion reset",
       PadInfo,
       padInfo17(0, {0, 0, 0}, 1, 1, 1),
       {"motion reset"},
       "Setting motion control origin to current position"},
      {"motion reset again", PadInfo, padInfo17(0, {0, 0, 0}, 1, 1, 1), {"motion reset"}, nullptr},
      {"led and player",
       PadInfo,
       padInfo17(2, {0x10, 0x20, 0x30}, 0, 1, 1),
       {"led 10 20 30", "player 2"},
       "Set LED state to - red: 10, green: 20, blue: 30"},
      {"unchanged long layout", PadInfo, padInfo25(2, {0x10, 0x20, 0x30}, 0, 1, 1), {}, nullptr},
      {"long layout motion reset",
       PadInfo,
       padInfo25(2, {0x10, 0x20, 0x30}, 1, 1, 1),
       {"motion reset"},
       "in response to feedback packet with seqnum 4660x , 5 seconds after stream began"},
      {"invalid haptic intensity",
       PadInfo,
       padInfo25(2, {0x10, 0x20, 0x30}, 0, 7, 1),
       {"haptic 7"},
       "Set haptic intensity to: Invalid"},
      {"trigger intensity",
       PadInfo,
       padInfo25(2, {0x10, 0x20, 0x30}, 0, 7, 3),
       {"trigger intensity 3"},
       "Set adaptive trigger intensity to: Weak"},
      {"all at once",
       PadInfo,
       padInfo17(1, {1, 2, 3}, 1, 0, 2),
       {"motion reset", "haptic 0", "trigger intensity 2", "led 01 02 03", "player 1"},
       "Set haptic intensity to: Off"},
      {"pad info of 18 bytes",
       PadInfo,
       Bytes(18, 1),
       {},
       "StreamConnection got pad info with size 0x12 not equal to 0x19 or 0x11"},
  };
  // Packets are taken in order: a rumble after each row marks where the row's events end.
  const Bytes marker = {0xEE, 0xEE, 0xEE};
  size_t seen = out_.events().size();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.clear();
    switch (row.kind) {
      case Rumble:
        ASSERT_TRUE(console_->sendRumble(row.bytes));
        break;
      case PadInfo:
        ASSERT_TRUE(console_->sendPadInfo(row.bytes));
        break;
      case Triggers:
        ASSERT_TRUE(console_->sendTriggerEffects(row.bytes));
        break;
    }
    ASSERT_TRUE(console_->sendRumble(marker));
    ASSERT_TRUE(out_.waitFor([&] {
      const auto events = out_.events();
      return events.size() > seen && describe(events.back()) == "rumble ee ee ee";
    }));
    const auto events = out_.events();
    std::vector<std::string> got;
    for (size_t i = seen; i + 1 < events.size(); i++) got.push_back(describe(events[i]));
    EXPECT_EQ(got, row.events);
    if (row.logged) {
      EXPECT_TRUE(logs_.contains(row.logged)) << logs_.dump();
    }
    seen = events.size();
  }
  EXPECT_EQ(stop(), ErrorCode::Canceled);
}

TEST_F(StreamConnectionTest, ConnectionQualityRecomputesAndResetsTheMeasuredBitrate) {
  make(kPs5);
  start();
  ASSERT_TRUE(waitConnected()) << logs_.dump();
  for (size_t i = 0; i < 4; i++) ASSERT_TRUE(console_->sendVideoFrame(0, i));
  ASSERT_TRUE(out_.waitFor([&] { return out_.video().size() >= 4; }));

  const char kMeasured[] = "StreamConnection measured bitrate: ";
  auto measured = [&](size_t n) {
    EXPECT_TRUE(pollUntil([&] { return logs_.count(kMeasured) >= n; })) << logs_.dump();
    std::string last;
    for (const auto& line : logs_.lines())
      if (line.text.rfind(kMeasured, 0) == 0) last = line.text.substr(sizeof(kMeasured) - 1);
    return last;
  };
  // Without fields: zeros in the log, and the bitrate of the frames so far.
  ASSERT_TRUE(console_->sendConnectionQuality({}));
  EXPECT_NE(measured(1), "0.0000 MBit/s");
  EXPECT_TRUE(
      logs_.contains("StreamConnection received connection quality: target_bitrate=0, upstream_bitrate=0, "
                     "upstream_loss=0.0000, disable_upstream_audio=0, rtt=0.0000, loss=0"))
      << logs_.dump();
  EXPECT_GT(session_.stream_connection.measured_bitrate, 0.0);
  // The statistics were reset: no frames since.
  ASSERT_TRUE(console_->sendConnectionQuality({}));
  EXPECT_EQ(measured(2), "0.0000 MBit/s");
  EXPECT_EQ(stop(), ErrorCode::Canceled);
}

TEST_F(StreamConnectionTest, ConsoleDisconnectEndsTheStreamWithItsReason) {
  make(kPs4);
  start();
  ASSERT_TRUE(waitConnected()) << logs_.dump();
  ASSERT_TRUE(console_->sendDisconnect("Server shutting down"));
  EXPECT_EQ(waitEnd(), ErrorCode::Disconnected);
  ASSERT_NE(session_.stream_connection.remote_disconnect_reason, nullptr);
  EXPECT_STREQ(session_.stream_connection.remote_disconnect_reason, "Server shutting down");
  EXPECT_TRUE(
      logs_.contains("Remote disconnected from StreamConnection with reason \"Server shutting down\""));
  EXPECT_TRUE(logs_.contains("StreamConnection closing after Remote disconnected"));
  ASSERT_TRUE(waitSent(sim::stream::kDisconnect));
}

TEST_F(StreamConnectionTest, StopWhileTheTakionConnectsEndsWithZeroAndSaysNothing) {
  make(kPs5, {sim::bang(), sim::streamInfo()}, "", [&] {
    config_.takion.answerInit = false;
    makeStreamConsole(address_.text());
  });
  start();
  ASSERT_TRUE(console_->peer().waitFor([&] { return !console_->peer().inits().empty(); }, 10s));
  EXPECT_EQ(stop(), ErrorCode::Success);
  EXPECT_TRUE(console_->clientMessages().empty());
  EXPECT_FALSE(logs_.contains("StreamConnection sending Disconnect"));
  EXPECT_EQ(session_.stream_connection.video_receiver, nullptr);
}

TEST_F(StreamConnectionTest, AConsolePortThatClosesEndsTheRunWithinAHeartbeat) {
  make(kPs5);
  start();
  ASSERT_TRUE(waitConnected()) << logs_.dump();
  const Clock::time_point closed = Clock::now();
  console_->closePort();
  // The next heartbeat meets the closed port and the Takion ends; without the end the run
  // would wait for a stop for ever. The bound leaves room for a loaded machine.
  EXPECT_EQ(waitEnd(20s), ErrorCode::Network) << logs_.dump();
  EXPECT_LT(ended_ - closed, 10s);
  EXPECT_TRUE(logs_.contains("StreamConnection Takion disconnected"));
}

TEST_F(StreamConnectionTest, AStreamInfoWhoseRepliesCannotBeSentIsNotTakenAsDone) {
  // Once the BANG is in, the client's Takion socket can send no more (its sending side is shut
  // down) while it still receives: the console's STREAM_INFO arrives, but its acknowledgement,
  // the controller connection and the microphone announcement cannot go out. The step is then
  // not done, and the run ends without a stream the console never heard of.
  make(kPs5, {sim::bang(), sim::pause(1000ms), sim::streamInfo()});
  start();
  ASSERT_TRUE(pollUntil([&] { return logs_.contains("StreamConnection successfully received bang"); }))
      << logs_.dump();
  // The client's socket, found by its peer (the record's field is the Takion's own).
  int sock = -1;
  const sockaddr_in console = address_.sockaddr(console_->peer().port());
  for (int fd = 3; fd < 1024 && sock < 0; fd++) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && length == sizeof peer &&
        peer.sin_port == console.sin_port && peer.sin_addr.s_addr == console.sin_addr.s_addr)
      sock = fd;
  }
  ASSERT_GE(sock, 0);
  ASSERT_EQ(shutdown(sock, SHUT_WR), 0);
  const std::optional<ErrorCode> result = waitEnd(30s);
  ASSERT_TRUE(result.has_value()) << logs_.dump();
  EXPECT_NE(*result, ErrorCode::Success);
  EXPECT_TRUE(logs_.contains("StreamConnection failed to send controller connection")) << logs_.dump();
  EXPECT_FALSE(logs_.contains("StreamConnection successfully received streaminfo"));
  EXPECT_EQ(out_.count(SessionEventType::Connected), 0u);
}

TEST_F(StreamConnectionTest, IdrAndCorruptFrameReportsWaitForTheTakion) {
  make(kPs5);
  EXPECT_EQ(stream_connection_send_idr_request(&session_.stream_connection), ErrorCode::Uninitialized);
  EXPECT_EQ(stream_connection_send_corrupt_frame(&session_.stream_connection, 1, 2),
            ErrorCode::Uninitialized);
}

// The stream across a link of two network namespaces whose console end drops a twentieth of
// what it sends (an nftables `numgen random` rule): with six FEC units a frame every access unit
// still arrives byte-identical, and the stream stays up until it is stopped.
TEST_F(StreamConnectionTest, KernelLossOnANamespaceLink) {
  if (const std::string why = test_support::NetworkLab::unavailable(); !why.empty())
    GTEST_SKIP() << "network namespaces unavailable: " << why;
  test_support::NetworkLab lab;
  test_support::NetworkNamespace& client = lab.add("client");
  test_support::NetworkNamespace& consoleNs = lab.add("console");
  lab.link(client, "eth0", "10.78.0.1/24", consoleNs, "eth0", "10.78.0.2/24");
  lab.fence();
  make(kPs5, {sim::bang(), sim::streamInfo()}, "10.78.0.2", [&] {
    config_.video = {.unitSize = 512, .fecUnits = 6};
    consoleNs.enter([&] { makeStreamConsole("10.78.0.2"); });
  });
  client.enter([&] { start(); });
  ASSERT_TRUE(waitConnected()) << logs_.dump();

  // From here on (the handshake's own waits are not what this is about).
  consoleNs.run({"nft", "add", "table", "inet", "corvel_loss"});
  consoleNs.run({"nft", "add", "chain", "inet", "corvel_loss", "out",
                 "{ type filter hook output priority 0; policy accept; }"});
  consoleNs.run({"nft", "add", "rule", "inet", "corvel_loss", "out", "udp", "sport", "9296", "numgen",
                 "random", "mod", "20", "==", "0", "counter", "drop"});

  // The fixture twice over, then one frame more that completes the last.
  const auto& frames = console_->video().profiles()[0].frames;
  std::vector<Bytes> expected = {config_.profiles[0].header};
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < frames.size(); i++) {
      ASSERT_TRUE(console_->sendVideoFrame(0, i));
      expected.push_back(frames[i]);
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_TRUE(console_->sendVideoFrame(0, 0));
  ASSERT_TRUE(out_.waitFor([&] { return out_.video().size() >= expected.size(); }, 20s)) << logs_.dump();
  const auto video = out_.video();
  ASSERT_GE(video.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(video[i], expected[i]) << "delivered " << i;
  ASSERT_TRUE(waitSent(sim::stream::kHeartbeat, 2, 15s));
  EXPECT_EQ(stop(), ErrorCode::Canceled);
  // The rule did drop some of it.
  const std::string listed = consoleNs.run({"nft", "list", "chain", "inet", "corvel_loss", "out"}).out;
  const size_t at = listed.find("packets ");
  ASSERT_NE(at, std::string::npos) << listed;
  EXPECT_GT(std::stoull(listed.substr(at + 8)), 0u) << listed;
}

}  // namespace
}  // namespace core
