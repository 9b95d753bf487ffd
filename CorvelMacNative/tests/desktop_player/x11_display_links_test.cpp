// Display links on a private Xvfb: paced by Present's counter where it runs at the screen's mode,
// else by a timer at the mode's refresh; a window's link follows the window to another screen and a
// CVDisplayLink the display it is given. Xvfb's Present counter is a 60 Hz timer of the server's.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/runloop/run_loop.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/desktop/x11_display_links.h"
#include "CorvelMacNative/tests/loop_thread.h"
#include "testing/desktop/x_server.h"

// Xlib last: its macros would change the names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "testing/desktop/x_monitors.h"

namespace {

using namespace std::chrono_literals;
using platform::desktop::RefreshPacer;
using platform::desktop::RefreshSource;
using Clock = std::chrono::steady_clock;

// Gives the server's CRTC a mode of the root's size refreshing at `hz`.
bool setRefresh(::Display* display, int width, int height, double hz) {
  const ::Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  // XRRGetScreenResourcesCurrent returns what the server already knows, without probing the
  // hardware again. The code below takes the first CRTC and the first output, so a server lacking
  // either is refused here.
  if (resources == nullptr || resources->ncrtc < 1 || resources->noutput < 1) return false;
  const std::string name = std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(hz);
  XRRModeInfo info{};
  info.width = unsigned(width);
  info.height = unsigned(height);
  // The totals equal the visible size, so the mode has no blanking and its refresh is dotClock /
  // (width * height). At 640 x 480 and 50 Hz the clock is 15,360,000, and dividing by 307,200
  // gives 50 back.
  info.hTotal = unsigned(width);
  info.vTotal = unsigned(height);
  info.dotClock = static_cast<unsigned long>(double(width) * height * hz);
  info.name = const_cast<char*>(name.c_str());
  info.nameLength = unsigned(name.size());
  const RRMode mode = XRRCreateMode(display, root, &info);
  RROutput output = resources->outputs[0];
  // A CRTC can drive an output only with a mode that output lists, so the new mode is added to it
  // before the CRTC is configured.
  XRRAddOutputMode(display, output, mode);
  const Status status = XRRSetCrtcConfig(display, resources, resources->crtcs[0], CurrentTime, 0, 0, mode,
                                         RR_Rotate_0, &output, 1);
  XRRFreeScreenResources(resources);
  XSync(display, False);
  // XRRSetCrtcConfig answers RRSetConfigSuccess, which is 0 just as Success is.
  return status == Success;
}

// Splits the root into two monitors side by side: the left one showing the server's output (the
// primary), the right one with none (a screen without a CRTC). Returns their ids.
std::pair<std::uint32_t, std::uint32_t> splitIntoTwoScreens(::Display* display, int width, int height) {
  // Callers run setRefresh first, which fails on a server without an output, so outputs[0] exists
  // here. The id is copied out before the resources are freed.
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  desktop_test::setMonitor(display, "LEFT", 0, 0, width / 2, height, true, {output});
  desktop_test::setMonitor(display, "RIGHT", width / 2, 0, width / 2, height, false, {});
  // RandR identifies a monitor by the atom of its name, so these atoms serve as the screens' ids.
  return {std::uint32_t(XInternAtom(display, "LEFT", False)),
          std::uint32_t(XInternAtom(display, "RIGHT", False))};
}

// Refreshes counted over a span, and the period they reported.
struct Pace {
  // Both fields are atomic because the callbacks write them while the test's thread sleeps or
  // polls.
  std::atomic<int> refreshes{0};
  std::atomic<double> period{0};
  void refresh(double seconds) {
    // The period is stored before the count rises, so a reader that sees a refresh counted also
    // sees a period reported.
    period = seconds;
    ++refreshes;
  }
  // Refreshes per second over `span`, from now.
  double rate(Clock::duration span) {
    // Refreshes from before the call are left out, and the divisor is the time really slept, since
    // sleep_for may overrun: 66 refreshes in 1.1 s still make 60 per second.
    const int before = refreshes;
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    return (refreshes - before) / std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// Polls `done` every 5 ms until it holds or `limit` has passed. The condition is tested before the
// deadline, so one that already holds returns true at once.
template <class Done>
bool waitFor(Done done, Clock::duration limit = 5s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(X11DisplayLinks, PacedByPresentAtTheModesRateElseByATimerAtTheModesRefresh) {
  struct Case {
    const char* name;
    double modeHz;  // 0: the server's own mode, which gives no refresh (taken as 60 Hz)
    bool usePresent;
    RefreshSource source;
    double period;
  };
  // The server's counter runs at 60 Hz, so it suits the first case alone. In the second Present is
  // allowed but does not match the mode, and in the third it is turned off; both have to end on
  // the timer.
  for (const Case& c : {Case{"Present at 60 Hz", 0, true, RefreshSource::present, 1.0 / 60},
                        Case{"Present not at the mode's 50 Hz", 50, true, RefreshSource::timer, 1.0 / 50},
                        Case{"no Present, 75 Hz", 75, false, RefreshSource::timer, 1.0 / 75}}) {
    SCOPED_TRACE(c.name);
    // Each case has a server of its own, so a mode set for one does not carry over to the next.
    desktop_test::XServer server;
    if (!server.ok()) GTEST_SKIP() << server.whyNot();
    if (c.modeHz > 0) {
      ASSERT_TRUE(setRefresh(server.display(), server.width(), server.height(), c.modeHz));
    }
    Pace pace;
    // The callback writes to `pace`, which is declared first and so outlives the pacer.
    RefreshPacer pacer({server.name(), c.usePresent}, [&pace](double period) { pace.refresh(period); });
    // The source alone is not enough to wait for: until a first refresh is counted, the period may
    // still be 0.
    ASSERT_TRUE(waitFor([&] { return pacer.source() == c.source && pace.refreshes > 0; }))
        << int(pacer.source());
    EXPECT_NEAR(pace.period, c.period, 1e-6);
    // Never faster than the screen; slower only by refreshes a busy machine made it miss.
    const double rate = pace.rate(1s);
    // For the 50 Hz case the bounds are 30 and 55 per second, so a pacer still running at
    // Present's 60 would fail the upper one.
    EXPECT_LE(rate, 1.1 / c.period);
    EXPECT_GE(rate, 0.6 / c.period);
  }
}

TEST(X11DisplayLinks, AWindowsLinkFollowsTheWindowToAnotherScreen) {
  desktop_test::XServer server;
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  ASSERT_TRUE(setRefresh(server.display(), server.width(), server.height(), 50));
  splitIntoTwoScreens(server.display(), server.width(), server.height());

  platform::MainQueue queue;
  platform::Application application(queue, {});
  platform::Window window(application, {100, 100, 200, 200}, platform::style::titled);
  platform::desktop::X11DisplayLinks links({server.name(), true});
  LoopThread runner;
  std::atomic<int> fired{0};
  std::atomic<double> period{0};
  // Starts true and is only ever cleared, so a single call on another thread is enough to fail the
  // check at the end.
  std::atomic<bool> onLoop{true};
  auto link = links.makeWindowDisplayLink(window, [&](platform::DisplayLink& sender) {
    ++fired;
    period = sender.duration();
    if (std::this_thread::get_id() != runner.thread.get_id()) onLoop = false;
  });
  // At 50 Hz about five refreshes fit into this wait, so a link that fired without a run loop
  // would show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired, 0) << "not on a run loop yet";
  link->addToRunLoop(runner.loop);
  // Unlike waitFor, this runs the main queue between looks, so work posted there is done while the
  // test waits. Once the link has fired, `fired > 0` stays true and later calls depend on the
  // period alone.
  const auto settlesAt = [&](double expected) {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      queue.runPending();
      if (fired > 0 && std::abs(period - expected) < 1e-6) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  EXPECT_TRUE(settlesAt(1.0 / 50)) << "on the left screen, shown at 50 Hz: " << period;
  // The window moves wholly into the right half: on a root 1280 wide it spans 740 to 940, and that
  // half begins at 640.
  window.setFrame({server.width() / 2.0 + 100, 100, 200, 200});
  EXPECT_TRUE(settlesAt(1.0 / 60)) << "on the right screen, which has no mode: " << period;
  window.setFrame({100, 100, 200, 200});
  EXPECT_TRUE(settlesAt(1.0 / 50)) << "back on the left one: " << period;

  link->setPaused(true);
  // A callback already under way gets 50 ms to finish before the count is taken. The 200 ms after
  // it would hold about ten refreshes at 50 Hz.
  std::this_thread::sleep_for(50ms);
  const int paused = fired;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fired, paused) << "no refreshes while paused";
  link->setPaused(false);
  EXPECT_TRUE(waitFor([&] { return fired > paused; }));
  link->invalidate();
  std::this_thread::sleep_for(50ms);
  const int invalidated = fired;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fired, invalidated);
  EXPECT_TRUE(onLoop);
}

TEST(X11DisplayLinks, ACvLinkPacesTheDisplayItIsGivenUntilStopped) {
  desktop_test::XServer server;
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  ASSERT_TRUE(setRefresh(server.display(), server.width(), server.height(), 50));
  const auto [left, right] = splitIntoTwoScreens(server.display(), server.width(), server.height());

  platform::desktop::X11DisplayLinks links({server.name(), true});
  auto link = links.makeCvDisplayLink();
  ASSERT_NE(link, nullptr);
  // Declared after the link and so destroyed before it: the link has to be stopped before the test
  // ends, or a callback could write to a dead Pace.
  Pace pace;
  // The callback captures nothing, so the Pace reaches it through the context pointer.
  EXPECT_EQ(link->setOutputCallback(
                [](platform::CvDisplayLink& sender, void* context) {
                  static_cast<Pace*>(context)->refresh(sender.actualOutputVideoRefreshPeriod());
                  return platform::kCvReturnSuccess;
                },
                &pace),
            platform::kCvReturnSuccess);
  EXPECT_EQ(link->setCurrentDisplay(right), platform::kCvReturnSuccess);
  EXPECT_EQ(link->start(), platform::kCvReturnSuccess);
  EXPECT_TRUE(link->isRunning());
  EXPECT_TRUE(waitFor([&] { return std::abs(pace.period - 1.0 / 60) < 1e-6; })) << pace.period;
  // The display is changed while the link runs, so the new period has to arrive without a restart.
  EXPECT_EQ(link->setCurrentDisplay(left), platform::kCvReturnSuccess);
  EXPECT_TRUE(waitFor([&] { return std::abs(pace.period - 1.0 / 50) < 1e-6; })) << pace.period;
  EXPECT_EQ(link->stop(), platform::kCvReturnSuccess);
  EXPECT_FALSE(link->isRunning());
  // The count is taken right after stop, with no grace period as for the window's link: stop may
  // not return while a callback can still come.
  const int stopped = pace.refreshes;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pace.refreshes, stopped) << "no callback after stop returned";
}

}  // namespace
