/*
 * Answers permission questions from the grants given at construction and logs each question, along
 * with the prompts it would bring up. One mutex guards both logs, so calls may come from several
 * threads.
 */
#include "CorvelMacNative/platform/api/system/permissions.h"

namespace platform {

Permissions::Permissions(PermissionSettings granted) : granted_(granted) {}

bool Permissions::preflightScreenCaptureAccess() {
  std::lock_guard lock(mutex_);
  calls_.push_back(PermissionCall::screenCapturePreflight);
  return granted_.screenRecording;
}

bool Permissions::requestScreenCaptureAccess() {
  std::lock_guard lock(mutex_);
  calls_.push_back(PermissionCall::screenCaptureRequest);
  // The request still returns false after a prompt, and each further request without the grant
  // logs another one.
  if (!granted_.screenRecording) prompts_.push_back(PermissionPrompt::screenRecording);
  return granted_.screenRecording;
}

bool Permissions::isProcessTrusted() {
  std::lock_guard lock(mutex_);
  calls_.push_back(PermissionCall::accessibilityCheck);
  return granted_.accessibility;
}

bool Permissions::isProcessTrustedWithOptions(bool prompt) {
  std::lock_guard lock(mutex_);
  // Without `prompt` this is logged just like isProcessTrusted(), so the log does not tell the two
  // apart.
  calls_.push_back(prompt ? PermissionCall::accessibilityCheckPrompt : PermissionCall::accessibilityCheck);
  if (prompt && !granted_.accessibility) prompts_.push_back(PermissionPrompt::accessibility);
  return granted_.accessibility;
}

std::vector<PermissionCall> Permissions::calls() const {
  std::lock_guard lock(mutex_);
  // Returned as a copy made under the lock, so the caller can read it while other threads add
  // entries.
  return calls_;
}

std::vector<PermissionPrompt> Permissions::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

}  // namespace platform
