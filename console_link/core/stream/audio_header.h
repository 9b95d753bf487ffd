// The stream's audio format and its 14-byte big-endian wire form (stream info, microphone
// announcement).
#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

struct AudioHeader {
  uint8_t channels;
  uint8_t bits;
  uint32_t rate;        // samples per second
  uint32_t frame_size;  // samples per channel in one encoded frame
  uint32_t unknown;
};

inline constexpr size_t kAudioHeaderSize = 14;

void audio_header_load(AudioHeader* header, const uint8_t* buf);
void audio_header_save(const AudioHeader* header, uint8_t* buf);
// Fills the record; `unknown` is 1.
void audio_header_set(AudioHeader* header, uint8_t channels, uint8_t bits, uint32_t rate,
                      uint32_t frame_size);

}  // namespace core
