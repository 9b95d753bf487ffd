// Congestion control thread and its per-period report.
#include "console_link/core/takion/congestion_control.h"

#include <cmath>

#include "console_link/core/base/thread_start_hook.h"

namespace core {
namespace {

// Waits one interval before the first report, then reports once per time-out. The stop condition's
// lock is held between waits, so the report and the send run under it.
void* congestion_control_thread(void* arg) {
  thread_run_start_hook(CoreThreadType::CongestionControl);
  auto* control = static_cast<CongestionControl*>(arg);
  if (bool_pred_cond_lock(&control->stop_cond) != ErrorCode::Success) return nullptr;
  // Anything but a time-out (the stop flag or a wait error) ends the loop.
  while (bool_pred_cond_timedwait(&control->stop_cond, control->interval_ms) == ErrorCode::Timeout) {
    TakionCongestionPacket packet =
        congestion_control_report(control->stats, control->packet_loss_max, control->log);
    control->send(control->takion, &packet);
  }
  bool_pred_cond_unlock(&control->stop_cond);
  return nullptr;
}

}  // namespace

TakionCongestionPacket congestion_control_report(PacketStats* stats, double packet_loss_max, const Log* log) {
  uint64_t received = 0;
  uint64_t lost = 0;
  // Passing true resets the counters with the read, so each report covers just the packets since
  // the previous one.
  packet_stats_get(stats, true, &received, &lost);
  const uint64_t total = received + lost;
  // A period without packets counts as no loss, which avoids dividing zero by zero.
  const double loss = total > 0 ? static_cast<double>(lost) / static_cast<double>(total) : 0.0;
  // The cap is a ratio: below 0 it would make the lost count negative.
  packet_loss_max = std::isnan(packet_loss_max) ? 1.0 : std::fmax(packet_loss_max, 0.0);
  if (loss > packet_loss_max) {
    log_printf(log, kLogDebug, "Clamping reported packet loss: measured=%.1f%% reported_max=%.1f%%",
               loss * 100.0, packet_loss_max * 100.0);
    // Moves the excess to the received count so the total is unchanged: 600 received and 400 lost
    // with a maximum of 0.25 become 750 and 250. The cast rounds down, keeping the ratio within
    // the cap.
    lost = static_cast<uint64_t>(packet_loss_max * static_cast<double>(total));
    received = total - lost;
  }
  TakionCongestionPacket packet{0, static_cast<uint16_t>(received), static_cast<uint16_t>(lost)};
  log_printf(log, kLogVerbose, "Sending Congestion Control Packet, received: %u, lost: %u",
             static_cast<unsigned>(packet.received), static_cast<unsigned>(packet.lost));
  return packet;
}

ErrorCode congestion_control_start(CongestionControl* control, Takion* takion, CongestionSendFn send,
                                   PacketStats* stats, double packet_loss_max, const Log* log,
                                   uint64_t interval_ms) {
  control->takion = takion;
  control->send = send;
  control->stats = stats;
  // Stays false if a step below fails, so congestion_control_stop then returns at once without
  // touching the thread or the condition.
  control->thread_running = false;
  control->packet_loss_max = packet_loss_max;
  control->interval_ms = interval_ms;
  control->log = log;
  ErrorCode err = bool_pred_cond_init(&control->stop_cond);
  if (err != ErrorCode::Success) return err;
  // The new thread reads these fields straight away, so all of them and the condition must be
  // ready before it is created.
  err = thread_create(&control->thread, congestion_control_thread, control);
  if (err != ErrorCode::Success) {
    bool_pred_cond_fini(&control->stop_cond);
    return err;
  }
  thread_set_name(&control->thread, "Core Congestion Control");
  control->thread_running = true;
  return ErrorCode::Success;
}

// Does nothing when no thread runs, so a second call is harmless.
ErrorCode congestion_control_stop(CongestionControl* control) {
  if (!control->thread_running) return ErrorCode::Success;
  ErrorCode err = bool_pred_cond_signal(&control->stop_cond);
  ErrorCode join_err = thread_join(&control->thread, nullptr);
  control->thread_running = false;
  // The thread uses the condition until it exits, so this has to follow the join.
  ErrorCode fini_err = bool_pred_cond_fini(&control->stop_cond);
  // All three steps have run by now; the earliest error wins.
  if (err == ErrorCode::Success) err = join_err;
  if (err == ErrorCode::Success) err = fini_err;
  return err;
}

}  // namespace core
