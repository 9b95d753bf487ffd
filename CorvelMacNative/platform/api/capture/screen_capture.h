// Screen capture as the capture modes use it: the shareable content (displays, windows and the
// applications that own them), capture streams that deliver sample buffers of one window or of a
// display to stream outputs, and one-shot screenshots. Completions and stream callbacks run on
// queues, never on the caller's thread while it is inside the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/capture/pixel_buffer.h"
#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/runloop/queue.h"
#include "CorvelMacNative/platform/api/system/machine.h"

namespace platform {

struct CaptureError {
  std::string localizedDescription;
};

struct ShareableApplication {
  std::int32_t processId = 0;
  std::string applicationName;
  std::string bundleIdentifier;
  friend bool operator==(const ShareableApplication&, const ShareableApplication&) = default;
};

struct ShareableDisplay {
  std::uint32_t displayId = 0;
  // Size in points.
  std::int64_t width = 0;
  std::int64_t height = 0;
  // Screen points, origin at the top left of the primary display.
  Rect frame;
};

struct ShareableWindow {
  std::uint32_t windowId = 0;
  // Screen points, origin at the top left of the primary display.
  Rect frame;
  std::optional<std::string> title;
  std::int64_t windowLayer = 0;
  bool onScreen = false;
  std::optional<ShareableApplication> owningApplication;
};

struct ShareableContent {
  std::vector<ShareableDisplay> displays;
  std::vector<ShareableWindow> windows;
  std::vector<ShareableApplication> applications;
};

// What a stream or screenshot shows: one window on its own, or a display without the windows of
// some applications.
struct ContentFilter {
  enum class Kind { window, display };
  Kind kind = Kind::display;
  std::uint32_t windowId = 0;   // window filter
  std::uint32_t displayId = 0;  // display filter
  std::vector<ShareableApplication> excludedApplications;
  std::vector<std::uint32_t> exceptingWindows;

  static ContentFilter desktopIndependentWindow(const ShareableWindow& window);
  static ContentFilter display(const ShareableDisplay& display, std::vector<ShareableApplication> excluding,
                               std::vector<std::uint32_t> exceptingWindows = {});
};

// Pixel format codes ('BGRA').
inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;

struct StreamConfiguration {
  std::int64_t width = 1920;  // pixels of the delivered picture
  std::int64_t height = 1080;
  bool showsCursor = true;
  std::uint32_t pixelFormat = kPixelFormatBGRA;
  int queueDepth = 8;
  // Minimum time between two frames as value / timescale seconds; 0 / 0 means no limit.
  std::int64_t minimumFrameIntervalValue = 0;
  std::int32_t minimumFrameIntervalTimescale = 0;
  // Audio: delivered to audio outputs only when captured.
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  std::int64_t sampleRate = 48000;
  std::int64_t channelCount = 2;

  Duration minimumFrameInterval() const;
};

enum class StreamOutputType { screen, audio };

// Receives the stream's sample buffers on the queue given when it was added.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void streamDidOutputSampleBuffer(const std::shared_ptr<const SampleBuffer>& buffer,
                                           StreamOutputType type) = 0;
};

// Told when the system stops a running stream.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void streamDidStopWithError(const CaptureError& error) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // The output is held weakly; its callbacks run on `sampleHandlerQueue`, which the stream keeps.
  // False (with the error filled in) when the output cannot be added.
  virtual bool addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                               std::shared_ptr<Queue> sampleHandlerQueue, CaptureError& error) = 0;
  // The completion runs once on a system queue: no error when capture has started.
  virtual void startCapture(std::function<void(std::optional<CaptureError>)> completion) = 0;
  virtual void stopCapture(std::function<void(std::optional<CaptureError>)> completion) = 0;
};

using ShareableContentCompletion =
    std::function<void(std::shared_ptr<const ShareableContent> content, std::optional<CaptureError> error)>;
using ScreenshotCompletion =
    std::function<void(std::shared_ptr<const Bitmap> image, std::optional<CaptureError> error)>;

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Answers once on a system queue with content, or with an error and no content.
  virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                   ShareableContentCompletion completion) = 0;
  // The delegate is held weakly.
  virtual std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    std::weak_ptr<StreamDelegate> delegate) = 0;
  // One picture of what the filter shows at the configuration's size; answers once on a system
  // queue with the image or an error.
  virtual void captureImage(const ContentFilter& filter, const StreamConfiguration& configuration,
                            ScreenshotCompletion completion) = 0;
};

// The process's screen capture, as the installed backend gives it.
ScreenCapture& systemScreenCapture();

}  // namespace platform
