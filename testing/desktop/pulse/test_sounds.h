// Test support: sounds for the system-audio tests. A tone this process plays on the default sink
// (its stream carries this process's id, as the program's own sound would), a tone file for a
// player program, and the amplitude of one frequency in what was heard.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CorvelMacNative/platform/desktop/capture/pulse_connection.h"

namespace desktop_test {

// Plays a sine of `hz` at amplitude 0.3 (48 kHz mono floats) from its creation to its end.
class OwnTone {
 public:
  explicit OwnTone(double hz);
  ~OwnTone();
  OwnTone(const OwnTone&) = delete;
  OwnTone& operator=(const OwnTone&) = delete;

 private:
  void write(pa_stream* stream, std::size_t size);

  double hz_;
  std::uint64_t n_ = 0;
  std::unique_ptr<platform::desktop::PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
};

// A 48 kHz stereo 16-bit WAV file of a sine, both channels alike.
std::vector<std::uint8_t> toneWav(double hz, double seconds, double amplitude);
// Writes a 48 kHz stereo 16-bit WAV file of a sine; false when it cannot be written.
bool writeToneWav(const std::string& path, double hz, int seconds, double amplitude);

// The server's count of record streams and of playing streams ({-1, -1} when it does not answer).
std::pair<int, int> streamCounts();

// The amplitude of the `hz` part of mono samples at `rate` (Goertzel).
double toneAmplitude(const std::vector<float>& samples, double hz, double rate);

}  // namespace desktop_test
