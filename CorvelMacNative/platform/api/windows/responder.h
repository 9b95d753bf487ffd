// The responder chain: views, then their superviews, then the window. Each handler answers
// whether it took the event; an event nobody takes travels on to the next responder.
#pragma once

#include <string>

#include "CorvelMacNative/platform/api/windows/event.h"

namespace platform {

class Responder {
 public:
  virtual ~Responder() = default;

  virtual Responder* nextResponder() const { return nullptr; }
  virtual bool acceptsFirstResponder() const { return false; }

  virtual bool keyDown(const Event&) { return false; }
  virtual bool keyUp(const Event&) { return false; }
  // Offered every key-down before keyDown, from the key window down its views.
  virtual bool performKeyEquivalent(const Event&) { return false; }
  virtual bool mouseDown(const Event&) { return false; }
  virtual bool mouseDragged(const Event&) { return false; }
  virtual bool mouseUp(const Event&) { return false; }
  virtual bool rightMouseDown(const Event&) { return false; }
  virtual bool scrollWheel(const Event&) { return false; }
  // Esc that no key handler took.
  virtual bool cancelOperation() { return false; }
  // Standard editing actions sent by menu items: "cut:", "copy:", "paste:", "selectAll:".
  virtual bool performAction(const std::string& /*action*/) { return false; }
};

}  // namespace platform
