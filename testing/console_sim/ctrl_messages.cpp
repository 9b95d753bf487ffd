/*
 * Builds control channel messages in the clear, and holds the client side's fixed payloads and
 * type names. The builders return a type with its plain payload and neither frame nor encrypt it.
 * header() makes the frame's 8 bytes separately from whatever size it is given, so frame and
 * payload can be made to disagree. No function here keeps state between calls.
 */
#include "testing/console_sim/ctrl_messages.h"

#include <algorithm>
#include <cstdio>

namespace sim::ctrl {
namespace {

// Overwrites four bytes in place without a bounds check, so out must already hold at least at + 4
// bytes.
void putBe32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  out[at] = static_cast<uint8_t>(value >> 24);
  out[at + 1] = static_cast<uint8_t>(value >> 16);
  out[at + 2] = static_cast<uint8_t>(value >> 8);
  out[at + 3] = static_cast<uint8_t>(value);
}

// A keyboard payload: `minimum` bytes of zeros, the length at `lengthAt`, the text from `minimum`.
std::vector<uint8_t> keyboardPayload(size_t minimum, size_t lengthAt, const std::string& text,
                                     std::optional<uint32_t> announced, std::optional<size_t> size) {
  std::vector<uint8_t> payload(minimum, 0);
  // The length field does not have to match the text. For keyboardOpened("hi") the payload is 34
  // bytes, with 0 0 0 2 at 28 to 31 and the text at 32; announcing 100 changes only those four
  // bytes.
  putBe32(payload, lengthAt, announced.value_or(static_cast<uint32_t>(text.size())));
  payload.insert(payload.end(), text.begin(), text.end());
  // Resizing comes last, so it can cut into the text or even the length field, and zeros it adds
  // are not counted in the length.
  if (size) payload.resize(*size, 0);
  return payload;
}

}  // namespace

Message displayState(uint8_t state) { return {kDisplayState, {state}}; }
Message loginPinRequest() { return {kLoginPinRequest, {}}; }
Message loginResult(uint8_t result) { return {kLoginResult, {result}}; }
Message contentBlocked(uint8_t first, uint8_t second) { return {kContentBlocked, {first, second}}; }

Message keyboardOpened(const std::string& text, std::optional<uint32_t> announced,
                       std::optional<size_t> size) {
  return {kKeyboardOpened, keyboardPayload(32, 28, text, announced, size)};
}

Message keyboardClosed() { return {kKeyboardClosed, {}}; }

Message keyboardTextChanged(const std::string& text, std::optional<uint32_t> announced,
                            std::optional<size_t> size) {
  return {kKeyboardTextChanged, keyboardPayload(40, 8, text, announced, size)};
}

Message sessionId(const std::string& id) {
  Message m{kSessionId, {'J'}};
  m.payload.insert(m.payload.end(), id.begin(), id.end());
  return m;
}

Message streamSwitchAck() { return {kStreamSwitchAck, {}}; }
Message heartbeatRequest() { return {kHeartbeatRequest, {}}; }
Message raw(uint16_t type, std::vector<uint8_t> payload) { return {type, std::move(payload)}; }

// Bytes 6 and 7 keep the zeros of the initial fill: header(16, 0x000d) gives 00 00 00 10 00 0d 00
// 00.
std::vector<uint8_t> header(uint32_t size, uint16_t type) {
  std::vector<uint8_t> out(kHeaderSize, 0);
  putBe32(out, 0, size);
  out[4] = static_cast<uint8_t>(type >> 8);
  out[5] = static_cast<uint8_t>(type);
  return out;
}

std::optional<std::vector<uint8_t>> clientPayload(uint16_t type) {
  switch (type) {
    case kEnableKeyboard:
      return std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0x05, 0xae, 0, 0, 0, 0, 0, 0, 0, 0};
    case kDualSenseFeatures:
      return std::vector<uint8_t>{0xa0, 0xab, 0x51, 0xbd, 0xd1, 0x7e, 0, 0,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0,    0, 0};
    case kEnableDualSense:
      return std::vector<uint8_t>{0x00, 0x40, 0x00};
    case kKeyboardOn:
      return std::vector<uint8_t>{0x01};
    case kToggleMicMute:
      return std::vector<uint8_t>{0x00, 0x01, 0x01, 0x59};
    // An empty vector says the type is known and carries no bytes, unlike the nullopt below.
    case kGotoBed:
    case kHeartbeatReply:
      return std::vector<uint8_t>{};
    case kFeaturesDone:
      return std::vector<uint8_t>{0, 0, 0, 0};
    default:
      return std::nullopt;
  }
}

std::string typeName(uint16_t type) {
  switch (type) {
    case kEnableKeyboard:
      return "enable keyboard";
    case kDualSenseFeatures:
      return "DualSense features";
    case kEnableDualSense:
      return "enable DualSense";
    case kKeyboardOn:
      return "keyboard on";
    case kToggleMicMute:
      return "toggle microphone mute";
    case kGotoBed:
      return "go to standby";
    case kHeartbeatReply:
      return "heartbeat reply";
    case kFeaturesDone:
      return "features done";
    case kLoginPin:
      return "login PIN";
    default: {
      // "0x", four hex digits and the NUL take 7 of the 8 bytes, since a uint16_t never needs a
      // fifth digit.
      char text[8];
      std::snprintf(text, sizeof text, "0x%04x", type);
      return text;
    }
  }
}

}  // namespace sim::ctrl
