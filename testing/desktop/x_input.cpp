/*
 * Turns key symbols and screen positions into XTest events that the server handles like real
 * input. The key functions all pass through key(), which finds the keycode, while the pointer
 * functions build on moveTo, buttonDown and buttonUp. Each event is followed by XSync, so its
 * effect on the server is in place before the next step. The free functions ask the server about
 * modifier mapping and key grabs.
 */
#include "testing/desktop/x_input.h"

#include <X11/extensions/XTest.h>

namespace desktop_test {

bool XInput::available() const {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(display_, &event, &error, &major, &minor) == True;
}

bool XInput::key(KeySym symbol, bool down) {
  // Zero means that no key on the current map carries the symbol, so nothing is sent.
  const KeyCode code = XKeysymToKeycode(display_, symbol);
  if (code == 0) return false;
  XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  XSync(display_, False);
  return true;
}

bool XInput::keyDown(KeySym symbol) { return key(symbol, true); }
bool XInput::keyUp(KeySym symbol) { return key(symbol, false); }

bool XInput::tap(KeySym symbol, std::initializer_list<KeySym> modifiers) {
  bool ok = true;
  // key() stands left of &&, so one failed modifier doesn't stop the later events and the releases
  // still go out.
  for (KeySym modifier : modifiers) ok = key(modifier, true) && ok;
  ok = key(symbol, true) && ok;
  ok = key(symbol, false) && ok;
  for (auto it = modifiers.end(); it != modifiers.begin();) ok = key(*--it, false) && ok;
  return ok;
}

bool XInput::lockOn(KeySym symbol) const {
  const unsigned mask = modifierMaskOf(display_, symbol);
  if (mask == 0) return false;
  Window root, child;
  int rootX, rootY, x, y;
  unsigned state = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &x, &y, &state);
  return (state & mask) != 0;
}

void XInput::moveTo(int x, int y) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XSync(display_, False);
}

void XInput::buttonDown(unsigned button) {
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XSync(display_, False);
}

void XInput::buttonUp(unsigned button) {
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

void XInput::click(int x, int y, unsigned button) {
  moveTo(x, y);
  buttonDown(button);
  buttonUp(button);
}

void XInput::drag(int fromX, int fromY, int toX, int toY, int steps) {
  moveTo(fromX, fromY);
  buttonDown(1);
  for (int step = 1; step <= steps; ++step) {
    // Multiplying before dividing keeps the path even and ends it exactly on the target: 0 to 100
    // in 8 steps gives 12, 25, 37 and at last 100.
    moveTo(fromX + (toX - fromX) * step / steps, fromY + (toY - fromY) * step / steps);
  }
  buttonUp(1);
}

unsigned modifierMaskOf(Display* display, KeySym symbol) {
  const KeyCode code = XKeysymToKeycode(display, symbol);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
    for (int slot = 0; slot < map->max_keypermod; ++slot) {
      // The map holds eight rows of max_keypermod keycodes. With 4 per row, a match at index 13 is
      // in row 3 and gives 1 << 3, which is Mod1Mask.
      if (map->modifiermap[modifier * map->max_keypermod + slot] == code) {
        mask = 1u << modifier;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

namespace {
bool grabRefused = false;
}  // namespace

bool keyGrabbable(Display* display, KeySym key, unsigned modifiers) {
  // Errors of earlier requests must reach the old handler before it is replaced.
  XSync(display, False);
  grabRefused = false;
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) grabRefused = true;
    return 0;
  });
  const KeyCode code = XKeysymToKeycode(display, key);
  XGrabKey(display, code, modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  // A refused grab is only reported as an asynchronous error, so the answer is known after this
  // round trip.
  XSync(display, False);
  XUngrabKey(display, code, modifiers, DefaultRootWindow(display));
  XSync(display, False);
  XSetErrorHandler(previous);
  return !grabRefused;
}

}  // namespace desktop_test
