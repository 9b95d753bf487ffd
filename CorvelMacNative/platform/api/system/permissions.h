// The two system permissions the program needs: screen recording and accessibility trust.
// Checks never prompt; requests show the system's prompt when the permission is missing. The
// user's answer only takes effect for a later process, so a request never changes the grant.
// Every call is recorded, so tests can see which were made and whether a prompt appeared.
#pragma once

#include <mutex>
#include <vector>

#include "CorvelMacNative/platform/api/system/machine.h"

namespace platform {

enum class PermissionCall {
  screenCapturePreflight,   // screen-recording check, never prompts
  screenCaptureRequest,     // screen-recording request
  accessibilityCheck,       // trusted-process check, never prompts
  accessibilityCheckPrompt  // trusted-process check that asks the user when not trusted
};

enum class PermissionPrompt { screenRecording, accessibility };

class Permissions {
 public:
  explicit Permissions(PermissionSettings granted);

  bool preflightScreenCaptureAccess();
  // Prompts when screen recording is not granted; returns whether it is granted.
  bool requestScreenCaptureAccess();
  bool isProcessTrusted();
  // With `prompt`, asks the user when the process is not trusted; returns whether it is.
  bool isProcessTrustedWithOptions(bool prompt);

  std::vector<PermissionCall> calls() const;
  std::vector<PermissionPrompt> prompts() const;

 private:
  mutable std::mutex mutex_;
  PermissionSettings granted_;
  std::vector<PermissionCall> calls_;
  std::vector<PermissionPrompt> prompts_;
};

// The process's permissions, as the installed backend gives them.
Permissions& systemPermissions();

}  // namespace platform
