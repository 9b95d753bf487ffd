// Reading pixels of an X drawable into BGRA: straight into shared memory that the server fills
// where it offers MIT-SHM, handed on without a copy; else through an ordinary image request.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <vector>

#include "CorvelMacNative/platform/api/capture/pixel_buffer.h"

namespace platform::desktop {

// Sets the top (alpha) byte of every pixel of the buffer to 0xff, in place.
void makeOpaque(PixelBuffer& buffer);

class XPixelReader {
 public:
  explicit XPixelReader(::Display* display);
  ~XPixelReader();
  XPixelReader(const XPixelReader&) = delete;
  XPixelReader& operator=(const XPixelReader&) = delete;

  // The drawable's pixels at (x, y), width x height, as opaque BGRA (alpha kept for 32-bit
  // drawables); null when the drawable is gone or the read fails. With MIT-SHM the buffer is the
  // shared memory the server wrote: one of a few the reader fills again only once no one else
  // holds it, readable for as long as it is held (also after the reader has gone). With `opaque`
  // false the top byte of a drawable of another depth is left as the server wrote it, for the
  // caller to pass the buffer through makeOpaque later (on another thread, while the next picture
  // is read).
  std::shared_ptr<PixelBuffer> read(Drawable drawable, Visual* visual, int depth, int x, int y, int width,
                                    int height, bool opaque = true);
  // The drawable's pixels at (x, y), width x height, into the same place of `target` (which holds
  // that part), made opaque as `read` does; false when the read fails.
  bool readPart(Drawable drawable, Visual* visual, int depth, int x, int y, int width, int height,
                PixelBuffer& target);

 private:
  struct Segment;

  Segment* freeSegment(Visual* visual, int depth, int width, int height);
  std::shared_ptr<PixelBuffer> readPlain(Drawable drawable, int depth, int x, int y, int width, int height);

  ::Display* display_;
  bool shm_ = false;
  static constexpr std::size_t kPoolSize = 6;
  std::vector<std::unique_ptr<Segment>> pool_;
  std::unique_ptr<Segment> part_;  // readPart's, never handed out
};

}  // namespace platform::desktop
