// Hears what applications play: a monitor stream of each playing stream (sink input) whose
// application is not excluded, mixed into one 16 kHz mono float signal; streams join and leave
// as the server reports them. Where the server refuses monitors of single streams, the default
// sink's monitor is heard instead, after one line on standard error saying that this program's
// own sound is then included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct pa_stream;

namespace platform::desktop {

class PulseSystemAudioTap {
 public:
  inline static constexpr std::uint32_t kSampleRate = 16000;
  // Called on the sound thread with each new run of samples (about every 20 ms).
  using Deliver = std::function<void(std::vector<float> samples)>;
  // Makes a record stream the monitor of one playing stream (the sound server's call, below 0
  // when refused); tests play a server that refuses.
  using MonitorOfOneStream = int (*)(pa_stream* stream, std::uint32_t sinkInput);

  // Null, with the reason in `error`, when no sound server answers.
  static std::unique_ptr<PulseSystemAudioTap> start(std::set<std::int32_t> excludedProcessIds,
                                                    Deliver deliver, std::string& error,
                                                    MonitorOfOneStream monitorOfOneStream = nullptr);
  // Stops; no delivery follows.
  ~PulseSystemAudioTap();

 private:
  class State;
  explicit PulseSystemAudioTap(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::desktop
