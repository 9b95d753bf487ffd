// Congestion control: a thread that every period reads and resets the stream's PacketStats and
// reports received and lost counts to the console in a congestion packet, with the reported loss
// ratio capped at a configured maximum.
#pragma once

#include <cstdint>

#include "console_link/core/base/bool_pred_cond.h"
#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/thread.h"
#include "console_link/core/takion/packet_stats.h"
#include "console_link/core/takion/takion_packet.h"

namespace core {

struct Takion;

// Sends one congestion report over the connection; its result is not looked at.
using CongestionSendFn = ErrorCode (*)(Takion* takion, const TakionCongestionPacket* packet);

inline constexpr uint64_t kCongestionControlIntervalMs = 200;

struct CongestionControl {
  Takion* takion;
  CongestionSendFn send;
  PacketStats* stats;
  Thread thread;
  bool thread_running;
  BoolPredCond stop_cond;  // its flag asks the thread to stop
  double packet_loss_max;  // 0 to 1; 1 never clamps
  uint64_t interval_ms;
  const Log* log;
};

// Starts the reporting thread.
ErrorCode congestion_control_start(CongestionControl* control, Takion* takion, CongestionSendFn send,
                                   PacketStats* stats, double packet_loss_max, const Log* log,
                                   uint64_t interval_ms = kCongestionControlIntervalMs);

// Stops and joins the thread; the first failure is returned.
ErrorCode congestion_control_stop(CongestionControl* control);

// One period's report: reads and resets the statistics and clamps the loss to the maximum. A
// maximum below 0 is taken as 0, one that is not a number as 1 (no clamping).
TakionCongestionPacket congestion_control_report(PacketStats* stats, double packet_loss_max, const Log* log);

}  // namespace core
