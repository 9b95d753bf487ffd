// The console player on an X desktop against a bare XShmPutImage of the same frame, on an Xvfb of
// the benchmark's own (1920x1080, or 3840x2160 for the 2160p case), in the same run:
// - reference: a BGRA frame of a new colour put into a plain window through MIT-SHM, timed until
//   the root shows the colour (read after each damage report on the root);
// - player: the same frame published into the video region (the player woken as the console
//   stream does) with the daemon's player full screen, timed until the root shows the colour in
//   the middle of the picture;
// - sustained: frames of changing colours published 60 times a second for three seconds; the
//   display's ticks per second (as the desktop's display links see them) against the RandR mode's
//   refresh, the damage reports per tick (frames shown per display tick: 1.0 when every tick shows
//   a new frame, less when ticks are dropped), and the player's CPU time per frame shown (/proc).
// Reported: medians in milliseconds, the player's added latency in frames of the mode's refresh
// (goal: at most 1 at 1080p60) and the ratio to the reference; shown per tick and ticks to refresh
// (goal: 1.0 each).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/desktop/x11_display_links.h"
#include "CorvelMacNative/platform/desktop/x11_shm_presenter.h"
#include "common/video_region/format.h"
#include "common/video_region/mapping.h"
#include "common/video_region/wake.h"
#include "common/video_region/writer.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_root_damage.h"
#include "testing/desktop/x_server.h"
#include "testing/desktop/x_test_window.h"
#include "testing/desktop/x_window_tree.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";
const std::string kPlayerTitle = "Tessavane • Chơi PS5 trực tiếp";
constexpr std::uint32_t kColours[] = {0xFF2020, 0x20FF20, 0x2020FF, 0xFFFF20, 0x20FFFF, 0xFF20FF};

// A solid BGRA frame.
std::vector<std::uint8_t> solidFrame(int width, int height, std::uint32_t rgb) {
  std::vector<std::uint8_t> bytes(std::size_t(width) * std::size_t(height) * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    bytes[i] = std::uint8_t(rgb), bytes[i + 1] = std::uint8_t(rgb >> 8),
    bytes[i + 2] = std::uint8_t(rgb >> 16);
    bytes[i + 3] = 0xFF;
  }
  return bytes;
}

// Milliseconds from `change` until the root shows the colour at the point (read after each damage
// report, or every 100 ms should one go missing); 5000 when it never does.
template <typename Change>
double latency(desktop_test::RootDamage& damage, Display* display, int x, int y, std::uint32_t rgb,
               Change change) {
  damage.clear();
  const auto start = Clock::now();
  change();
  while (Clock::now() - start < std::chrono::seconds(5)) {
    damage.wait(std::chrono::milliseconds(100));
    const auto image = desktop_test::grabRoot(display, x, y, 1, 1);
    if (!image.empty() && desktop_test::colourNear(image.at(x, y), rgb, 8))
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  return 5000.0;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The process's user and system CPU time in milliseconds.
double cpuMilliseconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) user = std::stod(field);
    if (i == 15) {
      system = std::stod(field);
      break;
    }
  }
  return (user + system) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The refresh rate of the first CRTC's mode, as the display links pace themselves by it; 60 when
// the mode gives none.
double refreshRate(Display* display) {
  double rate = 60;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  for (int c = 0; resources != nullptr && c < resources->ncrtc; ++c) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[c]);
    for (int m = 0; crtc != nullptr && m < resources->nmode; ++m) {
      const XRRModeInfo& mode = resources->modes[m];
      if (mode.id == crtc->mode && mode.dotClock != 0 && mode.hTotal != 0 && mode.vTotal != 0)
        rate = double(mode.dotClock) / (double(mode.hTotal) * double(mode.vTotal));
    }
    const bool found = crtc != nullptr && crtc->mode != None;
    if (crtc != nullptr) XRRFreeCrtcInfo(crtc);
    if (found) break;
  }
  if (resources != nullptr) XRRFreeScreenResources(resources);
  return rate;
}

// The player window (titled, viewable), 0 when none shows.
::Window playerWindow(Display* display) {
  for (::Window window : desktop_test::allWindows(display)) {
    XWindowAttributes attributes{};
    if (desktop_test::propertyText(display, window, "_NET_WM_NAME") == kPlayerTitle &&
        XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable) {
      return window;
    }
  }
  return 0;
}

void BM_FramePublishedToRoot(benchmark::State& state) {
  const int width = int(state.range(0)) * 16 / 9, height = int(state.range(0));
  desktop_test::XServer server({.width = width, .height = height});
  if (!server.ok()) {
    state.SkipWithError(server.whyNot().c_str());
    return;
  }
  Display* x = server.display();
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  desktop_test::RootDamage damage(x);
  if (!damage.ok()) {
    state.SkipWithError("the X server has no Damage extension");
    return;
  }
  const double refresh = refreshRate(x);
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t rgb : kColours) frames.push_back(solidFrame(width, height, rgb));
  constexpr int kRounds = 30;

  // The reference: the frame put into a plain window of the screen's size.
  std::vector<double> bare;
  {
    const desktop_test::TestWindow window(x, 0, 0, width, height, 0x000000);
    XSync(x, False);
    auto presenter = platform::desktop::X11ShmPresenter::open(server.name(), window.id());
    if (!presenter) {
      state.SkipWithError("no presenter for the test window");
      return;
    }
    for (int i = 0; i < kRounds; ++i) {
      const std::size_t c = std::size_t(i) % frames.size();
      bare.push_back(latency(damage, x, width / 2, height / 2, kColours[c], [&] {
        presenter->present({width, height, std::size_t(width) * 4, frames[c].data()}, 0, 0);
      }));
    }
  }

  // The player, fed through the region as the console stream feeds it.
  test_support::TempFolder folder;
  const std::string regionName = "/tvt_bench_" + std::to_string(::getpid());
  ::shm_unlink(regionName.c_str());
  const video_region::MapResult mapping =
      video_region::mapVideoShmRegion(regionName, video_region::MapRole::Writer);
  if (!mapping.base) {
    state.SkipWithError(("no video region: " + mapping.error).c_str());
    return;
  }
  const std::string wakePath = folder.file("wake.sock");
  video_region::VideoWakeSender wake;
  const auto publish = [&](std::size_t c) {
    video_region::SourceFrame frame;
    frame.pixelFormat = video_region::kPixelFormatBgra;
    frame.width = std::uint64_t(width);
    frame.height = std::uint64_t(height);
    frame.image = {frames[c].data(), std::uint64_t(width) * 4};
    if (video_region::publishFrame(mapping.base, frame, video_region::kSourceConsole,
                                   video_region::wallClockMs())) {
      if (!wake.isOpen()) wake.open(wakePath);
      if (wake.isOpen()) wake.send();
    }
  };
  publish(0);
  test_support::SubprocessOptions run;
  run.environment = {{"CORVEL_PLATFORM", "desktop"},
                     {"DISPLAY", server.name()},
                     {"CORVEL_VIDEO_SHM_PATH", regionName},
                     {"CORVEL_VIDEO_WAKE_SOCK", wakePath}};
  run.unset = {"CORVEL_PLATFORM_SCENE"};
  test_support::ChildProcess daemon(kProgram, {"--daemon", "--studio-url", "http://127.0.0.1:9/"}, run);
  ::Window player = 0;
  if (!daemon.started() || !daemon.send("{\"cmd\":\"open_ps5_player\"}\n") ||
      !desktop_test::pollUntil([&] { return (player = playerWindow(x)) != 0; }, std::chrono::seconds(30))) {
    state.SkipWithError("the player window did not appear");
    video_region::unmapVideoShmRegion(mapping.base);
    ::shm_unlink(regionName.c_str());
    return;
  }
  // Full screen (F11; without a window manager the player takes the monitor's frame itself).
  XSetInputFocus(x, player, RevertToParent, CurrentTime);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_F11), True, CurrentTime);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_F11), False, CurrentTime);
  XSync(x, False);
  const bool fullScreen = desktop_test::pollUntil([&] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x, player, &attributes) != 0 && attributes.width == width &&
           attributes.height == height;
  });
  int probeX = width / 2, probeY = height / 2;
  if (!fullScreen) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, player, &attributes);
    ::Window child = 0;
    XTranslateCoordinates(x, player, DefaultRootWindow(x), attributes.width / 2, attributes.height / 2 + 21,
                          &probeX, &probeY, &child);
  }

  std::vector<double> shown;
  double shownPerTick = 0, ticksPerSecond = 0, cpuPerFrame = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      const std::size_t c = std::size_t(i + 1) % frames.size();
      shown.push_back(latency(damage, x, probeX, probeY, kColours[c], [&] { publish(c); }));
    }
    // Sustained: 60 frames a second for three seconds, damage reports counted meanwhile.
    // The display's ticks as the desktop's display links see them, counted meanwhile.
    std::atomic<int> ticks = 0;
    platform::desktop::RefreshPacer pacer({server.name()}, [&ticks](double) { ++ticks; });
    damage.clear();
    const int ticksBefore = ticks;
    const double cpuBefore = cpuMilliseconds(daemon.pid());
    const auto start = Clock::now();
    int published = 0, reports = 0;
    while (Clock::now() - start < std::chrono::seconds(3)) {
      const auto due = start + std::chrono::microseconds(16667) * published;
      if (Clock::now() >= due) publish(std::size_t(published++) % frames.size());
      if (damage.wait(std::chrono::milliseconds(1))) ++reports;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuMilliseconds(daemon.pid()) - cpuBefore;
    ticksPerSecond = double(ticks - ticksBefore) / seconds;
    shownPerTick = ticks > ticksBefore ? double(reports) / double(ticks - ticksBefore) : 0;
    cpuPerFrame = reports > 0 ? cpu / reports : 0;
  }
  daemon.send("{\"cmd\":\"quit\"}\n");
  daemon.finish();
  video_region::unmapVideoShmRegion(mapping.base);
  ::shm_unlink(regionName.c_str());

  const double bareMs = median(bare), playerMs = median(shown);
  state.counters["bare_ms"] = bareMs;
  state.counters["player_ms"] = playerMs;
  state.counters["player_to_bare"] = bareMs > 0 ? playerMs / bareMs : 0;
  state.counters["added_frames"] = (playerMs - bareMs) * refresh / 1000.0;
  state.counters["refresh_hz"] = refresh;
  state.counters["shown_per_tick"] = shownPerTick;
  state.counters["ticks_per_s"] = ticksPerSecond;
  state.counters["ticks_to_refresh"] = ticksPerSecond / refresh;
  state.counters["player_cpu_ms_per_frame"] = cpuPerFrame;
  state.counters["full_screen"] = fullScreen ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_FramePublishedToRoot)->Arg(1080)->Arg(2160)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
