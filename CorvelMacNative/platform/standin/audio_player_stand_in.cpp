/*
 * Plays clips silently in clock time, each player decoding on a thread of its own. The thread
 * alternates between decoding a stretch and waiting on the clock, so it stays only a short lead
 * ahead of the playback position, and it reports the end once all decoded audio has played.
 * Players and their factory share one mutex-guarded record of events, test settings and thread
 * activity. The test side reads that record, and waitUntilIdle uses the activity to tell when the
 * threads have caught up with the clock.
 */
#include "CorvelMacNative/platform/standin/audio_player_stand_in.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "CorvelMacNative/platform/api/audio/audio_clip_decoder.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"

namespace platform {

namespace {

// How far decoding runs ahead of what the output has consumed.
constexpr Duration kDecodeLead = std::chrono::milliseconds(200);

using OutputFrames = std::chrono::duration<std::int64_t, std::ratio<1, AudioClipDecoder::kOutputRate>>;

}  // namespace

// State held jointly by the factory and its players, so a player can outlive the factory. The
// clock is only referenced and must outlive them all.
struct StandInAudioPlayers::Shared {
  explicit Shared(Clock& c) : clock(c) {}

  void record(Event::Kind kind, std::uint64_t player, float volume) {
    // The time is read under the lock, so events are stored in time order.
    std::lock_guard lock(mutex);
    events.push_back({clock.now(), player, kind, volume});
  }

  // The player's thread is running (nothing) or waits for the clock to reach a time.
  void setActivity(std::uint64_t player, std::optional<MonotonicTime> waitingUntil) {
    {
      std::lock_guard lock(mutex);
      activity[player] = waitingUntil;
    }
    changed.notify_all();
  }
  void threadEnded(std::uint64_t player) {
    {
      std::lock_guard lock(mutex);
      activity.erase(player);
    }
    changed.notify_all();
  }

  Clock& clock;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Event> events;
  std::uint64_t made = 0;
  bool refusePlay = false;
  std::optional<Duration> decodeErrorAfter;
  // No entry means no live thread, an empty value means it is working, and a time means it is
  // waiting for that moment.
  std::map<std::uint64_t, std::optional<MonotonicTime>> activity;  // players whose thread is alive
};

namespace {

using Shared = StandInAudioPlayers::Shared;
using Kind = StandInAudioPlayers::Event::Kind;

class SilentAudioPlayer final : public AudioPlayer {
 public:
  SilentAudioPlayer(std::shared_ptr<Shared> shared, std::uint64_t id,
                    std::unique_ptr<AudioClipDecoder> decoder)
      : shared_(std::move(shared)), id_(id), decoder_(std::move(decoder)) {}
  ~SilentAudioPlayer() override { halt(); }

  void setDelegate(AudioPlayerDelegate* delegate) override {
    // The same mutex is held during delegate calls, so once this returns, the previous delegate
    // gets no more of them.
    std::lock_guard lock(delegateMutex_);
    delegate_ = delegate;
  }

  void setVolume(float volume) override {
    // Clamping would let NaN through, so it becomes silence.
    const float limited = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
    volume_ = limited;
    shared_->record(Kind::volume, id_, limited);
  }
  float volume() const override { return volume_; }

  bool prepareToPlay() override { return true; }

  bool play() override {
    // Copied when playback starts, so later changes to the setting do not affect this run.
    std::optional<Duration> errorAfter;
    {
      std::lock_guard lock(shared_->mutex);
      // Refusal is tested first, so it also applies to a player that is already playing.
      if (shared_->refusePlay) {
        shared_->events.push_back({shared_->clock.now(), id_, Kind::playRefused, volume_});
        return false;
      }
      errorAfter = shared_->decodeErrorAfter;
    }
    // A player starts only once. Later calls just tell whether it still plays, and do not restart
    // it after a stop or an end.
    if (started_) return playing_;
    started_ = true;
    playing_ = true;
    shared_->record(Kind::play, id_, volume_);
    // Marked as working before the thread exists, so waitUntilIdle called right after play()
    // cannot miss it.
    shared_->setActivity(id_, std::nullopt);
    thread_ = std::thread([this, errorAfter] { run(errorAfter); });
    return true;
  }

  void stop() override {
    // The thread is joined first, so the stop event follows everything the thread recorded and no
    // delegate call comes after it. The event is recorded even if the player never started.
    halt();
    shared_->record(Kind::stop, id_, volume_);
  }

  bool isPlaying() const override { return playing_; }

 private:
  // Joins the player's thread, so it must be called from another one. Repeated calls do no harm,
  // since a joined thread is no longer joinable.
  void halt() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so the waiting thread cannot miss the request between checking it and
      // going to sleep.
      stopRequested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    playing_ = false;
  }

  // Waits until the clock reaches `time`; false when playback was stopped meanwhile.
  bool waitUntil(MonotonicTime time) {
    Clock& clock = shared_->clock;
    // Only a time still ahead is published as waiting. Otherwise the thread continues at once and
    // stays marked as working.
    if (time > clock.now()) shared_->setActivity(id_, time);
    bool stopped;
    {
      std::unique_lock lock(mutex_);
      stopped = clock.waitUntil(lock, wake_, time, [this] { return stopRequested_; });
    }
    shared_->setActivity(id_, std::nullopt);
    return !stopped;
  }

  void report(Kind kind, const std::string& error) {
    // Cleared before the delegate call, so the delegate already sees the player as not playing.
    playing_ = false;
    shared_->record(kind, id_, volume_);
    std::lock_guard lock(delegateMutex_);
    if (!delegate_) return;
    if (kind == Kind::finished) {
      delegate_->audioPlayerDidFinishPlaying(*this, true);
    } else {
      delegate_->audioPlayerDecodeErrorDidOccur(*this, error);
    }
  }

  void run(std::optional<Duration> errorAfter) {
    setCurrentThreadName("audio-player");
    const MonotonicTime start = shared_->clock.now();
    std::int64_t written = 0;
    const auto playedBy = [start](std::int64_t frames) {
      // Converted from the total frame count each time, so rounding does not add up over
      // stretches.
      return start + std::chrono::duration_cast<Duration>(OutputFrames(frames));
    };
    for (;;) {
      // With one second decoded, the next stretch is decoded 0.8 s after the start. At the
      // beginning the time lies in the past and there is no wait.
      if (!waitUntil(playedBy(written) - kDecodeLead)) break;
      // Once enough audio is decoded to cover the error position, the thread waits for that exact
      // moment. A clip that ends before the position finishes normally.
      if (errorAfter && playedBy(written) - start >= *errorAfter) {
        if (waitUntil(start + *errorAfter)) report(Kind::decodeError, "decode error injected by the test");
        break;
      }
      const AudioClipDecoder::Stretch stretch = decoder_->next();
      if (stretch.kind == AudioClipDecoder::Stretch::Kind::audio) {
        written += stretch.frames;
        continue;
      }
      // The output plays what was decoded before the end or the damage.
      if (waitUntil(playedBy(written))) {
        report(stretch.kind == AudioClipDecoder::Stretch::Kind::end ? Kind::finished : Kind::decodeError,
               stretch.error);
      }
      break;
    }
    playing_ = false;
    // Comes last, so when waitUntilIdle sees the thread gone, its events and delegate calls are
    // done.
    shared_->threadEnded(id_);
  }

  const std::shared_ptr<Shared> shared_;
  const std::uint64_t id_;
  const std::unique_ptr<AudioClipDecoder> decoder_;
  std::atomic<float> volume_{1.0f};
  std::atomic<bool> playing_{false};
  bool started_ = false;  // play() and stop() come from one thread at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  std::mutex delegateMutex_;
  AudioPlayerDelegate* delegate_ = nullptr;
  std::thread thread_;
};

}  // namespace

StandInAudioPlayers::StandInAudioPlayers(Clock& clock) : shared_(std::make_shared<Shared>(clock)) {}
StandInAudioPlayers::~StandInAudioPlayers() = default;

std::shared_ptr<AudioPlayer> StandInAudioPlayers::makePlayer(std::vector<std::uint8_t> data) {
  std::unique_ptr<AudioClipDecoder> decoder = AudioClipDecoder::open(std::move(data));
  if (!decoder) return nullptr;
  std::uint64_t id;
  {
    std::lock_guard lock(shared_->mutex);
    // Numbers are given only to clips that opened, so data that cannot be decoded leaves no gap.
    id = ++shared_->made;
  }
  return std::make_shared<SilentAudioPlayer>(shared_, id, std::move(decoder));
}

std::vector<StandInAudioPlayers::Event> StandInAudioPlayers::events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->events;
}

std::uint64_t StandInAudioPlayers::playersMade() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->made;
}

float StandInAudioPlayers::volumeOf(std::uint64_t player) const {
  std::lock_guard lock(shared_->mutex);
  for (auto event = shared_->events.rbegin(); event != shared_->events.rend(); ++event) {
    // The newest volume event counts. Other kinds carry a volume too but are skipped, and an
    // unknown player gives 1.
    if (event->player == player && event->kind == Event::Kind::volume) return event->volume;
  }
  return 1.0f;
}

void StandInAudioPlayers::setRefusePlay(bool refuse) {
  std::lock_guard lock(shared_->mutex);
  shared_->refusePlay = refuse;
}

void StandInAudioPlayers::setDecodeErrorAfter(std::optional<Duration> position) {
  std::lock_guard lock(shared_->mutex);
  shared_->decodeErrorAfter = position;
}

void StandInAudioPlayers::waitUntilIdle() const {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [this] {
    const MonotonicTime now = shared_->clock.now();
    // A waiting time the clock has already reached counts as busy, because that thread is yet to
    // wake and act. With no live threads, this is true at once.
    return std::all_of(shared_->activity.begin(), shared_->activity.end(),
                       [now](const auto& entry) { return entry.second && *entry.second > now; });
  });
}

}  // namespace platform
