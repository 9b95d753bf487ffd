// AV header parsing (versions 7, 9, 12) and version-7 formatting.
#include "console_link/core/takion/takion_av_packet.h"

#include <cstring>

#include "console_link/core/takion/takion_packet.h"

namespace core {
namespace {

// Translates between the AV header bytes of a datagram and a TakionAvPacket. Both parsers first
// classify the packet from byte 0, then check the length, and only then read the shared fields and
// the unit word, whose layout depends on version and media type. The payload is not copied: the
// packet points into the caller's buffer and is valid only as long as that buffer. Formatting
// exists for version 7 and writes the header alone.
constexpr size_t kUnitWordOffset = 5;
constexpr size_t kCodecOffset = 9;
constexpr size_t kVideoWordOffset = 18;
constexpr size_t kAdaptiveStreamOffset = 20;
// Minimum datagram sizes at versions 9 and 12.
constexpr size_t kVideoMinSize = 25;
constexpr size_t kAudioMinSizeV9 = 20;
constexpr size_t kAudioMinSizeV12 = 21;

// Unit word for video, and for audio at version 7: 11 bits unit index, 11 bits total - 1, 10 bits
// FEC units.
void decode_units_wide(TakionAvPacket* packet, uint32_t word) {
  // For example, 0x602402 decodes to unit index 3, a total of 9 + 1 = 10 units and 2 FEC units.
  // Storing the total less one gives a range of 1 to 2048.
  packet->unit_index = static_cast<uint16_t>(word >> 21);
  packet->units_in_frame_total = static_cast<uint16_t>(((word >> 10) & 0x7ff) + 1);
  packet->units_in_frame_fec = static_cast<uint16_t>(word & 0x3ff);
}

// Unit word for audio at versions 9 and 12: 8 bits unit index, 8 bits total - 1, 16 bits FEC.
void decode_units_audio(TakionAvPacket* packet, uint32_t word) {
  // For example, 0x02040001 decodes to unit index 2, a total of 4 + 1 = 5 units and 1 FEC unit;
  // the total ranges from 1 to 256.
  packet->unit_index = static_cast<uint16_t>(word >> 24);
  packet->units_in_frame_total = static_cast<uint16_t>(((word >> 16) & 0xff) + 1);
  packet->units_in_frame_fec = static_cast<uint16_t>(word & 0xffff);
}

// The fields every version has at the same place; the caller has checked the length.
void read_common(TakionAvPacket* packet, const uint8_t* buf) {
  packet->packet_index = read_be16(buf + 1);
  packet->frame_index = read_be16(buf + 3);
  packet->codec = buf[kCodecOffset];
  // The raw 32-bit value from the wire. Version 7 leaves it so, while the version 9 and 12 parser
  // replaces it afterwards.
  packet->key_pos = read_be32(buf + kTakionAvKeyPosOffset);
  if (packet->is_video) {
    packet->video_word_18 = read_be16(buf + kVideoWordOffset);
    // The index is the top three bits, 0 to 7: a byte of 0x60 gives 3.
    packet->adaptive_stream_index = buf[kAdaptiveStreamOffset] >> 5;
  }
}

// Zeroes the packet and reads byte 0.
ErrorCode read_type(TakionAvPacket* packet, const uint8_t* buf, size_t buf_size) {
  // Comes before the checks so that fields a version or media type does not carry read as zero,
  // even when parsing fails.
  memset(packet, 0, sizeof(*packet));
  if (buf_size == 0) return ErrorCode::BufTooSmall;
  const auto type = static_cast<TakionPacketType>(buf[0] & kTakionPacketTypeMask);
  if (type != TakionPacketType::Video && type != TakionPacketType::Audio) return ErrorCode::InvalidData;
  packet->is_video = type == TakionPacketType::Video;
  packet->has_extension = (buf[0] & kTakionAvExtensionFlag) != 0;
  return ErrorCode::Success;
}

// Requires offset to be at most buf_size; otherwise the unsigned subtraction would wrap to a huge
// size.
void set_payload(TakionAvPacket* packet, const uint8_t* buf, size_t buf_size, size_t offset) {
  packet->data = buf + offset;
  packet->data_size = buf_size - offset;
}

}  // namespace

// The key state is unused at this version, and is_haptics stays false.
ErrorCode takion_parse_av_header_v7(TakionAvPacket* packet, KeyState*, const uint8_t* buf, size_t buf_size) {
  ErrorCode err = read_type(packet, buf, buf_size);
  if (err != ErrorCode::Success) return err;
  size_t header = packet->is_video ? kTakionAvVideoHeaderSize : kTakionAvAudioHeaderSizeV7;
  if (packet->has_extension) header += kTakionAvExtensionSize;
  // A datagram that ends exactly at the header is accepted and yields an empty payload.
  if (buf_size < header) return ErrorCode::BufTooSmall;
  read_common(packet, buf);
  decode_units_wide(packet, read_be32(buf + kUnitWordOffset));
  set_payload(packet, buf, buf_size, header);
  return ErrorCode::Success;
}

ErrorCode takion_parse_av_header(bool v12, TakionAvPacket* packet, KeyState* key_state, const uint8_t* buf,
                                 size_t buf_size) {
  ErrorCode err = read_type(packet, buf, buf_size);
  if (err != ErrorCode::Success) return err;
  const size_t fixed = packet->is_video ? kTakionAvVideoHeaderSize : kTakionAvAudioHeaderSize;
  const size_t min_size = packet->is_video ? kVideoMinSize : (v12 ? kAudioMinSizeV12 : kAudioMinSizeV9);
  size_t header = fixed;
  if (packet->has_extension) header += kTakionAvExtensionSize;
  // Only version 12 audio has the marker byte, which follows the extension when there is one.
  const bool has_marker = v12 && !packet->is_video;
  // With the extension the datagram must reach past the extension bytes; a version-12 audio
  // datagram must also hold its marker byte.
  if (buf_size < min_size || (packet->has_extension && buf_size <= header)) return ErrorCode::BufTooSmall;
  if (has_marker && buf_size < header + 1) return ErrorCode::BufTooSmall;

  read_common(packet, buf);
  const uint32_t unit_word = read_be32(buf + kUnitWordOffset);
  if (packet->is_video) {
    decode_units_wide(packet, unit_word);
  } else {
    decode_units_audio(packet, unit_word);
  }
  // Placed after the length checks, so a datagram that is too short never reaches key_state. The
  // cast loses nothing, since read_common stored a 32-bit value.
  packet->key_pos = key_state_request_pos(key_state, static_cast<uint32_t>(packet->key_pos), true);
  if (has_marker) {
    // The byte is skipped whatever it holds; a value other than the haptics marker means ordinary
    // audio, not an error.
    packet->is_haptics = buf[header] == kTakionAvHapticsMarker;
    header += 1;
  }
  set_payload(packet, buf, buf_size, header);
  return ErrorCode::Success;
}

// The header size is reported even when the buffer is too small, so the caller can learn how much
// room is needed.
ErrorCode takion_format_av_header_v7(uint8_t* buf, size_t buf_size, size_t* header_size_out,
                                     const TakionAvPacket* packet) {
  size_t header = packet->is_video ? kTakionAvVideoHeaderSize : kTakionAvAudioHeaderSizeV7;
  if (packet->has_extension) header += kTakionAvExtensionSize;
  *header_size_out = header;
  if (buf_size < header) return ErrorCode::BufTooSmall;

  const auto type = packet->is_video ? TakionPacketType::Video : TakionPacketType::Audio;
  buf[0] = static_cast<uint8_t>(type) | (packet->has_extension ? kTakionAvExtensionFlag : 0);
  write_be16(buf + 1, packet->packet_index);
  write_be16(buf + 3, packet->frame_index);
  // The shift pushes index bits above the low 11 out of the word, while the other two fields need
  // masks to stay clear of their neighbours. A total of 0 wraps when reduced by one and is written
  // as 2047, which decodes as 2048.
  const uint32_t unit_word = (uint32_t{packet->unit_index} << 21) |
                             (((uint32_t{packet->units_in_frame_total} - 1) << 10) & 0x1ffc00) |
                             (packet->units_in_frame_fec & 0x3ffu);
  write_be32(buf + kUnitWordOffset, unit_word);
  buf[kCodecOffset] = packet->codec;
  // The MAC field is left zero here, so it has to be filled in after this call.
  memset(buf + kTakionAvMacOffset, 0, kTakionMacSize);
  // Only the low 32 bits of the key position go on the wire.
  write_be32(buf + kTakionAvKeyPosOffset, static_cast<uint32_t>(packet->key_pos));
  // For audio the extension starts right after the key position; video moves it behind the two
  // video fields.
  size_t at = kTakionAvKeyPosOffset + 4;
  if (packet->is_video) {
    write_be16(buf + kVideoWordOffset, packet->video_word_18);
    buf[kAdaptiveStreamOffset] = static_cast<uint8_t>(packet->adaptive_stream_index << 5);
    at = kTakionAvVideoHeaderSize;
  }
  // The packet records only that an extension is present, not its bytes, so they are written as
  // zeros.
  if (packet->has_extension) memset(buf + at, 0, kTakionAvExtensionSize);
  return ErrorCode::Success;
}

}  // namespace core
