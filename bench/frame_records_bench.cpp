// The screen stream's records against memcpy of the same bytes in the same run: a whole
// 1920x1080 frame record (rows without and with padding) written to /dev/null, and the change
// test of the default region. Reported as record_over_memcpy (goal: at most 1.2) and
// check_over_memcpy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CorvelMacNative/capture/frame_records.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::shared_ptr<platform::PixelBuffer> frame(int width, int height, std::size_t padding) {
  auto buffer = platform::PixelBuffer::make(width, height, 4 * std::size_t(width) + padding);
  std::uint8_t* bytes = buffer->mutableBaseAddress();
  for (std::size_t i = 0; i < buffer->bytesPerRow() * std::size_t(height); ++i)
    bytes[i] = std::uint8_t(i * 131);
  return buffer;
}

// Standard output goes to /dev/null while a benchmark runs; the report is printed afterwards.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// Each iteration copies the pixels once with memcpy and writes the record once, timed apart, so
// load from elsewhere weighs on both alike.
void BM_FrameRecordVersusMemcpy(benchmark::State& state) {
  const auto source = frame(1920, 1080, std::size_t(state.range(0)));
  const std::size_t rowBytes = 4 * 1920;
  std::vector<std::uint8_t> destination(rowBytes * 1080, 1);
  std::vector<std::uint8_t> recordBuffer;
  QuietStdout quiet;
  capture::writeFrameRecord(*source, 1, recordBuffer);  // grows the buffer before timing
  double memcpySeconds = 0, recordSeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (source->bytesPerRow() == rowBytes) {
      std::memcpy(destination.data(), source->baseAddress(), destination.size());
    } else {
      for (int y = 0; y < 1080; ++y) {
        std::memcpy(destination.data() + y * rowBytes, source->baseAddress() + y * source->bytesPerRow(),
                    rowBytes);
      }
    }
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
    memcpySeconds += secondsSince(start);

    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(capture::writeFrameRecord(*source, 2, recordBuffer));
    benchmark::ClobberMemory();
    const double elapsed = secondsSince(start);
    recordSeconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * destination.size()));
  state.counters["record_over_memcpy"] =
      benchmark::Counter(memcpySeconds > 0 ? recordSeconds / memcpySeconds : 0);
}

BENCHMARK(BM_FrameRecordVersusMemcpy)
    ->Arg(0)
    ->Arg(64)
    ->ArgName("padding")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The sampled hash of the default region against memcpy of the region's rows.
void BM_UnchangedRegionCheckVersusMemcpy(benchmark::State& state) {
  const auto source = frame(1920, 1080, 0);
  const capture::RoiGeometry region = capture::roiGeometry(1920, 1080, {});
  const std::size_t rowBytes = std::size_t(region.roiW) * 4;
  std::vector<std::uint8_t> destination(rowBytes * std::size_t(region.roiH), 1);
  double memcpySeconds = 0, checkSeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (std::int64_t y = 0; y < region.roiH; ++y) {
      std::memcpy(destination.data() + y * rowBytes,
                  source->baseAddress() + (region.roiY + y) * source->bytesPerRow() + region.roiX * 4,
                  rowBytes);
    }
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
    memcpySeconds += secondsSince(start);

    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        capture::sampledRegionHash(source->baseAddress(), source->bytesPerRow(), region));
    const double elapsed = secondsSince(start);
    checkSeconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * destination.size()));
  state.counters["check_over_memcpy"] =
      benchmark::Counter(memcpySeconds > 0 ? checkSeconds / memcpySeconds : 0);
}

BENCHMARK(BM_UnchangedRegionCheckVersusMemcpy)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
