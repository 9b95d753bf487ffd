// The process-wide thread-start hook: a callback and a user pointer that every core thread calls
// with its type before it does anything else. The bridge installs it to name and prioritise
// core threads.
#pragma once

#include <cstdint>

namespace core {

enum class CoreThreadType : int32_t {
  Ctrl = 0,
  CongestionControl = 1,
  Discovery = 2,
  Takion = 4,
  TakionSendBuffer = 5,
  RudpSendBuffer = 6,
  FeedbackSender = 8,
  Session = 9,
  Regist = 10,
  GKCrypt = 11,
};

// The result is ignored by the core.
using ThreadStartHook = int32_t (*)(CoreThreadType type, void* user);

// Stores the pair; a thread starting at the same moment sees either the old pair or the new one,
// never a mix. A null callback removes the hook.
void thread_set_start_hook(ThreadStartHook hook, void* user);

// Calls the stored hook with type and its user pointer; nothing when none is stored.
void thread_run_start_hook(CoreThreadType type);

}  // namespace core
