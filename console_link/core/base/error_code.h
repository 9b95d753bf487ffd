// Result codes of the protocol core.
//
// Every core operation returns an ErrorCode: Success (0) or one failure. error_code_string gives
// the constant text of a code for log lines.
#pragma once

#include <cstdint>

namespace core {

enum class ErrorCode : int32_t {
  Success = 0,
  Unknown = 1,    // any failure without a more precise code
  ParseAddr = 2,  // a host name or address cannot be resolved
  Thread = 3,     // a thread cannot be created or joined
  Memory = 4,     // an allocation failed
  Overflow = 5,   // a counter or size computation would leave its range
  Network = 6,    // a socket operation failed
  ConnectionRefused = 7,
  HostDown = 8,
  HostUnreach = 9,
  Disconnected = 10,  // the peer ended the connection
  InvalidData = 11,   // received or given data is malformed
  BufTooSmall = 12,   // a caller's buffer cannot hold the result
  MutexLocked = 13,
  Canceled = 14,  // a wait was ended by a stop request (StopPipe)
  Timeout = 15,
  InvalidResponse = 16,  // a peer's answer is not what the protocol expects
  InvalidMac = 17,       // a packet's authentication code does not match
  Uninitialized = 18,    // an object was used before it was set up
  FecFailed = 19,        // forward error correction cannot rebuild a frame
  VersionMismatch = 20,  // the console rejected the session request's protocol version
  HttpNonOk = 21,        // a web request was answered with an HTTP error status
};

// The text of a code; "Unknown" for any value outside 0..19.
const char* error_code_string(ErrorCode code);

// The integer value, for exports that pass a core failure on (negated) and for log lines.
constexpr int32_t error_code_value(ErrorCode code) { return static_cast<int32_t>(code); }

}  // namespace core
