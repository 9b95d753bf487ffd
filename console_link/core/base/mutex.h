// The core's mutex: one POSIX mutex, normal or recursive. Each operation returns Success or
// Unknown when the system call fails.
#pragma once

#include <pthread.h>

#include "console_link/core/base/error_code.h"

namespace core {

struct Mutex {
  pthread_mutex_t mutex;
};

ErrorCode mutex_init(Mutex* mutex, bool recursive);
ErrorCode mutex_fini(Mutex* mutex);
ErrorCode mutex_lock(Mutex* mutex);
ErrorCode mutex_unlock(Mutex* mutex);

}  // namespace core
