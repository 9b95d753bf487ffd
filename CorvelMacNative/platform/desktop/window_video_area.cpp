/*
 * Puts video pictures into a rectangle of an X window and repaints the last one on request. place
 * sets the rectangle and the layers above it; present then sends each picture through showLocked,
 * which crops, blends and hands it to the presenter. paint draws the same picture again through
 * Cairo from latest_. One mutex guards all of this state, so a placement cannot change while a
 * picture is being composed.
 */
#include "CorvelMacNative/platform/desktop/window_video_area.h"

#include <cairo.h>

#include <algorithm>
#include <utility>

#include "CorvelMacNative/platform/desktop/x11_shm_presenter.h"

namespace platform::desktop {

namespace {

// Looks at the alpha byte, the fourth of each BGRA pixel, and stops at the first that is not zero;
// an empty bitmap gives false.
bool anyDrawn(const Bitmap& bitmap) {
  for (std::size_t i = 3; i < bitmap.pixels.size(); i += 4) {
    if (bitmap.pixels[i] != 0) return true;
  }
  return false;
}

// A Cairo image over the bitmap's pixels (premultiplied BGRA is Cairo's ARGB32 here).
cairo_surface_t* surfaceOver(const Bitmap& bitmap) {
  // Cairo borrows the pixels without copying, so the bitmap must outlive the surface. The
  // const_cast is only for Cairo's signature; the surfaces serve as sources here.
  return cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(bitmap.pixels.data()),
                                             CAIRO_FORMAT_ARGB32, bitmap.width, bitmap.height,
                                             static_cast<int>(bitmap.bytesPerRow()));
}

}  // namespace

WindowVideoArea::WindowVideoArea(std::string displayName) : displayName_(std::move(displayName)) {}

// Defined here because the header only forward-declares X11ShmPresenter, and unique_ptr needs the
// full type to delete it.
WindowVideoArea::~WindowVideoArea() = default;

void WindowVideoArea::place(Placement placement, const std::shared_ptr<const Bitmap>& current) {
  std::lock_guard lock(mutex_);
  placed_ = placement.xWindow != 0 && placement.width > 0 && placement.height > 0;
  // Must run before the move below empties `placement`. The size match also lets showLocked read
  // rows of `above` without further bounds checks.
  aboveDraws_ = placement.above.width == placement.width && placement.above.height == placement.height &&
                anyDrawn(placement.above);
  placement_ = std::move(placement);
  if (placed_ && current) showLocked(current);
}

void WindowVideoArea::clear() {
  std::lock_guard lock(mutex_);
  placed_ = false;
  latest_.reset();
}

void WindowVideoArea::present(const std::shared_ptr<const Bitmap>& picture) {
  std::lock_guard lock(mutex_);
  if (placed_ && picture) showLocked(picture);
}

void WindowVideoArea::showLocked(const std::shared_ptr<const Bitmap>& picture) {
  // Stored before anything can fail, so paint has the picture even if the presenter could not show
  // it.
  latest_ = picture;
  // Crops, never scales: a 1920x1080 picture in a 1280x720 area shows its top left 1280x720.
  const int width = std::min(picture->width, placement_.width);
  const int height = std::min(picture->height, placement_.height);
  if (width < 1 || height < 1) return;
  BitmapView view{width, height, picture->bytesPerRow(), picture->pixels.data()};
  if (aboveDraws_) {
    // The layers above, blended over the video (premultiplied: out = above + video x (1 - a)).
    composed_.width = width;
    composed_.height = height;
    composed_.pixels.resize(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* under = picture->row(y);
      const std::uint8_t* over = placement_.above.row(y);
      std::uint8_t* out = composed_.row(y);
      for (int i = 0; i < width * 4; i += 4) {
        // With over 64, its alpha 128 and under 200, keep is 127 and the result 64 + (25400 + 127)
        // / 255 = 164; the 127 rounds to nearest. Premultiplied colour never exceeds its alpha, so
        // the sum fits a byte.
        const unsigned keep = 255u - over[i + 3];
        for (int c = 0; c < 4; ++c)
          out[i + c] = std::uint8_t(over[i + c] + (under[i + c] * keep + 127) / 255);
      }
    }
    view = {width, height, composed_.bytesPerRow(), composed_.pixels.data()};
  }
  // The presenter is kept while the X window stays the same; after a failed open the next picture
  // tries again.
  if (!presenter_ || presenterWindow_ != placement_.xWindow) {
    presenter_ = X11ShmPresenter::open(displayName_, placement_.xWindow);
    presenterWindow_ = placement_.xWindow;
  }
  if (presenter_ && presenter_->present(view, placement_.x, placement_.y)) ++shown_;
}

void WindowVideoArea::paint(void* context) {
  std::lock_guard lock(mutex_);
  if (!placed_ || !latest_) return;
  auto* cairo = static_cast<cairo_t*>(context);
  cairo_save(cairo);
  cairo_rectangle(cairo, placement_.x, placement_.y, placement_.width, placement_.height);
  // The SOURCE operator also clears where the picture does not reach, so without the clip it would
  // wipe the rest of the window.
  cairo_clip(cairo);
  cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
  cairo_surface_t* video = surfaceOver(*latest_);
  cairo_set_source_surface(cairo, video, placement_.x, placement_.y);
  cairo_paint(cairo);
  cairo_surface_destroy(video);
  // latest_ holds the unblended video, so the layers above are blended again here.
  if (aboveDraws_) {
    cairo_set_operator(cairo, CAIRO_OPERATOR_OVER);
    cairo_surface_t* above = surfaceOver(placement_.above);
    cairo_set_source_surface(cairo, above, placement_.x, placement_.y);
    cairo_paint(cairo);
    cairo_surface_destroy(above);
  }
  cairo_restore(cairo);
}

std::uint64_t WindowVideoArea::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace platform::desktop
