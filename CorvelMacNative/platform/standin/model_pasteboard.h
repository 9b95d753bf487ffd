// The stand-in's pasteboard: plain text kept in the process.
#pragma once

#include "CorvelMacNative/platform/api/system/pasteboard.h"

namespace platform {

// Keeps an optional text and a counter that clearing and setting each raise by one, so a clear
// followed by a set moves the count by two, while reading changes nothing.
class ModelPasteboard final : public Pasteboard {
 public:
  std::int64_t clearContents() override {
    text_.reset();
    return ++changeCount_;
  }
  bool setString(const std::string& text) override {
    text_ = text;
    ++changeCount_;
    return true;
  }
  std::optional<std::string> string() const override { return text_; }
  std::int64_t changeCount() const override { return changeCount_; }

 private:
  std::optional<std::string> text_;
  std::int64_t changeCount_ = 0;
};

}  // namespace platform
