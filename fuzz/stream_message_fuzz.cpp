// Received stream messages decoded the ways the stream connection and the probe decode them: with
// the bang's key buffers, the disconnect reason, the stream info's resolutions and audio header,
// and with no callbacks at all. Headers kept from a resolution list are freed each round.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "console_link/core/stream/stream_message.h"

using namespace core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized copy, so any read beyond the message is caught.
  const std::vector<uint8_t> buf(data, data + size);

  StreamMessage plain = StreamMessage_init_zero;
  stream_message_decode(&plain, buf.data(), buf.size());

  uint8_t pub_key[128];
  uint8_t sig[32];
  uint8_t reason[256];
  MsgFixedBuffer pub = {sizeof(pub_key), 0, pub_key};
  MsgFixedBuffer signature = {sizeof(sig), 0, sig};
  MsgFixedBuffer reason_buffer = {255, 0, reason};
  StreamMessage bang = StreamMessage_init_zero;
  bang.bang.ecdh_pub_key.funcs.decode = msg_decode_fixed_buffer;
  bang.bang.ecdh_pub_key.arg = &pub;
  bang.bang.ecdh_sig.funcs.decode = msg_decode_fixed_buffer;
  bang.bang.ecdh_sig.arg = &signature;
  bang.disconnect.reason.funcs.decode = msg_decode_fixed_buffer;
  bang.disconnect.reason.arg = &reason_buffer;
  if (stream_message_decode(&bang, buf.data(), buf.size())) reason[reason_buffer.size] = 0;

  Log log{};
  log_init(&log, 0, nullptr, nullptr);
  MsgResolutionList resolutions{};
  resolutions.log = &log;
  uint8_t audio_header[14];
  MsgFixedBuffer audio = {sizeof(audio_header), 0, audio_header};
  StreamMessage info = StreamMessage_init_zero;
  if (stream_message_decode_stream_info(&info, buf.data(), buf.size(), &resolutions, &audio)) {
    // Touch every kept header with its padding, as the video decoder reads it.
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < resolutions.count; i++) {
      const VideoProfile& p = resolutions.profiles[i];
      for (size_t j = 0; j < p.header_size + 64; j++) sink = sink ^ p.header[j];
    }
  }
  msg_resolution_list_clear(&resolutions);
  return 0;
}
