// The workspace: opening addresses in the user's default browser and paths with their default
// application, and the running applications the program may activate. Every request is recorded,
// then carried out by the system's launcher (the headless one launches nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/text/url.h"

namespace platform {

class Application;

struct RunningApplication {
  std::int32_t pid = 0;
  std::string name;
  std::string bundleIdentifier;
};

// The system's side of the workspace: launching and activating.
class WorkspaceLauncher {
 public:
  virtual ~WorkspaceLauncher() = default;
  virtual bool openUrl(const Url& url) = 0;            // in the user's default browser
  virtual bool openPath(const std::string& path) = 0;  // with its default application
  virtual void activate(const RunningApplication& app, bool ignoringOtherApps) = 0;  // bring it forward
};

// The process's launcher, as the installed backend gives it.
WorkspaceLauncher& systemWorkspaceLauncher();

class Workspace {
 public:
  explicit Workspace(Application& application) : application_(application) {}

  // Record the request, then launch; false when a test set them to fail or the launch failed.
  bool openUrl(const Url& url);
  bool openPath(const std::string& path);
  const std::vector<Url>& openedUrls() const { return openedUrls_; }
  const std::vector<std::string>& openedPaths() const { return openedPaths_; }
  void setOpenSucceeds(bool succeeds) { openSucceeds_ = succeeds; }

  // The running applications are the system's as they are when asked (an application started
  // after this program is found too), unless set here.
  void setRunningApplications(std::vector<RunningApplication> applications) {
    running_ = std::move(applications);
  }
  std::optional<RunningApplication> runningApplication(std::int32_t pid) const;
  // Activates another running application: this application resigns active. False when no
  // running application has that process id.
  bool activateApplication(std::int32_t pid, bool ignoringOtherApps);
  const std::vector<std::int32_t>& activatedApplications() const { return activated_; }
  // The platform's activation options of each activation, in the same order: 2 is ignoring
  // other applications.
  static constexpr std::uint32_t kActivateIgnoringOtherApps = 2;
  const std::vector<std::uint32_t>& activationOptions() const { return activationOptions_; }

 private:
  Application& application_;
  bool openSucceeds_ = true;
  std::vector<Url> openedUrls_;
  std::vector<std::string> openedPaths_;
  std::optional<std::vector<RunningApplication>> running_;
  std::vector<std::int32_t> activated_;
  std::vector<std::uint32_t> activationOptions_;
};

}  // namespace platform
