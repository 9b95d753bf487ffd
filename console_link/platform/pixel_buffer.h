#pragma once
// A frame of decoded or captured pixels in memory: the stand-in for the platform's pixel buffer.
// Formats: '420v' and '420f' (NV12, bi-planar: a luma plane and an interleaved Cb/Cr plane at half
// resolution, video or full range) and 'BGRA' (one plane of 4-byte pixels). Each plane has its own
// base address, size and row stride. Buffers are shared by reference count (`PixelBufferRef`:
// retain by copying, release by dropping) and may carry a YCbCr matrix attachment.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace linkplatform {

// Packs a four-character code the way the platform does ("420v" -> 0x34323076).
constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

inline constexpr uint32_t kPixelFormat420v = fourCharCode("420v");  // NV12, video range
inline constexpr uint32_t kPixelFormat420f = fourCharCode("420f");  // NV12, full range
inline constexpr uint32_t kPixelFormatBGRA = fourCharCode("BGRA");

// One plane as seen by a reader: `width` and `height` in samples of that plane (the NV12 chroma
// plane has (width + 1) / 2 Cb/Cr pairs per row and (height + 1) / 2 rows).
struct PixelBufferPlane {
  uint8_t* base = nullptr;
  size_t width = 0;
  size_t height = 0;
  size_t bytesPerRow = 0;
};

// Values of the YCbCr matrix attachment, the platform's constant strings.
inline constexpr std::string_view kYCbCrMatrix_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr std::string_view kYCbCrMatrix_ITU_R_601_4 = "ITU_R_601_4";
inline constexpr std::string_view kYCbCrMatrix_SMPTE_240M_1995 = "SMPTE_240M_1995";
inline constexpr std::string_view kYCbCrMatrix_ITU_R_2020 = "ITU_R_2020";

enum class PixelBufferLockFlags : uint32_t { ReadWrite = 0, ReadOnly = 1 };

class PixelBuffer {
 public:
  // Allocates a zeroed buffer whose row strides are rounded up to `rowAlignment` bytes (a power
  // of two). Null for an unknown format, a zero or oversized dimension, or a bad alignment.
  static std::unique_ptr<PixelBuffer> create(size_t width, size_t height, uint32_t pixelFormat,
                                             size_t rowAlignment = 64);

  // Describes memory owned by the caller, which must outlive the buffer. `planes` holds two
  // planes for the NV12 formats and one for 'BGRA'; addresses and strides are taken as given
  // (a consumer checks them). Null for an unknown format or the wrong number of planes.
  static std::unique_ptr<PixelBuffer> wrap(size_t width, size_t height, uint32_t pixelFormat,
                                           std::span<const PixelBufferPlane> planes);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  uint32_t pixelFormat() const { return pixelFormat_; }

  // Planar formats report their planes; a packed format ('BGRA') reports 0 planes and is read
  // through baseAddress() and bytesPerRow().
  bool isPlanar() const { return pixelFormat_ != kPixelFormatBGRA; }
  size_t planeCount() const { return isPlanar() ? planes_.size() : 0; }
  uint8_t* baseAddressOfPlane(size_t plane) const;  // null for a missing plane
  size_t bytesPerRowOfPlane(size_t plane) const;    // 0 for a missing plane
  size_t widthOfPlane(size_t plane) const;
  size_t heightOfPlane(size_t plane) const;
  uint8_t* baseAddress() const;  // first plane's address
  size_t bytesPerRow() const;    // first plane's stride

  // Pixel memory may be read or written only between a successful lock and its unlock.
  // Locks nest; every successful lock needs one unlock with the same flags.
  bool lockBaseAddress(PixelBufferLockFlags flags);
  void unlockBaseAddress(PixelBufferLockFlags flags);
  int lockCount() const { return lockCount_.load(std::memory_order_relaxed); }

  // Makes every following lock fail (as the platform's does for memory it cannot map), or succeed
  // again. For tests of the readers' failure paths.
  void setLocksFail(bool fail) { locksFail_.store(fail, std::memory_order_relaxed); }

  // The YCbCr matrix attachment: absent, or one of the kYCbCrMatrix_ strings (or any other text).
  // Set by the producer before the buffer is handed on; read-only afterwards.
  void setYCbCrMatrix(std::optional<std::string> matrix) { yCbCrMatrix_ = std::move(matrix); }
  const std::optional<std::string>& yCbCrMatrix() const { return yCbCrMatrix_; }

 private:
  PixelBuffer(size_t width, size_t height, uint32_t pixelFormat)
      : width_(width), height_(height), pixelFormat_(pixelFormat) {}

  size_t width_;
  size_t height_;
  uint32_t pixelFormat_;
  std::vector<PixelBufferPlane> planes_;
  std::unique_ptr<uint8_t[]> storage_;  // owned pixels (create); empty for wrap
  std::atomic<int> lockCount_ = 0;
  std::atomic<bool> locksFail_ = false;
  std::optional<std::string> yCbCrMatrix_;
};

// A counted reference to a pixel buffer: copying retains, dropping releases, the last release
// frees the buffer (or hands it back to its pool).
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// True for the two NV12 four-character codes.
constexpr bool isNv12PixelFormat(uint32_t pixelFormat) {
  return pixelFormat == kPixelFormat420v || pixelFormat == kPixelFormat420f;
}

}  // namespace linkplatform
