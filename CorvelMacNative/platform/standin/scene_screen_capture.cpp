/*
 * Answers requests for shareable content, streams and screenshots from a SceneDesktop, with
 * outcomes and delays taken from a ScreenCaptureBehaviour. Each request is recorded under the
 * owner's mutex_ and, unless told never to answer, completed later on the one capture queue. A
 * running Stream makes its frames and sound buffers on that queue, each step scheduling the next,
 * and passes them to the outputs on their own queues. Where both mutexes are held, the owner's is
 * taken before the stream's; keep that order. Completions and outputs are called with neither
 * held, so they may call back in.
 */
#include "CorvelMacNative/platform/standin/scene_screen_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace platform {

namespace {

constexpr const char* kDeclined = "The user declined TCCs for application, window, display capture";
// About 16.67 ms, used when the configuration gives no positive frame interval.
constexpr Duration kFallbackFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
// A filler that is not zero, so a reader that takes rows as tightly packed gets visibly wrong
// pixels.
constexpr std::uint8_t kRowPaddingByte = 0xEE;
// Must equal the rate inside SceneSound::sample, or tones would change pitch relative to the pace
// of the buffers.
constexpr double kAudioSampleRate = 16000;
// Tiny buffers would otherwise keep the queue busy: 4 bytes are one sample, or 62.5 microseconds
// of sound.
constexpr Duration kMinimumAudioInterval = std::chrono::milliseconds(1);

// Fractions are allowed and an absent key means no delay. The negated comparison also refuses NaN;
// the limit is one hour.
Duration milliseconds(const nlohmann::json& object, const char* key, const std::string& path) {
  const double value = sceneNumber(object, key, 0, path);
  if (!(value >= 0) || value > 3.6e6)
    throw SceneError(path + "." + key + ": expected milliseconds from 0 to 3600000");
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(value));
}

// Maps a text to an enum value by exact match. An absent or empty text gives the fallback; an
// unknown one throws, so a misspelt outcome does not pass for the default.
template <typename Choice>
Choice choice(const nlohmann::json& object, const char* key, Choice fallback,
              std::initializer_list<std::pair<const char*, Choice>> names, const std::string& path) {
  const std::string text = sceneText(object, key, "", path);
  if (text.empty()) return fallback;
  for (const auto& [name, value] : names) {
    if (text == name) return value;
  }
  throw SceneError(path + "." + key + ": unknown value \"" + text + "\"");
}

// A picture as a sample buffer: padded rows, the frame status as its first attachment.
std::shared_ptr<const SampleBuffer> sampleBuffer(const Bitmap& picture, std::size_t rowPadding,
                                                 FrameStatus status) {
  const std::size_t rowBytes = picture.bytesPerRow();
  // Null when the pixel buffer cannot be made; nextFrame then delivers nothing for that frame and
  // goes on.
  std::shared_ptr<PixelBuffer> pixels = PixelBuffer::fromBitmap(picture.view(), rowBytes + rowPadding);
  if (!pixels) return nullptr;
  if (rowPadding > 0) {
    // The filler follows the pixels of each row. With 1280 bytes of pixels and 16 of padding, rows
    // are 1296 bytes apart and the filler of row 1 starts at 1296 + 1280 = 2576.
    for (int y = 0; y < pixels->height(); ++y) {
      std::memset(
          pixels->mutableBaseAddress() + static_cast<std::size_t>(y) * pixels->bytesPerRow() + rowBytes,
          kRowPaddingByte, rowPadding);
    }
  }
  auto sample = std::make_shared<SampleBuffer>();
  sample->sampleAttachments = std::vector<AttachmentDictionary>{
      AttachmentDictionary{{kStreamFrameInfoStatus, static_cast<std::int64_t>(status)}}};
  sample->imageBuffer = std::move(pixels);
  return sample;
}

// Overwrites the pixels without blending. The rectangle is clipped to the picture, and one that
// lies wholly outside leaves the loops with nothing to do.
void paint(Bitmap& picture, const FrameScript::Change& change) {
  const int x0 = std::max(0, change.x), y0 = std::max(0, change.y);
  const int x1 = std::min(picture.width, change.x + change.width);
  const int y1 = std::min(picture.height, change.y + change.height);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x)
      std::memcpy(picture.row(y) + 4 * static_cast<std::size_t>(x), change.color.data(), 4);
  }
}

}  // namespace

ScreenCaptureBehaviour ScreenCaptureBehaviour::fromScene(const Scene& scene) {
  ScreenCaptureBehaviour behaviour;
  const auto found = scene.document.find("screenCapture");
  // An absent or null section leaves every default in place.
  if (found == scene.document.end() || found->is_null()) return behaviour;
  const nlohmann::json& section = *found;
  const std::string path = "screenCapture";
  if (!section.is_object()) throw SceneError(path + ": expected an object");
  behaviour.content = choice(section, "content", Content::answer,
                             {{"answer", Content::answer},
                              {"error", Content::error},
                              {"noContent", Content::noContent},
                              {"never", Content::never}},
                             path);
  behaviour.contentDelay = milliseconds(section, "contentDelayMs", path);
  // The presence of the key, not its text, makes addStreamOutput fail, so it is tested separately.
  if (sceneMember(section, "addOutputError") != nullptr) {
    behaviour.addOutputError = sceneText(section, "addOutputError", "", path);
  }
  behaviour.start =
      choice(section, "start", Start::started,
             {{"started", Start::started}, {"error", Start::error}, {"never", Start::never}}, path);
  behaviour.startDelay = milliseconds(section, "startDelayMs", path);
  behaviour.stop =
      choice(section, "stop", Stop::stopped, {{"stopped", Stop::stopped}, {"never", Stop::never}}, path);
  behaviour.screenshot = choice(
      section, "screenshot", Screenshot::image,
      {{"image", Screenshot::image}, {"error", Screenshot::error}, {"never", Screenshot::never}}, path);
  behaviour.screenshotDelay = milliseconds(section, "screenshotDelayMs", path);
  // The default of 3200 bytes is 800 float samples, or 50 ms at 16 kHz. The size need not be a
  // multiple of 4; nextAudio carries the rest over.
  behaviour.audioBufferBytes =
      static_cast<std::size_t>(sceneWholeNumber(section, "audioBufferBytes", 3200, 1, 1 << 20, path));
  return behaviour;
}

// One stream. Frames are made on the capture's queue, one per interval while running, and handed
// to each screen output on its own queue. Deliveries hold the output weakly and never the stream,
// so the stream (and the output queues it keeps) is never released on an output queue.
class SceneScreenCapture::Stream final : public CaptureStream, public std::enable_shared_from_this<Stream> {
 public:
  // The owner is held by reference and must outlive the stream. The record is shared with the
  // owner's list, so streams() can still report on a stream that is gone.
  Stream(SceneScreenCapture& owner, std::shared_ptr<StreamRecord> record,
         std::weak_ptr<StreamDelegate> delegate)
      : owner_(owner), record_(std::move(record)), delegate_(std::move(delegate)) {}
  // Deliveries still waiting on output queues share this flag and do nothing once it is false.
  ~Stream() override { active_->store(false); }

  bool addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                       std::shared_ptr<Queue> sampleHandlerQueue, CaptureError& error) override {
    // Held to the end of the method because the record belongs to the owner's lock. The stream's
    // own lock is taken inside it, below.
    std::lock_guard ownerLock(owner_.mutex_);
    if (owner_.behaviour_.addOutputError) {
      error = CaptureError{*owner_.behaviour_.addOutputError};
      return false;
    }
    if (!sampleHandlerQueue) {
      error = CaptureError{"No sample handler queue"};
      return false;
    }
    record_->outputs.push_back(type);
    // A queue that is not a SerialQueue still gets an entry, so labels and output types keep
    // matching by index.
    const auto* serial = dynamic_cast<const SerialQueue*>(sampleHandlerQueue.get());
    record_->outputQueueLabels.push_back(serial != nullptr ? serial->label() : std::string());
    std::lock_guard lock(mutex_);
    // Outputs may be added while the stream runs; each step copies the list, so a new one is
    // served from the next step on.
    outputs_.push_back({std::move(output), type, std::move(sampleHandlerQueue)});
    return true;
  }

  void startCapture(std::function<void(std::optional<CaptureError>)> completion) override {
    ScreenCaptureBehaviour behaviour;
    {
      std::lock_guard lock(owner_.mutex_);
      behaviour = owner_.behaviour_;
    }
    // The completion is dropped without being called, and the stream does not start running.
    if (behaviour.start == ScreenCaptureBehaviour::Start::never) return;
    std::weak_ptr<Stream> weak = weak_from_this();
    // The behaviour is copied at the call, so a later setBehaviour does not change this start. The
    // stream is held weakly: if it goes during the delay, the completion still hears an error.
    owner_.queue_.asyncAfter(behaviour.startDelay, [weak, behaviour, completion = std::move(completion)] {
      std::shared_ptr<Stream> self = weak.lock();
      if (behaviour.start == ScreenCaptureBehaviour::Start::error || !self) {
        completion(CaptureError{"Failed to start the stream"});
        return;
      }
      {
        std::lock_guard ownerLock(self->owner_.mutex_);
        self->record_->started = true;
      }
      {
        // Must come before the completion: if that calls stopCapture, running_ goes back to false
        // and the first step finds it so. Set afterwards, it would undo the stop.
        std::lock_guard lock(self->mutex_);
        self->running_ = true;
      }
      completion(std::nullopt);
      // Scheduled after the completion, so the caller learns of the start before the first frame
      // is made.
      self->scheduleFrame(Duration::zero());
      // The filter and configuration are written before the record is shared and not changed
      // afterwards, so they are read without a lock.
      if (self->record_->configuration.capturesAudio) self->scheduleAudio(Duration::zero());
    });
  }

  void stopCapture(std::function<void(std::optional<CaptureError>)> completion) override {
    // The scripted outcome decides just whether the completion is called; the stream stops either
    // way.
    bool answers = true;
    {
      std::lock_guard ownerLock(owner_.mutex_);
      record_->stopRequested = true;
      answers = owner_.behaviour_.stop == ScreenCaptureBehaviour::Stop::stopped;
    }
    {
      std::lock_guard lock(mutex_);
      // Ends both the frame and the sound chain: each checks this at its next step and does not
      // schedule another.
      running_ = false;
    }
    // Drops samples and stop notices already queued for the outputs, but does not wait for one
    // that is being delivered now. The flag is never set back to true.
    active_->store(false);
    if (answers) owner_.queue_.async([completion = std::move(completion)] { completion(std::nullopt); });
  }

 private:
  struct Output {
    std::weak_ptr<StreamOutput> output;
    StreamOutputType type;
    std::shared_ptr<Queue> queue;
  };

  // Runs `step` (nextFrame or nextAudio) on the capture's queue after `delay`, if the stream is
  // still there.
  void schedule(Duration delay, void (Stream::*step)()) {
    // A weak pointer keeps a waiting step from prolonging the stream's life. It is locked for the
    // length of the step, so the last reference may be released on the capture's queue.
    std::weak_ptr<Stream> weak = weak_from_this();
    owner_.queue_.asyncAfter(delay, [weak, step] {
      if (std::shared_ptr<Stream> self = weak.lock()) ((*self).*step)();
    });
  }
  void scheduleFrame(Duration delay) { schedule(delay, &Stream::nextFrame); }
  void scheduleAudio(Duration delay) { schedule(delay, &Stream::nextAudio); }

  // Hands the sample to each output of its type, on the output's queue.
  void deliver(const std::vector<Output>& outputs, StreamOutputType type,
               const std::shared_ptr<const SampleBuffer>& sample) {
    for (const Output& output : outputs) {
      if (output.type != type) continue;
      // The flag is captured by shared pointer, so it can be read after the stream is gone. It is
      // tested when the delivery runs, not when it is queued, which lets a stop cancel waiting
      // samples. The outputs share one const sample.
      output.queue->async([target = output.output, sample, type, active = active_] {
        if (!active->load()) return;
        if (std::shared_ptr<StreamOutput> receiver = target.lock())
          receiver->streamDidOutputSampleBuffer(sample, type);
      });
    }
  }

  // Runs on the capture's queue.
  void nextFrame() {
    std::vector<Output> outputs;
    std::uint64_t frame = 0;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      // Counts from 1 and rises even when no picture can be made, so script positions follow
      // steps, not successful deliveries. The list is copied so that drawing happens without the
      // lock.
      frame = ++frame_;
      outputs = outputs_;
    }
    const FrameScript& script = owner_.script(record_->filter);
    // The stop takes the place of the frame: with stopAt 9, frame 8 is the last one made.
    if (script.stopAt && frame >= script.stopAt->frame) {
      {
        std::lock_guard lock(mutex_);
        running_ = false;
      }
      // Unlike stopCapture, this leaves active_ true; otherwise the frames already queued and the
      // notice itself would be dropped.
      stop(outputs, CaptureError{script.stopAt->error});
      return;
    }
    // Clamped in 64 bits before the cast: a width of 0 becomes 1 and an oversized one
    // kMaxBitmapSide.
    int width = static_cast<int>(std::clamp<std::int64_t>(record_->configuration.width, 1, kMaxBitmapSide));
    int height = static_cast<int>(std::clamp<std::int64_t>(record_->configuration.height, 1, kMaxBitmapSide));
    // The scripted size replaces the configured one for good from that frame on.
    if (script.resizeAt && frame >= script.resizeAt->frame) {
      width = script.resizeAt->width;
      height = script.resizeAt->height;
    }
    std::shared_ptr<const SampleBuffer> sample;
    if (std::optional<Bitmap> picture = owner_.picture(record_->filter, width, height, frame)) {
      // Painted after scaling, since the rectangle is given in pixels of the delivered picture.
      if (script.changeAt && frame >= script.changeAt->frame) paint(*picture, *script.changeAt);
      // With completeFrames 7, frame 7 is complete and frame 8 idle. Idle frames still carry a
      // picture.
      const bool complete = !script.completeFrames || frame <= *script.completeFrames;
      sample =
          sampleBuffer(*picture, script.rowPadding, complete ? FrameStatus::complete : FrameStatus::idle);
    }
    if (sample) deliver(outputs, StreamOutputType::screen, sample);
    // Reached even when there was no sample, as for an unknown window, so the count goes on and a
    // scripted stop still comes.
    scheduleFrame(record_->configuration.minimumFrameInterval() > Duration::zero()
                      ? record_->configuration.minimumFrameInterval()
                      : kFallbackFrameInterval);
  }

  // Runs on the capture's queue: the next buffer of the mixed sound to each audio output.
  void nextAudio() {
    std::vector<Output> outputs;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      outputs = outputs_;
    }
    std::size_t bytes = 0;
    {
      std::lock_guard ownerLock(owner_.mutex_);
      // Read afresh at each step, so setBehaviour changes the buffer size of a running stream.
      bytes = owner_.behaviour_.audioBufferBytes;
    }
    const std::vector<const SceneSound*> sounds = owner_.sounds(record_->filter, record_->configuration);
    // Makes whole samples until the buffer is full. For 10-byte buffers the first step makes 12
    // bytes and keeps 2; the next adds two samples and comes out even.
    while (audioPending_.size() < bytes) {
      float sum = 0;
      // A plain sum without clipping, so loud sources may pass 1 and a NaN in one of them spreads
      // to the mix. Without sources the sum is 0 and silence is still delivered.
      for (const SceneSound* sound : sounds) sum += sound->sample(audioSample_);
      ++audioSample_;
      std::uint8_t le[4];
      std::memcpy(le, &sum, sizeof le);  // the host is little-endian, as the samples are
      audioPending_.insert(audioPending_.end(), le, le + 4);
    }
    auto sample = std::make_shared<SampleBuffer>();
    sample->dataBuffer = std::make_shared<const std::vector<std::uint8_t>>(
        audioPending_.begin(), audioPending_.begin() + static_cast<std::ptrdiff_t>(bytes));
    audioPending_.erase(audioPending_.begin(), audioPending_.begin() + static_cast<std::ptrdiff_t>(bytes));
    deliver(outputs, StreamOutputType::audio, sample);
    // The time the buffer takes to play, at 4 bytes a sample: 3200 / 64000 s = 50 ms.
    const auto playing = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / (4 * kAudioSampleRate)));
    scheduleAudio(std::max<Duration>(playing, kMinimumAudioInterval));
  }

  // The system stops the stream: the delegate hears of it after the frames already handed out.
  void stop(const std::vector<Output>& outputs, const CaptureError& error) {
    const auto tell = [delegate = delegate_, error, active = active_] {
      if (!active->load()) return;
      if (std::shared_ptr<StreamDelegate> receiver = delegate.lock()) receiver->streamDidStopWithError(error);
    };
    // Sent through the first output's queue to come behind the samples waiting there; there is no
    // such order with the queues of other outputs. Without outputs the delegate is called directly
    // on the capture's queue.
    if (outputs.empty()) {
      tell();
    } else {
      outputs.front().queue->async(tell);
    }
  }

  SceneScreenCapture& owner_;
  const std::shared_ptr<StreamRecord> record_;
  const std::weak_ptr<StreamDelegate> delegate_;
  // Shared with queued deliveries, which may outlive the stream.
  const std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(true);
  // Guards outputs_, running_ and frame_.
  std::mutex mutex_;
  std::vector<Output> outputs_;
  bool running_ = false;
  std::uint64_t frame_ = 0;
  // The capture's queue only: the next sample of the sound, and bytes made but not yet handed out.
  std::uint64_t audioSample_ = 0;
  std::vector<std::uint8_t> audioPending_;
};

// The desktop must not be null; it is used without a test. The clock sets the pace of every
// delayed answer and frame through the queue.
SceneScreenCapture::SceneScreenCapture(std::shared_ptr<const SceneDesktop> desktop,
                                       bool screenRecordingGranted, OsVersion osVersion, Clock& clock,
                                       ScreenCaptureBehaviour behaviour)
    : desktop_(std::move(desktop)),
      screenRecordingGranted_(screenRecordingGranted),
      osVersion_(osVersion),
      behaviour_(std::move(behaviour)),
      queue_("screencapture", clock) {}

SceneScreenCapture::~SceneScreenCapture() = default;

void SceneScreenCapture::setBehaviour(const ScreenCaptureBehaviour& behaviour) {
  std::lock_guard lock(mutex_);
  // Requests already waiting keep the copy they took. Adding an output, stopping and the audio
  // buffer size look at the current value.
  behaviour_ = behaviour;
}

std::vector<ContentRequest> SceneScreenCapture::contentRequests() const {
  std::lock_guard lock(mutex_);
  return contentRequests_;
}

std::vector<StreamRecord> SceneScreenCapture::streams() const {
  std::lock_guard lock(mutex_);
  std::vector<StreamRecord> records;
  // Copies each record while the lock is held, because streams go on writing to the originals.
  for (const auto& record : streams_) records.push_back(*record);
  return records;
}

std::vector<ScreenshotRecord> SceneScreenCapture::screenshots() const {
  std::lock_guard lock(mutex_);
  return screenshots_;
}

ShareableContent SceneScreenCapture::content(bool excludingDesktopWindows, bool onScreenWindowsOnly) const {
  ShareableContent content;
  for (const Display& display : desktop_->displays) {
    // Sizes are in points with fractions cut off; the frame is turned to a top-left origin.
    content.displays.push_back({display.id, static_cast<std::int64_t>(display.frame.width),
                                static_cast<std::int64_t>(display.frame.height),
                                topLeftRect(display.frame, desktop_->displays)});
  }
  // Keeps each pid to one entry. The first application with a pid is listed, the same one that
  // SceneDesktop::application finds.
  std::set<std::int32_t> listed;
  for (const SceneApplication& app : desktop_->applications) {
    if (listed.insert(app.pid).second)
      content.applications.push_back({app.pid, app.name, app.bundleIdentifier});
  }
  for (const SceneWindow& window : desktop_->windows) {
    if (excludingDesktopWindows && window.desktopElement) continue;
    if (onScreenWindowsOnly && !window.onScreen) continue;
    ShareableWindow shared{window.id,       topLeftRect(window.frame, desktop_->displays),
                           window.title,    window.layer,
                           window.onScreen, std::nullopt};
    // A listed application gives its own name here, even if the window names its owner
    // differently.
    if (const SceneApplication* app = desktop_->application(window.ownerPid)) {
      shared.owningApplication = ShareableApplication{app->pid, app->name, app->bundleIdentifier};
    } else if (window.ownerPid != 0 && window.ownerName) {
      // A process the scene names only through its window.
      shared.owningApplication = ShareableApplication{window.ownerPid, *window.ownerName, ""};
      // Windows filtered out above do not get this far, so a process known just from such windows
      // is not listed.
      if (listed.insert(window.ownerPid).second) content.applications.push_back(*shared.owningApplication);
    }
    content.windows.push_back(std::move(shared));
  }
  return content;
}

const FrameScript& SceneScreenCapture::script(const ContentFilter& filter) const {
  // Static because the function returns a reference, which must outlast the call.
  static const FrameScript none;
  if (filter.kind == ContentFilter::Kind::window) {
    const SceneWindow* window = desktop_->window(filter.windowId);
    return window != nullptr ? window->stream : none;
  }
  for (std::size_t i = 0; i < desktop_->displays.size(); ++i) {
    // Safe to index alike, since fromScene gives both vectors the same size.
    if (desktop_->displays[i].id == filter.displayId) return desktop_->displayStreams[i];
  }
  return none;
}

// A window filter hears the application that owns the window and takes no account of the
// exclusions. A display filter hears all applications except the excluded ones and, if the
// configuration says so, this process. The pointers belong to desktop_.
std::vector<const SceneSound*> SceneScreenCapture::sounds(const ContentFilter& filter,
                                                          const StreamConfiguration& configuration) const {
  std::vector<const SceneSound*> heard;
  const SceneWindow* window =
      filter.kind == ContentFilter::Kind::window ? desktop_->window(filter.windowId) : nullptr;
  const auto self = static_cast<std::int32_t>(::getpid());
  for (const SceneApplication& app : desktop_->applications) {
    if (!app.audio) continue;
    bool kept = false;
    if (filter.kind == ContentFilter::Kind::window) {
      kept = window != nullptr && window->ownerPid == app.pid;
    } else {
      kept =
          std::none_of(filter.excludedApplications.begin(), filter.excludedApplications.end(),
                       [&](const ShareableApplication& excluded) { return excluded.processId == app.pid; }) &&
          !(configuration.excludesCurrentProcessAudio && app.pid == self);
    }
    if (kept) heard.push_back(app.audio.get());
  }
  return heard;
}

// A window is drawn even when it is off screen or has sharing type none; those count just when a
// whole display is drawn. An unknown window or display gives no picture.
std::optional<Bitmap> SceneScreenCapture::picture(const ContentFilter& filter, int width, int height,
                                                  std::uint64_t frameNumber) const {
  if (filter.kind == ContentFilter::Kind::window) {
    const SceneWindow* window = desktop_->window(filter.windowId);
    if (window == nullptr) return std::nullopt;
    return desktop_->windowPicture(*window, width, height, frameNumber);
  }
  for (const Display& display : desktop_->displays) {
    if (display.id != filter.displayId) continue;
    std::vector<std::int32_t> excluded;
    for (const ShareableApplication& app : filter.excludedApplications) excluded.push_back(app.processId);
    return desktop_->displayPicture(display, width, height, excluded, frameNumber);
  }
  return std::nullopt;
}

void SceneScreenCapture::getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                             ShareableContentCompletion completion) {
  ScreenCaptureBehaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the outcome is looked at, so requests that are never answered are counted
    // too.
    contentRequests_.push_back({excludingDesktopWindows, onScreenWindowsOnly});
    behaviour = behaviour_;
  }
  if (behaviour.content == ScreenCaptureBehaviour::Content::never) return;
  std::shared_ptr<const ShareableContent> answer;
  std::optional<CaptureError> error;
  // A refused permission goes before the scripted outcome. For noContent neither branch applies,
  // and the completion gets neither an answer nor an error.
  if (!screenRecordingGranted_) {
    error = CaptureError{kDeclined};
  } else if (behaviour.content == ScreenCaptureBehaviour::Content::error) {
    error = CaptureError{"The operation could not be completed"};
  } else if (behaviour.content == ScreenCaptureBehaviour::Content::answer) {
    answer = std::make_shared<const ShareableContent>(content(excludingDesktopWindows, onScreenWindowsOnly));
  }
  // The answer is built before the delay, which changes nothing because the desktop is const.
  queue_.asyncAfter(behaviour.contentDelay,
                    [completion = std::move(completion), answer, error] { completion(answer, error); });
}

std::shared_ptr<CaptureStream> SceneScreenCapture::makeStream(const ContentFilter& filter,
                                                              const StreamConfiguration& configuration,
                                                              std::weak_ptr<StreamDelegate> delegate) {
  auto record = std::make_shared<StreamRecord>();
  record->filter = filter;
  record->configuration = configuration;
  {
    std::lock_guard lock(mutex_);
    // The record is complete before it is shared; from here on streams() may read it from another
    // thread.
    streams_.push_back(record);
  }
  return std::make_shared<Stream>(*this, std::move(record), std::move(delegate));
}

void SceneScreenCapture::captureImage(const ContentFilter& filter, const StreamConfiguration& configuration,
                                      ScreenshotCompletion completion) {
  ScreenCaptureBehaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    screenshots_.push_back({filter, configuration});
    behaviour = behaviour_;
  }
  if (behaviour.screenshot == ScreenCaptureBehaviour::Screenshot::never) return;
  // The task uses `this`, so the object must stay whole while its queue can still run tasks.
  queue_.asyncAfter(behaviour.screenshotDelay, [this, filter, configuration, behaviour,
                                                completion = std::move(completion)] {
    // Screenshots of this kind exist from macOS 14 on, so an older version is refused like a
    // declined permission.
    const bool refused = !screenRecordingGranted_ || osVersion_.major < 14 ||
                         behaviour.screenshot == ScreenCaptureBehaviour::Screenshot::error;
    std::optional<Bitmap> image;
    // Unlike stream frames, a size out of range is not clamped; it leaves no image and ends as
    // "Nothing to capture", as an unknown window does.
    if (!refused && configuration.width >= 1 && configuration.height >= 1 &&
        configuration.width <= kMaxBitmapSide && configuration.height <= kMaxBitmapSide) {
      image =
          picture(filter, static_cast<int>(configuration.width), static_cast<int>(configuration.height), 1);
    }
    if (!image) {
      completion(nullptr, CaptureError{refused ? "The screenshot could not be taken" : "Nothing to capture"});
      return;
    }
    completion(std::make_shared<const Bitmap>(std::move(*image)), std::nullopt);
  });
}

}  // namespace platform
