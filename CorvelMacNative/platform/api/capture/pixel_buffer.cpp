/*
 * Creates pixel buffers that own zeroed memory, borrow memory kept alive by an owner, or have
 * none, and copies pixels between them and bitmaps. The checked factories return null for a
 * refused size, and the copying functions work row by row because the two sides may have different
 * strides.
 */
#include "CorvelMacNative/platform/api/capture/pixel_buffer.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace platform {

namespace {

bool sizeAllowed(int width, int height, std::size_t bytesPerRow) {
  // The upper bound is tested before the cast to a signed type, where a huge stride could
  // otherwise turn negative.
  return width >= 1 && height >= 1 && bytesPerRow <= static_cast<std::size_t>(kMaxBitmapBytes) &&
         bitmapGeometryAllowed(width, height, static_cast<std::int64_t>(bytesPerRow));
}

}  // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::make(int width, int height, std::size_t bytesPerRow) {
  if (!sizeAllowed(width, height, bytesPerRow)) return nullptr;
  try {
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer(width, height, bytesPerRow));
    buffer->bytes_.assign(bytesPerRow * static_cast<std::size_t>(height), 0);
    // pixels_ points into bytes_, so the vector must not be resized after this.
    buffer->pixels_ = buffer->bytes_.data();
    return buffer;
  } catch (const std::bad_alloc&) {
    // An allocation failure is reported like a refused size, as null instead of an exception.
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

// Takes the geometry unchecked and leaves pixels_ unset by this function.
std::shared_ptr<PixelBuffer> PixelBuffer::withoutMemory(int width, int height, std::size_t bytesPerRow) {
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, bytesPerRow));
}

std::shared_ptr<PixelBuffer> PixelBuffer::fromBitmap(const BitmapView& bitmap, std::size_t bytesPerRow) {
  if (bitmap.pixels == nullptr) return nullptr;
  std::shared_ptr<PixelBuffer> buffer = make(bitmap.width, bitmap.height, bytesPerRow);
  if (!buffer) return nullptr;
  const std::size_t rowBytes = 4 * static_cast<std::size_t>(bitmap.width);
  for (int y = 0; y < bitmap.height; ++y) {
    // Four bytes per pixel are copied: at width 3 and a stride of 16, 12 bytes come from the
    // bitmap and the last 4 stay zero.
    std::memcpy(buffer->pixels_ + static_cast<std::size_t>(y) * bytesPerRow, bitmap.row(y), rowBytes);
  }
  return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::over(int width, int height, std::size_t bytesPerRow,
                                               std::uint8_t* pixels, std::shared_ptr<void> owner) {
  if (!sizeAllowed(width, height, bytesPerRow) || pixels == nullptr) return nullptr;
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer(width, height, bytesPerRow));
  // Holding the owner keeps the borrowed pixels alive as long as the buffer; bytes_ is left
  // unfilled.
  buffer->owner_ = std::move(owner);
  buffer->pixels_ = pixels;
  return buffer;
}

std::shared_ptr<const Bitmap> renderImage(const PixelBuffer& buffer) {
  if (buffer.baseAddress() == nullptr) return nullptr;
  std::optional<Bitmap> image = makeBitmap(buffer.width(), buffer.height());
  if (!image) return nullptr;
  // Copies the image's own row length, so extra padding in the buffer's rows is left behind.
  for (int y = 0; y < image->height; ++y)
    std::memcpy(image->row(y), buffer.view().row(y), image->bytesPerRow());
  return std::make_shared<const Bitmap>(std::move(*image));
}

}  // namespace platform
