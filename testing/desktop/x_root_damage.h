#pragma once
// Test support: the root's damage as the X server reports it (DamageNotify on the caller's own
// connection): drawing anywhere on the screen, in any window, damages the root. Benchmarks time
// a change until its pixels reach the screen by reading the root after each report.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
// clang-format on

#include <chrono>
#include <functional>

namespace desktop_test {

class RootDamage {
 public:
  explicit RootDamage(Display* display);
  ~RootDamage();
  RootDamage(const RootDamage&) = delete;
  RootDamage& operator=(const RootDamage&) = delete;

  // False when the server has no Damage extension.
  bool ok() const { return damage_ != 0; }
  // Forgets the damage so far; the next drawing reports anew.
  void clear();
  // Waits at most `limit` for new damage (running `alsoRun` between looks); true when some came,
  // which it then forgets.
  bool wait(std::chrono::milliseconds limit, const std::function<void()>& alsoRun = {});

 private:
  Display* display_;
  int eventBase_ = 0;
  Damage damage_ = 0;
};

}  // namespace desktop_test
