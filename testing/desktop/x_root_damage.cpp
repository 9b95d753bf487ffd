/*
 * Watches the root through one damage object that reports when its region goes from empty to
 * non-empty. After a report it stays silent until the region is subtracted, so both clear and wait
 * do that to arm it again.
 */
#include "testing/desktop/x_root_damage.h"

#include <poll.h>

namespace desktop_test {

RootDamage::RootDamage(Display* display) : display_(display) {
  int error = 0;
  if (XDamageQueryExtension(display, &eventBase_, &error) == 0) return;
  damage_ = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
  XSync(display, False);
}

RootDamage::~RootDamage() {
  if (damage_ != 0) XDamageDestroy(display_, damage_);
}

void RootDamage::clear() {
  // The order matters: subtract, let the server finish, then drop the notices already queued, or
  // wait would return for old drawing.
  XDamageSubtract(display_, damage_, None, None);
  XSync(display_, False);
  XEvent event;
  while (XCheckTypedEvent(display_, eventBase_ + XDamageNotify, &event)) {
  }
}

bool RootDamage::wait(std::chrono::milliseconds limit, const std::function<void()>& alsoRun) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    // Runs before the first look, even with a limit of zero.
    if (alsoRun) alsoRun();
    bool damaged = false;
    XEvent event;
    while (XCheckTypedEvent(display_, eventBase_ + XDamageNotify, &event)) damaged = true;
    if (damaged) {
      XDamageSubtract(display_, damage_, None, None);
      return true;
    }
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&fd, 1, 1);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace desktop_test
