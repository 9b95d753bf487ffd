// Windows and panels: frame, style, level, collection behaviour, capture sharing, mouse
// handling, ordering, key and main status, miniaturising, occlusion and full screen, with the
// delegate notifications each change sends. Windows register with their Application, which
// keeps the on-screen order and the key and main windows; a window must not outlive its
// application. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CorvelMacNative/platform/api/drawing/color.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/system/machine.h"
#include "CorvelMacNative/platform/api/windows/responder.h"

namespace platform {

class Application;
class View;
class Window;

namespace style {
inline constexpr std::uint64_t borderless = 0;
inline constexpr std::uint64_t titled = 1;
inline constexpr std::uint64_t closable = 2;
inline constexpr std::uint64_t miniaturizable = 4;
inline constexpr std::uint64_t resizable = 8;
inline constexpr std::uint64_t nonactivatingPanel = 128;
inline constexpr std::uint64_t fullScreen = 1u << 14;
}  // namespace style

namespace collection {
inline constexpr std::uint64_t canJoinAllSpaces = 1;
inline constexpr std::uint64_t moveToActiveSpace = 2;
inline constexpr std::uint64_t managed = 4;
inline constexpr std::uint64_t transient = 8;
inline constexpr std::uint64_t stationary = 16;
inline constexpr std::uint64_t participatesInCycle = 32;
inline constexpr std::uint64_t ignoresCycle = 64;
inline constexpr std::uint64_t fullScreenPrimary = 128;
inline constexpr std::uint64_t fullScreenAuxiliary = 256;
}  // namespace collection

namespace windowLevel {
inline constexpr int normal = 0;
inline constexpr int floating = 3;
}  // namespace windowLevel

enum class SharingType { none = 0, readOnly = 1, readWrite = 2 };
enum class Backing { retained = 0, nonretained = 1, buffered = 2 };

// Bit of occlusionState that says some part of the window can be seen.
inline constexpr std::uint32_t kOcclusionVisible = 2;

// The window numbers this program's windows take, apart from every other window the window
// server lists.
inline constexpr std::uint32_t kOwnWindowNumberBase = 0x7F000000;
inline constexpr std::uint32_t kOwnWindowNumberEnd = 0x80000000;

// Height of the title bar of a titled window outside full screen, unless the window system
// frames the window with another (Window::setTitleBarHeight).
inline constexpr double kTitleBarHeight = 28;

// Notifications a window sends its delegate, each with the window concerned.
class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  virtual bool windowShouldClose(Window&) { return true; }
  virtual void windowWillClose(Window&) {}
  virtual void windowDidBecomeKey(Window&) {}
  virtual void windowDidResignKey(Window&) {}
  virtual void windowDidBecomeMain(Window&) {}
  virtual void windowDidResignMain(Window&) {}
  virtual void windowDidMiniaturize(Window&) {}
  virtual void windowDidDeminiaturize(Window&) {}
  virtual void windowDidMove(Window&) {}
  virtual void windowDidResize(Window&) {}
  virtual void windowDidChangeScreen(Window&) {}
  virtual void windowDidChangeOcclusionState(Window&) {}
  virtual void windowWillEnterFullScreen(Window&) {}
  virtual void windowDidEnterFullScreen(Window&) {}
  virtual void windowWillExitFullScreen(Window&) {}
  virtual void windowDidExitFullScreen(Window&) {}
};

class WindowPeer;

class Window : public Responder {
 public:
  Window(Application& application, const Rect& contentRect, std::uint64_t styleMask,
         Backing backing = Backing::buffered, bool defer = false);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  Application& application() const { return application_; }
  // A number unique within the process, as the window list reports it.
  std::uint32_t windowNumber() const { return number_; }

  // Style and behaviour (plain settings; the model reads the ones it needs).
  std::uint64_t styleMask() const { return styleMask_; }
  void setStyleMask(std::uint64_t mask);
  Backing backing() const { return backing_; }
  bool deferred() const { return deferred_; }
  int level = windowLevel::normal;
  std::uint64_t collectionBehavior = 0;
  SharingType sharingType = SharingType::readWrite;
  bool ignoresMouseEvents = false;
  bool opaque = true;
  std::optional<Color> backgroundColor;
  bool hasShadow = true;
  bool releasedWhenClosed = true;
  bool hidesOnDeactivate = false;
  std::string title;
  Size minSize;  // of the frame; setFrame keeps to it outside full screen
  std::string frameAutosaveName;

  // Geometry, screen coordinates (origin at the bottom left of the primary screen).
  Rect frame() const { return frame_; }
  // Sends windowDidMove / windowDidResize / windowDidChangeScreen for what changed; the
  // content view follows the new content size.
  void setFrame(const Rect& frame, bool display = true);
  void setFrameOrigin(Point origin) { setFrame(makeRect(origin, size(frame_))); }
  void setContentSize(Size size);
  Rect contentRectForFrameRect(const Rect& frame) const;
  Rect frameRectForContentRect(const Rect& content) const;
  Rect contentRect() const { return contentRectForFrameRect(frame_); }
  // Centres the window on its screen's visible frame (the main screen when it is on none).
  void center();
  // The screen holding the largest part of the window, if any.
  std::optional<Display> screen() const;
  // Pixels per point: its screen's scale, else the main screen's, else 1.
  double backingScaleFactor() const;

  // Content.
  const std::shared_ptr<View>& contentView() const { return contentView_; }
  void setContentView(std::shared_ptr<View> view);
  Responder* firstResponder() const { return firstResponder_; }
  // False when the responder declines (acceptsFirstResponder); null makes the window itself
  // the first responder.
  bool makeFirstResponder(Responder* responder);

  // Ordering. A visible window is ordered in (on screen unless miniaturised).
  void orderFront();
  void orderFrontRegardless();
  void orderOut();
  void makeKeyWindow();
  void makeKeyAndOrderFront();
  bool isVisible() const { return visible_; }
  bool isKeyWindow() const;
  bool isMainWindow() const;
  virtual bool canBecomeKeyWindow() const;
  virtual bool canBecomeMainWindow() const;

  // Miniaturising.
  void miniaturize();
  void deminiaturize();
  bool isMiniaturized() const { return miniaturized_; }

  // Occlusion: kOcclusionVisible while ordered in, not miniaturised and not covered. Tests
  // cover a window to stand for other applications' windows on top of it.
  std::uint32_t occlusionState() const;
  void setCoveredByOtherWindows(bool covered);

  // Full screen: will-enter (or will-exit) is sent at once, the change and did-enter (or
  // did-exit) after the application's full-screen transition time on the main queue.
  // Needs a resizable window or full-screen-primary behaviour; ignored during a transition.
  // With a peer that takes full screen to the system, the change and did-enter (or did-exit) come
  // when the system has made it.
  void toggleFullScreen();
  // The system put the window into full screen or took it out (asked by toggleFullScreen or by the
  // user through the system); its frame follows through setFrame. Will- and did- notifications
  // as for toggleFullScreen; nothing when the state is already that.
  void fullScreenChangedBySystem(bool enter);
  bool isFullScreen() const { return (styleMask_ & style::fullScreen) != 0; }
  bool isInFullScreenTransition() const { return inTransition_; }

  // Closing: windowWillClose, then ordered out. performClose asks windowShouldClose first, as
  // the close button does.
  void close();
  void performClose();
  bool isClosed() const { return closed_; }

  void setDelegate(std::weak_ptr<WindowDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<WindowDelegate> delegate() const { return delegate_.lock(); }

  // Key equivalents go down the content view tree until one takes them.
  bool performKeyEquivalent(const Event& event) override;

  // Title bar and background of the window itself, for renderers.
  bool drawsTitleBar() const { return (styleMask_ & style::titled) != 0 && !isFullScreen(); }
  // The native window showing this one, or null when the system keeps none.
  WindowPeer* peer() const { return peer_.get(); }
  // The title bar's height while it has one; a window manager that frames the window reports its
  // own. Setting it keeps the content rectangle where it is.
  double titleBarHeight() const { return titleBarHeight_; }
  void setTitleBarHeight(double height);

 private:
  friend class Application;
  friend class View;
  template <typename Notify>
  void notify(Notify&& call) {
    if (auto delegate = delegate_.lock()) call(*delegate);
  }
  void viewLeaving(View* view);
  void updateOcclusion();
  // Tells the delegate of a new screen and the views of a new backing scale.
  void checkScreenChange();
  void beginFullScreenTransition(bool enter);
  // The model's own change moves the window to its screen's frame and back.
  void finishFullScreenTransition(bool enter, bool placeOnScreen = true);
  // Tells the peer, when there is one.
  void tellPeer(void (WindowPeer::*change)());

  Application& application_;
  std::uint32_t number_;
  std::uint64_t styleMask_;
  Backing backing_;
  bool deferred_;
  Rect frame_;
  std::shared_ptr<View> contentView_;
  Responder* firstResponder_ = nullptr;
  std::weak_ptr<WindowDelegate> delegate_;
  bool visible_ = false;
  bool miniaturized_ = false;
  bool covered_ = false;
  bool closed_ = false;
  bool inTransition_ = false;
  std::uint32_t lastOcclusion_ = 0;
  std::optional<Rect> frameBeforeFullScreen_;
  std::optional<std::uint32_t> lastScreenId_;
  double lastBackingScale_ = 1;
  double titleBarHeight_ = kTitleBarHeight;
  std::unique_ptr<WindowPeer> peer_;
};

// A panel: a window for auxiliary content that cannot become main and, when borderless, only
// becomes key when a subclass allows it. Panels hide while the application is inactive unless
// told otherwise.
class Panel : public Window {
 public:
  Panel(Application& application, const Rect& contentRect, std::uint64_t styleMask,
        Backing backing = Backing::buffered, bool defer = false)
      : Window(application, contentRect, styleMask, backing, defer) {
    hidesOnDeactivate = true;
  }
  bool floatingPanel = false;
  bool becomesKeyOnlyIfNeeded = false;
  bool worksWhenModal = false;
  bool canBecomeMainWindow() const override { return false; }
};

}  // namespace platform
