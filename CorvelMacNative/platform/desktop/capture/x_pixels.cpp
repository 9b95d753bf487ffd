#include "CorvelMacNative/platform/desktop/capture/x_pixels.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

namespace platform::desktop {

namespace {

// One row of 32-bit pixels; depth-24 pixels leave the top byte undefined, so it is set opaque.
void copyRow(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, bool opaque) {
  if (!opaque) {
    std::memcpy(out, in, pixels * 4);
    return;
  }
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t value;
    std::memcpy(&value, in + 4 * i, 4);
    value |= 0xff000000u;
    std::memcpy(out + 4 * i, &value, 4);
  }
}

}  // namespace

XPixelReader::XPixelReader(::Display* display) : display_(display) {
  shm_ = XShmQueryExtension(display) != 0;
}

XPixelReader::~XPixelReader() { release(); }

void XPixelReader::release() {
  if (image_ != nullptr) {
    XShmDetach(display_, &segment_);
    XSync(display_, False);
    XDestroyImage(image_);
    shmdt(segment_.shmaddr);
    image_ = nullptr;
  }
  if (plain_ != nullptr) {
    XDestroyImage(plain_);
    plain_ = nullptr;
  }
}

XImage* XPixelReader::image(Drawable drawable, Visual* visual, int depth, int x, int y, int width,
                            int height) {
  if (plain_ != nullptr) {
    XDestroyImage(plain_);
    plain_ = nullptr;
  }
  if (shm_) {
    if (image_ == nullptr || width != width_ || height != height_ || depth != depth_ || visual != visual_) {
      release();
      image_ = XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment_,
                               static_cast<unsigned>(width), static_cast<unsigned>(height));
      if (image_ != nullptr) {
        segment_.shmid =
            shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
        segment_.shmaddr =
            segment_.shmid >= 0 ? static_cast<char*>(shmat(segment_.shmid, nullptr, 0)) : nullptr;
        // Marked for removal at once: it goes when both sides have let go, even after a crash.
        if (segment_.shmid >= 0) shmctl(segment_.shmid, IPC_RMID, nullptr);
        if (segment_.shmaddr == reinterpret_cast<char*>(-1) || segment_.shmaddr == nullptr) {
          XDestroyImage(image_);
          image_ = nullptr;
          shm_ = false;
        } else {
          image_->data = segment_.shmaddr;
          segment_.readOnly = False;
          XShmAttach(display_, &segment_);
          width_ = width, height_ = height, depth_ = depth, visual_ = visual;
        }
      } else {
        shm_ = false;
      }
    }
    if (image_ != nullptr)
      return XShmGetImage(display_, drawable, image_, x, y, AllPlanes) ? image_ : nullptr;
  }
  plain_ = XGetImage(display_, drawable, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                     AllPlanes, ZPixmap);
  return plain_;
}

bool XPixelReader::readInto(Drawable drawable, Visual* visual, int depth, int width, int height,
                            PixelBuffer& target, int toX, int toY) {
  // The part of the drawable that lands inside the target.
  const int fromX = std::max(0, -toX), fromY = std::max(0, -toY);
  const int right = std::min(width, target.width() - toX), bottom = std::min(height, target.height() - toY);
  if (right <= fromX || bottom <= fromY) return true;
  XImage* picture = image(drawable, visual, depth, fromX, fromY, right - fromX, bottom - fromY);
  if (picture == nullptr || picture->bits_per_pixel != 32) return false;
  const bool opaque = depth != 32;
  for (int row = 0; row < bottom - fromY; ++row) {
    std::uint8_t* out = target.mutableBaseAddress() +
                        static_cast<std::size_t>(toY + fromY + row) * target.bytesPerRow() +
                        static_cast<std::size_t>(toX + fromX) * 4;
    const auto* in = reinterpret_cast<const std::uint8_t*>(picture->data) +
                     static_cast<std::size_t>(row) * static_cast<std::size_t>(picture->bytes_per_line);
    copyRow(out, in, static_cast<std::size_t>(right - fromX), opaque);
  }
  return true;
}

std::shared_ptr<PixelBuffer> XPixelReader::read(Drawable drawable, Visual* visual, int depth, int x, int y,
                                                int width, int height) {
  // A buffer no one holds any more is filled again: a fresh one would cost its pages each time.
  std::shared_ptr<PixelBuffer> buffer;
  for (const std::shared_ptr<PixelBuffer>& pooled : pool_) {
    if (pooled.use_count() == 1 && pooled->width() == width && pooled->height() == height) {
      buffer = pooled;
      break;
    }
  }
  if (!buffer) {
    buffer = PixelBuffer::make(width, height, 4 * static_cast<std::size_t>(width));
    if (!buffer) return nullptr;
    if (pool_.size() >= kPoolSize) pool_.erase(pool_.begin());
    pool_.push_back(buffer);
  }
  XImage* picture = image(drawable, visual, depth, x, y, width, height);
  if (picture == nullptr || picture->bits_per_pixel != 32) return nullptr;
  const bool opaque = depth != 32;
  for (int row = 0; row < height; ++row) {
    copyRow(buffer->mutableBaseAddress() + static_cast<std::size_t>(row) * buffer->bytesPerRow(),
            reinterpret_cast<const std::uint8_t*>(picture->data) +
                static_cast<std::size_t>(row) * static_cast<std::size_t>(picture->bytes_per_line),
            static_cast<std::size_t>(width), opaque);
  }
  return buffer;
}

}  // namespace platform::desktop
