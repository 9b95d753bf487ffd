#include "CorvelMacNative/platform/desktop/pulse_clip_players.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "CorvelMacNative/platform/api/audio/audio_clip_decoder.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/platform/desktop/capture/pulse_connection.h"

namespace platform::desktop {

// The connection every audible clip's stream lives on.
struct PulseClipPlayers::Output {
  std::unique_ptr<PulseConnection> connection;
};

namespace {

constexpr int kChannels = 2;
constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
// The server keeps about this much of a clip queued ahead of what it plays.
constexpr pa_usec_t kTargetLatency = 100 * PA_USEC_PER_MSEC;
// Silent clips decode this far ahead of the clock.
constexpr Duration kSilentLead = std::chrono::milliseconds(200);

using OutputFrames = std::chrono::duration<std::int64_t, std::ratio<1, AudioClipDecoder::kOutputRate>>;

pa_cvolume channelVolumes(float volume) {
  pa_cvolume volumes;
  pa_cvolume_set(&volumes, kChannels, pa_sw_volume_from_linear(volume));
  return volumes;
}

// Where a playing clip's samples go: the sound server or nowhere, at the pace it plays them.
class ClipSink {
 public:
  virtual ~ClipSink() = default;
  // Opens the output; false when it cannot play.
  virtual bool open(float volume) = 0;
  // Queues `frames` frames, waiting for room; false when stopped or the output failed.
  virtual bool write(const float* samples, std::int64_t frames) = 0;
  // Waits until everything queued has been played; false when stopped or the output failed.
  virtual bool drain() = 0;
  // Drops what is queued and closes the output. On the player's thread, once.
  virtual void close() = 0;
  virtual void setVolume(float volume) = 0;
  // Makes write() and drain() return false from now on. Any thread.
  virtual void stop() = 0;
  // Whether a false from write() or drain() came from stop().
  virtual bool stopped() const = 0;
};

class PulseSink final : public ClipSink {
 public:
  explicit PulseSink(std::shared_ptr<PulseClipPlayers::Output> output)
      : output_(std::move(output)), connection_(*output_->connection) {}
  ~PulseSink() override { close(); }

  bool open(float volume) override {
    PulseConnection::Lock lock(connection_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, AudioClipDecoder::kOutputRate, kChannels};
    stream_ = pa_stream_new(connection_.context(), "Tessavane", &spec, nullptr);
    if (stream_ == nullptr) return false;
    pa_stream_set_state_callback(stream_, &PulseSink::wake, this);
    pa_stream_set_write_callback(
        stream_, [](pa_stream*, std::size_t, void* self) { wake(nullptr, self); }, this);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    const pa_cvolume volumes = channelVolumes(volume);
    if (pa_stream_connect_playback(stream_, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, &volumes,
                                   nullptr) < 0) {
      return false;
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return true;
      if (!PA_STREAM_IS_GOOD(state)) return false;
      pa_threaded_mainloop_wait(connection_.loop());
    }
  }

  bool write(const float* samples, std::int64_t frames) override {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples);
    std::size_t left = static_cast<std::size_t>(frames) * kFrameBytes;
    PulseConnection::Lock lock(connection_);
    while (left > 0) {
      if (stop_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
      const std::size_t room = pa_stream_writable_size(stream_);
      if (room == static_cast<std::size_t>(-1)) return false;
      // Whole frames only, so that a channel never slips.
      const std::size_t chunk = std::min(left, room - room % kFrameBytes);
      if (chunk == 0) {
        pa_threaded_mainloop_wait(connection_.loop());
        continue;
      }
      if (pa_stream_write(stream_, bytes, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0) return false;
      bytes += chunk;
      left -= chunk;
    }
    return true;
  }

  bool drain() override {
    PulseConnection::Lock lock(connection_);
    if (stop_) return false;
    drained_ = 0;
    pa_operation* operation = pa_stream_drain(
        stream_,
        [](pa_stream*, int success, void* self) {
          static_cast<PulseSink*>(self)->drained_ = success ? 1 : -1;
          wake(nullptr, self);
        },
        this);
    if (operation == nullptr) return false;
    while (drained_ == 0 && !stop_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
      pa_threaded_mainloop_wait(connection_.loop());
    }
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return drained_ == 1 && !stop_;
  }

  void close() override {
    PulseConnection::Lock lock(connection_);
    if (stream_ == nullptr) return;
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
      // Drops what the server still holds, then ends the stream and waits until the server says
      // it is gone, so nothing of the clip sounds after this returns.
      if (pa_operation* flush = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(flush);
      pa_stream_disconnect(stream_);
      while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_threaded_mainloop_wait(connection_.loop());
    }
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  void setVolume(float volume) override {
    PulseConnection::Lock lock(connection_);
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    const pa_cvolume volumes = channelVolumes(volume);
    if (pa_operation* operation = pa_context_set_sink_input_volume(
            connection_.context(), pa_stream_get_index(stream_), &volumes, nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
  }

  void stop() override {
    PulseConnection::Lock lock(connection_);
    stop_ = true;
    connection_.signal();
  }

  bool stopped() const override {
    PulseConnection::Lock lock(connection_);
    return stop_;
  }

 private:
  static void wake(pa_stream*, void* self) { static_cast<PulseSink*>(self)->connection_.signal(); }

  const std::shared_ptr<PulseClipPlayers::Output> output_;
  PulseConnection& connection_;
  pa_stream* stream_ = nullptr;  // the fields below are read and written with the loop locked
  bool stop_ = false;
  int drained_ = 0;  // 1 played out, -1 failed
};

// No sound server: samples are consumed as the clock passes their time.
class SilentSink final : public ClipSink {
 public:
  explicit SilentSink(Clock& clock) : clock_(clock) {}

  bool open(float) override {
    start_ = clock_.now();
    return true;
  }
  bool write(const float*, std::int64_t frames) override {
    written_ += frames;
    return waitUntil(playedBy() - kSilentLead);
  }
  bool drain() override { return waitUntil(playedBy()); }
  void close() override {}
  void setVolume(float) override {}
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
  }
  bool stopped() const override {
    std::lock_guard lock(mutex_);
    return stop_;
  }

 private:
  MonotonicTime playedBy() const {
    return start_ + std::chrono::duration_cast<Duration>(OutputFrames(written_));
  }
  bool waitUntil(MonotonicTime time) {
    std::unique_lock lock(mutex_);
    return !clock_.waitUntil(lock, wake_, time, [this] { return stop_; });
  }

  Clock& clock_;
  MonotonicTime start_{};
  std::int64_t written_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

// A clip whose output fails (the sound server went away) plays on silently on the clock instead,
// so it keeps its length and its events.
class ClipPlayer final : public AudioPlayer {
 public:
  ClipPlayer(std::unique_ptr<AudioClipDecoder> decoder, std::unique_ptr<ClipSink> sink, Clock& clock)
      : decoder_(std::move(decoder)), sink_(std::move(sink)), silent_(std::make_unique<SilentSink>(clock)) {}
  ~ClipPlayer() override { halt(); }

  void setDelegate(AudioPlayerDelegate* delegate) override {
    std::lock_guard lock(delegateMutex_);
    delegate_ = delegate;
  }

  void setVolume(float volume) override {
    volume_ = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
    sink_->setVolume(volume_);
  }
  float volume() const override { return volume_; }

  bool prepareToPlay() override { return true; }

  bool play() override {
    if (started_) return false;
    started_ = true;
    if (sink_->open(volume_)) {
      // A volume set while the stream connected reaches it now.
      sink_->setVolume(volume_);
    } else {
      sink_->close();
      silent_->open(volume_);
      silentFromStart_ = true;
    }
    playing_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() override { halt(); }

  bool isPlaying() const override { return playing_; }

 private:
  void halt() {
    sink_->stop();
    silent_->stop();
    if (thread_.joinable()) thread_.join();
    sink_->close();
    playing_ = false;
  }

  void run() {
    setCurrentThreadName("clip-player");
    ClipSink* output = silentFromStart_ ? silent_.get() : sink_.get();
    // The output failed, not stopped: the rest of the clip goes to the silent output from now.
    const auto failedOver = [&] {
      if (output == silent_.get() || sink_->stopped()) return false;
      output = silent_.get();
      return silent_->open(volume_);
    };
    AudioClipDecoder::Stretch stretch;
    bool outputGood = true;
    for (;;) {
      stretch = decoder_->next();
      if (stretch.kind != AudioClipDecoder::Stretch::Kind::audio) break;
      if (!output->write(decoder_->samples(), stretch.frames) &&
          !(failedOver() && output->write(decoder_->samples(), stretch.frames))) {
        outputGood = false;
        break;
      }
    }
    // The output plays what was decoded before the end or the damage.
    if (outputGood) outputGood = output->drain() || (failedOver() && output->drain());
    if (sink_->stopped() || silent_->stopped()) return;  // stop() reports nothing
    sink_->close();
    playing_ = false;
    std::lock_guard lock(delegateMutex_);
    if (delegate_ == nullptr) return;
    if (outputGood && stretch.kind == AudioClipDecoder::Stretch::Kind::error) {
      delegate_->audioPlayerDecodeErrorDidOccur(*this, stretch.error);
    } else {
      delegate_->audioPlayerDidFinishPlaying(*this, outputGood);
    }
  }

  const std::unique_ptr<AudioClipDecoder> decoder_;
  const std::unique_ptr<ClipSink> sink_;
  const std::unique_ptr<ClipSink> silent_;
  bool silentFromStart_ = false;  // the sink could not open: the whole clip plays silently
  std::atomic<float> volume_{1.0f};
  std::atomic<bool> playing_{false};
  bool started_ = false;  // play() and stop() come from one thread at a time
  std::mutex delegateMutex_;
  AudioPlayerDelegate* delegate_ = nullptr;
  std::thread thread_;
};

}  // namespace

PulseClipPlayers::PulseClipPlayers(Clock& clock) : PulseClipPlayers(clock, std::cerr) {}
PulseClipPlayers::PulseClipPlayers(Clock& clock, std::ostream& log) : clock_(clock), log_(log) {}
PulseClipPlayers::~PulseClipPlayers() = default;

std::shared_ptr<AudioPlayer> PulseClipPlayers::makePlayer(std::vector<std::uint8_t> data) {
  std::unique_ptr<AudioClipDecoder> decoder = AudioClipDecoder::open(std::move(data));
  if (!decoder) return nullptr;
  if (!asked_) {
    asked_ = true;
    if (std::unique_ptr<PulseConnection> connection = PulseConnection::open("Tessavane")) {
      output_ = std::make_shared<Output>(Output{std::move(connection)});
    } else {
      log_ << "speech clips: no sound server answers; clips play silently" << std::endl;
    }
  }
  std::unique_ptr<ClipSink> sink;
  if (output_) {
    sink = std::make_unique<PulseSink>(output_);
  } else {
    sink = std::make_unique<SilentSink>(clock_);
  }
  return std::make_shared<ClipPlayer>(std::move(decoder), std::move(sink), clock_);
}

bool PulseClipPlayers::audible() const { return output_ != nullptr; }

AudioPlayerFactory& desktopAudioPlayers() {
  static PulseClipPlayers players;
  return players;
}

}  // namespace platform::desktop
