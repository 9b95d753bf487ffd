#include "CorvelMacNative/capture/permission_modes.h"

#include <nlohmann/json.hpp>

#include "CorvelMacNative/shared/standard_streams.h"

std::string permissionReport(platform::Permissions& permissions) {
  const bool screenRecording = permissions.preflightScreenCaptureAccess();
  const bool accessibility = permissions.isProcessTrusted();
  return nlohmann::json{{"screenRecording", screenRecording}, {"accessibility", accessibility}}.dump();
}

int checkPermissions(platform::Permissions& permissions) {
  shared::writeStdoutLine(permissionReport(permissions));
  return 0;
}

int requestScreenPermission(platform::Permissions& permissions) {
  permissions.requestScreenCaptureAccess();
  return 0;
}

int requestAccessibilityPermission(platform::Permissions& permissions) {
  permissions.isProcessTrustedWithOptions(true);
  return 0;
}
