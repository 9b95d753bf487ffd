/*
 * Answers window list queries from two sources: the running Application's windows, read live on
 * each call, then the scene's fixed windows. Both are turned into the same WindowInfo record, with
 * frames converted against the scene's displays so that they share one coordinate space. One
 * filter decides for both which windows enter the list.
 */
#include "CorvelMacNative/platform/standin/scene_window_server.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace platform {

namespace {

// The owner name the window server shows for this program's windows.
constexpr const char* kOwnOwnerName = "Tessavane";

// Fields named in the window's missingKeys stay unset, so a scene can imitate incomplete records.
// Width and height sit inside bounds: listing "width" leaves x, y and height in place, while
// listing "bounds" drops all four.
WindowInfo sceneRecord(const SceneDesktop& desktop, const SceneWindow& window) {
  const auto has = [&](const char* key) { return window.missingKeys.count(key) == 0; };
  WindowInfo info;
  if (has("number")) info.number = window.id;
  if (has("ownerPid")) info.ownerPid = window.ownerPid;
  if (has("ownerName")) info.ownerName = desktop.ownerName(window);
  if (has("name")) info.name = window.title;
  if (has("layer")) info.layer = window.layer;
  if (has("bounds")) {
    const Rect rect = topLeftRect(window.frame, desktop.displays);
    info.bounds = WindowBounds{rect.x, rect.y, rect.width, rect.height};
    if (!has("width")) info.bounds->width.reset();
    if (!has("height")) info.bounds->height.reset();
  }
  if (has("onScreen")) info.isOnScreen = window.onScreen;
  if (has("sharingType")) info.sharingState = static_cast<std::int64_t>(window.sharingType);
  return info;
}

// Unlike a scene record, this one fills every field it handles; copyWindowInfo relies on that when
// it dereferences isOnScreen.
WindowInfo ownRecord(const Window& window, const std::vector<Display>& displays) {
  const Rect rect = topLeftRect(window.frame(), displays);
  WindowInfo info;
  info.number = window.windowNumber();
  info.ownerPid = static_cast<std::int64_t>(::getpid());
  info.ownerName = kOwnOwnerName;
  info.name = window.title;
  info.layer = window.level;
  info.bounds = WindowBounds{rect.x, rect.y, rect.width, rect.height};
  info.isOnScreen = window.isVisible() && !window.isMiniaturized();
  info.sharingState = static_cast<std::int64_t>(window.sharingType);
  return info;
}

}  // namespace

SceneWindowServer::SceneWindowServer(std::shared_ptr<const SceneDesktop> desktop, bool listMissing)
    : desktop_(std::move(desktop)), listMissing_(listMissing) {}

std::optional<std::vector<WindowInfo>> SceneWindowServer::copyWindowInfo(WindowListOption option,
                                                                         bool excludeDesktopElements,
                                                                         std::uint32_t number) {
  // A missing list is nullopt, distinct from the empty list returned when no window matches.
  if (listMissing_) return std::nullopt;
  std::vector<WindowInfo> list;
  // Desktop exclusion comes first, so a desktop element asked for by number is still left out when
  // excludeDesktopElements is set.
  const auto wanted = [&](std::uint32_t id, bool onScreen, bool desktopElement) {
    if (excludeDesktopElements && desktopElement) return false;
    if (option == WindowListOption::onScreenOnly) return onScreen;
    if (option == WindowListOption::includingWindow) return id == number;
    return true;
  };
  // The program's own windows stand in front (overlays float above everything else).
  if (const Application* application = Application::current()) {
    std::vector<Window*> own = application->orderedWindows();
    // Windows absent from the front-to-back order are appended behind the ordered ones, without
    // duplicates, so queries not limited to the screen find them too.
    for (Window* window : application->windows()) {
      if (std::find(own.begin(), own.end(), window) == own.end()) own.push_back(window);
    }
    for (const Window* window : own) {
      WindowInfo info = ownRecord(*window, desktop_->displays);
      if (wanted(window->windowNumber(), *info.isOnScreen, false)) list.push_back(std::move(info));
    }
  }
  for (const SceneWindow& window : desktop_->windows) {
    // The filter reads the scene window itself, so one whose record lacks "onScreen" or "number"
    // is still matched by its real values.
    if (wanted(window.id, window.onScreen, window.desktopElement))
      list.push_back(sceneRecord(*desktop_, window));
  }
  return list;
}

}  // namespace platform
