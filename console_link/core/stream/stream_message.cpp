/*
 * Moves variable-length protobuf fields between nanopb streams and the records that the callbacks'
 * arg points to, and wraps the encode and decode of a whole message around that. nanopb calls a
 * callback when it reaches the field, and a false from it ends the whole operation. Stream info
 * decoding nests: msg_decode_resolution runs a second pb_decode for its entry, whose header field
 * goes through msg_decode_heap_bytes. Header memory passes from there to the profile list, where
 * msg_resolution_list_clear can release it.
 */
#include "console_link/core/stream/stream_message.h"

#include <cstdlib>
#include <cstring>

namespace core {

namespace {

constexpr size_t kVideoHeaderPadding = 64;

}  // namespace

bool msg_encode_cstring(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const char* text = static_cast<const char*>(*arg);
  // A null text still writes the field, as a key with length 0, and strlen never sees the null.
  if (!text) text = "";
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text), strlen(text));
}

bool msg_encode_buffer(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* buffer = static_cast<const MsgBuffer*>(*arg);
  if (!buffer) return false;
  return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, buffer->buf, buffer->size);
}

bool msg_encode_zero_key(pb_ostream_t* stream, const pb_field_t* field, void* const*) {
  static const pb_byte_t zeros[4] = {};
  return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, zeros, sizeof(zeros));
}

bool msg_encode_uint_list(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* list = static_cast<const MsgUintList*>(*arg);
  if (!list || list->count > 4) return false;
  for (size_t i = 0; i < list->count; i++) {
    // The value 0xFFFFFFFF becomes -1 and then 64 one bits, a ten-byte varint; 5 stays 5 and takes
    // one byte.
    const auto value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(list->values[i])));
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, value)) return false;
  }
  return true;
}

bool msg_decode_fixed_buffer(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* buffer = static_cast<MsgFixedBuffer*>(*arg);
  // nanopb limits the callback's stream to this one field, so bytes_left on entry is the field's
  // length.
  const size_t length = stream->bytes_left;
  if (length > buffer->capacity || !pb_read(stream, buffer->buf, length)) {
    buffer->size = 0;
    return false;
  }
  buffer->size = length;
  return true;
}

bool msg_decode_heap_bytes(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* bytes = static_cast<MsgHeapBytes*>(*arg);
  // buf must be null or a malloc'd block on entry, so the record has to be zeroed before the first
  // decode.
  free(bytes->buf);
  const size_t length = stream->bytes_left;
  bytes->size = 0;
  // At least one byte, so an empty field still gets a buffer of its own.
  bytes->buf = static_cast<uint8_t*>(malloc(length > 0 ? length : 1));
  if (!bytes->buf) return false;
  if (!pb_read(stream, bytes->buf, length)) {
    free(bytes->buf);
    bytes->buf = nullptr;
    return false;
  }
  bytes->size = length;
  return true;
}

bool msg_decode_resolution(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* list = static_cast<MsgResolutionList*>(*arg);
  ResolutionEntry entry = ResolutionEntry_init_zero;
  MsgHeapBytes header{};
  entry.video_header.funcs.decode = msg_decode_heap_bytes;
  entry.video_header.arg = &header;
  if (!pb_decode(stream, ResolutionEntry_fields, &entry)) {
    free(header.buf);
    return false;
  }

  // The decoder reads past the end of the parameter sets; the padding keeps that inside the buffer.
  auto* padded = static_cast<uint8_t*>(realloc(header.buf, header.size + kVideoHeaderPadding));
  // A failed realloc leaves the old block allocated, so it still has to be freed. An entry without
  // a header arrives here as null and 0, for which realloc acts as malloc.
  if (!padded) {
    free(header.buf);
    log_printf(list->log, kLogError, "Failed to realloc video header with padding");
    // True lets the outer decode carry on, so only this resolution is lost.
    return true;
  }
  memset(padded + header.size, 0, kVideoHeaderPadding);

  if (list->count >= kVideoReceiverProfilesMax) {
    log_printf(list->log, kLogError, "Received more resolutions than the maximum");
    free(padded);
    return true;
  }
  VideoProfile& profile = list->profiles[list->count++];
  profile.width = entry.width;
  profile.height = entry.height;
  // The padding is not counted: a 40-byte header occupies 104 bytes but is recorded as 40.
  profile.header_size = header.size;
  profile.header = padded;
  return true;
}

void msg_resolution_list_clear(MsgResolutionList* list) {
  for (size_t i = 0; i < list->count; i++) {
    free(list->profiles[i].header);
    list->profiles[i] = VideoProfile{};
  }
  list->count = 0;
}

bool stream_message_encode(const StreamMessage* msg, uint8_t* buf, size_t buf_size, size_t* size) {
  pb_ostream_t stream = pb_ostream_from_buffer(buf, buf_size);
  if (!pb_encode(&stream, StreamMessage_fields, msg)) return false;
  *size = stream.bytes_written;
  return true;
}

bool stream_message_decode(StreamMessage* msg, const uint8_t* buf, size_t size) {
  pb_istream_t stream = pb_istream_from_buffer(buf, size);
  return pb_decode(&stream, StreamMessage_fields, msg);
}

bool stream_message_decode_stream_info(StreamMessage* msg, const uint8_t* buf, size_t size,
                                       MsgResolutionList* resolutions, MsgFixedBuffer* audio_header) {
  // The list's count must be valid on entry, even on first use, because the clear frees that many
  // headers.
  msg_resolution_list_clear(resolutions);
  msg->stream_info.resolutions.funcs.decode = msg_decode_resolution;
  msg->stream_info.resolutions.arg = resolutions;
  msg->stream_info.audio_header.funcs.decode = msg_decode_fixed_buffer;
  msg->stream_info.audio_header.arg = audio_header;
  if (stream_message_decode(msg, buf, size)) return true;
  // Entries appended before the failing field already own headers, so they are released here.
  msg_resolution_list_clear(resolutions);
  return false;
}

}  // namespace core
