// Decoding the media fixtures through the standalone decoder (h26/h27), against libavcodec
// decoding the same access units in the same run with the same settings (slice threads, low
// delay) and no conversion: reported as frames per second and the ratio ours_over_ffmpeg (goal:
// at least 0.9). Also the BGRA read-back of a 1080p picture (h28) against memcpy of the same
// number of bytes, reported as readback_over_memcpy.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "console_link/include/console_link.h"
#include "testing/test_support/fixture_streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* const kFixtures[] = {"h264_1280x720.h264", "h264_1920x1080.h264", "hevc_1280x720.h265"};

bool isHevc(const std::string& name) { return name.rfind("hevc", 0) == 0; }

std::vector<Bytes> accessUnits(const std::string& name) {
  return test_support::splitAccessUnits(
      test_support::readFile(test_support::fixturePath(CORVEL_SOURCE_DIR, name)), isHevc(name));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// libavcodec on its own, as ffmpeg decodes: Annex-B packets, pictures left in its own format.
class ReferenceDecoder {
 public:
  explicit ReferenceDecoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->thread_type = FF_THREAD_SLICE;
    context_->thread_count = 0;
    avcodec_open2(context_, codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~ReferenceDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  int decode(const Bytes& au) {
    packet_->data = const_cast<uint8_t*>(au.data());
    packet_->size = int(au.size());
    int frames = 0;
    if (avcodec_send_packet(context_, packet_) < 0) return 0;
    while (avcodec_receive_frame(context_, frame_) >= 0) {
      ++frames;
      av_frame_unref(frame_);
    }
    return frames;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// Each iteration decodes the whole fixture once through h27 and once through the reference,
// timing the two apart, so load from elsewhere on the machine weighs on both alike.
void BM_DecodeVersusFfmpeg(benchmark::State& state) {
  const std::string name = kFixtures[state.range(0)];
  state.SetLabel(name);
  // Padded copies: libavcodec reads a little beyond a packet's end.
  std::vector<Bytes> units = accessUnits(name);
  for (Bytes& au : units) au.reserve(au.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  StDecoder* decoder = h26(isHevc(name) ? 1 : 0);
  ReferenceDecoder reference(isHevc(name));
  double oursSeconds = 0, ffmpegSeconds = 0;
  int64_t ourFrames = 0, ffmpegFrames = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const Bytes& au : units) ourFrames += h27(decoder, au.data(), int32_t(au.size()));
    const double ours = secondsSince(start);
    oursSeconds += ours;
    state.SetIterationTime(ours);

    start = std::chrono::steady_clock::now();
    for (const Bytes& au : units) ffmpegFrames += reference.decode(au);
    ffmpegSeconds += secondsSince(start);
  }
  h29(decoder);
  if (ourFrames != ffmpegFrames) state.SkipWithError("the two decoders produced different frame counts");
  state.SetItemsProcessed(ourFrames);
  const double oursFps = oursSeconds > 0 ? double(ourFrames) / oursSeconds : 0;
  const double ffmpegFps = ffmpegSeconds > 0 ? double(ffmpegFrames) / ffmpegSeconds : 0;
  state.counters["fps"] = benchmark::Counter(oursFps);
  state.counters["ffmpeg_fps"] = benchmark::Counter(ffmpegFps);
  state.counters["ours_over_ffmpeg"] = benchmark::Counter(ffmpegFps > 0 ? oursFps / ffmpegFps : 0);
}

BENCHMARK(BM_DecodeVersusFfmpeg)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The latest 1080p picture read back as BGRA, against memcpy of as many bytes.
void BM_ReadbackVersusMemcpy(benchmark::State& state) {
  const std::vector<Bytes> units = accessUnits("h264_1920x1080.h264");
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
