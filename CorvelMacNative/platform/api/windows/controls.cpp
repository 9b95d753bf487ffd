/*
 * Measures and draws a text label and a push button. Both build an AttributedText from their own
 * settings and give it to the shared text engine for measuring and for drawing, so layout and
 * picture rest on the same values. Mouse events on the button pass from mouseDown through
 * mouseDragged to mouseUp and share highlighted_, which draw reads to show the pressed look.
 */
#include "CorvelMacNative/platform/api/windows/controls.h"

#include <cmath>

#include "CorvelMacNative/platform/api/drawing/graphics_context.h"

namespace platform {

namespace {

// Room a label keeps on each side of its text, as system labels do.
constexpr double kLabelInset = 2;

}  // namespace

Label::Label(std::string text, const Rect& frame) : View(frame), text_(std::move(text)) {}

void Label::setText(std::string text) {
  text_ = std::move(text);
  invalidateIntrinsicContentSize();
  setNeedsDisplay();
}

// setText comes last because it is the call that asks for new layout and redraw, which then also
// covers the plain fields assigned before it.
void Label::setAttributedText(const AttributedText& text) {
  font = text.font;
  textColor = text.color;
  alignment = text.paragraph.alignment;
  lineBreakMode = text.paragraph.lineBreakMode;
  maximumNumberOfLines = text.paragraph.maximumNumberOfLines;
  lineSpacing = text.paragraph.lineSpacing;
  setText(text.text);
}

AttributedText Label::attributed() const {
  AttributedText t;
  t.text = text_;
  t.font = font;
  t.color = textColor;
  t.paragraph.alignment = alignment;
  t.paragraph.lineBreakMode = lineBreakMode;
  t.paragraph.maximumNumberOfLines = maximumNumberOfLines;
  t.paragraph.lineSpacing = lineSpacing;
  return t;
}

Size Label::intrinsicContentSize() const {
  // The limit applies to the text alone, so both insets come off first: a preferred width of 200
  // measures text at 196, and the result adds the 4 back.
  const double maxWidth =
      preferredMaxLayoutWidth > 0 ? preferredMaxLayoutWidth - 2 * kLabelInset : kUnbounded;
  const Size text = textEngine().measure(attributed(), maxWidth);
  return {std::ceil(text.width) + 2 * kLabelInset, std::ceil(text.height)};
}

Size Label::fittingSizeWithin(double width) const {
  // A label that doesn't wrap, or an offer that isn't a bounded width, takes the base view's
  // answer.
  if (!wraps || !(width < kUnboundedWidth)) return View::fittingSizeWithin(width);
  // An offer of 3 would leave -1 for the text, so it is measured at 1 instead.
  const Size text = textEngine().measure(attributed(), std::max(width - 2 * kLabelInset, 1.0));
  // A word too long to break may measure wider than the offer; the result is still capped at the
  // offered width.
  return {std::min(std::ceil(text.width) + 2 * kLabelInset, width), std::ceil(text.height)};
}

void Label::draw(GraphicsContext& context, const Rect&) {
  const Rect b = bounds();
  textEngine().draw(context, attributed(),
                    {kLabelInset, 0, std::max(b.width - 2 * kLabelInset, 0.0), b.height});
}

Button::Button(std::string title_, const Rect& frame) : View(frame), title(std::move(title_)) {}

Font Button::titleFont() const {
  if (font) return *font;
  return Font{controlSize == ControlSize::regular ? 13.0
              : controlSize == ControlSize::small ? 11.0
                                                  : 9.0,
              FontWeight::regular};
}

Size Button::intrinsicContentSize() const {
  AttributedText t;
  t.text = title;
  t.font = titleFont();
  const Size text = textEngine().measure(t);
  // Bordered height depends on the control size alone, not on the font: a title 40.3 wide at
  // regular size gives 65 by 22.
  if (!isBordered) return {std::ceil(text.width) + 4, std::ceil(text.height) + 2};
  const double height = controlSize == ControlSize::regular ? 22
                        : controlSize == ControlSize::small ? 19
                                                            : 16;
  return {std::ceil(text.width) + 24, height};
}

void Button::draw(GraphicsContext& context, const Rect&) {
  const Rect b = bounds();
  if (isBordered) {
    context.setFillColor(highlighted_ ? Color{0.7, 0.7, 0.72, 1} : Color{0.95, 0.95, 0.96, 1});
    context.fillRoundedRect(b, 6);
    context.setStrokeColor(Color{0, 0, 0, 0.2});
    context.setLineWidth(1);
    // Half a point of inset keeps the 1-point stroke inside the bounds, and the radius shrinks by
    // the same half to stay concentric with the fill.
    context.strokeRoundedRect(insetBy(b, 0.5, 0.5), 5.5);
  }
  AttributedText t;
  t.text = title;
  t.font = titleFont();
  if (contentTintColor) t.color = *contentTintColor;
  // With no fill to darken, a borderless button shows the press by fading its title.
  if (!isBordered && highlighted_) t.color.alpha *= 0.6;
  t.paragraph.alignment = TextAlignment::center;
  t.paragraph.lineBreakMode = LineBreakMode::clipping;
  // A title 16 high in a button 22 high starts at (22 - 16) / 2 = 3.
  const double height = textEngine().measure(t).height;
  // In the button's own (unflipped) coordinates the text box sits in the vertical middle.
  textEngine().draw(context, t, {0, (b.height - height) / 2, b.width, height});
}

void Button::performClick() {
  if (action) action();
}

bool Button::mouseDown(const Event&) {
  highlighted_ = true;
  setNeedsDisplay();
  return true;
}

bool Button::mouseDragged(const Event& event) {
  const Point p = convertFromWindow(event.locationInWindow);
  // Right and far edges are exclusive. Dragging out drops the highlight, and dragging back in
  // restores it.
  highlighted_ = p.x >= 0 && p.y >= 0 && p.x < frame().width && p.y < frame().height;
  setNeedsDisplay();
  return true;
}

bool Button::mouseUp(const Event& event) {
  const Point p = convertFromWindow(event.locationInWindow);
  // Cleared before the click, so the action already sees isHighlighted() as false.
  highlighted_ = false;
  setNeedsDisplay();
  if (p.x >= 0 && p.y >= 0 && p.x < frame().width && p.y < frame().height) performClick();
  return true;
}

}  // namespace platform
