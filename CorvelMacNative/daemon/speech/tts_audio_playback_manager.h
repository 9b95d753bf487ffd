// The speech clip player: plays the host's clips (whole audio files in base64) in named lanes. A
// new clip replaces older speech of its own lane, may flush every other lane, or lowers the other
// clips' volume while it speaks (ducking). Every clip that starts is reported with
// "tts_clip_started", and every clip that ends, is stopped or cannot play with "tts_clip_done".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/audio/audio_player.h"
#include "CorvelMacNative/platform/api/runloop/queue.h"

namespace speech {

// Lane that a flushing clip keeps unless it is in that lane itself.
inline constexpr char kQuickNarrationLane[] = "__quick_narration__";

struct ActiveClip {
  std::int64_t clipId = 0;
  std::string lane;
  std::shared_ptr<platform::AudioPlayer> player;
  float volume = 1.0f;  // the clip's own volume, 0.03 to 1
};

// Main thread only, apart from the player callbacks, which hop to `mainQueue`.
class TtsAudioPlaybackManager final : public platform::AudioPlayerDelegate,
                                      public std::enable_shared_from_this<TtsAudioPlaybackManager> {
 public:
  TtsAudioPlaybackManager(platform::AudioPlayerFactory& players, platform::Queue& mainQueue);
  // Silences every clip without reporting it.
  ~TtsAudioPlaybackManager() override;
  TtsAudioPlaybackManager(const TtsAudioPlaybackManager&) = delete;
  TtsAudioPlaybackManager& operator=(const TtsAudioPlaybackManager&) = delete;

  void play(std::int64_t clipId, const std::string& lane, bool flush, bool duckOthers, const std::string& b64,
            double volume);
  // Lanes compare without regard to letter case.
  void stopLane(const std::string& lane);
  void stopAllExceptLane(const std::string& lane);
  void stopAll();

  // A player reported its end or a decode error.
  void clipDidFinish(const std::shared_ptr<platform::AudioPlayer>& player);

  void audioPlayerDidFinishPlaying(platform::AudioPlayer& player, bool successfully) override;
  void audioPlayerDecodeErrorDidOccur(platform::AudioPlayer& player, const std::string& error) override;

  std::map<std::int64_t, ActiveClip> active;

 private:
  void stopClips(const std::vector<std::int64_t>& clipIds);
  void restoreLoneClip();
  void scheduleFinish(platform::AudioPlayer& player);

  platform::AudioPlayerFactory& players_;
  platform::Queue& mainQueue_;
};

// The clip's own volume: at least 0.03 is limited to 1; anything smaller, or not a number, is 0.03.
float clampClipVolume(double volume);

}  // namespace speech
