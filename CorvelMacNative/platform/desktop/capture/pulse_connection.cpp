/*
 * Connects to the sound server and lets ordinary threads wait for its asynchronous answers. The
 * library runs callbacks on the loop's own thread with the loop locked; a waiting thread gives up
 * that lock while it sleeps and checks its condition again after each signal. Callers therefore
 * hold a Lock around calls on the context once the loop runs.
 */
#include "CorvelMacNative/platform/desktop/capture/pulse_connection.h"

#include <chrono>

namespace platform::desktop {

namespace {

constexpr std::chrono::seconds kConnectWait{2};

std::int64_t nowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<PulseConnection> PulseConnection::open(const std::string& clientName) {
  // Owned from the start, so each early return tears down whatever has been made so far through
  // the destructor.
  std::unique_ptr<PulseConnection> connection(new PulseConnection);
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) return nullptr;
  pa_threaded_mainloop_set_name(connection->loop_, "pulseaudio");
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), clientName.c_str());
  if (connection->context_ == nullptr) return nullptr;
  pa_context_set_state_callback(
      connection->context_, [](pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); },
      connection.get());
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
  if (pa_threaded_mainloop_start(connection->loop_) < 0) return nullptr;
  const std::int64_t deadline = nowMicroseconds() + std::chrono::microseconds(kConnectWait).count();
  // Declared after the connection, so on failure it unlocks before the destructor stops the loop,
  // which must not happen with the lock held.
  Lock lock(*connection);
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(connection->context_);
    if (state == PA_CONTEXT_READY) return connection;
    if (!PA_CONTEXT_IS_GOOD(state) || nowMicroseconds() >= deadline) return nullptr;
    // The state callback signals each change; a timer bounds the wait on a server that hangs.
    pa_time_event* timer = pa_context_rttime_new(
        connection->context_, pa_rtclock_now() + 100 * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
          static_cast<PulseConnection*>(self)->signal();
        },
        connection.get());
    pa_threaded_mainloop_wait(connection->loop_);
    pa_threaded_mainloop_get_api(connection->loop_)->time_free(timer);
  }
}

PulseConnection::~PulseConnection() {
  // The thread is stopped first, so no callback can run while the context is taken apart without
  // the lock; the loop goes last because the context uses it.
  if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::await(pa_operation* operation) {
  if (operation == nullptr) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(operation);
  return true;
}

}  // namespace platform::desktop
