// Packet-loss counters of one stream: what the video receiver reports per frame (units received
// and lost) and the audio packets counted against the range of audio frame indices seen. The
// congestion-control thread reads and resets them every period.
#pragma once

#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/mutex.h"

namespace core {

struct PacketStats {
  Mutex mutex;  // guards everything below
  uint64_t gen_received;
  uint64_t gen_lost;
  // Audio frame indices of the period: the last index of the previous period (exclusive) and the
  // highest seen; seq_started is false until the first index arrives, so the count starts there.
  uint16_t seq_min;
  uint16_t seq_max;
  uint64_t seq_received;
  bool seq_started;
};

ErrorCode packet_stats_init(PacketStats* stats);
void packet_stats_fini(PacketStats* stats);

void packet_stats_push_generation(PacketStats* stats, uint64_t received, uint64_t lost);

// Counts one audio packet with its frame index.
void packet_stats_push_seq(PacketStats* stats, uint16_t seq_num);

// Units received and lost in the period; reset starts the next period.
void packet_stats_get(PacketStats* stats, bool reset, uint64_t* received, uint64_t* lost);

}  // namespace core
