// The web views of one of our windows as native child widgets of its GTK window: each web view's
// WebKit widget sits in a GtkFixed laid over the window's drawn content, at the view's frame in
// the window (the window's content origin is its top left here, the model's is its bottom left),
// shown while the view and its ancestors are, and taken out when the view leaves the window. Its
// settings (inspectable, the window's colour under a page that draws no background) are applied
// when it is first placed. The window system calls sync after the model's views may have changed.
//
// A page that draws no background over other views of its window is composed instead: a native
// child would erase what lies beneath it. It renders in an offscreen GTK window of its frame's size
// (alpha kept), and each picture it draws becomes its view's layer contents, so the window's own
// picture shows it above the views beneath. The window hands it the pointer events over it (and a
// press's events until the release) and, once it was clicked, the keys.
// Main thread only (GTK's).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;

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
  // `composedChanged` is called when a composed page's picture changed.
  explicit WebViewLayer(GtkWidget* fixed, std::function<void()> composedChanged = {});
  ~WebViewLayer();
  WebViewLayer(const WebViewLayer&) = delete;
  WebViewLayer& operator=(const WebViewLayer&) = delete;

  // Places every web view of the window's content view tree and removes the ones gone from it.
  void sync(const Window& window);
  // How many web views are placed now (composed ones included).
  std::size_t placed() const { return placed_.size(); }
  // Whether a native page has the keyboard focus within its GTK window.
  bool hasFocus() const;

  // A pointer event (button, motion, scroll) at (x, y) of the window's content (top-left origin):
  // handed to the composed page under it, or to the page a press went to until its release. True
  // when a page took it. A press anywhere else takes the keyboard from the composed pages.
  bool forwardPointer(const GdkEvent* event, double x, double y);
  // Whether a composed page takes the keys (it was clicked last).
  bool composedHasKeyboard() const { return keyboard_ != nullptr; }
  // Hands a key to that page; false when none takes keys.
  bool forwardKey(const GdkEvent* event);

  struct Placed;

 private:
  void visit(const View& view, double contentHeight, std::map<const WebView*, bool>& seen);
  void place(const WebView& view, double contentHeight);
  void takeOut(Placed& placed);
  Placed* composedAt(double x, double y) const;

  GtkWidget* fixed_;
  std::function<void()> composedChanged_;
  std::map<const WebView*, std::unique_ptr<Placed>> placed_;
  Placed* pointer_ = nullptr;   // the composed page a press went to, until its release
  Placed* keyboard_ = nullptr;  // the composed page clicked last
};

}  // namespace platform::desktop
