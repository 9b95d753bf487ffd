// Simple controls: a text label and a push button, drawn with the process's text engine.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/windows/view.h"

namespace platform {

// One or more lines of text; wraps at preferredMaxLayoutWidth when that is above 0, and a label
// that wraps measures its height at whatever width a layout offers it. At most
// maximumNumberOfLines lines are shown (0: no limit); tail truncation ends the last of them with
// an ellipsis.
class Label : public View {
 public:
  explicit Label(std::string text = "", const Rect& frame = {});

  const std::string& text() const { return text_; }
  void setText(std::string text);
  Font font{13, FontWeight::regular};
  Color textColor{0, 0, 0, 1};
  TextAlignment alignment = TextAlignment::left;
  LineBreakMode lineBreakMode = LineBreakMode::wordWrapping;
  std::size_t maximumNumberOfLines = 0;
  double lineSpacing = 0;  // extra points between lines
  bool wraps = false;
  double preferredMaxLayoutWidth = 0;

  // The text, font, colour and paragraph settings of an attributed text.
  void setAttributedText(const AttributedText& text);
  // The text with the label's settings, as it is drawn.
  AttributedText attributed() const;

  Size intrinsicContentSize() const override;
  Size fittingSizeWithin(double width) const override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;

 private:
  std::string text_;
};

enum class ControlSize { regular, small, mini };

// A rounded push button that calls its action when clicked (mouse released inside it).
class Button : public View {
 public:
  explicit Button(std::string title = "", const Rect& frame = {});

  std::string title;
  ControlSize controlSize = ControlSize::regular;
  // A borderless button draws its title alone, in the content tint.
  bool isBordered = true;
  std::optional<Font> font;  // nothing: the control size's font
  std::optional<Color> contentTintColor;
  std::function<void()> action;
  bool isHighlighted() const { return highlighted_; }

  // Calls the action as a click would.
  void performClick();

  Size intrinsicContentSize() const override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  bool mouseDown(const Event& event) override;
  bool mouseDragged(const Event& event) override;
  bool mouseUp(const Event& event) override;

 private:
  Font titleFont() const;
  bool highlighted_ = false;
};

}  // namespace platform
