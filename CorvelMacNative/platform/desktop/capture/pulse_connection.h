// A connection to the sound server (PulseAudio, or PipeWire's PulseAudio service) on its own
// threaded main loop. Never starts a server of its own.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

namespace platform::desktop {

class PulseConnection {
 public:
  // Null when no server answers within two seconds.
  static std::unique_ptr<PulseConnection> open(const std::string& clientName);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Waits, with the loop locked, until the operation is done; unrefs it. False for a null one.
  bool await(pa_operation* operation);
  // Wakes a thread waiting in await() or pa_threaded_mainloop_wait (from a callback).
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Holds the loop's lock for a scope.
  class Lock {
   public:
    explicit Lock(PulseConnection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  PulseConnection() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace platform::desktop
