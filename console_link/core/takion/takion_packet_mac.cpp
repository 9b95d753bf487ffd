// Takion packet MAC computation and verification support.
#include "console_link/core/takion/takion_packet_mac.h"

#include <cstring>

#include "console_link/core/takion/takion_packet.h"

namespace core {
namespace {

// confirm: whether a GMAC key for a newer interval becomes current at once (what we send) or only
// once the caller found a received MAC matching.
ErrorCode compute_mac(GKCrypt* gkcrypt, uint8_t* buf, size_t buf_size, uint64_t key_pos, bool confirm,
                      uint8_t computed_mac[kGKCryptTagSize], uint8_t received_mac[kGKCryptTagSize]) {
  if (buf_size == 0) return ErrorCode::BufTooSmall;
  TakionAuthFields fields;
  if (!takion_auth_fields(buf[0] & kTakionPacketTypeMask, &fields)) return ErrorCode::InvalidData;
  // Both fields must lie inside the datagram before either is touched. A message packet needs 13
  // bytes for this, an AV packet 18 and a congestion report 15.
  if (buf_size < fields.mac_offset + kTakionMacSize || buf_size < fields.key_pos_offset + 4) {
    return ErrorCode::BufTooSmall;
  }

  uint8_t* mac = buf + fields.mac_offset;
  // The received MAC has to be copied out first, because the same four bytes are zeroed next and
  // then overwritten with the computed MAC.
  if (received_mac != nullptr) memcpy(received_mac, mac, kTakionMacSize);
  memset(mac, 0, kTakionMacSize);

  if (gkcrypt != nullptr) {
    uint8_t* key_pos_field = buf + fields.key_pos_offset;
    uint8_t saved_key_pos[4] = {};
    // The cipher gets the position as an argument, so the field is blanked only while the GMAC
    // runs. Both ends must blank the same packet types or their MACs differ.
    if (!fields.key_pos_in_mac) {
      memcpy(saved_key_pos, key_pos_field, sizeof(saved_key_pos));
      memset(key_pos_field, 0, sizeof(saved_key_pos));
    }
    ErrorCode err = confirm ? gkcrypt_gmac(gkcrypt, key_pos, buf, buf_size, mac)
                            : gkcrypt_gmac_unconfirmed(gkcrypt, key_pos, buf, buf_size, mac);
    // The field is put back before the error check, so the datagram keeps its key position even
    // when the GMAC fails.
    if (!fields.key_pos_in_mac) memcpy(key_pos_field, saved_key_pos, sizeof(saved_key_pos));
    if (err != ErrorCode::Success) return err;
  }
  // Without a cipher this copies the four zero bytes left by the memset.
  if (computed_mac != nullptr) memcpy(computed_mac, mac, kTakionMacSize);
  return ErrorCode::Success;
}

}  // namespace

ErrorCode takion_compute_packet_mac(GKCrypt* gkcrypt, uint8_t* buf, size_t buf_size, uint64_t key_pos,
                                    uint8_t computed_mac[kGKCryptTagSize],
                                    uint8_t received_mac[kGKCryptTagSize]) {
  return compute_mac(gkcrypt, buf, buf_size, key_pos, true, computed_mac, received_mac);
}

ErrorCode takion_compute_received_packet_mac(GKCrypt* gkcrypt, uint8_t* buf, size_t buf_size,
                                             uint64_t key_pos, uint8_t computed_mac[kGKCryptTagSize],
                                             uint8_t received_mac[kGKCryptTagSize]) {
  return compute_mac(gkcrypt, buf, buf_size, key_pos, false, computed_mac, received_mac);
}

}  // namespace core
