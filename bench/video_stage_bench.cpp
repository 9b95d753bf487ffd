// One NV12 frame through the player's video stage on the stand-in GPU (drawFrame to completion,
// a drawable of the frame's size), against memcpy of the frame's bytes and, for NV12, libyuv's
// single-threaded NV12-to-ARGB conversion of the same frame in the same run, reported as the
// ratios stage_over_memcpy and cpu_over_libyuv. Beside the wall time per frame, cpu_ms is the
// processor time per frame of every thread of the process while the stage draws. Rows: sharpness
// level 1 and level 0 drawn from shared memory, and level 1 through the copy path; BGRA frames at
// both levels. The goals: 1080p at level 1 within 16.7 ms (60 frames a second) and 6 ms of
// processor time, 2160p at level 1 within 24 ms of processor time.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CorvelMacNative/daemon/player/metal_video_stage_view.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/standin/gpu_stand_in.h"
#include "CorvelMacNative/platform/standin/standin_roles.h"
#include "common/video_region/region.h"
#include "common/video_region/writer.h"

namespace {

using namespace platform;

enum Path { kZeroCopy = 0, kCopy = 1 };

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of every thread of the process so far.
double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// One frame of the format through the stage, per iteration. Arguments: width, height, sharpness
// level, path.
void stageVersusMemcpy(benchmark::State& state, uint32_t pixelFormat) {
  const int width = int(state.range(0)), height = int(state.range(1));
  const std::string name = "/tv_stage_bench_" + std::to_string(getpid());
  setenv("CORVEL_VIDEO_SHM_PATH", name.c_str(), 1);

  static const bool standIn = (installBackendRoles(standInRoles()), true);
  (void)standIn;
  MainQueue queue;
  Application application(queue, {Display{1, "Main", {0, 0, 3840, 2160}, {0, 0, 3840, 2160}, 1}});
  StandInGpu gpu(true);
  // A luma alignment the 64-byte strides miss sends every frame down the copy path.
  if (state.range(3) == kCopy) gpu.device()->setMinimumLinearTextureAlignment(GpuPixelFormat::r8Unorm, 4096);
  auto region = std::make_shared<video_region::CorvelVideoShmRegion>();
  player::MetalVideoStageView stage({0, 0, double(width), double(height)}, gpu);
  stage.setSharpnessLevel(state.range(2));

  // A frame with detail everywhere, so sharpening has work on every pixel. BGRA keeps its
  // pixels in `luma`.
  const bool nv12 = pixelFormat == video_region::kPixelFormatNv12;
  std::vector<uint8_t> luma(size_t(width) * size_t(height) * (nv12 ? 1 : 4)),
      chroma(nv12 ? size_t((width + 1) / 2 * 2) * size_t((height + 1) / 2) : 0);
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = uint8_t(16 + (i * 7919) % 220);
  for (size_t i = 0; i < chroma.size(); ++i) chroma[i] = uint8_t(64 + (i * 104729) % 128);
  video_region::SourceFrame frame;
  frame.pixelFormat = pixelFormat;
  frame.width = uint64_t(width);
  frame.height = uint64_t(height);
  frame.image = {luma.data(), uint64_t(width) * (nv12 ? 1 : 4)};
  frame.chroma = {chroma.data(), uint64_t((width + 1) / 2 * 2)};
  if (!region->mapIfNeeded() || !video_region::publishFrame(region->mapIfNeeded(), frame, 3, 0)) {
    state.SkipWithError("the video frame region cannot be used");
    return;
  }
  std::vector<uint8_t> copy(luma.size() + chroma.size());
  std::vector<uint8_t> argb(nv12 ? size_t(width) * size_t(height) * 4 : 0);

  double memcpySeconds = 0, stageSeconds = 0, stageCpuSeconds = 0, libyuvSeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), luma.data(), luma.size());
    if (!chroma.empty()) std::memcpy(copy.data() + luma.size(), chroma.data(), chroma.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    memcpySeconds += secondsSince(start);

    if (nv12) {
      // The reference runs on this thread alone, so its wall time is its processor time.
      start = std::chrono::steady_clock::now();
      libyuv::NV12ToARGB(luma.data(), width, chroma.data(), (width + 1) / 2 * 2, argb.data(), width * 4,
                         width, height);
      benchmark::DoNotOptimize(argb.data());
      benchmark::ClobberMemory();
      libyuvSeconds += secondsSince(start);
    }

    std::optional<video_region::PinnedVideoFrame> pinned = region->pinLatestFrame(0, true, false);
    const double cpuStart = processCpuSeconds();
    start = std::chrono::steady_clock::now();
    const bool drawn = pinned && stage.drawFrame(std::move(*pinned), region);
    gpu.device()->waitUntilIdle();
    const double elapsed = secondsSince(start);
    stageCpuSeconds += processCpuSeconds() - cpuStart;
    if (!drawn) {
      state.SkipWithError("the stage dropped the frame");
      break;
    }
    stageSeconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  region->close(0);
  shm_unlink(name.c_str());
  const double frames = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["memcpy_us"] = benchmark::Counter(memcpySeconds * 1e6 / frames);
  state.counters["stage_over_memcpy"] =
      benchmark::Counter(memcpySeconds > 0 ? stageSeconds / memcpySeconds : 0);
  state.counters["fps"] = benchmark::Counter(stageSeconds > 0 ? frames / stageSeconds : 0);
  state.counters["cpu_ms"] = benchmark::Counter(stageCpuSeconds * 1e3 / frames);
  if (nv12) {
    state.counters["libyuv_ms"] = benchmark::Counter(libyuvSeconds * 1e3 / frames);
    state.counters["cpu_over_libyuv"] =
        benchmark::Counter(libyuvSeconds > 0 ? stageCpuSeconds / libyuvSeconds : 0);
  }
}

void BM_StageNv12VersusMemcpy(benchmark::State& state) {
  stageVersusMemcpy(state, video_region::kPixelFormatNv12);
}
void BM_StageBgraVersusMemcpy(benchmark::State& state) {
  stageVersusMemcpy(state, video_region::kPixelFormatBgra);
}

BENCHMARK(BM_StageNv12VersusMemcpy)
    ->ArgNames({"width", "height", "level", "copy"})
    ->Args({1920, 1080, 1, kZeroCopy})
    ->Args({1920, 1080, 0, kZeroCopy})
    ->Args({1920, 1080, 1, kCopy})
    ->Args({3840, 2160, 1, kZeroCopy})
    ->Args({3840, 2160, 0, kZeroCopy})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StageBgraVersusMemcpy)
    ->ArgNames({"width", "height", "level", "copy"})
    ->Args({1920, 1080, 1, kZeroCopy})
    ->Args({1920, 1080, 0, kZeroCopy})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
