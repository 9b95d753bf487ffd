#pragma once
// Test support: input through XTest, as if typed and clicked on the server's own keyboard and
// pointer. Keys are named by key symbol (XK_F8, XK_r, XK_Alt_L); each call flushes and waits until
// the server has processed it.

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <initializer_list>

namespace desktop_test {

class XInput {
 public:
  explicit XInput(Display* display) : display_(display) {}

  // False when the server has no XTest extension.
  bool available() const;

  // Presses the modifiers in order, presses and releases the key, releases the modifiers.
  bool tap(KeySym key, std::initializer_list<KeySym> modifiers = {});
  bool keyDown(KeySym key);
  bool keyUp(KeySym key);
  // Toggles a locking key (Caps Lock, Num Lock) by tapping it.
  bool toggleLock(KeySym key) { return tap(key); }
  // Whether the lock's modifier (LockMask for Caps Lock, the Num Lock modifier) is on.
  bool lockOn(KeySym key) const;

  void moveTo(int x, int y);
  void buttonDown(unsigned button = 1);
  void buttonUp(unsigned button = 1);
  void click(int x, int y, unsigned button = 1);
  // Presses at `from`, moves to `to` in `steps` steps and releases there.
  void drag(int fromX, int fromY, int toX, int toY, int steps = 8);

 private:
  bool key(KeySym key, bool down);

  Display* display_;
};

// The modifier mask bit that a key symbol is mapped to (Mod1Mask for Alt_L on a usual map), or 0.
unsigned modifierMaskOf(Display* display, KeySym key);

// Whether `display`'s client may grab the key with exactly these modifiers on the root, that is no
// other client holds that grab (the grab is let go at once).
bool keyGrabbable(Display* display, KeySym key, unsigned modifiers);

}  // namespace desktop_test
