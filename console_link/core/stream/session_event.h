// The events a session reports to its user, and the callbacks the user stores in the session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/quit_reason.h"
#include "console_link/core/base/registered_host.h"

namespace core {

enum class SessionEventType : int32_t {
  Connected = 0,  // the stream runs
  LoginPinRequest = 1,
  HolepunchData = 2,  // data-connection hole punching started or finished
  RegistDone = 3,     // PSN registration done
  ServerNickname = 4,
  KeyboardOpen = 5,
  KeyboardTextChange = 6,
  KeyboardRemoteClose = 7,
  Rumble = 8,
  Quit = 9,
  TriggerEffects = 10,
  MotionReset = 11,
  LedColor = 12,
  PlayerIndex = 13,
  HapticIntensity = 14,
  TriggerIntensity = 15,
  VideoFecFailure = 16,
};

// Payload pointers are valid only during the callback. A receiver reads only the fields of the
// event's type.
struct SessionEvent {
  SessionEventType type;
  union {
    struct {
      uint8_t pin_incorrect;  // the previous PIN was wrong
    } login_pin_request;
    struct {
      uint8_t finished;  // 0 started, 1 finished
    } data_holepunch;
    RegisteredHost registered_host;
    struct {
      char nickname[32];
    } server_nickname;
    struct {
      const char* text;  // NUL-terminated, or null
    } keyboard;
    struct {
      uint8_t unknown;
      uint8_t left;
      uint8_t right;
    } rumble;
    struct {
      QuitReason reason;
      const char* reason_str;  // the console's reason text, or null
    } quit;
    struct {
      uint8_t type_left;
      uint8_t type_right;
      uint8_t left[10];
      uint8_t right[10];
    } trigger_effects;
    struct {
      uint8_t r, g, b;
    } led_color;
    struct {
      uint8_t player_index;
    } player_index;
    struct {
      int32_t intensity;
    } intensity;  // haptic and adaptive-trigger intensity
    struct {
      int32_t frame_index;
      uint8_t idr_pending;  // a key-frame request is outstanding
    } video_fec_failure;
  };
};

using SessionEventCallback = void (*)(const SessionEvent* event, void* user);
// True while the console shows content that cannot be streamed.
using ContentBlockedCallback = void (*)(void* user, bool blocked);

}  // namespace core
