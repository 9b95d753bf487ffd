// The console simulator's video sender: fixture streams cut into header and frames, frames into
// source and FEC units, units into video AV packets on a Takion connection.
#include "testing/console_sim/video_generator.h"

#include <gtest/gtest.h>
#include <jerasure.h>
#include <jerasure/cauchy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "console_link/tests/takion_client_socket.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/test_support/fixture_streams.h"
#include "testing/test_support/gf256_cauchy.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Seeded, so a given size and seed give the same bytes on every run and a failure can be repeated.
// Each byte is the low eight bits of one generator output.
Bytes randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The NAL unit types found behind each 00 00 00 01 of a cut, and whether every start code of
// the cut is a four-byte one directly at a NAL unit (no three-byte code left anywhere).
struct StartCodes {
  // In stream order with duplicates kept, so a comparison checks the number of NAL units as well
  // as their kinds.
  std::vector<unsigned> types;
  bool allFourBytes = true;
};
// Searches for the three-byte code 00 00 01 and then looks one byte back to tell the two lengths
// apart. For 00 00 00 01 67 the match is at i = 1, the byte before it is zero, and 0x67 & 0x1f
// gives type 7.
StartCodes startCodes(const Bytes& bytes, bool hevc) {
  StartCodes found;
  // The bound keeps the type byte at i + 3 inside the buffer, so a start code that ends the buffer
  // is not counted. Written as an addition, it also holds for buffers shorter than four bytes,
  // where a subtraction would wrap.
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    if (i == 0 || bytes[i - 1] != 0) found.allFourBytes = false;
    // H.265 keeps the type in the six bits below the top bit (0x40 >> 1 is 32); H.264 keeps it in
    // the low five bits (0x65 & 0x1f is 5).
    found.types.push_back(hevc ? (bytes[i + 3] >> 1) & 0x3f : bytes[i + 3] & 0x1f);
  }
  return found;
}

// What a cut of one fixture must look like. idrType is expected in frame 0 and sliceType in the
// later frames, slicesPerFrame times in each.
struct Fixture {
  const char* name;
  bool hevc;
  uint32_t width, height;
  std::vector<unsigned> headerTypes;
  unsigned idrType, sliceType;
  size_t slicesPerFrame;
};
// H.264 types: 7 and 8 are SPS and PPS, 5 an IDR slice, 1 a non-IDR slice. H.265 types: 32, 33 and
// 34 are VPS, SPS and PPS, 20 an IDR slice, 1 a trailing picture's slice.
const Fixture kFixtures[] = {
    {"h264_160x90_bt601.h264", false, 160, 90, {7, 8}, 5, 1, 1},
    {"h264_1280x720.h264", false, 1280, 720, {7, 8}, 5, 1, 4},
    {"hevc_160x90_bt601.h265", true, 160, 90, {32, 33, 34}, 20, 1, 1},
    {"hevc_1280x720.h265", true, 1280, 720, {32, 33, 34}, 20, 1, 4},
};
// TakesAtMostEightProfiles also depends on this count: it takes frame 9 as the last one and
// expects frame 10 to be refused.
constexpr size_t kFramesPerFixture = 10;

TEST(VideoStreamCut, FixturesBecomeHeaderAndFramesOfSlicesOnly) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    std::string error;
    const auto cut = sim::loadVideoFixture(CORVEL_SOURCE_DIR, f.name, &error);
    ASSERT_TRUE(cut.has_value()) << error;
    EXPECT_EQ(cut->width, f.width);
    EXPECT_EQ(cut->height, f.height);
    EXPECT_EQ(cut->hevc, f.hevc);

    const StartCodes header = startCodes(cut->header, f.hevc);
    EXPECT_EQ(header.types, f.headerTypes);
    EXPECT_TRUE(header.allFourBytes);
    EXPECT_EQ(Bytes(cut->header.begin(), cut->header.begin() + 4), (Bytes{0, 0, 0, 1}));
    // The padded copy must be the header followed by exactly 64 zero bytes. The size is asserted
    // first because the two comparisons below rely on it for their ranges.
    const Bytes padded = cut->paddedHeader();
    ASSERT_EQ(padded.size(), cut->header.size() + 64);
    EXPECT_TRUE(std::equal(cut->header.begin(), cut->header.end(), padded.begin()));
    EXPECT_TRUE(std::all_of(padded.begin() + long(cut->header.size()), padded.end(),
                            [](uint8_t b) { return b == 0; }));

    ASSERT_EQ(cut->frames.size(), kFramesPerFixture);
    // Running total of header and frame bytes, compared below with a size worked out separately
    // from the uncut file.
    size_t cutBytes = cut->header.size();
    for (size_t n = 0; n < cut->frames.size(); ++n) {
      const Bytes& frame = cut->frames[n];
      ASSERT_GT(frame.size(), 4u);
      EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0, 0, 0, 1})) << "frame " << n;
      const StartCodes slices = startCodes(frame, f.hevc);
      // Comparing the whole list catches a missing or extra slice and also any delimiter, SEI or
      // parameter set left inside a frame.
      EXPECT_EQ(slices.types, std::vector<unsigned>(f.slicesPerFrame, n == 0 ? f.idrType : f.sliceType))
          << "frame " << n;
      EXPECT_TRUE(slices.allFourBytes) << "frame " << n;
      cutBytes += frame.size();
    }

    // Nothing else was changed: the original less its delimiters and SEI, with every start code
    // made four bytes long, has the cut's length.
    const Bytes original = test_support::readFile(test_support::fixturePath(CORVEL_SOURCE_DIR, f.name));
    size_t kept = 0;
    const auto nals = sim::splitNalUnits(original, f.hevc);
    for (const sim::NalUnit& nal : nals) {
      // H.265 35 is the access unit delimiter and 39 and 40 are prefix and suffix SEI; in H.264
      // these are 9 and 6.
      const bool dropped =
          f.hevc ? nal.type == 35 || nal.type == 39 || nal.type == 40 : nal.type == 9 || nal.type == 6;
      // nal.bytes has no start code, so four is added for the one the cut writes, whatever length
      // it had in the file.
      if (!dropped) kept += 4 + nal.bytes.size();
    }
    EXPECT_EQ(cutBytes, kept);
    // Every byte of the original is either in a NAL unit or part of a start code.
    size_t inNals = 0;
    for (const sim::NalUnit& nal : nals) inNals += nal.bytes.size();
    // An upper bound, since a start code may be three bytes long. If the units held more bytes
    // than the file, the unsigned subtraction would wrap to a huge value and fail here too.
    EXPECT_LE(original.size() - inNals, nals.size() * 4);
  }
}

TEST(VideoStreamCut, RefusesStreamsWithoutParameterSetsOrSlicesAndNamesWithoutASize) {
  std::string error;
  // 0x67 & 0x1f is 7: an SPS with no slice after it. The slice-only stream below is the reverse
  // case, with 0x65 giving type 5.
  const Bytes spsOnly = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f};
  EXPECT_FALSE(sim::cutVideoStream(spsOnly, false, 16, 16, &error));
  EXPECT_EQ(error, "no slice in the stream");
  const Bytes sliceOnly = {0, 0, 0, 1, 0x65, 0x88, 0x80};
  EXPECT_FALSE(sim::cutVideoStream(sliceOnly, false, 16, 16, &error));
  EXPECT_EQ(error, "no parameter set in the stream");
  // This name has no width and height in it. The next one has them but no such file exists, so its
  // error comes from the read.
  EXPECT_FALSE(sim::loadVideoFixture(CORVEL_SOURCE_DIR, "clip_0800ms.wav", &error));
  EXPECT_FALSE(sim::loadVideoFixture(CORVEL_SOURCE_DIR, "missing_16x16.h264", &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST(VideoFrameUnits, SourceUnitsCarryThePaddingCountAndJoinToTheFrame) {
  // k is frameSize / (unitSize - 2) rounded up, but at least 1, as two bytes of each source unit
  // hold the padding count. lastPadding is k * (unitSize - 2) - frameSize. For 70000 bytes in
  // units of 1400, fifty units hold 69900, so a 51st is needed.
  struct Case {
    size_t frameSize, unitSize;
    uint16_t fec;
    uint16_t k;
    uint16_t lastPadding;
  };
  const Case cases[] = {
      {1000, 102, 2, 10, 0},       // exactly ten units of 100 content bytes
      {1001, 102, 2, 11, 99},      // one byte more: an eleventh unit of 1 byte and 99 of padding
      {1, 1200, 1, 1, 1197},       // a tiny frame
      {0, 64, 0, 1, 62},           // an empty frame still has one (empty) source unit
      {2000, 3, 0, 2000, 0},       // the smallest unit: one content byte each
      {70000, 1400, 0, 51, 1298},  // 51 units of 1398 bytes: 71298 - 70000 = 1298 padding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frameSize << " bytes in units of " << c.unitSize);
    const Bytes frame = randomBytes(c.frameSize, static_cast<uint32_t>(c.frameSize));
    const sim::VideoFrameUnits units = sim::makeVideoFrameUnits(frame, c.unitSize, c.fec);
    ASSERT_EQ(units.sourceUnits, c.k);
    ASSERT_EQ(units.fecUnits, c.fec);
    ASSERT_EQ(units.slots(), size_t{c.k} + c.fec);
    EXPECT_TRUE(units.fecValid);
    size_t offset = 0;
    for (size_t slot = 0; slot < units.slots(); ++slot) {
      const Bytes& unit = units.units[slot];
      ASSERT_EQ(unit.size(), c.unitSize);
      const Bytes payload = units.payload(slot);
      if (slot >= c.k) {
        EXPECT_EQ(payload, unit);  // FEC units travel whole
        continue;
      }
      // The count is big-endian: 1298 is stored as 05 12. It may be nonzero only in the last
      // source unit, as the units before it are full.
      const uint16_t padding = static_cast<uint16_t>(unit[0] << 8 | unit[1]);
      EXPECT_EQ(padding, slot + 1 == c.k ? c.lastPadding : 0) << "slot " << slot;
      // The payload leaves out the trailing zeros but keeps the two count bytes, so a receiver can
      // work out the full unit size again.
      EXPECT_EQ(payload.size(), c.unitSize - padding);
      EXPECT_TRUE(std::all_of(unit.end() - padding, unit.end(), [](uint8_t b) { return b == 0; }));
      // The content, in order, is the frame.
      const size_t length = c.unitSize - 2 - padding;
      // Must be fatal and come before the comparison, which would otherwise read past the end of
      // the frame.
      ASSERT_LE(offset + length, frame.size());
      EXPECT_TRUE(
          std::equal(unit.begin() + 2, unit.begin() + 2 + long(length), frame.begin() + long(offset)));
      offset += length;
    }
    EXPECT_EQ(offset, frame.size());
    EXPECT_EQ(units.content(), frame);
  }
}

TEST(VideoFrameUnits, RefusesWhatAPacketCannotCarry) {
  const Bytes frame(100);
  // Two bytes are taken up by the padding count, leaving no room for content. The next two calls
  // are each one past a limit: 65536 does not fit in 16 bits, and 1024 does not fit in the ten-bit
  // FEC count that readVideo unpacks.
  EXPECT_THROW(sim::makeVideoFrameUnits(frame, 2, 1), std::invalid_argument);
  EXPECT_THROW(sim::makeVideoFrameUnits(frame, 65536, 1), std::invalid_argument);
  EXPECT_THROW(sim::makeVideoFrameUnits(frame, 100, 1024), std::invalid_argument);
  // 2047 source units + 1 FEC unit is the most one frame can declare.
  const Bytes big(2047);
  // Units of 3 bytes carry one content byte each, so 2047 bytes make 2047 source units. The total
  // travels as an eleven-bit value less one, which makes 2048 the largest; the second FEC unit
  // below would make 2049.
  EXPECT_EQ(sim::makeVideoFrameUnits(big, 3, 1).slots(), 2048u);
  EXPECT_THROW(sim::makeVideoFrameUnits(big, 3, 2), std::invalid_argument);
}

// jerasure's coding blocks, checked once against the small independent encoder.
TEST(VideoFrameUnits, FecUnitsAreTheCauchyCodeOfTheSourceUnits) {
  struct Case {
    size_t k, m, unitSize;
  };
  // 200 + 56 fills the code's 256 slots exactly, and a unit size of 37 covers lengths that are not
  // a multiple of a machine word.
  for (const Case& c : {Case{1, 1, 16}, Case{5, 3, 37}, Case{10, 6, 1024}, Case{200, 56, 40}}) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << " m " << c.m << " U " << c.unitSize);
    // The frame fills k units exactly, without padding, so the source unit count comes out as k.
    const Bytes frame = randomBytes(c.k * (c.unitSize - 2), static_cast<uint32_t>(c.k));
    const sim::VideoFrameUnits units =
        sim::makeVideoFrameUnits(frame, c.unitSize, static_cast<uint16_t>(c.m));
    ASSERT_EQ(units.sourceUnits, c.k);
    // Source units come first in units.units and the FEC units follow. The code covers whole
    // source units, count bytes and padding included.
    const std::vector<Bytes> source(units.units.begin(), units.units.begin() + long(c.k));
    const std::vector<Bytes> expected = test_support::cauchyEncode(source, c.m);
    ASSERT_EQ(expected.size(), c.m);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), units.units.begin() + long(c.k)));
  }
  // The reference encoder itself: 1/(0 XOR 1) = 1, so one data block with one coding block is
  // a copy; the field's 2 * 0x80 wraps to 0x1d.
  EXPECT_EQ(test_support::cauchyEncode({{1, 2, 0xfe}}, 1), (std::vector<Bytes>{{1, 2, 0xfe}}));
  EXPECT_EQ(test_support::gf256Multiply(2, 0x80), 0x1d);
  EXPECT_EQ(test_support::gf256Multiply(test_support::gf256Inverse(0x53), 0x53), 1);
}

TEST(VideoFrameUnits, AnyMLostUnitsComeBackWithTheDecoderOfTheSameCode) {
  // 5000 bytes at 498 content bytes per unit need 11 source units, the last of them mostly
  // padding.
  const Bytes frame = randomBytes(5000, 7);
  const sim::VideoFrameUnits units = sim::makeVideoFrameUnits(frame, 500, 3);  // k 11, m 3
  const int k = units.sourceUnits, m = units.fecUnits, size = static_cast<int>(units.unitSize);
  // jerasure allocates the matrix with malloc, so it has to be released with free rather than
  // delete.
  std::unique_ptr<int, decltype(&std::free)> matrix(cauchy_original_coding_matrix(k, m, 8), &std::free);
  std::mt19937 random(3);
  for (int round = 0; round < 20; ++round) {
    std::vector<int> slots(static_cast<size_t>(k + m));
    std::iota(slots.begin(), slots.end(), 0);
    std::shuffle(slots.begin(), slots.end(), random);
    // The first m entries of a shuffled list are m distinct slots, so a round may lose source
    // units, FEC units or a mix. jerasure expects the list to end with -1.
    std::vector<int> erased(slots.begin(), slots.begin() + m);
    erased.push_back(-1);
    // Blocks at a 16-byte stride in one buffer, the erased ones zeroed.
    const size_t stride = (units.unitSize + 15) / 16 * 16;
    // The 16 spare bytes leave room to move base up to the next 16-byte boundary. With units of
    // 500 bytes the stride is 512.
    Bytes storage(stride * size_t(k + m) + 16);
    // The outer % 16 makes the shift 0 rather than 16 when the storage is already aligned.
    uint8_t* base = storage.data() + (16 - reinterpret_cast<uintptr_t>(storage.data()) % 16) % 16;
    std::vector<char*> data, coding;
    for (int s = 0; s < k + m; ++s) {
      uint8_t* block = base + size_t(s) * stride;
      if (std::find(erased.begin(), erased.end(), s) == erased.end())
        std::memcpy(block, units.units[size_t(s)].data(), units.unitSize);
      (s < k ? data : coding).push_back(reinterpret_cast<char*>(block));
    }
    // The 0 after the matrix says that its first row is not all ones; jerasure would otherwise
    // rebuild a lost data block by plain XOR, which is wrong for this matrix.
    ASSERT_EQ(
        jerasure_matrix_decode(k, m, 8, matrix.get(), 0, erased.data(), data.data(), coding.data(), size), 0);
    // FEC slots are compared too, since the decoder also recomputes lost coding blocks.
    for (int s = 0; s < k + m; ++s)
      EXPECT_EQ(std::memcmp(base + size_t(s) * stride, units.units[size_t(s)].data(), units.unitSize), 0)
          << s;
  }
}

TEST(VideoFrameUnits, BeyondTheCodesSizeTheFecUnitsAreZerosAndMarkedSo) {
  // Units of 10 bytes carry 8 content bytes, so this makes 255 source units. One FEC unit reaches
  // the 256 slots that a code over GF(256) can have, and a second goes beyond them.
  const Bytes frame = randomBytes(255 * 8, 1);
  const sim::VideoFrameUnits fits = sim::makeVideoFrameUnits(frame, 10, 1);  // 255 + 1 slots
  EXPECT_TRUE(fits.fecValid);
  const sim::VideoFrameUnits over = sim::makeVideoFrameUnits(frame, 10, 2);  // 257 slots
  EXPECT_FALSE(over.fecValid);
  ASSERT_EQ(over.slots(), 257u);
  for (size_t slot = 255; slot < 257; ++slot) EXPECT_EQ(over.units[slot], Bytes(10, 0));
  EXPECT_EQ(over.content(), frame);
  EXPECT_TRUE(sim::makeVideoFrameUnits(randomBytes(300 * 8, 2), 10, 0).fecValid);  // nothing to code
}

using Client = test_support::TakionClientSocket;

// The INIT / COOKIE exchange of a client with tag 0x11223344 against the console's default tag.
void handshake(Client& client) {
  // The zeros after the first byte are where the later COOKIE carries the console's tag, which a
  // client does not know yet. The chunk starts at byte 13, and its length 0x14 counts the 20 bytes
  // from there to the end.
  const Bytes init = {0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                      0,    0,    0x01, 0x00, 0x00, 0x14, 0x11, 0x22, 0x33, 0x44, 0x00,
                      0x01, 0x90, 0x00, 0x00, 0x64, 0x00, 0x64, 0x11, 0x22, 0x33, 0x44};
  client.send(init);
  const auto initAck = client.receive();
  ASSERT_TRUE(initAck.has_value());
  // Fatal because the cookie is copied from byte 33 on: 65 - 33 = 32 bytes, which with the
  // four-byte chunk header give the length 0x24 in the COOKIE.
  ASSERT_EQ(initAck->size(), 65u);
  Bytes cookie = {0x00, 0x1c, 0x2d, 0x3e, 0x4f, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0x00, 0x00, 0x24};
  cookie.insert(cookie.end(), initAck->begin() + 33, initAck->end());
  client.send(cookie);
  // Taking the acknowledgement off the socket here leaves the video datagrams as the next thing
  // the caller receives.
  ASSERT_TRUE(client.receive().has_value());  // COOKIE_ACK
}

// The peer gets this key and secret through setKeys, and readVideo builds its key stream from the
// same pair; if they differed, payloads would not decrypt.
const sim::Block16 kHandshakeKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                    0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const std::array<uint8_t, 32> kSecret = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// What the client reads out of one received video datagram.
struct ReceivedUnit {
  uint16_t packetIndex, frameIndex, unitIndex, unitsTotal, unitsFec;
  uint8_t codec, streamIndex;
  uint32_t keyPos;
  Bytes payload;
};
// Needs at least the 21 header bytes before the payload. The word at offset 5 packs the unit index
// in 11 bits, the total less one in 11 and the FEC count in 10: unit 4 of 10 with 2 FEC units is
// 0x00802402.
ReceivedUnit readVideo(const Bytes& datagram) {
  EXPECT_EQ(datagram[0], sim::takion::kVideo);
  const uint32_t word = sim::takion::readBe32(datagram, 5);
  ReceivedUnit unit{
      sim::takion::readBe16(datagram, 1),          sim::takion::readBe16(datagram, 3),
      static_cast<uint16_t>(word >> 21),           static_cast<uint16_t>(((word >> 10) & 0x7ff) + 1),
      static_cast<uint16_t>(word & 0x3ff),         datagram[9],
      static_cast<uint8_t>(datagram[20] >> 5),     sim::takion::readBe32(datagram, 14),
      Bytes(datagram.begin() + 21, datagram.end())};
  // The payload's key stream starts 16 bytes after the position in the header. XOR is its own
  // inverse, so applying it again in place gives back the plain bytes.
  sim::KeyStream(3, kHandshakeKey, kSecret).applyXor(unit.keyPos + 16, unit.payload);
  return unit;
}

TEST(VideoGenerator, SendsEachFramesUnitsAsVideoPacketsAndLosesTheChosenOnes) {
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  std::string error;
  auto small = sim::loadVideoFixture(CORVEL_SOURCE_DIR, "hevc_160x90_bt601.h265", &error);
  auto large = sim::loadVideoFixture(CORVEL_SOURCE_DIR, "hevc_320x240_full.h265", &error);
  ASSERT_TRUE(small && large) << error;
  // Both counters start near the top of 16 bits, so these two frames take them over the wrap:
  // packets run 65534, 65535, 0 and frames 65535, 0.
  sim::VideoGenerator video(
      {*small, *large},
      {.unitSize = 300, .fecUnits = 2, .firstFrameIndex = 65535, .firstPacketIndex = 65534, .codec = 3});

  sim::TakionPeer peer(loop, recorder, address.text());
  EXPECT_FALSE(video.send(peer, 0, 0).has_value());  // no client yet: nothing made
  // The refused send must not use up a frame index, or the first real frame would already be 0.
  EXPECT_EQ(video.nextFrameIndex(), 65535);
  Client client(address, sim::kTakionStreamPort);
  handshake(client);
  // Keys are set before the first frame is sent, so key positions start at 0, as keyPos below
  // assumes.
  peer.setKeys(kHandshakeKey, kSecret);

  const std::vector<uint16_t> lost = {1, 4};
  const auto first = video.send(peer, 0, 0, lost);
  const auto second = video.send(peer, 1, 3);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->frameIndex, 65535);
  EXPECT_EQ(second->frameIndex, 0);  // wrapped
  EXPECT_EQ(first->lostSlots, lost);
  EXPECT_EQ(first->units.content(), small->frames[0]);
  EXPECT_EQ(second->units.content(), large->frames[3]);

  uint16_t packetIndex = 65534;
  uint32_t keyPos = 0;
  for (const auto* sent : {&*first, &*second}) {
    for (uint16_t slot = 0; slot < sent->units.slots(); ++slot, ++packetIndex) {
      // A lost unit still takes its packet index and its key position.
      const size_t datagramSize = 21 + sent->units.payload(slot).size();
      // Kept before the advance, because a packet carries the position at which its own key stream
      // begins.
      const uint32_t position = keyPos;
      keyPos += static_cast<uint32_t>(sim::takion::keyPosAdvance(datagramSize + 4));
      // Skipped only after keyPos has advanced; the loop header still steps packetIndex. No
      // receive is made for a lost slot, so the next datagram is matched with the next slot that
      // was sent.
      if (std::find(sent->lostSlots.begin(), sent->lostSlots.end(), slot) != sent->lostSlots.end()) continue;
      const auto datagram = client.receive();
      ASSERT_TRUE(datagram.has_value()) << "slot " << slot;
      const ReceivedUnit unit = readVideo(*datagram);
      EXPECT_EQ(unit.packetIndex, packetIndex);
      EXPECT_EQ(unit.frameIndex, sent->frameIndex);
      EXPECT_EQ(unit.unitIndex, slot);
      EXPECT_EQ(unit.unitsTotal, sent->units.slots());
      EXPECT_EQ(unit.unitsFec, 2);
      EXPECT_EQ(unit.codec, 3);
      EXPECT_EQ(unit.streamIndex, sent->profile);
      EXPECT_EQ(unit.keyPos, position);
      EXPECT_EQ(unit.payload, sent->units.payload(slot));
    }
  }
  // With every expected datagram read, one more would mean that a unit chosen as lost was sent
  // after all.
  EXPECT_FALSE(client.receive(100ms).has_value());
  EXPECT_EQ(video.nextPacketIndex(), packetIndex);
}

TEST(VideoGenerator, TakesAtMostEightProfiles) {
  std::string error;
  auto profile = sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264", &error);
  ASSERT_TRUE(profile) << error;
  EXPECT_THROW(sim::VideoGenerator({}), std::invalid_argument);
  // The stream index is the top three bits of header byte 20, which leaves room for profiles 0 to
  // 7.
  EXPECT_THROW(sim::VideoGenerator(std::vector<sim::VideoProfileStream>(9, *profile)), std::invalid_argument);
  sim::VideoGenerator eight(std::vector<sim::VideoProfileStream>(8, *profile));
  // The highest valid profile and frame. make builds the packets without a peer, so this needs no
  // connection; one step past either index must throw.
  const sim::VideoFrameSend made = eight.make(7, 9);
  EXPECT_EQ(made.packets.at(0).adaptiveStreamIndex, 7);
  EXPECT_THROW(eight.make(8, 0), std::out_of_range);
  EXPECT_THROW(eight.make(0, 10), std::out_of_range);
}

}  // namespace
