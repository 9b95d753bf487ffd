// The stand-in for audio playback: a player decodes its clip for real (AudioClipDecoder) on its own
// thread into a silent output that consumes samples as the given clock moves, so a clip ends when
// its length has passed on that clock, and a long clip never holds up the thread that started it.
// Everything players do is recorded with its time; a test can refuse plays and make playback meet
// a decode error part of the way through.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "CorvelMacNative/platform/api/audio/audio_player.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"

namespace platform {

class StandInAudioPlayers final : public AudioPlayerFactory {
 public:
  explicit StandInAudioPlayers(Clock& clock = realClock());
  ~StandInAudioPlayers() override;
  StandInAudioPlayers(const StandInAudioPlayers&) = delete;
  StandInAudioPlayers& operator=(const StandInAudioPlayers&) = delete;

  std::shared_ptr<AudioPlayer> makePlayer(std::vector<std::uint8_t> data) override;

  // Test side.
  struct Event {
    enum class Kind { play, playRefused, volume, stop, finished, decodeError };
    MonotonicTime time;
    std::uint64_t player = 0;  // players are numbered from 1 in the order they were made
    Kind kind = Kind::play;
    float volume = 0;  // the player's volume at that moment
  };
  std::vector<Event> events() const;
  std::uint64_t playersMade() const;
  // The player's volume as it last set it (1 for a player that never did).
  float volumeOf(std::uint64_t player) const;

  // While set, play() answers false.
  void setRefusePlay(bool refuse);
  // While set, playback started afterwards meets a decode error once it has played this long.
  void setDecodeErrorAfter(std::optional<Duration> position);

  // Blocks until every player that plays is waiting for its clock to reach a time still ahead, or
  // has ended; its delegate calls for what the clock allowed so far have then been made. Meant for
  // a virtual clock that only the caller advances.
  void waitUntilIdle() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
