// Platform pieces of the player's loop: a run loop on its own thread, read sources with their
// cancel handler, timers with a first delay, display links and process activities.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/api/runloop/read_source.h"
#include "CorvelMacNative/platform/api/runloop/repeating_timer.h"
#include "CorvelMacNative/platform/api/runloop/run_loop.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/standin/display_link_stand_in.h"
#include "CorvelMacNative/platform/standin/process_activity_stand_in.h"
#include "CorvelMacNative/tests/loop_thread.h"

namespace {

using namespace std::chrono_literals;
using namespace platform;

// A thread running its run loop until stopped; `loop` is its run loop.

TEST(RunLoop, PerformedBlocksRunInOrderOnItsThreadAtTheNextWake) {
  LoopThread runner;
  std::vector<int> order;
  std::atomic<bool> onLoopThread = true;
  // Taken before the blocks are queued, since they capture it by reference and compare against it
  // on the other thread.
  const auto loopThread = runner.thread.get_id();
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop variable has moved on, or is gone, by the
    // time a block runs.
    runner.loop->perform([&, i] {
      order.push_back(i);
      if (std::this_thread::get_id() != loopThread) onLoopThread = false;
    });
  }
  // Waits for the blocks queued above, which is why the plain vector can be read here without a
  // lock.
  runner.drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(onLoopThread);
}

TEST(RunLoop, WithoutASourceRunReturnsAtOnce) {
  // A fresh thread has a run loop with nothing attached. If run() waited for work, join() would
  // hang the test.
  std::thread([] { RunLoop::current()->run(); }).join();
}

TEST(ReadSource, DataRunsTheHandlerOnTheQueueAndCancelRunsTheCancelHandlerOnce) {
  int fds[2];
  // Datagram sockets keep message boundaries, so three one-byte sends are three receives. Being
  // non-blocking, the handler's loop ends when the socket is empty.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
  SerialQueue queue("read-source-test");
  std::atomic<int> events = 0;
  std::atomic<int> cancels = 0;
  std::atomic<bool> onQueue = true;
  ReadSource source(
      fds[0], queue,
      [&] {
        if (!queue.isCurrent()) onQueue = false;
        // One wake-up may cover several datagrams, so the handler reads until nothing is left and
        // counts datagrams, not its own calls.
        char buffer[16];
        while (::recv(fds[0], buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++events;
      },
      [&] {
        // The cancel handler owns closing the read end; the test closes just the other one.
        // Running it twice would close a descriptor number that may already belong to something
        // else.
        ++cancels;
        ::close(fds[0]);
      });
  source.resume();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::send(fds[1], "x", 1, 0), 1);
  // The handler runs on another thread, so this polls for up to 5000 sleeps of 1 ms, then lets the
  // check below fail instead of hanging.
  for (int i = 0; i < 5000 && events < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(events, 3);
  source.cancel();
  source.cancel();
  // An empty synchronous block on a serial queue returns after the work queued before it, so the
  // cancel count is settled when it is read.
  queue.sync([] {});
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(onQueue);
  ::close(fds[1]);
}

TEST(RepeatingTimer, FirstDelayThenInterval) {
  VirtualClock clock;
  SerialQueue queue("timer-test", clock);
  std::atomic<int> ticks = 0;
  // With a first delay of 80 ms and an interval of 500 ms, ticks are due at 80, 580, 1080 and 1580
  // ms. The steps below stop just before and exactly on the first two.
  RepeatingTimer timer(queue, 80ms, 500ms, [&] { ++ticks; });
  const auto ticksAfter = [&](Duration span) {
    clock.advance(span);
    // Advancing the clock makes a tick due, but it runs on the queue's thread; this waits for it
    // before the count is read.
    queue.sync([] {});
    return ticks.load();
  };
  EXPECT_EQ(ticksAfter(79ms), 0);
  EXPECT_EQ(ticksAfter(1ms), 1);
  EXPECT_EQ(ticksAfter(499ms), 1);
  EXPECT_EQ(ticksAfter(1ms), 2);
  timer.stop();
  // One more second would have covered the ticks at 1080 and 1580 ms, so an unchanged count shows
  // that stop() took effect.
  EXPECT_EQ(ticksAfter(1s), 2);
}

TEST(DisplayLinks, WindowLinksFireOnTheirRunLoopOnlyWhenScheduledAndRunning) {
  MainQueue queue;
  Application application(queue, {});
  Window window(application, {0, 0, 100, 100}, style::titled);
  StandInDisplayLinks links;
  LoopThread runner;
  std::atomic<int> fired = 0;
  std::atomic<double> duration = 0;
  std::atomic<bool> onLoopThread = true;
  const auto loopThread = runner.thread.get_id();
  auto link = links.makeWindowDisplayLink(window, [&](DisplayLink& sender) {
    ++fired;
    duration = sender.duration();
    if (std::this_thread::get_id() != loopThread) onLoopThread = false;
  });
  const auto tick = [&] {
    // The period is 1/120 s. The callback lands on the runner's thread, so the drain must follow
    // before the count is read.
    links.tick(8'333'333ns);
    runner.drain();
    return fired.load();
  };
  EXPECT_EQ(tick(), 0);  // not scheduled yet
  link->addToRunLoop(runner.loop);
  EXPECT_EQ(tick(), 1);
  EXPECT_NEAR(duration, 1.0 / 120, 1e-6);
  link->setPaused(true);
  EXPECT_EQ(tick(), 1);
  link->setPaused(false);
  EXPECT_EQ(tick(), 2);
  link->invalidate();
  EXPECT_EQ(tick(), 2);
  EXPECT_TRUE(onLoopThread);
}

TEST(DisplayLinks, CvLinksCallBackWhileRunningAndCanFail) {
  StandInDisplayLinks links;
  auto link = links.makeCvDisplayLink();
  ASSERT_NE(link, nullptr);
  // A plain int is enough here: the count is read straight after tick() with no waiting, unlike
  // the window link, whose callback arrives on another thread.
  int calls = 0;
  ASSERT_EQ(link->setOutputCallback(
                [](CvDisplayLink& self, void* context) {
                  EXPECT_NEAR(self.actualOutputVideoRefreshPeriod(), 1.0 / 60, 1e-6);
                  ++*static_cast<int*>(context);
                  return kCvReturnSuccess;
                },
                &calls),
            kCvReturnSuccess);
  // Of the three ticks, the one between start() and stop() is the one that counts.
  links.tick(16'666'667ns);
  EXPECT_EQ(calls, 0);
  link->start();
  links.tick(16'666'667ns);
  link->stop();
  links.tick(16'666'667ns);
  EXPECT_EQ(calls, 1);

  links.setCvCallbackFails(true);
  EXPECT_NE(links.makeCvDisplayLink()->setOutputCallback(nullptr, nullptr), kCvReturnSuccess);
  links.setCvCreationFails(true);
  EXPECT_EQ(links.makeCvDisplayLink(), nullptr);
  // The first link and the one whose callback was refused both count; the failed creation does
  // not.
  EXPECT_EQ(links.cvLinksMade(), 2);
}

TEST(ProcessActivities, BeginningsAndEndsAreRecorded) {
  StandInProcessActivities activities;
  const auto token = activities.beginActivity(0x1FF00FFFFFFull, "reason");
  EXPECT_EQ(activities.active().size(), 1u);
  activities.endActivity(token);
  EXPECT_TRUE(activities.active().empty());
  // The token handed out first is 1, and ending an activity logs that token rather than the
  // reason.
  EXPECT_EQ(activities.calls(), (std::vector<std::string>{"begin 0x1FF00FFFFFF reason", "end 1"}));
  EXPECT_EQ(activityOption::userInitiated | activityOption::latencyCritical |
                activityOption::idleDisplaySleepDisabled,
            0x1FF00FFFFFFull);
}

}  // namespace
