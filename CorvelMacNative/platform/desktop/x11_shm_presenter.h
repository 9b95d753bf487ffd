// Puts frames drawn on the CPU into an X window through MIT-SHM (XShmPutImage): the frame is copied
// into a shared image, which the server reads straight from memory, so a 1080p frame costs one copy
// and no trip through the socket. The image is kept while the frame size stays. Without MIT-SHM
// (a remote display) the frame goes through XPutImage instead.
//
// The presenter has its own connection to the server, so it can run on whichever thread presents
// (the GPU's completion thread); one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"

namespace platform::desktop {

class X11ShmPresenter {
 public:
  // Nothing when the display cannot be opened or the window's visual does not take BGRA pixels
  // as they are (24 or 32 bits, red at 0xff0000).
  static std::unique_ptr<X11ShmPresenter> open(const std::string& displayName, unsigned long window);
  ~X11ShmPresenter();
  X11ShmPresenter(const X11ShmPresenter&) = delete;
  X11ShmPresenter& operator=(const X11ShmPresenter&) = delete;

  // Draws `frame` (BGRA) with its top-left corner at (x, y) of the window; returns once the
  // server has taken the pixels. False when the server refused it.
  bool present(const BitmapView& frame, int x, int y);
  // Whether frames go through shared memory.
  bool usesSharedMemory() const;

  struct State;

 private:
  explicit X11ShmPresenter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::desktop
