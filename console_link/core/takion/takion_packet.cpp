// Takion packet layout helpers: authentication field positions and the congestion report.
#include "console_link/core/takion/takion_packet.h"

#include <cstring>

namespace core {

bool takion_auth_fields(uint8_t packet_type, TakionAuthFields* fields) {
  // The caller masks byte 0 with kTakionPacketTypeMask first. An AV packet with the extension
  // flag, such as 0x12, would otherwise match no case.
  switch (static_cast<TakionPacketType>(packet_type)) {
    case TakionPacketType::Control:
      *fields = {kTakionMessageMacOffset, kTakionMessageKeyPosOffset, false};
      return true;
    case TakionPacketType::Video:
    case TakionPacketType::Audio:
      *fields = {kTakionAvMacOffset, kTakionAvKeyPosOffset, true};
      return true;
    case TakionPacketType::Congestion:
      *fields = {kTakionCongestionMacOffset, kTakionCongestionKeyPosOffset, false};
      return true;
    default:
      // fields is left unwritten here, so callers must test the result before they use the
      // offsets.
      return false;  // feedback packets are authenticated by their sender directly
  }
}

void takion_format_congestion(uint8_t buf[kTakionCongestionSize], const TakionCongestionPacket& packet,
                              uint64_t key_pos) {
  buf[0] = static_cast<uint8_t>(TakionPacketType::Congestion);
  // The three counts fill bytes 1 to 6, the MAC bytes 7 to 10 and the key position bytes 11 to 14,
  // which makes up the 15 bytes.
  write_be16(buf + 1, packet.word_0);
  write_be16(buf + 3, packet.received);
  write_be16(buf + 5, packet.lost);
  memset(buf + kTakionCongestionMacOffset, 0, kTakionMacSize);
  write_be32(buf + kTakionCongestionKeyPosOffset, static_cast<uint32_t>(key_pos));
}

}  // namespace core
