#pragma once
// `StreamSession`: one Remote Play stream from a console on the local network, as the exports
// h06 to h17, h32 and h33 drive it. It owns the core session and everything that consumes it:
// the decoder fed by a bounded queue and its own decode thread, the video region publisher, the
// audio ring and the controller input. Core events drive a small state machine with a status
// text the host polls.
//
// A silent session (video only) asks for no audio at lower default rates, decodes without
// publishing, and has no audio, controller input or process activity.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "console_link/bridge/encoded_frame_queue.h"
#include "console_link/bridge/key_frame_request_gate.h"
#include "console_link/bridge/pcm_ring.h"
#include "console_link/bridge/shm_frame_publisher.h"
#include "console_link/bridge/st_decoder.h"
#include "console_link/bridge/stream_diag_log.h"
#include "console_link/core/base/log.h"
#include "console_link/core/session/session.h"
#include "console_link/core/stream/audio_decoder.h"
#include "console_link/include/console_link.h"
#include "console_link/platform/decoder_backend.h"
#include "console_link/platform/process_activity.h"

namespace bridge {

// Status texts.
inline constexpr const char* kStatusConnecting = "Đang kết nối PS5 Remote Play...";
inline constexpr const char* kStatusConnected = "Da ket noi PS5 Remote Play (1080p60 Video + Audio).";
inline constexpr const char* kStatusConnectedSilent = "Da ket noi PS5 Remote Play ngam (Video-Only).";
inline constexpr const char* kStatusPinRequired = "PS5 yeu cau nhap ma PIN dang nhap tai khoan.";
inline constexpr const char* kStatusSendingPin = "Dang gui ma PIN dang nhap PS5...";
inline constexpr const char* kStatusPinIncorrect = "Ma PIN dang nhap tai khoan PS5 bi sai.";

// The process activity of a normal session.
inline constexpr uint64_t kStreamActivityOptions = linkplatform::kActivityUserInitiated |
                                                   linkplatform::kActivityLatencyCritical |
                                                   linkplatform::kActivityIdleDisplaySleepDisabled;
inline constexpr const char* kStreamActivityReason = "Tessavane PS5 Direct 60FPS";

// The video region's source mode of the console stream.
inline constexpr uint32_t kConsoleSourceMode = 3;

class StreamSession {
 public:
  // Creates and starts a session (h06); null for a missing configuration or host, or when the
  // core session or the decode thread cannot be started.
  static StreamSession* start(const StreamSessionConfig* config);

  // The session's settings and objects without the core session: nothing runs until
  // startDecodeThread. Tests drive the media paths this way, through the callbacks below, on a
  // clock of their own (steady-clock microseconds).
  explicit StreamSession(
      const StreamSessionConfig& config,
      std::shared_ptr<linkplatform::DecoderBackend> backend = linkplatform::defaultDecoderBackend(),
      SteadyClock clock = steadyClockMicros);
  // Stops and joins whatever still runs, then releases everything (h17).
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  bool startDecodeThread();
  // Closes the diagnostics log and opens it again for this session when the environment asks
  // for it (h06 does this before the core session starts).
  void openDiagLog();

  // The exports' bodies (the handle checks are the exports').
  int32_t setLoginPin(const char* pin);
  int32_t requestKeyFrame();
  void fillStatus(StreamSessionStatus& status);
  void standby();
  int32_t pullAudio(int16_t* destination, int32_t capacityFrames);
  int32_t setPad(const PadInput& pad);
  int32_t registerRenderTarget(uint64_t handle);
  int32_t setRenderTargetSize(int32_t width, int32_t height);
  void clearRenderTarget();
  void describeRenderTarget(uint64_t* handle, int32_t* active, char* text, size_t size) const;
  // The decoder, from construction until the session is destroyed.
  StDecoder* decoder() const { return decoder_.get(); }

  // Settings after defaults, for tests and the connect information.
  const core::SessionConnectInfo& connectInfo() const { return connectInfo_; }
  bool silent() const { return silent_; }
  const EncodedFrameQueue& queue() const { return queue_; }
  std::string lastCoreError() const;

  // Callbacks of the core, the decoder and the audio decoder (user: the session).
  static bool onVideoSample(const uint8_t* bytes, size_t size, int32_t framesLost, bool recovered,
                            void* user);
  static void onSessionEvent(const core::SessionEvent* event, void* user);
  static void onDecodedFrame(const linkplatform::PixelBufferRef& picture, int32_t width, int32_t height,
                             int32_t colorFlags, bool keyFrame, int64_t arrivalUs, int64_t decodeUs,
                             void* user);
  static void onDecodeError(int32_t consecutiveErrors, void* user);
  static void onAudioSettings(uint32_t channels, uint32_t rate, void* user);
  static void onPcmFrames(int16_t* samples, size_t frames, void* user);
  static void onCoreLog(uint32_t level, const char* text, void* user);

  // Timing of the video path for measurement (not exported): once set, called on the decoder's
  // output thread right after each frame's publish with the frame's sequence (its framesDecoded
  // count), its arrival at the video callback and the end of its publish on the session's clock
  // (microseconds), and the decoder's time from its submission to its output. Silent sessions
  // publish nothing and never call it. `user` must outlive the session (or the probe's
  // replacement by null and the frames already in the decoder).
  using PublishProbe = void (*)(void* user, uint64_t sequence, int64_t arrivalUs, int64_t decodeUs,
                                int64_t publishedUs);
  void setPublishProbe(PublishProbe probe, void* user);

 private:
  bool startCore();
  void setUpAudio();
  void decodeLoop();
  // Stops and releases in h17's order; a session that never started skips the core's stop.
  void teardown();
  void setStatus(std::string text);
  // The state changes with its text (and, on a quit, the reason) under the status lock, so a
  // poll never pairs a new state with the text of the one before.
  void setState(int32_t state, std::string text, std::optional<int32_t> quitReason = std::nullopt);
  std::string endedText(core::QuitReason reason, const char* reasonText) const;

  const SteadyClock clock_;
  std::string host_;
  std::string loginPin_;
  int32_t width_;
  int32_t height_;
  int32_t fps_;
  int32_t bitrateKbps_;
  int32_t codec_;
  bool silent_;
  bool isPs5_;
  bool idrRequestsEnabled_;
  std::atomic<bool> running_ = true;

  PcmRing ring_;

  std::atomic<uint64_t> renderHandle_ = 0;
  std::atomic<int32_t> renderWidth_ = 1920;
  std::atomic<int32_t> renderHeight_ = 1080;
  std::atomic<bool> silentAtRegistration_ = false;
  std::atomic<bool> registered_ = false;

  ShmFramePublisher publisher_;
  linkplatform::ActivityToken activity_ = 0;
  std::atomic<int64_t> lastPublishUs_ = 0;  // kept while the diagnostics log is open
  std::atomic<int32_t> audioChannels_ = 2;

  std::atomic<uint64_t> framesReceived_ = 0;
  std::atomic<uint64_t> framesDecoded_ = 0;
  std::atomic<uint64_t> framesLost_ = 0;
  std::atomic<int64_t> lastDecodedMs_ = 0;
  std::atomic<int32_t> lastWidth_ = 0;
  std::atomic<int32_t> lastHeight_ = 0;
  std::atomic<PublishProbe> publishProbe_ = nullptr;
  std::atomic<void*> publishProbeUser_ = nullptr;

  mutable std::mutex statusMutex_;
  int32_t state_ = STREAM_SESSION_CONNECTING;  // with quitReason_ and statusText_: statusMutex_
  int32_t quitReason_ = 0;
  std::string statusText_ = kStatusConnecting;
  std::string lastCoreError_;

  std::unique_ptr<StDecoder> decoder_;
  EncodedFrameQueue queue_;
  std::thread decodeThread_;
  KeyFrameRequestGate keyFrameGate_;
  StreamDiagLog diag_;

  core::Log log_{};
  core::SessionConnectInfo connectInfo_{};
  core::Session core_{};
  bool sessionInited_ = false;
  std::atomic<bool> sessionStarted_ = false;

  core::Log audioLog_{};
  core::CoreOpusDecoder audioDecoder_{};
  bool audioDecoderInited_ = false;
};

}  // namespace bridge
