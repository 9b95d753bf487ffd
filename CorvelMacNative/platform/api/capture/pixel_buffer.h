// Captured pictures as the capture roles hand them over: a pixel buffer of BGRA rows (blue,
// green, red, alpha in memory, rows from the top down, rows bytesPerRow apart and at least
// 4 x width long), and the sample buffer that carries one through a capture output together
// with its attachments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"

namespace platform {

class PixelBuffer {
 public:
  // A zero-filled buffer; nothing when a side is below 1, the rows are shorter than 4 x width,
  // the size is outside the bitmap limits or the memory cannot be had.
  static std::shared_ptr<PixelBuffer> make(int width, int height, std::size_t bytesPerRow);
  // A buffer that reports its size but has no pixel memory (a base address of null).
  static std::shared_ptr<PixelBuffer> withoutMemory(int width, int height, std::size_t bytesPerRow);
  // A copy of the bitmap with rows bytesPerRow apart (at least 4 x width).
  static std::shared_ptr<PixelBuffer> fromBitmap(const BitmapView& bitmap, std::size_t bytesPerRow);
  // A buffer over pixel memory that `owner` keeps alive (a mapping the pixels were read into), held
  // as long as the buffer is; nothing for a size `make` refuses or null pixels.
  static std::shared_ptr<PixelBuffer> over(int width, int height, std::size_t bytesPerRow,
                                           std::uint8_t* pixels, std::shared_ptr<void> owner);

  // Handed around by pointer only: the pixel address points into the buffer's own memory.
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  // First byte of the top row, or null when the buffer has no memory.
  const std::uint8_t* baseAddress() const { return pixels_; }
  std::uint8_t* mutableBaseAddress() { return pixels_; }
  // The pixels as a bitmap view (pixels null when the buffer has no memory).
  BitmapView view() const { return {width_, height_, bytesPerRow_, baseAddress()}; }

 private:
  PixelBuffer(int width, int height, std::size_t bytesPerRow)
      : width_(width), height_(height), bytesPerRow_(bytesPerRow) {}

  int width_;
  int height_;
  std::size_t bytesPerRow_;
  std::vector<std::uint8_t> bytes_;
  std::shared_ptr<void> owner_;  // keeps memory of someone else's alive
  std::uint8_t* pixels_ = nullptr;
};

// The pixel buffer rendered into a new image of its whole extent, as an image context converts
// one; null when the buffer has no pixel memory or the image cannot be had.
std::shared_ptr<const Bitmap> renderImage(const PixelBuffer& buffer);

using AttachmentValue = std::variant<std::int64_t, double, bool, std::string>;
using AttachmentDictionary = std::map<std::string, AttachmentValue>;

// The key of a screen frame's status in its first sample attachment, and its values.
inline constexpr const char* kStreamFrameInfoStatus = "SCStreamFrameInfoStatus";
enum class FrameStatus : std::int64_t {
  complete = 0,
  idle = 1,
  blank = 2,
  suspended = 3,
  started = 4,
  stopped = 5
};

struct SampleBuffer {
  bool valid = true;
  // The sample attachments array; may be missing.
  std::optional<std::vector<AttachmentDictionary>> sampleAttachments;
  // The picture; may be missing.
  std::shared_ptr<const PixelBuffer> imageBuffer;
  // The sound bytes of an audio sample; may be missing.
  std::shared_ptr<const std::vector<std::uint8_t>> dataBuffer;
};

}  // namespace platform
