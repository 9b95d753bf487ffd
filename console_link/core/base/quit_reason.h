// Why a session ended. The session thread sets the reason; the bridge shows its text in status
// and raw-stream events.
#pragma once

#include <cstdint>

namespace core {

enum class QuitReason : int32_t {
  None = 0,
  Stopped = 1,
  SessionRequestUnknown = 2,
  SessionRequestConnectionRefused = 3,
  SessionRequestRpInUse = 4,
  SessionRequestRpCrashed = 5,
  SessionRequestRpVersionMismatch = 6,
  CtrlUnknown = 7,
  CtrlConnectFailed = 8,
  CtrlConnectionRefused = 9,
  StreamConnectionUnknown = 10,
  StreamConnectionRemoteDisconnected = 11,
  StreamConnectionRemoteShutdown = 12,
  PsnRegistFailed = 13,
};

// The text of a reason 1..13; "Unknown" for any other value (None included).
const char* quit_reason_string(QuitReason reason);

}  // namespace core
