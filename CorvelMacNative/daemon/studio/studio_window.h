// The Studio window: its size on the main screen, and the window with the Studio page's web view.
#pragma once

#include <memory>
#include <optional>

#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/windows/web_view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/shared/studio_colors.h"

namespace studio {

inline constexpr char kStudioWindowTitle[] = "Tessavane - Realtime Game Translator";
using shared::kStudioBackground;

// Content size for the main screen's visible frame (1440 x 1000 without a screen): the visible
// width less 24 within 1140..1340, the visible height less 48 within 660..960.
platform::Size studioContentSize(const std::optional<platform::Rect>& visibleFrame);

struct StudioWindow {
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::WebView> webView;
};

// Makes the window, centred on its screen, with a web view over its whole content area that
// follows the window's size. Nothing is loaded or shown yet.
StudioWindow makeStudioWindow(platform::Application& application,
                              std::weak_ptr<platform::WindowDelegate> windowDelegate,
                              std::weak_ptr<platform::NavigationDelegate> navigationDelegate,
                              std::weak_ptr<platform::UiDelegate> uiDelegate);

}  // namespace studio
