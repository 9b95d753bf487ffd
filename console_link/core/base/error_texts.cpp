// The one constant text table of the core: ErrorCode texts 0..19 followed by QuitReason texts
// 1..13.
#include "console_link/core/base/error_code.h"
#include "console_link/core/base/quit_reason.h"

namespace core {
namespace {

// Also the offset of the first QuitReason text in kTexts. A new error text goes before "Stopped"
// and needs this count raised with it, or every quit reason shifts. Codes 20 and 21 lie past it
// and read as "Unknown".
constexpr int32_t kErrorCodeCount = 20;
constexpr int32_t kQuitReasonCount = 13;

// Position is the only link between a code and its text, so the order must follow the enums. A
// surplus entry fails to compile, but a missing one leaves a null pointer at the end.
constexpr const char* kTexts[kErrorCodeCount + kQuitReasonCount] = {
    // ErrorCode 0..19
    "Success",
    "Unknown",
    "Failed to parse host address",
    "Thread error",
    "Memory error",
    "Unknown",
    "Network error",
    "Connection Refused",
    "Host is down",
    "No route to host",
    "Disconnected",
    "Invalid data",
    "Buffer too small",
    "Mutex is locked",
    "Canceled",
    "Timeout",
    "Invalid Response",
    "Invalid MAC",
    "Uninitialized",
    "FEC failed",
    // QuitReason 1..13
    "Stopped",
    "Unknown Session Request Error",
    "Connection Refused in Session Request",
    "Remote Play on Console is already in use",
    "Remote Play on Console has crashed",
    "RP-Version mismatch",
    "Unknown Ctrl Error",
    "Ctrl failed to connect",
    "Connection Refused in Ctrl",
    "Unknown Error in Stream Connection",
    "Remote has disconnected from Stream Connection",
    "Remote has disconnected from Stream Connection the because Server shut down",
    "The Console Registration using PSN has failed",
};

}  // namespace

const char* error_code_string(ErrorCode code) {
  const int32_t value = static_cast<int32_t>(code);
  if (value < 0 || value >= kErrorCodeCount) return "Unknown";
  return kTexts[value];
}

const char* quit_reason_string(QuitReason reason) {
  const int32_t value = static_cast<int32_t>(reason);
  // Reasons start at 1, so 0 is out of range too. Reason 1 maps to index 20, "Stopped", and 13 to
  // index 32, the last entry.
  if (value < 1 || value > kQuitReasonCount) return "Unknown";
  return kTexts[kErrorCodeCount + value - 1];
}

}  // namespace core
