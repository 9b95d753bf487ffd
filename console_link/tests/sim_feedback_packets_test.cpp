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

// A history packet of sequence number `sequence` carrying `events` (newest first).
sim::TakionFeedbackRecord history(uint16_t sequence, const std::vector<Bytes>& events) {
  Bytes payload;
  for (const Bytes& event : events) payload.insert(payload.end(), event.begin(), event.end());
  return {1, sequence, static_cast<uint8_t>(events.empty() ? 0 : events.size() - 1), 0, payload, {}};
}

std::vector<sim::feedback::Controller> replay(const std::vector<sim::TakionFeedbackRecord>& records) {
  return sim::feedback::controllerStates(sim::feedback::decode(records));
}

// Events of the buttons of bits 3, 0 and 10 (pressed and released) and of a trigger.
const Bytes kPress3 = {0x80, 0x8B, 0xFF}, kRelease3 = {0x80, 0x8B, 0x00}, kPress0 = {0x80, 0x88, 0xFF};
const Bytes kPress10 = {0x80, 0xAF}, kRelease10 = {0x80, 0x8F};
Bytes l2(uint8_t value) { return {0x80, 0x86, value}; }

// Each history event is applied once, in the client's order, whatever the packets did on the way:
// resent, lost (the next packet carries the event again), late, across the 16-bit wrap, or lost
// beyond what a packet carries.
TEST(SimFeedbackPackets, ReplaysEachHistoryEventOnceInOrder) {
  const struct {
    const char* name;
    std::vector<sim::TakionFeedbackRecord> packets;
    std::vector<uint32_t> buttons;  // after each event applied
    uint64_t missed;
  } cases[] = {
      {"in order, the last resent",
       {history(0, {kPress3}), history(1, {kRelease3, kPress3}), history(2, {kPress0, kRelease3, kPress3}),
        history(3, {kPress10, kPress0, kRelease3, kPress3}),
        history(3, {kPress10, kPress0, kRelease3, kPress3}),
        history(3, {kPress10, kPress0, kRelease3, kPress3})},
       {0x8, 0x0, 0x1, 0x401},
       0},
      {"two lost",
       {history(0, {kPress3}), history(3, {kPress10, kPress0, kRelease3, kPress3})},
       {0x8, 0x0, 0x1, 0x401},
       0},
      {"a late copy",
       {history(1, {kPress0, kPress3}), history(0, {kPress3}), history(2, {kRelease10, kPress0, kPress3})},
       {0x8, 0x9, 0x9},
       0},
      {"across the wrap (numbers start at 0: the first 65534 never came)",
       {history(65534, {kPress10}), history(65535, {kPress0, kPress10}),
        history(0, {kRelease10, kPress0, kPress10})},
       {0x400, 0x401, 0x1},
       65534},
      {"more lost than a packet carries",
       {history(0, {kPress3}),
        history(11, {kPress0, l2(9), l2(8), l2(7), l2(6), l2(5), l2(4), l2(3), kPress10})},
       {0x8, 0x408, 0x408, 0x408, 0x408, 0x408, 0x408, 0x408, 0x408, 0x409},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto states = replay(c.packets);
    std::vector<uint32_t> buttons;
    for (const auto& state : states) buttons.push_back(state.buttons);
    EXPECT_EQ(buttons, c.buttons);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().events, c.buttons.size());
    EXPECT_EQ(states.back().missedEvents, c.missed);
  }
  // A packet's own events are applied oldest first.
  const auto states = replay({history(11, {kPress0, l2(9), l2(8)})});
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].l2, 8);
  EXPECT_EQ(states[1].l2, 9);
  EXPECT_EQ(states[2].missedEvents, 9u);
}

// Touch points come down, move and lift by id; the triggers take their values; a state packet
// sets the analog part without touching the rest; a packet with a problem changes nothing.
TEST(SimFeedbackPackets, ReplaysTouchesTriggersAndStates) {
  using sim::feedback::TouchPoint;
  const Bytes down5 = {0xD0, 0x05, 0x12, 0x34, 0x56};   // id 5 at (0x123, 0x456)
  const Bytes down6 = {0xD0, 0x06, 0x00, 0x10, 0x01};   // id 6 at (0x001, 0x001)
  const Bytes moved5 = {0xD0, 0x05, 0xFF, 0xF0, 0x00};  // id 5 at (0xFFF, 0x000)
  const Bytes lifted5 = {0xC0, 0x05, 0xFF, 0xF0, 0x00};
  const Bytes r2 = {0x80, 0x87, 0xC8};
  const std::vector<sim::TakionFeedbackRecord> packets = {
      history(0, {down5}),
      {6, 0, 0, 0, kStateV9, {}},
      history(1, {down6, down5}),
      history(2, {moved5, down6, down5}),
      {1, 3, 0, 0, {0x42}, {}},  // unknown event: skipped
      history(3, {r2, moved5, down6, down5}),
      history(4, {lifted5, r2, moved5, down6, down5}),
  };
  const auto states = replay(packets);
  ASSERT_EQ(states.size(), 6u);
  EXPECT_EQ(states[0].touches, (std::vector<TouchPoint>{{5, 0x123, 0x456}}));
  EXPECT_FALSE(states[0].analog.has_value());
  ASSERT_TRUE(states[1].analog.has_value());
  EXPECT_EQ(states[1].analog->leftX, 0x0102);
  EXPECT_EQ(states[1].touches, states[0].touches);
  EXPECT_EQ(states[1].events, 1u);
  EXPECT_EQ(states[2].touches, (std::vector<TouchPoint>{{5, 0x123, 0x456}, {6, 1, 1}}));
  EXPECT_EQ(states[3].touches, (std::vector<TouchPoint>{{5, 0xFFF, 0}, {6, 1, 1}}));
  EXPECT_EQ(states[4].r2, 0xC8);
  EXPECT_EQ(states[4].l2, 0);
  EXPECT_EQ(states[5].touches, (std::vector<TouchPoint>{{6, 1, 1}}));
  EXPECT_EQ(states[5].analog, states[1].analog);
  EXPECT_EQ(states[5].events, 5u);
  EXPECT_EQ(states[5].missedEvents, 0u);
}

}  // namespace
