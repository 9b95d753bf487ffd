// Takion send operations: key positions, TSNs, MACs, feedback encryption and the hand-over of
// DATA chunks to the send buffer.
#include "console_link/core/takion/takion_send.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console_link/core/takion/takion_message.h"
#include "console_link/core/takion/takion_packet_mac.h"

namespace core {
namespace {

// Holds the local crypt mutex for a scope; the lock can fail, so callers check locked().
class CryptLock {
 public:
  explicit CryptLock(Takion* takion) : mutex_(&takion->gkcrypt_local_mutex), err_(mutex_lock(mutex_)) {}
  ~CryptLock() {
    if (err_ == ErrorCode::Success) mutex_unlock(mutex_);
  }
  CryptLock(const CryptLock&) = delete;
  CryptLock& operator=(const CryptLock&) = delete;
  ErrorCode error() const { return err_; }

 private:
  Mutex* mutex_;
  ErrorCode err_;
};

// Called with the local crypt mutex held.
ErrorCode reserve_locked(Takion* takion, uint64_t consumed, uint64_t* key_pos, GKCrypt** gkcrypt) {
  GKCrypt* local = takion->gkcrypt_local.load(std::memory_order_acquire);
  if (gkcrypt != nullptr) *gkcrypt = local;
  if (local == nullptr) {
    *key_pos = 0;
    return ErrorCode::Success;
  }
  if (consumed > UINT64_MAX - takion->key_pos_local) return ErrorCode::Overflow;
  *key_pos = takion->key_pos_local;
  takion->key_pos_local += consumed;
  return ErrorCode::Success;
}

// The MAC with a given cipher instance (null: a zero MAC), then one send.
ErrorCode send_with_mac_using(Takion* takion, GKCrypt* gkcrypt, uint8_t* buf, size_t buf_size,
                              uint64_t key_pos) {
  ErrorCode err;
  {
    CryptLock lock(takion);
    if (lock.error() != ErrorCode::Success) return lock.error();
    err = takion_compute_packet_mac(gkcrypt, buf, buf_size, key_pos, nullptr, nullptr);
  }
  if (err != ErrorCode::Success) return err;
  return takion_send_raw(takion, buf, buf_size);
}

ErrorCode send_data_chunk(Takion* takion, bool fragment, uint8_t chunk_flags, uint16_t channel,
                          const uint8_t* payload, size_t payload_size, uint32_t* seq_num_out) {
  const size_t header_size = fragment ? kTakionDataFragmentHeaderSize : kTakionDataHeaderSize;
  // The chunk length field counts everything from the chunk header on.
  if (payload_size > UINT16_MAX - (header_size - kTakionMessageChunkOffset)) return ErrorCode::InvalidData;

  uint64_t key_pos = 0;
  GKCrypt* gkcrypt = nullptr;
  ErrorCode err = takion_reserve_key_pos(takion, takion_key_pos_consumed(payload_size), &key_pos, &gkcrypt);
  if (err != ErrorCode::Success) return err;

  // Two copies: one goes out now, the other is kept for retransmission. Both are made before the
  // TSN is taken, so a failed allocation leaves no gap in the TSNs.
  const size_t packet_size = header_size + payload_size;
  auto* packet = static_cast<uint8_t*>(malloc(packet_size));
  auto* kept = static_cast<uint8_t*>(malloc(packet_size));
  if (packet == nullptr || kept == nullptr) {
    free(packet);
    free(kept);
    return ErrorCode::Memory;
  }

  err = mutex_lock(&takion->seq_num_local_mutex);
  if (err != ErrorCode::Success) {
    free(packet);
    free(kept);
    return err;
  }
  const uint32_t seq_num = takion->seq_num_local++;
  mutex_unlock(&takion->seq_num_local_mutex);

  takion_format_data_header(packet, fragment, takion->tag_remote.load(std::memory_order_acquire), key_pos,
                            chunk_flags, seq_num, channel, payload_size);
  if (payload_size > 0) memcpy(packet + header_size, payload, payload_size);
  {
    CryptLock lock(takion);
    err = lock.error();
    if (err == ErrorCode::Success)
      err = takion_compute_packet_mac(gkcrypt, packet, packet_size, key_pos, nullptr, nullptr);
  }
  if (err != ErrorCode::Success) {
    // Without its MAC the datagram cannot go out at all; its TSN stays a gap.
    log_printf(takion->log, kLogError, "Takion failed to send data packet: %s", error_code_string(err));
    free(packet);
    free(kept);
    return err;
  }

  // Kept before it goes out, so the console's acknowledgement always finds it held.
  mutex_lock(&takion->send_buffer_mutex);
  const bool enabled = takion->send_buffer_enabled;
  if (enabled) {
    memcpy(kept, packet, packet_size);
    takion_send_buffer_push(&takion->send_buffer, seq_num, kept, packet_size);
  }
  mutex_unlock(&takion->send_buffer_mutex);
  if (!enabled) free(kept);

  // A datagram the system refused stays held: its retransmission fills the TSN, which the console
  // would otherwise wait for forever.
  err = takion_send_raw(takion, packet, packet_size);
  free(packet);
  if (err != ErrorCode::Success) {
    log_printf(takion->log, kLogError, "Takion failed to send data packet: %s", error_code_string(err));
  }
  if (!enabled) return ErrorCode::Disconnected;
  if (seq_num_out != nullptr) *seq_num_out = seq_num;
  return err;
}

}  // namespace

ErrorCode takion_send_raw(Takion* takion, const uint8_t* buf, size_t buf_size) {
  if (send(takion->sock, buf, buf_size, MSG_NOSIGNAL) < 0) {
    log_printf(takion->log, kLogError, "Takion failed to send raw: %s", strerror(errno));
    return ErrorCode::Network;
  }
  return ErrorCode::Success;
}

ErrorCode takion_reserve_key_pos(Takion* takion, uint64_t consumed, uint64_t* key_pos, GKCrypt** gkcrypt) {
  CryptLock lock(takion);
  if (lock.error() != ErrorCode::Success) return lock.error();
  return reserve_locked(takion, consumed, key_pos, gkcrypt);
}

ErrorCode takion_send_with_mac(Takion* takion, uint8_t* buf, size_t buf_size, uint64_t key_pos) {
  return send_with_mac_using(takion, takion->gkcrypt_local.load(std::memory_order_acquire), buf, buf_size,
                             key_pos);
}

ErrorCode takion_send_data(Takion* takion, uint8_t chunk_flags, uint16_t channel, const uint8_t* buf,
                           size_t buf_size, uint32_t* seq_num) {
  return send_data_chunk(takion, false, chunk_flags, channel, buf, buf_size, seq_num);
}

ErrorCode takion_send_data_fragment(Takion* takion, uint8_t chunk_flags, uint16_t channel, const uint8_t* buf,
                                    size_t buf_size, uint32_t* seq_num) {
  return send_data_chunk(takion, true, chunk_flags, channel, buf, buf_size, seq_num);
}

ErrorCode takion_send_congestion(Takion* takion, const TakionCongestionPacket* packet) {
  uint64_t key_pos = 0;
  GKCrypt* gkcrypt = nullptr;
  ErrorCode err =
      takion_reserve_key_pos(takion, takion_key_pos_consumed(kTakionCongestionSize), &key_pos, &gkcrypt);
  if (err != ErrorCode::Success) return err;
  uint8_t buf[kTakionCongestionSize];
  takion_format_congestion(buf, *packet, key_pos);
  return send_with_mac_using(takion, gkcrypt, buf, sizeof(buf), key_pos);
}

ErrorCode takion_send_feedback_history(Takion* takion, uint16_t seq_num, uint8_t count, const uint8_t* buf,
                                       size_t buf_size) {
  if (buf_size > SIZE_MAX - kTakionFeedbackHeaderSize) return ErrorCode::Overflow;
  const size_t packet_size = kTakionFeedbackHeaderSize + buf_size;
  auto* packet = static_cast<uint8_t*>(calloc(1, packet_size));
  if (packet == nullptr) return ErrorCode::Memory;
  packet[0] = static_cast<uint8_t>(TakionPacketType::FeedbackHistory);
  write_be16(packet + 1, seq_num);
  packet[3] = count > 0 ? static_cast<uint8_t>(count - 1) : 0;
  if (buf_size > 0) memcpy(packet + kTakionFeedbackHeaderSize, buf, buf_size);
  ErrorCode err = takion_send_feedback_packet(takion, packet, packet_size);
  free(packet);
  return err;
}

ErrorCode takion_send_feedback_packet(Takion* takion, uint8_t* buf, size_t buf_size) {
  if (buf_size < kTakionFeedbackHeaderSize) return ErrorCode::BufTooSmall;
  if (buf_size > UINT64_MAX - 4) return ErrorCode::Overflow;
  // One hold of the mutex for the whole packet, so packets leave in key-position order.
  CryptLock lock(takion);
  if (lock.error() != ErrorCode::Success) return lock.error();
  GKCrypt* gkcrypt = takion->gkcrypt_local.load(std::memory_order_acquire);
  // Feedback is meaningful only once both cipher instances are installed.
  if (gkcrypt == nullptr) return ErrorCode::Uninitialized;
  uint64_t key_pos = 0;
  ErrorCode err = reserve_locked(takion, takion_key_pos_consumed(uint64_t{buf_size} + 4), &key_pos, nullptr);
  if (err != ErrorCode::Success) return err;
  if (key_pos > UINT64_MAX - 16) return ErrorCode::Overflow;
  err = gkcrypt_xor(gkcrypt, key_pos + 16, buf + kTakionFeedbackHeaderSize,
                    buf_size - kTakionFeedbackHeaderSize);
  if (err != ErrorCode::Success) return err;
  write_be32(buf + kTakionFeedbackKeyPosOffset, static_cast<uint32_t>(key_pos));
  memset(buf + kTakionFeedbackMacOffset, 0, kTakionMacSize);
  err = gkcrypt_gmac(gkcrypt, key_pos, buf, buf_size, buf + kTakionFeedbackMacOffset);
  if (err != ErrorCode::Success) return err;
  takion_send_raw(takion, buf, buf_size);
  return ErrorCode::Success;
}

}  // namespace core
