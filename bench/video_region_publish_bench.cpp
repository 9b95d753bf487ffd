// Publishing a decoded NV12 frame into the video frame region, against memcpy of the same bytes
// into ordinary memory in the same run, reported as the ratio publish_over_memcpy. The goal is at
// most 1.15.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console_link/bridge/shm_frame_publisher.h"
#include "console_link/platform/pixel_buffer.h"

namespace {

// With no reader pins the writer cycles through all four slots; the reference copies into as
// many destinations, so both work on the same amount of memory.
constexpr int kDestinations = 4;

std::unique_ptr<linkplatform::PixelBuffer> picture(int width, int height) {
  auto buffer =
      linkplatform::PixelBuffer::create(size_t(width), size_t(height), linkplatform::kPixelFormat420v);
  std::memset(buffer->baseAddressOfPlane(0), 0x50, buffer->bytesPerRowOfPlane(0) * buffer->heightOfPlane(0));
  std::memset(buffer->baseAddressOfPlane(1), 0x80, buffer->bytesPerRowOfPlane(1) * buffer->heightOfPlane(1));
  return buffer;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration copies the frame once with memcpy and publishes it once, timing the two apart,
// so load from elsewhere on the machine weighs on both alike. Reported: the time of one publish
// (the benchmark's own time) and the ratio publish / memcpy.
void BM_PublishNv12VersusMemcpy(benchmark::State& state) {
  const std::string name = "/tv_bench_" + std::to_string(getpid());
  setenv("CORVEL_VIDEO_SHM_PATH", name.c_str(), 1);
  auto source = picture(int(state.range(0)), int(state.range(1)));
  const size_t luma = source->bytesPerRowOfPlane(0) * source->heightOfPlane(0);
  const size_t chroma = source->bytesPerRowOfPlane(1) * source->heightOfPlane(1);
  std::vector<std::vector<uint8_t>> destinations(kDestinations, std::vector<uint8_t>(luma + chroma, 1));

  bridge::ShmFramePublisher publisher;
  publisher.publishNv12(source.get(), 3, 0);  // opens and maps before timing
  double memcpySeconds = 0, publishSeconds = 0;
  int next = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    uint8_t* destination = destinations[size_t(next)].data();
    std::memcpy(destination, source->baseAddressOfPlane(0), luma);
    std::memcpy(destination + luma, source->baseAddressOfPlane(1), chroma);
    benchmark::DoNotOptimize(destination);
    benchmark::ClobberMemory();
    memcpySeconds += secondsSince(start);
    next = (next + 1) % kDestinations;

    start = std::chrono::steady_clock::now();
    publisher.publishNv12(source.get(), 3, 0);
    benchmark::ClobberMemory();
    const double elapsed = secondsSince(start);
    publishSeconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  publisher.close(3);
  shm_unlink(name.c_str());
  state.SetBytesProcessed(int64_t(state.iterations() * (luma + chroma)));
  state.counters["memcpy_us"] = benchmark::Counter(memcpySeconds * 1e6 / double(state.iterations()));
  state.counters["publish_over_memcpy"] =
      benchmark::Counter(memcpySeconds > 0 ? publishSeconds / memcpySeconds : 0);
}

BENCHMARK(BM_PublishNv12VersusMemcpy)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
