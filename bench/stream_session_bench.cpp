// A streaming session's video path at full speed, fed in-process: access units of a fixture
// handed to the session's video callback as the core hands them, through its queue and decode
// thread into the video region, against the standalone decoder (h26/h27: the same platform
// decoder, synchronous, nothing queued or published) decoding the same access units in the same
// run. The two take turns, one pass each, so load from elsewhere weighs on both alike. Reported:
// frames per second of each and session_over_standalone (goal: at least 0.85).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "console_link/bridge/stream_session.h"
#include "console_link/include/console_link.h"
#include "testing/test_support/fixture_streams.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
  const char* name;
  bool hevc;
};
const Fixture kFixtures[] = {{"h264_1920x1080.h264", false}, {"hevc_1280x720.h265", true}};

constexpr int kPasses = 6;

uint64_t decodedFrames(bridge::StreamSession& session) {
  StreamSessionStatus status;
  session.fillStatus(status);
  return status.framesDecoded;
}

// One pass through the session: every unit handed over (waiting while the queue is nearly full,
// as a steady stream would not overflow it), then until the last is published.
double sessionPass(bridge::StreamSession& session, const std::vector<std::vector<uint8_t>>& units) {
  const uint64_t before = decodedFrames(session);
  const auto start = Clock::now();
  for (const auto& unit : units) {
    while (session.queue().size() >= bridge::EncodedFrameQueue::kCapacity - 2) std::this_thread::yield();
    bridge::StreamSession::onVideoSample(unit.data(), unit.size(), 0, false, &session);
  }
  while (decodedFrames(session) < before + units.size())
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double standalonePass(uint32_t codec, const std::vector<std::vector<uint8_t>>& units) {
  StDecoder* decoder = h26(codec);
  const auto start = Clock::now();
  for (const auto& unit : units) h27(decoder, unit.data(), int32_t(unit.size()));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  h29(decoder);
  return seconds;
}

void BM_SessionVideoPathVersusStandaloneDecoder(benchmark::State& state) {
  const Fixture& fixture = kFixtures[state.range(0)];
  state.SetLabel(fixture.name);
  const auto units = test_support::splitAccessUnits(
      test_support::readFile(test_support::fixturePath(CORVEL_SOURCE_DIR, fixture.name)), fixture.hevc);
  const std::string region = "/tv_bench_session_" + std::to_string(getpid());
  setenv("CORVEL_VIDEO_SHM_PATH", region.c_str(), 1);

  double sessionSeconds = 0, standaloneSeconds = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    StreamSessionConfig config{};
    config.host = "127.0.0.1";
    config.codec = fixture.hevc ? 1 : 0;
    config.isPs5 = 1;
    bridge::StreamSession session(config);
    session.startDecodeThread();
    for (int pass = 0; pass < kPasses; ++pass) {
      standaloneSeconds += standalonePass(fixture.hevc ? 1 : 0, units);
      sessionSeconds += sessionPass(session, units);
      frames += units.size();
    }
  }
  shm_unlink(region.c_str());
  state.counters["session_fps"] =
      benchmark::Counter(sessionSeconds > 0 ? double(frames) / sessionSeconds : 0);
  state.counters["standalone_fps"] =
      benchmark::Counter(standaloneSeconds > 0 ? double(frames) / standaloneSeconds : 0);
  state.counters["session_over_standalone"] =
      benchmark::Counter(sessionSeconds > 0 ? standaloneSeconds / sessionSeconds : 0);
}

BENCHMARK(BM_SessionVideoPathVersusStandaloneDecoder)
    ->DenseRange(0, 1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
