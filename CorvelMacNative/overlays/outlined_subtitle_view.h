// One block of subtitle text drawn as subtitles are over video: centred, word-wrapped, each
// glyph ringed by a dark outline over a soft drop shadow. A leading prefix and further ranges
// can have colours of their own. The view sizes itself from its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/color.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/windows/view.h"

namespace overlays {

// A coloured range of a view's text, in UTF-16 code units.
struct SpeakerSpan {
  std::int64_t location = 0;
  std::int64_t length = 0;
  platform::Color color;
  friend bool operator==(const SpeakerSpan&, const SpeakerSpan&) = default;
};

class OutlinedSubtitleView final : public platform::View {
 public:
  explicit OutlinedSubtitleView(const platform::Rect& frame = {});

  // Text, font, outline width and widest width change the size and the drawing; the rest only
  // the drawing.
  const std::string& fullText() const { return fullText_; }
  void setFullText(std::string text);
  std::int64_t prefixLength() const { return prefixLength_; }  // UTF-16 code units
  void setPrefixLength(std::int64_t length);
  double fontSize() const { return fontSize_; }
  void setFontSize(double size);
  platform::FontWeight fontWeight() const { return fontWeight_; }
  void setFontWeight(platform::FontWeight weight);
  const platform::Color& fillColor() const { return fillColor_; }
  void setFillColor(const platform::Color& color);
  const std::optional<platform::Color>& prefixColor() const { return prefixColor_; }
  void setPrefixColor(std::optional<platform::Color> color);
  const std::vector<SpeakerSpan>& extraSpeakerSpans() const { return extraSpeakerSpans_; }
  void setExtraSpeakerSpans(std::vector<SpeakerSpan> spans);
  const platform::Color& strokeColor() const { return strokeColor_; }
  void setStrokeColor(const platform::Color& color);
  double strokeThickness() const { return strokeThickness_; }
  void setStrokeThickness(double thickness);
  double shadowOpacity() const { return shadowOpacity_; }
  void setShadowOpacity(double opacity);
  double shadowBlur() const { return shadowBlur_; }
  void setShadowBlur(double blur);
  double shadowOffsetY() const { return shadowOffsetY_; }
  void setShadowOffsetY(double offset);
  double maxPreferredWidth() const { return maxPreferredWidth_; }
  void setMaxPreferredWidth(double width);

  // The text wrapped within maxPreferredWidth less the outline room (at least 80 points), with
  // that room around it; (0, 0) without text.
  platform::Size intrinsicContentSize() const override;
  // Narrower than the text wants: wrapped again to fit `width`.
  platform::Size fittingSizeWithin(double width) const override;
  void draw(platform::GraphicsContext& context, const platform::Rect& dirtyRect) override;

 private:
  // Room between the bounds and the text on every side.
  double inset() const;
  platform::Size measure(double wrapWidth) const;
  platform::AttributedText outlineText() const;
  platform::AttributedText fillText() const;
  void applyShadow(platform::GraphicsContext& context) const;
  void sizeChanged();

  std::string fullText_;
  std::int64_t prefixLength_ = 0;
  double fontSize_ = 26;
  platform::FontWeight fontWeight_ = platform::FontWeight::bold;
  platform::Color fillColor_{1, 1, 1, 1};
  std::optional<platform::Color> prefixColor_;
  std::vector<SpeakerSpan> extraSpeakerSpans_;
  platform::Color strokeColor_{0, 0, 0, 0.925};
  double strokeThickness_ = 3.2;
  double shadowOpacity_ = 0.85;
  double shadowBlur_ = 6;
  double shadowOffsetY_ = -2;
  double maxPreferredWidth_ = 900;
};

}  // namespace overlays
