// The stand-in screen capture: shareable content, streams and screenshots of the scene's desktop,
// answered on its own serial queue ("screencapture") on the clock it is given. Tests choose how
// each request is answered (after a delay, never, with an error or without content) and read
// back what was asked of it.
//
// Scene file section (every key optional):
//   "screenCapture": {"content": "answer" | "error" | "noContent" | "never", "contentDelayMs": 0,
//                     "addOutputError": "text",
//                     "start": "started" | "error" | "never", "startDelayMs": 0,
//                     "stop": "stopped" | "never",
//                     "screenshot": "image" | "error" | "never", "screenshotDelayMs": 0,
//                     "audioBufferBytes": 3200}
//
// Audio: a started stream whose configuration captures audio hands its audio outputs the sum of
// the sounds of the applications its filter keeps (a display filter: every scene application but
// the excluded ones, and but this process when the configuration excludes its audio; a window
// filter: the window's owner), as 32-bit float samples at 16 kHz, mono, little-endian. The byte
// stream is cut into buffers of "audioBufferBytes" bytes (any length, so a sample may straddle two
// buffers), one per buffer's playing time (at least 1 ms apart), for as long as the stream runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/capture/screen_capture.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/platform/standin/scene_desktop.h"

namespace platform {

struct ScreenCaptureBehaviour {
  enum class Content { answer, error, noContent, never };
  enum class Start { started, error, never };
  enum class Screenshot { image, error, never };
  enum class Stop { stopped, never };

  Content content = Content::answer;
  Duration contentDelay{};
  std::optional<std::string> addOutputError;
  Start start = Start::started;
  Duration startDelay{};
  Stop stop = Stop::stopped;
  Screenshot screenshot = Screenshot::image;
  Duration screenshotDelay{};
  std::size_t audioBufferBytes = 3200;

  // Reads the scene's "screenCapture" section; throws SceneError.
  static ScreenCaptureBehaviour fromScene(const Scene& scene);
};

// What a stream was made with, as tests read it back.
struct StreamRecord {
  ContentFilter filter;
  StreamConfiguration configuration;
  std::vector<StreamOutputType> outputs;
  std::vector<std::string> outputQueueLabels;  // of serial queues; empty for others
  bool started = false;
  bool stopRequested = false;
};

struct ContentRequest {
  bool excludingDesktopWindows = false;
  bool onScreenWindowsOnly = false;
};

struct ScreenshotRecord {
  ContentFilter filter;
  StreamConfiguration configuration;
};

class SceneScreenCapture final : public ScreenCapture {
 public:
  // Streams, their outputs' queues and pending answers must not outlive the capture.
  SceneScreenCapture(std::shared_ptr<const SceneDesktop> desktop, bool screenRecordingGranted,
                     OsVersion osVersion, Clock& clock = realClock(), ScreenCaptureBehaviour behaviour = {});
  ~SceneScreenCapture() override;

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ShareableContentCompletion completion) override;
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                            const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamDelegate> delegate) override;
  void captureImage(const ContentFilter& filter, const StreamConfiguration& configuration,
                    ScreenshotCompletion completion) override;

  void setBehaviour(const ScreenCaptureBehaviour& behaviour);
  std::vector<ContentRequest> contentRequests() const;
  std::vector<StreamRecord> streams() const;
  std::vector<ScreenshotRecord> screenshots() const;

  // The content as a request with these options sees it.
  ShareableContent content(bool excludingDesktopWindows, bool onScreenWindowsOnly) const;
  // What the filter shows at width x height pixels for frame `frameNumber`; nothing when its
  // window or display is gone or the size cannot be drawn.
  std::optional<Bitmap> picture(const ContentFilter& filter, int width, int height,
                                std::uint64_t frameNumber) const;

  const SceneDesktop& desktop() const { return *desktop_; }

 private:
  class Stream;
  friend class Stream;

  const FrameScript& script(const ContentFilter& filter) const;
  // The sounds a stream of this filter and configuration hears.
  std::vector<const SceneSound*> sounds(const ContentFilter& filter,
                                        const StreamConfiguration& configuration) const;

  const std::shared_ptr<const SceneDesktop> desktop_;
  const bool screenRecordingGranted_;
  const OsVersion osVersion_;
  mutable std::mutex mutex_;
  ScreenCaptureBehaviour behaviour_;
  std::vector<ContentRequest> contentRequests_;
  std::vector<std::shared_ptr<StreamRecord>> streams_;
  std::vector<ScreenshotRecord> screenshots_;
  SerialQueue queue_;  // last: stops before the state above goes
};

}  // namespace platform
