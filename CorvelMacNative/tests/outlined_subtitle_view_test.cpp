// The outlined subtitle view with fixed text metrics: its measured size, what it draws in which
// pass, and when it draws nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/overlays/outlined_subtitle_view.h"
#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"

namespace {

using overlays::OutlinedSubtitleView;
using overlays::SpeakerSpan;
using platform::Color;
using platform::FontWeight;
using platform::Rect;
using platform::Size;

// Fixed metrics that also record every drawing pass.
class RecordingTextEngine final : public platform::TextEngine {
 public:
  struct Pass {
    platform::AttributedText text;
    Rect box;
    platform::TextDrawMode mode;
    double strokeWidth;
    Color strokeColor;
  };
  platform::TextLayout layout(const platform::AttributedText& text, double maxWidth) const override {
    return fixed.layout(text, maxWidth);
  }
  void draw(platform::GraphicsContext& context, const platform::AttributedText& text, const Rect& box,
            platform::TextDrawMode mode, double strokeWidth, const Color& strokeColor) const override {
    passes.push_back({text, box, mode, strokeWidth, strokeColor});
    fixed.draw(context, text, box, mode, strokeWidth, strokeColor);
  }
  Rect glyphRect(const platform::AttributedText& text, Size container, std::size_t location,
                 std::size_t length) const override {
    return fixed.glyphRect(text, container, location, length);
  }
  platform::FixedMetricTextEngine fixed;
  mutable std::vector<Pass> passes;
};

class OutlinedSubtitleViewTest : public ::testing::Test {
 protected:
  // Draws the view at `size` into a bitmap and returns the passes.
  std::vector<RecordingTextEngine::Pass> drawAt(OutlinedSubtitleView& view, Size size) {
    engine.passes.clear();
    view.setFrame({0, 0, size.width, size.height});
    platform::Bitmap bitmap =
        *platform::makeBitmap(static_cast<int>(size.width), static_cast<int>(size.height));
    auto context = platform::GraphicsContext::forBitmap(bitmap);
    view.draw(*context, view.bounds());
    return engine.passes;
  }

  RecordingTextEngine engine;
  platform::ScopedTextEngine installed{engine};
};

TEST_F(OutlinedSubtitleViewTest, MeasuresTheWrappedTextWithTheOutlineRoom) {
  // Bold 26 advances 16.9 a character; regular 67.5 advances 40.5 and lines are 81 high.
  struct Case {
    const char* what;
    std::string text;
    double fontSize;
    FontWeight weight;
    double stroke;
    double maxPreferredWidth;
    Size size;
  };
  const Case cases[] = {
      {"empty", "", 26, FontWeight::bold, 3.2, 900, {0, 0}},
      {"defaults: inset 9", "Hello", 26, FontWeight::bold, 3.2, 900, {18 + 85 + 4, 18 + 32 + 2}},
      {"wraps at 100 - 18 = 82", "ab", 67.5, FontWeight::regular, 3.2, 100, {18 + 81 + 4, 18 + 81 + 2}},
      {"wraps at 80 at the least",
       "ab",
       67.5,
       FontWeight::regular,
       3.2,
       50,
       {18 + 41 + 4, 18 + 169 + 2}},  // two lines 6.75 apart
      {"no outline: inset 5", "Hello", 26, FontWeight::bold, 0, 900, {10 + 85 + 4, 10 + 32 + 2}},
      {"outline 0.06: inset 6", "Hello", 26, FontWeight::bold, 0.06, 900, {12 + 85 + 4, 12 + 32 + 2}},
      // Lines 120 high and 10 apart: the fifth would end at 640, past the 600 measured.
      {"within 600 points",
       "a\nb\nc\nd\ne\nf",
       100,
       FontWeight::regular,
       3.2,
       900,
       {18 + 60 + 4, 18 + 510 + 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutlinedSubtitleView view;
    view.setFullText(c.text);
    view.setFontSize(c.fontSize);
    view.setFontWeight(c.weight);
    view.setStrokeThickness(c.stroke);
    view.setMaxPreferredWidth(c.maxPreferredWidth);
    EXPECT_EQ(view.intrinsicContentSize(), c.size);
  }
}

TEST_F(OutlinedSubtitleViewTest, OfferedLessWidthItWrapsAgainAndGrowsInHeight) {
  OutlinedSubtitleView view;
  view.setFullText("aaaa bbbb cccc");  // 14 x 16.9 = 236.6 on one line
  const Size natural = view.fittingSize();
  EXPECT_EQ(natural, (Size{18 + 237 + 4, 52}));
  EXPECT_EQ(view.fittingSizeWithin(400), natural);
  // 200 points leave 178 for the text: "aaaa bbbb" (152.1) and "cccc".
  EXPECT_EQ(view.fittingSizeWithin(200), (Size{18 + 153 + 4, 18 + 65 + 2}));  // 31.2 + 2.6 + 31.2
}

TEST_F(OutlinedSubtitleViewTest, TheOutlinePassGoesUnderTheFillPass) {
  OutlinedSubtitleView view;
  view.setFullText("Xin chào");
  view.setPrefixLength(3);
  view.setPrefixColor(Color{1, 0, 0, 1});
  const auto passes = drawAt(view, {300, 60});
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[0].mode, platform::TextDrawMode::stroke);
  EXPECT_DOUBLE_EQ(passes[0].strokeWidth, 6.4);
  EXPECT_EQ(passes[0].strokeColor, (Color{0, 0, 0, 0.925}));
  EXPECT_TRUE(passes[0].text.colorSpans.empty()) << "the outline takes no colours of its own";
  EXPECT_EQ(passes[1].mode, platform::TextDrawMode::fill);
  EXPECT_EQ(passes[1].text.color, (Color{1, 1, 1, 1}));
  ASSERT_EQ(passes[1].text.colorSpans.size(), 1u);
  EXPECT_EQ(passes[1].text.colorSpans[0].length, 3u);
  for (const auto& pass : passes) {
    EXPECT_EQ(pass.box, (Rect{9, 9, 282, 42}));
    EXPECT_EQ(pass.text.paragraph.alignment, platform::TextAlignment::center);
    EXPECT_DOUBLE_EQ(pass.text.paragraph.lineSpacing, 2.6);
    EXPECT_EQ(pass.text.font, (platform::Font{26, FontWeight::bold}));
  }

  struct Case {
    double stroke;
    std::size_t passes;
  };
  for (const Case c : {Case{0, 1}, Case{0.05, 1}, Case{0.06, 2}}) {
    view.setStrokeThickness(c.stroke);
    const auto drawn = drawAt(view, {300, 60});
    ASSERT_EQ(drawn.size(), c.passes) << c.stroke;
    if (c.passes == 2) {
      EXPECT_DOUBLE_EQ(drawn[0].strokeWidth, 0.12);
    }
    EXPECT_EQ(drawn.back().mode, platform::TextDrawMode::fill);
  }
}

TEST_F(OutlinedSubtitleViewTest, PrefixAndSpansColourTheFillWithinTheText) {
  const Color red{1, 0, 0, 1}, green{0, 1, 0, 1}, blue{0, 0, 1, 1};
  OutlinedSubtitleView view;
  view.setFullText("Lan: chào \U0001F600");  // 12 UTF-16 units
  view.setPrefixLength(50);
  view.setPrefixColor(red);
  view.setExtraSpeakerSpans({
      {-1, 3, green},  // negative location
      {5, 8, green},   // ends past the text
      {10, 2, blue},   // ends at the text's end
      {0, 3, green},   // later than the prefix: wins over it
  });
  auto fill = drawAt(view, {400, 60}).back().text.colorSpans;
  ASSERT_EQ(fill.size(), 3u);
  EXPECT_EQ(fill[0].location, 0u);
  EXPECT_EQ(fill[0].length, 12u) << "a prefix longer than the text colours all of it";
  EXPECT_EQ(fill[0].color, red);
  EXPECT_EQ(fill[1].location, 10u);
  EXPECT_EQ(fill[1].color, blue);
  EXPECT_EQ(fill[2].color, green);

  // A prefix length without a prefix colour changes nothing.
  view.setPrefixColor(std::nullopt);
  view.setPrefixLength(5);
  view.setExtraSpeakerSpans({});
  EXPECT_TRUE(drawAt(view, {400, 60}).back().text.colorSpans.empty());
}

TEST_F(OutlinedSubtitleViewTest, DrawsNothingWithoutTextOrRoom) {
  OutlinedSubtitleView view;
  EXPECT_TRUE(drawAt(view, {300, 60}).empty());
  view.setFullText("Chào");
  // With the default outline the text box is the bounds less 18: 22 points leave 4.
  EXPECT_TRUE(drawAt(view, {22, 200}).empty());
  EXPECT_TRUE(drawAt(view, {200, 22}).empty());
  EXPECT_EQ(drawAt(view, {23, 23}).size(), 2u);
}

// Alpha at a pixel of a view rendered on a transparent layer.
int alphaAt(const platform::Bitmap& bitmap, int x, int y) { return bitmap.row(y)[x * 4 + 3]; }

TEST_F(OutlinedSubtitleViewTest, TheShadowFallsBelowTheTextOnlyAboveOnePercent) {
  OutlinedSubtitleView view({0, 0, 120, 80});
  view.setFullText("H");  // one box: 16.9 wide, from 2.6 below the line top to the baseline
  view.setStrokeThickness(0);
  for (const double opacity : {0.85, 0.011, 0.01}) {
    view.setShadowOpacity(opacity);
    const auto image = platform::renderLayer(view.layer());
    ASSERT_TRUE(image);
    // The text box starts 5 points in; the glyph's box ends 5 + 24.96 from the top. Just below
    // it only the shadow can be.
    const int below = alphaAt(*image, 60, 5 + 25 + 2);
    if (opacity > 0.01) {
      EXPECT_GT(below, 0) << opacity;
    } else {
      EXPECT_EQ(below, 0) << opacity;
    }
    EXPECT_EQ(alphaAt(*image, 60, 18), 255) << "the fill itself";
  }
}

}  // namespace
