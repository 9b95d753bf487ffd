// The general pasteboard: what the program copies for the user to paste elsewhere. Only plain
// text is modelled. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // The one pasteboard every application shares, as the installed backend gives it.
  static Pasteboard& general();

  // Empties the pasteboard; returns its new change count.
  virtual std::int64_t clearContents() = 0;
  // Puts the text on the pasteboard as its plain string; true when it was taken.
  virtual bool setString(const std::string& text) = 0;
  // The plain string on the pasteboard, nothing when it holds none.
  virtual std::optional<std::string> string() const = 0;
  // Goes up with every change of contents.
  virtual std::int64_t changeCount() const = 0;
};

}  // namespace platform
