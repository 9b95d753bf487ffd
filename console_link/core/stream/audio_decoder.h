// CoreOpusDecoder: the core's ready-made audio sink. It creates an Opus decoder from the stream's
// audio header, decodes every frame (concealing lost ones) to interleaved signed 16-bit PCM and
// hands the format and the PCM to its user's callbacks, on the Takion thread. The PCM is valid only
// during the frame callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/log.h"
#include "console_link/core/stream/audio_header.h"
#include "console_link/core/stream/audio_sink.h"

struct OpusDecoder;

namespace core {

using AudioSettingsCallback = void (*)(uint32_t channels, uint32_t rate, void* user);
// Interleaved samples and the number of samples per channel.
using PcmFrameCallback = void (*)(int16_t* buf, size_t samples_count, void* user);

// Opus's longest frame: 120 ms at 48 kHz, the most samples per channel one decode writes.
inline constexpr uint32_t kOpusMaxFrameSize = 5760;

struct CoreOpusDecoder {
  const Log* log;               // not owned
  ::OpusDecoder* opus_decoder;  // owned; none until a usable header arrived
  AudioHeader audio_header;     // the last one received
  int16_t* pcm_buf;             // owned
  size_t pcm_buf_size;          // bytes
  AudioSettingsCallback settings_cb;
  PcmFrameCallback frame_cb;
  void* cb_user;
};

// Stores the log and clears everything else; the user sets the callbacks afterwards.
void audio_decoder_init(CoreOpusDecoder* decoder, const Log* log);
void audio_decoder_fini(CoreOpusDecoder* decoder);
// The sink to hand to the session: the decoder as user, its header and frame callbacks.
void audio_decoder_get_sink(CoreOpusDecoder* decoder, AudioSink* sink);

}  // namespace core
