// The console simulator's reading of controller feedback: state payloads of both layouts with
// the motion codes and the packed orientation, history events of every kind, and the soundness
// checks on a packet's header byte. Hand-made bytes written from the packet layouts.
#include "testing/console_sim/feedback_packets.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using sim::feedback::HistoryEvent;
using Kind = sim::feedback::HistoryEvent::Kind;

// gyro x 0 (32767), y 30 (65535), z -30 (0); accel x 1.0 (39321), y 0 (32767), z 5 (65535);
// orientation w = 1 (FE F7 EF 1F); left x 0x0102, left y -1, right x 0x7FFF, right y -0x8000.
const Bytes kStateV9 = {0xA0, 0xFF, 0x7F, 0xFF, 0xFF, 0x00, 0x00, 0x99, 0x99, 0xFF, 0x7F, 0xFF, 0xFF,
                        0xFE, 0xF7, 0xEF, 0x1F, 0x01, 0x02, 0xFF, 0xFF, 0x7F, 0xFF, 0x80, 0x00};

TEST(SimFeedbackPackets, ReadsBothStateLayouts) {
  Bytes v12 = kStateV9;
  v12.insert(v12.end(), {0x00, 0x00, 0x01});
  for (const Bytes& payload : {kStateV9, v12}) {
    std::string why;
    const auto state = sim::feedback::parseState(payload, &why);
    ASSERT_TRUE(state) << why;
    EXPECT_EQ(state->version12, payload.size() == 28);
    EXPECT_EQ(state->gyro, (std::array<uint16_t, 3>{32767, 65535, 0}));
    EXPECT_EQ(state->accel, (std::array<uint16_t, 3>{39321, 32767, 65535}));
    EXPECT_EQ(state->orientation, 0x1FEFF7FEu);
    EXPECT_EQ(state->leftX, 0x0102);
    EXPECT_EQ(state->leftY, -1);
    EXPECT_EQ(state->rightX, 0x7FFF);
    EXPECT_EQ(state->rightY, -0x8000);
  }
  EXPECT_NEAR(sim::feedback::gyroValue(32767), 0.0, 1e-3);
  EXPECT_NEAR(sim::feedback::gyroValue(65535), 30.0, 1e-9);
  EXPECT_NEAR(sim::feedback::accelValue(39321), 1.0, 1e-3);
  EXPECT_NEAR(sim::feedback::accelValue(0), -5.0, 1e-9);

  const struct {
    const char* name;
    Bytes payload;
    std::string error;
  } bad[] = {
      {"26 bytes", Bytes(26, 0xA0), "state payload of 26 bytes"},
      {"no marker", Bytes(25, 0x00), "state payload begins with 00, not A0"},
      {"v12 tail",
       [] {
         Bytes b = kStateV9;
         b.insert(b.end(), {0x00, 0x01, 0x00});
         return b;
       }(),
       "state payload ends with 00 01 00, not 00 00 01"},
  };
  for (const auto& c : bad) {
    std::string why;
    EXPECT_FALSE(sim::feedback::parseState(c.payload, &why)) << c.name;
    EXPECT_EQ(why, c.error) << c.name;
  }
}

TEST(SimFeedbackPackets, UnpacksTheSmallestThreeOrientation) {
  // w = 1: index 3, positive, x, y and z coded 255 (just below zero).
  const auto rest = sim::feedback::unpackOrientation(0x1FEFF7FE);
  EXPECT_EQ(rest.largestIndex, 3u);
  EXPECT_FALSE(rest.largestNegative);
  EXPECT_EQ(rest.codes, (std::array<uint16_t, 3>{255, 255, 255}));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(rest.quaternion[i], 0.0, 2e-3);
  EXPECT_NEAR(rest.quaternion[3], 1.0, 1e-5);

  // Four components of 0.5: index 0 and y, z, w coded 436; here with the sign bit set.
  const uint32_t half = 1u | 0u << 1 | 436u << 3 | 436u << 12 | 436u << 21;
  const auto q = sim::feedback::unpackOrientation(half);
  EXPECT_EQ(q.largestIndex, 0u);
  EXPECT_TRUE(q.largestNegative);
  EXPECT_EQ(q.codes, (std::array<uint16_t, 3>{436, 436, 436}));
  EXPECT_NEAR(q.quaternion[0], -0.5, 3e-3);
  for (int i = 1; i < 4; ++i) EXPECT_NEAR(q.quaternion[i], 0.5, 3e-3);
}

TEST(SimFeedbackPackets, ReadsHistoryEventsNewestFirst) {
  // Bit 10 pressed, bit 0 pressed, bit 3 released, R2 at 0x7F, touch 1 at (0xABC, 0x123), touch 2
  // lifted at (0x001, 0xFFF), bit 15 released, L2 at 0.
  const Bytes payload = {0x80, 0xAF, 0x80, 0x88, 0xFF, 0x80, 0x8B, 0x00, 0x80, 0x87, 0x7F, 0xD0, 0x01,
                         0xAB, 0xC1, 0x23, 0xC0, 0x02, 0x00, 0x1F, 0xFF, 0x80, 0x8E, 0x80, 0x86, 0x00};
  std::string why;
  const auto events = sim::feedback::parseHistory(payload, &why);
  ASSERT_TRUE(events) << why;
  ASSERT_EQ(events->size(), 8u);
  const struct {
    Kind kind;
    uint32_t mask;
    bool pressed;
    uint8_t value;
    uint8_t id;
    uint16_t x, y;
    size_t size;
  } expected[] = {
      {Kind::Button, 0x400, true, 0, 0, 0, 0, 2},     {Kind::Button, 0x1, true, 255, 0, 0, 0, 3},
      {Kind::Button, 0x8, false, 0, 0, 0, 0, 3},      {Kind::RightTrigger, 0, false, 0x7F, 0, 0, 0, 3},
      {Kind::Touch, 0, false, 0, 1, 0xABC, 0x123, 5}, {Kind::TouchLifted, 0, false, 0, 2, 0x001, 0xFFF, 5},
      {Kind::Button, 0x8000, false, 0, 0, 0, 0, 2},   {Kind::LeftTrigger, 0, false, 0, 0, 0, 0, 3},
  };
  for (size_t i = 0; i < events->size(); ++i) {
    const HistoryEvent& event = (*events)[i];
    EXPECT_EQ(event.kind, expected[i].kind) << i;
    EXPECT_EQ(event.buttonMask, expected[i].mask) << i;
    EXPECT_EQ(event.pressed, expected[i].pressed) << i;
    EXPECT_EQ(event.value, expected[i].value) << i;
    EXPECT_EQ(event.touchId, expected[i].id) << i;
    EXPECT_EQ(event.x, expected[i].x) << i;
    EXPECT_EQ(event.y, expected[i].y) << i;
    EXPECT_EQ(event.bytes.size(), expected[i].size) << i;
  }

  const struct {
    Bytes payload;
    std::string error;
  } bad[] = {
      {{0x80, 0x88, 0xFF, 0x90}, "unknown event byte 90 at offset 3"},
      {{0x80, 0x92}, "unknown button code 92 at offset 0"},
      {{0x80, 0x88}, "truncated event at offset 0"},
      {{0x80}, "truncated event at offset 0"},
      {{0xD0, 0x01, 0x02, 0x03}, "truncated touch event at offset 0"},
      {{0x80, 0x88, 0x05}, "button value 5 at offset 0"},
  };
  for (const auto& c : bad) {
    std::string error;
    EXPECT_FALSE(sim::feedback::parseHistory(c.payload, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(SimFeedbackPackets, ChecksTheHeaderByteOfEachPacket) {
  const Bytes threeEvents = {0x80, 0xAF, 0x80, 0x88, 0xFF, 0x80, 0x8B, 0x00};
  const struct {
    sim::TakionFeedbackRecord record;
    std::string problem;
  } cases[] = {
      {{1, 2, 2, 0, threeEvents, {}}, ""},
      {{1, 2, 3, 0, threeEvents, {}}, "history packet of 3 events with byte 3 3"},
      {{1, 0, 0, 0, {}, {}}, ""},  // no events: byte 3 is 0
      {{6, 0, 0, 0, kStateV9, {}}, ""},
      {{6, 0, 1, 0, kStateV9, {}}, "state packet with byte 3 01"},
      {{6, 0, 0, 0, Bytes(25, 0), {}}, "state payload begins with 00, not A0"},
      {{1, 0, 0, 0, {0x42}, {}}, "unknown event byte 42 at offset 0"},
      {{3, 0, 0, 0, {}, {}}, "not a feedback packet type: 3"},
  };
  for (const auto& c : cases) {
    const sim::feedback::Packet packet = sim::feedback::decode(c.record);
    EXPECT_EQ(packet.problem, c.problem);
    EXPECT_EQ(packet.state.has_value(),
              c.record.type == 6 && packet.problem.find("payload") == std::string::npos);
  }
}

}  // namespace
