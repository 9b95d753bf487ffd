// The stream connection's protobuf messages: the generated StreamMessage records and descriptors,
// the field callbacks that write and read their variable-length fields, and encode and decode of
// one message.
//
// Encoding: zero a StreamMessage, set `type`, one payload's presence flag and fields and the encode
// callbacks of its variable fields, then stream_message_encode. Decoding: zero a StreamMessage,
// set the decode callbacks of the variable fields wanted (the others are skipped), then
// stream_message_decode. The records a callback's `arg` points to live in the caller's frame for
// the one encode or decode.
#pragma once

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/log.h"
#include "console_link/core/stream/stream_message.pb.h"
#include "console_link/core/stream/video_receiver.h"

namespace core {

// Message types the client sends or acts on.
enum StreamMessageType : uint32_t {
  kStreamMessageBig = 0,
  kStreamMessageBang = 1,
  kStreamMessageHeartbeat = 3,
  kStreamMessageCorruptFrame = 5,
  kStreamMessageDisconnect = 8,
  kStreamMessageSenkusha = 12,
  kStreamMessageStreamInfo = 13,
  kStreamMessageStreamInfoAck = 14,
  kStreamMessageConnectionQuality = 16,
  kStreamMessageControllerConnection = 21,
  kStreamMessageIdrRequest = 25,
  kStreamMessageTakionProtocolRequest = 31,
  kStreamMessageTakionProtocolRequestAck = 32,
};

// Bytes to write (msg_encode_buffer).
struct MsgBuffer {
  size_t size;
  const uint8_t* buf;
};

// A caller's buffer to read into (msg_decode_fixed_buffer); size is set by the decode.
struct MsgFixedBuffer {
  size_t capacity;
  size_t size;
  uint8_t* buf;
};

// Up to four values of a repeated uint32 field (msg_encode_uint_list).
struct MsgUintList {
  uint32_t values[4];
  size_t count;  // 0 to 4
};

// A field read into a buffer of its own length (msg_decode_heap_bytes); the caller frees buf.
struct MsgHeapBytes {
  uint8_t* buf;
  size_t size;
};

// The stream info's resolutions (msg_decode_resolution): up to kVideoReceiverProfilesMax profiles whose
// headers belong to the list until handed on; errors are logged to `log`.
struct MsgResolutionList {
  VideoProfile profiles[kVideoReceiverProfilesMax];
  size_t count;
  const Log* log;
};

// Encode callbacks: each writes its field's key, then the value; false on a stream failure.
// A NUL-terminated text (arg: const char*) without its NUL.
bool msg_encode_cstring(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
// The bytes of a MsgBuffer.
bool msg_encode_buffer(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
// Four zero bytes, whatever the argument.
bool msg_encode_zero_key(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
// One key and varint per value of a MsgUintList (each value sign-extended to 64 bits first);
// a count of 0 writes nothing, a count above 4 fails.
bool msg_encode_uint_list(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);

// Decode callbacks.
// Into a MsgFixedBuffer: a field longer than its capacity, or a failed read, sets size 0 and fails.
bool msg_decode_fixed_buffer(pb_istream_t* stream, const pb_field_t* field, void** arg);
// Into a MsgHeapBytes (a repeated field replaces the earlier buffer): a failed allocation leaves
// buf null, a failed read frees it and sets size 0; both fail the decode.
bool msg_decode_heap_bytes(pb_istream_t* stream, const pb_field_t* field, void** arg);
// One ResolutionEntry appended to a MsgResolutionList, its header padded with 64 zero bytes.
// An entry that does not decode fails the message; one that cannot be padded, or a ninth one, is
// logged and dropped with its header.
bool msg_decode_resolution(pb_istream_t* stream, const pb_field_t* field, void** arg);

// Frees the list's headers and empties it.
void msg_resolution_list_clear(MsgResolutionList* list);

// Encodes msg into buf; *size gets the encoded length. False when it does not fit or a callback
// failed (nothing usable is in buf then).
bool stream_message_encode(const StreamMessage* msg, uint8_t* buf, size_t buf_size, size_t* size);

// Decodes into msg, whose callbacks the caller has set. False when the message is rejected.
bool stream_message_decode(StreamMessage* msg, const uint8_t* buf, size_t size);

// A STREAM_INFO as the stream connection reads it: resolutions into `resolutions` (emptied first)
// and the audio header into `audio_header`. On failure the headers decoded so far are freed.
bool stream_message_decode_stream_info(StreamMessage* msg, const uint8_t* buf, size_t size,
                                       MsgResolutionList* resolutions, MsgFixedBuffer* audio_header);

}  // namespace core
