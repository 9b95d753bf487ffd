// The web views of one of our windows as native child widgets of its GTK window: each web view's
// WebKit widget sits in a GtkFixed laid over the window's drawn content, at the view's frame in
// the window (the window's content origin is its top left here, the model's is its bottom left),
// shown while the view and its ancestors are, and taken out when the view leaves the window. Its
// settings (inspectable, the window's colour under a page that draws no background) are applied
// when it is first placed. The window system calls sync after the model's views may have changed.
// A page that draws no background over other views of its window is not placed: a native child
// would erase what lies beneath it, so such a page is composed with the window's picture instead.
// Main thread only (GTK's).
#pragma once

#include <cstddef>
#include <map>

typedef struct _GtkWidget GtkWidget;

namespace platform {
class View;
class WebView;
class Window;
}  // namespace platform

namespace platform::desktop {

// A GtkFixed for a window's web views that asks for no size of its own, so the pages' size
// requests never hold the window at a minimum size: the window's size is the model's.
GtkWidget* newWebViewArea();

// Whether the page draws no background and lies over sibling views drawn before it.
bool liesOverOtherViews(const WebView& view);

class WebViewLayer {
 public:
  // `fixed` is a GtkFixed covering the window's content area; it must outlive the layer.
  explicit WebViewLayer(GtkWidget* fixed) : fixed_(fixed) {}
  ~WebViewLayer();
  WebViewLayer(const WebViewLayer&) = delete;
  WebViewLayer& operator=(const WebViewLayer&) = delete;

  // Places every web view of the window's content view tree and removes the ones gone from it.
  void sync(const Window& window);
  // How many web views are placed now.
  std::size_t placed() const { return placed_.size(); }
  // Whether a placed page has the keyboard focus within its GTK window.
  bool hasFocus() const;

 private:
  struct Placed {
    GtkWidget* widget = nullptr;  // referenced while placed
    int x = -1, y = -1, width = -1, height = -1;
    bool visible = false;
  };
  void visit(const View& view, double contentHeight, std::map<const WebView*, bool>& seen);
  void place(const WebView& view, double contentHeight);
  void takeOut(Placed& placed);

  GtkWidget* fixed_;
  std::map<const WebView*, Placed> placed_;
};

}  // namespace platform::desktop
