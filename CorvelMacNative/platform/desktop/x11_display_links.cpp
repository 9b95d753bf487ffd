#include "CorvelMacNative/platform/desktop/x11_display_links.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <xcb/present.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/desktop/desktop_backend.h"
#include "CorvelMacNative/platform/desktop/x11_screens.h"

namespace platform::desktop {

namespace {

constexpr double kDefaultPeriod = 1.0 / 60.0;
// Present's counter is the display's when its rate is within this share of the mode's.
constexpr double kRateTolerance = 0.05;
// Notifications that measure the counter's rate before it is trusted: half a second at 60 Hz, so
// that a late notification on a busy machine does not throw the measure off.
constexpr int kProbeNotifications = 30;
// A counter that sends nothing for this long (or four refreshes, when longer) has stopped.
constexpr double kSilenceLimit = 0.25;

std::int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Where a followed screen's picture comes from: its CRTC's origin on the root and its refresh.
struct Target {
  std::uint32_t screen = 0;
  int x = 0;
  int y = 0;
  double period = kDefaultPeriod;
  bool hasCrtc = false;
};

// The refresh period of a mode, or nothing when the mode gives none.
std::optional<double> modePeriod(const XRRModeInfo& mode) {
  if (mode.dotClock == 0 || mode.hTotal == 0 || mode.vTotal == 0) return std::nullopt;
  double lines = mode.vTotal;
  if (mode.modeFlags & RR_DoubleScan) lines *= 2;
  if (mode.modeFlags & RR_Interlace) lines /= 2;
  return double(mode.hTotal) * lines / double(mode.dotClock);
}

// The CRTC showing the RandR monitor `id` (its first output's), with its mode's period.
void describeCrtc(::Display* display, std::uint32_t id, Target& target) {
  const ::Window root = DefaultRootWindow(display);
  int monitorCount = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &monitorCount);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  for (int i = 0; monitors && resources && i < monitorCount && !target.hasCrtc; ++i) {
    if (std::uint32_t(monitors[i].name) != id) continue;
    for (int o = 0; o < monitors[i].noutput && !target.hasCrtc; ++o) {
      XRROutputInfo* output = XRRGetOutputInfo(display, resources, monitors[i].outputs[o]);
      if (output && output->crtc != None) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
          target.x = crtc->x;
          target.y = crtc->y;
          target.hasCrtc = true;
          for (int m = 0; m < resources->nmode; ++m) {
            if (resources->modes[m].id != crtc->mode) continue;
            if (const auto period = modePeriod(resources->modes[m])) target.period = *period;
          }
          XRRFreeCrtcInfo(crtc);
        }
      }
      if (output) XRRFreeOutputInfo(output);
    }
  }
  if (resources) XRRFreeScreenResources(resources);
  if (monitors) XRRFreeMonitors(monitors);
}

}  // namespace

struct RefreshPacer::State {
  explicit State(Options options, std::function<void(double)> onRefresh)
      : options(std::move(options)),
        onRefresh(std::move(onRefresh)),
        wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~State() {
    if (wake >= 0) close(wake);
  }

  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake, &one, sizeof one);
  }
  void drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(wake, &count, sizeof count);
  }

  const Options options;
  const std::function<void(double)> onRefresh;
  const int wake;
  std::mutex mutex;
  bool stop = false;
  bool byPoint = true;
  Point point;
  std::uint32_t screenId = 0;
  bool followChanged = true;
  std::atomic<RefreshSource> source{RefreshSource::none};
  std::atomic<std::uint32_t> followed{0};

  void run();

  // The screen to follow now, from the point or the id; the primary otherwise.
  Target resolve(::Display* display) {
    Target target;
    if (display == nullptr) return target;
    const std::vector<platform::Display> screens = readScreens(display);
    if (screens.empty()) return target;
    bool byPointNow;
    Point at;
    std::uint32_t id;
    {
      std::lock_guard lock(mutex);
      byPointNow = byPoint, at = point, id = screenId;
      followChanged = false;
    }
    target.screen = screens.front().id;
    for (const platform::Display& screen : screens) {
      const Rect& f = screen.frame;
      const bool chosen = byPointNow
                              ? at.x >= f.x && at.x < f.x + f.width && at.y >= f.y && at.y < f.y + f.height
                              : screen.id == id;
      if (chosen) {
        target.screen = screen.id;
        break;
      }
    }
    describeCrtc(display, target.screen, target);
    return target;
  }

  bool changed() {
    std::lock_guard lock(mutex);
    return stop || followChanged;
  }
  bool stopping() {
    std::lock_guard lock(mutex);
    return stop;
  }

  // Waits until `fd` is readable, the deadline passes or the pacer is poked. True when `fd` is.
  bool waitFor(int fd, std::int64_t deadline) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    const std::int64_t left = std::max<std::int64_t>(deadline - monotonicNanoseconds(), 0);
    const timespec timeout{time_t(left / 1000000000), long(left % 1000000000)};
    const int ready = ppoll(fds, fd >= 0 ? 2 : 1, &timeout, nullptr);
    if (ready > 0 && (fds[0].revents & POLLIN)) drain();
    return ready > 0 && fd >= 0 && (fds[1].revents & POLLIN);
  }

  // Refreshes on the timer at the target's period until the target changes or the pacer stops.
  void runTimer(const Target& target) {
    source = RefreshSource::timer;
    const auto period = std::int64_t(target.period * 1e9);
    std::int64_t next = monotonicNanoseconds() + period;
    while (!changed()) {
      if (monotonicNanoseconds() < next) {
        waitFor(-1, next);
        continue;
      }
      onRefresh(target.period);
      next += period;
      // Behind by more than a refresh (a stall): the next one is the next on the grid from now.
      const std::int64_t now = monotonicNanoseconds();
      if (next < now) next += (now - next) / period * period + period;
    }
  }

  // Refreshes on Present's notifications for the target's CRTC. False when the server's counter
  // is missing or does not run at the mode's rate (the caller falls back to the timer).
  bool runPresent(xcb_connection_t* connection, const Target& target) {
    if (connection == nullptr || !target.hasCrtc) return false;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_present_id);
    if (extension == nullptr || !extension->present) return false;
    xcb_present_query_version_reply_t* version =
        xcb_present_query_version_reply(connection, xcb_present_query_version(connection, 1, 0), nullptr);
    if (version == nullptr) return false;
    free(version);

    // A small unmapped window at the CRTC's origin: the notifications are for the CRTC it is on.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t overrideRedirect = 1;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, std::int16_t(target.x),
                      std::int16_t(target.y), 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    const std::uint32_t events = xcb_generate_id(connection);
    xcb_present_select_input(connection, events, window, XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);

    std::uint32_t serial = 0;
    const auto request = [&] {
      xcb_present_notify_msc(connection, window, ++serial, 0, 1, 0);
      xcb_flush(connection);
    };
    request();
    const int fd = xcb_get_file_descriptor(connection);
    const auto limit = std::int64_t(std::max(target.period * 4, kSilenceLimit) * 1e9);
    std::int64_t deadline = monotonicNanoseconds() + limit;
    int seen = 0;
    std::uint64_t firstUst = 0, firstMsc = 0, lastMsc = 0;
    bool usable = true;
    while (usable && !changed()) {
      xcb_generic_event_t* event = xcb_poll_for_event(connection);
      if (event == nullptr) {
        if (xcb_connection_has_error(connection)) {
          usable = false;
        } else if (!waitFor(fd, deadline) && monotonicNanoseconds() >= deadline) {
          usable = false;  // the counter has stopped
        }
        continue;
      }
      const bool complete =
          (event->response_type & 0x7f) == XCB_GE_GENERIC &&
          reinterpret_cast<xcb_ge_generic_event_t*>(event)->extension == extension->major_opcode &&
          reinterpret_cast<xcb_ge_generic_event_t*>(event)->event_type == XCB_PRESENT_EVENT_COMPLETE_NOTIFY;
      if (complete) {
        const auto* notify = reinterpret_cast<xcb_present_complete_notify_event_t*>(event);
        if (notify->kind == XCB_PRESENT_COMPLETE_KIND_NOTIFY_MSC && notify->serial == serial) {
          if (seen > 0 && notify->msc <= lastMsc) usable = false;
          if (seen == 0) firstUst = notify->ust, firstMsc = notify->msc;
          lastMsc = notify->msc;
          ++seen;
          // Trusted once its rate is the mode's.
          if (seen == kProbeNotifications) {
            const double measured = double(notify->ust - firstUst) * 1e-6 / double(notify->msc - firstMsc);
            usable = std::fabs(measured - target.period) <= kRateTolerance * target.period;
            if (usable) source = RefreshSource::present;
          }
          if (usable) {
            onRefresh(target.period);
            request();
            deadline = monotonicNanoseconds() + limit;
          }
        }
      }
      free(event);
    }
    xcb_destroy_window(connection, window);
    xcb_flush(connection);
    return usable;
  }
};

void RefreshPacer::State::run() {
  setCurrentThreadName("display-link");
  const char* name = options.display.empty() ? nullptr : options.display.c_str();
  ::Display* display = XOpenDisplay(name);
  xcb_connection_t* connection = nullptr;
  if (display != nullptr && options.usePresent) {
    connection = xcb_connect(name, nullptr);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      connection = nullptr;
    }
  }
  while (!stopping()) {
    const Target target = resolve(display);
    followed = target.screen;
    // The notifications of a counter found wanting are not asked for again until the screen
    // changes; the timer paces that screen meanwhile.
    if (!(options.usePresent && runPresent(connection, target)) && !changed()) runTimer(target);
  }
  if (connection != nullptr) xcb_disconnect(connection);
  if (display != nullptr) XCloseDisplay(display);
}

RefreshPacer::RefreshPacer(Options options, std::function<void(double)> onRefresh)
    : state_(std::make_shared<State>(std::move(options), std::move(onRefresh))),
      thread_([state = state_] { state->run(); }) {}

RefreshPacer::~RefreshPacer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->poke();
  // Once this returns no refresh is called, unless the pacer goes from its own callback: the
  // thread then ends on its own right after it.
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void RefreshPacer::followPoint(Point point) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->byPoint && state_->point == point) return;
    state_->byPoint = true;
    state_->point = point;
    state_->followChanged = true;
  }
  state_->poke();
}

void RefreshPacer::followScreen(std::uint32_t id) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->byPoint && state_->screenId == id) return;
    state_->byPoint = false;
    state_->screenId = id;
    state_->followChanged = true;
  }
  state_->poke();
}

RefreshSource RefreshPacer::source() const { return state_->source; }
std::uint32_t RefreshPacer::screen() const { return state_->followed; }

namespace {

// How often a window's link looks again at which screen the window is on.
constexpr auto kFollowInterval = std::chrono::milliseconds(250);

Point centreOf(const Rect& frame) { return {frame.x + frame.width / 2, frame.y + frame.height / 2}; }

class X11WindowLink final : public RunLoopDisplayLink {
 public:
  X11WindowLink(Window& window, std::function<void(DisplayLink&)> target)
      : RunLoopDisplayLink(std::move(target)), window_(window) {}

  // Main thread.
  void start(const RefreshPacer::Options& options) {
    std::weak_ptr<X11WindowLink> weak = std::static_pointer_cast<X11WindowLink>(shared_from_this());
    auto pacer = std::make_unique<RefreshPacer>(options, [weak](double period) {
      if (const auto self = weak.lock()) self->paced(period);
    });
    pacer->followPoint(centreOf(window_.frame()));
    std::lock_guard lock(followMutex_);
    pacer_ = std::move(pacer);
  }

 private:
  void didInvalidate() override {
    std::unique_ptr<RefreshPacer> pacer;
    std::lock_guard lock(followMutex_);
    pacer = std::move(pacer_);
  }

  // On the pacer's thread, at each refresh. A few times a second the window's frame is read on
  // the main queue (its owner), so that the link follows the window to another screen.
  void paced(double period) {
    bool follow = false;
    {
      std::lock_guard lock(followMutex_);
      if (!pacer_) return;
      const auto now = std::chrono::steady_clock::now();
      if (!followPending_ && now - lastFollow_ >= kFollowInterval) {
        follow = followPending_ = true;
        lastFollow_ = now;
      }
    }
    if (follow) {
      window_.application().queue().async(
          [weak = std::weak_ptr<X11WindowLink>(std::static_pointer_cast<X11WindowLink>(shared_from_this()))] {
            const auto self = weak.lock();
            if (!self) return;
            const Point centre = centreOf(self->window_.frame());
            std::lock_guard lock(self->followMutex_);
            self->followPending_ = false;
            if (self->pacer_) self->pacer_->followPoint(centre);
          });
    }
    refresh(period, true);
  }

  Window& window_;
  std::mutex followMutex_;
  std::unique_ptr<RefreshPacer> pacer_;
  bool followPending_ = false;
  std::chrono::steady_clock::time_point lastFollow_;
};

class X11CvLink final : public CvDisplayLink {
 public:
  explicit X11CvLink(RefreshPacer::Options options) : options_(std::move(options)) {}
  ~X11CvLink() override { stop(); }

  int setCurrentDisplay(std::uint32_t displayId) override {
    std::lock_guard lock(mutex_);
    display_ = displayId;
    if (pacer_) pacer_->followScreen(displayId);
    return kCvReturnSuccess;
  }
  std::uint32_t currentDisplay() const override {
    std::lock_guard lock(mutex_);
    return display_;
  }
  int setOutputCallback(OutputCallback callback, void* context) override {
    std::lock_guard lock(mutex_);
    callback_ = callback;
    context_ = context;
    return kCvReturnSuccess;
  }
  int start() override {
    std::lock_guard lock(mutex_);
    if (pacer_) return kCvReturnSuccess;
    pacer_ = std::make_unique<RefreshPacer>(options_, [this](double period) { refresh(period); });
    if (display_ != 0) pacer_->followScreen(display_);
    return kCvReturnSuccess;
  }
  int stop() override {
    std::unique_ptr<RefreshPacer> pacer;
    {
      std::lock_guard lock(mutex_);
      pacer = std::move(pacer_);
    }
    // Like the platform's, stopping waits for a callback under way; none starts afterwards.
    std::lock_guard calling(callMutex_);
    return kCvReturnSuccess;
  }
  bool isRunning() const override {
    std::lock_guard lock(mutex_);
    return pacer_ != nullptr;
  }
  double actualOutputVideoRefreshPeriod() const override {
    std::lock_guard lock(mutex_);
    return period_;
  }

 private:
  void refresh(double period) {
    std::lock_guard calling(callMutex_);
    OutputCallback callback;
    void* context;
    {
      std::lock_guard lock(mutex_);
      if (!pacer_ || !callback_) return;
      period_ = period;
      callback = callback_;
      context = context_;
    }
    callback(*this, context);
  }

  const RefreshPacer::Options options_;
  std::mutex callMutex_;
  mutable std::mutex mutex_;
  std::unique_ptr<RefreshPacer> pacer_;
  std::uint32_t display_ = 0;
  OutputCallback callback_ = nullptr;
  void* context_ = nullptr;
  double period_ = 0;
};

}  // namespace

X11DisplayLinks::X11DisplayLinks(RefreshPacer::Options options) : options_(std::move(options)) {}

std::shared_ptr<DisplayLink> X11DisplayLinks::makeWindowDisplayLink(
    Window& window, std::function<void(DisplayLink&)> target) {
  auto link = std::make_shared<X11WindowLink>(window, std::move(target));
  link->start(options_);
  return link;
}

std::shared_ptr<CvDisplayLink> X11DisplayLinks::makeCvDisplayLink() {
  return std::make_shared<X11CvLink>(options_);
}

DisplayLinks& desktopDisplayLinks() {
  static X11DisplayLinks links({desktopDisplayName(), true});
  return links;
}

}  // namespace platform::desktop
