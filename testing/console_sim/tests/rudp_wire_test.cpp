// The simulator's reliable-UDP datagram codec against datagrams written out byte by byte: the size
// words of every client datagram, the init block, chained messages, lengths that misstate the
// datagram, the console's control layouts by subtype and the counters' serial order.
#include "testing/console_sim/rudp_wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace rudp = sim::rudp;
using Bytes = std::vector<uint8_t>;

// Writes the 8 header bytes big-endian: size word, the fixed 24 4F 24 4F, then the type. The size
// word goes in ready-made, flags in its top four bits and length below, so a test can state a
// length its data doesn't have.
Bytes header(uint16_t sizeWord, uint16_t type) {
  return {static_cast<uint8_t>(sizeWord >> 8), static_cast<uint8_t>(sizeWord), 0x24, 0x4F, 0x24, 0x4F,
          static_cast<uint8_t>(type >> 8),     static_cast<uint8_t>(type)};
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SimRudpWire, ClientDatagramsCarryTheirSizeWords) {
  const Bytes payload(20, 0x41);
  // The expected word 0xC022 is 34 bytes: 8 of header and 26 of data, so the filler must bring the
  // data to exactly that size.
  Bytes switchData = rudp::counterData(0x1234, rudp::kSwitchBytes);
  switchData.resize(rudp::kSwitchDataSize, 0x77);
  struct Case {
    const char* name;
    Bytes datagram;
    // One word per chained message, in datagram order. The length counts the header: the 14-byte
    // init block gives 22, or 0x016, under flags 0xC.
    std::vector<uint16_t> sizeWords;
  } cases[] = {
      {"init", rudp::encode({rudp::kInitRequest, rudp::initBlock(600, 0x8001)}), {0xC016}},
      {"session", rudp::sessionDatagram(601, 0x3A12, payload), {0xC00C, 0xC000 + 10 + 20}},
      {"ack", rudp::encode({rudp::kAck, rudp::ackData(602, 0x3A13)}), {0xC00E}},
      {"switch", rudp::encode({rudp::kCtrlMessage, switchData}), {0xC022}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = rudp::decode(c.datagram);
    ASSERT_EQ(decoded.messages.size(), c.sizeWords.size());
    for (size_t i = 0; i < c.sizeWords.size(); ++i) {
      EXPECT_EQ(decoded.messages[i].sizeWord, c.sizeWords[i]);
      EXPECT_EQ(decoded.messages[i].flags(), 0xC);
      EXPECT_TRUE(decoded.messages[i].magic);
      EXPECT_FALSE(decoded.messages[i].cut);
    }
    // Nothing may be left over, so the stated lengths add up to the whole datagram.
    EXPECT_EQ(decoded.trailing, 0u);
  }

  // The session datagram, byte by byte: both messages carry the counter; the Session Message
  // then the acknowledged value.
  const Bytes expected =
      join({header(0xC00C, 0x2030), {0x02, 0x59, 0x3A, 0x12}, header(0xC01E, 0x0230), {0x02, 0x59}, payload});
  EXPECT_EQ(rudp::sessionDatagram(601, 0x3A12, payload), expected);
  EXPECT_EQ(rudp::encode({rudp::kAck, rudp::ackData(602, 0x3A13)}),
            join({header(0xC00E, 0x2430), {0x02, 0x5A, 0x3A, 0x13, 0x00, 0x92}}));
}

TEST(SimRudpWire, InitBlockIsReadAndItsFixedBytesChecked) {
  const Bytes block = rudp::initBlock(0x1FF, 0x80000001);
  EXPECT_EQ(block,
            (Bytes{0x01, 0xFF, 0x0B, 0x01, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x01, 0x05, 0x82}));
  const auto read = rudp::readInitBlock(block);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->counter, 0x1FF);
  EXPECT_EQ(read->tag, 0x80000001u);
  EXPECT_EQ(read->problem, "");

  // A single byte is wrong at a time, so a check that skips either position is noticed. The block
  // keeps its 14 bytes and is still read, with the fault told in problem.
  Bytes spoiled = block;
  spoiled[13] = 0x83;
  EXPECT_NE(rudp::readInitBlock(spoiled)->problem, "");
  spoiled = block;
  spoiled[3] = 0x02;
  EXPECT_NE(rudp::readInitBlock(spoiled)->problem, "");
  // One byte short gives no result at all, unlike a full-length block with wrong contents.
  EXPECT_FALSE(rudp::readInitBlock(std::span(block).first(13)));
}

TEST(SimRudpWire, DecodingFollowsTheSizeWordAsAReceiverDoes) {
  const Bytes ack = join({header(0xC00E, 0x2430), {0x3A, 0x10, 0x02, 0x5A, 0x00, 0x92}});
  const Bytes ctrl = join({header(0xC00C, 0x0230), {0x3A, 0x11, 0xAB, 0xCD}});

  {
    SCOPED_TRACE("exactly 8 bytes: one message without data or counter");
    const auto d = rudp::decode(header(0xC008, 0xC000));
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_TRUE(d.messages[0].data.empty());
    EXPECT_FALSE(d.messages[0].counter);
    EXPECT_EQ(d.messages[0].subtype, 0xC0);
  }
  {
    SCOPED_TRACE("7 bytes: nothing");
    const Bytes finish = header(0xC008, 0xC000);
    // The cut takes the type's low byte, so not even a header is complete.
    const auto d = rudp::decode(std::span(finish).first(7));
    EXPECT_TRUE(d.tooShort);
    EXPECT_TRUE(d.messages.empty());
  }
  {
    SCOPED_TRACE("an Ack, then a Ctrl Message, then 3 stray bytes");
    // The Ack states 14 bytes and the Ctrl Message 12, so decoding moves to offsets 14 and 26. The
    // 3 bytes left can't hold a header and are counted as trailing.
    const auto d = rudp::decode(join({ack, ctrl, {1, 2, 3}}));
    ASSERT_EQ(d.messages.size(), 2u);
    EXPECT_EQ(d.messages[0].type, rudp::kAck);
    EXPECT_EQ(d.messages[0].counter, 0x3A10);
    EXPECT_EQ(d.messages[0].second, 0x025A);
    EXPECT_EQ(d.messages[1].type, rudp::kCtrlMessage);
    EXPECT_EQ(d.messages[1].data, (Bytes{0x3A, 0x11, 0xAB, 0xCD}));
    EXPECT_EQ(d.trailing, 3u);
  }
  {
    SCOPED_TRACE("a length beyond the datagram keeps the data present");
    // The header claims 256 bytes but the datagram has 11, which leaves 3 bytes of data. length()
    // still reports the claim.
    const auto d = rudp::decode(join({header(0xC100, 0x0230), {0x3A, 0x11, 0x01}}));
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_TRUE(d.messages[0].cut);
    EXPECT_EQ(d.messages[0].data, (Bytes{0x3A, 0x11, 0x01}));
    EXPECT_EQ(d.messages[0].length(), 0x100u);
  }
  {
    SCOPED_TRACE("a length under 8: no data, the next message follows the header");
    // Moving on by the stated 4 bytes would land inside this header. The step is at least 8, which
    // is where ctrl begins.
    const auto d = rudp::decode(join({header(0xC004, 0x2430), ctrl}));
    ASSERT_EQ(d.messages.size(), 2u);
    EXPECT_TRUE(d.messages[0].data.empty());
    EXPECT_EQ(d.messages[1].counter, 0x3A11);
  }
  {
    SCOPED_TRACE("flags are not part of the length; the magic is reported, not required");
    Bytes odd = join({header(0x500C, 0x0230), {0x00, 0x01, 0x02, 0x03}});
    // Index 3 is the second byte of the magic. 0x500C splits into flags 5 and length 12, so 4
    // bytes of data remain.
    odd[3] = 0;
    const auto d = rudp::decode(odd);
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].flags(), 0x5);
    EXPECT_EQ(d.messages[0].data.size(), 4u);
    EXPECT_FALSE(d.messages[0].magic);
  }
}

TEST(SimRudpWire, LengthsBeyondTwelveBitsKeepOnlyTheirLowBits) {
  rudp::Message big{rudp::kCtrlMessage, Bytes(4100, 0)};
  const Bytes datagram = rudp::encode(big);
  EXPECT_EQ(datagram.size(), 4108u);
  // 4108 is 0x100C. The bit above the twelve is dropped instead of spilling into the flags, so the
  // word reads 0xC00C.
  EXPECT_EQ(datagram[0] << 8 | datagram[1], 0xC000 | (4108 & 0xFFF));
  // The last two values set the flags and a stated length that replaces the real one of 12. The
  // word becomes 0xC258.
  rudp::Message misstated{rudp::kCtrlMessage, Bytes(4, 0), 0xC, 600};
  EXPECT_EQ(rudp::decode(rudp::encode(misstated)).messages[0].sizeWord, 0xC000 + 600);
}

TEST(SimRudpWire, ControlFramesSitWhereTheirSubtypePutsThem) {
  // The nonzero 0xFE at index 5 makes a frame placed at the wrong offset differ from the expected
  // bytes.
  const Bytes frame = {0, 0, 0, 0, 0x00, 0xFE, 0, 0};
  struct Case {
    uint8_t subtype;
    Bytes data;
  } cases[] = {
      {0x02, join({{0x12, 0x34}, frame})},
      {0x36, join({{0x12, 0x34}, frame})},
      {0x12, join({{0x12, 0x34, 0x02, 0x5A, 0, 0, 0, 0}, frame})},
      {0x26, join({{0x12, 0x34, 0x02, 0x5A, 0, 0}, frame})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtype);
    // Subtypes 0x02 and 0x36 leave out the second value 0x025A, so their frame starts at 2. With
    // it and the zero padding, the frame starts at 8 for 0x12 and at 6 for 0x26.
    EXPECT_EQ(rudp::controlData(c.subtype, 0x1234, 0x025A, frame), c.data);
    EXPECT_EQ(rudp::controlOffset(c.subtype) + frame.size(), c.data.size());
  }
}

TEST(SimRudpWire, CountersFollowSerialOrder) {
  struct Case {
    uint16_t stored, acknowledged;
    bool removed;
  } cases[] = {
      {0xFFF0, 0x0001, true},  {0x0001, 0x0001, true},  {0x8001, 0x0001, false}, {0x0002, 0x0001, false},
      {0x0000, 0x8000, false}, {0x8000, 0x0000, false}, {0x0001, 0x8000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rudp::atOrBefore(c.stored, c.acknowledged), c.removed) << c.stored << " " << c.acknowledged;
  }
}

TEST(SimRudpWire, TypeNamesAreTheClientsTexts) {
  EXPECT_EQ(rudp::typeName(0x8030), "Init Request");
  EXPECT_EQ(rudp::typeName(0x242E), "Takion Switch Ack");
  // Two fallbacks exist: this type gets the bare word, while 0x1234 below has its value appended.
  EXPECT_EQ(rudp::typeName(0x022F), "Unknown");
  EXPECT_EQ(rudp::typeName(0x1234), "Unknown Message Type 0x1234");
}

}  // namespace
