/*
 * Records playing streams over one sound server connection and adds their samples into successive
 * runs for the deliver callback. begin() asks for the streams already playing and for news of
 * later ones; each accepted stream gets a queue in monitors_, and mix() drains the queues both
 * when data arrives and on a 20 ms timer. Callbacks run on the connection's loop thread, while
 * begin() and end() take its lock, so the shared maps need no mutex of their own. A refusal to
 * monitor single streams switches for good to one queue for the default sink.
 */
#include "CorvelMacNative/platform/desktop/capture/pulse_system_audio_tap.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "CorvelMacNative/platform/desktop/capture/pulse_connection.h"

namespace platform::desktop {

namespace {

// Sets both the timer's pace and the fragment size asked of the server: 20 ms at 16000 samples a
// second is 320 samples, or 1280 bytes of 32-bit floats.
constexpr pa_usec_t kTick = 20 * PA_USEC_PER_MSEC;
// A stream that has sent nothing for this long no longer holds the mix back.
constexpr pa_usec_t kQuietAfter = 300 * PA_USEC_PER_MSEC;
// A stream that runs ahead keeps at most a second; older samples are dropped.
constexpr std::size_t kMaxBacklog = PulseSystemAudioTap::kSampleRate;
// Every record stream asks for this one format, so the server converts rates and channels and
// mix() only has to add numbers.
constexpr pa_sample_spec kSpec{PA_SAMPLE_FLOAT32LE, PulseSystemAudioTap::kSampleRate, 1};

// One whole line on standard error, written unbuffered as every other message of the program.
void writeErrorLine(const std::string& text) {
  const std::string line = text + "\n";
  // A short write continues from done and an interrupted one is retried; after another error the
  // rest of the line is dropped.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Everything below runs on the sound server's loop thread, or under its lock.
class PulseSystemAudioTap::State {
 public:
  State(std::unique_ptr<PulseConnection> connection, std::set<std::int32_t> excluded, Deliver deliver,
        MonitorOfOneStream monitorOfOneStream)
      : connection_(std::move(connection)),
        excluded_(std::move(excluded)),
        deliver_(std::move(deliver)),
        monitorOfOneStream_(monitorOfOneStream != nullptr ? monitorOfOneStream
                                                          : &pa_stream_set_monitor_stream) {}

  // Subscribes before listing, so a stream that starts between the two requests is still reported;
  // one that shows up in both is caught by the contains() check in sinkInput().
  void begin() {
    PulseConnection::Lock lock(*connection_);
    pa_context_set_subscribe_callback(
        connection_->context(),
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
          static_cast<State*>(self)->changed(type, index);
        },
        this);
    pa_operation* subscribed =
        pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
    if (subscribed != nullptr) pa_operation_unref(subscribed);
    lookAt(pa_context_get_sink_input_info_list(connection_->context(), &State::sinkInput, this));
    lastMix_ = pa_rtclock_now();
    timer_ = pa_context_rttime_new(connection_->context(), lastMix_ + kTick, &State::tick, this);
  }

  // Needs a live connection, since the lock, the context and the timer all belong to it. Replies
  // to lookups may still be on their way, so ended_ makes their handlers return without opening or
  // connecting a stream.
  void end() {
    PulseConnection::Lock lock(*connection_);
    if (timer_ != nullptr) api()->time_free(timer_);
    timer_ = nullptr;
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    for (auto& [index, monitor] : monitors_) close(monitor.stream);
    monitors_.clear();
    ended_ = true;
  }

  std::unique_ptr<PulseConnection> connection_;

 private:
  struct Monitor {
    pa_stream* stream = nullptr;
    std::deque<float> samples;
    pa_usec_t lastData = 0;  // when it last sent samples; 0 never
  };
  // What a stream callback needs: the state and the sink input it monitors (kWhole for the
  // default sink's monitor).
  struct Tag {
    State* state;
    std::uint32_t sinkInput;
  };
  static constexpr std::uint32_t kWhole = PA_INVALID_INDEX;
  struct Lookup {
    State* state;
    std::uint32_t sinkInput;
    pa_buffer_attr attributes;
  };

  pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(connection_->loop()); }

  static void lookAt(pa_operation* operation) {
    // Gives up only the reference to the request; the request goes on and its callback still
    // comes.
    if (operation != nullptr) pa_operation_unref(operation);
  }

  void changed(pa_subscription_event_type_t type, std::uint32_t index) {
    if (ended_ || wholeMonitor_ ||
        (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT)
      return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      remove(index);
    } else if (!monitors_.contains(index)) {
      lookAt(pa_context_get_sink_input_info(connection_->context(), index, &State::sinkInput, this));
    }
  }

  static void sinkInput(pa_context*, const pa_sink_input_info* info, int last, void* self) {
    auto* state = static_cast<State*>(self);
    if (last != 0 || info == nullptr || state->ended_ || state->wholeMonitor_) return;
    if (state->monitors_.contains(info->index)) return;
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    // A stream that names no process cannot be matched against the excluded ones and is therefore
    // monitored.
    if (pid != nullptr && state->excluded_.contains(static_cast<std::int32_t>(std::atol(pid)))) return;
    state->monitor(info->index, info->sink);
  }

  // A monitor of one sink input, recording from its sink's monitor source.
  void monitor(std::uint32_t sinkInput, std::uint32_t sink) {
    pa_stream* stream =
        pa_stream_new(connection_->context(), "CorvelMacNative system audio", &kSpec, nullptr);
    if (stream == nullptr) return;
    // The choice has to be made before the stream connects. After a refusal the stream has no
    // entry in monitors_ yet, so it is released here, not by fallBack().
    if (monitorOfOneStream_(stream, sinkInput) < 0) {
      pa_stream_unref(stream);
      fallBack();
      return;
    }
    monitors_[sinkInput].stream = stream;
    connect(stream, sinkInput, nullptr, sink);
  }

  void connect(pa_stream* stream, std::uint32_t sinkInput, const char* source, std::uint32_t sink) {
    auto* tag = new Tag{this, sinkInput};
    // Tags and lookups are heap objects owned by the state: callbacks use their addresses after
    // this method has returned, and those stay fixed while the vectors grow.
    tags_.emplace_back(tag);
    pa_stream_set_read_callback(stream, &State::readable, tag);
    pa_stream_set_state_callback(stream, &State::streamState, tag);
    pa_buffer_attr attributes;
    // All bits set in a field leaves its value to the server; only fragsize is then chosen here.
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kTick, &kSpec));
    if (source != nullptr) {
      pa_stream_connect_record(stream, source, &attributes, PA_STREAM_ADJUST_LATENCY);
      return;
    }
    // The monitor source of the sink the stream plays on.
    lookups_.push_back(std::make_unique<Lookup>(Lookup{this, sinkInput, attributes}));
    Lookup* lookup = lookups_.back().get();
    lookAt(pa_context_get_sink_info_by_index(
        connection_->context(), sink,
        [](pa_context*, const pa_sink_info* info, int last, void* data) {
          auto* lookup = static_cast<Lookup*>(data);
          if (last != 0) return;
          State* state = lookup->state;
          // The stream may have ended while the reply was on its way, so it is found again by its
          // index instead of being kept as a pointer in the Lookup.
          auto found = state->monitors_.find(lookup->sinkInput);
          if (info == nullptr || state->ended_ || found == state->monitors_.end()) return;
          const std::string source = std::to_string(info->monitor_source);
          if (pa_stream_connect_record(
                  found->second.stream, source.c_str(), &lookup->attributes,
                  static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0)
            state->remove(lookup->sinkInput);
        },
        lookup));
  }

  static void readable(pa_stream* stream, std::size_t, void* data) {
    auto* tag = static_cast<Tag*>(data);
    State* state = tag->state;
    auto found = state->monitors_.find(tag->sinkInput);
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
      if (found != state->monitors_.end()) {
        std::deque<float>& samples = found->second.samples;
        const std::size_t count = size / sizeof(float);
        // A null pointer with a size is a hole in the recording; zeros of the same length keep
        // this stream in time with the others.
        if (bytes == nullptr) {
          samples.insert(samples.end(), count, 0.0f);
        } else {
          const auto* floats = static_cast<const float*>(bytes);
          samples.insert(samples.end(), floats, floats + count);
        }
        while (samples.size() > kMaxBacklog) samples.pop_front();
        found->second.lastData = pa_rtclock_now();
      }
      pa_stream_drop(stream);
    }
    state->mix(pa_rtclock_now());
  }

  // Hands on what every sounding stream has sent: as many samples as the one with the fewest
  // holds, each the sum of the streams' samples. While nothing sounds, silence at the clock's
  // rate keeps the output going.
  void mix(pa_usec_t now) {
    // With 320 samples from one sounding stream and 480 from another, 320 go out and the second
    // keeps 160. A sounding stream with an empty queue makes count 0 and holds everything back
    // until it sends again or passes kQuietAfter; what the others gathered meanwhile, about 4800
    // samples each, then goes out in one run.
    std::size_t count = SIZE_MAX;
    bool sounding = false;
    for (const auto& [index, monitor] : monitors_) {
      if (monitor.lastData == 0 || now - monitor.lastData > kQuietAfter) continue;
      sounding = true;
      count = std::min(count, monitor.samples.size());
    }
    if (!sounding) {
      // Silence fills the time since lastMix_: 20 ms gives 20000 * 16000 / 1000000 = 320 zeros,
      // and a longer gap is cut to one second, 16000 zeros.
      const pa_usec_t since = now > lastMix_ ? now - lastMix_ : 0;
      count = static_cast<std::size_t>(std::min<pa_usec_t>(since, PA_USEC_PER_SEC) * kSampleRate /
                                       PA_USEC_PER_SEC);
      // What quiet streams still hold goes out with the silence.
    }
    if (count == 0 || count == SIZE_MAX) return;
    std::vector<float> out(count, 0.0f);
    for (auto& [index, monitor] : monitors_) {
      std::deque<float>& samples = monitor.samples;
      const std::size_t taken = std::min(samples.size(), count);
      for (std::size_t i = 0; i < taken; ++i) out[i] += samples[i];
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    // Advances by the length of the samples sent, not to now, so a remainder carries over: after
    // 20050 microseconds of silence 320 samples go out and 50 microseconds count towards the next
    // run. A clock ahead of now, or more than a second behind it, starts again from now.
    lastMix_ += static_cast<pa_usec_t>(count) * PA_USEC_PER_SEC / kSampleRate;
    if (lastMix_ > now || now - lastMix_ > PA_USEC_PER_SEC) lastMix_ = now;
    deliver_(std::move(out));
  }

  static void streamState(pa_stream* stream, void* data) {
    auto* tag = static_cast<Tag*>(data);
    if (pa_stream_get_state(stream) != PA_STREAM_FAILED) return;
    State* state = tag->state;
    const int error = pa_context_errno(state->connection_->context());
    // Connecting is answered later, so a server can also refuse single-stream monitoring here.
    // Other failures end just the one stream, and the rest of the mix goes on.
    if (tag->sinkInput != kWhole && (error == PA_ERR_NOTSUPPORTED || error == PA_ERR_NOTIMPLEMENTED)) {
      state->fallBack();
      return;
    }
    state->remove(tag->sinkInput);
  }

  // The server does not monitor single streams: the whole default sink instead.
  void fallBack() {
    // Several streams can be refused one after another, but only the first refusal acts. The flag
    // stays set, which also makes changed() and sinkInput() ignore single streams from then on.
    if (wholeMonitor_) return;
    wholeMonitor_ = true;
    writeErrorLine(
        "System audio: the sound server cannot capture single applications; this program's own sound is "
        "included");
    for (auto& [index, monitor] : monitors_) close(monitor.stream);
    monitors_.clear();
    pa_stream* stream =
        pa_stream_new(connection_->context(), "CorvelMacNative system audio", &kSpec, nullptr);
    if (stream == nullptr) return;
    monitors_[kWhole].stream = stream;
    connect(stream, kWhole, "@DEFAULT_MONITOR@", 0);
  }

  void remove(std::uint32_t sinkInput) {
    auto found = monitors_.find(sinkInput);
    if (found == monitors_.end()) return;
    close(found->second.stream);
    monitors_.erase(found);
  }

  static void close(pa_stream* stream) {
    // The callbacks go first, so that nothing the stream still reports while disconnecting reaches
    // an entry about to be erased.
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  static void tick(pa_mainloop_api*, pa_time_event* event, const timeval*, void* self) {
    auto* state = static_cast<State*>(self);
    const pa_usec_t now = pa_rtclock_now();
    state->mix(now);
    // The event fires once per arming. Counting from now lets ticks drift, but no time is lost,
    // because mix() measures from lastMix_.
    pa_context_rttime_restart(state->connection_->context(), event, now + kTick);
  }

  const std::set<std::int32_t> excluded_;
  const Deliver deliver_;
  const MonitorOfOneStream monitorOfOneStream_;
  std::map<std::uint32_t, Monitor> monitors_;
  std::vector<std::unique_ptr<Tag>> tags_;
  std::vector<std::unique_ptr<Lookup>> lookups_;
  pa_time_event* timer_ = nullptr;
  pa_usec_t lastMix_ = 0;
  bool wholeMonitor_ = false;
  bool ended_ = false;
};

std::unique_ptr<PulseSystemAudioTap> PulseSystemAudioTap::start(std::set<std::int32_t> excludedProcessIds,
                                                                Deliver deliver, std::string& error,
                                                                MonitorOfOneStream monitorOfOneStream) {
  std::unique_ptr<PulseConnection> connection = PulseConnection::open("CorvelMacNative");
  if (!connection) {
    error = "no sound server";
    return nullptr;
  }
  // The state lives on the heap because begin() hands its address to callbacks; moving the pointer
  // into the tap leaves that address unchanged.
  auto state = std::make_unique<State>(std::move(connection), std::move(excludedProcessIds),
                                       std::move(deliver), monitorOfOneStream);
  state->begin();
  return std::unique_ptr<PulseSystemAudioTap>(new PulseSystemAudioTap(std::move(state)));
}

PulseSystemAudioTap::PulseSystemAudioTap(std::unique_ptr<State> state) : state_(std::move(state)) {}

// end() comes first because it needs the connection. Resetting the connection by hand matters
// because it is the state's first member and would otherwise be destroyed last, after the maps and
// tags that its loop's callbacks use.
PulseSystemAudioTap::~PulseSystemAudioTap() {
  state_->end();
  // The connection stops its loop before the state goes.
  state_->connection_.reset();
}

}  // namespace platform::desktop
