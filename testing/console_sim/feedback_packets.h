// The controller feedback a client sends, read as the console reads it: feedback state packets
// (type 6: sticks and motion sensors) and feedback history packets (type 1: button, trigger and
// touch events, newest first), decoded from what TakionPeer received, each with its arrival time.
//
//   ASSERT_TRUE(peer.waitFor([&] { return sim::feedback::histories(peer).size() >= 3; }, 2s));
//   for (const sim::feedback::Packet& packet : sim::feedback::histories(peer)) {
//     ASSERT_TRUE(packet.problem.empty()) << packet.problem;
//     … packet.sequence, packet.at, packet.history->at(0).kind …
//   }
//   const auto states = sim::feedback::states(peer);   // states[i].state->leftX, …
//
// State payload (25 bytes up to protocol version 9, 28 above): 0xA0; gyro x, y, z and accel x,
// y, z as 16-bit little-endian codes; the orientation packed into 32 bits little-endian; left x,
// left y, right x, right y as big-endian int16; the 28-byte form ends with 00 00 01.
// History events: 80 code value (buttons of bits 0-9, value 0 or 255), 80 code (buttons of bits
// 10-15, one code pressed, one released), 80 86 l2, 80 87 r2, D0 id xy xy y (touch down or
// moved), C0 id xy xy y (touch lifted), the 12-bit x and y packed as x bits 4-11, x bits 0-3 << 4
// | y bits 8-11, y bits 0-7.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/console_sim/takion_peer.h"

namespace sim::feedback {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kStateSizeV9 = 25;
inline constexpr size_t kStateSizeV12 = 28;

struct StatePayload {
  bool version12 = false;  // the 28-byte layout
  // The motion codes as sent; gyroValue, accelValue and orientationValue turn them back.
  std::array<uint16_t, 3> gyro{};
  std::array<uint16_t, 3> accel{};
  uint32_t orientation = 0;
  int16_t leftX = 0;
  int16_t leftY = 0;
  int16_t rightX = 0;
  int16_t rightY = 0;
  bool operator==(const StatePayload&) const = default;
};

// The value a motion code stands for: gyro codes span -30 to +30, accel codes -5 to +5.
double gyroValue(uint16_t code);
double accelValue(uint16_t code);

// The orientation quaternion (x, y, z, w) packed as the smallest three: bit 0 the sign of the
// largest component, bits 1-2 its index, then three 9-bit codes of the other components in the
// order x, y, z, w (each the value + 1/sqrt(2), times 511 / sqrt(2)). The largest is rebuilt from
// the unit norm.
struct PackedOrientation {
  bool largestNegative = false;
  unsigned largestIndex = 0;
  std::array<uint16_t, 3> codes{};  // the other three components' 9-bit codes
  std::array<double, 4> quaternion{};
};
PackedOrientation unpackOrientation(uint32_t packed);

// None, with the reason, when the payload is not one of the two layouts.
std::optional<StatePayload> parseState(std::span<const uint8_t> payload, std::string* error = nullptr);

struct HistoryEvent {
  enum class Kind { Button, LeftTrigger, RightTrigger, Touch, TouchLifted };
  Kind kind = Kind::Button;
  Bytes bytes;              // the event as sent
  uint32_t buttonMask = 0;  // Button: the bit of the controller's `buttons`
  bool pressed = false;     // Button
  uint8_t value = 0;        // buttons of bits 0-9 (0 or 255) and the triggers
  uint8_t touchId = 0;      // Touch, TouchLifted
  uint16_t x = 0;           // Touch, TouchLifted: 12 bits
  uint16_t y = 0;
  bool operator==(const HistoryEvent&) const = default;
};

// The events of a history payload in the order sent (newest first). None, with the reason, on an
// unknown event byte or button code, or a truncated event.
std::optional<std::vector<HistoryEvent>> parseHistory(std::span<const uint8_t> payload,
                                                      std::string* error = nullptr);

// One feedback packet as the console took it.
struct Packet {
  uint8_t type = 0;  // takion::kFeedbackHistory or takion::kFeedbackState
  uint16_t sequence = 0;
  uint8_t countByte = 0;  // byte 3
  uint64_t keyPos = 0;
  std::chrono::steady_clock::time_point at;
  Bytes payload;                                     // decrypted
  std::optional<StatePayload> state;                 // type 6, when it parses
  std::optional<std::vector<HistoryEvent>> history;  // type 1, when it parses
  // Empty when the packet is sound: its payload parses, a state's byte 3 is 0 and a history's is
  // its event count minus one.
  std::string problem;
};

Packet decode(const TakionFeedbackRecord& record);
std::vector<Packet> decode(const std::vector<TakionFeedbackRecord>& records);

// What the peer received so far, decoded, in arrival order: every feedback packet, the state
// packets alone, the history packets alone.
std::vector<Packet> all(const TakionPeer& peer);
std::vector<Packet> states(const TakionPeer& peer);
std::vector<Packet> histories(const TakionPeer& peer);

// One touch point that is down.
struct TouchPoint {
  uint8_t id = 0;
  uint16_t x = 0;  // 12 bits
  uint16_t y = 0;
  bool operator==(const TouchPoint&) const = default;
};

// The controller as the console rebuilds it from the feedback it took: buttons, triggers and
// touch points from the history events, each applied once in the order the client made them;
// sticks and motion codes from the latest state packet.
struct Controller {
  uint32_t buttons = 0;  // bits 0-15
  uint8_t l2 = 0;
  uint8_t r2 = 0;
  std::vector<TouchPoint> touches;     // the points down, in the order they came down
  std::optional<StatePayload> analog;  // the latest state packet's; none before the first
  uint64_t events = 0;                 // history events applied so far
  // Events no packet that arrived carried: a packet holds its own event and at most the 8
  // before it, so more than 8 packets lost in a row lose events for good.
  uint64_t missedEvents = 0;
  std::chrono::steady_clock::time_point at;  // arrival of the packet that made this state
};

// Every state the controller went through, from the packets in arrival order: one after each
// history event applied and one after each state packet. A history packet of sequence number s
// carries event number s first, then s - 1, …, so a resent packet adds nothing and a lost one
// is made good by the next. Packets with a problem are skipped.
std::vector<Controller> controllerStates(const std::vector<Packet>& packets);

}  // namespace sim::feedback
