/*
 * Turns the "cameras" and "audioInputs" sections of a scene into capture devices, and runs
 * sessions that play scripted frames or sound from them. Parsing checks the JSON and throws
 * SceneError with the path of the bad value, so the devices start from ranges already checked.
 * Devices and sessions share the owner's mutex, which guards device settings, journals and the
 * recorded output details. A session needs its input first, then its output, then startRunning.
 * From there a chain of delayed calls on the owner's queue times each buffer and hands it to the
 * output's queue, where the delegate is called.
 */
#include "CorvelMacNative/platform/standin/scene_capture_devices.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "CorvelMacNative/platform/api/capture/wav_file.h"

namespace platform {

namespace {

// Integer division gives 33,333,333 ns. frameIntervalLocked uses it when neither the client nor
// the active format supplies a positive period.
constexpr Duration kFallbackFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
constexpr Duration kAudioInterval = std::chrono::milliseconds(10);
constexpr std::size_t kAudioFramesPerBuffer = 480;  // 10 ms at 48 kHz

// The length is counted in bytes, so a character that takes several bytes in UTF-8 counts more
// than once. The array has a fifth element for the terminating zero.
std::uint32_t codeOf(const nlohmann::json& object, const char* key, const char* fallback,
                     const std::string& path) {
  const std::string text = sceneText(object, key, fallback, path);
  if (text.size() != 4) throw SceneError(path + "." + key + ": expected four characters");
  char code[5] = {text[0], text[1], text[2], text[3], 0};
  return fourCharCode(code);
}

// A duration written [value, timescale]; the fallback when absent.
MediaTime duration(const nlohmann::json& object, const char* key, MediaTime fallback,
                   const std::string& path) {
  const nlohmann::json* value = sceneMember(object, key);
  if (value == nullptr) return fallback;
  // The type and size tests must stay ahead of the reads, since they short-circuit before an
  // element of the wrong kind is fetched. The upper bound makes the narrowing to 32 bits lossless.
  // The value itself may be zero or negative; frameIntervalLocked replaces such a period with the
  // fallback. For example, [1001, 30000] is accepted as 1001/30000 s.
  if (!value->is_array() || value->size() != 2 || !(*value)[0].is_number_integer() ||
      !(*value)[1].is_number_integer() || (*value)[1].get<std::int64_t>() < 1 ||
      (*value)[1].get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
    throw SceneError(path + "." + key + ": expected [value, timescale] with a timescale above 0");
  }
  return {(*value)[0].get<std::int64_t>(), static_cast<std::int32_t>((*value)[1].get<std::int64_t>())};
}

// 1 / rate as a rational time (the rate rounded to a whole timescale); invalid for no rate.
MediaTime periodOf(double rate) {
  // The negated comparison also turns away NaN, and the upper limit keeps the rounded rate within
  // 32 bits. A rate of 29.97 becomes 1/30, while 0.5 gives the invalid time.
  if (!(rate >= 1) || rate > 1e6) return {};
  return {1, static_cast<std::int32_t>(std::lround(rate))};
}

CaptureDeviceFormat parseFormat(const nlohmann::json& entry, const std::string& path) {
  if (!entry.is_object()) throw SceneError(path + ": expected an object");
  CaptureDeviceFormat format;
  format.mediaType = codeOf(entry, "mediaType", "vide", path);
  format.mediaSubtype = codeOf(entry, "code", "420v", path);
  // Width and height may be as low as -1, so code that uses a format's size must cope with values
  // that are not positive, as nextFrame does when it works out a row size.
  format.width = static_cast<std::int32_t>(sceneWholeNumber(entry, "width", 1920, -1, kMaxBitmapSide, path));
  format.height =
      static_cast<std::int32_t>(sceneWholeNumber(entry, "height", 1080, -1, kMaxBitmapSide, path));
  if (const nlohmann::json* ranges = sceneMember(entry, "ranges")) {
    if (!ranges->is_array()) throw SceneError(path + ".ranges: expected a list");
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      const std::string at = path + ".ranges[" + std::to_string(i) + "]";
      const nlohmann::json& item = (*ranges)[i];
      if (!item.is_object()) throw SceneError(at + ": expected an object");
      FrameRateRange range;
      range.minFrameRate = sceneNumber(item, "minFps", 30, at);
      // The maximum defaults to the minimum, so {"minFps": 24} describes a fixed rate of 24.
      range.maxFrameRate = sceneNumber(item, "maxFps", range.minFrameRate, at);
      // Durations are the inverse of rates, so the shortest duration comes from the highest rate:
      // 15 to 60 frames per second gives 1/60 as the minimum and 1/15 as the maximum. An explicit
      // [value, timescale] overrides this.
      range.minFrameDuration = duration(item, "minDuration", periodOf(range.maxFrameRate), at);
      range.maxFrameDuration = duration(item, "maxDuration", periodOf(range.minFrameRate), at);
      format.videoSupportedFrameRateRanges.push_back(range);
    }
  }
  return format;
}

// The built-in types are accepted only for their own kind of media, so "builtInMicrophone" on a
// camera is an error. "external" and "other" are allowed for both.
std::string deviceTypeOf(const nlohmann::json& entry, MediaType mediaType, const std::string& path) {
  const std::string text = sceneText(entry, "type", "external", path);
  if (text == "external") return kDeviceTypeExternal;
  if (text == "other") return "other";
  if (mediaType == MediaType::video && text == "builtInWideAngleCamera")
    return kDeviceTypeBuiltInWideAngleCamera;
  if (mediaType == MediaType::audio && text == "builtInMicrophone") return kDeviceTypeBuiltInMicrophone;
  throw SceneError(path + ".type: unknown value \"" + text + "\"");
}

SceneCaptureDevice parseDevice(const nlohmann::json& entry, MediaType mediaType, const std::string& path) {
  if (!entry.is_object()) throw SceneError(path + ": expected an object");
  SceneCaptureDevice device;
  device.mediaType = mediaType;
  device.uniqueID = sceneText(entry, "id", "", path);
  device.name = sceneText(entry, "name", "", path);
  device.deviceType = deviceTypeOf(entry, mediaType, path);
  device.isDefault = sceneBool(entry, "default", false, path);
  device.lockFails = sceneBool(entry, "lockFails", false, path);
  device.inputRefused = sceneBool(entry, "inputRefused", false, path);
  device.outputRefused = sceneBool(entry, "outputRefused", false, path);
  if (const nlohmann::json* formats = sceneMember(entry, "formats")) {
    if (!formats->is_array()) throw SceneError(path + ".formats: expected a list");
    for (std::size_t i = 0; i < formats->size(); ++i)
      device.formats.push_back(parseFormat((*formats)[i], path + ".formats[" + std::to_string(i) + "]"));
  }
  // The formats have to be read before this point because the index is checked against their
  // count. With three formats 0 to 2 is allowed; with none the upper bound is held at 0, and
  // activeFormatLocked then returns a default format.
  const auto formatCount = static_cast<std::int64_t>(device.formats.size());
  device.activeFormat = static_cast<std::size_t>(
      sceneWholeNumber(entry, "activeFormat", 0, 0, std::max<std::int64_t>(0, formatCount - 1), path));
  if (const nlohmann::json* tone = sceneMember(entry, "tone")) {
    if (!tone->is_object()) throw SceneError(path + ".tone: expected an object");
    device.toneHz = sceneNumber(*tone, "hz", 440, path + ".tone");
    // Both ends are excluded, and the negated form rejects NaN too. 24000 is half the 48 kHz
    // sample rate, above which a tone could not be represented.
    if (!(device.toneHz > 0 && device.toneHz < 24000))
      throw SceneError(path + ".tone.hz: expected 0 to 24000");
  }
  // The layout is checked strictly because nextAudio cuts the raw bytes into buffers without
  // converting them; format tag 1 is plain PCM. When a device has both a sound and a tone,
  // nextAudio plays the sound.
  if (entry.contains("wav")) {
    const std::string file = sceneText(entry, "wav", "", path);
    std::optional<WavSound> wav = readWavFile(file);
    if (!wav || wav->formatTag != 1 || wav->channels != 2 || wav->sampleRate != 48000 ||
        wav->bitsPerSample != 16)
      throw SceneError(path + ".wav: expected a 48 kHz stereo 16-bit WAV file: " + file);
    device.sound = std::make_shared<const std::vector<std::uint8_t>>(std::move(wav->data));
  }
  if (const nlohmann::json* frames = sceneMember(entry, "frames")) {
    const std::string at = path + ".frames";
    if (!frames->is_object()) throw SceneError(at + ": expected an object");
    // The optionals stay empty when a key is absent, which differs from a number: no count means
    // frames without end, while a count of 0 means none. A missing width or height falls back to
    // the active format's.
    if (frames->contains("count"))
      device.frameCount = static_cast<std::uint64_t>(sceneWholeNumber(*frames, "count", 0, 0, INT32_MAX, at));
    if (frames->contains("width"))
      device.frameWidth = static_cast<int>(sceneWholeNumber(*frames, "width", 1, 1, kMaxBitmapSide, at));
    if (frames->contains("height"))
      device.frameHeight = static_cast<int>(sceneWholeNumber(*frames, "height", 1, 1, kMaxBitmapSide, at));
    device.unconvertibleFrames =
        static_cast<std::uint64_t>(sceneWholeNumber(*frames, "unconvertible", 0, 0, INT32_MAX, at));
    if (const nlohmann::json* errors = sceneMember(*frames, "runtimeErrors")) {
      if (!errors->is_array()) throw SceneError(at + ".runtimeErrors: expected a list");
      for (std::size_t i = 0; i < errors->size(); ++i) {
        const std::string item = at + ".runtimeErrors[" + std::to_string(i) + "]";
        if (!(*errors)[i].is_object()) throw SceneError(item + ": expected an object");
        SceneRuntimeError error;
        error.afterFrame =
            static_cast<std::uint64_t>(sceneWholeNumber((*errors)[i], "afterFrame", 0, 0, INT32_MAX, item));
        error.error.code = sceneWholeNumber((*errors)[i], "code", 0, INT32_MIN, INT32_MAX, item);
        error.error.localizedDescription = sceneText((*errors)[i], "text", "", item);
        device.runtimeErrors.push_back(std::move(error));
      }
    }
  }
  return device;
}

std::string timeText(const MediaTime& time) {
  return std::to_string(time.value) + "/" + std::to_string(time.timescale);
}

// Frame n at width x height: every pixel holds n (see scriptedFramePixel).
std::shared_ptr<PixelBuffer> scriptedFrame(int width, int height, std::uint64_t number) {
  // Rows are asked for at four bytes per pixel without padding, which lets the loop below fill the
  // buffer in steps of four. A failed allocation is passed on as null.
  std::shared_ptr<PixelBuffer> frame = PixelBuffer::make(width, height, 4 * static_cast<std::size_t>(width));
  if (!frame) return nullptr;
  const std::uint32_t pixel = scriptedFramePixel(number);
  // The bytes are laid out lowest first whatever the byte order of the host. Frame 258 has the
  // pixel 0xFF000102 and is stored as 02 01 00 FF.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(pixel), static_cast<std::uint8_t>(pixel >> 8),
                                 static_cast<std::uint8_t>(pixel >> 16),
                                 static_cast<std::uint8_t>(pixel >> 24)};
  std::uint8_t* out = frame->mutableBaseAddress();
  const std::size_t total = frame->bytesPerRow() * static_cast<std::size_t>(height);
  for (std::size_t i = 0; i < total; i += 4) std::copy(bytes, bytes + 4, out + i);
  return frame;
}

}  // namespace

// An invalid time sorts below a valid one, and two invalid times are equal. Valid times are
// cross-multiplied, which keeps the order because both timescales are positive, and 128 bits hold
// the product without overflow. For 1/30 against 1001/30000 it compares 30000 with 30030 and
// returns -1.
int MediaTime::compare(const MediaTime& a, const MediaTime& b) {
  const bool aValid = a.timescale > 0, bValid = b.timescale > 0;
  if (!aValid || !bValid) return aValid == bValid ? 0 : (aValid ? 1 : -1);
  const __int128 left = static_cast<__int128>(a.value) * b.timescale;
  const __int128 right = static_cast<__int128>(b.value) * a.timescale;
  return left < right ? -1 : (left > right ? 1 : 0);
}

// The low 24 bits carry the frame number and the top byte is fixed at FF, so frame 1 gives
// 0xFF000001. The values repeat after 16,777,216 frames.
std::uint32_t scriptedFramePixel(std::uint64_t frameNumber) {
  return static_cast<std::uint32_t>(frameNumber & 0xFFFFFF) | 0xFF000000u;
}

// Cameras come before audio inputs, each in the order of the scene. That order matters later: find
// and defaultDevice settle ties by taking the first. A missing section adds nothing, while one bad
// entry throws and no list is returned.
std::vector<SceneCaptureDevice> SceneCaptureDevice::fromScene(const Scene& scene) {
  std::vector<SceneCaptureDevice> devices;
  for (const auto& [key, mediaType] :
       {std::pair{"cameras", MediaType::video}, std::pair{"audioInputs", MediaType::audio}}) {
    const nlohmann::json* list = sceneMember(scene.document, key);
    if (list == nullptr) continue;
    if (!list->is_array()) throw SceneError(std::string(key) + ": expected a list");
    for (std::size_t i = 0; i < list->size(); ++i)
      devices.push_back(parseDevice((*list)[i], mediaType, std::string(key) + "[" + std::to_string(i) + "]"));
  }
  return devices;
}

// One device: the scene's description plus what clients changed. Its state is guarded by the
// owner's mutex.
class SceneCaptureDevices::Device final : public CaptureDevice {
 public:
  // The owner is kept by reference and its mutex is used by later calls, so it must outlive the
  // device, including copies of the pointer held by clients.
  Device(SceneCaptureDevices& owner, SceneCaptureDevice scene) : owner_(owner), scene_(std::move(scene)) {}

  std::string uniqueID() const override { return scene_.uniqueID; }
  std::string localizedName() const override { return scene_.name; }
  // The scene has one word for external devices; before system 14 it is reported under the older
  // raw name.
  std::string deviceType() const override {
    if (scene_.deviceType == kDeviceTypeExternal && owner_.osVersion_.major < 14)
      return kDeviceTypeExternalUnknown;
    return scene_.deviceType;
  }
  std::vector<CaptureDeviceFormat> formats() const override { return scene_.formats; }
  CaptureDeviceFormat activeFormat() const override {
    std::lock_guard lock(owner_.mutex_);
    return activeFormatLocked();
  }
  // The lock is a single flag, not a count, so one unlock ends it however many times it was taken.
  // A refused attempt is journaled too.
  bool lockForConfiguration() override {
    std::lock_guard lock(owner_.mutex_);
    if (scene_.lockFails) {
      journal_.push_back("lockFailed");
      return false;
    }
    locked_ = true;
    journal_.push_back("lock");
    return true;
  }
  void unlockForConfiguration() override {
    std::lock_guard lock(owner_.mutex_);
    locked_ = false;
    journal_.push_back("unlock");
  }
  void setActiveFormat(std::size_t formatIndex) override {
    std::lock_guard lock(owner_.mutex_);
    // A change without the lock, or with an index past the end, is ignored and leaves no journal
    // entry, so the journal shows only changes that took effect. minDuration_ is left as it was,
    // so a frame duration set earlier still decides the rate after a change of format.
    if (!locked_ || formatIndex >= scene_.formats.size()) return;
    active_ = formatIndex;
    journal_.push_back("format " + std::to_string(formatIndex));
  }
  // The time is stored unchecked. nextFrame asks for the interval at each step, so a new value
  // affects a running session without a restart.
  void setActiveVideoMinFrameDuration(MediaTime time) override {
    std::lock_guard lock(owner_.mutex_);
    if (!locked_) return;
    minDuration_ = time;
    journal_.push_back("minDuration " + timeText(time));
  }
  // This value is only recorded and journaled; frameIntervalLocked works from the minimum duration
  // alone.
  void setActiveVideoMaxFrameDuration(MediaTime time) override {
    std::lock_guard lock(owner_.mutex_);
    if (!locked_) return;
    maxDuration_ = time;
    journal_.push_back("maxDuration " + timeText(time));
  }

  // The stored type is compared here, not the one deviceType() reports. On system 13 a search for
  // kDeviceTypeExternal alone therefore finds no external device, while kDeviceTypeExternalUnknown
  // finds it on either version. An empty list of types matches nothing.
  bool matches(const std::vector<std::string>& types, MediaType mediaType) const {
    if (scene_.mediaType != mediaType) return false;
    for (const std::string& type : types) {
      if (scene_.deviceType == kDeviceTypeExternal) {
        // The generic external type exists from system 14 on; the older raw name on both.
        if (type == kDeviceTypeExternalUnknown ||
            (type == kDeviceTypeExternal && owner_.osVersion_.major >= 14))
          return true;
      } else if (type == scene_.deviceType) {
        return true;
      }
    }
    return false;
  }

  // Called with the owner's mutex held.
  CaptureDeviceFormat activeFormatLocked() const {
    if (active_ < scene_.formats.size()) return scene_.formats[active_];
    return {};
  }
  // The client's minimum duration comes first, then that of the active format's first range, then
  // the fallback. A period of 1001/30000 gives about 33.37 ms.
  Duration frameIntervalLocked() const {
    MediaTime period = minDuration_;
    if (period.timescale <= 0) {
      const CaptureDeviceFormat format = activeFormatLocked();
      if (!format.videoSupportedFrameRateRanges.empty())
        period = format.videoSupportedFrameRateRanges.front().minFrameDuration;
    }
    // A zero or negative period must not get through, since nextFrame would then reschedule itself
    // with no delay.
    if (period.timescale <= 0 || period.value <= 0) return kFallbackFrameInterval;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
        static_cast<double>(period.value) / static_cast<double>(period.timescale)));
  }

  SceneCaptureDevices& owner_;
  // Being const, the description can be read without the mutex, as the simple getters and the
  // session do. It must stay declared ahead of active_, whose initializer reads it.
  const SceneCaptureDevice scene_;
  std::size_t active_ = scene_.activeFormat;
  // An invalid time here means the client has not set a usable duration.
  MediaTime minDuration_, maxDuration_;
  bool locked_ = false;
  std::vector<std::string> journal_;
};

// One session. Frames are timed on the owner's queue and made and delivered on the output's
// queue; a frame that comes while the delegate is still busy with the last one is dropped when
// the output discards late frames. Deliveries hold only the delegate (weakly) and their shared
// counters, so the session and the output queue it keeps are never released on that queue.
class SceneCaptureDevices::Session final : public CaptureSession,
                                           public std::enable_shared_from_this<Session> {
 public:
  explicit Session(SceneCaptureDevices& owner) : owner_(owner) {}
  // Deliveries still queued share the state and see the flag, so they skip the delegate after the
  // session is gone.
  ~Session() override { state_->running.store(false); }

  // Configuration is not batched: inputs and outputs take effect as soon as they are added, so
  // these two have nothing to do.
  void beginConfiguration() override {}
  void commitConfiguration() override {}

  bool addDeviceInput(const std::shared_ptr<CaptureDevice>& device) override {
    // The cast refuses null and devices of another implementation. A session takes one input for
    // its whole life.
    auto own = std::dynamic_pointer_cast<Device>(device);
    if (!own || own->scene_.inputRefused || device_) return false;
    device_ = std::move(own);
    return true;
  }

  bool addVideoDataOutput(const VideoDataOutputSettings& settings,
                          std::weak_ptr<SampleBufferDelegate> delegate,
                          std::shared_ptr<Queue> queue) override {
    // addOutput has to run before the queue is moved away below, and a refusal leaves the session
    // unchanged.
    if (!addOutput(queue, MediaType::video)) return false;
    discardsLate_ = settings.alwaysDiscardsLateVideoFrames;
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
    return true;
  }

  bool addAudioDataOutput(const AudioDataOutputSettings& settings,
                          std::weak_ptr<SampleBufferDelegate> delegate,
                          std::shared_ptr<Queue> queue) override {
    if (!addOutput(queue, MediaType::audio)) return false;
    {
      std::lock_guard lock(owner_.mutex_);
      owner_.audioOutputSettings_.push_back(settings);
    }
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
    return true;
  }

  void setRuntimeErrorObserver(std::function<void(const SessionRuntimeError&)> observer) override {
    std::lock_guard lock(state_->mutex);
    state_->observer = std::move(observer);
  }

  // The call is journaled before the running check, so repeated starts show up although they do
  // nothing more. "start locked" records that the client still held the configuration lock.
  void startRunning() override {
    if (!device_) return;
    {
      std::lock_guard lock(owner_.mutex_);
      device_->journal_.push_back(device_->locked_ ? "start locked" : "start");
    }
    // The exchange lets only the call that changes the flag begin a chain; a second chain
    // alongside the first would double the rate.
    if (state_->running.exchange(true)) return;
    if (!queue_) return;
    if (device_->scene_.mediaType == MediaType::video) {
      scheduleFrame(Duration::zero());
    } else {
      scheduleAudio(Duration::zero());
    }
  }

  void stopRunning() override {
    if (!device_) return;
    // This does not wait for the output queue. Deliveries that have not yet tested the flag come
    // to nothing, while one already past the test runs to its end. The counters are kept, so a
    // later start carries on from the same position.
    state_->running.store(false);
    std::lock_guard lock(owner_.mutex_);
    device_->journal_.push_back("stop");
  }

 private:
  // Shared with the queued deliveries so that it can outlive the session. The mutex guards only
  // the observer. The two plain counters rely on each being touched from one queue that runs its
  // blocks one at a time.
  struct State {
    std::atomic<bool> running{false};
    std::atomic<bool> busy{false};
    std::uint64_t timed = 0;      // frames (video) or bytes (audio) timed so far (owner's queue)
    std::uint64_t delivered = 0;  // frames handed to the delegate (output queue)
    std::mutex mutex;
    std::function<void(const SessionRuntimeError&)> observer;
  };

  // The input must already be present and of the same media type, and a set queue_ marks the one
  // output a session may have. A queue that is not a SerialQueue is still recorded, without a
  // label, so the list keeps one entry per accepted output.
  bool addOutput(const std::shared_ptr<Queue>& queue, MediaType mediaType) {
    if (!queue || !device_ || queue_ || device_->scene_.outputRefused ||
        device_->scene_.mediaType != mediaType)
      return false;
    const auto* serial = dynamic_cast<const SerialQueue*>(queue.get());
    std::lock_guard lock(owner_.mutex_);
    owner_.outputQueueLabels_.push_back(serial != nullptr ? serial->label() : std::string());
    return true;
  }

  void scheduleFrame(Duration delay) {
    // The pending call holds the session weakly, so a client that drops its session also ends the
    // chain. The strong pointer taken inside keeps it alive while the step runs.
    std::weak_ptr<Session> weak = weak_from_this();
    owner_.queue_.asyncAfter(delay, [weak] {
      if (std::shared_ptr<Session> self = weak.lock()) self->nextFrame();
    });
  }

  void scheduleAudio(Duration delay) {
    std::weak_ptr<Session> weak = weak_from_this();
    owner_.queue_.asyncAfter(delay, [weak] {
      if (std::shared_ptr<Session> self = weak.lock()) self->nextAudio();
    });
  }

  // Runs on the owner's queue: the next 10 ms of the tone, or of the sound until it is used up.
  void nextAudio() {
    if (!state_->running.load()) return;
    const SceneCaptureDevice& scene = device_->scene_;
    // Two channels of two bytes make 4 bytes per frame, so a buffer is 480 * 4 = 1920 bytes. The
    // timed counter counts bytes for audio.
    constexpr std::size_t bytes = kAudioFramesPerBuffer * 4;
    auto data = std::make_shared<std::vector<std::uint8_t>>();
    const std::uint64_t first = state_->timed;
    if (scene.sound) {
      // Returning without scheduling ends the chain. The last buffer may be short: a sound of 5000
      // bytes goes out as 1920, 1920 and 1160.
      if (first >= scene.sound->size()) return;
      const std::size_t end = std::min<std::size_t>(scene.sound->size(), first + bytes);
      data->assign(scene.sound->begin() + static_cast<std::ptrdiff_t>(first),
                   scene.sound->begin() + static_cast<std::ptrdiff_t>(end));
      state_->timed = end;
    } else if (scene.toneHz > 0) {
      data->resize(bytes);
      for (std::size_t i = 0; i < kAudioFramesPerBuffer; ++i) {
        // Time is counted from the start of the tone, not of the buffer, so the wave continues
        // without a jump. The second buffer has first = 1920, which is frame 480, or 0.01 s.
        const double t = static_cast<double>(first / 4 + i) / 48000.0;
        const auto sample =
            static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * M_PI * scene.toneHz * t)));
        // The same sample goes to both channels, interleaved and low byte first. It is made
        // unsigned before the shift, so -2 becomes FE FF.
        for (std::size_t c = 0; c < 2; ++c) {
          (*data)[4 * i + 2 * c] = static_cast<std::uint8_t>(sample);
          (*data)[4 * i + 2 * c + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8);
        }
      }
      state_->timed += bytes;
    } else {
      return;
    }
    // Audio has no busy test, so buffers pile up behind a slow delegate and are not dropped.
    queue_->async([state = state_, delegate = delegate_, data] {
      if (!state->running.load()) return;
      auto sample = std::make_shared<SampleBuffer>();
      sample->dataBuffer = data;
      if (std::shared_ptr<SampleBufferDelegate> receiver = delegate.lock())
        receiver->captureOutputDidOutputSampleBuffer(sample);
    });
    scheduleAudio(kAudioInterval);
  }

  // Runs on the owner's queue.
  void nextFrame() {
    if (!state_->running.load()) return;
    const SceneCaptureDevice& scene = device_->scene_;
    // Dropped frames do not advance the timed counter, so a count of 5 means five frames queued
    // for delivery, however many timer steps that takes.
    if (scene.frameCount && state_->timed >= *scene.frameCount) return;
    Duration interval{};
    int width = 0, height = 0;
    std::function<void(std::uint64_t)> beforeDelivery;
    {
      std::lock_guard lock(owner_.mutex_);
      // The hook is copied under the mutex and called later without it, so it can call methods of
      // the owner that take the mutex themselves.
      beforeDelivery = owner_.beforeDelivery_;
      interval = device_->frameIntervalLocked();
      const CaptureDeviceFormat format = device_->activeFormatLocked();
      width = scene.frameWidth.value_or(format.width);
      height = scene.frameHeight.value_or(format.height);
    }
    // The exchange tests and claims the flag in one step. If the previous frame is still pending,
    // this one is dropped without using a number, so delivered numbers have no gaps. When late
    // frames are kept, the flag is not consulted and frames queue up.
    if (!(discardsLate_ && state_->busy.exchange(true))) {
      ++state_->timed;
      if (!discardsLate_) state_->busy.store(true);
      queue_->async([state = state_, delegate = delegate_, width, height, beforeDelivery,
                     unconvertible = scene.unconvertibleFrames] {
        if (state->running.load()) {
          // Numbers start at 1, and a delivery skipped after a stop does not use one up.
          const std::uint64_t number = ++state->delivered;
          if (beforeDelivery) beforeDelivery(number);
          auto sample = std::make_shared<SampleBuffer>();
          // With an unconvertible count of 2, frames 1 and 2 come without memory and frame 3 is
          // the first with pixels. The clamp keeps a width of -1 from becoming a huge unsigned
          // size.
          sample->imageBuffer = number <= unconvertible
                                    ? PixelBuffer::withoutMemory(
                                          width, height, 4 * static_cast<std::size_t>(std::max(width, 0)))
                                    : scriptedFrame(width, height, number);
          if (std::shared_ptr<SampleBufferDelegate> receiver = delegate.lock())
            receiver->captureOutputDidOutputSampleBuffer(sample);
        }
        // This stands outside the running test on purpose of order: a delivery skipped by a stop
        // must still release the flag, or a restarted session would drop its frames.
        state->busy.store(false);
      });
      // The counter has already been advanced, so afterFrame 1 means the first frame. Being inside
      // the branch, an error is not repeated on steps that drop a frame. The observer runs on the
      // owner's queue, possibly before the delegate has received that frame.
      for (const SceneRuntimeError& error : scene.runtimeErrors) {
        if (error.afterFrame != state_->timed) continue;
        std::function<void(const SessionRuntimeError&)> observer;
        {
          // The observer is copied out so that it runs without the mutex and may replace itself
          // through setRuntimeErrorObserver.
          std::lock_guard lock(state_->mutex);
          observer = state_->observer;
        }
        if (observer) observer(error.error);
      }
    }
    // Dropped frames reach this line as well, so the timing goes on while the delegate is busy.
    scheduleFrame(interval);
  }

  SceneCaptureDevices& owner_;
  std::shared_ptr<Device> device_;
  std::weak_ptr<SampleBufferDelegate> delegate_;
  std::shared_ptr<Queue> queue_;
  bool discardsLate_ = true;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The queue is built on the given clock, which therefore governs the pace of frames and sound.
SceneCaptureDevices::SceneCaptureDevices(std::vector<SceneCaptureDevice> devices, OsVersion osVersion,
                                         Clock& clock)
    : osVersion_(osVersion), queue_("capturedevices", clock) {
  for (SceneCaptureDevice& device : devices)
    devices_.push_back(std::make_shared<Device>(*this, std::move(device)));
}

SceneCaptureDevices::~SceneCaptureDevices() = default;

std::vector<std::shared_ptr<CaptureDevice>> SceneCaptureDevices::discover(
    const std::vector<std::string>& deviceTypes, MediaType mediaType) {
  std::vector<std::shared_ptr<CaptureDevice>> found;
  for (const auto& device : devices_) {
    if (device->matches(deviceTypes, mediaType)) found.push_back(device);
  }
  return found;
}

std::shared_ptr<CaptureDevice> SceneCaptureDevices::deviceWithUniqueID(const std::string& uniqueID) {
  return find(uniqueID);
}

// The first device of this type marked as default wins, otherwise the first of the type in scene
// order, and null when there is none.
std::shared_ptr<CaptureDevice> SceneCaptureDevices::defaultDevice(MediaType mediaType) {
  std::shared_ptr<Device> first;
  for (const auto& device : devices_) {
    if (device->scene_.mediaType != mediaType) continue;
    if (device->scene_.isDefault) return device;
    if (!first) first = device;
  }
  return first;
}

// The session refers back to this object for its queue and mutex, so this object must outlive it.
std::shared_ptr<CaptureSession> SceneCaptureDevices::makeSession() {
  return std::make_shared<Session>(*this);
}

// When several devices share an id, the first in scene order is found.
std::shared_ptr<SceneCaptureDevices::Device> SceneCaptureDevices::find(const std::string& uniqueID) const {
  for (const auto& device : devices_) {
    if (device->scene_.uniqueID == uniqueID) return device;
  }
  return nullptr;
}

// The list is copied under the mutex. An unknown id gives an empty list, the same as a device on
// which nothing was journaled.
std::vector<std::string> SceneCaptureDevices::journal(const std::string& uniqueID) const {
  const auto device = find(uniqueID);
  std::lock_guard lock(mutex_);
  return device ? device->journal_ : std::vector<std::string>{};
}

// Returns what a client set, not the format's own duration that frameIntervalLocked may use in its
// place. An unknown id and a duration never set both give the default time.
MediaTime SceneCaptureDevices::activeMinFrameDuration(const std::string& uniqueID) const {
  const auto device = find(uniqueID);
  std::lock_guard lock(mutex_);
  return device ? device->minDuration_ : MediaTime{};
}

MediaTime SceneCaptureDevices::activeMaxFrameDuration(const std::string& uniqueID) const {
  const auto device = find(uniqueID);
  std::lock_guard lock(mutex_);
  return device ? device->maxDuration_ : MediaTime{};
}

// Entries are in the order outputs were accepted, across the sessions of this owner.
std::vector<std::string> SceneCaptureDevices::outputQueueLabels() const {
  std::lock_guard lock(mutex_);
  return outputQueueLabels_;
}

// nextFrame picks up the hook when it times a frame, so frames already queued keep the earlier
// one. The hook runs on the output's queue with the frame's number, before the sample is made; an
// empty function turns it off.
void SceneCaptureDevices::setBeforeDelivery(std::function<void(std::uint64_t)> hook) {
  std::lock_guard lock(mutex_);
  beforeDelivery_ = std::move(hook);
}

std::vector<AudioDataOutputSettings> SceneCaptureDevices::audioOutputSettings() const {
  std::lock_guard lock(mutex_);
  return audioOutputSettings_;
}

}  // namespace platform
