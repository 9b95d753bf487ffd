// Test support: a private PulseAudio server of the test's own (its runtime folder, socket and
// configuration in a temporary folder), with a null sink "speakers" (the default) and two pipe
// sources fed by the test: "line_in" (the default, 48 kHz stereo 16-bit) and "builtin_mic" (form
// factor internal). Started with pulseaudio -n and stopped by its process id. PULSE_SERVER points
// this process and the programs it starts at it while it lives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/test_support/temp_folder.h"

namespace desktop_test {

class PrivateSoundServer {
 public:
  PrivateSoundServer();
  // Stops the server by its process id and restores PULSE_SERVER.
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  // False (with the reason) when the server did not come up.
  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  // The PULSE_SERVER value that reaches it.
  std::string address() const;
  // Opens the line-in pipe for writing (the source reads what is written, as recorded sound).
  int openLineIn();
  pid_t pid() const { return pid_; }

 private:
  test_support::TempFolder folder_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string failure_;
  std::string savedServer_;
  bool hadServer_ = false;
};

// The samples of a 16-bit PCM WAV file of `channels` at `rate` holding `samples` (interleaved).
std::vector<std::uint8_t> wavFile(const std::vector<std::int16_t>& samples, int channels, int rate);

}  // namespace desktop_test
