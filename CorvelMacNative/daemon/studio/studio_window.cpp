/*
 * Sizes, builds and wires up the Studio window. The content size comes first from the screen's
 * visible frame, then the window takes it, and the web view is fitted to the window's content view
 * and added to it. Both objects go back to the caller as shared pointers.
 */
#include "CorvelMacNative/daemon/studio/studio_window.h"

#include <algorithm>

#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/windows/application.h"

namespace studio {

// A 1280 x 800 visible frame gives 1256 x 752; a 1024 x 700 one is raised to 1140 x 660, larger
// than the frame itself.
platform::Size studioContentSize(const std::optional<platform::Rect>& visibleFrame) {
  const double width = visibleFrame ? visibleFrame->width : 1440;
  const double height = visibleFrame ? visibleFrame->height : 1000;
  return {std::min(std::max(width - 24, 1140.0), 1340.0), std::min(std::max(height - 48, 660.0), 960.0)};
}

StudioWindow makeStudioWindow(platform::Application& application,
                              std::weak_ptr<platform::WindowDelegate> windowDelegate,
                              std::weak_ptr<platform::NavigationDelegate> navigationDelegate,
                              std::weak_ptr<platform::UiDelegate> uiDelegate) {
  std::optional<platform::Rect> visibleFrame;
  if (const auto screen = application.mainScreen()) visibleFrame = screen->visibleFrame;
  const platform::Size content = studioContentSize(visibleFrame);

  using namespace platform::style;
  auto window = std::make_shared<platform::Window>(
      application, platform::Rect{0, 0, content.width, content.height},
      titled | closable | miniaturizable | resizable, platform::Backing::buffered, /*defer=*/false);
  // The returned shared pointer owns the window, so closing must not release it as well.
  window->releasedWhenClosed = false;
  window->title = kStudioWindowTitle;
  window->minSize = {1140, 660};
  window->backgroundColor = kStudioBackground;
  window->center();
  // Delegates arrive as weak pointers, so the caller has to keep them alive.
  window->setDelegate(std::move(windowDelegate));

  platform::WebViewConfiguration configuration;
  configuration.mediaTypesRequiringUserActionForPlayback = platform::WebViewConfiguration::MediaTypes::none;
  configuration.elementFullscreenEnabled = true;

  const auto& contentView = window->contentView();
  auto webView = std::make_shared<platform::WebView>(contentView->bounds(), configuration);
  webView->autoresizingMask = platform::autoresizing::widthSizable | platform::autoresizing::heightSizable;
  if (platform::systemVersion() >= platform::OsVersion{13, 3, 0}) webView->inspectable = false;
  webView->setNavigationDelegate(std::move(navigationDelegate));
  webView->setUiDelegate(std::move(uiDelegate));
  // Lets the window's kStudioBackground show through wherever the page has painted nothing.
  webView->drawsBackground = false;
  contentView->addSubview(webView);
  return {std::move(window), std::move(webView)};
}

}  // namespace studio
