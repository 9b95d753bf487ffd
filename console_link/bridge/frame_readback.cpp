/*
 * Turns a decoded picture, or a rectangle of one, into BGRA rows in memory the caller owns. Both
 * entry points check sizes first, then hold a ReadLock while they look at plane addresses and
 * copy, because the base pointers are used only under that lock. The pixel format then picks the
 * path: BGRA rows are copied, NV12 goes through convertNv12ToBgra with the picture's colour flags,
 * and other formats yield kReadbackNothing.
 */
#include "console_link/bridge/frame_readback.h"

#include <cstring>
#include <limits>
#include <new>

#include "console_link/bridge/picture_color_flags.h"
#include "console_link/platform/nv12_to_bgra.h"

namespace bridge {

namespace {

using linkplatform::PixelBuffer;
using linkplatform::PixelBufferLockFlags;

// Largest picture side that keeps 4 x width inside a signed 32-bit row-bytes value.
constexpr size_t kMaxSide = size_t(std::numeric_limits<int32_t>::max()) / 4;

// Holds the read lock for one read of a picture's memory.
class ReadLock {
 public:
  // Locking needs a non-const picture, hence the cast; the ReadOnly flag must be the same in the
  // lock and the unlock.
  explicit ReadLock(const PixelBuffer& picture)
      : picture_(const_cast<PixelBuffer&>(picture)),
        locked_(picture_.lockBaseAddress(PixelBufferLockFlags::ReadOnly)) {}
  ~ReadLock() {
    if (locked_) picture_.unlockBaseAddress(PixelBufferLockFlags::ReadOnly);
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
  bool locked() const { return locked_; }

 private:
  // Must stay declared before locked_: members are initialised in this order, and locked_ is set
  // by a call through picture_.
  PixelBuffer& picture_;
  bool locked_;
};

// The NV12 planes of a picture when they cover the whole picture: a luma plane of at least
// width x height samples and (height + 1) / 2 rows of (width + 1) / 2 Cb/Cr pairs.
bool nv12Planes(const PixelBuffer& picture, linkplatform::Nv12Source& source) {
  const size_t w = picture.width();
  const size_t h = picture.height();
  if (picture.planeCount() != 2) return false;
  source = {picture.baseAddressOfPlane(0), picture.bytesPerRowOfPlane(0), picture.baseAddressOfPlane(1),
            picture.bytesPerRowOfPlane(1)};
  // An odd width still needs a whole last Cb/Cr pair: a width of 5 takes 3 pairs, so a chroma row
  // must hold 6 bytes.
  return source.luma && source.chroma && source.lumaStride >= w &&
         source.chromaStride >= ((w + 1) & ~size_t(1)) && picture.heightOfPlane(0) >= h &&
         picture.heightOfPlane(1) >= (h + 1) / 2;
}

bool bgraPlane(const PixelBuffer& picture, const uint8_t*& base, size_t& stride) {
  base = picture.baseAddress();
  stride = picture.bytesPerRow();
  return base && stride >= 4 * picture.width() && picture.heightOfPlane(0) >= picture.height();
}

}  // namespace

int32_t copyPixelBufferToBgra(const PixelBuffer* picture, uint8_t* destination, int32_t rowBytes,
                              int32_t* width, int32_t* height) {
  if (!picture) return kReadbackNothing;
  const size_t w = picture->width();
  const size_t h = picture->height();
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) return kReadbackNothing;
  // Reported before the destination is checked, so a caller refused with kReadbackTooSmall already
  // knows the size it needs. A later lock or plane failure leaves these values written too.
  if (width) *width = int32_t(w);
  if (height) *height = int32_t(h);
  if (!destination) return kReadbackCopied;
  // Compared in 64 bits, which also refuses a negative rowBytes before the cast to size_t could
  // turn it into a huge stride.
  if (int64_t(rowBytes) < 4 * int64_t(w)) return kReadbackTooSmall;
  const auto dstRowBytes = size_t(rowBytes);

  ReadLock lock(*picture);
  if (!lock.locked()) return kReadbackNothing;
  if (linkplatform::isNv12PixelFormat(picture->pixelFormat())) {
    linkplatform::Nv12Source source;
    if (!nv12Planes(*picture, source)) return kReadbackNothing;
    const int result =
        linkplatform::convertNv12ToBgra(source, destination, dstRowBytes, w, h, pictureColorFlags(*picture));
    return result == 0 ? kReadbackCopied : kReadbackConversionFailed;
  }
  if (picture->pixelFormat() == linkplatform::kPixelFormatBGRA) {
    const uint8_t* base = nullptr;
    size_t stride = 0;
    if (!bgraPlane(*picture, base, stride)) return kReadbackNothing;
    // One copy is possible only when neither side pads its rows; otherwise each row is copied
    // alone and the destination's padding stays untouched.
    if (dstRowBytes == 4 * w && stride == 4 * w) {
      std::memcpy(destination, base, 4 * w * h);
    } else {
      for (size_t row = 0; row < h; ++row)
        std::memcpy(destination + row * dstRowBytes, base + row * stride, 4 * w);
    }
    return kReadbackCopied;
  }
  return kReadbackNothing;
}

int32_t copyPixelBufferRectToBgra(const PixelBuffer& picture, const PictureRect& rect, uint8_t* destination,
                                  std::vector<uint8_t>& scratch) {
  const size_t W = picture.width();
  const size_t H = picture.height();
  if (!destination || rect.width < 1 || rect.height < 1 || W > kMaxSide || H > kMaxSide)
    return kReadbackNothing;
  // The origin is tested first so that the unsigned subtractions cannot wrap; comparing against
  // the remainder also avoids overflow in x + width.
  if (rect.x >= W || rect.y >= H || rect.width > W - rect.x || rect.height > H - rect.y)
    return kReadbackNothing;
  const size_t outRowBytes = 4 * rect.width;

  ReadLock lock(picture);
  if (!lock.locked()) return kReadbackNothing;
  if (picture.pixelFormat() == linkplatform::kPixelFormatBGRA) {
    const uint8_t* base = nullptr;
    size_t stride = 0;
    if (!bgraPlane(picture, base, stride)) return kReadbackNothing;
    for (size_t row = 0; row < rect.height; ++row) {
      std::memcpy(destination + row * outRowBytes, base + (rect.y + row) * stride + 4 * rect.x, outRowBytes);
    }
    return kReadbackCopied;
  }
  linkplatform::Nv12Source source;
  if (!linkplatform::isNv12PixelFormat(picture.pixelFormat()) || !nv12Planes(picture, source))
    return kReadbackNothing;

  // Chroma pairs start at even coordinates: convert from the even corner at or before the
  // rectangle, an even size that covers it (cut at the picture's edge).
  const size_t oddX = rect.x & 1;
  const size_t oddY = rect.y & 1;
  const size_t x0 = rect.x - oddX;
  const size_t y0 = rect.y - oddY;
  // For x = 3 and width = 5, oddX is 1 and x0 is 2, so u = (5 + 1 + 1) & ~1 = 6: columns 2 to 7
  // cover the wanted 3 to 7. In a picture 7 wide, x = 3 and width = 4 would also give 6, but the
  // edge cuts it to 5.
  const size_t u = std::min((rect.width + oddX + 1) & ~size_t(1), W - x0);
  const size_t v = std::min((rect.height + oddY + 1) & ~size_t(1), H - y0);
  if (u < 1 || v < 1) return kReadbackNothing;
  linkplatform::Nv12Source area = source;
  area.luma += y0 * source.lumaStride + x0;
  // Chroma has half the rows, but a two-byte pair spans two columns, so the byte offset within a
  // row equals the even x0.
  area.chroma += (y0 / 2) * source.chromaStride + x0;
  const int32_t colorFlags = pictureColorFlags(picture);

  // The scratch detour is needed only when the converted area exceeds the rectangle. An odd width
  // that ends at the picture's edge from an even x gives u == rect.width and can still be written
  // directly.
  if (oddX || oddY || u != rect.width || v != rect.height) {
    const size_t scratchRowBytes = 4 * u;
    try {
      if (scratch.size() < scratchRowBytes * v) scratch.resize(scratchRowBytes * v);
    } catch (const std::bad_alloc&) {
      return kReadbackNothing;
    }
    if (linkplatform::convertNv12ToBgra(area, scratch.data(), scratchRowBytes, u, v, colorFlags) != 0) {
      return kReadbackConversionFailed;
    }
    // Skips the extra leading row and pixel that the even corner brought in; scratch rows are 4 *
    // u apart, whatever size the buffer has grown to.
    for (size_t row = 0; row < rect.height; ++row) {
      std::memcpy(destination + row * outRowBytes, scratch.data() + (row + oddY) * scratchRowBytes + 4 * oddX,
                  outRowBytes);
    }
    return kReadbackCopied;
  }
  return linkplatform::convertNv12ToBgra(area, destination, outRowBytes, rect.width, rect.height,
                                         colorFlags) == 0
             ? kReadbackCopied
             : kReadbackConversionFailed;
}

}  // namespace bridge
