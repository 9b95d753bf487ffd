// Core threads: start and join over POSIX threads.
//
// Every core thread calls thread_run_start_hook (thread_start_hook.h) with its CoreThreadType
// as the first thing in its body.
#pragma once

#include <pthread.h>

#include "console_link/core/base/error_code.h"

namespace core {

struct Thread {
  pthread_t handle;
};

using ThreadFunc = void* (*)(void* arg);

// Starts func(arg) with default attributes; Thread when the system refuses.
ErrorCode thread_create(Thread* thread, ThreadFunc func, void* arg);

// Waits for the thread's end and stores its result when result is not null; Thread on failure.
ErrorCode thread_join(Thread* thread, void** result);

// Has no effect: core threads are named by the start hook's owner. Starters still pass their
// fixed label ("Core Takion" and so on) for the reader.
ErrorCode thread_set_name(Thread* thread, const char* label);

}  // namespace core
