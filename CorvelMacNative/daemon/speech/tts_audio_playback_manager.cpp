/*
 * Plays decoded clips and keeps those that sound in the map `active`, keyed by the host's clip id.
 * Starting a clip first stops or ducks others, then plays it and stores it; stopping takes a clip
 * out of the map before silencing it. A player's own end arrives on another thread and hops to the
 * main queue, where the clip is looked up by its player. Since both ways of ending remove the map
 * entry first, a clip that was stopped is not reported again when its queued end arrives.
 */
#include "CorvelMacNative/daemon/speech/tts_audio_playback_manager.h"

#include <algorithm>

#include "CorvelMacNative/daemon/commands/host_event.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/text/unicode_text.h"
#include "CorvelMacNative/shared/base64.h"

namespace speech {

namespace {

constexpr float kMinimumVolume = 0.03f;
constexpr float kDuckFactor = 0.68f;

// The exact comparison comes first and saves two lower-cased copies in the usual case.
bool sameLane(const std::string& a, const std::string& b) {
  return a == b || platform::lowercased(a) == platform::lowercased(b);
}

void emitClipEvent(const char* event, std::int64_t clipId) {
  commands::emitEvent({{"event", event}, {"clipId", clipId}});
}

}  // namespace

float clampClipVolume(double volume) {
  // Not-a-number fails the comparison and so falls to the minimum.
  return volume >= kMinimumVolume ? static_cast<float>(std::min(volume, 1.0)) : kMinimumVolume;
}

TtsAudioPlaybackManager::TtsAudioPlaybackManager(platform::AudioPlayerFactory& players,
                                                 platform::Queue& mainQueue)
    : players_(players), mainQueue_(mainQueue) {}

TtsAudioPlaybackManager::~TtsAudioPlaybackManager() {
  for (auto& [clipId, clip] : active) {
    // The delegate is cleared before the stop, so no player can call back into a manager that is
    // being destroyed.
    clip.player->setDelegate(nullptr);
    clip.player->stop();
  }
}

// Data that cannot be decoded, or that makes no player, is answered with the done event before any
// other clip is touched. A clip that gets past that point affects the others before it starts to
// sound itself.
void TtsAudioPlaybackManager::play(std::int64_t clipId, const std::string& lane, bool flush, bool duckOthers,
                                   const std::string& b64, double volume) {
  CORVEL_ASSERT_MAIN_THREAD();
  std::optional<std::vector<std::uint8_t>> bytes = shared::base64Decode(b64);
  if (!bytes || bytes->empty()) {
    emitClipEvent("tts_clip_done", clipId);
    return;
  }
  const std::shared_ptr<platform::AudioPlayer> player = players_.makePlayer(std::move(*bytes));
  if (!player) {
    emitClipEvent("tts_clip_done", clipId);
    return;
  }
  player->setDelegate(this);
  const float ownVolume = clampClipVolume(volume);

  if (flush) {
    if (sameLane(lane, kQuickNarrationLane)) {
      stopAll();
    } else {
      stopAllExceptLane(kQuickNarrationLane);
    }
  } else {
    // The lane is stopped before ducking, because stopLane may raise a lone remaining clip to its
    // own volume and would undo the ducking.
    stopLane(lane);
    if (duckOthers) {
      for (auto& [otherId, other] : active)
        other.player->setVolume(std::max(other.volume * kDuckFactor, kMinimumVolume));
    }
  }

  player->setVolume(ownVolume);
  player->prepareToPlay();
  if (!player->play()) {
    player->setDelegate(nullptr);
    emitClipEvent("tts_clip_done", clipId);
    return;
  }
  // A clip stored under the same id gives way without a report; it stops sounding now, since
  // nothing could stop it later.
  if (const auto replaced = active.find(clipId); replaced != active.end()) {
    const std::shared_ptr<platform::AudioPlayer> old = std::move(replaced->second.player);
    active.erase(replaced);
    old->setDelegate(nullptr);
    old->stop();
  }
  // emplace leaves an existing entry as it is, so an old clip with this id has to be erased first.
  // `ownVolume` is stored to let a later restore undo ducking.
  active.emplace(clipId, ActiveClip{clipId, lane, player, ownVolume});
  emitClipEvent("tts_clip_started", clipId);
}

void TtsAudioPlaybackManager::stopLane(const std::string& lane) {
  CORVEL_ASSERT_MAIN_THREAD();
  // The ids are gathered first because stopClips erases from the map, which would break a loop
  // running over it.
  std::vector<std::int64_t> ids;
  for (const auto& [clipId, clip] : active) {
    if (sameLane(clip.lane, lane)) ids.push_back(clipId);
  }
  stopClips(ids);
  restoreLoneClip();
}

void TtsAudioPlaybackManager::stopAllExceptLane(const std::string& lane) {
  CORVEL_ASSERT_MAIN_THREAD();
  std::vector<std::int64_t> ids;
  for (const auto& [clipId, clip] : active) {
    if (!sameLane(clip.lane, lane)) ids.push_back(clipId);
  }
  stopClips(ids);
  restoreLoneClip();
}

void TtsAudioPlaybackManager::stopAll() {
  CORVEL_ASSERT_MAIN_THREAD();
  std::vector<std::int64_t> ids;
  for (const auto& [clipId, clip] : active) ids.push_back(clipId);
  stopClips(ids);
}

void TtsAudioPlaybackManager::stopClips(const std::vector<std::int64_t>& clipIds) {
  for (const std::int64_t clipId : clipIds) {
    const auto entry = active.find(clipId);
    if (entry == active.end()) continue;
    // The moved pointer keeps the player alive after its entry is erased. Clearing the delegate
    // before the stop keeps the player from reporting an end of its own.
    const std::shared_ptr<platform::AudioPlayer> player = std::move(entry->second.player);
    active.erase(entry);
    player->setDelegate(nullptr);
    player->stop();
    emitClipEvent("tts_clip_done", clipId);
  }
}

void TtsAudioPlaybackManager::restoreLoneClip() {
  // A clip left alone has nothing to make room for and returns to its own volume. With two or more
  // left, volumes stay as they are.
  if (active.size() != 1) return;
  const ActiveClip& lone = active.begin()->second;
  lone.player->setVolume(lone.volume);
}

void TtsAudioPlaybackManager::clipDidFinish(const std::shared_ptr<platform::AudioPlayer>& player) {
  CORVEL_ASSERT_MAIN_THREAD();
  // Matches the player rather than the id, since the id may by now belong to a newer clip.
  const auto entry = std::find_if(active.begin(), active.end(), [&player](const auto& candidate) {
    return candidate.second.player == player;
  });
  if (entry == active.end()) return;  // stopped already
  const std::int64_t clipId = entry->first;
  active.erase(entry);
  restoreLoneClip();
  emitClipEvent("tts_clip_done", clipId);
}

// The success flag is ignored: a clip that ends badly is finished in the same way as one that
// played through.
void TtsAudioPlaybackManager::audioPlayerDidFinishPlaying(platform::AudioPlayer& player, bool) {
  scheduleFinish(player);
}

void TtsAudioPlaybackManager::audioPlayerDecodeErrorDidOccur(platform::AudioPlayer& player,
                                                             const std::string&) {
  scheduleFinish(player);
}

void TtsAudioPlaybackManager::scheduleFinish(platform::AudioPlayer& player) {
  // Runs on the player's thread: only hands the player, weakly held, to the main queue.
  mainQueue_.async([manager = weak_from_this(), weakPlayer = player.weak_from_this()] {
    const auto self = manager.lock();
    const auto finished = weakPlayer.lock();
    if (self && finished) self->clipDidFinish(finished);
  });
}

}  // namespace speech
