// Console registration (pairing by PIN): on its own thread the client finds the console with a
// UDP search on port 9295, posts the encrypted registration request over TCP to the same port and
// parses the console's encrypted answer into a RegisteredHost. The outcome reaches the caller as
// exactly one RegistEvent.
//
// The internet path (a HolepunchRegistInfo and a reliable-UDP transport instead of the console's
// address) skips the search and exchanges the same request over the transport (rudp.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/registered_host.h"
#include "console_link/core/base/stop_pipe.h"
#include "console_link/core/base/thread.h"
#include "console_link/core/internet/holepunch_regist_info.h"

namespace core {

struct Rudp;

inline constexpr uint16_t kRegistPort = 9295;
inline constexpr size_t kRegistAccountIdSize = 8;
// Each wait of a registration (search answer, connect, each send, answer header, answer content).
inline constexpr uint64_t kRegistTimeoutMs = 3000;
// The pause between the search answer and the TCP connect.
inline constexpr uint64_t kRegistSearchPauseMs = 100;

struct RegistInfo {
  int32_t target;             // 800, 900, 1000 (PS4); 1000000, 1000100 (PS5)
  const char* host;           // console address (local path)
  bool broadcast;             // search by broadcast instead of a connected socket
  const char* psn_online_id;  // targets below 1000 only; may be null
  uint8_t psn_account_id[kRegistAccountIdSize];
  uint32_t pin;
  uint32_t console_pin;                              // copied into the RegisteredHost
  const HolepunchRegistInfo* holepunch_regist_info;  // internet path, else null
  Rudp* rudp;                                        // internet path, else null
};

enum class RegistEventType : int32_t { Canceled = 0, Failed = 1, Succeeded = 2 };

struct RegistEvent {
  RegistEventType type;
  RegisteredHost* registered_host;  // Succeeded only
};

// Called once on the registration thread; the event is valid only during the call.
using RegistEventCallback = void (*)(const RegistEvent* event, void* user);

struct Regist {
  const Log* log;
  RegistInfo info;  // with its own copies of the host text and the online id
  RegistEventCallback cb;
  void* cb_user;
  Thread thread;
  StopPipe stop_pipe;
  uint64_t timeout_ms;  // kRegistTimeoutMs unless a test shortens it
  bool running;         // set by a successful regist_start, cleared by regist_fini
};

// Copies the info and starts the registration thread. InvalidData without a host (local path) or
// without a transport (internet path), Memory when a copy cannot be made, or the stop pipe's or
// thread's failure; nothing is left behind then and the callback never runs.
ErrorCode regist_start(Regist* regist, const Log* log, const RegistInfo* info, RegistEventCallback cb,
                       void* cb_user, uint64_t timeout_ms = kRegistTimeoutMs);

// Ends every wait of the local path at once; the registration then reports Canceled. Safe from
// any thread; no effect after the callback. The internet path's exchanges run to their own end.
// Does nothing for a registration that never started (a zeroed record, or a failed regist_start).
void regist_stop(Regist* regist);

// Joins the thread and releases the copies (secrets wiped). Does nothing for a registration that
// never started.
void regist_fini(Regist* regist);

}  // namespace core
