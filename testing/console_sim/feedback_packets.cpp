/*
 * Decodes received feedback records into typed packets, then replays those packets into a series
 * of controller snapshots. decode chooses a parser by packet type and stores a parse failure or a
 * bad count byte in the packet's problem text instead of dropping the packet, so a caller can
 * still inspect it. controllerStates skips such packets and needs the rest in arrival order,
 * because it tracks which event number comes next. Nothing is cached: all, states and histories
 * decode the peer's feedback afresh at each call.
 */
#include "testing/console_sim/feedback_packets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim::feedback {
namespace {

constexpr uint8_t kStateMarker = 0xa0;
constexpr uint8_t kButtonEvent = 0x80;
constexpr uint8_t kTouchEvent = 0xd0;
constexpr uint8_t kTouchLiftedEvent = 0xc0;
constexpr uint8_t kLeftTriggerCode = 0x86;
constexpr uint8_t kRightTriggerCode = 0x87;

// Codes of the buttons with a value, by bit 0 to 9.
constexpr std::array<uint8_t, 10> kValueCodes = {0x88, 0x89, 0x8a, 0x8b, 0x82, 0x83, 0x80, 0x81, 0x84, 0x85};
// Pressed and released codes of the buttons of bits 10 to 15.
constexpr std::array<std::array<uint8_t, 2>, 6> kPressCodes = {
    {{0xaf, 0x8f}, {0xb0, 0x90}, {0xac, 0x8c}, {0xad, 0x8d}, {0xb1, 0x91}, {0xae, 0x8e}}};

// In a unit quaternion a component that is not the largest in magnitude lies within -1/sqrt(2) to
// +1/sqrt(2), which is the range the 9-bit codes cover.
constexpr double kHalfSqrt2 = 0.7071067811865476;
// Code 0 unpacks to about -0.7071 and code 511 to about +0.7071.
constexpr double kOrientationScale = 361.33156518632575;  // 511 / sqrt(2)

// Returns false so that a bool parser can report and leave in one statement. A null error just
// discards the reason.
bool fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

// Does no bounds check, so the caller must have checked the payload size. Bytes 34 12 give 0x1234.
uint16_t le16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The cast to int16_t makes values from 0x8000 up negative: FF FE gives -2. As with le16, the
// caller checks the size.
int16_t be16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<int16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

// Reads one 0x80 event (button or trigger) at `at`.
bool buttonEvent(std::span<const uint8_t> payload, size_t at, HistoryEvent* event, std::string* error) {
  // parseHistory calls this only with at below the size, so the subtraction cannot wrap.
  if (payload.size() - at < 2) return fail(error, "truncated event at offset " + std::to_string(at));
  const uint8_t code = payload[at + 1];
  size_t size = 2;
  // The trigger codes are in neither button table, so they must be matched here or they would be
  // refused as unknown.
  if (code == kLeftTriggerCode || code == kRightTriggerCode) {
    event->kind =
        code == kLeftTriggerCode ? HistoryEvent::Kind::LeftTrigger : HistoryEvent::Kind::RightTrigger;
    size = 3;
  } else {
    bool known = false;
    // The position in the table is the button's bit: code 0x82 stands at index 4 and gives mask
    // 0x10.
    for (unsigned bit = 0; bit < kValueCodes.size() && !known; ++bit) {
      if (kValueCodes[bit] != code) continue;
      known = true;
      event->buttonMask = 1u << bit;
      size = 3;
    }
    // Either code of a pair selects the bit, and the one that matched tells pressed from released.
    // Code 0x8c is the second of pair 2, so it gives bit 12, mask 0x1000, released.
    for (unsigned i = 0; i < kPressCodes.size() && !known; ++i) {
      if (kPressCodes[i][0] != code && kPressCodes[i][1] != code) continue;
      known = true;
      event->buttonMask = 1u << (10 + i);
      event->pressed = kPressCodes[i][0] == code;
    }
    if (!known) return fail(error, "unknown button code " + hex(code) + " at offset " + std::to_string(at));
  }
  // The full length is known only once the code is, so 80 88 at the end of a payload passes the
  // first check and is refused here for its lacking value byte.
  if (payload.size() - at < size) return fail(error, "truncated event at offset " + std::to_string(at));
  if (size == 3) {
    event->value = payload[at + 2];
    if (event->kind == HistoryEvent::Kind::Button) {
      // Only buttons are held to the two end values; a trigger may carry anything from 0 to 255.
      if (event->value != 0 && event->value != 255)
        return fail(error,
                    "button value " + std::to_string(event->value) + " at offset " + std::to_string(at));
      event->pressed = event->value == 255;
    }
  }
  // parseHistory advances by the length of these bytes, so they must cover exactly the event that
  // was read.
  event->bytes.assign(payload.begin() + static_cast<ptrdiff_t>(at),
                      payload.begin() + static_cast<ptrdiff_t>(at + size));
  return true;
}

}  // namespace

// Zero falls between two codes: 32767 gives about -0.0005 and 32768 about +0.0005, so compare a
// resting value with a tolerance. The same holds for accelValue.
double gyroValue(uint16_t code) { return code * 60.0 / 65535.0 - 30.0; }
double accelValue(uint16_t code) { return code * 10.0 / 65535.0 - 5.0; }

PackedOrientation unpackOrientation(uint32_t packed) {
  PackedOrientation out;
  out.largestNegative = packed & 1;
  out.largestIndex = (packed >> 1) & 3;
  double sumOfSquares = 0;
  // Counts the codes read, apart from the component index, since the largest component has no
  // code. With largestIndex 1, the codes at bits 3, 12 and 21 go to components 0, 2 and 3. Bits 30
  // and 31 are ignored.
  size_t next = 0;
  for (unsigned index = 0; index < 4; ++index) {
    if (index == out.largestIndex) continue;
    const auto code = static_cast<uint16_t>((packed >> (3 + 9 * next)) & 0x1ff);
    out.codes[next++] = code;
    const double value = code / kOrientationScale - kHalfSqrt2;
    out.quaternion[index] = value;
    sumOfSquares += value * value;
  }
  // Codes can describe more than unit length: three of 511 give squares summing to 1.5. The clamp
  // then makes the largest component 0 where the square root would give NaN.
  const double largest = std::sqrt(std::max(0.0, 1.0 - sumOfSquares));
  out.quaternion[out.largestIndex] = out.largestNegative ? -largest : largest;
  return out;
}

std::optional<StatePayload> parseState(std::span<const uint8_t> payload, std::string* error) {
  // The exact size is settled first, which keeps the fixed offsets below in range.
  if (payload.size() != kStateSizeV9 && payload.size() != kStateSizeV12) {
    fail(error, "state payload of " + std::to_string(payload.size()) + " bytes");
    return std::nullopt;
  }
  if (payload[0] != kStateMarker) {
    fail(error, "state payload begins with " + hex(payload[0]) + ", not A0");
    return std::nullopt;
  }
  StatePayload state;
  state.version12 = payload.size() == kStateSizeV12;
  for (size_t i = 0; i < 3; ++i) {
    state.gyro[i] = le16(payload, 1 + 2 * i);
    state.accel[i] = le16(payload, 7 + 2 * i);
  }
  // The low half comes first. Widening to uint32_t before the shift keeps the arithmetic unsigned
  // when the top bit is set.
  state.orientation = static_cast<uint32_t>(le16(payload, 13)) | static_cast<uint32_t>(le16(payload, 15))
                                                                     << 16;
  state.leftX = be16(payload, 17);
  state.leftY = be16(payload, 19);
  state.rightX = be16(payload, 21);
  state.rightY = be16(payload, 23);
  // version12 has to be tested first, because the 25-byte form ends at index 24.
  if (state.version12 && (payload[25] != 0 || payload[26] != 0 || payload[27] != 1)) {
    fail(error, "state payload ends with " + hex(payload[25]) + " " + hex(payload[26]) + " " +
                    hex(payload[27]) + ", not 00 00 01");
    return std::nullopt;
  }
  return state;
}

// The result is all or nothing: one bad event discards those read before it. An empty payload is
// no failure and gives an empty list.
std::optional<std::vector<HistoryEvent>> parseHistory(std::span<const uint8_t> payload, std::string* error) {
  std::vector<HistoryEvent> events;
  size_t at = 0;
  while (at < payload.size()) {
    // A new event each round leaves the fields that its kind does not use at their defaults.
    HistoryEvent event;
    const uint8_t lead = payload[at];
    if (lead == kButtonEvent) {
      if (!buttonEvent(payload, at, &event, error)) return std::nullopt;
    } else if (lead == kTouchEvent || lead == kTouchLiftedEvent) {
      if (payload.size() - at < 5) {
        fail(error, "truncated touch event at offset " + std::to_string(at));
        return std::nullopt;
      }
      event.kind = lead == kTouchEvent ? HistoryEvent::Kind::Touch : HistoryEvent::Kind::TouchLifted;
      event.touchId = payload[at + 1];
      // The middle byte is shared: bytes 12 34 56 give x 0x123 and y 0x456.
      event.x = static_cast<uint16_t>(payload[at + 2] << 4 | payload[at + 3] >> 4);
      event.y = static_cast<uint16_t>((payload[at + 3] & 0x0f) << 8 | payload[at + 4]);
      event.bytes.assign(payload.begin() + static_cast<ptrdiff_t>(at),
                         payload.begin() + static_cast<ptrdiff_t>(at + 5));
    } else {
      fail(error, "unknown event byte " + hex(lead) + " at offset " + std::to_string(at));
      return std::nullopt;
    }
    at += event.bytes.size();
    events.push_back(std::move(event));
  }
  return events;
}

Packet decode(const TakionFeedbackRecord& record) {
  Packet packet;
  packet.type = record.type;
  packet.sequence = record.sequence;
  packet.countByte = record.countByte;
  packet.keyPos = record.keyPos;
  packet.at = record.at;
  packet.payload = record.payload;
  if (record.type == takion::kFeedbackState) {
    packet.state = parseState(record.payload, &packet.problem);
    // The parsed state is kept despite the problem text, so a test can look at it while
    // controllerStates passes over it.
    if (packet.state && record.countByte != 0)
      packet.problem = "state packet with byte 3 " + hex(record.countByte);
  } else if (record.type == takion::kFeedbackHistory) {
    packet.history = parseHistory(record.payload, &packet.problem);
    if (packet.history) {
      const size_t count = packet.history->size();
      // The empty case is separate because count - 1 would wrap around. Three events expect 2.
      const size_t expected = count == 0 ? 0 : count - 1;
      if (record.countByte != expected)
        packet.problem = "history packet of " + std::to_string(count) + " events with byte 3 " +
                         std::to_string(record.countByte);
    }
  } else {
    packet.problem = "not a feedback packet type: " + std::to_string(record.type);
  }
  return packet;
}

std::vector<Packet> decode(const std::vector<TakionFeedbackRecord>& records) {
  std::vector<Packet> packets;
  packets.reserve(records.size());
  for (const TakionFeedbackRecord& record : records) packets.push_back(decode(record));
  return packets;
}

std::vector<Packet> all(const TakionPeer& peer) { return decode(peer.feedback()); }

std::vector<Packet> states(const TakionPeer& peer) {
  std::vector<Packet> out;
  // The loop owns the temporary vector from all, so its packets can be moved out.
  for (Packet& packet : all(peer))
    if (packet.type == takion::kFeedbackState) out.push_back(std::move(packet));
  return out;
}

namespace {

// Applies one event to the running state. Events must come oldest first, or an old press could
// undo a newer release.
void apply(const HistoryEvent& event, Controller& controller) {
  std::vector<TouchPoint>& touches = controller.touches;
  // The lookup runs for every kind, but only the touch cases use its result.
  const auto point = std::find_if(touches.begin(), touches.end(),
                                  [&](const TouchPoint& touch) { return touch.id == event.touchId; });
  switch (event.kind) {
    case HistoryEvent::Kind::Button:
      controller.buttons =
          event.pressed ? controller.buttons | event.buttonMask : controller.buttons & ~event.buttonMask;
      break;
    case HistoryEvent::Kind::LeftTrigger:
      controller.l2 = event.value;
      break;
    case HistoryEvent::Kind::RightTrigger:
      controller.r2 = event.value;
      break;
    case HistoryEvent::Kind::Touch:
      if (point != touches.end()) {
        point->x = event.x;
        point->y = event.y;
      } else {
        touches.push_back({event.touchId, event.x, event.y});
      }
      break;
    case HistoryEvent::Kind::TouchLifted:
      // A lift for an id that is not down changes nothing, as happens when its touch event was
      // missed.
      if (point != touches.end()) touches.erase(point);
      break;
  }
}

}  // namespace

std::vector<Controller> controllerStates(const std::vector<Packet>& packets) {
  std::vector<Controller> out;
  Controller controller;
  // Event numbers widened past the 16-bit sequence numbers; the next one to apply.
  std::optional<int64_t> newest;
  // Numbering is taken to start at 0, so a first packet of sequence 5 holding two events counts
  // events 0 to 3 as missed.
  int64_t next = 0;
  for (const Packet& packet : packets) {
    if (!packet.problem.empty()) continue;
    controller.at = packet.at;
    if (packet.state) {
      controller.analog = packet.state;
      out.push_back(controller);
      continue;
    }
    if (!packet.history || packet.history->empty()) continue;
    // The packet's own event, widened next to the newest seen (serial-number arithmetic).
    const int64_t number =
        newest ? *newest + static_cast<int16_t>(static_cast<uint16_t>(packet.sequence - *newest))
               : int64_t{packet.sequence};
    // A late packet must not move the reference back. With newest at 65535, sequence 0 widens to
    // 65536 and sequence 65534 stays 65534.
    if (!newest || number > *newest) newest = number;
    const std::vector<HistoryEvent>& events = *packet.history;  // newest first
    // Signed arithmetic lets this go below zero when a packet holds more events than its number
    // allows for.
    const int64_t oldest = number - static_cast<int64_t>(events.size()) + 1;
    if (number < next) continue;  // nothing new: a resend or a late copy
    // With next at 4, packet 14 holding nine events reaches back to 6, so events 4 and 5 are
    // counted as missed.
    if (oldest > next) {
      controller.missedEvents += static_cast<uint64_t>(oldest - next);
      next = oldest;
    }
    // Walks from old to new while the index falls: with next 5 and number 6, it applies events[1],
    // then events[0]. Events below next were applied earlier and are left out.
    for (int64_t n = next; n <= number; ++n) {
      apply(events[static_cast<size_t>(number - n)], controller);
      ++controller.events;
      out.push_back(controller);
    }
    next = number + 1;
  }
  return out;
}

// Selection is by type, so packets that failed to parse are included; check history before reading
// it.
std::vector<Packet> histories(const TakionPeer& peer) {
  std::vector<Packet> out;
  for (Packet& packet : all(peer))
    if (packet.type == takion::kFeedbackHistory) out.push_back(std::move(packet));
  return out;
}

}  // namespace sim::feedback
