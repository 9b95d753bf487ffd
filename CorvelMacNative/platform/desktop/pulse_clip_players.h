// Speech clips through the user's sound server: each playing clip is a PulseAudio playback stream
// named "Tessavane" with its own volume. A clip ends when the server has played it out (the
// stream's drain), and a stop flushes the stream and ends it before it returns.
//
// Without a sound server (none answers at the first clip) clips play silently on the monotonic
// clock instead, ending when their length has passed, and one line on standard error says so. A
// server that goes away later leaves the clip playing then, and the clips after it, silent on the
// clock in the same way.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "CorvelMacNative/platform/api/audio/audio_player.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"

namespace platform::desktop {

class PulseClipPlayers final : public AudioPlayerFactory {
 public:
  // `clock` times silent clips; `log` hears the line about a missing server.
  explicit PulseClipPlayers(Clock& clock = realClock());
  PulseClipPlayers(Clock& clock, std::ostream& log);
  ~PulseClipPlayers() override;
  PulseClipPlayers(const PulseClipPlayers&) = delete;
  PulseClipPlayers& operator=(const PulseClipPlayers&) = delete;

  std::shared_ptr<AudioPlayer> makePlayer(std::vector<std::uint8_t> data) override;

  // Whether clips reach a sound server (asked at the first clip; false before it).
  bool audible() const;

  struct Output;

 private:
  Clock& clock_;
  std::ostream& log_;
  bool asked_ = false;
  std::shared_ptr<Output> output_;  // the server connection, or null for silent clips
};

// The process's clip players on the desktop.
AudioPlayerFactory& desktopAudioPlayers();

}  // namespace platform::desktop
