// An audio file in memory, demuxed with libavformat, decoded with libavcodec and converted with
// libswresample to the output's format (48 kHz stereo float), one stretch at a time.
//
// The bytes come from outside the program, so only the demuxers of plain audio files are used
// (WAV, AIFF, MP3, ADTS AAC, MP4/M4A, FLAC, CAF): a playlist, a concatenation script or an image
// sequence is refused, and no demuxer may open another file or address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class AudioClipDecoder {
 public:
  static constexpr int kOutputRate = 48000;

  // The decoder for `bytes`, or nothing when they are no file of an allowed format, hold no audio
  // stream, or the stream's first stretch cannot be decoded.
  static std::unique_ptr<AudioClipDecoder> open(std::vector<std::uint8_t> bytes);

  ~AudioClipDecoder();
  AudioClipDecoder(const AudioClipDecoder&) = delete;
  AudioClipDecoder& operator=(const AudioClipDecoder&) = delete;

  struct Stretch {
    enum class Kind { audio, end, error } kind = Kind::end;
    std::int64_t frames = 0;  // output frames, for audio
    std::string error;        // what failed, for error
  };
  // Decodes and converts the next stretch of the stream.
  Stretch next();
  // The samples of the last audio stretch next() gave (frames x 2 interleaved floats), valid until
  // the next call.
  const float* samples() const;

  // The demuxer's name ("wav", "mov,mp4,m4a,3gp,3g2,mj2", ...).
  std::string formatName() const;

 private:
  struct State;
  explicit AudioClipDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
