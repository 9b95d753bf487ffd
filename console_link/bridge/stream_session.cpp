/*
 * Runs one console stream from connection to shutdown. The core's callback puts encoded frames
 * into a queue, a decode thread takes them out and submits them to the asynchronous decoder, and
 * decoded pictures come back on the decoder's output thread, where they are counted, published and
 * timed. Audio goes from the core through its decoder into a ring that the host drains. The
 * atomics `running_` and `sessionStarted_` decide which calls still have an effect, and
 * `statusMutex_` guards the state and texts shown to the host. Start and teardown follow a strict
 * order, because callbacks hold a plain pointer to the session.
 */
#include "console_link/bridge/stream_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "console_link/bridge/boundary_guard.h"
#include "console_link/bridge/core_start.h"
#include "console_link/bridge/discard_core_log.h"
#include "console_link/bridge/pad_input.h"
#include "console_link/bridge/thread_qos.h"
#include "console_link/bridge/thread_start_handler.h"

namespace bridge {

namespace {

// Longest single wait for a frame, after which the decode loop looks at `running_` again.
constexpr auto kDecodeWait = std::chrono::milliseconds(50);
constexpr double kPacketLossMax = 0.05;
constexpr uint32_t kCoreLogMask = core::kLogError | core::kLogWarning | core::kLogInfo;

// Zero and negative settings both mean "not given".
int32_t orDefault(int32_t value, int32_t fallback) { return value > 0 ? value : fallback; }

StreamSession* fromUser(void* user) { return static_cast<StreamSession*>(user); }

}  // namespace

// Copies the host's settings and prepares decoder, log and connection data, without starting a
// thread of its own or connecting. A silent session gets lower defaults: 30 fps and 12000 kbps
// instead of 60 and 20000.
StreamSession::StreamSession(const StreamSessionConfig& config,
                             std::shared_ptr<linkplatform::DecoderBackend> backend, SteadyClock clock)
    : clock_(std::move(clock)),
      host_(config.host ? config.host : ""),
      loginPin_(config.loginPin ? config.loginPin : ""),
      width_(orDefault(config.width, 1920)),
      height_(orDefault(config.height, 1080)),
      fps_(orDefault(config.fps, config.silent ? 30 : 60)),
      bitrateKbps_(orDefault(config.bitrateKbps, config.silent ? 12000 : 20000)),
      codec_(config.codec),
      silent_(config.silent != 0),
      isPs5_(config.isPs5 != 0 || config.codec != 0),
      idrRequestsEnabled_((config.flags & STREAM_SESSION_FLAG_NO_IDR_REQUESTS) == 0),
      publisher_([this](const std::string& message) { onCoreLog(core::kLogError, message.c_str(), this); }),
      decoder_(std::make_unique<StDecoder>(std::move(backend))),
      queue_(config.codec != 0),
      diag_(clock_) {
  // Codecs 1 and 2 are both HEVC to the decoder; the difference matters only in the profile
  // requested below.
  decoder_->setCodec(codec_ != 0 ? 1 : 0);
  decoder_->setAsynchronous(fps_, onDecodedFrame, onDecodeError, this);
  core::log_init(&log_, kCoreLogMask, onCoreLog, this);

  // Any codec other than 0 also marks the console as a PS5, whatever the configuration's own flag
  // says.
  connectInfo_.ps5 = isPs5_;
  // Borrows the text of `host_`, so that member must stay unchanged while the connection data is
  // in use.
  connectInfo_.host = host_.c_str();
  std::memcpy(connectInfo_.regist_key, config.registKey, sizeof config.registKey);
  std::memcpy(connectInfo_.rp_key, config.rpKey, sizeof config.rpKey);
  connectInfo_.video_profile.width = uint32_t(width_);
  connectInfo_.video_profile.height = uint32_t(height_);
  connectInfo_.video_profile.max_fps = uint32_t(fps_);
  connectInfo_.video_profile.bitrate = uint32_t(bitrateKbps_);
  // A PS4 streams H.264 only.
  connectInfo_.video_profile.codec = !isPs5_ || codec_ == 0 ? core::Codec::H264
                                     : codec_ == 2          ? core::Codec::H265Hdr
                                                            : core::Codec::H265;
  // Bit 0 of the flags is accepted and has no effect.
  connectInfo_.video_profile_auto_downgrade = (config.flags & STREAM_SESSION_FLAG_NO_AUTO_DOWNGRADE) == 0;
  // A silent session asks the core for no audio and also skips the audio setup in startCore().
  connectInfo_.stream_flags = silent_ ? core::kStreamFlagNoAudio : 0;
  connectInfo_.packet_loss_max = kPacketLossMax;
  connectInfo_.request_idr_on_fec_failure = idrRequestsEnabled_;
}

StreamSession::~StreamSession() { teardown(); }

// Returns null when the host is missing or a step fails; otherwise the caller owns the session.
// The unique_ptr holds it until every step has succeeded.
StreamSession* StreamSession::start(const StreamSessionConfig* config) {
  initCoreOnce();
  if (!config || !config->host || config->host[0] == '\0') return nullptr;
  auto session = std::make_unique<StreamSession>(*config);
  installThreadStartHook();
  // Opened before the core starts, so the core's lines from the connection phase can already be
  // logged.
  session->openDiagLog();
  if (!session->startCore()) return nullptr;  // the destructor tears down what was started
  return session.release();
}

// Each completed step leaves a flag or handle behind, from which teardown() knows what to undo
// when a later step fails.
bool StreamSession::startCore() {
  if (core::session_init(&core_, &connectInfo_, &log_) != core::ErrorCode::Success) return false;
  sessionInited_ = true;
  // The consumer runs before the core can deliver the first frame.
  if (!startDecodeThread()) return false;
  // Callbacks and their user pointer have to be in place before session_start(), since events may
  // arrive as soon as the core runs.
  core_.video_sink.sample_cb = onVideoSample;
  core_.video_sink.user = this;
  core_.event_cb = onSessionEvent;
  core_.event_cb_user = this;
  if (!silent_) {
    setUpAudio();
    activity_ = linkplatform::beginActivity(kStreamActivityOptions, kStreamActivityReason);
  }
  if (core::session_start(&core_) != core::ErrorCode::Success) return false;
  // From here on PIN, key-frame and pad calls reach the core; until then they are turned away.
  sessionStarted_.store(true, std::memory_order_release);
  return true;
}

void StreamSession::openDiagLog() {
  DiagSessionInfo info;
  info.silent = silent_;
  info.width = width_;
  info.height = height_;
  info.fps = fps_;
  info.bitrateKbps = bitrateKbps_;
  // The codec asked of the console.
  info.codec = !isPs5_ || codec_ == 0 ? "H264" : codec_ == 2 ? "HEVC-HDR" : "HEVC";
  info.autoDowngrade = connectInfo_.video_profile_auto_downgrade;
  info.idrOnFec = idrRequestsEnabled_;
  info.packetLossMax = kPacketLossMax;
  diag_.open(info);
}

// Needs an initialised `core_`, because the last step writes the decoder's sink into it, and must
// come before the session starts. The audio decoder gets its own log, whose output is discarded.
void StreamSession::setUpAudio() {
  core::log_init(&audioLog_, kDiscardedLogMask, discardCoreLog, nullptr);
  core::audio_decoder_init(&audioDecoder_, &audioLog_);
  audioDecoderInited_ = true;
  audioDecoder_.settings_cb = onAudioSettings;
  audioDecoder_.frame_cb = onPcmFrames;
  audioDecoder_.cb_user = this;
  core::audio_decoder_get_sink(&audioDecoder_, &core_.audio_sink);
}

// Turns the exception std::thread throws when no thread can be created into a plain failure, so
// startCore() can stop in order.
bool StreamSession::startDecodeThread() {
  try {
    decodeThread_ = std::thread([this] { decodeLoop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void StreamSession::decodeLoop() {
  setCurrentThreadUserInteractive();
  while (running_.load(std::memory_order_acquire)) {
    std::optional<EncodedFrame> frame = queue_.waitPop(running_, kDecodeWait);
    // Nothing came within the wait, or the session is stopping; the loop condition tells the two
    // apart.
    if (!frame) continue;
    if (decoder_) {
      // May block while three frames are in flight. New frames collect in the queue meanwhile, so
      // the core's network callback is not held up by the decoder.
      decoder_->decode(frame->bytes.data(), int32_t(frame->bytes.size()), nullptr, frame->arrivalUs);
    }
    // The buffer goes back for reuse only after decode() has returned, as the decoder reads from
    // it until then.
    queue_.recycle(std::move(frame->bytes));
  }
}

// Stops producers before consumers and frees shared objects last. Changing the order could leave a
// callback with a destroyed object or make a join wait for a blocked thread.
void StreamSession::teardown() {
  running_.store(false, std::memory_order_release);
  // Releases a decode() call waiting for room; without this the decode thread could not be joined.
  if (decoder_) decoder_->stop();
  queue_.wakeAll();
  if (sessionStarted_.load(std::memory_order_acquire)) {
    // Stop only asks the core to end; the join waits for it, so that its thread delivers no more
    // samples or events to this object.
    core::session_stop(&core_);
    core::session_join(&core_);
    sessionStarted_.store(false, std::memory_order_release);
  }
  // Wakes the decode thread once more right before the join, in case it went back to waiting while
  // the core was ending.
  queue_.wakeAll();
  if (decodeThread_.joinable()) decodeThread_.join();
  clearRenderTarget();
  // Closed after the decode thread has ended, so the last window contains the frames it submitted.
  diag_.close();
  // The decode thread uses this pointer without a lock, so it is released only after the join.
  decoder_.reset();
  // Follows the decoder, whose frame callback publishes through this object.
  publisher_.close(silent_ ? 0 : kConsoleSourceMode);
  linkplatform::endActivity(activity_);
  // Zero marks the activity as ended, so it is not ended twice.
  activity_ = 0;
  // The core's data goes before the audio decoder, because `core_` still holds a sink that refers
  // to it.
  if (sessionInited_) {
    core::session_fini(&core_);
    sessionInited_ = false;
  }
  if (audioDecoderInited_) {
    core::audio_decoder_fini(&audioDecoder_);
    audioDecoderInited_ = false;
  }
  ring_.clear();
}

// ---- Host calls ---------------------------------------------------------------------------

int32_t StreamSession::setLoginPin(const char* pin) {
  // Before the start the core has no session to receive a PIN, which the host sees as -2.
  if (!sessionStarted_.load(std::memory_order_acquire)) return -2;
  // The core's result code is returned negated. The PIN must be a terminated string, as its length
  // is measured here.
  return -int32_t(
      core::session_set_login_pin(&core_, reinterpret_cast<const uint8_t*>(pin), std::strlen(pin)));
}

// Follows the same result convention as setLoginPin().
int32_t StreamSession::requestKeyFrame() {
  if (!sessionStarted_.load(std::memory_order_acquire)) return -2;
  return -int32_t(core::session_request_idr(&core_));
}

// The counters are read one by one and may be a frame apart, but state, quit reason and text are
// taken under one lock and belong together.
void StreamSession::fillStatus(StreamSessionStatus& status) {
  std::memset(&status, 0, sizeof status);
  status.framesReceived = framesReceived_.load();
  status.framesDecoded = framesDecoded_.load();
  status.framesLost = framesLost_.load();
  const int64_t last = lastDecodedMs_.load();
  // -1 means no frame has been decoded yet. Otherwise it is the age in milliseconds: a clock of
  // 5250400 us and a last frame at 5000 ms give 250.
  status.msSinceLastFrame = last < 1 ? -1 : clock_() / 1000 - last;
  status.lastWidth = lastWidth_.load();
  status.lastHeight = lastHeight_.load();
  std::lock_guard lock(statusMutex_);
  status.state = state_;
  status.quitReason = quitReason_;
  // A longer text is cut to the field and still terminated.
  std::snprintf(status.statusText, sizeof status.statusText, "%s", statusText_.c_str());
}

void StreamSession::standby() {
  // Also ends the decode loop and mutes audio, but joins and frees nothing; that is left to
  // teardown().
  running_.store(false, std::memory_order_release);
  if (sessionStarted_.load(std::memory_order_acquire)) core::session_goto_bed(&core_);
}

int32_t StreamSession::pullAudio(int16_t* destination, int32_t capacityFrames) {
  // A silent or stopping session reports 0 frames instead of an error, so the host's audio loop
  // needs no special case.
  if (silent_ || !running_.load(std::memory_order_acquire)) return 0;
  return int32_t(ring_.read(destination, size_t(capacityFrames)));
}

int32_t StreamSession::setPad(const PadInput& pad) {
  // Input for a silent or not yet started session is dropped, and the result is 0 either way.
  if (silent_ || !sessionStarted_.load(std::memory_order_acquire)) return 0;
  const core::ControllerState state = controllerStateFromPad(pad);
  core::session_set_controller_state(&core_, &state);
  return 0;
}

int32_t StreamSession::registerRenderTarget(uint64_t handle) {
  // Remembered so that describeRenderTarget() reports a silent session as inactive.
  silentAtRegistration_.store(silent_, std::memory_order_relaxed);
  if (silent_) {
    renderHandle_.store(0, std::memory_order_relaxed);
    return 0;
  }
  renderHandle_.store(handle, std::memory_order_relaxed);
  // Stored after the handle with release order, so a thread that sees the registration also sees
  // its handle. A zero handle withdraws the registration and returns -1.
  registered_.store(handle != 0, std::memory_order_release);
  return handle != 0 ? 0 : -1;
}

int32_t StreamSession::setRenderTargetSize(int32_t width, int32_t height) {
  // An invalid size leaves the earlier one in place.
  if (width < 1 || height < 1) return -1;
  renderWidth_.store(width, std::memory_order_relaxed);
  renderHeight_.store(height, std::memory_order_relaxed);
  return 0;
}

void StreamSession::clearRenderTarget() {
  // The registration is withdrawn before the handle is cleared, the reverse of registering.
  registered_.store(false, std::memory_order_release);
  renderHandle_.store(0, std::memory_order_relaxed);
}

void StreamSession::describeRenderTarget(uint64_t* handle, int32_t* active, char* text, size_t size) const {
  // Each output is optional; a null pointer is skipped.
  const bool isActive =
      !silentAtRegistration_.load(std::memory_order_relaxed) && registered_.load(std::memory_order_acquire);
  if (active) *active = isActive ? 1 : 0;
  // The session keeps no native presentation surface.
  if (handle) *handle = 0;
  if (text && size != 0) std::snprintf(text, size, "WPF Fallback (%s)", decoder_ ? "VideoToolbox" : "None");
}

std::string StreamSession::lastCoreError() const {
  std::lock_guard lock(statusMutex_);
  return lastCoreError_;
}

// Changes the text only, for steps that happen within the current state.
void StreamSession::setStatus(std::string text) {
  std::lock_guard lock(statusMutex_);
  statusText_ = std::move(text);
}

void StreamSession::setState(int32_t state, std::string text, std::optional<int32_t> quitReason) {
  std::lock_guard lock(statusMutex_);
  state_ = state;
  // Without a new reason the earlier one is kept.
  if (quitReason) quitReason_ = *quitReason;
  statusText_ = std::move(text);
}

// Joins the quit reason, the console's own text in brackets and the last core error. The error is
// left out when the text already contains it.
std::string StreamSession::endedText(core::QuitReason reason, const char* reasonText) const {
  std::string text = core::quit_reason_string(reason);
  if (reasonText && reasonText[0] != '\0') text += std::string(" (") + reasonText + ")";
  // Takes `statusMutex_`, so this method must not be called with it held. onSessionEvent() builds
  // the text before setState() locks.
  const std::string error = lastCoreError();
  if (!error.empty() && text.find(error) == std::string::npos) text += " | " + error;
  return text;
}

// ---- Callbacks ----------------------------------------------------------------------------

void StreamSession::onSessionEvent(const core::SessionEvent* event, void* user) {
  guardBoundary([&] {
    StreamSession* session = fromUser(user);
    if (!event || !session) return;
    switch (event->type) {
      case core::SessionEventType::Connected:
        session->setState(STREAM_SESSION_CONNECTED,
                          session->silent_ ? kStatusConnectedSilent : kStatusConnected);
        break;
      case core::SessionEventType::LoginPinRequest:
        // Tested first: a rejected PIN has to go back to the user, as sending the configured one
        // again would only repeat the failure.
        if (event->login_pin_request.pin_incorrect) {
          session->setState(STREAM_SESSION_LOGIN_PIN_INCORRECT, kStatusPinIncorrect);
        } else if (!session->loginPin_.empty()) {
          core::session_set_login_pin(&session->core_,
                                      reinterpret_cast<const uint8_t*>(session->loginPin_.data()),
                                      session->loginPin_.size());
          // The state stays as it was, since the host has nothing to do while the configured PIN
          // is on its way.
          session->setStatus(kStatusSendingPin);
        } else {
          session->setState(STREAM_SESSION_LOGIN_PIN_REQUIRED, kStatusPinRequired);
        }
        break;
      case core::SessionEventType::Quit:
        session->setState(STREAM_SESSION_ENDED,
                          session->endedText(event->quit.reason, event->quit.reason_str),
                          int32_t(event->quit.reason));
        break;
      default:
        break;
    }
  });
}

bool StreamSession::onVideoSample(const uint8_t* bytes, size_t size, int32_t framesLost, bool recovered,
                                  void* user) {
  return guardBoundary(true, [&] {
    StreamSession* session = fromUser(user);
    // Ignored samples count as handled; false is returned only when the queue does not take the
    // frame.
    if (!session || size == 0 || !bytes || !session->running_.load(std::memory_order_acquire)) return true;
    // Taken before queueing, so delays measured from it include the time spent in the queue.
    const int64_t arrivalUs = session->clock_();
    session->framesReceived_.fetch_add(1);
    if (framesLost > 0) session->framesLost_.fetch_add(uint64_t(framesLost));
    size_t queueLength = 0;
    if (!session->queue_.push(bytes, size, arrivalUs, &queueLength)) return false;
    if (session->diag_.ready())
      session->diag_.noteVideoCallback(arrivalUs, framesLost, recovered, queueLength);
    return true;
  });
}

void StreamSession::onDecodeError(int32_t consecutiveErrors, void* user) {
  guardBoundary([&] {
    StreamSession* session = fromUser(user);
    if (!session || !session->running_.load(std::memory_order_acquire)) return;
    bool requested = false;
    // The gate is asked last, so it is claimed only when a request can really be sent. It receives
    // the failure count and the time in milliseconds.
    if (session->idrRequestsEnabled_ && session->sessionStarted_.load(std::memory_order_acquire) &&
        session->keyFrameGate_.claim(consecutiveErrors, session->clock_() / 1000)) {
      core::session_request_idr(&session->core_);
      requested = true;
    }
    if (session->diag_.ready()) session->diag_.noteDecodeError(consecutiveErrors, requested);
  });
}

void StreamSession::onDecodedFrame(const linkplatform::PixelBufferRef& picture, int32_t width, int32_t height,
                                   int32_t colorFlags, bool, int64_t arrivalUs, int64_t decodeUs,
                                   void* user) {
  guardBoundary([&] {
    StreamSession* session = fromUser(user);
    if (!session || !picture || width <= 0 || height <= 0 ||
        !session->running_.load(std::memory_order_acquire)) {
      return;
    }
    // fetch_add returns the old count, so the first picture has sequence 1.
    const uint64_t sequence = session->framesDecoded_.fetch_add(1) + 1;
    session->lastWidth_.store(width);
    session->lastHeight_.store(height);
    session->lastDecodedMs_.store(session->clock_() / 1000);
    const bool timed = session->diag_.ready();
    // The clock is read here only when the log needs the publishing time.
    const int64_t beforePublishUs = timed ? session->clock_() : 0;
    if (!session->silent_)
      session->publisher_.publishNv12(picture.get(), kConsoleSourceMode, uint32_t(colorFlags));
    // A silent session publishes nothing, so there is no publication to report to the probe
    // either.
    const PublishProbe probe =
        session->silent_ ? nullptr : session->publishProbe_.load(std::memory_order_acquire);
    if (!timed && !probe) return;
    const int64_t presentUs = session->clock_();
    if (probe)
      probe(session->publishProbeUser_.load(std::memory_order_relaxed), sequence, arrivalUs, decodeUs,
            presentUs);
    if (!timed) return;
    // Swaps in this frame's time and takes the previous one in a single step.
    const int64_t previousUs = session->lastPublishUs_.exchange(presentUs);
    PresentTelemetrySample sample;
    sample.sequence = sequence;
    sample.arrivalUs = arrivalUs;
    sample.decodeUs = decodeUs;
    // The time spent publishing is logged as the copy time; the draw and present times stay 0 on
    // this path.
    sample.copyUs = std::max<int64_t>(presentUs - beforePublishUs, 0);
    // The first frame has no predecessor and gets 0, which the log treats as unknown. Times of
    // 1000000 and 1016700 us give a gap of 16700.
    sample.gapUs = previousUs > 0 && presentUs > previousUs ? presentUs - previousUs : 0;
    // This is the stream's frame rate, not a measured display rate.
    sample.refreshHz = session->fps_;
    session->diag_.recordPresented(sample);
  });
}

void StreamSession::setPublishProbe(PublishProbe probe, void* user) {
  // The user pointer is stored before the probe. onDecodedFrame() loads the probe with acquire
  // order first, so a newly set probe is seen together with its user value.
  publishProbeUser_.store(user, std::memory_order_relaxed);
  publishProbe_.store(probe, std::memory_order_release);
}

void StreamSession::onAudioSettings(uint32_t channels, uint32_t, void* user) {
  // A channel count of 0 is taken as stereo.
  if (StreamSession* session = fromUser(user))
    session->audioChannels_.store(int32_t(channels != 0 ? channels : 2));
}

void StreamSession::onPcmFrames(int16_t* samples, size_t frames, void* user) {
  guardBoundary([&] {
    StreamSession* session = fromUser(user);
    if (!session || !samples || frames == 0 || session->silent_ ||
        !session->running_.load(std::memory_order_acquire)) {
      return;
    }
    // Read for each block, so a change of the audio settings applies from the next one; 0 again
    // falls back to stereo.
    const int32_t channels = session->audioChannels_.load();
    session->ring_.write(samples, frames, uint32_t(channels != 0 ? channels : 2));
  });
}

// Receives the core's log lines and also the publisher's errors, which the constructor routes here
// at error level.
void StreamSession::onCoreLog(uint32_t level, const char* text, void* user) {
  guardBoundary([&] {
    StreamSession* session = fromUser(user);
    if (!session || !text) return;
    const bool error = (level & core::kLogError) != 0;
    const bool errorOrWarning = error || (level & core::kLogWarning) != 0;
    if (errorOrWarning && text[0] != '\0') {
      // The status text shows the last error, or the first warning while there is none.
      std::lock_guard lock(session->statusMutex_);
      if (error || session->lastCoreError_.empty()) session->lastCoreError_ = text;
    }
    // The status lock has been released by now, so this thread does not hold it while waiting for
    // the log's own mutex.
    session->diag_.noteCoreLine(errorOrWarning, text);
  });
}

}  // namespace bridge
