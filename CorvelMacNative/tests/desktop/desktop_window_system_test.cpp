// The desktop window system on a private X server: the program's model windows shown as native
// windows (managed ones framed by a window manager and reported back, panels above everything),
// painted when and only when their pixels change (every frame while an animation runs), and the
// user's clicks, drags and keys arriving as the platform's events aimed at the window under them.
#include "CorvelMacNative/platform/desktop/desktop_window_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>
// clang-format off
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/desktop/gtk_surface_window.h"
#include "CorvelMacNative/platform/desktop/x11_screens.h"
#include "CorvelMacNative/tests/desktop/gtk_pump.h"
#include "testing/desktop/x_window_tree.h"
#include "testing/desktop/x_input.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
#include "testing/desktop/x_test_window.h"
// clang-format on

namespace {

using desktop_test::cardinal;
using platform::Color;
using platform::Event;
using platform::EventType;
using platform::Rect;
using platform::desktop::DesktopWindowSystem;

constexpr std::uint32_t kBlue = 0x0000FF;
constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kGreen = 0x00FF00;

DesktopWindowSystem* installedSystem = nullptr;

// A view that fills itself with one colour and records the events it is given.
class RecordingView final : public platform::View {
 public:
  explicit RecordingView(const Rect& frame, Color colour) : View(frame) { layer().backgroundColor = colour; }
  bool acceptsFirstResponder() const override { return true; }
  bool mouseDown(const Event& e) override { return record(e); }
  bool mouseDragged(const Event& e) override { return record(e); }
  bool mouseUp(const Event& e) override { return record(e); }
  bool keyDown(const Event& e) override { return record(e); }
  bool keyUp(const Event& e) override { return record(e); }
  std::vector<Event> events;

 private:
  bool record(const Event& e) {
    events.push_back(e);
    return true;
  }
};

class DesktopWindows : public ::testing::Test {
 protected:
  void start(desktop_test::XServerOptions options = {}) {
    options.width = 800;
    options.height = 600;
    server_ = std::make_unique<desktop_test::XServer>(options);
    if (!server_->ok()) GTEST_SKIP() << server_->whyNot();
    gdk_ = platform::desktop::openGtkDisplay(server_->name());
    ASSERT_NE(gdk_, nullptr);
    system_ = std::make_unique<DesktopWindowSystem>(gdk_);
    installedSystem = system_.get();
    saved_ = platform::backendRoles();
    platform::BackendRoles roles = saved_;
    roles.windowSystem = []() -> platform::WindowSystem& { return *installedSystem; };
    platform::installBackendRoles(roles);
    installed_ = true;
    application_ = std::make_unique<platform::Application>(queue_, platform::desktop::readScreens(x()));
  }

  void TearDown() override {
    windows_.clear();
    application_.reset();
    if (installed_) platform::installBackendRoles(saved_);
    system_.reset();
    installedSystem = nullptr;
    if (gdk_ == nullptr) return;
    gdk_display_sync(gdk_);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gdk_display_close(gdk_);
  }

  // GTK's events and the main queue's work, handled while the condition is polled.
  bool pumpUntil(const std::function<bool()>& condition) {
    return desktop_test::pumpUntil(condition, [this] { queue_.runPending(); });
  }
  void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    queue_.runPending();
  }
  bool rootShows(int x, int y, std::uint32_t rgb) {
    return desktop_test::rootShows(this->x(), x, y, rgb, 3, [this] { queue_.runPending(); });
  }

  // A window of the model with a recording view filling its content; `frame` in screen points.
  platform::Window& window(const Rect& frame, std::uint64_t style, Color colour,
                           std::shared_ptr<RecordingView>* view = nullptr) {
    std::unique_ptr<platform::Window> made;
    if ((style & platform::style::nonactivatingPanel) != 0) {
      made = std::make_unique<platform::Panel>(*application_, frame, style);
      made->level = 1000;
      made->opaque = false;
      made->backgroundColor = Color{0, 0, 0, 0};
    } else {
      made = std::make_unique<platform::Window>(*application_, frame, style);
      made->setFrame(made->frameRectForContentRect(frame));
    }
    auto content = std::make_shared<RecordingView>(Rect{0, 0, frame.width, frame.height}, colour);
    made->setContentView(content);
    if (view != nullptr) *view = content;
    windows_.push_back(std::move(made));
    return *windows_.back();
  }

  Display* x() { return server_->display(); }
  // Screen points of a root pixel (the server's one screen: y grows upward from its bottom).
  Rect fromX(int left, int top, int width, int height) const {
    return {static_cast<double>(left), static_cast<double>(server_->height() - top - height),
            static_cast<double>(width), static_cast<double>(height)};
  }

  std::unique_ptr<desktop_test::XServer> server_;
  GdkDisplay* gdk_ = nullptr;
  std::unique_ptr<DesktopWindowSystem> system_;
  platform::BackendRoles saved_;
  bool installed_ = false;
  platform::MainQueue queue_;
  std::unique_ptr<platform::Application> application_;
  std::vector<std::unique_ptr<platform::Window>> windows_;
};

bool hasState(Display* display, ::Window id, const char* state) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, id, XInternAtom(display, "_NET_WM_STATE", False), 0, 32, False, XA_ATOM,
                         &type, &format, &count, &after, &data) == Success) {
    const Atom wanted = XInternAtom(display, state, False);
    for (unsigned long i = 0; i < count; ++i) found = found || reinterpret_cast<Atom*>(data)[i] == wanted;
  }
  if (data != nullptr) XFree(data);
  return found;
}

// The root position of an X window's top left.
std::pair<int, int> rootOrigin(Display* display, ::Window id) {
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(display, id, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {x, y};
}

TEST_F(DesktopWindows, AManagedWindowIsFramedByTheWindowManagerWhichTheModelFollows) {
  start({.windowManager = true});
  if (IsSkipped() || HasFatalFailure()) return;
  platform::Window& studio =
      window(fromX(100, 120, 300, 200),
             platform::style::titled | platform::style::closable | platform::style::resizable, {0, 1, 0, 1});
  studio.title = "Studio";
  studio.level = 3;
  studio.makeKeyAndOrderFront();
  EXPECT_TRUE(rootShows(250, 220, kGreen));
  const ::Window id = system_->xWindowOf(studio);
  ASSERT_NE(id, 0u);

  // What other clients read of it.
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(x(), id, &hint));
  EXPECT_STREQ(hint.res_class, "Tessavane");
  XFree(hint.res_name);
  XFree(hint.res_class);
  EXPECT_EQ(cardinal(x(), id, "_NET_WM_PID"), static_cast<long>(getpid()));
  char* name = nullptr;
  ASSERT_TRUE(XFetchName(x(), id, &name));
  EXPECT_STREQ(name, "Studio");
  XFree(name);
  EXPECT_TRUE(pumpUntil([&] { return hasState(x(), id, "_NET_WM_STATE_ABOVE"); }));

  // The window manager's title bar becomes the model's, the content staying where it was.
  EXPECT_TRUE(pumpUntil([&] { return studio.titleBarHeight() != platform::kTitleBarHeight; }));
  EXPECT_GT(studio.titleBarHeight(), 0);
  EXPECT_EQ(studio.contentRect(), fromX(100, 120, 300, 200));
  EXPECT_EQ(rootOrigin(x(), id), std::make_pair(100, 120));

  // Moved and resized by another client (through the window manager): the model follows.
  XMoveResizeWindow(x(), id, 200, 150, 320, 240);
  XSync(x(), False);
  EXPECT_TRUE(pumpUntil([&] { return studio.contentRect() == fromX(200, 150, 320, 240); }))
      << studio.contentRect().x << "," << studio.contentRect().y;
  // Moved by the program: the native window follows.
  studio.setFrame(studio.frameRectForContentRect(fromX(50, 60, 320, 240)));
  EXPECT_TRUE(pumpUntil([&] { return rootOrigin(x(), id) == std::make_pair(50, 60); }));
  EXPECT_TRUE(rootShows(210, 180, kGreen));

  // Ordered out, it leaves the screen.
  studio.orderOut();
  EXPECT_TRUE(pumpUntil([&] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x(), id, &attributes) != 0 && attributes.map_state != IsViewable;
  }));
}

TEST_F(DesktopWindows, OnlyAWindowWhosePixelsChangedIsPaintedAgain) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  desktop_test::TestWindow below(x(), 0, 0, 800, 600, kBlue);
  std::shared_ptr<RecordingView> redView, greenView;
  platform::Window& red =
      window(fromX(100, 100, 100, 100), platform::style::nonactivatingPanel, {1, 0, 0, 1}, &redView);
  platform::Window& green =
      window(fromX(300, 100, 100, 100), platform::style::nonactivatingPanel, {0, 1, 0, 1}, &greenView);
  red.orderFrontRegardless();
  green.orderFrontRegardless();
  ASSERT_TRUE(rootShows(150, 150, kRed));
  ASSERT_TRUE(rootShows(350, 150, kGreen));
  const std::uint64_t redPaints = system_->paintsOf(red), greenPaints = system_->paintsOf(green);

  // Work that changes nothing visible paints nothing; a change paints only its window.
  red.peer()->settingsChanged();
  green.peer()->settingsChanged();
  greenView->setNeedsDisplay();  // drawn again, to the same pixels
  system_->paintChangedWindows();
  EXPECT_EQ(system_->paintsOf(red), redPaints);
  EXPECT_EQ(system_->paintsOf(green), greenPaints);
  redView->layer().backgroundColor = Color{1, 1, 0, 1};
  red.peer()->settingsChanged();
  EXPECT_TRUE(rootShows(150, 150, 0xFFFF00));
  EXPECT_EQ(system_->paintsOf(red), redPaints + 1);
  EXPECT_EQ(system_->paintsOf(green), greenPaints);

  // Moved, the panel's old place shows what is below again.
  green.setFrameOrigin(platform::Point{500, 200});  // X: 500, 300
  EXPECT_TRUE(rootShows(550, 350, kGreen));
  EXPECT_TRUE(rootShows(350, 150, kBlue));
  EXPECT_EQ(system_->paintsOf(green), greenPaints);
}

TEST_F(DesktopWindows, AnAnimationIsPaintedEveryFrameUntilItsEnd) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  desktop_test::TestWindow below(x(), 0, 0, 800, 600, kBlue);
  std::shared_ptr<RecordingView> view;
  platform::Window& panel =
      window(fromX(100, 100, 100, 100), platform::style::nonactivatingPanel, {1, 0, 0, 1}, &view);
  panel.orderFrontRegardless();
  ASSERT_TRUE(rootShows(150, 150, kRed));
  const std::uint64_t before = system_->paintsOf(panel);

  // Without a compositing manager the drawn pixels show over black: red fades in from black.
  const auto started = std::chrono::steady_clock::now();
  view->layer().addAnimation(
      platform::BasicAnimation::of("opacity", 0.1, 1.0, std::chrono::milliseconds(400)), "fade");
  panel.peer()->settingsChanged();
  bool sawMiddle = false;
  EXPECT_TRUE(pumpUntil([&] {
    const desktop_test::ScreenImage image = desktop_test::grabRoot(x(), 150, 150, 1, 1);
    if (image.empty()) return false;
    const std::uint32_t red = image.at(150, 150) >> 16;
    sawMiddle = sawMiddle || (red > 0x30 && red < 0xD0);
    return sawMiddle && desktop_test::colourNear(image.at(150, 150), kRed, 3);
  })) << "the fade's middle was "
      << (sawMiddle ? "" : "not ") << "seen";
  const double frames =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * 60.0;
  const std::uint64_t painted = system_->paintsOf(panel) - before;
  EXPECT_GE(painted, 3u);
  // At most once per display frame.
  EXPECT_LE(static_cast<double>(painted), frames + 2);
}

TEST_F(DesktopWindows, ClicksPassThroughAClickThroughPanelAndDragsReachATakingOne) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  desktop_test::TestWindow below(x(), 0, 0, 800, 600, kBlue);
  std::shared_ptr<RecordingView> view;
  platform::Window& panel =
      window(fromX(100, 100, 200, 200), platform::style::nonactivatingPanel, {1, 0, 0, 1}, &view);
  panel.ignoresMouseEvents = true;
  panel.orderFrontRegardless();
  ASSERT_TRUE(rootShows(150, 150, kRed));
  desktop_test::XInput input(x());
  ASSERT_TRUE(input.available());

  input.click(150, 150);
  int presses = 0;
  EXPECT_TRUE(pumpUntil([&] {
    presses += below.take(ButtonPress);
    return presses == 1;
  }));
  EXPECT_TRUE(view->events.empty());

  panel.ignoresMouseEvents = false;
  panel.peer()->settingsChanged();
  pump();
  gdk_display_sync(gdk_);
  input.drag(120, 130, 220, 230, 4);
  ASSERT_TRUE(
      pumpUntil([&] { return !view->events.empty() && view->events.back().type == EventType::leftMouseUp; }));
  EXPECT_EQ(below.take(ButtonPress), 0);
  const std::vector<Event>& events = view->events;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().type, EventType::leftMouseDown);
  EXPECT_EQ(events.front().clickCount, 1);
  EXPECT_EQ(events.front().window, &panel);
  // Screen points grow upward from the screen's bottom; window points from the window's.
  EXPECT_EQ(events.front().locationInScreen, (platform::Point{120, 470}));
  EXPECT_EQ(events.front().locationInWindow, (platform::Point{20, 170}));
  EXPECT_EQ(events[1].type, EventType::leftMouseDragged);
  EXPECT_EQ(events.back().locationInWindow, (platform::Point{120, 70}));
}

// Two of our windows made key one after the other, before the window manager has focused the
// first: the focus settles on the second and stays there.
TEST_F(DesktopWindows, TheFocusSettlesOnTheLastWindowMadeKey) {
  start({.windowManager = true});
  if (IsSkipped() || HasFatalFailure()) return;
  application_->activate(true);
  platform::Window& first = window(fromX(50, 50, 300, 200), platform::style::titled, {0, 1, 0, 1});
  platform::Window& second = window(fromX(400, 300, 300, 200), platform::style::titled, {1, 0, 0, 1});
  first.makeKeyAndOrderFront();
  pump();
  second.makeKeyAndOrderFront();
  const auto secondFocused = [&] {
    const desktop_test::IgnoreXErrors ignore(x());
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(x(), &focus, &revert);
    // GTK keeps the focus on a child of its window.
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (focus != None && focus != PointerRoot &&
        XQueryTree(x(), focus, &root, &parent, &children, &count) != 0) {
      if (children != nullptr) XFree(children);
    }
    const unsigned long shown = system_->xWindowOf(second);
    return second.isKeyWindow() && (focus == shown || parent == shown);
  };
  ASSERT_TRUE(pumpUntil(secondFocused));
  // It stays: no focus change of ours is still under way.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    pump();
    ASSERT_TRUE(secondFocused());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(DesktopWindows, KeysTypedIntoOurFocusedWindowAreItsEventsAndFocusActivates) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  desktop_test::TestWindow other(x(), 500, 400, 100, 100, kBlue);
  std::shared_ptr<RecordingView> view;
  platform::Window& studio = window(fromX(100, 100, 200, 200), platform::style::titled, {0, 1, 0, 1}, &view);
  studio.makeKeyAndOrderFront();
  studio.makeFirstResponder(view.get());
  ASSERT_TRUE(rootShows(150, 150, kGreen));
  EXPECT_FALSE(application_->isActive());

  XSetInputFocus(x(), system_->xWindowOf(studio), RevertToParent, CurrentTime);
  XSync(x(), False);
  EXPECT_TRUE(pumpUntil([&] { return application_->isActive() && system_->hasKeyboardFocus(); }));
  EXPECT_TRUE(studio.isKeyWindow());

  // Keys repeat 10 ms after they go down, every 5 ms.
  ASSERT_TRUE(XkbSetAutoRepeatRate(x(), XkbUseCoreKbd, 10, 5));
  desktop_test::XInput input(x());
  input.tap(XK_a, {XK_Shift_L});
  input.keyDown(XK_Escape);
  const auto repeated = [&] {
    return std::any_of(view->events.begin(), view->events.end(), [](const Event& e) { return e.isARepeat; });
  };
  EXPECT_TRUE(pumpUntil(repeated));
  input.keyUp(XK_Escape);
  ASSERT_TRUE(
      pumpUntil([&] { return view->events.size() >= 4 && view->events.back().type == EventType::keyUp; }));
  const std::vector<Event>& events = view->events;
  EXPECT_EQ(events[0].type, EventType::keyDown);
  EXPECT_EQ(events[0].keyCode, 0);  // A
  EXPECT_EQ(events[0].characters, "A");
  EXPECT_EQ(events[0].charactersIgnoringModifiers, "a");
  EXPECT_EQ(events[0].modifierFlags, platform::modifier::shift);
  EXPECT_EQ(events[1].type, EventType::keyUp);
  EXPECT_EQ(events[2].keyCode, 53);  // Esc
  EXPECT_EQ(events[2].characters, "\x1b");
  EXPECT_FALSE(events[2].isARepeat);
  for (std::size_t i = 3; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].type, EventType::keyDown);
    EXPECT_TRUE(events[i].isARepeat);
  }
  EXPECT_EQ(events.back().keyCode, 53);

  // The focus going to another application's window makes ours inactive.
  XSetInputFocus(x(), other.id(), RevertToParent, CurrentTime);
  XSync(x(), False);
  EXPECT_TRUE(pumpUntil([&] { return !application_->isActive(); }));
}

}  // namespace
