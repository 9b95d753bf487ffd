// The Senkusha network probe that runs between the control channel and the stream connection: a
// short Takion connection (version 7, no ciphers, don't-fragment set) to UDP port 9297 of the
// console over which it measures the round-trip time with ten pings, then the largest IP datagram
// that passes each way by bisection between 576 and 1454 bytes.
//
// The session thread runs senkusha_init, senkusha_run and senkusha_fini in that order;
// senkusha_stop may be called from any thread meanwhile and ends the current wait with Canceled.
#pragma once

#include <netdb.h>

#include <cstdint>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/mutex.h"
#include "console_link/core/takion/takion.h"

namespace core {

inline constexpr uint16_t kSenkushaPort = 9297;
inline constexpr uint8_t kSenkushaTakionVersion = 7;

// Waits of the probe; tests shorten them on the record after senkusha_init.
inline constexpr uint64_t kSenkushaConnectTimeoutMs = 30000;
inline constexpr uint64_t kSenkushaMessageTimeoutMs = 5000;
inline constexpr uint64_t kSenkushaPingTimeoutMs = 1000;

// The bisection's bounds in IP datagram bytes; UDP and IP headers take kSenkushaIpUdpHeaderSize.
inline constexpr uint32_t kSenkushaMtuMin = 576;
inline constexpr uint32_t kSenkushaMtuMax = 1454;
inline constexpr uint32_t kSenkushaIpUdpHeaderSize = 28;
inline constexpr uint32_t kSenkushaMtuAttempts = 3;
inline constexpr uint32_t kSenkushaPingCount = 10;
inline constexpr size_t kSenkushaPingSize = 548;

// What the probe waits for.
enum class SenkushaState : int32_t {
  Idle = 0,
  TakionConnect = 1,  // the Takion's connected event
  Bang = 3,
  DataAck = 4,  // the DATA_ACK of data_ack_tsn
  ProtocolRequestAck = 5,
  Pong = 6,
  MtuIn = 7,   // an MTU answer of mtu_id
  MtuOut = 8,  // the console's client MTU command of mtu_id
};

struct Senkusha {
  const addrinfo* console_address;  // the console (its address entry, the caller's), or null
  const Log* log;
  Takion takion;

  // Guarded by state_mutex. Every state change clears state_finished.
  SenkushaState state;
  bool state_finished;
  bool should_stop;
  uint32_t data_ack_tsn;
  uint64_t pong_time_us;  // monotonic time of the last accepted pong
  uint16_t pong_frame_index;
  uint16_t pong_unit_index;
  uint32_t ping_tag;
  uint32_t mtu_id;

  Cond state_cond;
  Mutex state_mutex;

  // The probe's waits and the Takion handshake's; senkusha_init sets the defaults.
  uint64_t connect_timeout_ms;
  uint64_t message_timeout_ms;
  uint64_t ping_timeout_ms;
  uint64_t takion_handshake_timeout_ms;
};

// Stores the console's address and the log, creates the state mutex and condition and clears the
// record's state.
ErrorCode senkusha_init(Senkusha* senkusha, const addrinfo* console_address, const Log* log);
void senkusha_fini(Senkusha* senkusha);

// The whole probe against the console (or over the handed-over socket, which stays
// open). Each output is written only by the test that produces it, and only when it succeeds.
// Canceled when stopped; otherwise the result of the last test run or of the step that failed.
ErrorCode senkusha_run(Senkusha* senkusha, uint32_t* mtu_in, uint32_t* mtu_out, uint64_t* rtt_us,
                       const int* handed_over_sock);

// The outbound MTU test on its own, with state_mutex held and the probe's Takion connected:
// InvalidData (11) at once, before anything is sent, for an mtu_in outside 576..1454.
ErrorCode senkusha_run_mtu_out_test(Senkusha* senkusha, uint32_t mtu_in, uint64_t timeout_ms,
                                    uint32_t* mtu_out);

// Any thread: ends the current wait; the run then returns Canceled through its normal steps.
void senkusha_stop(Senkusha* senkusha);

// The TakionCallback of the probe's Takion (user: the Senkusha).
void senkusha_takion_cb(TakionEvent* event, void* user);

}  // namespace core
