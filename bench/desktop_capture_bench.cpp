// Capture from an X11 desktop at 1080p on an Xvfb of the benchmark's own: display and window
// streams (each frame written as a frame record to /dev/null) against bare MIT-SHM reads of the
// root and of a redirected window's pixmap in the same run, and the display composed without
// this program's windows against plain root capture. Each iteration times a burst of bare reads
// and then the same number of stream frames, so load from elsewhere weighs on both alike.
// Reported: frames per second of each and the ratio stream / bare (goal: at least 0.8).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "CorvelMacNative/capture/frame_records.h"
#include "CorvelMacNative/platform/desktop/capture/x_screen_capture.h"
#include "testing/desktop/x_server.h"
#include "testing/test_support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080, kBurst = 20;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts the frames a stream hands over and writes each as a frame record to /dev/null. While
// closed it holds the first frame back, so the stream stops once its queue is full and leaves the
// machine to the bare reads.
class CountingOutput final : public platform::StreamOutput {
 public:
  void setOpen(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  void streamDidOutputSampleBuffer(const std::shared_ptr<const platform::SampleBuffer>& buffer,
                                   platform::StreamOutputType type) override {
    if (type != platform::StreamOutputType::screen || !buffer || !buffer->imageBuffer) return;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return open_; });
    }
    capture::writeFrameRecord(*buffer->imageBuffer, ++seq_, record_);
    std::lock_guard lock(mutex_);
    ++frames_;
    changed_.notify_all();
  }
  // Waits for `count` frames after the ones counted so far; false after 10 s.
  bool await(int count) {
    std::unique_lock lock(mutex_);
    const long target = frames_ + count;
    return changed_.wait_for(lock, 10s, [&] { return frames_ >= target; });
  }

 private:
  std::uint64_t seq_ = 0;
  std::vector<std::uint8_t> record_;  // reused, as the screen stream's own
  std::mutex mutex_;
  std::condition_variable changed_;
  long frames_ = 0;
  bool open_ = true;
};

// Standard output goes to /dev/null while the benchmark writes frame records.
struct QuietStdout {
  QuietStdout() {
    saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  int saved;
};

// The reference: XShmGetImage of the whole drawable into one shared-memory image, nothing more.
class BareShmImage {
 public:
  BareShmImage(Display* display, int depth) : display_(display) {
    image_ = XShmCreateImage(display, DefaultVisual(display, 0), static_cast<unsigned>(depth), ZPixmap,
                             nullptr, &segment_, kWidth, kHeight);
    segment_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    segment_.readOnly = False;
    XShmAttach(display, &segment_);
  }
  ~BareShmImage() {
    XShmDetach(display_, &segment_);
    XSync(display_, False);
    XDestroyImage(image_);
    shmdt(segment_.shmaddr);
  }
  bool get(Drawable drawable) { return XShmGetImage(display_, drawable, image_, 0, 0, AllPlanes) != 0; }

 private:
  Display* display_;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
};

struct Desktop {
  desktop_test::XServer server{{kWidth, kHeight, false, false}};
  std::unique_ptr<test_support::ChildProcess> window;
  Window windowId = 0;

  Desktop() {
    if (!server.ok()) return;
    server.exportDisplay();
    test_support::SubprocessOptions options;
    options.environment["DISPLAY"] = server.name();
    window = std::make_unique<test_support::ChildProcess>(
        CORVEL_BINARY_DIR "/testing/desktop/clients/desktop_test_window",
        std::vector<std::string>{"--title", "Game", "--width", "1920", "--height", "1080"}, options);
    std::string line;
    for (std::string c; (c = window->read(1, 10s)).size() == 1 && c != "\n";) line += c;
    if (line.rfind("ready ", 0) == 0) windowId = std::stoul(line.substr(6));
  }
  ~Desktop() {
    if (window) window->finish(5s);
  }
};

// Bare reads of a drawable against frames of a stream of `filter`, interleaved in bursts.
void compare(benchmark::State& state, Desktop& desktop, const platform::ContentFilter& filter, Drawable bare,
             int depth, const char* label) {
  platform::desktop::XScreenCapture capture;
  platform::StreamConfiguration configuration;
  configuration.width = kWidth, configuration.height = kHeight, configuration.queueDepth = 3;
  auto stream = capture.makeStream(filter, configuration, {});
  auto output = std::make_shared<CountingOutput>();
  platform::CaptureError error;
  stream->addStreamOutput(output, platform::StreamOutputType::screen,
                          std::make_shared<platform::SerialQueue>("benchoutput"), error);
  std::promise<std::optional<platform::CaptureError>> started;
  stream->startCapture([&](std::optional<platform::CaptureError> e) { started.set_value(e); });
  if (started.get_future().get()) {
    state.SkipWithError("the stream did not start");
    return;
  }
  Display* display = desktop.server.display();
  BareShmImage reader(display, depth);
  QuietStdout quiet;
  double bareSeconds = 0, streamSeconds = 0;
  output->await(3);
  for (auto _ : state) {
    output->setOpen(false);
    auto start = Clock::now();
    for (int i = 0; i < kBurst; ++i) benchmark::DoNotOptimize(reader.get(bare));
    bareSeconds += secondsSince(start);
    // The frames the stream made before it stopped are not counted.
    output->setOpen(true);
    output->await(4);
    start = Clock::now();
    if (!output->await(kBurst)) state.SkipWithError("the stream stopped giving frames");
    const double elapsed = secondsSince(start);
    streamSeconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  output->setOpen(true);
  std::promise<void> stopped;
  stream->stopCapture([&](std::optional<platform::CaptureError>) { stopped.set_value(); });
  stopped.get_future().wait();
  const double frames = static_cast<double>(state.iterations()) * kBurst;
  state.counters[std::string(label) + "_fps"] =
      benchmark::Counter(bareSeconds > 0 ? frames / bareSeconds : 0);
  state.counters["stream_fps"] = benchmark::Counter(streamSeconds > 0 ? frames / streamSeconds : 0);
  state.counters["stream_over_" + std::string(label)] =
      benchmark::Counter(streamSeconds > 0 ? bareSeconds / streamSeconds : 0);
}

void BM_DisplayStreamVersusRootShm(benchmark::State& state) {
  Desktop desktop;
  if (!desktop.server.ok()) return state.SkipWithError(desktop.server.whyNot().c_str());
  platform::ContentFilter filter;
  filter.kind = platform::ContentFilter::Kind::display;
  filter.displayId = 1;
  Display* display = desktop.server.display();
  compare(state, desktop, filter, DefaultRootWindow(display), DefaultDepth(display, 0), "root_shm");
}

// With a window of this process mapped and left out, the display is composed from the others.
void BM_ComposedDisplayVersusRootShm(benchmark::State& state) {
  Desktop desktop;
  if (!desktop.server.ok()) return state.SkipWithError(desktop.server.whyNot().c_str());
  Display* display = desktop.server.display();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window card =
      XCreateWindow(display, DefaultRootWindow(display), 100, 100, 400, 100, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect, &attributes);
  const long pid = ::getpid();
  XChangeProperty(display, card, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapRaised(display, card);
  XSync(display, False);
  platform::ContentFilter filter;
  filter.kind = platform::ContentFilter::Kind::display;
  filter.displayId = 1;
  filter.excludedApplications = {{static_cast<std::int32_t>(pid), "bench", ""}};
  compare(state, desktop, filter, DefaultRootWindow(display), DefaultDepth(display, 0), "root_shm");
  XDestroyWindow(display, card);
  XSync(display, False);
}

void BM_WindowStreamVersusPixmapShm(benchmark::State& state) {
  Desktop desktop;
  if (!desktop.server.ok() || desktop.windowId == 0) return state.SkipWithError("no X server or test window");
  Display* display = desktop.server.display();
  desktop.window->send("animate on\n");
  XCompositeRedirectWindow(display, desktop.windowId, CompositeRedirectAutomatic);
  const Pixmap pixmap = XCompositeNameWindowPixmap(display, desktop.windowId);
  XSync(display, False);
  platform::ContentFilter filter;
  filter.kind = platform::ContentFilter::Kind::window;
  filter.windowId = static_cast<std::uint32_t>(desktop.windowId);
  compare(state, desktop, filter, pixmap, DefaultDepth(display, 0), "pixmap_shm");
  XFreePixmap(display, pixmap);
  desktop.window->send("animate off\n");
}

BENCHMARK(BM_DisplayStreamVersusRootShm)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ComposedDisplayVersusRootShm)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_WindowStreamVersusPixmapShm)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
