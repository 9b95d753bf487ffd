/*
 * Lists the sound server's sources as microphones and records from them. Each listing uses a
 * short-lived connection, while each recording keeps one of its own, and thus its own loop thread.
 * A microphone is a snapshot of its entry at listing time, and its source name is what a recording
 * later connects to. The output's audio settings fix the sample format when the device is opened,
 * and the pieces then go from the read callback straight into the sink.
 */
#include "CorvelMacNative/platform/desktop/capture/pulse_microphones.h"

#include <cstring>
#include <mutex>

#include "CorvelMacNative/platform/desktop/capture/pulse_connection.h"

namespace platform::desktop {

namespace {

struct SourceEntry {
  std::string name, description;
  bool internal = false;
};

struct Listing {
  std::vector<SourceEntry> sources;
  std::string defaultSource;
};

// Every source that is no sink's monitor, and the server's default source.
std::optional<Listing> listSources() {
  std::unique_ptr<PulseConnection> connection = PulseConnection::open("CorvelMacNative");
  if (!connection) return std::nullopt;
  // Handed to both callbacks by address. It stays valid because await() does not return before
  // each operation has ended.
  struct Context {
    PulseConnection* connection;
    Listing listing;
  } context{connection.get(), {}};
  PulseConnection::Lock lock(*connection);
  // The callback runs once for each source and then once more with last set, at the end or on an
  // error; that final call wakes await().
  connection->await(pa_context_get_source_info_list(
      connection->context(),
      [](pa_context*, const pa_source_info* info, int last, void* data) {
        auto* context = static_cast<Context*>(data);
        if (last != 0 || info == nullptr) {
          context->connection->signal();
          return;
        }
        // A monitor source plays back what a sink puts out, so it is no microphone.
        if (info->monitor_of_sink != PA_INVALID_INDEX) return;
        const char* formFactor = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
        context->listing.sources.push_back(
            {info->name ? info->name : "", info->description ? info->description : "",
             formFactor != nullptr && std::strcmp(formFactor, "internal") == 0});
      },
      &context));
  // If this query brings no name, defaultSource stays empty and the sources found are still
  // returned.
  connection->await(pa_context_get_server_info(
      connection->context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* context = static_cast<Context*>(data);
        if (info != nullptr && info->default_source_name != nullptr)
          context->listing.defaultSource = info->default_source_name;
        context->connection->signal();
      },
      &context));
  return std::move(context.listing);
}

// A record stream of one source, delivering each piece the server hands over.
class PulseRecording final : public OpenedDevice {
 public:
  PulseRecording(std::unique_ptr<PulseConnection> connection, std::string source, pa_sample_spec spec)
      : connection_(std::move(connection)), source_(std::move(source)), spec_(spec) {}
  ~PulseRecording() override { stop(); }

  void start(CaptureSink sink) override {
    PulseConnection::Lock lock(*connection_);
    // A second start is ignored until stop() has released the stream, also after a connect that
    // failed.
    if (stream_ != nullptr) return;
    sink_ = std::move(sink);
    stream_ = pa_stream_new(connection_->context(), "CorvelMacNative capture", &spec_, nullptr);
    if (stream_ == nullptr) {
      failed("cannot make a record stream");
      return;
    }
    // Both callbacks are set before connecting, so that no early data or failure goes unnoticed.
    pa_stream_set_read_callback(
        stream_, [](pa_stream*, std::size_t, void* self) { static_cast<PulseRecording*>(self)->read(); },
        this);
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream* stream, void* self) {
          if (pa_stream_get_state(stream) == PA_STREAM_FAILED)
            static_cast<PulseRecording*>(self)->failed("stream failed");
        },
        this);
    pa_buffer_attr attributes;
    // All bits set means "let the server choose" for each field; only the fragment size is then
    // filled in.
    std::memset(&attributes, 0xff, sizeof attributes);
    // Pieces of about 10 ms.
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec_));
    if (pa_stream_connect_record(stream_, source_.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0)
      failed("cannot record");
  }

  void stop() override {
    // Callbacks run under this lock, so none is in progress here, and with both removed none
    // follows: the sink is quiet once this returns. A repeated call, as from the destructor after
    // a session's stop, finds no stream and does nothing.
    PulseConnection::Lock lock(*connection_);
    if (stream_ == nullptr) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

 private:
  // On the loop's thread, locked.
  void read() {
    const void* data = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(stream_) > 0) {
      if (pa_stream_peek(stream_, &data, &size) < 0) return;
      // Nothing was buffered, so there is no piece to drop either.
      if (size == 0) return;
      // A hole (data null) is silence of that length.
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(size, 0);
      if (data != nullptr) std::memcpy(bytes->data(), data, size);
      // The peeked memory is valid only until the drop, hence the copy first. A hole has to be
      // dropped as well, or the next peek would return it again.
      pa_stream_drop(stream_);
      auto sample = std::make_shared<SampleBuffer>();
      sample->dataBuffer = std::move(bytes);
      // Runs with the loop locked, so a sink that blocks holds up the whole connection.
      sink_.deliver(std::move(sample));
    }
  }
  void failed(const char* what) {
    // Read at once, before another call on the context can replace the error.
    const int error = pa_context_errno(connection_->context());
    if (sink_.runtimeError) sink_.runtimeError({source_ + ": " + what + ": " + pa_strerror(error), error});
  }

  std::unique_ptr<PulseConnection> connection_;
  const std::string source_;
  const pa_sample_spec spec_;
  pa_stream* stream_ = nullptr;
  CaptureSink sink_;
};

class PulseMicrophone final : public DesktopCaptureDevice {
 public:
  explicit PulseMicrophone(SourceEntry entry) : entry_(std::move(entry)) {}

  std::string uniqueID() const override { return entry_.name; }
  std::string localizedName() const override { return entry_.description; }
  std::string deviceType() const override {
    // A source that states no form factor counts as external.
    return entry_.internal ? kDeviceTypeBuiltInMicrophone : kDeviceTypeExternal;
  }
  MediaType mediaType() const override { return MediaType::audio; }
  // A microphone offers no formats to choose from, so the configuration calls below succeed or do
  // nothing.
  std::vector<CaptureDeviceFormat> formats() const override { return {}; }
  CaptureDeviceFormat activeFormat() const override { return {}; }
  bool lockForConfiguration() override { return true; }
  void unlockForConfiguration() override {}
  void setActiveFormat(std::size_t) override {}
  void setActiveVideoMinFrameDuration(MediaTime) override {}
  void setActiveVideoMaxFrameDuration(MediaTime) override {}

  std::unique_ptr<OpenedDevice> open(const AudioDataOutputSettings& settings) override {
    pa_sample_spec spec{};
    // The ranges are checked before the casts below, which would otherwise wrap: 257 channels
    // would become 1 in eight bits.
    if (settings.formatId != fourCharCode("lpcm") || settings.isNonInterleaved || settings.sampleRate < 1 ||
        settings.sampleRate > PA_RATE_MAX || settings.numberOfChannels < 1 ||
        settings.numberOfChannels > static_cast<int>(PA_CHANNELS_MAX))
      return nullptr;
    // Two layouts are accepted, 32-bit float and 16-bit integer, in either byte order; 24-bit
    // integer, for example, gives null.
    if (settings.isFloat && settings.bitDepth == 32) {
      spec.format = settings.isBigEndian ? PA_SAMPLE_FLOAT32BE : PA_SAMPLE_FLOAT32LE;
    } else if (!settings.isFloat && settings.bitDepth == 16) {
      spec.format = settings.isBigEndian ? PA_SAMPLE_S16BE : PA_SAMPLE_S16LE;
    } else {
      return nullptr;
    }
    spec.rate = static_cast<std::uint32_t>(settings.sampleRate);
    spec.channels = static_cast<std::uint8_t>(settings.numberOfChannels);
    std::unique_ptr<PulseConnection> connection = PulseConnection::open("CorvelMacNative");
    if (!connection) return nullptr;
    return std::make_unique<PulseRecording>(std::move(connection), entry_.name, spec);
  }

 private:
  const SourceEntry entry_;
};

}  // namespace

std::vector<std::shared_ptr<DesktopCaptureDevice>> PulseMicrophones::devices() {
  std::vector<std::shared_ptr<DesktopCaptureDevice>> found;
  if (std::optional<Listing> listing = listSources()) {
    for (SourceEntry& entry : listing->sources)
      found.push_back(std::make_shared<PulseMicrophone>(std::move(entry)));
  }
  return found;
}

// The server's default may be a monitor, which the listing leaves out. No entry matches then, and
// the first source listed stands in for it.
std::shared_ptr<DesktopCaptureDevice> PulseMicrophones::defaultDevice() {
  std::optional<Listing> listing = listSources();
  if (!listing || listing->sources.empty()) return nullptr;
  for (SourceEntry& entry : listing->sources) {
    if (entry.name == listing->defaultSource) return std::make_shared<PulseMicrophone>(std::move(entry));
  }
  return std::make_shared<PulseMicrophone>(std::move(listing->sources.front()));
}

}  // namespace platform::desktop
