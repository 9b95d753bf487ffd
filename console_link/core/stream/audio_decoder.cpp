/*
 * Turns a stream header into an Opus decoder plus a PCM buffer, then runs each incoming frame
 * through both. The two sink callbacks share one CoreOpusDecoder, passed as the user pointer. A
 * header must succeed before frames are decoded; until then, and after a failed header, frames are
 * logged and dropped. Init comes before the sink is used, and fini releases what the callbacks
 * allocated.
 */
#include "console_link/core/stream/audio_decoder.h"

#include <opus.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace core {

namespace {

// Clearing the pointer makes a repeated call harmless and tells on_frame that there is no decoder.
void destroy_opus(CoreOpusDecoder* decoder) {
  if (decoder->opus_decoder) opus_decoder_destroy(decoder->opus_decoder);
  decoder->opus_decoder = nullptr;
}

// What one decode may write per channel: the header's frame size, never more than Opus's longest.
int max_frame_samples(const AudioHeader& header) {
  return static_cast<int>(std::min(header.frame_size, kOpusMaxFrameSize));
}

void on_header(const AudioHeader* header, void* user) {
  auto* decoder = static_cast<CoreOpusDecoder*>(user);
  decoder->audio_header = *header;
  destroy_opus(decoder);

  int err = OPUS_BAD_ARG;
  // A larger rate would not fit opus_int32; skipping creation leaves err at OPUS_BAD_ARG, so the
  // check below reports it.
  if (header->rate <= INT32_MAX)
    decoder->opus_decoder =
        opus_decoder_create(static_cast<opus_int32>(header->rate), header->channels, &err);
  if (err != OPUS_OK || !decoder->opus_decoder) {
    decoder->opus_decoder = nullptr;
    log_printf(decoder->log, kLogError, "CoreOpusDecoder failed to initialize opus decoder: %s",
               opus_strerror(err));
    return;
  }
  log_printf(decoder->log, kLogInfo, "CoreOpusDecoder initialized");

  // Bytes for one frame of all channels, 2 per sample: 480 samples in stereo give 480 * 2 * 2 =
  // 1920.
  const size_t size = uint64_t{static_cast<uint32_t>(max_frame_samples(*header))} * header->channels * 2;
  if (!decoder->pcm_buf || size != decoder->pcm_buf_size) {
    // At least 1 byte is requested, since realloc with size 0 may return null and look like a
    // failure.
    auto* buf = static_cast<int16_t*>(realloc(decoder->pcm_buf, std::max<size_t>(size, 1)));
    if (!buf) {
      // A failed realloc leaves the old block allocated, so it is freed here.
      free(decoder->pcm_buf);
      decoder->pcm_buf = nullptr;
      log_printf(decoder->log, kLogError, "CoreOpusDecoder failed to alloc pcm buffer");
      // Without a decoder, on_frame returns before it could use the null buffer.
      destroy_opus(decoder);
      decoder->pcm_buf_size = 0;
      return;
    }
    decoder->pcm_buf = buf;
  }
  decoder->pcm_buf_size = size;
  if (decoder->settings_cb) decoder->settings_cb(header->channels, header->rate, decoder->cb_user);
}

void on_frame(const uint8_t* buf, size_t size, void* user) {
  auto* decoder = static_cast<CoreOpusDecoder*>(user);
  if (!decoder->opus_decoder) {
    log_printf(decoder->log, kLogError, "Received audio frame, but opus decoder is not initialized");
    return;
  }
  // No data conceals a lost frame.
  const int samples = opus_decode(decoder->opus_decoder, size > 0 ? buf : nullptr,
                                  static_cast<opus_int32>(std::min<size_t>(size, INT32_MAX)),
                                  decoder->pcm_buf, max_frame_samples(decoder->audio_header), 0);
  if (samples < 1) {
    log_printf(decoder->log, kLogError, "Decoding audio frame with opus failed: %s", opus_strerror(samples));
    return;
  }
  if (decoder->frame_cb) decoder->frame_cb(decoder->pcm_buf, static_cast<size_t>(samples), decoder->cb_user);
}

}  // namespace

void audio_decoder_init(CoreOpusDecoder* decoder, const Log* log) {
  *decoder = CoreOpusDecoder{};
  decoder->log = log;
}

void audio_decoder_fini(CoreOpusDecoder* decoder) {
  free(decoder->pcm_buf);
  decoder->pcm_buf = nullptr;
  decoder->pcm_buf_size = 0;
  destroy_opus(decoder);
}

// The sink keeps the decoder's address, so the decoder must stay in place while the sink is in
// use.
void audio_decoder_get_sink(CoreOpusDecoder* decoder, AudioSink* sink) {
  sink->user = decoder;
  sink->header_cb = on_header;
  sink->frame_cb = on_frame;
}

}  // namespace core
