// Layouts of the message packets the client sends.
#include "console_link/core/takion/takion_message.h"

#include <cstring>

namespace core {
namespace {

// Byte 0 through the chunk header: type 0, the receiver's tag, zero MAC, key position, chunk.
void write_header(uint8_t* buf, uint32_t tag, uint64_t key_pos, TakionChunkType chunk_type,
                  uint8_t chunk_flags, uint16_t chunk_length) {
  // Every formatter below starts here and then fills the body from byte 17 on, so a change to
  // these 17 bytes reaches all four packet kinds.
  buf[0] = static_cast<uint8_t>(TakionPacketType::Control);
  write_be32(buf + kTakionMessageTagOffset, tag);
  memset(buf + kTakionMessageMacOffset, 0, kTakionMacSize);
  // Only the low 32 bits travel. The receiver widens them again through its key state, while the
  // sender hands the full 64-bit position to the MAC.
  write_be32(buf + kTakionMessageKeyPosOffset, static_cast<uint32_t>(key_pos));
  buf[kTakionMessageChunkOffset] = static_cast<uint8_t>(chunk_type);
  buf[kTakionMessageChunkOffset + 1] = chunk_flags;
  write_be16(buf + kTakionMessageChunkOffset + 2, chunk_length);
}

// The chunk length counts the 4-byte chunk header and the body, but not the 13 bytes in front. A
// DATA_ACK of 29 bytes gives 16: 4 for the header and 12 for the body.
constexpr uint16_t chunk_length_of(size_t packet_size) {
  return static_cast<uint16_t>(packet_size - kTakionMessageChunkOffset);
}

}  // namespace

void takion_format_init(uint8_t buf[kTakionInitPacketSize], uint32_t tag_local, uint32_t initial_tsn) {
  // The header tag is 0 here, and our own tag travels in the body instead.
  write_header(buf, 0, 0, TakionChunkType::Init, 0, chunk_length_of(kTakionInitPacketSize));
  uint8_t* body = buf + kTakionChunkBodyOffset;
  write_be32(body, tag_local);
  write_be32(body + 4, kTakionARwnd);
  write_be16(body + 8, kTakionStreams);
  write_be16(body + 10, kTakionStreams);
  write_be32(body + 12, initial_tsn);
}

void takion_format_cookie(uint8_t buf[kTakionCookiePacketSize], uint32_t tag_remote,
                          const uint8_t cookie[kTakionCookieLength]) {
  write_header(buf, tag_remote, 0, TakionChunkType::Cookie, 0, chunk_length_of(kTakionCookiePacketSize));
  memcpy(buf + kTakionChunkBodyOffset, cookie, kTakionCookieLength);
}

ErrorCode takion_format_data_header(uint8_t* buf, bool fragment, uint32_t tag_remote, uint64_t key_pos,
                                    uint8_t chunk_flags, uint32_t tsn, uint16_t channel,
                                    size_t payload_size) {
  const size_t header = fragment ? kTakionDataFragmentHeaderSize : kTakionDataHeaderSize;
  // For a whole chunk with 100 payload bytes this is 26 - 13 + 100 = 113. The largest payload that
  // passes is 65522 bytes, or 65523 for a fragment.
  const uint64_t chunk_length = uint64_t{header} - kTakionMessageChunkOffset + payload_size;
  // Nothing has been written to buf when this fails.
  if (payload_size > UINT16_MAX || chunk_length > UINT16_MAX) return ErrorCode::InvalidData;
  write_header(buf, tag_remote, key_pos, TakionChunkType::Data, chunk_flags,
               static_cast<uint16_t>(chunk_length));
  uint8_t* body = buf + kTakionChunkBodyOffset;
  write_be32(body, tsn);
  write_be16(body + 4, channel);
  write_be16(body + 6, 0);
  // body[8] is byte 25 of the datagram. In a fragment the header ends before it and the payload
  // starts there, so it must stay untouched.
  if (!fragment) body[8] = 0;  // data type
  return ErrorCode::Success;
}

void takion_format_data_ack(uint8_t buf[kTakionDataAckPacketSize], uint32_t tag_remote, uint64_t key_pos,
                            uint32_t cumulative_tsn) {
  write_header(buf, tag_remote, key_pos, TakionChunkType::DataAck, 0,
               chunk_length_of(kTakionDataAckPacketSize));
  uint8_t* body = buf + kTakionChunkBodyOffset;
  write_be32(body, cumulative_tsn);
  write_be32(body + 4, kTakionARwnd);
  write_be16(body + 8, 0);   // gap ack blocks
  write_be16(body + 10, 0);  // duplicate TSNs
}

}  // namespace core
