// POSIX mutexes.
#include "console_link/core/base/mutex.h"

namespace core {

// With recursive set, the owning thread may lock again and must unlock as many times; a normal
// mutex deadlocks on a second lock by its owner.
ErrorCode mutex_init(Mutex* mutex, bool recursive) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return ErrorCode::Unknown;
  int result = pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  if (result == 0) result = pthread_mutex_init(&mutex->mutex, &attr);
  // Runs on success and failure alike; an initialised mutex no longer depends on its attributes.
  pthread_mutexattr_destroy(&attr);
  return result == 0 ? ErrorCode::Success : ErrorCode::Unknown;
}

// The mutex must be unlocked and out of use by then.
ErrorCode mutex_fini(Mutex* mutex) {
  return pthread_mutex_destroy(&mutex->mutex) == 0 ? ErrorCode::Success : ErrorCode::Unknown;
}

ErrorCode mutex_lock(Mutex* mutex) {
  return pthread_mutex_lock(&mutex->mutex) == 0 ? ErrorCode::Success : ErrorCode::Unknown;
}

ErrorCode mutex_unlock(Mutex* mutex) {
  return pthread_mutex_unlock(&mutex->mutex) == 0 ? ErrorCode::Success : ErrorCode::Unknown;
}

}  // namespace core
