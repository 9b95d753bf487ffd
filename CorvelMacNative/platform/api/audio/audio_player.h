// Playing one audio file held in memory, as the speech clip player uses it: a player is made from
// the file's bytes, given a volume and a delegate, and started; it tells its delegate when it has
// played to the end or met bytes it cannot decode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class AudioPlayer;

// Hears how a player's playback ended. Called on the player's own thread, never on the main
// thread; an implementation hops to its own queue before it touches its state.
class AudioPlayerDelegate {
 public:
  virtual ~AudioPlayerDelegate() = default;
  // The player played to the end (`successfully` false when its output failed on the way).
  virtual void audioPlayerDidFinishPlaying(AudioPlayer& player, bool successfully) = 0;
  // The player met data it could not decode and stopped there.
  virtual void audioPlayerDecodeErrorDidOccur(AudioPlayer& player, const std::string& error) = 0;
};

class AudioPlayer : public std::enable_shared_from_this<AudioPlayer> {
 public:
  virtual ~AudioPlayer() = default;

  // Null clears it. Returns once a delegate call in progress has returned; after a change no call
  // reaches the previous delegate.
  virtual void setDelegate(AudioPlayerDelegate* delegate) = 0;

  // 0 (silent) to 1 (full); values outside are limited to that range.
  virtual void setVolume(float volume) = 0;
  virtual float volume() const = 0;

  // Readies the output; true when the player can play.
  virtual bool prepareToPlay() = 0;
  // Starts playback from the beginning; false when playback could not start. A player plays once:
  // after it stopped or ended, play() answers false.
  virtual bool play() = 0;
  // Ends playback at once, without a delegate call. Returns when the player has gone quiet.
  virtual void stop() = 0;
  virtual bool isPlaying() const = 0;
};

// Makes players; the program reaches it through one accessor so that tests can hand in their own.
class AudioPlayerFactory {
 public:
  virtual ~AudioPlayerFactory() = default;

  // The process's players.
  static AudioPlayerFactory& shared();

  // A player for the audio file in `data`, or nothing when the bytes are not an audio file that
  // this platform plays.
  virtual std::shared_ptr<AudioPlayer> makePlayer(std::vector<std::uint8_t> data) = 0;
};

}  // namespace platform
