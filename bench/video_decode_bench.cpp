// Decoding the media fixtures through the standalone decoder (h26/h27), against libavcodec
// decoding the same access units in the same run with the same settings (the slice-thread count
// our backend chooses for the stream, low delay) and no conversion, and against libavcodec with
// one thread. The three take turns, one pass over the fixture each, until every one of them has
// decoded for at least kMinSecondsPerSide, so load from elsewhere on the machine weighs on all
// alike. Reported per fixture: the thread count, frames per second of each, and the medians over
// the turns of ours_over_ffmpeg (goal: at least 0.9) and of threads_over_one_thread (the chosen
// count against one thread, goal: at least 1 for 720p and 1080p HEVC). Also the BGRA read-back
// of a 1080p picture (h28) against memcpy of the same number of bytes, as readback_over_memcpy.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "console_link/include/console_link.h"
#include "reference_decoder.h"
#include "testing/test_support/fixture_streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr double kMinSecondsPerSide = 3.0;

struct Fixture {
  const char* name;
  int32_t height;
  bool large;  // made by the build (make_fixtures.sh --large), not kept in the repository
};

const Fixture kFixtures[] = {
    {"h264_1280x720.h264", 720, false},  {"h264_1920x1080.h264", 1080, false},
    {"h264_3840x2160.h264", 2160, true}, {"hevc_1280x720.h265", 720, false},
    {"hevc_1920x1080.h265", 1080, true}, {"hevc_3840x2160.h265", 2160, true},
};

bool isHevc(const std::string& name) { return name.rfind("hevc", 0) == 0; }

std::string pathOf(const Fixture& fixture) {
  return fixture.large ? std::string(CORVEL_LARGE_FIXTURES_DIR) + "/" + fixture.name
                       : test_support::fixturePath(CORVEL_SOURCE_DIR, fixture.name);
}

std::vector<Bytes> accessUnits(const std::string& path, bool hevc) {
  return test_support::splitAccessUnits(test_support::readFile(path), hevc);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

using bench::ReferenceDecoder;

// One contender's running totals.
struct Side {
  double seconds = 0;
  int64_t frames = 0;
  double fps() const { return seconds > 0 ? double(frames) / seconds : 0; }
};

// Times one pass over the fixture; returns its seconds.
template <typename Decode>
double timedPass(const std::vector<Bytes>& units, Side& side, Decode&& decode) {
  const auto start = std::chrono::steady_clock::now();
  for (const Bytes& au : units) side.frames += decode(au);
  const double elapsed = secondsSince(start);
  side.seconds += elapsed;
  return elapsed;
}

void BM_DecodeVersusFfmpeg(benchmark::State& state) {
  const Fixture& fixture = kFixtures[state.range(0)];
  const bool hevc = isHevc(fixture.name);
  state.SetLabel(fixture.name);
  // Padded copies: libavcodec reads a little beyond a packet's end.
  std::vector<Bytes> units = accessUnits(pathOf(fixture), hevc);
  if (units.empty()) {
    state.SkipWithError("fixture missing (testing/fixtures/make_fixtures.sh --large makes the large ones)");
    return;
  }
  for (Bytes& au : units) au.reserve(au.size() + AV_INPUT_BUFFER_PADDING_SIZE);

  const int chosen = ReferenceDecoder::backendThreadCount(hevc, fixture.height);
  StDecoder* decoder = h26(hevc ? 1 : 0);
  ReferenceDecoder sameSettings(hevc, chosen);
  ReferenceDecoder oneThread(hevc, 1);
  auto decodeOurs = [decoder](const Bytes& au) { return h27(decoder, au.data(), int32_t(au.size())); };
  auto decodeSame = [&sameSettings](const Bytes& au) { return sameSettings.decode(au); };
  auto decodeOne = [&oneThread](const Bytes& au) { return oneThread.decode(au); };

  // A first pass each, untimed: threads started, tables built, pictures allocated.
  Side warmUp;
  timedPass(units, warmUp, decodeOurs);
  timedPass(units, warmUp, decodeSame);
  timedPass(units, warmUp, decodeOne);

  Side ours, same, one;
  std::vector<double> oursOverSame, sameOverOne;
  for (auto _ : state) {
    while (ours.seconds < kMinSecondsPerSide || same.seconds < kMinSecondsPerSide ||
           one.seconds < kMinSecondsPerSide) {
      const double oursPass = timedPass(units, ours, decodeOurs);
      const double samePass = timedPass(units, same, decodeSame);
      const double onePass = timedPass(units, one, decodeOne);
      oursOverSame.push_back(samePass / oursPass);
      sameOverOne.push_back(onePass / samePass);
    }
    state.SetIterationTime(ours.seconds);
  }
  h29(decoder);
  if (ours.frames != same.frames || same.frames != one.frames)
    state.SkipWithError("the decoders produced different frame counts");
  state.SetItemsProcessed(ours.frames);
  state.counters["threads"] = benchmark::Counter(sameSettings.threadCount());
  state.counters["fps"] = benchmark::Counter(ours.fps());
  state.counters["ffmpeg_fps"] = benchmark::Counter(same.fps());
  state.counters["one_thread_fps"] = benchmark::Counter(one.fps());
  state.counters["ours_over_ffmpeg"] = benchmark::Counter(median(oursOverSame));
  state.counters["threads_over_one_thread"] = benchmark::Counter(median(sameOverOne));
}

// One iteration: the contenders take turns until each has had its minimum time.
BENCHMARK(BM_DecodeVersusFfmpeg)
    ->DenseRange(0, std::size(kFixtures) - 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The latest 1080p picture read back as BGRA, against memcpy of as many bytes.
void BM_ReadbackVersusMemcpy(benchmark::State& state) {
  const std::vector<Bytes> units =
      accessUnits(test_support::fixturePath(CORVEL_SOURCE_DIR, "h264_1920x1080.h264"), false);
  StDecoder* decoder = h26(0);
  h27(decoder, units[0].data(), int32_t(units[0].size()));
  int32_t width = 0, height = 0;
  h28(decoder, nullptr, 0, &width, &height);
  const size_t bytes = size_t(width) * size_t(height) * 4;
  Bytes destination(bytes), source(bytes, 0x5A), copy(bytes);
  double readbackSeconds = 0, memcpySeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), source.data(), bytes);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    memcpySeconds += secondsSince(start);

    start = std::chrono::steady_clock::now();
    if (h28(decoder, destination.data(), width * 4, &width, &height) != 1)
      state.SkipWithError("read-back failed");
    benchmark::ClobberMemory();
    const double elapsed = secondsSince(start);
    readbackSeconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  h29(decoder);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["memcpy_us"] = benchmark::Counter(memcpySeconds * 1e6 / double(state.iterations()));
  state.counters["readback_over_memcpy"] =
      benchmark::Counter(memcpySeconds > 0 ? readbackSeconds / memcpySeconds : 0);
}

BENCHMARK(BM_ReadbackVersusMemcpy)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
