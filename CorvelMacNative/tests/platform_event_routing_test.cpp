#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"

using namespace platform;

namespace {

constexpr std::uint16_t kEsc = 53;
constexpr std::uint16_t kSpace = 49;

std::vector<std::string>* journal = nullptr;

// A view that logs what reaches it and takes the kinds it is told to.
struct Probe : View {
  std::string name;
  bool takesKeys = false;
  bool takesMouse = true;
  bool takesEquivalents = false;
  bool takesCancel = false;
  Probe(std::string n, Rect frame) : View(frame), name(std::move(n)) {}
  bool acceptsFirstResponder() const override { return true; }
  bool log(const std::string& what, bool taken) {
    journal->push_back(name + ":" + what);
    return taken;
  }
  bool keyDown(const Event& e) override { return log("keyDown " + std::to_string(e.keyCode), takesKeys); }
  bool performKeyEquivalent(const Event&) override { return takesEquivalents && log("equivalent", true); }
  bool mouseDown(const Event& e) override {
    const Point p = convertFromWindow(e.locationInWindow);
    return log("mouseDown " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)), takesMouse);
  }
  bool mouseDragged(const Event&) override { return log("dragged", takesMouse); }
  bool mouseUp(const Event&) override { return log("mouseUp", takesMouse); }
  bool cancelOperation() override { return takesCancel && log("cancel", true); }
  bool performAction(const std::string& action) override { return log(action, true); }
};

struct EventRoutingTest : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
  Application app{queue, {Display{1, "Main", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 2}}};
  std::vector<std::string> log;
  std::unique_ptr<Window> window;
  std::shared_ptr<Probe> outer;
  std::shared_ptr<Probe> inner;

  void SetUp() override {
    journal = &log;
    window = std::make_unique<Window>(app, Rect{100, 100, 400, 300}, style::titled);
    outer = std::make_shared<Probe>("outer", Rect{0, 0, 400, 300});
    inner = std::make_shared<Probe>("inner", Rect{50, 40, 100, 80});
    window->setContentView(outer);
    outer->addSubview(inner);
    window->makeKeyAndOrderFront();
  }
  void TearDown() override { journal = nullptr; }
};

TEST_F(EventRoutingTest, KeysGoThroughLocalMonitorsThenTheKeyWindowsResponderChain) {
  std::vector<std::uint16_t> monitored;
  const EventMonitorId swallowEsc =
      app.addLocalMonitor(eventMask(EventType::keyDown) | eventMask(EventType::keyUp), [&](const Event& e) {
        if (e.type == EventType::keyDown) monitored.push_back(e.keyCode);
        return e.keyCode == kEsc ? std::nullopt : std::optional<Event>(e);
      });
  window->makeFirstResponder(inner.get());

  app.pressKey(kEsc);
  EXPECT_TRUE(log.empty());  // swallowed by the monitor
  app.pressKey(kSpace, " ");
  // Not taken by inner: it travels to outer, then the window, and ends unhandled.
  EXPECT_EQ(log, (std::vector<std::string>{"inner:keyDown 49", "outer:keyDown 49"}));
  ASSERT_EQ(app.unhandledEvents().size(), 2u);  // the key-down and its key-up
  EXPECT_EQ(app.unhandledEvents()[0].window, window.get());
  EXPECT_EQ(monitored, (std::vector<std::uint16_t>{kEsc, kSpace}));

  // Without the monitor Esc that nobody takes becomes a cancel operation.
  app.removeMonitor(swallowEsc);
  log.clear();
  outer->takesCancel = true;
  app.pressKey(kEsc);
  EXPECT_EQ(log, (std::vector<std::string>{"inner:keyDown 53", "outer:keyDown 53", "outer:cancel"}));

  // Key equivalents are offered to the views before keyDown.
  log.clear();
  inner->takesEquivalents = true;
  app.pressKey(kSpace, " ");
  EXPECT_EQ(log, (std::vector<std::string>{"inner:equivalent"}));
}

TEST_F(EventRoutingTest, MenuKeyEquivalentsRunStandardActionsAndTerminate) {
  auto menu = std::make_shared<Menu>();
  auto edit = std::make_shared<Menu>(
      Menu{"Edit", {MenuItem{"Copy", "c", modifier::command, nullptr, "copy:", nullptr}}});
  auto appMenu = std::make_shared<Menu>(
      Menu{"", {MenuItem{"Quit", "q", modifier::command, nullptr, "terminate:", nullptr}}});
  menu->items = {MenuItem{"", "", modifier::command, nullptr, "", appMenu},
                 MenuItem{"Edit", "", modifier::command, nullptr, "", edit}};
  app.setMainMenu(menu);
  window->makeFirstResponder(inner.get());

  app.pressKey(8, "c", modifier::command);
  EXPECT_EQ(log, (std::vector<std::string>{"inner:copy:"}));
  app.pressKey(8, "c");  // without Command it is a plain key
  EXPECT_EQ(log.back(), "outer:keyDown 8");
  app.pressKey(12, "q", modifier::command | modifier::shift);  // wrong modifiers: no match
  EXPECT_FALSE(app.isTerminated());
  app.pressKey(12, "q", modifier::command);
  EXPECT_TRUE(app.isTerminated());
}

TEST_F(EventRoutingTest, MouseGoesToTheViewUnderThePointerAndDragsFollowTheDown) {
  // Screen (160, 150) is window point (60, 50), inside inner at (10, 10).
  app.drag({160, 150}, {700, 700}, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"inner:mouseDown 10,10", "inner:dragged", "inner:dragged",
                                           "inner:mouseUp"}));
  EXPECT_EQ(app.mouseLocation(), (Point{700, 700}));

  // In a flipped superview the frame's y is measured from the top: window y 250 is 50 below
  // the top, 10 into inner from its top edge, which is 70 up from inner's own bottom.
  log.clear();
  outer->setFlipped(true);
  app.click({160, 350});
  EXPECT_EQ(log, (std::vector<std::string>{"inner:mouseDown 10,70", "inner:mouseUp"}));

  // A hidden view is not hit; the click lands on its superview.
  log.clear();
  inner->setHidden(true);
  app.click({160, 350});
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().substr(0, 15), "outer:mouseDown");
}

TEST_F(EventRoutingTest, EventsOutsideOurWindowsReachOnlyGlobalMonitors) {
  std::vector<EventType> global;
  std::vector<EventType> local;
  app.addGlobalMonitor(kAnyEventMask, [&](const Event& e) { global.push_back(e.type); });
  app.addLocalMonitor(kAnyEventMask, [&](const Event& e) {
    local.push_back(e.type);
    return std::optional<Event>(e);
  });

  app.click({1000, 800});  // no window of ours there
  app.sendEventToOtherApplication(Event::key(EventType::keyDown, kEsc, ""));
  EXPECT_EQ(global,
            (std::vector<EventType>{EventType::leftMouseDown, EventType::leftMouseUp, EventType::keyDown}));
  EXPECT_EQ(local, (std::vector<EventType>{EventType::leftMouseDown, EventType::leftMouseUp}));
  EXPECT_TRUE(log.empty());

  // A window that ignores the mouse lets clicks through to what lies beneath.
  window->ignoresMouseEvents = true;
  global.clear();
  app.click({160, 150});
  EXPECT_EQ(global.size(), 2u);
  EXPECT_TRUE(log.empty());
}

// A desktop's window system says which window an event is for; the model's frames do not
// second-guess it (the native window may sit elsewhere than the model's frame says).
TEST_F(EventRoutingTest, TheTargetTheSystemChoseGetsTheEvent) {
  // A second window right under the first one.
  Window other(app, {100, 100, 400, 300}, style::titled);
  auto probe = std::make_shared<Probe>("other", Rect{0, 0, 400, 300});
  other.setContentView(probe);
  other.orderFront();
  window->orderFront();
  std::vector<EventType> global;
  app.addGlobalMonitor(kAnyEventMask, [&](const Event& e) { global.push_back(e.type); });

  // Under the first window by the model's frames, but aimed at the other: it gets the down, the
  // drag and the up, and becomes key.
  app.sendEvent(Event::mouse(EventType::leftMouseDown, {160, 150}), &other);
  app.sendEvent(Event::mouse(EventType::leftMouseDragged, {170, 150}), &other);
  app.sendEvent(Event::mouse(EventType::leftMouseUp, {170, 150}), &other);
  EXPECT_EQ(log, (std::vector<std::string>{"other:mouseDown 60,50", "other:dragged", "other:mouseUp"}));
  EXPECT_TRUE(other.isKeyWindow());

  // Keys go to the window the system gave the focus, not to the model's key window.
  window->makeKeyWindow();
  log.clear();
  other.makeFirstResponder(probe.get());
  app.sendEvent(Event::key(EventType::keyDown, kSpace, " "), &other);
  EXPECT_EQ(log, (std::vector<std::string>{"other:keyDown 49"}));

  // No window of ours: the event belongs to another application, even over our frames.
  log.clear();
  app.sendEvent(Event::mouse(EventType::leftMouseDown, {160, 150}), nullptr);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(global, (std::vector<EventType>{EventType::leftMouseDown}));
}

TEST_F(EventRoutingTest, ClickingAKeyablePanelMakesItKeyButNotMain) {
  struct KeyablePanel : Panel {
    using Panel::Panel;
    bool canBecomeKeyWindow() const override { return true; }
  };
  KeyablePanel panel(app, {600, 600, 200, 200}, style::nonactivatingPanel);
  panel.level = 1000;
  panel.orderFrontRegardless();
  app.click({650, 650});
  EXPECT_EQ(app.keyWindow(), &panel);
  EXPECT_EQ(app.mainWindow(), window.get());
}

TEST_F(EventRoutingTest, OnlyTheLatestEventsNobodyTookAreKept) {
  // A long session's keys that no responder takes do not pile up.
  window->makeKeyAndOrderFront();
  for (int i = 0; i < 1000; ++i) app.sendEvent(Event::key(EventType::keyDown, kSpace, std::to_string(i)));
  ASSERT_EQ(app.unhandledEvents().size(), 256u);
  EXPECT_EQ(app.unhandledEvents().front().characters, "744");
  EXPECT_EQ(app.unhandledEvents().back().characters, "999");
}

}  // namespace
