#pragma once
// The platform's video decoder, as the bridge's decoder uses it: a format description made from a
// stream's parameter sets, a decompression session per format description, and decoding of one
// access unit at a time in length-prefixed form (each NAL unit behind a 4-byte big-endian length).
//
// Contract of a session:
// - decodeFrame either refuses a sample (negative status, no output) or accepts it; every accepted
//   sample gets exactly one output, in submission order: a picture with status 0, or a failure
//   (a status below 0, or status 0 without a picture when the sample yielded none).
// - Synchronous submissions deliver their output on the calling thread before decodeFrame returns;
//   asynchronous ones on the session's own output thread, possibly after decodeFrame returns.
// - waitForAsynchronousFrames returns once every accepted sample has had its output; invalidate
//   ends the session (later submissions are refused with kDecoderInvalidSession).
// - Outputs are never delivered after invalidate returns or the session is destroyed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "console_link/platform/pixel_buffer.h"

namespace linkplatform {

enum class VideoCodec : uint32_t { H264 = 0, Hevc = 1 };

// Status values of the platform decoder.
inline constexpr int32_t kDecoderOk = 0;
inline constexpr int32_t kDecoderParameterError = -12902;
inline constexpr int32_t kDecoderInvalidSession = -12903;
inline constexpr int32_t kDecoderUnsupportedData = -12906;
inline constexpr int32_t kDecoderBadData = -12909;
inline constexpr int32_t kDecoderMalfunction = -12911;

// Bytes after a sample's end that a backend may read; they must be readable and zero.
inline constexpr size_t kSampleTailPadding = 64;

// A checked, immutable description of one coded format: the codec, its parameter sets (HEVC:
// VPS, SPS, PPS; H.264: SPS, PPS), each one NAL unit without start code, and the picture size
// they describe.
struct VideoFormatDescription {
  VideoCodec codec = VideoCodec::H264;
  std::vector<std::vector<uint8_t>> parameterSets;
  int32_t nalLengthSize = 4;
  int32_t width = 0;
  int32_t height = 0;
};

// One access unit for the decoder. The memory stays the caller's; `release` (when set) is called
// exactly once when the decoder no longer needs it, which may be after decodeFrame returns for an
// asynchronous submission. Without `release` the memory is valid only during decodeFrame.
class EncodedSample {
 public:
  using Release = void (*)(void* context);

  EncodedSample(const uint8_t* data, size_t size, int64_t presentationTime, int32_t timescale,
                Release release = nullptr, void* releaseContext = nullptr)
      : data_(data),
        size_(size),
        presentationTime_(presentationTime),
        timescale_(timescale),
        release_(release),
        releaseContext_(releaseContext) {}
  EncodedSample(EncodedSample&& other) noexcept { *this = std::move(other); }
  EncodedSample& operator=(EncodedSample&& other) noexcept;
  EncodedSample(const EncodedSample&) = delete;
  EncodedSample& operator=(const EncodedSample&) = delete;
  ~EncodedSample() { reset(); }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  int64_t presentationTime() const { return presentationTime_; }
  int32_t timescale() const { return timescale_; }
  bool ownsRelease() const { return release_ != nullptr; }
  // Gives up the memory now (calls release when set).
  void reset();

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int64_t presentationTime_ = 0;
  int32_t timescale_ = 1;
  Release release_ = nullptr;
  void* releaseContext_ = nullptr;
};

// Called once per accepted sample with the submission's frame context. `image` is null on failure.
using DecoderOutputCallback = void (*)(void* sessionContext, void* frameContext, int32_t status,
                                       const PixelBufferRef& image);

struct DecoderSessionOptions {
  uint32_t pixelFormat = kPixelFormat420v;  // destination image format ('420v'; '420f' for full range)
  bool hardwareAcceleration = true;
  bool metalCompatible = true;
  DecoderOutputCallback output = nullptr;
  void* outputContext = nullptr;
};

class DecoderSession {
 public:
  virtual ~DecoderSession() = default;
  // Returns kDecoderOk when the sample was accepted, otherwise a negative status (no output).
  virtual int32_t decodeFrame(EncodedSample sample, bool asynchronous, void* frameContext) = 0;
  virtual void waitForAsynchronousFrames() = 0;
  virtual void invalidate() = 0;
  virtual void setRealTime(bool realTime) = 0;
  virtual void setMaximizePowerEfficiency(bool maximize) = 0;
};

class DecoderBackend {
 public:
  virtual ~DecoderBackend() = default;
  // Null when the parameter sets are incomplete or rejected.
  virtual std::shared_ptr<const VideoFormatDescription> createFormatDescription(
      VideoCodec codec, std::span<const std::span<const uint8_t>> parameterSets) = 0;
  // Null when no session can be made for the format.
  virtual std::unique_ptr<DecoderSession> createSession(std::shared_ptr<const VideoFormatDescription> format,
                                                        const DecoderSessionOptions& options) = 0;
};

// The process's decoder: libavcodec behind this interface.
std::shared_ptr<DecoderBackend> defaultDecoderBackend();

}  // namespace linkplatform
