// Thread start and join, and the process-wide thread-start hook.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "console_link/core/base/thread.h"
#include "console_link/core/base/thread_start_hook.h"

namespace {

using core::CoreThreadType;
using core::ErrorCode;

// The hook runs on the threads being started, so the mutex guards the vector; the user pointer
// carries the Seen to record into.
struct Seen {
  std::mutex lock;
  std::vector<CoreThreadType> types;
  static int32_t hook(CoreThreadType type, void* user) {
    auto* self = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    self->types.push_back(type);
    return 0;
  }
};

// The body announces its own type through thread_run_start_hook and returns its own address, which
// lets a join show that the result came from this very body.
struct Body {
  CoreThreadType type;
  int ran = 0;
  static void* run(void* arg) {
    auto* self = static_cast<Body*>(arg);
    core::thread_run_start_hook(self->type);
    ++self->ran;
    return self;
  }
};

TEST(ThreadStartHook, EveryThreadAnnouncesItsType) {
  Seen seen;
  core::thread_set_start_hook(Seen::hook, &seen);
  const CoreThreadType types[] = {
      CoreThreadType::Ctrl,           CoreThreadType::CongestionControl, CoreThreadType::Discovery,
      CoreThreadType::Takion,         CoreThreadType::TakionSendBuffer,  CoreThreadType::RudpSendBuffer,
      CoreThreadType::FeedbackSender, CoreThreadType::Session,           CoreThreadType::Regist,
      CoreThreadType::GKCrypt};
  // One thread is joined before the next starts, so the hook records the types in exactly the
  // order of the array.
  for (CoreThreadType type : types) {
    Body body{type};
    core::Thread thread;
    ASSERT_EQ(core::thread_create(&thread, Body::run, &body), ErrorCode::Success);
    EXPECT_EQ(core::thread_set_name(&thread, "Core Takion"), ErrorCode::Success);
    void* result = nullptr;
    ASSERT_EQ(core::thread_join(&thread, &result), ErrorCode::Success);
    EXPECT_EQ(result, &body);
    EXPECT_EQ(body.ran, 1);
  }
  // The hook is process-wide while seen is local, so it is removed before the test returns.
  core::thread_set_start_hook(nullptr, nullptr);
  EXPECT_EQ(seen.types, std::vector<CoreThreadType>(std::begin(types), std::end(types)));
}

TEST(ThreadStartHook, ThreadsRunWithoutAHookAndHookChangesAreSeenWhole) {
  Body body{CoreThreadType::Takion};
  core::Thread thread;
  // No hook is installed here, and the body must still run once.
  ASSERT_EQ(core::thread_create(&thread, Body::run, &body), ErrorCode::Success);
  ASSERT_EQ(core::thread_join(&thread, nullptr), ErrorCode::Success);
  EXPECT_EQ(body.ran, 1);

  // Threads starting while the hook is installed see the installed pair or none, never a hook
  // with a foreign user pointer.
  Seen seen;
  std::vector<Body> bodies(64, Body{CoreThreadType::GKCrypt});
  std::vector<core::Thread> threads(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    // Installed at i = 32, before thread 32 is created, so threads 32 to 63 must all announce
    // themselves. Earlier threads may do so too if they reach the hook late, hence "at least 32"
    // below.
    if (i == bodies.size() / 2) core::thread_set_start_hook(Seen::hook, &seen);
    ASSERT_EQ(core::thread_create(&threads[i], Body::run, &bodies[i]), ErrorCode::Success);
  }
  for (auto& t : threads) ASSERT_EQ(core::thread_join(&t, nullptr), ErrorCode::Success);
  core::thread_set_start_hook(nullptr, nullptr);
  EXPECT_GE(seen.types.size(), bodies.size() / 2);
  for (CoreThreadType type : seen.types) EXPECT_EQ(type, CoreThreadType::GKCrypt);
}

}  // namespace
