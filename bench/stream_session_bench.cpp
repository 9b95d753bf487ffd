// Streaming sessions at 1080p60 and 20 Mbit/s, H.264 and HEVC, against libavcodec decoding the
// same access units in the same run (reference_decoder.h: the decoder backend's settings, the
// pictures left unconverted), as ffmpeg would.
//
// BM_PacedSessionOverLoopback/{0: H.264, 1: HEVC}: a whole simulated PS5 on a loopback address of
// its own streams 10 s of the stream (600 frames) at 60 frames per second, with its audio, to a
// real session (the core and the bridge's StreamSession, as h06 starts it), which decodes and
// publishes every frame into a video region of this run's own. The session's publish probe times
// each frame from the core's video callback to the end of its publish. Before the session, the
// reference decodes the same access units at the same pace, one every 1/60 s, timing each.
// Reported:
//   published_fps      frames published per second, from the first publish to the last
//   sent, dropped      frames the console sent, and those of them never published
//   latency_p50/p99    ms from the video callback to the end of the publish
//   decode_p50/p99     ms of that from the frame's submission to the decoder's output (the rest
//                      is the wait in the queue and for the decoder, and the publish)
//   ffmpeg_p50/p99     ms the reference took to decode one access unit
//   added_p50/p99      ms, per frame: the latency less the reference's time for the same access
//                      unit (paired = 1); when frames were dropped the pairing is lost, and the
//                      quantiles of the two are subtracted instead (paired = 0)
// Goals (estimates): 60 frames/s without a dropped frame; added at most 3 ms median, 8 ms p99.
//
// BM_UnpacedCapacity/{0, 1}: the session's video path fed in-process at full speed (the video
// callback, its queue, the decode thread, the decoder and the region) against the reference at
// full speed on the same access units. The two take turns, one pass each, so load from elsewhere
// weighs on both alike. Reported: frames per second of each and capacity_ratio, the median over
// the turns of session over reference (goal: at least 0.85).
//
// The streams are not kept in the repository: the first run makes them in <build>/fixtures with
// `testing/fixtures/make_fixtures.sh --stream60 <build>/fixtures` (it says so on standard error)
// and later runs find them there. Run: build/normal/bench/stream_session_bench (a few minutes).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_link/bridge/stream_session.h"
#include "console_link/include/console_link.h"
#include "reference_decoder.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/simulated_console.h"
#include "testing/console_sim/video_stream_cut.h"
#include "testing/test_support/fixture_streams.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using bench::ReferenceDecoder;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr unsigned kFps = 60;
constexpr size_t kStreamFrames = 600;  // 10 s at 60 frames per second
// Units of about an Ethernet payload, so a 20 Mbit/s key frame stays within a frame's unit slots.
constexpr size_t kUnitSize = 1400;
constexpr int kCapacityTurns = 3;

struct Stream {
  const char* file;
  bool hevc;
};
const Stream kStreams[] = {{"h264_1920x1080_60fps.h264", false}, {"hevc_1920x1080_60fps.h265", true}};

double ms(int64_t micros) { return double(micros) / 1000.0; }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The nearest-rank quantile.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t rank = size_t(std::ceil(q * double(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// What every benchmark here shares: the protocol constants (synthetic, as the tests use), the
// video region's name, and the streams, made on first use.
class Environment {
 public:
  static Environment& get() {
    static Environment environment;
    return environment;
  }

  const std::string& problem() const { return problem_; }
  const sim::RpConstants& constants() const { return constants_; }

  // The stream cut as the console sends it; none (with problem() set) when it cannot be had.
  const sim::VideoProfileStream* stream(const Stream& stream) {
    std::lock_guard lock(mutex_);
    const size_t index = stream.hevc ? 1 : 0;
    if (!streams_[index] && problem_.empty()) {
      const std::string path = std::string(CORVEL_LARGE_FIXTURES_DIR) + "/" + stream.file;
      if (!exists(path)) makeStreams();
      if (problem_.empty()) {
        std::string error;
        streams_[index] =
            sim::cutVideoStream(test_support::readFile(path), stream.hevc, kWidth, kHeight, &error);
        if (!streams_[index]) problem_ = path + ": " + error;
      }
    }
    return streams_[index] ? &*streams_[index] : nullptr;
  }

 private:
  Environment() : region_("/tv_bench_session_" + std::to_string(getpid())) {
    setenv("CORVEL_VIDEO_SHM_PATH", region_.c_str(), 1);
    const std::string constantsPath = folder_.file("rp-constants.json");
    const test_support::SubprocessResult made =
        test_support::runSubprocess(CORVEL_SOURCE_DIR "/scripts/make-rp-constants", {"bench", constantsPath});
    std::string error;
    if (made.status != 0) {
      problem_ = "scripts/make-rp-constants failed: " + made.err;
    } else if (!sim::readRpConstantsFile(constantsPath, &constants_, &error)) {
      problem_ = error;
    } else {
      setenv("CORVEL_RP_CONSTANTS", constantsPath.c_str(), 1);  // the core reads them at its start
    }
  }
  ~Environment() { shm_unlink(region_.c_str()); }

  void makeStreams() {
    const std::string script = CORVEL_SOURCE_DIR "/testing/fixtures/make_fixtures.sh";
    fprintf(stderr, "making the 1080p60 streams: %s --stream60 %s\n", script.c_str(),
            CORVEL_LARGE_FIXTURES_DIR);
    const test_support::SubprocessResult made =
        test_support::runSubprocess(script, {"--stream60", CORVEL_LARGE_FIXTURES_DIR});
    if (made.status != 0) problem_ = "the fixtures script could not make the streams: " + made.err;
  }

  std::mutex mutex_;
  std::string problem_;
  std::string region_;
  test_support::TempFolder folder_;
  sim::RpConstants constants_;
  std::optional<sim::VideoProfileStream> streams_[2];
};

// ---- Paced, over loopback ------------------------------------------------------------------

// What the session's publish probe saw, one entry per published frame.
struct PublishRecord {
  std::mutex mutex;
  std::vector<int64_t> latencyUs;  // by sequence - 1; -1 for none
  std::vector<int64_t> decodeUs;
  std::vector<int64_t> publishedUs;

  static void record(void* user, uint64_t sequence, int64_t arrivalUs, int64_t decodeUs,
                     int64_t publishedUs) {
    auto* self = static_cast<PublishRecord*>(user);
    std::lock_guard lock(self->mutex);
    if (sequence == 0) return;
    if (self->latencyUs.size() < sequence) {
      self->latencyUs.resize(sequence, -1);
      self->decodeUs.resize(sequence, -1);
      self->publishedUs.resize(sequence, -1);
    }
    self->latencyUs[sequence - 1] = publishedUs - arrivalUs;
    self->decodeUs[sequence - 1] = decodeUs;
    self->publishedUs[sequence - 1] = publishedUs;
  }
};

// The reference on the stream's access units at the session's pace, one every 1/fps: the time
// each took, by frame.
std::vector<double> pacedReferenceMs(const sim::VideoProfileStream& stream) {
  std::vector<Bytes> frames = ReferenceDecoder::padded(stream.frames);
  const std::vector<Bytes> header = ReferenceDecoder::padded({stream.header});
  ReferenceDecoder reference(stream.hevc, ReferenceDecoder::backendThreadCount(stream.hevc, kHeight));
  reference.decode(header[0]);
  std::vector<double> decodeMs;
  decodeMs.reserve(frames.size());
  const auto start = Clock::now();
  for (size_t i = 0; i < frames.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(double(i) * 1e6 / kFps)));
    const auto before = Clock::now();
    reference.decode(frames[i]);
    decodeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
  }
  return decodeMs;
}

uint64_t regionPublishSeq(const std::string& name) {
  const video_region_test::RawRegion region(name);
  return region.ok() ? region.u64(video_region_test::offset::publishSeq) : 0;
}

void BM_PacedSessionOverLoopback(benchmark::State& state) {
  const Stream& which = kStreams[state.range(0)];
  state.SetLabel(which.file);
  Environment& environment = Environment::get();
  const sim::VideoProfileStream* stream = environment.stream(which);
  if (!stream) return state.SkipWithError(environment.problem().c_str());

  std::vector<double> referenceMs;
  PublishRecord published;
  std::vector<sim::LiveFrame> sent;
  StreamSessionStatus status{};
  uint64_t regionFrames = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    referenceMs = pacedReferenceMs(*stream);

    const std::string regionName = getenv("CORVEL_VIDEO_SHM_PATH");
    const uint64_t regionBefore = regionPublishSeq(regionName);
    sim::LoopbackAddress address;
    sim::PollLoop loop;
    sim::Recorder recorder;
    sim::SimulatedConsoleConfig config;  // a PS5
    config.stream.profiles = {*stream};
    config.stream.video.unitSize = kUnitSize;
    config.stream.live = sim::LiveStreamConfig{.fps = kFps};
    auto console = std::make_unique<sim::SimulatedConsole>(loop, recorder, address.text(),
                                                           environment.constants(), config);

    StreamSessionConfig sessionConfig{};  // 1920x1080 at 60 frames/s and 20 Mbit/s by default
    sessionConfig.host = address.text().c_str();
    std::memcpy(sessionConfig.registKey, config.session.registKey.data(), 16);
    std::memcpy(sessionConfig.rpKey, config.session.rpKey.data(), 16);
    sessionConfig.codec = which.hevc ? 1 : 0;
    sessionConfig.isPs5 = 1;
    bridge::StreamSession* session = bridge::StreamSession::start(&sessionConfig);
    if (!session) return state.SkipWithError("the session did not start");
    session->setPublishProbe(PublishRecord::record, &published);

    sim::StreamConsole& consoleStream = console->stream();
    const bool streamed = waitUntil([&] { return consoleStream.liveFrames().size() >= kStreamFrames; },
                                    std::chrono::seconds(90));
    consoleStream.stopLiveStream();
    sent = consoleStream.liveFrames();
    // Until what arrived has come out of the decoder (or nothing more moves for a second).
    uint64_t lastDecoded = 0;
    auto lastChange = Clock::now();
    waitUntil(
        [&] {
          session->fillStatus(status);
          if (status.framesDecoded != lastDecoded) {
            lastDecoded = status.framesDecoded;
            lastChange = Clock::now();
          }
          return (status.framesDecoded >= sent.size() && session->queue().size() == 0) ||
                 Clock::now() - lastChange > std::chrono::seconds(1);
        },
        std::chrono::seconds(30));
    session->fillStatus(status);
    h17(reinterpret_cast<::StreamSession*>(session));
    console.reset();
    regionFrames = regionPublishSeq(regionName) - regionBefore;
    state.SetIterationTime(secondsSince(start));
    if (!streamed) return state.SkipWithError("the console did not stream its 600 frames");
  }

  std::lock_guard lock(published.mutex);
  std::vector<double> latencyMs, decodeMs, addedMs;
  // Pictures come out in the order their frames went in, so with every frame sent published once,
  // the n-th publish is the n-th frame sent.
  const bool paired =
      published.latencyUs.size() == sent.size() && !referenceMs.empty() &&
      std::none_of(published.latencyUs.begin(), published.latencyUs.end(), [](int64_t us) { return us < 0; });
  for (size_t i = 0; i < published.latencyUs.size(); ++i) {
    if (published.latencyUs[i] < 0) continue;
    latencyMs.push_back(ms(published.latencyUs[i]));
    decodeMs.push_back(ms(published.decodeUs[i]));
    if (paired) addedMs.push_back(latencyMs.back() - referenceMs[sent[i].frame % referenceMs.size()]);
  }
  int64_t firstUs = -1, lastUs = -1;
  for (int64_t at : published.publishedUs) {
    if (at < 0) continue;
    if (firstUs < 0) firstUs = at;
    lastUs = at;
  }
  const double publishedFps =
      lastUs > firstUs ? double(latencyMs.size() - 1) * 1e6 / double(lastUs - firstUs) : 0;
  const double dropped = double(sent.size()) - double(std::min<uint64_t>(regionFrames, sent.size()));

  state.counters["published_fps"] = benchmark::Counter(publishedFps);
  state.counters["sent"] = benchmark::Counter(double(sent.size()));
  state.counters["dropped"] = benchmark::Counter(dropped);
  state.counters["latency_p50"] = benchmark::Counter(quantile(latencyMs, 0.5));
  state.counters["latency_p99"] = benchmark::Counter(quantile(latencyMs, 0.99));
  state.counters["decode_p50"] = benchmark::Counter(quantile(decodeMs, 0.5));
  state.counters["decode_p99"] = benchmark::Counter(quantile(decodeMs, 0.99));
  state.counters["ffmpeg_p50"] = benchmark::Counter(quantile(referenceMs, 0.5));
  state.counters["ffmpeg_p99"] = benchmark::Counter(quantile(referenceMs, 0.99));
  state.counters["added_p50"] = benchmark::Counter(
      paired ? quantile(addedMs, 0.5) : quantile(latencyMs, 0.5) - quantile(referenceMs, 0.5));
  state.counters["added_p99"] = benchmark::Counter(
      paired ? quantile(addedMs, 0.99) : quantile(latencyMs, 0.99) - quantile(referenceMs, 0.99));
  state.counters["paired"] = benchmark::Counter(paired ? 1 : 0);
}

BENCHMARK(BM_PacedSessionOverLoopback)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- Unpaced, in-process --------------------------------------------------------------------

uint64_t decodedFrames(bridge::StreamSession& session) {
  StreamSessionStatus status;
  session.fillStatus(status);
  return status.framesDecoded;
}

// One pass through the session as the core hands a stream over: its header, then every frame
// (waiting while the queue is nearly full, as a steady stream would not overflow it), then until
// the last is published. Returns its seconds.
double sessionPass(bridge::StreamSession& session, const sim::VideoProfileStream& stream) {
  const uint64_t before = decodedFrames(session);
  const auto start = Clock::now();
  bridge::StreamSession::onVideoSample(stream.header.data(), stream.header.size(), 0, false, &session);
  for (const Bytes& frame : stream.frames) {
    while (session.queue().size() >= bridge::EncodedFrameQueue::kCapacity - 2) std::this_thread::yield();
    bridge::StreamSession::onVideoSample(frame.data(), frame.size(), 0, false, &session);
  }
  while (decodedFrames(session) < before + stream.frames.size())
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  return secondsSince(start);
}

// One pass of the reference over the same packets; returns its seconds.
double referencePass(ReferenceDecoder& reference, const std::vector<Bytes>& packets) {
  const auto start = Clock::now();
  for (const Bytes& packet : packets) reference.decode(packet);
  return secondsSince(start);
}

void BM_UnpacedCapacity(benchmark::State& state) {
  const Stream& which = kStreams[state.range(0)];
  state.SetLabel(which.file);
  Environment& environment = Environment::get();
  const sim::VideoProfileStream* stream = environment.stream(which);
  if (!stream) return state.SkipWithError(environment.problem().c_str());
  std::vector<Bytes> packets = {stream->header};
  packets.insert(packets.end(), stream->frames.begin(), stream->frames.end());
  packets = ReferenceDecoder::padded(std::move(packets));

  double sessionSeconds = 0, referenceSeconds = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    StreamSessionConfig config{};
    config.host = "127.0.0.1";
    config.codec = which.hevc ? 1 : 0;
    config.isPs5 = 1;
    bridge::StreamSession session(config);
    session.startDecodeThread();
    ReferenceDecoder reference(which.hevc, ReferenceDecoder::backendThreadCount(which.hevc, kHeight));
    // A first pass each, untimed: threads started, tables built, pictures allocated.
    sessionPass(session, *stream);
    referencePass(reference, packets);
    for (int turn = 0; turn < kCapacityTurns; ++turn) {
      const double referenceTurn = referencePass(reference, packets);
      const double sessionTurn = sessionPass(session, *stream);
      referenceSeconds += referenceTurn;
      sessionSeconds += sessionTurn;
      ratios.push_back(referenceTurn / sessionTurn);
    }
    state.SetIterationTime(sessionSeconds);
  }
  const double frames = double(kCapacityTurns) * double(stream->frames.size());
  state.counters["session_fps"] = benchmark::Counter(sessionSeconds > 0 ? frames / sessionSeconds : 0);
  state.counters["ffmpeg_fps"] = benchmark::Counter(referenceSeconds > 0 ? frames / referenceSeconds : 0);
  state.counters["capacity_ratio"] = benchmark::Counter(quantile(ratios, 0.5));
}

BENCHMARK(BM_UnpacedCapacity)->DenseRange(0, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
