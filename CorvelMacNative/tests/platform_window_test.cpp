/*
 * Checks the window model through the notifications it sends: frames, ordering, key and main
 * status, full screen, activation and native peers. Each test builds windows on a two-screen
 * application, acts on them, and compares the recorder's log with the exact expected sequence, so
 * the order of notifications is part of the contract. Taking the log also empties it, which is why
 * some steps take it just to discard setup noise. Time is virtual, and work put off to the main
 * queue happens when the test runs that queue.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/api/windows/window_system.h"

using namespace std::chrono_literals;
using namespace platform;

namespace {

// The second rectangle is the usable area: same origin, 25 points less height. For the 1080-point
// screen that leaves 1055, the height the centring check works with.
Display screenAt(std::uint32_t id, Rect frame, double scale = 1) {
  return Display{
      id, "Screen " + std::to_string(id), frame, {frame.x, frame.y, frame.width, frame.height - 25}, scale};
}

// Records every notification as "<title>:<name>".
struct Recorder : WindowDelegate, ApplicationDelegate {
  std::vector<std::string> log;
  bool terminateAfterLastWindow = false;
  // The title is read at the time of the call, so a window must be named before it sends anything.
  void add(Window& w, const char* what) { log.push_back(w.title + ":" + what); }
  void windowWillClose(Window& w) override { add(w, "willClose"); }
  void windowDidBecomeKey(Window& w) override { add(w, "becomeKey"); }
  void windowDidResignKey(Window& w) override { add(w, "resignKey"); }
  void windowDidBecomeMain(Window& w) override { add(w, "becomeMain"); }
  void windowDidResignMain(Window& w) override { add(w, "resignMain"); }
  void windowDidMiniaturize(Window& w) override { add(w, "miniaturize"); }
  void windowDidDeminiaturize(Window& w) override { add(w, "deminiaturize"); }
  void windowDidMove(Window& w) override { add(w, "move"); }
  void windowDidResize(Window& w) override { add(w, "resize"); }
  void windowDidChangeScreen(Window& w) override { add(w, "screen"); }
  void windowDidChangeOcclusionState(Window& w) override {
    // One notification becomes two log names, chosen by whether the visible bit is set.
    add(w, w.occlusionState() & kOcclusionVisible ? "occlusionVisible" : "occlusionHidden");
  }
  void windowWillEnterFullScreen(Window& w) override { add(w, "willEnterFull"); }
  void windowDidEnterFullScreen(Window& w) override { add(w, "didEnterFull"); }
  void windowWillExitFullScreen(Window& w) override { add(w, "willExitFull"); }
  void windowDidExitFullScreen(Window& w) override { add(w, "didExitFull"); }
  void applicationDidFinishLaunching() override { log.push_back("app:launched"); }
  bool applicationShouldTerminateAfterLastWindowClosed() override { return terminateAfterLastWindow; }
  void applicationDidBecomeActive() override { log.push_back("app:active"); }
  void applicationDidResignActive() override { log.push_back("app:inactive"); }
  void applicationWillTerminate() override { log.push_back("app:willTerminate"); }
  // Returns the log and leaves it empty, so the next check sees only what happened in between.
  std::vector<std::string> take() { return std::exchange(log, {}); }
};

// The queue uses the clock and the application uses the queue, so they are declared in that order.
// Windows are locals of the tests and are gone before the application they refer to.
struct WindowTest : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
  // The screens stand side by side: x from 0 to 1440 at scale 2, then from 1440 to 3360 at scale
  // 1.
  Application app{queue, {screenAt(1, {0, 0, 1440, 900}, 2), screenAt(2, {1440, 0, 1920, 1080})}};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  // Takes the content rectangle; the window's frame is taller by the title bar. The resizable
  // style is what lets the full-screen test toggle such a window.
  std::unique_ptr<Window> titled(const std::string& name, Rect content = {100, 100, 400, 300}) {
    auto w = std::make_unique<Window>(
        app, content, style::titled | style::closable | style::miniaturizable | style::resizable);
    w->title = name;
    w->setDelegate(recorder);
    return w;
  }
  std::unique_ptr<Panel> panel(const std::string& name, Rect content = {0, 0, 200, 100}) {
    // Without the titled style the panel is borderless, and it does not take key status when
    // asked.
    auto p = std::make_unique<Panel>(app, content, style::nonactivatingPanel);
    p->title = name;
    p->setDelegate(recorder);
    return p;
  }
};

TEST_F(WindowTest, TitledFrameHoldsContentAndTitleBarAndNotifiesMovesAndResizes) {
  auto w = titled("studio", {10, 20, 400, 300});
  // The title bar adds to the height and leaves the origin alone, so the content starts at the
  // same y as the frame.
  EXPECT_EQ(w->frame(), (Rect{10, 20, 400, 300 + kTitleBarHeight}));
  EXPECT_EQ(w->contentRect(), (Rect{10, 20, 400, 300}));
  EXPECT_EQ(w->contentView()->frame(), (Rect{0, 0, 400, 300}));

  w->minSize = {300, 200};
  // Here the rectangle is the outer frame. Asked for 100 by 100, it grows to 300 by 200, and the
  // title bar comes out of those 200 points.
  w->setFrame({50, 20, 100, 100});
  EXPECT_EQ(w->frame(), (Rect{50, 20, 300, 200}));  // kept to the minimum size
  EXPECT_EQ(w->contentView()->frame(), (Rect{0, 0, 300, 200 - kTitleBarHeight}));
  EXPECT_EQ(recorder->take(), (std::vector<std::string>{"studio:move", "studio:resize"}));

  w->setFrameOrigin({1500, 20});  // now mostly on the second screen
  // The size stays the same, so no resize is sent; the screen change follows the move.
  EXPECT_EQ(recorder->take(), (std::vector<std::string>{"studio:move", "studio:screen"}));
  EXPECT_EQ(w->screen()->id, 2u);

  w->center();
  // Centred on the screen the window is on: x is 1440 + 810 = 2250, and y is 855 / 2 = 427.5, from
  // the usable height.
  EXPECT_EQ(w->frame().x, 1440 + (1920 - 300) / 2.0);
  EXPECT_EQ(w->frame().y, (1055 - 200) / 2.0);
}

// A native window system: each peer logs what the model told it as "<title>:<change>".
std::vector<std::string>* peerLog = nullptr;

// The calls carry no values: the peer reads the window's state when told. The model must therefore
// change its state before it calls the peer.
struct LoggingPeer final : WindowPeer {
  explicit LoggingPeer(Window& w) : window(w) {}
  // Reads the window's title, so the peer has to be destroyed while that title still exists.
  ~LoggingPeer() override { add("gone"); }
  void add(const char* what) { peerLog->push_back(window.title + ":" + what); }
  // A miniaturised window counts as hidden.
  void orderChanged() override { add(window.isVisible() && !window.isMiniaturized() ? "shown" : "hidden"); }
  void frameChanged() override { add("frame"); }
  void keyChanged() override { add(window.isKeyWindow() ? "key" : "notKey"); }
  void settingsChanged() override { add(window.ignoresMouseEvents ? "settings clickThrough" : "settings"); }
  void willClose() override { add("closing"); }
  Window& window;
};

struct LoggingWindowSystem final : WindowSystem {
  std::unique_ptr<WindowPeer> makePeer(Window& window) override {
    // Logged without a title, because the peer is made inside the window's constructor, before
    // titled() sets the name.
    peerLog->push_back("made");
    return std::make_unique<LoggingPeer>(window);
  }
};

TEST_F(WindowTest, NativePeersHearOfEveryChangeTheUserCouldSee) {
  // Static, so the captureless lambda below can return it by reference.
  static LoggingWindowSystem loggingSystem;
  std::vector<std::string> log;
  // Must be set before the first window is made, since making a peer already writes to it.
  peerLog = &log;
  const BackendRoles standIn = backendRoles();
  BackendRoles roles = standIn;
  roles.windowSystem = []() -> WindowSystem& { return loggingSystem; };
  installBackendRoles(roles);
  {
    // The inner block destroys both windows, and so their peers, while the log and the roles are
    // still in place.
    auto a = titled("a");
    auto b = titled("b");
    EXPECT_NE(a->peer(), nullptr);
    a->makeKeyAndOrderFront();
    // Says nothing to the peer at this point; the setting is reported when the window is ordered
    // in, just before it is shown.
    b->ignoresMouseEvents = true;
    b->orderFront();
    a->setFrameOrigin({300, 300});
    b->makeKeyWindow();
    // Key status has already passed to b, so hiding a brings no key change.
    a->miniaturize();
    a->setTitleBarHeight(40);
    b->close();
    EXPECT_EQ(log, (std::vector<std::string>{"made", "made",                        // constructed
                                             "a:settings", "a:shown", "a:key",      // a ordered in, made key
                                             "b:settings clickThrough", "b:shown",  // b ordered in over it
                                             "a:frame",                             // a moved
                                             "a:notKey", "b:key",                   // b made key
                                             "a:hidden",                            // a miniaturised
                                             "a:frame",                             // its title bar changed
                                             "b:closing", "b:hidden", "b:notKey"}));  // b closed
    log.clear();
  }
  // Locals are destroyed in reverse order of declaration, so b goes first.
  EXPECT_EQ(log, (std::vector<std::string>{"b:gone", "a:gone"}));
  installBackendRoles(standIn);
  // The log is a local, and the global pointer must not outlive it.
  peerLog = nullptr;
}

TEST_F(WindowTest, KeyAndMainFollowOrderingMiniaturisingAndClosing) {
  auto studio = titled("studio");
  auto player = titled("player");
  auto overlay = panel("overlay");

  studio->makeKeyAndOrderFront();
  // A window becomes visible first, then key, then main.
  EXPECT_EQ(recorder->take(),
            (std::vector<std::string>{"studio:occlusionVisible", "studio:becomeKey", "studio:becomeMain"}));

  // A borderless non-activating panel is shown without taking key status.
  overlay->level = 1000;
  overlay->orderFrontRegardless();
  // The request has no effect on this panel: studio keeps key status even though the panel is in
  // front.
  overlay->makeKeyWindow();
  EXPECT_TRUE(studio->isKeyWindow());
  EXPECT_EQ(app.orderedWindows().front(), overlay.get());
  // Discards what the panel sent while being shown.
  recorder->take();

  player->makeKeyAndOrderFront();
  // The old window resigns before the new one takes over, and the key change is complete before
  // the main change begins.
  EXPECT_EQ(recorder->take(),
            (std::vector<std::string>{"player:occlusionVisible", "studio:resignKey", "player:becomeKey",
                                      "studio:resignMain", "player:becomeMain"}));
  // The panel stays above normal windows.
  EXPECT_EQ(app.orderedWindows(), (std::vector<Window*>{overlay.get(), player.get(), studio.get()}));

  player->miniaturize();
  EXPECT_TRUE(player->isMiniaturized());
  EXPECT_FALSE(player->isVisible());
  // Status passes to studio, not to the overlay in front of it, because the panel cannot take it.
  // The miniaturize notice comes after the handover.
  EXPECT_EQ(recorder->take(),
            (std::vector<std::string>{"player:resignKey", "studio:becomeKey", "player:resignMain",
                                      "studio:becomeMain", "player:miniaturize", "player:occlusionHidden"}));
  player->deminiaturize();
  EXPECT_TRUE(player->isKeyWindow());
  recorder->take();

  // Being covered changes the occlusion state alone: the player stays the key window, as the close
  // below shows.
  player->setCoveredByOtherWindows(true);
  EXPECT_EQ(player->occlusionState(), 0u);
  EXPECT_EQ(recorder->take(), (std::vector<std::string>{"player:occlusionHidden"}));

  player->close();
  EXPECT_TRUE(player->isClosed());
  // The will-close notice comes first, while the window is still key. No occlusionHidden follows,
  // because covering the window had already sent it.
  EXPECT_EQ(recorder->take(),
            (std::vector<std::string>{"player:willClose", "player:resignKey", "studio:becomeKey",
                                      "player:resignMain", "studio:becomeMain"}));
}

TEST_F(WindowTest, ClosingTheLastWindowTerminatesWhenTheDelegateSaysSo) {
  app.setDelegate(recorder);
  app.finishLaunching();
  auto studio = titled("studio");
  auto overlay = panel("overlay");
  studio->makeKeyAndOrderFront();
  overlay->orderFront();  // panels do not keep the application alive
  // Drops the launch and ordering entries, so the later list starts at the close.
  recorder->take();

  recorder->terminateAfterLastWindow = true;
  studio->close();
  EXPECT_FALSE(app.isTerminated());  // asked after the close, on the main queue
  queue.runPending();
  EXPECT_TRUE(app.isTerminated());
  // With no other window able to take over, the resignations have no matching becomeKey or
  // becomeMain. This window was visible, so occlusionHidden is sent before the application ends.
  EXPECT_EQ(recorder->take(),
            (std::vector<std::string>{"studio:willClose", "studio:resignKey", "studio:resignMain",
                                      "studio:occlusionHidden", "app:willTerminate"}));
  app.terminate();  // a second termination does nothing
  EXPECT_TRUE(recorder->take().empty());
}

TEST_F(WindowTest, FullScreenTransitionRunsOnTheMainQueueAndRestoresTheFrame) {
  app.fullScreenTransitionTime = 500ms;
  auto player = titled("player", {100, 100, 1280, 760});
  player->makeKeyAndOrderFront();
  const Rect before = player->frame();
  recorder->take();

  player->toggleFullScreen();
  EXPECT_TRUE(player->isInFullScreenTransition());
  EXPECT_FALSE(player->isFullScreen());
  // The announcement comes at once, while the frame is still the old one.
  EXPECT_EQ(recorder->take(), (std::vector<std::string>{"player:willEnterFull"}));
  player->toggleFullScreen();  // ignored while the transition runs
  // Advances the virtual clock by the full transition time, with no real waiting.
  queue.runFor(500ms);
  EXPECT_TRUE(player->isFullScreen());
  EXPECT_FALSE(player->drawsTitleBar());
  // The whole 900 points of the screen, not the 875 usable ones.
  EXPECT_EQ(player->frame(), (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(player->contentRect(), player->frame());
  EXPECT_EQ(recorder->take(),
            (std::vector<std::string>{"player:move", "player:resize", "player:didEnterFull"}));

  player->toggleFullScreen();
  queue.runFor(500ms);
  EXPECT_FALSE(player->isFullScreen());
  // Leaving brings back the exact frame saved before entering, not just its size.
  EXPECT_EQ(player->frame(), before);
  EXPECT_EQ(recorder->take(), (std::vector<std::string>{"player:willExitFull", "player:move", "player:resize",
                                                        "player:didExitFull"}));

  // A window that is neither resizable nor full-screen primary stays as it is.
  auto fixed = std::make_unique<Window>(app, Rect{0, 0, 100, 100}, style::titled);
  fixed->toggleFullScreen();
  EXPECT_FALSE(fixed->isInFullScreenTransition());
}

TEST_F(WindowTest, MainScreenIsTheKeyWindowsScreenElseTheFirst) {
  // No window is key yet, so the first screen is used.
  EXPECT_EQ(app.mainScreen()->id, 1u);
  auto w = titled("w", {2000, 100, 400, 300});
  w->makeKeyAndOrderFront();
  EXPECT_EQ(app.mainScreen()->id, 2u);
  // With no screens left there is no main screen, even though a key window exists, and the window
  // is still told of the change.
  app.setScreens({});
  EXPECT_FALSE(app.mainScreen().has_value());
  EXPECT_EQ(recorder->take().back(), "w:screen");
}

TEST_F(WindowTest, ActivationNotifiesOnlyOnChange) {
  app.setDelegate(recorder);
  app.activate(true);
  app.activate(true);
  app.deactivate();
  app.deactivate();
  EXPECT_EQ(recorder->take(), (std::vector<std::string>{"app:active", "app:inactive"}));
  // Counts calls to activate(), including the second one that changed nothing and sent no notice.
  EXPECT_EQ(app.activationCount(), 2);
}

#if CORVEL_MAIN_THREAD_CHECKS
// Checked builds end the process when main-thread-only work runs on another thread.
TEST_F(WindowTest, MainThreadOnlyWorkOnAnotherThreadEndsTheProcess) {
  // This style runs the binary again for the child process instead of continuing from a plain
  // fork, which suits tests that start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Joining makes the caller wait until the work has run or has ended the process.
  const auto onWorker = [](const std::function<void()>& work) { std::thread(work).join(); };
  // The statement runs in a child process, so its death leaves this one and the fixture intact.
  EXPECT_DEATH(onWorker([&] {
                 Window window(app, {0, 0, 100, 100}, style::titled);
               }),
               "Window::Window.* called off the main thread");
  EXPECT_DEATH(onWorker([&] { app.activate(true); }), "called off the main thread");
  EXPECT_DEATH(onWorker([] { textEngine(); }), "called off the main thread");
  EXPECT_DEATH(onWorker([] {
                 std::optional<Bitmap> bitmap = makeBitmap(8, 8);
                 // Making a drawing context is bound to the main thread as well, even for a bitmap
                 // the worker made itself.
                 GraphicsContext::forBitmap(*bitmap);
               }),
               "called off the main thread");
  // The same work on the main thread goes through.
  Window window(app, {0, 0, 100, 100}, style::titled);
  EXPECT_TRUE(isMainThread());
}
#endif

TEST_F(WindowTest, PanelsHideWhileTheApplicationIsInactiveUnlessToldOtherwise) {
  auto hides = panel("hides");
  auto stays = panel("stays");
  auto window = titled("window", {100, 100, 300, 200});
  stays->hidesOnDeactivate = false;
  // The casts give the braced list one element type, since two entries are panels and one is a
  // plain window.
  for (Window* w : {static_cast<Window*>(hides.get()), static_cast<Window*>(stays.get()), window.get()}) {
    w->orderFrontRegardless();
  }
  // Deactivating an application that is not active changes nothing, so it is made active first.
  app.activate(true);
  app.deactivate();
  EXPECT_FALSE(hides->isVisible());
  EXPECT_TRUE(stays->isVisible());
  // Hiding on deactivation is for panels; an ordinary window stays on screen.
  EXPECT_TRUE(window->isVisible());
}

}  // namespace
