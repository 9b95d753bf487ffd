#pragma once
// The video frame region: one shared-memory object holding a 16 KiB header and four frame slots,
// written by a frame producer and read by the player in another process. This header is the
// single definition of its layout; every writer and the reader use it.
//
// All header fields are little-endian at fixed offsets. They are accessed only through the
// atomic helpers below (std::atomic_ref on the mapped memory), never as plain fields, because
// another process may store to them at any time.

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace video_region {

static_assert(std::endian::native == std::endian::little, "the region is defined little-endian");

inline constexpr uint32_t kMagic = 0x5456564D;  // "TVVM" read as a big-endian four-character code
inline constexpr uint32_t kVersion = 2;
inline constexpr uint64_t kHeaderSize = 16'384;
inline constexpr int kSlotCount = 4;
inline constexpr uint64_t kSlotSize = 33'177'600;  // 3840 x 2160 x 4: one 4K BGRA frame
inline constexpr uint64_t kRegionSize = kHeaderSize + kSlotCount * kSlotSize;
static_assert(kRegionSize == 132'726'784);

inline constexpr uint64_t kStrideAlignment = 64;  // writers pad every row to this
inline constexpr int64_t kPinValidityMs = 200;    // a pin mask older than this protects nothing
inline constexpr uint32_t kMaxSharpness = 2;

// `VideoSourceMode`: who is writing the region.
enum VideoSourceMode : uint32_t {
  kSourceNone = 0,
  kSourceCamera = 1,   // the capture program's camera stream
  kSourceConsole = 3,  // the console streaming library
};

// `VideoShmSlotFormat::pixelFormat`: 1 is NV12, anything else BGRA (BGRA writers write 0).
inline constexpr uint32_t kPixelFormatBgra = 0;
inline constexpr uint32_t kPixelFormatNv12 = 1;

// `VideoShmSlotFormat::colorFlags` (NV12 only).
inline constexpr uint32_t kColorFullRange = 1u << 0;  // else video range
inline constexpr uint32_t kColorBt601 = 1u << 1;      // else BT.709

inline constexpr uint8_t kWakeByte = 0x01;  // the whole `VideoWakeDatagram`

struct VideoShmSlotGeometry {
  uint32_t width;
  uint32_t height;
  uint32_t bytesPerRow;
};

struct VideoShmSlotFormat {
  uint32_t pixelFormat;
  uint32_t colorFlags;
  uint32_t uvOffset;  // NV12: chroma plane offset from the slot start
  uint32_t uvStride;  // NV12: chroma row stride
};

struct VideoShmHeader {
  uint32_t magic;
  uint32_t version;
  uint64_t publishSeq;  // latest published frame; 0 = none; stored last by every publish
  uint32_t latestSlot;
  uint32_t latestWidth;
  uint32_t latestHeight;
  uint32_t latestBytesPerRow;
  int64_t publishTimeMs;  // wall clock, ms since 1970-01-01 UTC
  uint32_t sourceMode;
  uint32_t requestedSharpness;  // written by the reader only
  VideoShmSlotGeometry slotGeometry[kSlotCount];
  VideoShmSlotFormat slotFormat[kSlotCount];
  uint64_t slotSeq[kSlotCount];  // 0 = never written
  uint32_t readerPinMask;        // written by the reader only
  int32_t writingSlot;           // -1 when no slot is being written
  int64_t pinMaskTimeMs;         // written by the reader only; 0 = never, or cleared
  uint8_t reserved[16'176];
};

static_assert(sizeof(VideoShmHeader) == kHeaderSize);
static_assert(offsetof(VideoShmHeader, publishSeq) == 8);
static_assert(offsetof(VideoShmHeader, latestSlot) == 16);
static_assert(offsetof(VideoShmHeader, latestBytesPerRow) == 28);
static_assert(offsetof(VideoShmHeader, publishTimeMs) == 32);
static_assert(offsetof(VideoShmHeader, sourceMode) == 40);
static_assert(offsetof(VideoShmHeader, requestedSharpness) == 44);
static_assert(offsetof(VideoShmHeader, slotGeometry) == 48);
static_assert(offsetof(VideoShmHeader, slotFormat) == 96);
static_assert(offsetof(VideoShmHeader, slotSeq) == 160);
static_assert(offsetof(VideoShmHeader, readerPinMask) == 192);
static_assert(offsetof(VideoShmHeader, writingSlot) == 196);
static_assert(offsetof(VideoShmHeader, pinMaskTimeMs) == 200);
static_assert(offsetof(VideoShmHeader, reserved) == 208);

// Byte offset of slot i within the region.
constexpr uint64_t slotOffset(int slot) { return kHeaderSize + uint64_t(slot) * kSlotSize; }

inline VideoShmHeader* headerAt(uint8_t* base) { return reinterpret_cast<VideoShmHeader*>(base); }
inline uint8_t* slotAt(uint8_t* base, int slot) { return base + slotOffset(slot); }

// Atomic access to a header field in shared memory. "Relaxed" is the plain load or store of the
// protocol; ordering comes from the fences and the release/acquire pairs named at each use.
template <typename T>
T load(T& field, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<T>(field).load(order);
}
template <typename T>
void store(T& field, T value, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(field).store(value, order);
}

// Wall-clock milliseconds since 1970-01-01 UTC, truncated toward zero: the region's time base.
inline int64_t wallClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The full two-way barrier between groups of header and slot accesses.
inline void fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Frame layout as writers store it: strides padded to 64 bytes, the NV12 chroma plane right after
// the luma plane. All arithmetic in 64 bits; `fits` is false for a frame larger than a slot.
struct SlotLayout {
  uint64_t bytesPerRow = 0;     // BGRA stride, or NV12 luma stride
  uint64_t uvOffset = 0;        // NV12 only
  uint64_t uvStride = 0;        // NV12 only
  uint64_t chromaRows = 0;      // NV12 only: (height + 1) / 2
  uint64_t chromaRowBytes = 0;  // NV12 only: the width rounded up to an even number of bytes
  uint64_t totalBytes = 0;
  bool fits = false;
};

constexpr uint64_t alignStride(uint64_t rowBytes) {
  return (rowBytes + kStrideAlignment - 1) / kStrideAlignment * kStrideAlignment;
}

constexpr SlotLayout bgraLayout(uint64_t width, uint64_t height) {
  SlotLayout layout;
  if (width == 0 || height == 0 || width > kSlotSize || height > kSlotSize) return layout;
  layout.bytesPerRow = alignStride(4 * width);
  layout.totalBytes = layout.bytesPerRow * height;
  layout.fits = layout.totalBytes <= kSlotSize;
  return layout;
}

constexpr SlotLayout nv12Layout(uint64_t width, uint64_t height) {
  SlotLayout layout;
  if (width == 0 || height == 0 || width > kSlotSize || height > kSlotSize) return layout;
  layout.bytesPerRow = alignStride(width);
  layout.uvStride = layout.bytesPerRow;
  layout.uvOffset = layout.bytesPerRow * height;
  layout.chromaRows = (height + 1) / 2;
  layout.chromaRowBytes = (width + 1) / 2 * 2;
  layout.totalBytes = layout.uvOffset + layout.uvStride * layout.chromaRows;
  layout.fits = layout.totalBytes <= kSlotSize;
  return layout;
}

}  // namespace video_region
