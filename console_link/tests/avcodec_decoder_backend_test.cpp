// The libavcodec backend on its own: format descriptions from the fixtures' parameter sets and
// the session contract (one output per accepted sample, in order, on the output thread for
// asynchronous submissions; samples released exactly once; nothing after invalidate).
#include "console_link/platform/avcodec_decoder_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "console_link/bridge/annexb_access_unit.h"
#include "console_link/bridge/st_decoder.h"
#include "testing/test_support/fixture_streams.h"

namespace {

using linkplatform::VideoCodec;
using Bytes = std::vector<uint8_t>;

std::vector<Bytes> accessUnits(const char* file, bool hevc) {
  return test_support::splitAccessUnits(
      test_support::readFile(test_support::fixturePath(CORVEL_SOURCE_DIR, file)), hevc);
}

// The parameter sets of an access unit, in format order.
std::vector<Bytes> parameterSets(const Bytes& au, bool hevc) {
  Bytes ignored;
  const bridge::AccessUnitScan scan = bridge::convertAccessUnit(hevc, au, bridge::ParameterSets{}, ignored);
  std::vector<Bytes> sets;
  for (size_t kind = hevc ? 0 : 1; kind < 3; ++kind) {
    if (scan.changedSets[kind])
      sets.emplace_back(scan.changedSets[kind]->begin(), scan.changedSets[kind]->end());
  }
  return sets;
}

std::shared_ptr<const linkplatform::VideoFormatDescription> makeFormat(linkplatform::DecoderBackend& backend,
                                                                       VideoCodec codec,
                                                                       const std::vector<Bytes>& sets) {
  std::vector<std::span<const uint8_t>> spans(sets.begin(), sets.end());
  return backend.createFormatDescription(codec, spans);
}

TEST(AvcodecDecoderBackend, FormatDescriptionsCarryThePictureSize) {
  struct Case {
    const char* file;
    bool hevc;
    int32_t width, height;
  };
  const Case cases[] = {
      {"h264_160x90_bt601.h264", false, 160, 90},  // coded 160 x 96, cropped
      {"h264_1920x1080.h264", false, 1920, 1080},
      {"hevc_160x90_bt601.h265", true, 160, 90},  // conformance window
      {"hevc_1280x720.h265", true, 1280, 720},
  };
  auto backend = linkplatform::makeAvcodecDecoderBackend();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<Bytes> sets = parameterSets(accessUnits(c.file, c.hevc)[0], c.hevc);
    ASSERT_EQ(sets.size(), c.hevc ? 3u : 2u);
    const auto format = makeFormat(*backend, c.hevc ? VideoCodec::Hevc : VideoCodec::H264, sets);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->width, c.width);
    EXPECT_EQ(format->height, c.height);
    // Sets of the other codec, a missing set, or sets in the wrong order make no format.
    EXPECT_EQ(makeFormat(*backend, c.hevc ? VideoCodec::H264 : VideoCodec::Hevc, sets), nullptr);
    EXPECT_EQ(
        makeFormat(*backend, c.hevc ? VideoCodec::Hevc : VideoCodec::H264, {sets.begin(), sets.end() - 1}),
        nullptr);
    EXPECT_EQ(
        makeFormat(*backend, c.hevc ? VideoCodec::Hevc : VideoCodec::H264, {sets.rbegin(), sets.rend()}),
        nullptr);
    // A set longer than a decoder configuration record can carry (65,535 bytes) makes none either,
    // whatever follows its first bytes.
    std::vector<Bytes> oversized = sets;
    oversized.front().resize(0x10000, 0x55);
    EXPECT_EQ(makeFormat(*backend, c.hevc ? VideoCodec::Hevc : VideoCodec::H264, oversized), nullptr);
  }
}

struct Recorder {
  std::mutex mutex;
  std::vector<intptr_t> order;
  std::vector<int32_t> statuses;
  std::vector<std::thread::id> threads;
  std::atomic<int> released = 0;

  static void output(void* self, void* frame, int32_t status, const linkplatform::PixelBufferRef& image) {
    auto* r = static_cast<Recorder*>(self);
    std::lock_guard lock(r->mutex);
    r->order.push_back(reinterpret_cast<intptr_t>(frame));
    r->statuses.push_back(image ? status : -1);
    r->threads.push_back(std::this_thread::get_id());
  }
  static void release(void* self) { ++static_cast<Recorder*>(self)->released; }
};

// A session for the first access unit's parameter sets whose outputs go to `recorder`.
std::unique_ptr<linkplatform::DecoderSession> sessionFor(linkplatform::DecoderBackend& backend,
                                                         const Bytes& firstUnit, bool hevc,
                                                         Recorder& recorder) {
  const auto format =
      makeFormat(backend, hevc ? VideoCodec::Hevc : VideoCodec::H264, parameterSets(firstUnit, hevc));
  if (!format) return nullptr;
  linkplatform::DecoderSessionOptions options;
  options.output = Recorder::output;
  options.outputContext = &recorder;
  return backend.createSession(format, options);
}

// HEVC up to 1080 lines decodes on one thread, taller pictures on a few more, bounded by the
// cores; H.264 leaves the count to libavcodec (one per core).
TEST(AvcodecDecoderBackend, SliceThreadsFollowTheStream) {
  struct Case {
    VideoCodec codec;
    int32_t height;
    unsigned cores;
    int threads;
  };
  const Case cases[] = {
      {VideoCodec::Hevc, 90, 16, 1},   {VideoCodec::Hevc, 720, 16, 1},  {VideoCodec::Hevc, 1080, 16, 1},
      {VideoCodec::Hevc, 1088, 16, 1}, {VideoCodec::Hevc, 1440, 16, 2}, {VideoCodec::Hevc, 2160, 16, 4},
      {VideoCodec::Hevc, 2160, 2, 2},  {VideoCodec::Hevc, 2160, 0, 1},  // core count unknown
      {VideoCodec::H264, 720, 16, 0},  {VideoCodec::H264, 2160, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.codec) << " " << c.height << " lines, " << c.cores << " cores");
    EXPECT_EQ(linkplatform::sliceThreadCount(c.codec, c.height, c.cores), c.threads);
  }
}

TEST(AvcodecDecoderBackend, AsynchronousOutputsArriveInOrderOnTheOutputThread) {
  const auto units = accessUnits("hevc_1280x720.h265", true);
  Recorder recorder;
  auto session = sessionFor(*linkplatform::makeAvcodecDecoderBackend(), units[0], true, recorder);
  ASSERT_NE(session, nullptr);

  // Length-prefixed pictures with the zero tail padding, kept alive until released.
  std::vector<Bytes> converted(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    bridge::ParameterSets stored;
    bridge::convertAccessUnit(true, units[i], stored, converted[i]);
    converted[i].resize(converted[i].size() + linkplatform::kSampleTailPadding, 0);
    linkplatform::EncodedSample sample(converted[i].data(),
                                       converted[i].size() - linkplatform::kSampleTailPadding, int64_t(i), 30,
                                       Recorder::release, &recorder);
    ASSERT_EQ(session->decodeFrame(std::move(sample), true, reinterpret_cast<void*>(intptr_t(i + 1))),
              linkplatform::kDecoderOk);
  }
  session->waitForAsynchronousFrames();
  {
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.order.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(recorder.order[i], intptr_t(i + 1));
      EXPECT_EQ(recorder.statuses[i], linkplatform::kDecoderOk);
      EXPECT_NE(recorder.threads[i], std::this_thread::get_id());
    }
  }
  session->invalidate();
  EXPECT_EQ(recorder.released.load(), int(units.size()));  // libavcodec has let go of every sample

  linkplatform::EncodedSample late(converted[1].data(), 10, 99, 30, Recorder::release, &recorder);
  EXPECT_EQ(session->decodeFrame(std::move(late), true, nullptr), linkplatform::kDecoderInvalidSession);
  EXPECT_EQ(recorder.released.load(), int(units.size()) + 1);  // a refused sample is released too
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.order.size(), units.size());
}

TEST(AvcodecDecoderBackend, ASampleWithoutAPictureIsAFailedOutput) {
  const auto units = accessUnits("h264_160x90_bt601.h264", false);
  Recorder recorder;
  auto session = sessionFor(*linkplatform::makeAvcodecDecoderBackend(), units[0], false, recorder);
  ASSERT_NE(session, nullptr);
  Bytes junk = {0, 0, 0, 3, 0x41, 0xFF, 0xFF};  // a truncated slice
  junk.resize(junk.size() + linkplatform::kSampleTailPadding, 0);
  EXPECT_EQ(session->decodeFrame(linkplatform::EncodedSample(junk.data(), 7, 0, 30), false, nullptr),
            linkplatform::kDecoderOk);
  ASSERT_EQ(recorder.statuses.size(), 1u);  // delivered before decodeFrame returned
  EXPECT_EQ(recorder.statuses[0], -1);
  EXPECT_EQ(recorder.threads[0], std::this_thread::get_id());
}

// The streaming decoder's asynchronous mode on this backend: every frame reaches the frame
// callback on the output thread, in order, the key frame first.
TEST(AvcodecDecoderBackend, AsynchronousDecoderDeliversEveryFrame) {
  struct Frames {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<bool> keys;
    std::vector<int32_t> colorFlags;
    std::vector<std::thread::id> threads;
    static void record(const linkplatform::PixelBufferRef& picture, int32_t w, int32_t h, int32_t flags,
                       bool key, int64_t, int64_t, void* user) {
      auto* frames = static_cast<Frames*>(user);
      std::lock_guard lock(frames->mutex);
      if (!picture || w != 1280 || h != 720) return;
      frames->keys.push_back(key);
      frames->colorFlags.push_back(flags);
      frames->threads.push_back(std::this_thread::get_id());
      frames->arrived.notify_all();
    }
  } frames;
  const auto units = accessUnits("h264_1280x720.h264", false);
  {
    bridge::StDecoder decoder(linkplatform::makeAvcodecDecoderBackend());
    decoder.setCodec(0);
    decoder.setAsynchronous(30, Frames::record, nullptr, &frames);
    for (const Bytes& au : units) ASSERT_EQ(decoder.decode(au.data(), int32_t(au.size()), nullptr, 1000), 1);
    // Frames still in flight when the decoder is destroyed are decoded but not reported.
    std::unique_lock lock(frames.mutex);
    frames.arrived.wait(lock, [&] { return frames.keys.size() == units.size(); });
  }
  std::lock_guard lock(frames.mutex);
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(frames.keys[i], i == 0);
    EXPECT_EQ(frames.colorFlags[i], 0);  // BT.709, video range
    EXPECT_NE(frames.threads[i], std::this_thread::get_id());
  }
}

}  // namespace
