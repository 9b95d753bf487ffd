// The session's audio ring: overflow keeps the newest 400 ms, channel layouts become stereo, and
// reads drain what is there.
#include "console_link/bridge/pcm_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bridge::PcmRing;

// Stereo frames whose left sample is the frame's number (mod 32768) and right its negation.
std::vector<int16_t> numberedFrames(size_t first, size_t count) {
  // Frame numbers wrap at 32768 so that both samples fit int16_t: frame 32767 gives 32767 and
  // -32767, and frame 32768 starts again at 0 and 0.
  std::vector<int16_t> samples;
  for (size_t i = first; i < first + count; ++i) {
    samples.push_back(int16_t(i % 32768));
    samples.push_back(int16_t(-int32_t(i % 32768)));
  }
  return samples;
}

std::vector<int16_t> readAll(PcmRing& ring) {
  std::vector<int16_t> out(PcmRing::kFrames * 2);
  // One read of kFrames drains the ring, since it never holds more. read() counts frames, so its
  // result is doubled to trim the buffer to samples.
  out.resize(ring.read(out.data(), PcmRing::kFrames) * 2);
  return out;
}

// 19,000 and 400 frames make 19,400, which is 200 more than the 19,200 the ring holds. The read
// index therefore moves from 0 to 200.
TEST(PcmRing, OverflowDropsTheOldestFrames) {
  PcmRing ring;
  const std::vector<int16_t> first = numberedFrames(0, 19'000);
  const std::vector<int16_t> second = numberedFrames(19'000, 400);
  ring.write(first.data(), 19'000, 2);
  ring.write(second.data(), 400, 2);
  EXPECT_EQ(ring.count(), PcmRing::kFrames);
  EXPECT_EQ(ring.readIndex(), 200u);
  EXPECT_EQ(readAll(ring), numberedFrames(200, 19'200))
      << "the oldest 200 frames are gone, the rest in order";
}

TEST(PcmRing, AWriteLargerThanTheRingKeepsItsLastFramesFromIndexZero) {
  PcmRing ring;
  // These frames move the ring on from its fresh state, so the second write is tested on a ring in
  // use. Of frames 50,000 to 69,999 the last 19,200 begin at 50,800.
  const std::vector<int16_t> some = numberedFrames(0, 1234);
  ring.write(some.data(), 1234, 2);
  const std::vector<int16_t> many = numberedFrames(50'000, 20'000);
  ring.write(many.data(), 20'000, 2);
  EXPECT_EQ(ring.count(), PcmRing::kFrames);
  EXPECT_EQ(ring.readIndex(), 0u);
  EXPECT_EQ(readAll(ring), numberedFrames(50'800, 19'200));
}

TEST(PcmRing, WrappingWritesAndReadsKeepTheStream) {
  PcmRing ring;
  std::vector<int16_t> got;
  size_t written = 0;
  std::vector<int16_t> out(2 * 7000);
  // Each read asks for more than the 5,000 frames just written, so the ring empties every round
  // and nothing is dropped. The 60,000 frames are over three times its size; the fourth write,
  // frames 15,000 to 19,999, is the first to pass 19,200.
  for (int round = 0; round < 12; ++round) {
    const std::vector<int16_t> chunk = numberedFrames(written, 5000);
    ring.write(chunk.data(), 5000, 2);
    written += 5000;
    const size_t n = ring.read(out.data(), 7000);
    got.insert(got.end(), out.begin(), out.begin() + ptrdiff_t(2 * n));
  }
  EXPECT_EQ(got, numberedFrames(0, written));
}

TEST(PcmRing, ChannelLayoutsBecomeStereo) {
  struct Case {
    const char* name;
    uint32_t channels;
    std::vector<int16_t> frame;
    int16_t left;
    int16_t right;
  };
  // The 5.1 results fit a left of half channel 0 plus about 0.3535 of channels 2 and 4, and a
  // right built likewise from 1, 2 and 5. For the first mix, left is 5000 + 3535 + 3535 = 12070
  // and right is 3535 from channel 2 alone.
  const Case cases[] = {
      {"mono", 1, {1000}, 1000, 1000},
      {"three channels keep the first two", 3, {-5, 7, 9999}, -5, 7},
      {"five channels", 5, {11, 22, 33, 44, 55}, 11, 22},
      {"5.1 mix; channel 3 has no effect", 6, {10000, 0, 10000, 30000, 10000, 0}, 12070, 3535},
      {"5.1 mix saturates", 6, {32767, 0, 32767, 0, 32767, 0}, 32767, 11583},
      {"5.1 mix saturates low", 6, {-32768, -32768, -32768, 0, -32768, -32768}, -32768, -32768},
      {"7.1 ignores the channels beyond 5", 8, {512, 512, 0, 0, 0, 0, 30000, 30000}, 256, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRing ring;
    ring.write(c.frame.data(), 1, c.channels);
    int16_t out[2] = {};
    ASSERT_EQ(ring.read(out, 10), 1u);
    EXPECT_EQ(out[0], c.left);
    EXPECT_EQ(out[1], c.right);
  }
}

TEST(PcmRing, ReadsTakeWhatIsThere) {
  PcmRing ring;
  const std::vector<int16_t> frames = numberedFrames(0, 30);
  ring.write(frames.data(), 30, 2);
  std::vector<int16_t> out(200);
  EXPECT_EQ(ring.read(out.data(), 100), 30u);
  EXPECT_EQ(ring.read(out.data(), 100), 0u);
  // The reads above drained the ring, so a count of 0 proves that none of these three writes added
  // a frame.
  ring.write(nullptr, 10, 2);
  ring.write(frames.data(), 0, 2);
  ring.write(frames.data(), 10, 0);
  EXPECT_EQ(ring.count(), 0u) << "null samples, no frames or no channels write nothing";
  ring.write(frames.data(), 30, 2);
  ring.clear();
  EXPECT_EQ(ring.read(out.data(), 100), 0u);
}

}  // namespace
