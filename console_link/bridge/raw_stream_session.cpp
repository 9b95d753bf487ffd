/*
 * Runs one core session whose encoded video and selected events go to host callbacks. start()
 * copies the address, initialises the core session, installs the callbacks and only then starts
 * it; inited_ and started_ record how far that got, so the destructor undoes just those steps. The
 * core hands the session back as the user pointer of the static callbacks. The video callback
 * checks stopping_, which the destructor sets before it stops and joins the core.
 */
#include "console_link/bridge/raw_stream_session.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "console_link/bridge/boundary_guard.h"
#include "console_link/bridge/core_start.h"
#include "console_link/bridge/discard_core_log.h"
#include "console_link/core/base/quit_reason.h"

namespace bridge {

namespace {

RawStreamSession* fromUser(void* user) { return static_cast<RawStreamSession*>(user); }

// Zero and negative values both select the fallback, so no negative value is cast: -1 with
// fallback 30 gives 30.
uint32_t orDefault(int32_t value, int32_t fallback) { return uint32_t(value > 0 ? value : fallback); }

}  // namespace

// The result borrows settings.address without copying it, so that string must outlive the result.
// A key that is not null is read for the full size of the core's array.
core::SessionConnectInfo rawConnectInfo(const RawConnectSettings& settings) {
  core::SessionConnectInfo info{};
  info.ps5 = settings.isPs5;
  info.host = settings.address;
  if (settings.registKey) std::memcpy(info.regist_key, settings.registKey, sizeof info.regist_key);
  if (settings.rpKey) std::memcpy(info.rp_key, settings.rpKey, sizeof info.rp_key);
  info.video_profile.width = orDefault(settings.width, kRawDefaultWidth);
  info.video_profile.height = orDefault(settings.height, kRawDefaultHeight);
  info.video_profile.max_fps = orDefault(settings.fps, kRawDefaultFps);
  info.video_profile.bitrate = settings.isPs5 ? kRawBitrateKbpsPs5 : kRawBitrateKbpsPs4;
  info.video_profile.codec = settings.isPs5 ? core::Codec::H265 : core::Codec::H264;
  info.video_profile_auto_downgrade = true;
  info.enable_keyboard = false;
  info.enable_dualsense = false;
  // Video only: the host gets no audio from a raw session.
  info.stream_flags = core::kStreamFlagNoAudio;
  info.packet_loss_max = kRawPacketLossMax;
  info.request_idr_on_fec_failure = true;
  return info;
}

// When this returns false, out has not been touched.
bool rawEventFor(const core::SessionEvent& event, RawEvent& out) {
  switch (event.type) {
    case core::SessionEventType::Connected:
      out.code = RAW_STREAM_EVENT_CONNECTED;
      out.value = 0;
      out.text = kRawTextConnected;
      return true;
    case core::SessionEventType::LoginPinRequest:
      if (event.login_pin_request.pin_incorrect) {
        out.code = RAW_STREAM_EVENT_LOGIN_PIN_INCORRECT;
        out.value = 1;
        out.text = kRawTextPinIncorrect;
      } else {
        out.code = RAW_STREAM_EVENT_LOGIN_PIN_REQUIRED;
        out.value = 0;
        out.text = kRawTextPinRequired;
      }
      return true;
    case core::SessionEventType::Quit: {
      out.code = RAW_STREAM_EVENT_QUIT;
      out.value = int32_t(event.quit.reason);
      // The console's own text wins, even an empty one.
      const char* name = core::quit_reason_string(event.quit.reason);
      // The core's name for the reason is used only when the event carries no text, and the fixed
      // text only when that name is null or empty, so the host gets a non-null string.
      out.text = event.quit.reason_str     ? event.quit.reason_str
                 : name && name[0] != '\0' ? name
                                           : kRawTextQuit;
      return true;
    }
    case core::SessionEventType::ServerNickname: {
      const char* nickname = event.server_nickname.nickname;
      // The core's array may be full and without a terminator, so the search stops at its size.
      // RawEvent's array is one byte longer, which keeps index length in range even then.
      const size_t length = strnlen(nickname, sizeof event.server_nickname.nickname);
      std::copy_n(nickname, length, out.nickname);
      out.nickname[length] = '\0';
      out.code = RAW_STREAM_EVENT_NICKNAME;
      out.value = 0;
      out.text = out.nickname;
      return true;
    }
    case core::SessionEventType::VideoFecFailure:
      out.code = RAW_STREAM_EVENT_FEC_FAILURE;
      out.value = event.video_fec_failure.frame_index;
      out.text = kRawTextFecFailure;
      return true;
    default:
      return false;
  }
}

RawStreamSession::RawStreamSession(const char* address, RawVideoCallback videoCallback,
                                   RawEventCallback eventCallback, void* user)
    : address_(address), videoCallback_(videoCallback), eventCallback_(eventCallback), user_(user) {
  core::log_init(&log_, kDiscardedLogMask, discardCoreLog, nullptr);
}

RawStreamSession* RawStreamSession::start(const RawConnectSettings& settings, const uint8_t* deviceId,
                                          RawVideoCallback videoCallback, RawEventCallback eventCallback,
                                          void* user) {
  initCoreOnce();
  if (!settings.address || !settings.registKey || !settings.rpKey) return nullptr;
  // The unique_ptr owns the half-built session, so each failing return below runs the destructor.
  std::unique_ptr<RawStreamSession> session(
      new RawStreamSession(settings.address, videoCallback, eventCallback, user));

  // The core gets the session's own copy of the address, since the caller's string may be gone
  // once start() returns.
  RawConnectSettings own = settings;
  own.address = session->address_.c_str();
  const core::SessionConnectInfo info = rawConnectInfo(own);
  if (core::session_init(&session->core_, &info, &session->log_) != core::ErrorCode::Success) return nullptr;
  session->inited_ = true;

  constexpr size_t kDeviceIdSize = sizeof session->core_.device_id;
  // Done after session_init so that the host's id is the one that remains. The whole size of
  // device_id is read from the host's pointer.
  if (deviceId && std::any_of(deviceId, deviceId + kDeviceIdSize, [](uint8_t byte) { return byte != 0; }))
    std::memcpy(session->core_.device_id, deviceId, kDeviceIdSize);

  // The callbacks must be in place before session_start, because the core's threads may call them
  // at once.
  session->core_.video_sink.sample_cb = onVideoSample;
  session->core_.video_sink.user = session.get();
  session->core_.event_cb = onSessionEvent;
  session->core_.event_cb_user = session.get();
  // On failure the destructor finalises the core session that never ran.
  if (core::session_start(&session->core_) != core::ErrorCode::Success) return nullptr;
  session->started_ = true;
  return session.release();
}

RawStreamSession::~RawStreamSession() {
  // Frames still arriving from here on are taken without reaching the host.
  stopping_.store(true, std::memory_order_release);
  // After a failed session_start there is nothing to join. Otherwise the join comes before
  // session_fini, so the session thread no longer uses core_ when it is released.
  if (started_) {
    core::session_stop(&core_);
    core::session_join(&core_);
  }
  if (inited_) core::session_fini(&core_);
}

// The PIN must be a non-null, terminated string; its terminator is not counted in the length
// passed on.
void RawStreamSession::setLoginPin(const char* pin) {
  core::session_set_login_pin(&core_, reinterpret_cast<const uint8_t*>(pin), std::strlen(pin));
}

void RawStreamSession::requestKeyFrame() { core::session_request_idr(&core_); }

// A frame that is not passed on is answered with true; otherwise the host's own answer goes back
// to the core.
bool RawStreamSession::onVideoSample(const uint8_t* bytes, size_t size, int32_t framesLost, bool recovered,
                                     void* user) {
  return guardBoundary(true, [&] {
    RawStreamSession* session = fromUser(user);
    if (!session || session->stopping_.load(std::memory_order_acquire) || !session->videoCallback_)
      return true;
    return session->videoCallback_(bytes, size, framesLost, recovered, session->user_);
  });
}

// Unlike frames, events are still forwarded while the destructor stops the core, so the host's
// user pointer must stay valid until the destructor returns.
void RawStreamSession::onSessionEvent(const core::SessionEvent* event, void* user) {
  guardBoundary([&] {
    RawStreamSession* session = fromUser(user);
    if (!event || !session || !session->eventCallback_) return;
    RawEvent raw;
    // raw lives on this stack frame, so the host must copy a text it wants to keep beyond the
    // callback.
    if (rawEventFor(*event, raw)) session->eventCallback_(raw.code, raw.value, raw.text, session->user_);
  });
}

}  // namespace bridge
