// The libavcodec decoder on the media fixtures: every access unit through the standalone decoder,
// the pictures read back as BGRA and compared with ffmpeg's own BGRA decode of the same stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "console_link/bridge/frame_readback.h"
#include "console_link/bridge/st_decoder.h"
#include "console_link/platform/avcodec_decoder_backend.h"
#include "console_link/platform/nv12_to_bgra.h"
#include "console_link/platform/pixel_buffer.h"
#include "testing/test_support/fixture_streams.h"
#include "testing/test_support/subprocess.h"

namespace {

using bridge::StDecoder;
using Bytes = std::vector<uint8_t>;

struct Stream {
  const char* file;
  bool hevc;
  int32_t width, height;
  bool fullRange;
  bool bt601;
  bool tenBit = false;
};

const Stream kStreams[] = {
    {"h264_160x90_bt601.h264", false, 160, 90, false, true},
    {"h264_320x240_full.h264", false, 320, 240, true, false},
    {"h264_1280x720.h264", false, 1280, 720, false, false},
    {"hevc_160x90_bt601.h265", true, 160, 90, false, true},
    {"hevc_320x240_full.h265", true, 320, 240, true, false},
    {"hevc_1280x720.h265", true, 1280, 720, false, false},
    {"hevc_160x90_main10.h265", true, 160, 90, false, false, true},
};
constexpr int kFramesPerFixture = 10;

std::string fixture(const char* name) { return test_support::fixturePath(CORVEL_SOURCE_DIR, name); }

// ffmpeg's decode of the whole stream as BGRA, converted with the range and matrix the stream
// is known to have. 10-bit pictures are first reduced to 8 bits (without dither), as the
// platform decoder outputs them.
Bytes ffmpegBgra(const Stream& s) {
  const std::string filters = std::string(s.tenBit ? "scale=sws_dither=none,format=yuv420p," : "") +
                              "scale=in_range=" + (s.fullRange ? "full" : "limited") +
                              ":in_color_matrix=" + (s.bt601 ? "bt601" : "bt709") + ",format=bgra";
  const test_support::SubprocessResult ffmpeg = test_support::runSubprocess(
      "ffmpeg", {"-v", "error", "-nostdin", "-i", fixture(s.file), "-vf", filters, "-f", "rawvideo", "-"});
  EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.err;
  return Bytes(ffmpeg.out.begin(), ffmpeg.out.end());
}

// Largest difference per channel (blue, green, red, alpha) and the mean over the colour channels.
struct Difference {
  int max[4] = {0, 0, 0, 0};
  double mean = 0;
};

Difference compare(const uint8_t* a, const uint8_t* b, size_t bytes) {
  Difference d;
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const int diff = std::abs(int(a[i]) - int(b[i]));
    d.max[i % 4] = std::max(d.max[i % 4], diff);
    if (i % 4 != 3) sum += uint64_t(diff);
  }
  d.mean = bytes ? double(sum) / double(bytes / 4 * 3) : 0;
  return d;
}

TEST(DecoderFixtures, ReadBackMatchesFfmpegForEveryFrame) {
  for (const Stream& s : kStreams) {
    SCOPED_TRACE(s.file);
    const Bytes reference = ffmpegBgra(s);
    const size_t frameBytes = size_t(s.width) * size_t(s.height) * 4;
    ASSERT_EQ(reference.size(), frameBytes * kFramesPerFixture) << "ffmpeg did not decode the fixture";

    StDecoder decoder(linkplatform::makeAvcodecDecoderBackend());
    decoder.setCodec(s.hevc ? 1 : 0);
    const auto units = test_support::splitAccessUnits(test_support::readFile(fixture(s.file)), s.hevc);
    ASSERT_EQ(units.size(), size_t(kFramesPerFixture));
    Bytes picture(frameBytes);
    for (size_t i = 0; i < units.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      uint8_t key = 0xFF;
      ASSERT_EQ(decoder.decode(units[i].data(), int32_t(units[i].size()), &key, 0), 1);
      EXPECT_EQ(key, i == 0 ? 1 : 0);
      int32_t w = 0, h = 0;
      ASSERT_EQ(decoder.copyLatestPicture(picture.data(), s.width * 4, &w, &h), 1);
      EXPECT_EQ(w, s.width);
      EXPECT_EQ(h, s.height);
      const Difference d = compare(picture.data(), reference.data() + i * frameBytes, frameBytes);
      // libyuv's fixed-point blue coefficient saturates for strongly blue BT.709 colours (up to 15
      // levels); green and red follow the exact matrix; a wrong matrix or range is far off.
      EXPECT_LE(d.max[0], 16);
      EXPECT_LE(d.max[1], 4);
      EXPECT_LE(d.max[2], 4);
      EXPECT_EQ(d.max[3], 0);
      EXPECT_LE(d.mean, 3.5);
    }
    EXPECT_EQ(decoder.frameSequence(), uint64_t(kFramesPerFixture));
  }
}

std::vector<Bytes> accessUnits(const char* file, bool hevc) {
  return test_support::splitAccessUnits(test_support::readFile(fixture(file)), hevc);
}

int32_t decode(StDecoder& decoder, const Bytes& au) {
  return decoder.decode(au.data(), int32_t(au.size()), nullptr, 0);
}

TEST(DecoderFixtures, ANewStreamWithOtherParameterSetsRebuildsTheSession) {
  StDecoder decoder(linkplatform::makeAvcodecDecoderBackend());
  decoder.setCodec(0);
  Bytes host(4 * 160 * 90);
  int32_t w = 0, h = 0;
  for (const Bytes& au : accessUnits("h264_160x90_bt601.h264", false)) ASSERT_EQ(decode(decoder, au), 1);
  ASSERT_EQ(decoder.copyLatestPicture(host.data(), 4 * 160, &w, &h), 1);
  EXPECT_EQ(linkplatform::kPixelFormat420v, decoder.latestPicture()->pixelFormat());

  // The 320 x 240 full-range stream follows in the same decoder.
  const auto second = accessUnits("h264_320x240_full.h264", false);
  ASSERT_EQ(decode(decoder, second[0]), 1);
  const linkplatform::PixelBufferRef picture = decoder.latestPicture();
  EXPECT_EQ(picture->width(), 320u);
  EXPECT_EQ(picture->height(), 240u);
  EXPECT_EQ(picture->pixelFormat(), linkplatform::kPixelFormat420f);
  EXPECT_EQ(picture->yCbCrMatrix(), std::string(linkplatform::kYCbCrMatrix_ITU_R_709_2));
  // The host's 90-row buffer is not overrun by the 240-row picture.
  EXPECT_EQ(decoder.copyLatestPicture(host.data(), 4 * 320, &w, &h), -2);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  for (size_t i = 1; i < second.size(); ++i) ASSERT_EQ(decode(decoder, second[i]), 1);
  EXPECT_EQ(decoder.frameSequence(), 20u);
}

TEST(DecoderFixtures, DamagedAccessUnitsNeverCrashAndTheNextKeyFrameRecovers) {
  const auto units = accessUnits("h264_320x240_full.h264", false);
  StDecoder decoder(linkplatform::makeAvcodecDecoderBackend());
  decoder.setCodec(0);
  ASSERT_EQ(decode(decoder, units[0]), 1);
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    Bytes damaged = units[1 + round % 9];
    switch (round % 3) {
      case 0:  // flipped bits behind the slice header
        for (int k = 0; k < 20; ++k)
          damaged[8 + random() % (damaged.size() - 8)] ^= uint8_t(1u << (random() % 8));
        break;
      case 1:  // cut short
        damaged.resize(8 + random() % (damaged.size() - 8));
        break;
      default:  // noise behind a slice start code
        damaged = {0, 0, 0, 1, 0x41};
        for (int k = 0; k < 300; ++k) damaged.push_back(uint8_t(random()));
        break;
    }
    const int32_t result = decode(decoder, damaged);
    EXPECT_TRUE(result == 0 || result == 1 || result == StDecoder::kRefused) << result;
  }
  ASSERT_EQ(decode(decoder, units[0]), 1);
  Bytes host(4 * 320 * 240);
  EXPECT_EQ(decoder.copyLatestPicture(host.data(), 4 * 320, nullptr, nullptr), 1);
}

TEST(DecoderFixtures, ParameterSetsThePlatformRejectsMakeNoSession) {
  struct Case {
    const char* name;
    bool hevc;
    Bytes au;
  };
  const Case cases[] = {
      {"H.264 SPS with an id out of range",
       false,
       {0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0x00, 0x04, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}},
      {"H.264 PPS naming a missing SPS", false, {0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0xF4, 0x0A, 0x0F, 0xC8,
                                                 0, 0, 1, 0x68, 0x5E, 0,    0,    1,    0x65, 0x88}},
      {"H.264 SPS shorter than its profile bytes",
       false,
       {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}},
      {"HEVC sets of noise", true, {0, 0, 1, 0x40, 1, 0xFF, 0, 0, 1, 0x42, 1, 0xFF, 0xFF,
                                    0, 0, 1, 0x44, 1, 0xFF, 0, 0, 1, 0x26, 1, 0xAF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StDecoder decoder(linkplatform::makeAvcodecDecoderBackend());
    decoder.setCodec(c.hevc ? 1 : 0);
    EXPECT_EQ(decode(decoder, c.au), StDecoder::kNoSession);
    EXPECT_EQ(decoder.frameSequence(), 0u);
  }
}

TEST(DecoderFixtures, APictureOutlivesItsDecoder) {
  // The picture shares the decoder's own luma memory; holding it must keep that memory alive.
  linkplatform::PixelBufferRef picture;
  Bytes before(4 * 1280 * 720), after(before.size());
  {
    StDecoder decoder(linkplatform::makeAvcodecDecoderBackend());
    decoder.setCodec(1);
    const auto units = accessUnits("hevc_1280x720.h265", true);
    ASSERT_EQ(decode(decoder, units[0]), 1);
    picture = decoder.latestPicture();
    ASSERT_EQ(bridge::copyPixelBufferToBgra(picture.get(), before.data(), 4 * 1280, nullptr, nullptr), 1);
    for (size_t i = 1; i < units.size(); ++i) ASSERT_EQ(decode(decoder, units[i]), 1);
  }
  ASSERT_EQ(bridge::copyPixelBufferToBgra(picture.get(), after.data(), 4 * 1280, nullptr, nullptr), 1);
  EXPECT_EQ(before, after);  // later frames did not write into it either
}

}  // namespace
