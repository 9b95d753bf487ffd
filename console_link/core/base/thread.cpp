// Thread start and join.
#include "console_link/core/base/thread.h"

namespace core {

ErrorCode thread_create(Thread* thread, ThreadFunc func, void* arg) {
  // The pthread calls return their error number instead of setting errno, so anything but 0 is a
  // failure.
  if (pthread_create(&thread->handle, nullptr, func, arg) != 0) return ErrorCode::Thread;
  return ErrorCode::Success;
}

ErrorCode thread_join(Thread* thread, void** result) {
  // A handle may be joined once; after a successful join it no longer names a thread.
  if (pthread_join(thread->handle, result) != 0) return ErrorCode::Thread;
  return ErrorCode::Success;
}

ErrorCode thread_set_name(Thread*, const char*) { return ErrorCode::Success; }

}  // namespace core
