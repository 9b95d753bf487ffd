// The application: its run loop on the main queue, activation, termination, icon and main
// menu, the screens and mouse location it sees, its windows in on-screen order, and the routing
// of injected key and mouse events. One Application is current at a time (the one constructed
// last and still alive); layers time their animations on its queue. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/system/machine.h"
#include "CorvelMacNative/platform/api/windows/event.h"
#include "CorvelMacNative/platform/api/windows/menu.h"

namespace platform {

class View;
class Window;
class Workspace;
class Dialogs;

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() {}
  virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
  virtual void applicationDidBecomeActive() {}
  virtual void applicationDidResignActive() {}
  virtual void applicationWillTerminate() {}
};

enum class ActivationPolicy { regular, accessory, prohibited };

// Handle of an installed event monitor; 0 is never handed out.
using EventMonitorId = std::uint64_t;

class Application {
 public:
  // Screens are the system's displays; the mouse starts at the centre of the first.
  explicit Application(MainQueue& queue, std::vector<Display> screens = systemScreens());
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The application constructed last and still alive, or null.
  static Application* current();

  MainQueue& queue() const { return queue_; }
  Clock& clock() const { return queue_.clock(); }

  void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }

  // Run loop. finishLaunching tells the delegate once; run() does that and then runs the main
  // queue until terminate().
  void finishLaunching();
  bool hasFinishedLaunching() const { return launched_; }
  void run();
  // applicationWillTerminate, then the run loop stops. Later calls do nothing.
  void terminate();
  bool isTerminated() const { return terminated_; }

  // Activation.
  ActivationPolicy activationPolicy() const { return policy_; }
  void setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }
  // Makes the application active (applicationDidBecomeActive when it was not). The flag is
  // recorded: ignoring other applications is the only way the program activates.
  void activate(bool ignoringOtherApps);
  // Another application became active (tests, or activating another application).
  void deactivate();
  bool isActive() const { return active_; }
  int activationCount() const { return activations_; }

  // Icon and menu.
  void setIconImage(std::shared_ptr<const Bitmap> image) { icon_ = std::move(image); }
  const std::shared_ptr<const Bitmap>& iconImage() const { return icon_; }
  void setMainMenu(std::shared_ptr<Menu> menu) { mainMenu_ = std::move(menu); }
  const std::shared_ptr<Menu>& mainMenu() const { return mainMenu_; }

  // Screens, in the system's order; the first is the primary screen.
  const std::vector<Display>& screens() const { return screens_; }
  void setScreens(std::vector<Display> screens);
  // The screen holding the key window, else the first; nothing without screens.
  std::optional<Display> mainScreen() const;
  Point mouseLocation() const { return mouse_; }
  void setMouseLocation(Point location) { mouse_ = location; }
  // How long a full-screen transition takes (zero: on the next turn of the main queue).
  Duration fullScreenTransitionTime{};

  // Windows: every live window, and the visible ones front to back (higher levels first).
  std::vector<Window*> windows() const { return windows_; }
  std::vector<Window*> orderedWindows() const { return order_; }
  Window* keyWindow() const { return key_; }
  Window* mainWindow() const { return main_; }

  // Event monitors. Local monitors see this application's events in the order installed and
  // may swallow (return nothing) or replace them; global monitors see only events meant for
  // other applications and cannot change them.
  EventMonitorId addLocalMonitor(EventMask mask, std::function<std::optional<Event>(const Event&)> handler);
  EventMonitorId addGlobalMonitor(EventMask mask, std::function<void(const Event&)> handler);
  void removeMonitor(EventMonitorId id);
  std::size_t monitorCount() const { return monitors_.size(); }

  // Event injection. Key events go to local monitors, then as key equivalents to the target
  // window's views, then (with Command) to the main menu, then down the responder chain from
  // the window's first responder; Esc that nobody takes becomes cancelOperation. A mouse down
  // makes its target window key when it can be; downs go to the view under the point, drags and
  // ups to the view (or window) of the last down. An event with no target window (a click
  // outside this application's windows) goes to the global monitors instead.
  // `target` is the window the system chose for the event (a desktop's native window under the
  // pointer or with the keyboard focus); null when none of ours.
  void sendEvent(Event event, Window* target);
  // As above, with the target chosen by the model's own frames, as the headless system chooses:
  // the key window for keys; for mouse downs the topmost visible window under the point that
  // takes the mouse, for drags and ups the window of the last down.
  void sendEvent(Event event);
  void sendEventToOtherApplication(const Event& event);
  // A key for a window whose keyboard focus is in a native view that takes keys itself (a page):
  // only the local monitors and, for a key down, the key equivalents (the window's views, then the
  // main menu with Command) see it. True when one of them took it; false leaves it to the view.
  bool sendKeyBeforeNativeView(Event event, Window* target);
  // Conveniences: a key-down then key-up; mouse down, drag steps and up at screen points.
  void pressKey(std::uint16_t keyCode, const std::string& characters = "", std::uint64_t modifierFlags = 0,
                bool isARepeat = false);
  void click(Point screenPoint);
  void drag(Point from, Point to, int steps = 4);
  // Events that nobody took, for tests that check an event was passed on.
  const std::vector<Event>& unhandledEvents() const { return unhandled_; }
  void clearUnhandledEvents() { unhandled_.clear(); }

  Workspace& workspace() const { return *workspace_; }
  Dialogs& dialogs() const { return *dialogs_; }

 private:
  friend class Window;
  struct Monitor {
    EventMonitorId id;
    bool local;
    EventMask mask;
    std::function<std::optional<Event>(const Event&)> localHandler;
    std::function<void(const Event&)> globalHandler;
  };

  void registerWindow(Window* window);
  void unregisterWindow(Window* window);
  void orderIn(Window* window);
  void orderOutWindow(Window* window);
  void setKeyWindow(Window* window);
  void setMainWindow(Window* window);
  void chooseNewKeyAndMain();
  void windowClosed(Window* window);
  void deliver(Event event, Window* target, bool targetChosen);
  void routeKey(const Event& event, Window* window);
  // The monitors' pass over an event: false when one swallowed it, else the event as they left it.
  bool passLocalMonitors(Event& event);
  bool performKeyEquivalents(const Event& event, Window* window);
  void routeMouse(Event event, Window* window, bool targetChosen);
  Window* windowAt(Point screenPoint) const;
  template <typename Call>
  void notifyDelegate(Call&& call);

  MainQueue& queue_;
  Application* previous_;
  std::weak_ptr<ApplicationDelegate> delegate_;
  bool launched_ = false;
  bool terminated_ = false;
  bool active_ = false;
  int activations_ = 0;
  ActivationPolicy policy_ = ActivationPolicy::regular;
  std::shared_ptr<const Bitmap> icon_;
  std::shared_ptr<Menu> mainMenu_;
  std::vector<Display> screens_;
  Point mouse_;
  std::vector<Window*> windows_;
  std::vector<Window*> order_;
  Window* key_ = nullptr;
  Window* main_ = nullptr;
  Window* mouseCapture_ = nullptr;  // window and view of the last mouse down
  std::weak_ptr<View> mouseCaptureView_;
  std::vector<Monitor> monitors_;
  EventMonitorId nextMonitor_ = 1;
  std::vector<Event> unhandled_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<Dialogs> dialogs_;
};

}  // namespace platform
