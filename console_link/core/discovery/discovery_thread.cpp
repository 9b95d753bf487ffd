// The "Core Discovery" thread: receives the consoles' answers and hands each to the callback.
#include <netinet/in.h>

#include <cerrno>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/thread_start_hook.h"
#include "console_link/core/discovery/discovery.h"

namespace core {
namespace {

// Answers are at most this long; one byte more holds the terminating zero.
constexpr size_t kAnswerBufferSize = 512;
// The longest IPv6 text takes 46 bytes with its zero, so inet_ntop has room for either family.
constexpr size_t kAddressTextSize = 64;

// Waits on the stop pipe and the socket together, so a stop request interrupts an idle wait. The
// callback runs on this thread, so while it runs no answer is read and no stop is noticed. Both
// buffers are reused on each turn, which is why the texts given to the callback expire when it
// returns.
void* discovery_thread_func(void* user) {
  thread_run_start_hook(CoreThreadType::Discovery);
  auto* thread = static_cast<DiscoveryThread*>(user);
  Discovery* discovery = thread->discovery;

  char buf[kAnswerBufferSize];
  char addr_text[kAddressTextSize];
  for (;;) {
    const ErrorCode waited =
        stop_pipe_select_single(&thread->stop_pipe, discovery->socket, false, kWaitForever);
    if (waited == ErrorCode::Canceled) break;
    if (waited != ErrorCode::Success) {
      log_printf(discovery->log, kLogError, "Discovery thread failed to select");
      break;
    }

    sockaddr_storage sender{};
    // Reset on every turn because recvfrom replaces it with the actual size of the sender's
    // address.
    socklen_t sender_length = sizeof sender;
    // Reads at most 511 bytes, which keeps the write of the terminating zero at buf[got] inside
    // the buffer.
    const ssize_t got = recvfrom(discovery->socket, buf, sizeof buf - 1, 0,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (got < 0) {
      // An interrupted or empty read is not an error, so the thread goes back to waiting.
      if (errno == EINTR || errno == EAGAIN) continue;
      log_printf(discovery->log, kLogError, "Discovery thread failed to read from socket");
      break;
    }
    // A UDP datagram may be empty, so zero does not mean a closed connection as it would on TCP.
    if (got == 0) continue;
    buf[got] = '\0';

    DiscoveryHost host;
    if (discovery_parse_response(&host, buf, static_cast<size_t>(got),
                                 reinterpret_cast<const sockaddr*>(&sender), addr_text,
                                 sizeof addr_text) != ErrorCode::Success) {
      log_printf(discovery->log, kLogInfo, "Discovery Response invalid");
      continue;
    }
    if (thread->cb) thread->cb(&host, thread->cb_user);
  }
  return nullptr;
}

}  // namespace

ErrorCode discovery_thread_start(DiscoveryThread* thread, Discovery* discovery, DiscoveryCallback cb,
                                 void* cb_user) {
  // These fields and the pipe must be ready before thread_create, because the new thread reads
  // them at once. The record must stay in place until the thread is joined.
  thread->discovery = discovery;
  thread->cb = cb;
  thread->cb_user = cb_user;
  ErrorCode err = stop_pipe_init(&thread->stop_pipe);
  if (err != ErrorCode::Success) {
    log_printf(discovery->log, kLogError, "Discovery (thread) failed to create pipe");
    return err;
  }
  err = thread_create(&thread->thread, discovery_thread_func, thread);
  if (err != ErrorCode::Success) {
    stop_pipe_fini(&thread->stop_pipe);
    return err;
  }
  thread_set_name(&thread->thread, "Core Discovery");
  return ErrorCode::Success;
}

ErrorCode discovery_thread_stop(DiscoveryThread* thread) {
  stop_pipe_stop(&thread->stop_pipe);
  // The pipe is released only after the join, since the thread may still be waiting on it. If the
  // join fails, the pipe is left as it is.
  const ErrorCode err = thread_join(&thread->thread, nullptr);
  if (err != ErrorCode::Success) return err;
  stop_pipe_fini(&thread->stop_pipe);
  return ErrorCode::Success;
}

}  // namespace core
