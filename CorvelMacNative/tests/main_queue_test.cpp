#include "CorvelMacNative/platform/api/runloop/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/api/runloop/repeating_timer.h"

using namespace std::chrono_literals;
using platform::MainQueue;
using platform::MonotonicTime;
using platform::RepeatingTimer;
using platform::VirtualClock;
using platform::WorkItem;

namespace {

struct MainQueueTest : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
  MonotonicTime start = clock.now();
  std::vector<std::string> log;

  // Milliseconds of virtual time since the test began.
  long long elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  }
};

TEST_F(MainQueueTest, RunsByDueTimeThenSubmissionIncludingWorkSubmittedByWork) {
  queue.asyncAfter(20ms, [&] { log.push_back("late"); });
  queue.asyncAfter(10ms, [&] { log.push_back("early"); });
  queue.async([&] {
    log.push_back("first");
    queue.async([&] { log.push_back("nested"); });
  });
  queue.asyncAfter(-5ms, [&] { log.push_back("second"); });  // a negative delay is due at once

  EXPECT_EQ(queue.runPending(), 3u);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "nested"}));
  queue.runFor(20ms);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "nested", "early", "late"}));
  EXPECT_EQ(elapsedMs(), 20);
}

TEST_F(MainQueueTest, VirtualTimeRunsEachItemAtItsOwnDueTime) {
  std::vector<long long> seenAt;
  queue.asyncAfter(30s, [&] {
    seenAt.push_back(elapsedMs());
    queue.asyncAfter(1500ms, [&] { seenAt.push_back(elapsedMs()); });
  });
  queue.runFor(29999ms);
  EXPECT_TRUE(seenAt.empty());
  queue.runFor(1ms);
  EXPECT_EQ(seenAt, (std::vector<long long>{30000}));
  queue.runFor(10s);
  EXPECT_EQ(seenAt, (std::vector<long long>{30000, 31500}));
  EXPECT_EQ(elapsedMs(), 40000);
}

TEST_F(MainQueueTest, CancelledWorkNeverRunsAndIsReleasedAtOnce) {
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  bool ran = false;
  WorkItem item = queue.asyncAfter(5s, [&ran, captured] { ran = *captured == 7; });
  captured.reset();
  ASSERT_FALSE(watch.expired());
  item.cancel();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(item.isCancelled());
  queue.runFor(10s);
  EXPECT_FALSE(ran);

  // Work due at the same moment can cancel the work queued after it.
  WorkItem second;
  queue.asyncAfter(1s, [&] { second.cancel(); });
  second = queue.asyncAfter(1s, [&] { ran = true; });
  queue.runFor(1s);
  EXPECT_FALSE(ran);

  WorkItem().cancel();  // an empty handle is harmless
}

TEST_F(MainQueueTest, RunReturnsAfterStopAndKeepsTheRestQueued) {
  queue.async([&] {
    log.push_back("a");
    EXPECT_TRUE(queue.isCurrent());
    queue.stop();
  });
  queue.async([&] { log.push_back("b"); });
  queue.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(queue.isCurrent());
  queue.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));

  queue.stop();  // a stop before run() makes the next run() return at once
  queue.run();
}

// An outside driver's batch ends after the item that stopped the queue, as run() does, and the
// driver's loop learns of the stop once.
TEST_F(MainQueueTest, DriverBatchEndsAtStopAndTheLoopTakesTheRequestOnce) {
  queue.async([&] { log.push_back("a"); });
  queue.async([&] {
    log.push_back("b");
    queue.stop();
  });
  queue.async([&] { log.push_back("c"); });
  EXPECT_FALSE(queue.takeStopRequest());
  queue.runDue(64);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queue.takeStopRequest());
  EXPECT_FALSE(queue.takeStopRequest());
  queue.runDue(64);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(MainQueueTest, RepeatingTimerKeepsItsScheduleAndSkipsMissedTicks) {
  std::vector<long long> ticks;
  RepeatingTimer timer(queue, 500ms, [&] {
    ticks.push_back(elapsedMs());
    if (ticks.size() == 1) clock.advance(1250ms);  // a tick that ran late
  });
  queue.runFor(2s);
  // 500, then the 1000 tick runs late at 1750; 1500 is skipped; 2000 is back on schedule.
  EXPECT_EQ(ticks, (std::vector<long long>{500, 1750, 2000}));

  timer.stop();
  EXPECT_FALSE(timer.isRunning());
  queue.runFor(5s);
  EXPECT_EQ(ticks.size(), 3u);
}

TEST_F(MainQueueTest, RepeatingTimerStopsFromInsideItsTickAndOnDestruction) {
  int count = 0;
  RepeatingTimer self;
  self = RepeatingTimer(queue, 100ms, [&] {
    if (++count == 2) self.stop();
  });
  {
    int other = 0;
    RepeatingTimer scoped(queue, 10ms, [&] { ++other; });
    queue.runFor(25ms);
    EXPECT_EQ(other, 2);
  }
  queue.runFor(1s);  // the destroyed timer's pending tick must not touch `other`
  EXPECT_EQ(count, 2);
}

// A desktop's event loop drives the queue from outside: woken on every add, from whichever thread
// adds, it runs a bounded batch per call and learns when the next delayed item falls due.
TEST_F(MainQueueTest, OutsideDriverIsWokenOnEveryAddAndRunsBoundedBatchesInOrder) {
  std::atomic<int> wakes{0};
  queue.setWakeHook([&wakes] { wakes.fetch_add(1); });
  std::vector<int> ran;
  std::thread producer([&] {
    for (int i = 0; i < 20; ++i) queue.async([&ran, i] { ran.push_back(i); });
  });
  producer.join();
  EXPECT_EQ(wakes.load(), 20);

  queue.asyncAfter(5s, [&ran] { ran.push_back(100); });
  EXPECT_EQ(wakes.load(), 21);
  // Work added by work wakes the driver too.
  queue.async([&] { queue.async([&ran] { ran.push_back(200); }); });

  std::vector<std::size_t> batches;
  for (;;) {
    const MainQueue::DueRun run = queue.runDue(8);
    if (run.ran == 0) {
      ASSERT_TRUE(run.nextDue.has_value());
      EXPECT_EQ(*run.nextDue, start + 5s);
      break;
    }
    batches.push_back(run.ran);
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{8, 8, 6}));
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  expected.push_back(200);
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(wakes.load(), 23);

  clock.advance(5s);
  const MainQueue::DueRun last = queue.runDue(8);
  EXPECT_EQ(last.ran, 1u);
  EXPECT_FALSE(last.nextDue.has_value());
  EXPECT_EQ(ran.back(), 100);

  // Without the hook nothing is called any more.
  queue.setWakeHook(nullptr);
  queue.async([] {});
  EXPECT_EQ(wakes.load(), 23);
}

TEST(VirtualClockTest, BothTimeLinesMoveTogetherAndOnlyForward) {
  VirtualClock clock;
  const auto monotonic = clock.now();
  const auto wall = clock.wallMillis();
  EXPECT_EQ(wall, 1767225600000);
  clock.advance(1500ms);
  clock.advanceTo(monotonic);  // backwards: ignored
  clock.advance(-1s);          // likewise
  EXPECT_EQ(clock.now() - monotonic, 1500ms);
  EXPECT_EQ(clock.wallMillis() - wall, 1500);
  EXPECT_EQ(clock.deadlineAfter(platform::Duration::max()), MonotonicTime::max());

  // A wall-clock jump either way leaves the monotonic line alone.
  clock.jumpWallClock(-1h);
  EXPECT_EQ(clock.now() - monotonic, 1500ms);
  EXPECT_EQ(clock.wallMillis() - wall, 1500 - 3600000);
  clock.jumpWallClock(2h);
  EXPECT_EQ(clock.wallMillis() - wall, 1500 + 3600000);
}

}  // namespace
