/*
 * Holds the running application's state and routes its input. An event gets a timestamp, passes
 * the local monitors, and then goes to a window and up its responder chain until something takes
 * it; leftovers are kept in unhandled_, and mouse events with no window go to the global monitors.
 * Windows register here as raw pointers, and order_ lists the shown ones front to back, which
 * decides both hit testing and the successor when the key or main window goes away. State is
 * changed before delegates are told, so a callback that calls back in sees the new values.
 */
#include "CorvelMacNative/platform/api/windows/application.h"

#include <algorithm>

#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/system/workspace.h"
#include "CorvelMacNative/platform/api/windows/animation.h"
#include "CorvelMacNative/platform/api/windows/dialogs.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/api/windows/window_system.h"

namespace platform {

namespace {
Application* currentApplication = nullptr;

// Events nobody took are kept for tests that look for them: the latest 256 only, since on a
// desktop every key and click that nobody takes comes here.
void keepUnhandled(std::vector<Event>& unhandled, const Event& event) {
  if (unhandled.size() >= 256) unhandled.erase(unhandled.begin());
  unhandled.push_back(event);
}
}  // namespace

// previous_ must capture the current application before the body replaces it, so the destructor
// can restore it. The workspace receives a reference to this object while it is still being
// constructed.
Application::Application(MainQueue& queue, std::vector<Display> screens)
    : queue_(queue),
      previous_(currentApplication),
      screens_(std::move(screens)),
      workspace_(std::make_unique<Workspace>(*this)),
      dialogs_(std::make_unique<Dialogs>()) {
  CORVEL_ASSERT_MAIN_THREAD();
  if (!screens_.empty()) mouse_ = {midX(screens_.front().frame), midY(screens_.front().frame)};
  currentApplication = this;
  setAnimationQueue(&queue_);
}

Application::~Application() {
  CORVEL_ASSERT_MAIN_THREAD();
  // Windows can outlive the application, so they are marked closed here.
  for (Window* window : windows_) window->closed_ = true;
  // Only the current application hands the role back; one that has already been superseded leaves
  // the current pointer and animation queue alone. With no predecessor, animations fall back to
  // the shared main queue.
  if (currentApplication == this) {
    currentApplication = previous_;
    setAnimationQueue(previous_ != nullptr ? &previous_->queue_ : nullptr);
  }
}

Application* Application::current() { return currentApplication; }

template <typename Call>
void Application::notifyDelegate(Call&& call) {
  // The lock keeps the delegate alive for the length of the call; if it is already gone, the
  // notification is skipped.
  if (auto delegate = delegate_.lock()) call(*delegate);
}

void Application::finishLaunching() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (launched_) return;
  // Set before the delegate runs, so a nested call returns at once and the delegate is told only
  // once.
  launched_ = true;
  notifyDelegate([](ApplicationDelegate& d) { d.applicationDidFinishLaunching(); });
}

void Application::run() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (terminated_) return;
  // Launching is queued rather than called directly, so the delegate's launch code runs inside the
  // loop, whether that is the backend's or the queue's own.
  queue_.async([this] { finishLaunching(); });
  if (const auto mainLoop = backendRoles().mainLoop) {
    mainLoop(*this);
  } else {
    queue_.run();
  }
}

void Application::terminate() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (terminated_) return;
  // Set first so that a delegate calling terminate() again does not recurse. windowClosed and
  // run() also test this flag.
  terminated_ = true;
  notifyDelegate([](ApplicationDelegate& d) { d.applicationWillTerminate(); });
  queue_.stop();
}

void Application::activate(bool /*ignoringOtherApps*/) {
  CORVEL_ASSERT_MAIN_THREAD();
  // Counts every request, including those made while already active, for which the delegate is not
  // told.
  ++activations_;
  if (active_) return;
  active_ = true;
  notifyDelegate([](ApplicationDelegate& d) { d.applicationDidBecomeActive(); });
}

void Application::deactivate() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (!active_) return;
  active_ = false;
  notifyDelegate([](ApplicationDelegate& d) { d.applicationDidResignActive(); });
  // A copy is walked because ordering a window out edits order_, which would invalidate iterators
  // into it.
  for (Window* window : std::vector<Window*>(order_)) {
    if (window->hidesOnDeactivate) window->orderOut();
  }
}

void Application::setScreens(std::vector<Display> screens) {
  CORVEL_ASSERT_MAIN_THREAD();
  screens_ = std::move(screens);
  for (Window* window : std::vector<Window*>(windows_)) window->checkScreenChange();
}

std::optional<Display> Application::mainScreen() const {
  if (screens_.empty()) return std::nullopt;
  // A key window that reports no screen falls through to the first screen.
  if (key_ != nullptr) {
    if (auto screen = key_->screen()) return screen;
  }
  return screens_.front();
}

// --- windows ---------------------------------------------------------------------------------

void Application::registerWindow(Window* window) { windows_.push_back(window); }

// Forgets the pointer everywhere it is held. Unlike orderOutWindow, this picks no successor and
// tells no delegate.
void Application::unregisterWindow(Window* window) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  order_.erase(std::remove(order_.begin(), order_.end(), window), order_.end());
  if (mouseCapture_ == window) mouseCapture_ = nullptr;
  if (key_ == window) key_ = nullptr;
  if (main_ == window) main_ = nullptr;
}

void Application::orderIn(Window* window) {
  // Removing the window first keeps it from being listed twice when it is raised again. With
  // levels 3, 0, 0 in order_, a window of level 0 then goes in at index 1, below the level 3
  // window and above its equals.
  order_.erase(std::remove(order_.begin(), order_.end(), window), order_.end());
  // Front of its level: before the first window of the same or a lower level.
  auto at = std::find_if(order_.begin(), order_.end(), [&](Window* w) { return w->level <= window->level; });
  order_.insert(at, window);
  window->tellPeer(&WindowPeer::settingsChanged);
  window->tellPeer(&WindowPeer::orderChanged);
}

void Application::orderOutWindow(Window* window) {
  order_.erase(std::remove(order_.begin(), order_.end(), window), order_.end());
  window->tellPeer(&WindowPeer::orderChanged);
  if (mouseCapture_ == window) mouseCapture_ = nullptr;
  // The window is already out of order_ here, so the search for a successor cannot find it there.
  if (key_ == window || main_ == window) chooseNewKeyAndMain();
}

void Application::setKeyWindow(Window* window) {
  if (key_ == window) return;
  Window* old = key_;
  // key_ changes before anyone is told, so the old window's peer and delegate already see the new
  // key window. The resign notice comes before the become notice.
  key_ = window;
  if (old != nullptr) {
    old->tellPeer(&WindowPeer::keyChanged);
    old->notify([&](WindowDelegate& d) { d.windowDidResignKey(*old); });
  }
  if (window != nullptr) {
    window->tellPeer(&WindowPeer::keyChanged);
    window->notify([&](WindowDelegate& d) { d.windowDidBecomeKey(*window); });
  }
}

void Application::setMainWindow(Window* window) {
  if (main_ == window) return;
  Window* old = main_;
  main_ = window;
  if (old != nullptr) old->notify([&](WindowDelegate& d) { d.windowDidResignMain(*old); });
  if (window != nullptr) window->notify([&](WindowDelegate& d) { d.windowDidBecomeMain(*window); });
}

// Replaces the key and main windows only where the present one no longer qualifies; a role that is
// empty stays empty. The key window is settled first because the main window prefers to follow it,
// and otherwise the frontmost eligible window is taken. Finding none clears the role.
void Application::chooseNewKeyAndMain() {
  const auto eligible = [&](Window* w, bool forMain) {
    if (!w->isVisible() || w->isMiniaturized()) return false;
    return forMain ? w->canBecomeMainWindow() : w->canBecomeKeyWindow();
  };
  if (key_ != nullptr && !eligible(key_, false)) {
    Window* next = nullptr;
    for (Window* w : order_) {
      if (w != key_ && eligible(w, false)) {
        next = w;
        break;
      }
    }
    setKeyWindow(next);
  }
  if (main_ != nullptr && !eligible(main_, true)) {
    Window* next = nullptr;
    if (key_ != nullptr && eligible(key_, true)) {
      next = key_;
    } else {
      for (Window* w : order_) {
        if (w != main_ && eligible(w, true)) {
          next = w;
          break;
        }
      }
    }
    setMainWindow(next);
  }
}

void Application::windowClosed(Window* closed) {
  if (terminated_ || !launched_) return;
  auto delegate = delegate_.lock();
  if (!delegate) return;
  // A miniaturized window still counts as open, but one that cannot become main, such as a helper
  // panel, does not keep the application running.
  const bool anyLeft = std::any_of(windows_.begin(), windows_.end(), [&](Window* w) {
    return w != closed && !w->isClosed() && (w->isVisible() || w->isMiniaturized()) &&
           w->canBecomeMainWindow();
  });
  if (anyLeft) return;
  // As the platform does, the question comes after the close has finished.
  queue_.async([this, weak = std::weak_ptr<ApplicationDelegate>(delegate)] {
    auto d = weak.lock();
    if (d && !terminated_ && d->applicationShouldTerminateAfterLastWindowClosed()) terminate();
  });
}

// --- events ----------------------------------------------------------------------------------

EventMonitorId Application::addLocalMonitor(EventMask mask,
                                            std::function<std::optional<Event>(const Event&)> handler) {
  CORVEL_ASSERT_MAIN_THREAD();
  // Local and global monitors draw from one counter, so an id names a single monitor and
  // removeMonitor needs no kind.
  const EventMonitorId id = nextMonitor_++;
  monitors_.push_back(Monitor{id, true, mask, std::move(handler), nullptr});
  return id;
}

EventMonitorId Application::addGlobalMonitor(EventMask mask, std::function<void(const Event&)> handler) {
  CORVEL_ASSERT_MAIN_THREAD();
  const EventMonitorId id = nextMonitor_++;
  monitors_.push_back(Monitor{id, false, mask, nullptr, std::move(handler)});
  return id;
}

void Application::removeMonitor(EventMonitorId id) {
  CORVEL_ASSERT_MAIN_THREAD();
  monitors_.erase(
      std::remove_if(monitors_.begin(), monitors_.end(), [&](const Monitor& m) { return m.id == id; }),
      monitors_.end());
}

void Application::sendEvent(Event event, Window* target) { deliver(std::move(event), target, true); }

void Application::sendEvent(Event event) { deliver(std::move(event), nullptr, false); }

// Each monitor receives the event as the previous one left it, and its mask is tested against that
// event's type, so a replacement of another type can change which later monitors run. The copy
// also keeps a handler alive while it removes itself; monitors added during the pass wait for the
// next event.
bool Application::passLocalMonitors(Event& event) {
  // Monitors may remove themselves or others while running: walk a copy, skipping removed ones.
  const std::vector<Monitor> monitors = monitors_;
  for (const Monitor& monitor : monitors) {
    if (!monitor.local || (monitor.mask & eventMask(event.type)) == 0) continue;
    const bool stillInstalled =
        std::any_of(monitors_.begin(), monitors_.end(), [&](const Monitor& m) { return m.id == monitor.id; });
    if (!stillInstalled) continue;
    std::optional<Event> result = monitor.localHandler(event);
    if (!result) return false;
    event = std::move(*result);
  }
  return true;
}

// targetChosen separates two meanings of a null target: when true, the system found no window of
// ours; when false, the window is still to be looked up here.
void Application::deliver(Event event, Window* target, bool targetChosen) {
  CORVEL_ASSERT_MAIN_THREAD();
  if (event.timestamp == MonotonicTime{}) event.timestamp = clock().now();
  // The location is recorded before the monitors run, so it moves even when one of them swallows
  // the event.
  if (isMouseEvent(event.type)) mouse_ = event.locationInScreen;
  if (!passLocalMonitors(event)) return;
  if (isKeyEvent(event.type)) {
    routeKey(event, targetChosen ? target : key_);
  } else {
    routeMouse(std::move(event), target, targetChosen);
  }
}

void Application::sendEventToOtherApplication(const Event& original) {
  CORVEL_ASSERT_MAIN_THREAD();
  Event event = original;
  // Repeats the steps of deliver because callers can come here directly; for an event from
  // routeMouse the timestamp is already set.
  if (event.timestamp == MonotonicTime{}) event.timestamp = clock().now();
  if (isMouseEvent(event.type)) mouse_ = event.locationInScreen;
  const std::vector<Monitor> monitors = monitors_;
  for (const Monitor& monitor : monitors) {
    if (monitor.local || (monitor.mask & eventMask(event.type)) == 0) continue;
    const bool stillInstalled =
        std::any_of(monitors_.begin(), monitors_.end(), [&](const Monitor& m) { return m.id == monitor.id; });
    if (stillInstalled) monitor.globalHandler(event);
  }
}

bool Application::sendKeyBeforeNativeView(Event event, Window* target) {
  CORVEL_ASSERT_MAIN_THREAD();
  if (event.timestamp == MonotonicTime{}) event.timestamp = clock().now();
  // A swallowed event counts as taken, so the native view must not receive it. A key up can be
  // taken only at this step, since key equivalents apply to key downs.
  if (!passLocalMonitors(event)) return true;
  if (target == nullptr || !isKeyEvent(event.type)) return false;
  event.window = target;
  return performKeyEquivalents(event, target);
}

// Tries the window's views first and then, with Command held, the main menu. A menu item's own
// handler wins over its action; "terminate:" is carried out here, and other actions climb the
// responder chain from the first responder. The window must not be null.
bool Application::performKeyEquivalents(const Event& event, Window* window) {
  if (event.type != EventType::keyDown) return false;
  if (window->performKeyEquivalent(event)) return true;
  if ((event.modifierFlags & modifier::command) == 0 || !mainMenu_) return false;
  const MenuItem* item = findKeyEquivalent(*mainMenu_, event);
  if (item == nullptr) return false;
  if (item->handler) {
    item->handler();
    return true;
  }
  if (item->action == "terminate:") {
    terminate();
    return true;
  }
  for (Responder* r = window->firstResponder(); r != nullptr; r = r->nextResponder()) {
    if (r->performAction(item->action)) return true;
  }
  return false;
}

void Application::routeKey(const Event& original, Window* window) {
  if (window == nullptr) {
    keepUnhandled(unhandled_, original);
    return;
  }
  Event event = original;
  event.window = window;
  if (performKeyEquivalents(event, window)) return;
  // With no first responder, the window itself starts the chain.
  Responder* start = window->firstResponder() != nullptr ? window->firstResponder() : window;
  for (Responder* r = start; r != nullptr; r = r->nextResponder()) {
    const bool taken = event.type == EventType::keyDown ? r->keyDown(event)
                       : event.type == EventType::keyUp ? r->keyUp(event)
                                                        : false;
    if (taken) return;
  }
  if (event.type == EventType::keyDown && event.keyCode == 53) {
    // Esc gets a second walk from the same start, after the whole chain has declined it as a key,
    // so a responder that handles the key itself takes precedence over cancelling.
    for (Responder* r = start; r != nullptr; r = r->nextResponder()) {
      if (r->cancelOperation()) return;
    }
  }
  keepUnhandled(unhandled_, event);
}

Window* Application::windowAt(Point p) const {
  // order_ runs front to back, so the first match is the topmost. Windows that ignore the mouse
  // are passed over, and a click goes through to the one behind.
  for (Window* w : order_) {
    if (!w->isMiniaturized() && !w->ignoresMouseEvents && contains(w->frame(), p)) return w;
  }
  return nullptr;
}

void Application::routeMouse(Event event, Window* window, bool targetChosen) {
  const bool down = event.type == EventType::leftMouseDown || event.type == EventType::rightMouseDown;
  if (!targetChosen) {
    if (down || event.type == EventType::mouseMoved || event.type == EventType::scrollWheel) {
      window = windowAt(event.locationInScreen);
      // A down outside our windows stores null, so the drags and the up that follow also go to
      // other applications.
      if (down) mouseCapture_ = window;
    } else {
      window = mouseCapture_;
      // The up still reaches the captured window, because window was read before the capture is
      // released.
      if (event.type == EventType::leftMouseUp || event.type == EventType::rightMouseUp)
        mouseCapture_ = nullptr;
    }
  }
  if (window == nullptr) {
    // The event belongs to whatever lies under the pointer: another application.
    sendEventToOtherApplication(event);
    return;
  }
  event.window = window;
  // Subtracts the frame's origin: a point at (130, 70) on screen in a window at (100, 50) becomes
  // (30, 20).
  event.locationInWindow = {event.locationInScreen.x - window->frame().x,
                            event.locationInScreen.y - window->frame().y};
  // Done before the views see the event, so their handlers already find the window key.
  if (down && window->canBecomeKeyWindow() && !window->isKeyWindow()) window->makeKeyWindow();
  std::shared_ptr<View> target;
  if (down || event.type == EventType::mouseMoved || event.type == EventType::scrollWheel) {
    View* hit = window->contentView() ? window->contentView()->hitTest(event.locationInWindow) : nullptr;
    // A shared pointer keeps the hit view alive in case a handler removes it from its window.
    if (hit != nullptr) target = hit->weak_from_this().lock();
    // A down that hits no view clears the capture too, so later drags start at the window instead
    // of at an older view.
    if (down) mouseCaptureView_ = target;
  } else {
    target = mouseCaptureView_.lock();
    // A captured view that has since moved to another window is dropped, because the event's
    // window coordinates would not fit it.
    if (target && target->window() != window) target.reset();
  }
  Responder* start = target ? static_cast<Responder*>(target.get()) : window;
  for (Responder* r = start; r != nullptr; r = r->nextResponder()) {
    bool taken = false;
    switch (event.type) {
      case EventType::leftMouseDown:
        taken = r->mouseDown(event);
        break;
      case EventType::leftMouseDragged:
        taken = r->mouseDragged(event);
        break;
      case EventType::leftMouseUp:
        taken = r->mouseUp(event);
        break;
      case EventType::rightMouseDown:
        taken = r->rightMouseDown(event);
        break;
      case EventType::scrollWheel:
        taken = r->scrollWheel(event);
        break;
      default:
        break;
    }
    if (taken) return;
  }
  keepUnhandled(unhandled_, event);
}

void Application::pressKey(std::uint16_t keyCode, const std::string& characters, std::uint64_t modifierFlags,
                           bool isARepeat) {
  // The key window is looked up afresh for each event, so if the key down changes it, the key up
  // goes to the new one.
  sendEvent(Event::key(EventType::keyDown, keyCode, characters, modifierFlags, isARepeat));
  sendEvent(Event::key(EventType::keyUp, keyCode, characters, modifierFlags, isARepeat));
}

void Application::click(Point screenPoint) {
  sendEvent(Event::mouse(EventType::leftMouseDown, screenPoint));
  sendEvent(Event::mouse(EventType::leftMouseUp, screenPoint));
}

void Application::drag(Point from, Point to, int steps) {
  // At least one drag step is sent, and the last one lands on the end point. From x = 0 to 100 in
  // 4 steps, the drags are at 25, 50, 75 and 100.
  steps = std::max(steps, 1);
  sendEvent(Event::mouse(EventType::leftMouseDown, from));
  for (int i = 1; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    sendEvent(Event::mouse(EventType::leftMouseDragged,
                           {from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t}));
  }
  sendEvent(Event::mouse(EventType::leftMouseUp, to));
}

}  // namespace platform
