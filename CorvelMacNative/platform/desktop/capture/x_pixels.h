// Reading pixels of an X drawable into BGRA: through a shared-memory image where the server
// offers MIT-SHM, else through an ordinary image request.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <memory>
#include <vector>

#include "CorvelMacNative/platform/api/capture/pixel_buffer.h"

namespace platform::desktop {

class XPixelReader {
 public:
  explicit XPixelReader(::Display* display);
  ~XPixelReader();
  XPixelReader(const XPixelReader&) = delete;
  XPixelReader& operator=(const XPixelReader&) = delete;

  // The drawable's pixels at (x, y), width x height, as opaque BGRA (alpha kept for 32-bit
  // drawables); null when the drawable is gone or the read fails. The buffer is one of a few the
  // reader fills again once no one else holds it.
  std::shared_ptr<PixelBuffer> read(Drawable drawable, Visual* visual, int depth, int x, int y, int width,
                                    int height);
  // Into an existing buffer at (toX, toY), clipped to it.
  bool readInto(Drawable drawable, Visual* visual, int depth, int width, int height, PixelBuffer& target,
                int toX, int toY);

 private:
  XImage* image(Drawable drawable, Visual* visual, int depth, int x, int y, int width, int height);
  void release();

  ::Display* display_;
  bool shm_ = false;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  int width_ = 0, height_ = 0, depth_ = 0;
  Visual* visual_ = nullptr;
  XImage* plain_ = nullptr;
  static constexpr std::size_t kPoolSize = 6;
  std::vector<std::shared_ptr<PixelBuffer>> pool_;
};

}  // namespace platform::desktop
