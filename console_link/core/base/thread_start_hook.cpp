// The stored thread-start hook.
#include "console_link/core/base/thread_start_hook.h"

#include <mutex>

namespace core {
namespace {

// The pair is copied under the lock and called outside it, so a hook may take its time.
std::mutex g_hook_lock;
ThreadStartHook g_hook = nullptr;
void* g_hook_user = nullptr;

}  // namespace

void thread_set_start_hook(ThreadStartHook hook, void* user) {
  std::lock_guard<std::mutex> lock(g_hook_lock);
  g_hook = hook;
  g_hook_user = user;
}

void thread_run_start_hook(CoreThreadType type) {
  ThreadStartHook hook;
  void* user;
  {
    std::lock_guard<std::mutex> lock(g_hook_lock);
    hook = g_hook;
    user = g_hook_user;
  }
  if (hook != nullptr) (void)hook(type, user);
}

}  // namespace core
