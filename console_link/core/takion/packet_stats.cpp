// PacketStats: per-period received and lost counts.
#include "console_link/core/takion/packet_stats.h"

#include "console_link/core/takion/reorder_queue.h"

namespace core {
namespace {

// Expects the caller to hold the mutex. Keeping seq_max and seq_started lets the next period count
// on from the highest index seen.
void reset_counts(PacketStats* stats) {
  stats->gen_received = 0;
  stats->gen_lost = 0;
  stats->seq_min = stats->seq_max;
  stats->seq_received = 0;
}

}  // namespace

ErrorCode packet_stats_init(PacketStats* stats) {
  ErrorCode err = mutex_init(&stats->mutex, false);
  if (err != ErrorCode::Success) return err;
  mutex_lock(&stats->mutex);
  // Must precede reset_counts, which copies seq_max into seq_min.
  stats->seq_max = 0;
  stats->seq_started = false;
  reset_counts(stats);
  mutex_unlock(&stats->mutex);
  return ErrorCode::Success;
}

void packet_stats_fini(PacketStats* stats) { mutex_fini(&stats->mutex); }

void packet_stats_push_generation(PacketStats* stats, uint64_t received, uint64_t lost) {
  mutex_lock(&stats->mutex);
  stats->gen_received += received;
  stats->gen_lost += lost;
  mutex_unlock(&stats->mutex);
}

void packet_stats_push_seq(PacketStats* stats, uint16_t seq_num) {
  mutex_lock(&stats->mutex);
  if (!stats->seq_started) {
    // The range starts just before the first index the console sends.
    stats->seq_started = true;
    // The cast wraps a first index of 0 to 65535, so the expected count is still 1.
    stats->seq_min = static_cast<uint16_t>(seq_num - 1);
    stats->seq_max = seq_num;
  } else if (seq_num_16_after(seq_num, stats->seq_max)) {
    stats->seq_max = seq_num;
  }
  // Late and duplicate packets count too, though they leave seq_max alone.
  stats->seq_received++;
  mutex_unlock(&stats->mutex);
}

void packet_stats_get(PacketStats* stats, bool reset, uint64_t* received, uint64_t* lost) {
  mutex_lock(&stats->mutex);
  // The 16-bit difference survives a wrap: seq_min 65530 and seq_max 4 give 10.
  const uint64_t expected = static_cast<uint16_t>(stats->seq_max - stats->seq_min);
  *received = stats->gen_received + stats->seq_received;
  *lost = stats->gen_lost;
  // Duplicates can push the received count past the expected one; the unsigned subtraction would
  // then underflow.
  if (expected >= stats->seq_received) *lost += expected - stats->seq_received;
  // Resetting under the same lock keeps a concurrent push from being lost between periods.
  if (reset) reset_counts(stats);
  mutex_unlock(&stats->mutex);
}

}  // namespace core
