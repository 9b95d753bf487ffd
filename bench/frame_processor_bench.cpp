// Frame assembly of a 1080p key frame (about 180 KB in 130 units of 1,400 bytes), in MB/s of
// assembled frame, against memcpy of the same bytes in the same loop:
// - FEC recovery: m of the source units lost (m = 4, 16, 64 with as many FEC units), rebuilt by
//   the Reed-Solomon decode, then the frame assembled;
// - assembly of the frame without loss (every source unit there, FEC units ignored).
// Each iteration runs both, timed apart by the wall clock, so load from elsewhere on the machine
// weighs on both alike; "ours_over_memcpy" is the ratio of the rates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "console_link/core/session/lib_init.h"
#include "console_link/core/stream/frame_processor.h"
#include "testing/test_support/video_units.h"

namespace {

using namespace core;

constexpr size_t kUnitSize = 1400;
constexpr size_t kSourceUnits = 130;
constexpr size_t kFrameSize = kSourceUnits * (kUnitSize - 2) - 700;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// state.range(0): FEC units, all of them spent on lost source units (0: no loss, no FEC units).
void BM_FrameAssemblyVersusMemcpy(benchmark::State& state) {
  if (lib_init() != ErrorCode::Success) {
    state.SkipWithError("lib_init failed");
    return;
  }
  const uint32_t m = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> frame = test::pattern_bytes(kFrameSize, 3);
  const test::VideoUnits units = test::make_video_units(frame, kUnitSize, m);
  // The lost source units, spread over the frame.
  std::set<uint32_t> lost;
  for (uint32_t i = 0; i < m; i++) lost.insert(i * units.k / (m > 0 ? m : 1));
  std::vector<TakionAvPacket> packets;
  for (uint32_t i = 0; i < units.k + units.m; i++) {
    if (!lost.count(i)) packets.push_back(units.packet(i));
  }

  Log quiet;
  log_init(&quiet, kLogError, nullptr, nullptr);
  FrameProcessor processor;
  frame_processor_init(&processor, &quiet);
  const FrameProcessorFlushResult expected =
      m > 0 ? FrameProcessorFlushResult::FecSuccess : FrameProcessorFlushResult::Success;
  std::vector<uint8_t> copy(kFrameSize);
  double ours_seconds = 0;
  double memcpy_seconds = 0;
  uint64_t wrong = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    frame_processor_alloc_frame(&processor, &packets[0]);
    for (const TakionAvPacket& packet : packets) frame_processor_put_unit(&processor, &packet);
    uint8_t* out = nullptr;
    size_t out_size = 0;
    const FrameProcessorFlushResult result = frame_processor_flush(&processor, &out, &out_size);
    benchmark::DoNotOptimize(out);
    const double ours_time = secondsSince(start);
    ours_seconds += ours_time;
    state.SetIterationTime(ours_time);
    if (result != expected || out_size != kFrameSize) wrong++;

    start = std::chrono::steady_clock::now();
    memcpy(copy.data(), frame.data(), kFrameSize);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    memcpy_seconds += secondsSince(start);
  }
  frame_processor_fini(&processor);
  const double bytes = static_cast<double>(state.iterations()) * kFrameSize;
  state.counters["memcpy_MB_per_second"] = memcpy_seconds > 0 ? bytes / memcpy_seconds / 1e6 : 0;
  state.counters["ours_MB_per_second"] = ours_seconds > 0 ? bytes / ours_seconds / 1e6 : 0;
  state.counters["ours_over_memcpy"] = ours_seconds > 0 ? memcpy_seconds / ours_seconds : 0;
  state.counters["wrong_frames"] = static_cast<double>(wrong);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_FrameAssemblyVersusMemcpy)->ArgName("lost_units")->Arg(4)->Arg(16)->Arg(64)->UseManualTime();
BENCHMARK(BM_FrameAssemblyVersusMemcpy)->ArgName("lost_units")->Arg(0)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
