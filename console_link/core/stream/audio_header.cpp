/*
 * Converts the audio header between its struct and its wire bytes, with load and save using the
 * same offsets so that one reverses the other.
 */
#include "console_link/core/stream/audio_header.h"

namespace core {

namespace {

uint32_t load_u32(const uint8_t* p) {
  // Widening before the shift keeps a high first byte from overflowing int; bytes 00 00 BB 80 give
  // 48000.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void save_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Reads offsets 0 to 13 without a length check, so the caller must supply kAudioHeaderSize bytes.
void audio_header_load(AudioHeader* header, const uint8_t* buf) {
  header->channels = buf[0];
  header->bits = buf[1];
  header->rate = load_u32(buf + 2);
  header->frame_size = load_u32(buf + 6);
  header->unknown = load_u32(buf + 10);
}

void audio_header_save(const AudioHeader* header, uint8_t* buf) {
  buf[0] = header->channels;
  buf[1] = header->bits;
  save_u32(buf + 2, header->rate);
  save_u32(buf + 6, header->frame_size);
  save_u32(buf + 10, header->unknown);
}

void audio_header_set(AudioHeader* header, uint8_t channels, uint8_t bits, uint32_t rate,
                      uint32_t frame_size) {
  header->channels = channels;
  header->bits = bits;
  header->rate = rate;
  header->frame_size = frame_size;
  header->unknown = 1;
}

}  // namespace core
