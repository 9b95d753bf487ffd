// The core thread-start handler.
#include "console_link/bridge/thread_start_handler.h"

#include <pthread.h>

#include <mutex>

#include "console_link/bridge/thread_qos.h"

namespace bridge {
namespace {

std::once_flag g_hookInstalled;

}  // namespace

void installThreadStartHook() {
  // Callers that arrive during the first installation wait until it is done. The null user pointer
  // matches the parameter nameCoreThread ignores.
  std::call_once(g_hookInstalled, [] { core::thread_set_start_hook(nameCoreThread, nullptr); });
}

int32_t nameCoreThread(core::CoreThreadType type, void*) {
  switch (type) {
    case core::CoreThreadType::Takion:
      setCurrentThreadUserInteractive();
      // pthread_self makes this act on the caller, so the hook has to run on the new thread
      // itself. Linux allows 15 characters in a name; longer ones are rejected and the thread
      // keeps its old name.
      pthread_setname_np(pthread_self(), "CorvelTakion");
      break;
    case core::CoreThreadType::GKCrypt:
      setCurrentThreadUserInteractive();
      pthread_setname_np(pthread_self(), "CorvelGKCrypt");
      break;
    case core::CoreThreadType::TakionSendBuffer:
    case core::CoreThreadType::FeedbackSender:
      setCurrentThreadUserInteractive();
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace bridge
