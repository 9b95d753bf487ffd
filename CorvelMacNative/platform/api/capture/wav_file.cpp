/*
 * Loads a whole file into memory and walks its RIFF chunks until a data chunk follows a format
 * chunk, copying out the format fields and the sound bytes.
 */
#include "CorvelMacNative/platform/api/capture/wav_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace platform {

namespace {

// Goes from the last byte down so the first ends up lowest: 44 AC reads as 0xAC44, 44100. The
// caller makes sure the bytes exist.
std::uint32_t le(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

std::optional<WavSound> readWavFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  WavSound sound;
  bool haveFormat = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::size_t size = le(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    // Compared with what is left after the header, so a chunk running past the end rejects the
    // file before any of its body is read.
    if (size > bytes.size() - body) return std::nullopt;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      sound.formatTag = static_cast<int>(le(bytes, body, 2));
      sound.channels = static_cast<int>(le(bytes, body + 2, 2));
      sound.sampleRate = static_cast<int>(le(bytes, body + 4, 4));
      sound.bitsPerSample = static_cast<int>(le(bytes, body + 14, 2));
      haveFormat = true;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && haveFormat) {
      sound.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(body),
                        bytes.begin() + static_cast<std::ptrdiff_t>(body + size));
      return sound;
    }
    // Chunks start on even offsets: a body of 5 bytes is followed by one padding byte.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace platform
