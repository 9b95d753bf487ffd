// The control channel's messages as the console writes and reads them: the 8-byte frame header
// (payload size as big-endian 32 bits, type as big-endian 16 bits, two zero bytes) followed by
// the payload, encrypted with the session's payload cipher at one counter value per payload. A
// message without payload carries no encrypted bytes and uses no counter value.
//
// Console messages (the builders give the plain payloads a console sends):
//   0x0001 display state (byte)          0x0004 login PIN request (none)
//   0x0005 login result (byte: 0 success, 1 PIN incorrect, other states)
//   0x0016 content cannot be streamed (two bytes; 01 FF: it can again)
//   0x0021 keyboard opened (32 bytes: text length big-endian at 28, text from 32)
//   0x0022 keyboard closed               0x0024 keyboard text changed (length at 8, text from 40)
//   0x0033 session id ("J" then the id)  0x0034 switch to stream connection acknowledged
//   0x00FE heartbeat request
// Client messages and their fixed payloads: see clientPayload().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::ctrl {

inline constexpr size_t kHeaderSize = 8;

// Console -> client.
inline constexpr uint16_t kDisplayState = 0x0001;
inline constexpr uint16_t kLoginPinRequest = 0x0004;
inline constexpr uint16_t kLoginResult = 0x0005;
inline constexpr uint16_t kContentBlocked = 0x0016;
inline constexpr uint16_t kKeyboardOpened = 0x0021;
inline constexpr uint16_t kKeyboardClosed = 0x0022;
inline constexpr uint16_t kKeyboardTextChanged = 0x0024;
inline constexpr uint16_t kSessionId = 0x0033;
inline constexpr uint16_t kStreamSwitchAck = 0x0034;
inline constexpr uint16_t kHeartbeatRequest = 0x00fe;
// Client -> console.
inline constexpr uint16_t kEnableKeyboard = 0x000d;
inline constexpr uint16_t kDualSenseFeatures = 0x0011;
inline constexpr uint16_t kEnableDualSense = 0x0013;
inline constexpr uint16_t kKeyboardOn = 0x0020;
inline constexpr uint16_t kToggleMicMute = 0x0036;
inline constexpr uint16_t kGotoBed = 0x0050;
inline constexpr uint16_t kHeartbeatReply = 0x01fe;
inline constexpr uint16_t kFeaturesDone = 0x0910;
inline constexpr uint16_t kLoginPin = 0x8004;

// One message in the clear.
struct Message {
  uint16_t type = 0;
  std::vector<uint8_t> payload;
};

Message displayState(uint8_t state);
Message loginPinRequest();
Message loginResult(uint8_t result);
Message contentBlocked(uint8_t first, uint8_t second);
// Keyboard opened: `text` from byte 32, its length at 28 (`announced` replaces the length when
// set, e.g. longer than the text). `size` pads or cuts the payload (a 31-byte one is malformed).
Message keyboardOpened(const std::string& text, std::optional<uint32_t> announced = std::nullopt,
                       std::optional<size_t> size = std::nullopt);
Message keyboardClosed();
Message keyboardTextChanged(const std::string& text, std::optional<uint32_t> announced = std::nullopt,
                            std::optional<size_t> size = std::nullopt);
// "J" followed by the id (a console's session id: 30 letters and digits).
Message sessionId(const std::string& id);
Message streamSwitchAck();
Message heartbeatRequest();
// Any type with a payload given as is.
Message raw(uint16_t type, std::vector<uint8_t> payload);

// The 8-byte header; `size` may differ from what follows (a malformed frame).
std::vector<uint8_t> header(uint32_t size, uint16_t type);

// The payload a client must send for a type with a fixed payload (0x000D, 0x0011, 0x0013,
// 0x0020, 0x0036, 0x0050, 0x01FE, 0x0910); none for other types.
std::optional<std::vector<uint8_t>> clientPayload(uint16_t type);

// A short name for logs and test output ("session id", "heartbeat reply", "0x1234").
std::string typeName(uint16_t type);

}  // namespace sim::ctrl
