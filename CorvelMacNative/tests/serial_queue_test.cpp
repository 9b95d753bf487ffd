/*
 * Runs closures on worker threads and checks what they recorded, to pin down the ordering, waiting
 * and shutdown rules of the queue, semaphore, timer and once types. An empty sync block serves as
 * a barrier throughout: when it returns, work queued earlier has finished. Tests with a
 * VirtualClock move time by calling advance, so hour-long delays cost no real waiting, while the
 * timer test and one semaphore test use real time.
 */
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/api/runloop/once.h"
#include "CorvelMacNative/platform/api/runloop/repeating_timer.h"
#include "CorvelMacNative/platform/api/runloop/semaphore.h"

using namespace std::chrono_literals;
using platform::RepeatingTimer;
using platform::Semaphore;
using platform::SerialQueue;
using platform::VirtualClock;

namespace {

std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(SerialQueueTest, RunsInOrderOnOneThreadNamedByItsLabel) {
  std::vector<int> order;
  std::thread::id worker;
  std::string name;
  {
    SerialQueue queue("ps5.metal.render.loop");
    for (int i = 0; i < 100; ++i) {
      queue.async([&, i] {
        // The first task records the worker's id and the later ones compare with it. The plain
        // vector needs no lock, because one thread fills it and it is read only after the queue is
        // gone.
        if (i == 0) {
          worker = std::this_thread::get_id();
          name = currentThreadName();
        }
        EXPECT_EQ(std::this_thread::get_id(), worker);
        order.push_back(i);
      });
    }
    queue.sync([&] { EXPECT_TRUE(queue.isCurrent()); });
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.label(), "ps5.metal.render.loop");
  }
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(name, "ps5.metal.rende");  // Linux keeps 15 bytes
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueueTest, DelayedWorkFollowsVirtualTimeAndIsDroppedWithTheQueue) {
  VirtualClock clock;
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  std::atomic<int> ran{0};
  {
    SerialQueue queue("scvideo", clock);
    queue.asyncAfter(2s, [&] { ++ran; });
    queue.asyncAfter(1h, [&ran, captured] { ran += 100; });
    // The queued closure now holds the only reference, so the weak pointer expires only if the
    // queue destroys work it never ran.
    captured.reset();
    queue.sync([] {});
    EXPECT_EQ(ran, 0);
    clock.advance(2s);
    queue.sync([] {});  // work due before the barrier runs before it
    EXPECT_EQ(ran, 1);
  }
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(watch.expired());
}

TEST(SerialQueueTest, SyncFromTheQueueItselfRunsInPlace) {
  SerialQueue queue("camera.grab");
  int value = 0;
  // The outer block occupies the only worker, so queueing the inner one and waiting for it would
  // never end.
  queue.sync([&] { queue.sync([&] { value = 5; }); });
  EXPECT_EQ(value, 5);
}

TEST(SemaphoreTest, TimedWaitEndsWhenVirtualTimeReachesTheDeadline) {
  VirtualClock clock;
  Semaphore semaphore(0, clock);
  std::atomic<int> result{-1};
  // The deadline is fixed before the thread starts, so the result is the same whether the clock
  // moves before or after the wait begins.
  const auto deadline = clock.now() + 5s;
  std::thread waiter([&] { result = semaphore.waitUntil(deadline) ? 1 : 0; });
  clock.advance(4999ms);
  EXPECT_EQ(result, -1);
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(result, 0);

  std::thread signalled([&] { result = semaphore.waitFor(1h) ? 1 : 0; });
  // The signal may come before the wait; the count keeps it. The tryWait below shows that the wait
  // used it up.
  semaphore.signal();
  signalled.join();
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(semaphore.tryWait());
}

TEST(SemaphoreTest, CountsSignalsAndTimesOutOnTheRealClock) {
  Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.tryWait());
  // A zero timeout still takes a count that is available.
  EXPECT_TRUE(semaphore.waitFor(0ms));
  EXPECT_FALSE(semaphore.waitFor(1ms));
  semaphore.signal();
  semaphore.wait();
  EXPECT_FALSE(semaphore.tryWait());
}

TEST(RepeatingTimerTest, StopFromAnotherThreadWaitsForTheRunningTick) {
  SerialQueue queue("gamepad");
  Semaphore entered;
  std::atomic<int> ticks{0};
  std::atomic<bool> tickFinished{false};
  RepeatingTimer timer(queue, 1ms, [&] {
    if (++ticks == 1) {
      entered.signal();
      // Finish only once stop() is under way, and take a moment, so a stop() that did not
      // wait would return before the tick ends.
      while (timer.isRunning()) std::this_thread::yield();
      std::this_thread::sleep_for(20ms);
      tickFinished = true;
    }
  });
  entered.wait();
  std::thread stopper([&] {
    timer.stop();
    EXPECT_TRUE(tickFinished);
  });
  stopper.join();
  const int after = ticks;
  // Flushes a tick that might still be queued, so the comparison would catch one that ran after
  // stop.
  queue.sync([] {});
  EXPECT_EQ(ticks, after);
}

TEST(OnceTest, ManyThreadsRunTheInitialiserOnce) {
  platform::Once once;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      once.call([&] {
        // Yielding gives other threads time to arrive during the run. They must wait for it to
        // end, since each expects done() straight after call.
        std::this_thread::yield();
        ++runs;
      });
      EXPECT_TRUE(once.done());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs, 1);
}

}  // namespace
