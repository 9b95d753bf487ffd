/*
 * Keeps a record of open and activation requests and passes them to the system launcher.
 * Activation first looks the process up among the running applications.
 */
#include "CorvelMacNative/platform/api/system/workspace.h"

#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/windows/application.h"

namespace platform {

bool Workspace::openUrl(const Url& url) {
  openedUrls_.push_back(url);
  // When opening is set to fail, the short circuit keeps the launcher from being called.
  return openSucceeds_ && systemWorkspaceLauncher().openUrl(url);
}

bool Workspace::openPath(const std::string& path) {
  openedPaths_.push_back(path);
  return openSucceeds_ && systemWorkspaceLauncher().openPath(path);
}

std::optional<RunningApplication> Workspace::runningApplication(std::int32_t pid) const {
  // A list that was set replaces the system's, even when it is empty.
  for (const auto& app : running_ ? *running_ : systemRunningApplications()) {
    if (app.pid == pid) return app;
  }
  return std::nullopt;
}

bool Workspace::activateApplication(std::int32_t pid, bool ignoringOtherApps) {
  const std::optional<RunningApplication> app = runningApplication(pid);
  if (!app) return false;
  systemWorkspaceLauncher().activate(*app, ignoringOtherApps);
  // Both lists grow together, so equal indexes describe the same activation.
  activated_.push_back(pid);
  activationOptions_.push_back(ignoringOtherApps ? kActivateIgnoringOtherApps : 0);
  application_.deactivate();
  return true;
}

}  // namespace platform
