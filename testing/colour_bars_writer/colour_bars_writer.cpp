// colour_bars_writer: publishes a 1280 x 720 NV12 picture of eight vertical colour bars (white,
// yellow, cyan, green, magenta, red, blue, black; BT.709 video range) into the video frame region
// named by CORVEL_VIDEO_SHM_PATH about 60 times a second, as the console stream does (source mode
// 3), and wakes the player at CORVEL_VIDEO_WAKE_SOCK after each frame. It stops at the end of its
// standard input, resets the source mode and exits with 0; 1 when the region cannot be opened.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/video_region/format.h"
#include "common/video_region/mapping.h"
#include "common/video_region/names.h"
#include "common/video_region/wake.h"
#include "common/video_region/writer.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kBars = 8;

struct Rgb {
  double r, g, b;
};
constexpr std::array<Rgb, kBars> kBarColours = {
    {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}}};

struct Ycbcr {
  std::uint8_t y, cb, cr;
};

// BT.709, video range.
Ycbcr toYcbcr(const Rgb& c) {
  const double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
  const auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(v)); };
  return {byte(16 + 219 * y), byte(128 + 224 * (c.b - y) / 1.8556), byte(128 + 224 * (c.r - y) / 1.5748)};
}

}  // namespace

int main() {
  const std::string name = video_region::environmentValue(video_region::kRegionNameVariable);
  const video_region::MapResult mapping =
      video_region::mapVideoShmRegion(name, video_region::MapRole::Writer);
  if (!mapping.base) {
    std::fprintf(stderr, "colour_bars_writer: %s\n",
                 mapping.error.empty() ? "no region name" : mapping.error.c_str());
    return 1;
  }

  std::vector<std::uint8_t> luma(std::size_t(kWidth) * kHeight);
  std::vector<std::uint8_t> chroma(std::size_t(kWidth) * (kHeight / 2));
  for (int x = 0; x < kWidth; ++x) {
    const Ycbcr c = toYcbcr(kBarColours[std::size_t(x * kBars / kWidth)]);
    for (int y = 0; y < kHeight; ++y) luma[std::size_t(y) * kWidth + std::size_t(x)] = c.y;
    if (x % 2 == 0) {
      for (int y = 0; y < kHeight / 2; ++y) {
        chroma[std::size_t(y) * kWidth + std::size_t(x)] = c.cb;
        chroma[std::size_t(y) * kWidth + std::size_t(x) + 1] = c.cr;
      }
    }
  }
  video_region::SourceFrame frame;
  frame.pixelFormat = video_region::kPixelFormatNv12;
  frame.width = kWidth;
  frame.height = kHeight;
  frame.image = {luma.data(), kWidth};
  frame.chroma = {chroma.data(), kWidth};

  video_region::VideoWakeSender wake;
  const std::string wakePath = video_region::environmentValue(video_region::kWakePathVariable);
  if (!wakePath.empty()) wake.open(wakePath);

  std::atomic<bool> inputEnded = false;
  std::thread([&inputEnded] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    inputEnded = true;
  }).detach();

  while (!inputEnded) {
    if (video_region::publishFrame(mapping.base, frame, video_region::kSourceConsole,
                                   video_region::wallClockMs()) &&
        wake.isOpen()) {
      wake.send();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  if (video_region::resetSourceMode(*video_region::headerAt(mapping.base), video_region::kSourceConsole) &&
      wake.isOpen()) {
    wake.send();
  }
  video_region::unmapVideoShmRegion(mapping.base);
  return 0;
}
