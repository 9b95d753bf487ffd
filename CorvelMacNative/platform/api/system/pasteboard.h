// The general pasteboard: what the program copies for the user to paste elsewhere. Only plain
// text is modelled. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class Pasteboard {
 public:
  // The one pasteboard every application shares.
  static Pasteboard& general();

  // Empties the pasteboard; returns its new change count.
  std::int64_t clearContents();
  // Puts the text on the pasteboard as its plain string; true when it was taken.
  bool setString(const std::string& text);
  // The plain string on the pasteboard, nothing when it holds none.
  std::optional<std::string> string() const { return text_; }
  // Goes up with every change of contents.
  std::int64_t changeCount() const { return changeCount_; }

 private:
  std::optional<std::string> text_;
  std::int64_t changeCount_ = 0;
};

}  // namespace platform
