// Mutexes, condition variables with predicate waits, and the flag-carrying condition.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "console_link/core/base/bool_pred_cond.h"
#include "console_link/core/base/cond.h"
#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/mutex.h"

namespace {

using core::ErrorCode;

struct Waitable {
  core::Mutex mutex;
  core::Cond cond;
  bool flag = false;
  int evaluations = 0;

  Waitable() {
    EXPECT_EQ(core::mutex_init(&mutex, false), ErrorCode::Success);
    EXPECT_EQ(core::cond_init(&cond), ErrorCode::Success);
  }
  ~Waitable() {
    EXPECT_EQ(core::cond_fini(&cond), ErrorCode::Success);
    EXPECT_EQ(core::mutex_fini(&mutex), ErrorCode::Success);
  }
  static bool predicate(void* user) {
    auto* self = static_cast<Waitable*>(user);
    ++self->evaluations;
    return self->flag;
  }
  void set_and_signal() {
    core::mutex_lock(&mutex);
    flag = true;
    core::mutex_unlock(&mutex);
    core::cond_signal(&cond);
  }
};

TEST(Cond, PredicateAlreadyTrueReturnsWithoutWaiting) {
  Waitable w;
  w.flag = true;
  core::mutex_lock(&w.mutex);
  EXPECT_EQ(core::cond_timedwait_pred(&w.cond, &w.mutex, core::kWaitForever, Waitable::predicate, &w),
            ErrorCode::Success);
  EXPECT_EQ(core::cond_timedwait_pred(&w.cond, &w.mutex, 0, Waitable::predicate, &w), ErrorCode::Success);
  EXPECT_EQ(core::cond_wait_pred(&w.cond, &w.mutex, Waitable::predicate, &w), ErrorCode::Success);
  core::mutex_unlock(&w.mutex);
  EXPECT_EQ(w.evaluations, 3);
}

TEST(Cond, TimeOutsExpire) {
  Waitable w;
  core::mutex_lock(&w.mutex);
  EXPECT_EQ(core::cond_timedwait_pred(&w.cond, &w.mutex, 0, Waitable::predicate, &w), ErrorCode::Timeout);
  const uint64_t start = core::time_now_monotonic_us();
  EXPECT_EQ(core::cond_timedwait_pred(&w.cond, &w.mutex, 30, Waitable::predicate, &w), ErrorCode::Timeout);
  EXPECT_GE(core::time_now_monotonic_us() - start, 30000u);
  EXPECT_EQ(core::cond_timedwait(&w.cond, &w.mutex, 0), ErrorCode::Timeout);
  core::mutex_unlock(&w.mutex);
}

TEST(Cond, SignalWakesPredicateWaits) {
  for (const bool timed : {false, true}) {
    Waitable w;
    std::thread setter([&w] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      w.set_and_signal();
    });
    core::mutex_lock(&w.mutex);
    const ErrorCode result =
        timed ? core::cond_timedwait_pred(&w.cond, &w.mutex, 60000, Waitable::predicate, &w)
              : core::cond_wait_pred(&w.cond, &w.mutex, Waitable::predicate, &w);
    EXPECT_TRUE(w.flag);
    core::mutex_unlock(&w.mutex);
    setter.join();
    EXPECT_EQ(result, ErrorCode::Success) << (timed ? "timed" : "untimed");
  }
}

TEST(Cond, WakeAfterTheTimeOutIsATimeOutEvenWithThePredicateTrue) {
  // The case needs the late thread to take the mutex while the waiter waits, and to hold it past
  // the deadline (it sleeps 60 ms after taking it, and it can only take it once the wait began).
  // Whether it got the mutex before the waiter took it back shows in the flag at the waiter's
  // return; a run where the late thread was scheduled too late proves nothing and is repeated.
  bool covered = false;
  for (int run = 0; run < 20 && !covered; ++run) {
    Waitable w;
    core::mutex_lock(&w.mutex);
    std::thread late([&w] {
      core::mutex_lock(&w.mutex);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      w.flag = true;
      core::cond_signal(&w.cond);
      core::mutex_unlock(&w.mutex);
    });
    EXPECT_EQ(core::cond_timedwait_pred(&w.cond, &w.mutex, 20, Waitable::predicate, &w), ErrorCode::Timeout);
    covered = w.flag;  // read with the mutex held again
    core::mutex_unlock(&w.mutex);
    late.join();
  }
  EXPECT_TRUE(covered) << "the late thread never took the mutex during the wait";
}

TEST(Cond, RecursiveMutexLocksTwice) {
  core::Mutex mutex;
  ASSERT_EQ(core::mutex_init(&mutex, true), ErrorCode::Success);
  EXPECT_EQ(core::mutex_lock(&mutex), ErrorCode::Success);
  EXPECT_EQ(core::mutex_lock(&mutex), ErrorCode::Success);
  EXPECT_EQ(core::mutex_unlock(&mutex), ErrorCode::Success);
  EXPECT_EQ(core::mutex_unlock(&mutex), ErrorCode::Success);
  EXPECT_EQ(core::mutex_fini(&mutex), ErrorCode::Success);
}

TEST(BoolPredCond, SignalFromAnotherThreadEndsTheWaitAndTheFlagStays) {
  core::BoolPredCond bpc;
  ASSERT_EQ(core::bool_pred_cond_init(&bpc), ErrorCode::Success);
  EXPECT_FALSE(bpc.pred);

  ASSERT_EQ(core::bool_pred_cond_lock(&bpc), ErrorCode::Success);
  EXPECT_EQ(core::bool_pred_cond_timedwait(&bpc, 0), ErrorCode::Timeout);
  std::thread stopper([&bpc] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(core::bool_pred_cond_signal(&bpc), ErrorCode::Success);
  });
  EXPECT_EQ(core::bool_pred_cond_timedwait(&bpc, 60000), ErrorCode::Success);
  // Later waits return at once: nothing clears the flag.
  EXPECT_EQ(core::bool_pred_cond_timedwait(&bpc, core::kWaitForever), ErrorCode::Success);
  ASSERT_EQ(core::bool_pred_cond_unlock(&bpc), ErrorCode::Success);
  stopper.join();
  EXPECT_EQ(core::bool_pred_cond_fini(&bpc), ErrorCode::Success);
}

}  // namespace
