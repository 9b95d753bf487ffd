#include "CorvelMacNative/platform/desktop/web/gio_workspace.h"

#include <gio/gio.h>

#include "CorvelMacNative/platform/desktop/capture/x_application_activation.h"

namespace platform::desktop {

namespace {

// A launch that failed answers false and reports nothing more (as the program expects of it).
bool failed(GError* error) {
  if (error != nullptr) g_error_free(error);
  return false;
}

class GioWorkspaceLauncher final : public WorkspaceLauncher {
 public:
  bool openUrl(const Url& url) override {
    if (url.text.empty()) return false;
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.text.c_str(), nullptr, &error)) {
      return failed(error);
    }
    return true;
  }

  bool openPath(const std::string& path) override {
    if (path.empty()) return false;
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    GAppInfo* app = g_file_query_default_handler(file, nullptr, &error);
    bool launched = false;
    if (app == nullptr) {
      failed(error);
    } else {
      GList files{file, nullptr, nullptr};
      launched = g_app_info_launch(app, &files, nullptr, &error) != FALSE;
      if (!launched) failed(error);
      g_object_unref(app);
    }
    g_object_unref(file);
    return launched;
  }

  // Its frontmost window made the active one on the X display; nothing when it shows none.
  void activate(const RunningApplication& app, bool ignoringOtherApps) override {
    activateXApplication(app.pid, ignoringOtherApps);
  }
};

}  // namespace

WorkspaceLauncher& gioWorkspaceLauncher() {
  static GioWorkspaceLauncher launcher;
  return launcher;
}

}  // namespace platform::desktop
