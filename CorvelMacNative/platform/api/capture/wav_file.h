// Reading the sound of a WAV file for the stand-in audio sources: its format and the bytes of its
// data chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct WavSound {
  int formatTag = 0;  // 1 integer PCM, 3 IEEE float
  int channels = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;
  std::vector<std::uint8_t> data;
};

// Nothing when the file cannot be read or is not a RIFF WAVE with a format and a data chunk.
std::optional<WavSound> readWavFile(const std::string& path);

}  // namespace platform
