// The part of a native window where a GPU layer's pictures show (the player's video). Each
// presented picture goes straight into the X window from the presenting thread, through MIT-SHM,
// with the window's layers painted above the video (kept from the last main-thread render)
// blended over it: the next display frame shows it without waiting for main-queue work, and the
// window's other layers are not rendered again for it.
//
// The main thread places the area (the X window, the rectangle, the picture above it) after each
// render of the window, and paints the latest composed picture when GTK redraws the window, so a
// redraw never shows an older frame than the one put last. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"

namespace platform::desktop {

class X11ShmPresenter;

class WindowVideoArea {
 public:
  explicit WindowVideoArea(std::string displayName);
  ~WindowVideoArea();
  WindowVideoArea(const WindowVideoArea&) = delete;
  WindowVideoArea& operator=(const WindowVideoArea&) = delete;

  struct Placement {
    unsigned long xWindow = 0;
    int x = 0;  // window pixels from the top left
    int y = 0;
    int width = 0;
    int height = 0;
    // What the window paints above the video within the rectangle (premultiplied BGRA of the
    // rectangle's size); empty when nothing is painted there.
    Bitmap above;
  };
  // Main thread. Where pictures go from now on; the current picture is put there at once.
  void place(Placement placement, const std::shared_ptr<const Bitmap>& current);
  // Main thread. No placement: presented pictures are dropped (the layer is not drawn).
  void clear();

  // Any thread: shows a presented picture (drawn from the area's top left, cut to its size).
  void present(const std::shared_ptr<const Bitmap>& picture);

  // Main thread, while GTK draws the window: paints the latest composed picture over `cairo`.
  void paint(void* cairo);

  // Pictures put into the window (tests, benchmarks).
  std::uint64_t shown() const;

 private:
  // Under the lock: composes the picture with what lies above and puts it.
  void showLocked(const std::shared_ptr<const Bitmap>& picture);

  const std::string displayName_;
  mutable std::mutex mutex_;
  bool placed_ = false;
  Placement placement_;
  bool aboveDraws_ = false;  // `above` has a pixel that is not clear
  std::unique_ptr<X11ShmPresenter> presenter_;
  unsigned long presenterWindow_ = 0;
  std::shared_ptr<const Bitmap> latest_;  // the last picture presented
  Bitmap composed_;                       // the video with what lies above, when something does
  std::uint64_t shown_ = 0;
};

}  // namespace platform::desktop
