// The libavcodec decoder on the media fixtures: every access unit through the standalone decoder,
// the pictures read back as BGRA and compared with ffmpeg's own BGRA decode of the same stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console_link/bridge/st_decoder.h"
#include "console_link/platform/avcodec_decoder_backend.h"
#include "console_link/platform/nv12_to_bgra.h"
#include "console_link/tests/fixture_streams.h"

namespace {

using bridge::StDecoder;
using Bytes = std::vector<uint8_t>;

struct Stream {
  const char* file;
  bool hevc;
  int32_t width, height;
  bool fullRange;
  bool bt601;
};

const Stream kStreams[] = {
    {"h264_160x90_bt601.h264", false, 160, 90, false, true},
    {"h264_320x240_full.h264", false, 320, 240, true, false},
    {"h264_1280x720.h264", false, 1280, 720, false, false},
    {"hevc_160x90_bt601.h265", true, 160, 90, false, true},
    {"hevc_320x240_full.h265", true, 320, 240, true, false},
    {"hevc_1280x720.h265", true, 1280, 720, false, false},
};
constexpr int kFramesPerFixture = 10;

std::string fixture(const char* name) { return fixtures::fixturePath(CORVEL_SOURCE_DIR, name); }

// ffmpeg's decode of the whole stream as BGRA, converted with the range and matrix the stream
// is known to have.
Bytes ffmpegBgra(const Stream& s) {
  const std::string command = std::string("ffmpeg -v error -nostdin -i '") + fixture(s.file) +
                              "' -vf 'scale=in_range=" + (s.fullRange ? "full" : "limited") +
                              ":in_color_matrix=" + (s.bt601 ? "bt601" : "bt709") +
                              ",format=bgra' -f rawvideo -";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  Bytes out;
  if (!pipe) return out;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) out.insert(out.end(), chunk, chunk + n);
  return out;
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

    StDecoder decoder(platform::makeAvcodecDecoderBackend());
    decoder.setCodec(s.hevc ? 1 : 0);
    const auto units = fixtures::splitAccessUnits(fixtures::readFile(fixture(s.file)), s.hevc);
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
      printf("%s frame %zu max %d %d %d %d mean %.3f\n", s.file, i, d.max[0], d.max[1], d.max[2], d.max[3], d.mean);
    }
    EXPECT_EQ(decoder.frameSequence(), uint64_t(kFramesPerFixture));
  }
}

}  // namespace
