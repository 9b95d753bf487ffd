#include "CorvelMacNative/platform/desktop/capture/x_screen_capture.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrender.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "CorvelMacNative/platform/desktop/capture/pulse_system_audio_tap.h"
#include "CorvelMacNative/platform/desktop/capture/x_desktop.h"
#include "CorvelMacNative/platform/desktop/capture/x_pixels.h"

namespace platform::desktop {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kDisplayId = 1;
// A window newly redirected repaints what was covered; a one-shot picture waits that long for it.
constexpr auto kRepaintWait = std::chrono::milliseconds(60);

std::shared_ptr<SampleBuffer> sampleOf(std::shared_ptr<const PixelBuffer> image, FrameStatus status) {
  auto sample = std::make_shared<SampleBuffer>();
  sample->imageBuffer = std::move(image);
  sample->sampleAttachments =
      std::vector<AttachmentDictionary>{{{kStreamFrameInfoStatus, static_cast<std::int64_t>(status)}}};
  return sample;
}

ShareableContent contentOf(XConnection& connection, bool excludingDesktopWindows, bool onScreenWindowsOnly) {
  ShareableContent content;
  Screen* screen = DefaultScreenOfDisplay(connection.display());
  ShareableDisplay display;
  display.displayId = kDisplayId;
  display.width = WidthOfScreen(screen);
  display.height = HeightOfScreen(screen);
  display.frame = {0, 0, static_cast<double>(display.width), static_cast<double>(display.height)};
  content.displays.push_back(display);
  std::set<std::int32_t> applications;
  for (const XWindowEntry& entry : listXWindows(connection)) {
    // Windows that may not be captured are not offered at all.
    if (entry.sharingType == 0) continue;
    if (excludingDesktopWindows && entry.desktopElement) continue;
    if (onScreenWindowsOnly && !entry.viewable) continue;
    ShareableWindow window;
    window.windowId = static_cast<std::uint32_t>(entry.id);
    window.frame = {static_cast<double>(entry.x), static_cast<double>(entry.y),
                    static_cast<double>(entry.width), static_cast<double>(entry.height)};
    window.title = entry.title;
    window.windowLayer = entry.layer;
    window.onScreen = entry.viewable;
    if (entry.pid > 0) {
      ShareableApplication application{entry.pid, entry.ownerName, entry.windowClass};
      window.owningApplication = application;
      if (applications.insert(entry.pid).second) content.applications.push_back(application);
    }
    content.windows.push_back(std::move(window));
  }
  return content;
}

// Whether a window is left out of a display capture.
bool excludedFromDisplay(const XWindowEntry& entry, const std::set<std::int32_t>& excludedPids) {
  return entry.sharingType == 0 || (entry.pid > 0 && excludedPids.contains(entry.pid));
}

// A window shown on the display, with its attributes as they were when the windows were listed.
struct ShownWindow {
  ::Window toplevel = None;
  XWindowAttributes attributes{};
};

// Draws what the display shows where some windows are left out: the windows kept, back to front,
// from their own pixmaps (so nothing of the left-out ones shows through), over black, only inside
// the parts of the screen the left-out windows cover; the rest of the screen is the root's.
class DisplayComposer {
 public:
  explicit DisplayComposer(XConnection& connection) : connection_(connection) {}
  ~DisplayComposer() {
    ::Display* display = connection_.display();
    if (canvasPicture_ != None) XRenderFreePicture(display, canvasPicture_);
    if (canvas_ != None) XFreePixmap(display, canvas_);
    if (redirected_) XCompositeUnredirectSubwindows(display, connection_.root(), CompositeRedirectAutomatic);
  }

  // Whether the windows were redirected by the last compose (their covered parts are repainted a
  // little later).
  bool redirectedNow() const { return redirectedNow_; }

  // Draws the parts of `image` (the root's pixels) that the left-out windows cover again without
  // them; false when a part cannot be read.
  bool patch(PixelBuffer& image, const std::vector<ShownWindow>& keptBackToFront,
             const std::vector<ShownWindow>& leftOut, XPixelReader& reader) {
    ::Display* display = connection_.display();
    const int width = image.width(), height = image.height();
    std::vector<XRectangle> parts;
    for (const ShownWindow& window : leftOut) {
      const XWindowAttributes& attributes = window.attributes;
      const int left = std::max(0, attributes.x), top = std::max(0, attributes.y);
      const int right = std::min(width, attributes.x + attributes.width + 2 * attributes.border_width);
      const int bottom = std::min(height, attributes.y + attributes.height + 2 * attributes.border_width);
      if (right > left && bottom > top)
        parts.push_back({static_cast<short>(left), static_cast<short>(top),
                         static_cast<unsigned short>(right - left),
                         static_cast<unsigned short>(bottom - top)});
    }
    if (parts.empty()) return true;
    compose(keptBackToFront, parts, width, height);
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    const int depth = DefaultDepth(display, DefaultScreen(display));
    for (const XRectangle& part : parts) {
      if (!reader.readPart(canvas_, visual, depth, part.x, part.y, part.width, part.height, image))
        return false;
    }
    return true;
  }

 private:
  void compose(const std::vector<ShownWindow>& backToFront, const std::vector<XRectangle>& parts, int width,
               int height) {
    ::Display* display = connection_.display();
    redirectedNow_ = !redirected_;
    if (!redirected_) {
      XCompositeRedirectSubwindows(display, connection_.root(), CompositeRedirectAutomatic);
      redirected_ = true;
    }
    if (canvas_ == None || width != width_ || height != height_) {
      if (canvasPicture_ != None) XRenderFreePicture(display, canvasPicture_);
      if (canvas_ != None) XFreePixmap(display, canvas_);
      canvas_ = XCreatePixmap(display, connection_.root(), static_cast<unsigned>(width),
                              static_cast<unsigned>(height), static_cast<unsigned>(DefaultDepth(display, 0)));
      canvasPicture_ = XRenderCreatePicture(
          display, canvas_, XRenderFindVisualFormat(display, DefaultVisual(display, 0)), 0, nullptr);
      width_ = width, height_ = height;
    }
    // Everything below is drawn only inside the parts.
    XRenderSetPictureClipRectangles(display, canvasPicture_, 0, 0, parts.data(),
                                    static_cast<int>(parts.size()));
    const XRenderColor black{0, 0, 0, 0xffff};
    XRenderFillRectangle(display, PictOpSrc, canvasPicture_, &black, 0, 0, static_cast<unsigned>(width),
                         static_cast<unsigned>(height));
    for (const ShownWindow& window : backToFront) {
      const XWindowAttributes& attributes = window.attributes;
      XRenderPictFormat* format = XRenderFindVisualFormat(display, attributes.visual);
      if (format == nullptr) continue;
      const Pixmap pixmap = XCompositeNameWindowPixmap(display, window.toplevel);
      XRenderPictureAttributes pictureAttributes{};
      pictureAttributes.subwindow_mode = IncludeInferiors;
      const Picture picture =
          XRenderCreatePicture(display, pixmap, format, CPSubwindowMode, &pictureAttributes);
      const bool alpha = format->type == PictTypeDirect && format->direct.alphaMask != 0;
      const unsigned outerWidth = static_cast<unsigned>(attributes.width + 2 * attributes.border_width);
      const unsigned outerHeight = static_cast<unsigned>(attributes.height + 2 * attributes.border_width);
      XRenderComposite(display, alpha ? PictOpOver : PictOpSrc, picture, None, canvasPicture_, 0, 0, 0, 0,
                       attributes.x, attributes.y, outerWidth, outerHeight);
      XRenderFreePicture(display, picture);
      XFreePixmap(display, pixmap);
    }
  }

  XConnection& connection_;
  bool redirected_ = false;
  bool redirectedNow_ = false;
  Pixmap canvas_ = None;
  Picture canvasPicture_ = None;
  int width_ = 0, height_ = 0;
};

// One picture of what the filter shows, or null. For a window the pixmap of its frame; for the
// display the root, or the composed picture when excluded windows are mapped.
class FilterReader {
 public:
  FilterReader(XConnection& connection, ContentFilter filter)
      : connection_(connection),
        filter_(std::move(filter)),
        reader_(connection.display()),
        composer_(connection) {
    for (const ShareableApplication& application : filter_.excludedApplications)
      excludedPids_.insert(application.processId);
  }
  ~FilterReader() {
    ::Display* display = connection_.display();
    if (pixmap_ != None) XFreePixmap(display, pixmap_);
    if (damage_ != None) XDamageDestroy(display, damage_);
    if (redirected_ != None) XCompositeUnredirectWindow(display, redirected_, CompositeRedirectAutomatic);
    connection_.syncedWithoutError();
  }

  // Sets up what the frames need; false when the window is gone.
  bool begin() {
    ::Display* display = connection_.display();
    if (filter_.kind == ContentFilter::Kind::window) {
      const ::Window window = filter_.windowId;
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
      toplevel_ = toplevelOf(connection_, window);
      XSelectInput(display, window, StructureNotifyMask);
      if (toplevel_ != window) XSelectInput(display, toplevel_, StructureNotifyMask);
      XCompositeRedirectWindow(display, toplevel_, CompositeRedirectAutomatic);
      redirected_ = toplevel_;
      damage_ = XDamageCreate(display, toplevel_, XDamageReportNonEmpty);
      return connection_.syncedWithoutError();
    }
    // The window tree's changes tell when the list of windows must be read again.
    XSelectInput(display, connection_.root(), SubstructureNotifyMask | PropertyChangeMask);
    int damageError = 0;
    XDamageQueryExtension(display, &damageEvent_, &damageError);
    return true;
  }

  // Takes in one event; false when the window is gone for good.
  bool handle(const XEvent& event, int damageEvent) {
    if (event.type == damageEvent + XDamageNotify) {
      XDamageSubtract(connection_.display(), damage_, None, None);
      dirty_ = true;
      return true;
    }
    switch (event.type) {
      case DestroyNotify:
        if (filter_.kind == ContentFilter::Kind::window &&
            (event.xdestroywindow.window == filter_.windowId || event.xdestroywindow.window == toplevel_))
          return false;
        listDirty_ = true;
        break;
      case UnmapNotify:
        if (event.xunmap.window == toplevel_) mapped_ = false;
        dropPixmap();
        listDirty_ = true;
        break;
      case MapNotify:
        if (event.xmap.window == toplevel_) mapped_ = true;
        dropPixmap();
        dirty_ = listDirty_ = true;
        break;
      case ConfigureNotify:
      case ReparentNotify:
        // A new size or parent comes with a new pixmap.
        if (filter_.kind == ContentFilter::Kind::window && event.type == ReparentNotify &&
            event.xreparent.window == filter_.windowId) {
          XCompositeUnredirectWindow(connection_.display(), toplevel_, CompositeRedirectAutomatic);
          toplevel_ = toplevelOf(connection_, filter_.windowId);
          XSelectInput(connection_.display(), toplevel_, StructureNotifyMask);
          XCompositeRedirectWindow(connection_.display(), toplevel_, CompositeRedirectAutomatic);
          redirected_ = toplevel_;
          if (damage_ != None) XDamageDestroy(connection_.display(), damage_);
          damage_ = XDamageCreate(connection_.display(), toplevel_, XDamageReportNonEmpty);
        }
        dropPixmap();
        dirty_ = listDirty_ = true;
        break;
      default:
        break;
    }
    return true;
  }

  bool mapped() const { return mapped_; }
  // Whether the last picture was composed from windows just redirected for it.
  bool freshlyRedirected() const { return composer_.redirectedNow(); }
  bool dirty() const { return dirty_ || filter_.kind == ContentFilter::Kind::display; }

  // The picture; with `opaque` false its alpha may be left for the caller to set (when
  // leftTranslucent() says so).
  std::shared_ptr<PixelBuffer> read(bool opaque = true) {
    dirty_ = false;
    return filter_.kind == ContentFilter::Kind::window ? readWindow(opaque) : readDisplay(opaque);
  }
  // Whether the last picture still needs makeOpaque.
  bool leftTranslucent() const { return leftTranslucent_; }

 private:
  void dropPixmap() {
    if (pixmap_ != None) XFreePixmap(connection_.display(), pixmap_);
    pixmap_ = None;
  }

  std::shared_ptr<PixelBuffer> readWindow(bool opaque) {
    ::Display* display = connection_.display();
    // The window's size and pixmap are asked for again only after it changed (a configure, map,
    // unmap or reparent lets go of the pixmap).
    if (pixmap_ == None) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, toplevel_, &attributes) == 0 || attributes.map_state != IsViewable) {
        mapped_ = false;
        return nullptr;
      }
      pixmap_ = XCompositeNameWindowPixmap(display, toplevel_);
      if (!connection_.syncedWithoutError()) {
        dropPixmap();
        return nullptr;
      }
      visual_ = attributes.visual;
      depth_ = attributes.depth;
      width_ = attributes.width + 2 * attributes.border_width;
      height_ = attributes.height + 2 * attributes.border_width;
    }
    mapped_ = true;
    std::shared_ptr<PixelBuffer> image =
        reader_.read(pixmap_, visual_, depth_, 0, 0, width_, height_, opaque);
    leftTranslucent_ = !opaque && depth_ != 32;
    if (!image) dropPixmap();
    return image;
  }

  // The windows shown, kept and left out, back to front, read again only after the window tree
  // changed (the root's structure events say when).
  void listWindows() {
    ::Display* display = connection_.display();
    kept_.clear();
    leftOut_.clear();
    const std::vector<XWindowEntry> windows = listXWindows(connection_);
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      if (!it->viewable) continue;
      ShownWindow shown{it->toplevel, {}};
      if (XGetWindowAttributes(display, it->toplevel, &shown.attributes) == 0 ||
          shown.attributes.map_state != IsViewable)
        continue;
      (excludedFromDisplay(*it, excludedPids_) ? leftOut_ : kept_).push_back(shown);
    }
    listDirty_ = false;
  }

  std::shared_ptr<PixelBuffer> readDisplay(bool opaque) {
    ::Display* display = connection_.display();
    if (listDirty_) listWindows();
    Screen* screen = DefaultScreenOfDisplay(display);
    const int width = WidthOfScreen(screen), height = HeightOfScreen(screen);
    std::shared_ptr<PixelBuffer> image =
        reader_.read(connection_.root(), DefaultVisualOfScreen(screen), DefaultDepthOfScreen(screen), 0, 0,
                     width, height, opaque);
    leftTranslucent_ = !opaque && DefaultDepthOfScreen(screen) != 32;
    if (!image) return image;
    // Changes to the windows made before the server read the root came ahead of its answer: taken
    // in now, so that the parts drawn again are where the left-out windows were.
    while (XEventsQueued(display, QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event, damageEvent_);
    }
    if (listDirty_) listWindows();
    if (leftOut_.empty()) return image;
    const bool patched = composer_.patch(*image, kept_, leftOut_, reader_);
    // A window gone while it was composed (the part's read answered after every request of the
    // compose): the list is read again for the next picture.
    if (!connection_.withoutErrorSoFar()) listDirty_ = true;
    // A part that could not be drawn again would show what must be left out.
    return patched ? image : nullptr;
  }

  XConnection& connection_;
  const ContentFilter filter_;
  std::set<std::int32_t> excludedPids_;
  XPixelReader reader_;
  DisplayComposer composer_;
  ::Window toplevel_ = None;
  ::Window redirected_ = None;
  Damage damage_ = None;
  Pixmap pixmap_ = None;
  Visual* visual_ = nullptr;  // the window's, with its depth and outer size, while pixmap_ is named
  int depth_ = 0, width_ = 0, height_ = 0;
  bool mapped_ = true;
  bool dirty_ = true;
  bool leftTranslucent_ = false;
  bool listDirty_ = true;
  int damageEvent_ = 0;
  std::vector<ShownWindow> kept_, leftOut_;
};

class XStream final : public CaptureStream, public std::enable_shared_from_this<XStream> {
 public:
  XStream(std::shared_ptr<SerialQueue> completions, ContentFilter filter, StreamConfiguration configuration,
          std::weak_ptr<StreamDelegate> delegate)
      : completions_(std::move(completions)),
        filter_(std::move(filter)),
        configuration_(configuration),
        delegate_(std::move(delegate)) {}
  ~XStream() override { halt(); }

  bool addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                       std::shared_ptr<Queue> sampleHandlerQueue, CaptureError& error) override {
    std::lock_guard lock(mutex_);
    if (!sampleHandlerQueue || outputs_.contains(type)) {
      error.localizedDescription = "The stream output cannot be added";
      return false;
    }
    outputs_[type] = {std::move(output), std::move(sampleHandlerQueue)};
    return true;
  }

  void startCapture(std::function<void(std::optional<CaptureError>)> completion) override {
    std::optional<CaptureError> error = begin();
    completions_->async([completion = std::move(completion), error] { completion(error); });
  }

  void stopCapture(std::function<void(std::optional<CaptureError>)> completion) override {
    halt();
    completions_->async([completion = std::move(completion)] { completion(std::nullopt); });
  }

 private:
  struct Output {
    std::weak_ptr<StreamOutput> output;
    std::shared_ptr<Queue> queue;
  };

  std::optional<CaptureError> begin() {
    if (thread_.joinable()) return CaptureError{"The stream is already running"};
    std::unique_ptr<XConnection> connection = XConnection::open();
    if (!connection) return CaptureError{"Cannot open the X display"};
    auto reader = std::make_unique<FilterReader>(*connection, filter_);
    if (!reader->begin()) return CaptureError{"The window is not available"};
    if (configuration_.capturesAudio && filter_.kind == ContentFilter::Kind::display) {
      std::set<std::int32_t> excluded;
      for (const ShareableApplication& application : filter_.excludedApplications)
        excluded.insert(application.processId);
      if (configuration_.excludesCurrentProcessAudio) excluded.insert(static_cast<std::int32_t>(::getpid()));
      std::string error;
      tap_ = PulseSystemAudioTap::start(
          std::move(excluded),
          [weak = weak_from_this()](std::vector<float> samples) {
            if (auto self = weak.lock()) self->deliverAudio(std::move(samples));
          },
          error);
      if (!tap_) return CaptureError{"System audio: " + error};
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return CaptureError{"Cannot start the capture thread"};
    pacing_ = std::make_shared<Pacing>(wake);
    running_.store(true);
    thread_ = std::thread([this, connection = std::move(connection), reader = std::move(reader)]() mutable {
      run(*connection, *reader);
      reader.reset();
      connection.reset();
    });
    return std::nullopt;
  }

  void halt() {
    running_.store(false);
    if (pacing_) pacing_->wake();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    tap_.reset();
  }

  // Hands a sample to the output's queue; a picture in `opaqueFirst` is made opaque there, before
  // its handler sees it, while this thread reads the next one.
  void deliver(StreamOutputType type, std::shared_ptr<const SampleBuffer> sample,
               std::shared_ptr<PixelBuffer> opaqueFirst = nullptr) {
    Output output;
    {
      std::lock_guard lock(mutex_);
      auto found = outputs_.find(type);
      if (found == outputs_.end()) return;
      output = found->second;
    }
    if (type != StreamOutputType::screen) {
      output.queue->async([receiver = output.output, sample = std::move(sample), type] {
        if (auto handler = receiver.lock()) handler->streamDidOutputSampleBuffer(sample, type);
      });
      return;
    }
    // At most the configured depth of pictures wait for their handler; the rest are dropped.
    const int depth = std::max(1, configuration_.queueDepth);
    if (pacing_->inFlight.load() >= depth) return;
    pacing_->inFlight.fetch_add(1);
    output.queue->async([receiver = output.output, sample = std::move(sample),
                         opaqueFirst = std::move(opaqueFirst), type, pacing = pacing_, depth] {
      if (auto handler = receiver.lock()) {
        if (opaqueFirst) makeOpaque(*opaqueFirst);
        handler->streamDidOutputSampleBuffer(sample, type);
      }
      // A capture waiting for room goes on at once.
      if (pacing->inFlight.fetch_sub(1) >= depth) pacing->wake();
    });
  }

  bool hasOutput(StreamOutputType type) {
    std::lock_guard lock(mutex_);
    return outputs_.contains(type);
  }

  void deliverAudio(std::vector<float> samples) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(samples.size() * sizeof(float));
    if (!bytes->empty()) std::memcpy(bytes->data(), samples.data(), bytes->size());
    auto sample = std::make_shared<SampleBuffer>();
    sample->dataBuffer = std::move(bytes);
    deliver(StreamOutputType::audio, std::move(sample));
  }

  void stopped(const std::string& description) {
    running_.store(false);
    completions_->async([delegate = delegate_, description] {
      if (auto told = delegate.lock()) told->streamDidStopWithError({description});
    });
  }

  void run(XConnection& connection, FilterReader& reader) {
    setCurrentThreadName("xcapture");
    ::Display* display = connection.display();
    int damageEvent = 0, damageError = 0;
    XDamageQueryExtension(display, &damageEvent, &damageError);
    const Duration configured = configuration_.minimumFrameInterval();
    // No minimum interval: a frame as soon as one is wanted.
    const auto interval =
        std::chrono::duration_cast<SteadyClock::duration>(std::max(configured, Duration::zero()));
    SteadyClock::time_point lastFrame = SteadyClock::now() - interval;
    bool idleSent = false;
    while (running_.load()) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (!reader.handle(event, damageEvent)) {
          stopped("The window was closed");
          return;
        }
      }
      const SteadyClock::time_point now = SteadyClock::now();
      // A stream without a picture output (the system-audio tap) reads no pictures.
      // Nor while the handler has not taken the pictures before.
      const bool backlog = pacing_->inFlight.load() >= std::max(1, configuration_.queueDepth);
      const bool wanted = hasOutput(StreamOutputType::screen) && !backlog;
      if (wanted && reader.dirty() && now - lastFrame >= interval) {
        lastFrame = now;
        if (std::shared_ptr<PixelBuffer> image = reader.read(/*opaque=*/false)) {
          idleSent = false;
          std::shared_ptr<PixelBuffer> opaqueFirst = reader.leftTranslucent() ? image : nullptr;
          deliver(StreamOutputType::screen, sampleOf(std::move(image), FrameStatus::complete),
                  std::move(opaqueFirst));
        } else if (!reader.mapped() && !idleSent) {
          // A window that is not shown gives nothing new: one idle frame says so.
          idleSent = true;
          deliver(StreamOutputType::screen, sampleOf(nullptr, FrameStatus::idle));
        }
      }
      int timeoutMs = 1000;
      if (wanted && reader.dirty()) {
        const auto due = lastFrame + interval - SteadyClock::now();
        timeoutMs = static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due).count()));
      }
      XFlush(display);
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {pacing_->wakeFd, POLLIN, 0}};
      if (XPending(display) > 0) continue;
      ::poll(fds, 2, timeoutMs);
      if (fds[1].revents & POLLIN) pacing_->drain();
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        stopped("The X display connection was lost");
        return;
      }
    }
  }

  const std::shared_ptr<SerialQueue> completions_;
  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<StreamDelegate> delegate_;
  std::mutex mutex_;
  std::map<StreamOutputType, Output> outputs_;
  // Pictures handed to the output's queue and not yet handled, and the capture thread's wake-up;
  // shared with the handlers, which may run after the stream has gone.
  struct Pacing {
    explicit Pacing(int fd) : wakeFd(fd) {}
    ~Pacing() { ::close(wakeFd); }
    void wake() const {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
    }
    void drain() const {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof count);
    }
    std::atomic<int> inFlight{0};
    const int wakeFd;
  };
  std::shared_ptr<Pacing> pacing_;
  std::unique_ptr<PulseSystemAudioTap> tap_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

std::shared_ptr<const Bitmap> bitmapOf(const PixelBuffer& buffer) { return renderImage(buffer); }

}  // namespace

XScreenCapture::XScreenCapture() : queue_(std::make_shared<SerialQueue>("screencapture")) {}

XScreenCapture::~XScreenCapture() = default;

void XScreenCapture::getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                         ShareableContentCompletion completion) {
  queue_->async([excludingDesktopWindows, onScreenWindowsOnly, completion = std::move(completion)] {
    std::unique_ptr<XConnection> connection = XConnection::open();
    if (!connection) return completion(nullptr, CaptureError{"Cannot open the X display"});
    completion(std::make_shared<const ShareableContent>(
                   contentOf(*connection, excludingDesktopWindows, onScreenWindowsOnly)),
               std::nullopt);
  });
}

std::shared_ptr<CaptureStream> XScreenCapture::makeStream(const ContentFilter& filter,
                                                          const StreamConfiguration& configuration,
                                                          std::weak_ptr<StreamDelegate> delegate) {
  return std::make_shared<XStream>(queue_, filter, configuration, std::move(delegate));
}

void XScreenCapture::captureImage(const ContentFilter& filter, const StreamConfiguration&,
                                  ScreenshotCompletion completion) {
  queue_->async([filter, completion = std::move(completion)] {
    std::unique_ptr<XConnection> connection = XConnection::open();
    if (!connection) return completion(nullptr, CaptureError{"Cannot open the X display"});
    FilterReader reader(*connection, filter);
    if (!reader.begin()) return completion(nullptr, CaptureError{"The window is not available"});
    // Windows redirected for the picture repaint what was covered a moment later; the picture
    // is taken again then.
    auto settle = [&connection] {
      XSync(connection->display(), False);
      std::this_thread::sleep_for(kRepaintWait);
      while (XPending(connection->display()) > 0) {
        XEvent event;
        XNextEvent(connection->display(), &event);
      }
    };
    if (filter.kind == ContentFilter::Kind::window) settle();
    std::shared_ptr<PixelBuffer> image = reader.read();
    if (image && reader.freshlyRedirected()) {
      settle();
      image = reader.read();
    }
    if (!image) return completion(nullptr, CaptureError{"The picture cannot be taken"});
    completion(bitmapOf(*image), std::nullopt);
  });
}

}  // namespace platform::desktop
