// The system's side of the program's windows. The model (Application, Window, views) is the
// source of truth; a backend that shows real windows gives each model window a native peer, which
// the model tells of every change the user could see. The system's own changes come back through
// the model: Window::setFrame and setTitleBarHeight, makeKeyWindow, setCoveredByOtherWindows,
// fullScreenChangedBySystem,
// Application::setScreens, and Application::sendEvent(event, window) for input aimed at a window.
#pragma once

#include <memory>

namespace platform {

class Window;

// The native side of one model window. Calls come on the main thread, after the model changed.
class WindowPeer {
 public:
  virtual ~WindowPeer() = default;
  // Ordered in or out, miniaturised or restored, or moved in the on-screen order.
  virtual void orderChanged() = 0;
  // New frame (or title-bar height); the content view follows it.
  virtual void frameChanged() = 0;
  // Became or stopped being the key window.
  virtual void keyChanged() = 0;
  // Plain settings (level, click-through, opacity, title...) may have changed: told when the
  // window orders in; a backend's driver also tells it after each batch of main-queue work.
  virtual void settingsChanged() = 0;
  // The window is closing; the peer lives until the model window is destroyed.
  virtual void willClose() = 0;
  // Full screen asked of the system (a window manager): true when the peer asked for it and the
  // system's answer will come through Window::fullScreenChangedBySystem; false leaves the change to
  // the model (the screen's frame after the application's transition time).
  virtual bool requestFullScreen(bool /*enter*/) { return false; }
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The peer of a window being constructed (read only its plain settings here); null when the
  // system keeps no native windows, as the headless stand-in, whose screen is the model itself.
  virtual std::unique_ptr<WindowPeer> makePeer(Window& window) = 0;
};

// The process's window system, as the installed backend gives it.
WindowSystem& systemWindowSystem();

}  // namespace platform
