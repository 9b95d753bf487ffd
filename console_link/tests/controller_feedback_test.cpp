// Controller state and feedback formats: rest state and equality, the feedback state layouts with
// their motion encodings and orientation packing, history events, the ring and state changes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "console_link/core/stream/controller_state.h"
#include "console_link/core/stream/feedback_history.h"
#include "console_link/core/stream/feedback_state.h"

namespace {

using core::ControllerState;
using core::ErrorCode;
using core::FeedbackHistoryBuffer;
using core::FeedbackHistoryEvent;
using Bytes = std::vector<uint8_t>;

// Pins the controller data formats with literal expected values, so a change in byte order,
// rounding or event order shows as a failed comparison. Most tests start from the rest state,
// alter a few fields and compare the encoded bytes. The history tests build single button events,
// push raw events through a ring, and finally derive events from pairs of states. For that last
// step a recorder owns a ring and copies each event out as it is pushed, so both order and content
// can be checked.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Gives each test its own rest state, so a difference found later can come only from the fields
// that test sets.
ControllerState idle() {
  ControllerState s;
  core::controller_state_set_idle(&s);
  return s;
}

// Copies just the first len bytes. Events have two, three or five valid bytes in a five-byte
// buffer, and the unused tail must not take part in comparisons.
Bytes eventBytes(const FeedbackHistoryEvent& e) { return Bytes(e.buf, e.buf + e.len); }

TEST(ControllerState, IdleAndEquality) {
  const ControllerState a = idle();
  EXPECT_EQ(a.touches[0].id, -1);
  EXPECT_EQ(a.touches[1].id, -1);
  EXPECT_EQ(a.accel_y, 1.0f);
  EXPECT_EQ(a.orient_w, 1.0f);
  EXPECT_EQ(a.buttons, 0u);
  EXPECT_EQ(a.gyro_x, 0.0f);

  ControllerState b = idle();
  EXPECT_TRUE(core::controller_state_equals(&a, &b));
  b.touches[1].x = 100;  // coordinates of an absent touch do not count
  b.touches[1].y = 200;
  EXPECT_TRUE(core::controller_state_equals(&a, &b));

  struct Change {
    const char* what;
    void (*apply)(ControllerState*);
    bool equal;
  };
  // Each entry alters a fresh rest state. The lambdas capture nothing, which is what lets them
  // convert to the plain function pointer in the struct.
  const Change changes[] = {
      {"button", [](ControllerState* s) { s->buttons = 0x10000; }, false},
      {"l2", [](ControllerState* s) { s->l2 = 1; }, false},
      {"right_y", [](ControllerState* s) { s->right_y = -1; }, false},
      {"touch id", [](ControllerState* s) { s->touches[0].id = 0; }, false},
      {"present touch moved",
       [](ControllerState* s) {
         s->touches[0].id = 2;
         s->touches[0].x = 1;
       },
       false},
      {"gyro within 1e-7", [](ControllerState* s) { s->gyro_z = 0.5e-7f; }, true},
      {"gyro beyond 1e-7", [](ControllerState* s) { s->gyro_z = 2e-7f; }, false},
      {"orientation", [](ControllerState* s) { s->orient_w = 0.999f; }, false},
      // Near 1.0 one float step up (1.19e-7) is beyond the tolerance, one step down (6e-8) within it.
      {"one step above 1.0", [](ControllerState* s) { s->accel_y = std::nextafter(1.0f, 2.0f); }, false},
      {"one step below 1.0", [](ControllerState* s) { s->orient_w = std::nextafter(1.0f, 0.0f); }, true},
  };
  for (const Change& c : changes) {
    ControllerState changed = idle();
    c.apply(&changed);
    EXPECT_EQ(core::controller_state_equals(&a, &changed), c.equal) << c.what;
    // The same pair in the other order: equality has to be symmetric, also at the edge of the
    // float tolerance.
    EXPECT_EQ(core::controller_state_equals(&changed, &a), c.equal) << c.what;
  }
  // A present touch that did not move is equal.
  ControllerState t1 = idle();
  ControllerState t2 = idle();
  // The initializer order is x, y, id, so this is touch 5 at (300, 400).
  t1.touches[0] = t2.touches[0] = {300, 400, 5};
  EXPECT_TRUE(core::controller_state_equals(&t1, &t2));
}

TEST(FeedbackState, MotionEncodingKnownAnswersAndClamping) {
  struct Case {
    float value;
    uint16_t gyro;
    uint16_t accel;
  };
  // The values fit a linear map onto 0..65535 with the fraction dropped: gyro covers -30..30 and
  // accel -5..5. For 1.0 the gyro gives 31/60 * 65535 = 33859.75, stored as 33859, and the accel
  // gives 6/10 * 65535 = 39321. Anything outside the range, infinities included, lands on the
  // nearer end.
  const Case cases[] = {
      {0.0f, 32767, 32767}, {30.0f, 65535, 65535}, {-30.0f, 0, 0}, {1.0f, 33859, 39321}, {-5.0f, 27306, 0},
      {5.0f, 38228, 65535}, {1e9f, 65535, 65535},  {-1e9f, 0, 0},  {kInf, 65535, 65535}, {-kInf, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::feedback_encode_gyro(c.value, 0.0f), c.gyro) << c.value;
    EXPECT_EQ(core::feedback_encode_accel(c.value, 0.0f), c.accel) << c.value;
  }
  // NaN takes the rest value of its field.
  EXPECT_EQ(core::feedback_encode_gyro(kNaN, 0.0f), 32767);
  EXPECT_EQ(core::feedback_encode_accel(kNaN, 1.0f), 39321);
}

TEST(FeedbackState, OrientationPackingKnownAnswers) {
  struct Case {
    float x, y, z, w;
    uint32_t packed;
  };
  // Components are 9-bit fields at bits 3, 12 and 21; the index of the largest at bit 1; its sign at bit 0.
  auto pack = [](uint32_t negative, uint32_t index, uint32_t a, uint32_t b, uint32_t c) {
    // Shifts bind tighter than |, so each field moves into place before they are joined. The rest
    // orientation is pack(0, 3, 255, 255, 255) = 0x1FEFF7FE.
    return negative | index << 1 | a << 3 | b << 12 | c << 21;
  };
  // The three smaller components, in x, y, z, w order without the largest, map from
  // -1/sqrt(2)..1/sqrt(2) onto 0..511 with the fraction dropped: 0 gives 255, 0.1 gives 291, 0.5
  // gives 436. They keep their own signs when the largest is negative, as the -0.9 case shows: 0.1
  // and 0.2 still encode as 291 and 327.
  const Case cases[] = {
      {0, 0, 0, 1, 0x1FEFF7FE},
      {0.5f, 0.5f, 0.5f, 0.5f, pack(0, 0, 436, 436, 436)},  // ties keep the earlier component
      {0, 0, 0, -1, pack(1, 3, 255, 255, 255)},
      {0, -0.9f, 0.1f, 0.2f, pack(1, 1, 255, 291, 327)},
      {0.8f, 0.75f, 0, 0, pack(0, 0, 511, 255, 255)},  // above 1/sqrt(2) encodes as the top
      {-0.8f, -0.75f, 0, 0, pack(1, 0, 0, 255, 255)},  // below -1/sqrt(2) as the bottom
      {0, 0, kNaN, kNaN, 0x1FEFF7FE},                  // NaN components take the rest values
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::feedback_pack_orientation(c.x, c.y, c.z, c.w), c.packed)
        << c.x << " " << c.y << " " << c.z << " " << c.w;
  }
}

TEST(FeedbackState, Layouts) {
  // Every stick value has two different bytes, so a swapped byte order cannot pass unnoticed. The
  // gyro and accel values sit at the ends of their ranges.
  ControllerState s = idle();
  s.left_x = 0x0102;
  s.left_y = -2;
  s.right_x = 0x7FFF;
  s.right_y = INT16_MIN;
  s.gyro_x = 30.0f;
  s.accel_z = -5.0f;
  const core::FeedbackState fs = core::feedback_state_from_controller(s);

  const Bytes v9Expected = {0xA0,                                             // type
                            0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x7F,               // gyro x, y, z little-endian
                            0xFF, 0x7F, 0x99, 0x99, 0x00, 0x00,               // accel x, y (1.0), z
                            0xFE, 0xF7, 0xEF, 0x1F,                           // orientation
                            0x01, 0x02, 0xFF, 0xFE, 0x7F, 0xFF, 0x80, 0x00};  // sticks big-endian
  // The extra 0xEE byte is a guard: if the formatter writes past its stated size, the check on
  // back() fails.
  Bytes v9(core::kFeedbackStateV9Size + 1, 0xEE);
  core::feedback_state_format_v9(v9.data(), &fs);
  EXPECT_EQ(Bytes(v9.begin(), v9.end() - 1), v9Expected);
  EXPECT_EQ(v9.back(), 0xEE);

  Bytes v12(core::kFeedbackStateV12Size + 1, 0xEE);
  core::feedback_state_format_v12(v12.data(), &fs);
  Bytes v12Expected = v9Expected;
  // The v12 layout is the v9 layout followed by three more bytes, so both are checked from the
  // same state.
  v12Expected.insert(v12Expected.end(), {0x00, 0x00, 0x01});
  EXPECT_EQ(Bytes(v12.begin(), v12.end() - 1), v12Expected);
  EXPECT_EQ(v12.back(), 0xEE);
}

TEST(FeedbackHistory, ButtonEvents) {
  struct Case {
    uint64_t mask;
    uint8_t value;
    Bytes bytes;
  };
  // Two shapes occur. Some buttons take a third byte holding the value; others take two bytes and
  // carry the press as bit 0x20 of the second, so 0x400 gives 0xAF when pressed and 0x8F when
  // released. A value of 1 is already a press there.
  const Case cases[] = {
      {0x1, 255, {0x80, 0x88, 0xFF}},   {0x8, 0, {0x80, 0x8B, 0x00}}, {0x40, 7, {0x80, 0x80, 0x07}},
      {0x200, 255, {0x80, 0x85, 0xFF}}, {0x400, 1, {0x80, 0xAF}},     {0x400, 0, {0x80, 0x8F}},
      {0x800, 255, {0x80, 0xB0}},       {0x8000, 255, {0x80, 0xAE}},  {0x8000, 0, {0x80, 0x8E}},
      {0x4000, 0, {0x80, 0x91}},
  };
  for (const Case& c : cases) {
    FeedbackHistoryEvent e{};
    ASSERT_EQ(core::feedback_history_event_set_button(&e, c.mask, c.value), ErrorCode::Success) << c.mask;
    EXPECT_EQ(eventBytes(e), c.bytes) << c.mask;
  }
  // A mask must name exactly one button within the low 16 bits. Zero, two bits at once and bits 16
  // or 40 are refused.
  for (uint64_t bad : {uint64_t{0}, uint64_t{0x3}, uint64_t{0x10000}, uint64_t{1} << 40, ~uint64_t{0}}) {
    FeedbackHistoryEvent e{};
    EXPECT_EQ(core::feedback_history_event_set_button(&e, bad, 255), ErrorCode::InvalidData) << bad;
  }
}

TEST(FeedbackHistory, RingKeepsTheNewestAndFormatsNewestFirst) {
  FeedbackHistoryBuffer ring;
  ASSERT_EQ(core::feedback_history_buffer_init(&ring, 16), ErrorCode::Success);
  // One push more than the ring holds. The third byte carries the push number, which identifies
  // the survivors.
  for (uint8_t i = 0; i < 17; i++) {
    const FeedbackHistoryEvent e{{0x80, 0x86, i, 0, 0}, 3};
    core::feedback_history_buffer_push(&ring, &e);
  }
  EXPECT_EQ(ring.len, 16u);
  uint8_t out[64];
  // size goes in as the capacity of out and comes back as the number of bytes written: 16 events
  // of 3 bytes make 48.
  size_t size = sizeof(out);
  ASSERT_EQ(core::feedback_history_buffer_format(&ring, out, &size), ErrorCode::Success);
  ASSERT_EQ(size, 48u);
  for (size_t i = 0; i < 16; i++) EXPECT_EQ(out[3 * i + 2], 16 - i) << i;  // 16 down to 1; event 0 fell out

  // 40 bytes cannot hold the 48 needed. The call fails and leaves size as it was, so a caller must
  // look at the result before using size.
  size = 40;
  EXPECT_EQ(core::feedback_history_buffer_format(&ring, out, &size), ErrorCode::BufTooSmall);
  EXPECT_EQ(size, 40u);
  core::feedback_history_buffer_fini(&ring);

  EXPECT_EQ(core::feedback_history_buffer_init(&ring, 0), ErrorCode::InvalidData);
}

// Records every event the state change pushes, in order, through the push callback.
struct Recorder {
  FeedbackHistoryBuffer ring{};
  std::vector<Bytes> events;
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
  // used in a constructor.
  Recorder() { EXPECT_EQ(core::feedback_history_buffer_init(&ring, 16), ErrorCode::Success); }
  ~Recorder() { core::feedback_history_buffer_fini(&ring); }
  static void onPush(FeedbackHistoryBuffer* ring, void* user) {
    // The newest event sits at begin when the callback runs. It is copied at once, as later pushes
    // may reuse the slot.
    static_cast<Recorder*>(user)->events.push_back(eventBytes(ring->events[ring->begin]));
  }
  // Passes this as the user pointer, which onPush casts back. The result tells whether the change
  // produced an event.
  bool change(const ControllerState& from, const ControllerState& to) {
    return core::feedback_history_push_state_change(&ring, nullptr, &from, &to, &Recorder::onPush, this);
  }
};

TEST(FeedbackHistory, StateChangeOrder) {
  ControllerState from = idle();
  // Bit 0x10000 is dropped in the new state and must not yield a release event.
  from.buttons = 0x8 | 0x10000;
  from.l2 = 10;
  ControllerState to = idle();
  to.buttons = 0x1 | 0x400 | 0x20000;  // bits above 15 never produce events
  to.l2 = 200;
  to.r2 = 0;
  // The 12-bit coordinates share three bytes: 0xABC and 0x123 become AB, C1, 23, where the middle
  // byte holds the low digit of x and the high digit of y.
  to.touches[0] = {0xABC, 0x123, 7};
  Recorder r;
  EXPECT_TRUE(r.change(from, to));
  const std::vector<Bytes> expected = {
      {0x80, 0x8B, 0x00},                         // released first
      {0xD0, 7, 0xAB, 0xC1, 0x23},                // then touches
      {0x80, 0x88, 0xFF},          {0x80, 0xAF},  // then pressed
      {0x80, 0x86, 200},                          // then triggers
  };
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(r.ring.len, expected.size());
  EXPECT_FALSE(r.change(to, to));
}

// With no touch or trigger change, the release still comes before both presses, although 0x1 is
// the lower bit.
TEST(FeedbackHistory, PressAndReleaseInOneChange) {
  ControllerState from = idle();
  from.buttons = 0x8;
  ControllerState to = idle();
  to.buttons = 0x1 | 0x400;
  Recorder r;
  EXPECT_TRUE(r.change(from, to));
  EXPECT_EQ(r.events, (std::vector<Bytes>{{0x80, 0x8B, 0x00}, {0x80, 0x88, 0xFF}, {0x80, 0xAF}}));
}

TEST(FeedbackHistory, TouchTransitions) {
  auto touch = [](int8_t id, uint16_t x, uint16_t y) {
    ControllerState s = idle();
    // Uses the second touch slot, so these cases show that it is examined as well as the first.
    s.touches[1] = {x, y, id};
    return s;
  };
  struct Case {
    const char* what;
    ControllerState from, to;
    std::vector<Bytes> events;
  };
  // A lift repeats the last known position with 0xC0 in place of 0xD0. When the id changes, the
  // new finger gets no event in this step: id 4 at (0x300, 0x400) leaves no trace in the list.
  const Case cases[] = {
      {"down", idle(), touch(3, 0x100, 0x200), {{0xD0, 3, 0x10, 0x02, 0x00}}},
      {"moved", touch(3, 0x100, 0x200), touch(3, 0x101, 0x200), {{0xD0, 3, 0x10, 0x12, 0x00}}},
      {"lifted", touch(3, 0x100, 0x200), idle(), {{0xC0, 3, 0x10, 0x02, 0x00}}},
      {"id changes: only the lift",
       touch(3, 0x100, 0x200),
       touch(4, 0x300, 0x400),
       {{0xC0, 3, 0x10, 0x02, 0x00}}},
      {"still", touch(3, 0x100, 0x200), touch(3, 0x100, 0x200), {}},
      {"absent point moved", touch(-1, 1, 1), touch(-1, 2, 2), {}},
      {"coordinates beyond 12 bits are cut", idle(), touch(1, 0xFFFF, 0xFFFF), {{0xD0, 1, 0xFF, 0xFF, 0xFF}}},
  };
  for (const Case& c : cases) {
    Recorder r;
    // The return value has to agree with the list: true exactly when at least one event is
    // expected.
    EXPECT_EQ(r.change(c.from, c.to), !c.events.empty()) << c.what;
    EXPECT_EQ(r.events, c.events) << c.what;
  }
}

}  // namespace
