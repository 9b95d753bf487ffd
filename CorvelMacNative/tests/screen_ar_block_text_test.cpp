/*
 * Checks how a block's text is sized, placed, truncated and given button badges, and how the
 * result looks when painted. layoutBlockText takes a text, a style and a rectangle and returns the
 * font size, origin and badges, while drawBlockText paints from the same three inputs. Most tests
 * install an engine with fixed character widths and line heights, so the expected values can be
 * worked out by hand. The last one uses real fonts and counts pixels instead.
 */
#include "CorvelMacNative/overlays/screen_ar_block_text.h"

#include <gtest/gtest.h>

#include <string>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/drawing/png_writer.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "testing/test_support/font_leak_suppressions.h"

using overlays::BlockTextLayout;
using overlays::BlockTextStyle;
using overlays::layoutBlockText;
using platform::Rect;

namespace {

// The pure red text colour lets the drawing test tell ordinary text from badges and background.
// The shared size stays unset unless a test fills it in.
BlockTextStyle styleOf(int kind, int maxLines, double y, double hostHeight = 1080) {
  BlockTextStyle style;
  style.kind = kind;
  style.maxLines = maxLines;
  style.y = y;
  style.hostHeight = hostHeight;
  style.color = {1, 0, 0, 1};
  return style;
}

// The engine is declared before the scope object that installs it, so it is still alive when that
// object is destroyed.
class BlockTextFixedMetricsTest : public ::testing::Test {
 protected:
  platform::FixedMetricTextEngine engine;
  platform::ScopedTextEngine installed{engine};
};

TEST_F(BlockTextFixedMetricsTest, StartsAndShrinksWithinTheSizesOfItsKindAndBand) {
  struct Case {
    int kind;
    int maxLines;
    double y;
    double start;
    double minimum;
  };
  // For kind 0 on one line the minimum is 0.64 of the start size in mid-screen (20.2176 x 0.64 =
  // 12.939264) but 0.5 of it at y 0.88 and 0.9. Two lines start larger, at 22.8096, with a minimum
  // of 0.68 of that. Kind 1 already has the 0.5 minimum in mid-screen.
  const Case cases[] = {
      {0, 1, 0.5, 20.2176, 12.939264}, {0, 1, 0.9, 20.2176, 10.1088},   {0, 1, 0.88, 20.2176, 10.1088},
      {6, 1, 0.5, 15.984, 10.584},     {6, 3, 0.9, 15.984, 7.992},      {0, 2, 0.5, 22.8096, 15.510528},
      {1, 1, 0.5, 20.2176, 10.1088},   {3, 1, 0.5, 22.8096, 15.510528},
  };
  const std::string tooLong(400, 'W');
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " lines " << c.maxLines << " y " << c.y);
    // A short text in a large block keeps the start size, while 400 wide letters in a tiny one
    // must stop at the minimum, however badly they still fit.
    const BlockTextLayout roomy =
        layoutBlockText("Hi", styleOf(c.kind, c.maxLines, c.y), Rect{0, 0, 600, 200});
    EXPECT_NEAR(roomy.startSize, c.start, 1e-9);
    EXPECT_NEAR(roomy.minimumSize, c.minimum, 1e-9);
    EXPECT_NEAR(roomy.fontSize, c.start, 1e-9);
    const BlockTextLayout cramped =
        layoutBlockText(tooLong, styleOf(c.kind, c.maxLines, c.y), Rect{0, 0, 100, 20});
    EXPECT_NEAR(cramped.fontSize, c.minimum, 1e-9);
  }
}

TEST_F(BlockTextFixedMetricsTest, ShrinksInStepsOfNinePercentUntilTheTextFits) {
  // 20 characters of semibold (0.65 x size) in 196 points of width fit below 196 x 0.99 / 13.
  const BlockTextLayout laid =
      layoutBlockText("abcdefghijklmnopqrst", styleOf(0, 1, 0.5), Rect{0, 0, 200, 40});
  // The limit is 194.04 / 13, about 14.93. The size goes from 20.2176 through 18.398, 16.742 and
  // 15.235 to 13.864, the first value below it, so the result lands on a step and not on the
  // largest size that would fit.
  double size = 20.2176;
  while (20 * 0.65 * size > 196 * 0.99) size = std::max(size * 0.91, 12.939264);
  EXPECT_NEAR(laid.fontSize, size, 1e-9);
  EXPECT_LT(laid.fontSize, 20.2176);
}

TEST_F(BlockTextFixedMetricsTest, SharedSizeIsUsedWithoutFitting) {
  BlockTextStyle style = styleOf(6, 1, 0.5);
  // At size 30 these 200 characters are far wider than the block, but a shared size is taken as
  // given, so that fitting does not change it.
  style.sharedSize = 30;
  const BlockTextLayout laid = layoutBlockText(std::string(200, 'a'), style, Rect{0, 0, 100, 20});
  EXPECT_EQ(laid.fontSize, 30);
  // Shared sizes reach kind-6 blocks only.
  BlockTextStyle other = styleOf(0, 1, 0.5);
  other.sharedSize = 30;
  EXPECT_NEAR(layoutBlockText("Hi", other, Rect{0, 0, 600, 200}).fontSize, 20.2176, 1e-9);
}

TEST_F(BlockTextFixedMetricsTest, PlacesKindSixAtTheTopSingleLinesCentredAndWrappedTextAQuarterDown) {
  const Rect rect{10, 100, 300, 80};
  const BlockTextLayout top = layoutBlockText("Hello", styleOf(6, 1, 0.5), rect);
  // Kind 6 is inset by 4 points across and 2 down from the corner at (10, 100), whereas kind 0
  // below is inset by 2 points across.
  EXPECT_EQ(top.origin.x, 14);
  EXPECT_EQ(top.origin.y, 102);

  const BlockTextLayout single = layoutBlockText("Hello", styleOf(0, 1, 0.5), rect);
  EXPECT_EQ(single.origin.x, 12);
  EXPECT_NEAR(single.textHeight, 1.2 * 20.2176, 1e-9);
  // The text is 1.2 x 20.2176 = 24.26 high, so half of the remaining 55.74 goes above it and y is
  // about 127.87.
  EXPECT_NEAR(single.origin.y, 100 + (80 - single.textHeight) / 2, 1e-9);
  EXPECT_NEAR(single.boxHeight, 78, 1e-9);

  const BlockTextLayout wrapped = layoutBlockText("Hello there", styleOf(0, 2, 0.5), rect);
  // Wrapping follows from the two permitted lines, not from the length: at 22.8096 the text is
  // about 163 points wide and fits on one line.
  EXPECT_TRUE(wrapped.wraps);
  EXPECT_NEAR(wrapped.textHeight, 1.26 * wrapped.fontSize, 1e-9);  // one line at the paragraph's height
  EXPECT_NEAR(wrapped.origin.y, 100 + (80 - wrapped.textHeight) * 0.25, 1e-9);

  // Text taller than the block starts at its top, in a box 4 points taller than the text.
  const BlockTextLayout tall = layoutBlockText(std::string(300, 'a'), styleOf(0, 4, 0.5), Rect{0, 0, 60, 12});
  // With more text than height the free space is negative, and a quarter of it would move the
  // start above the block, so the offset stops at 0.
  EXPECT_EQ(tall.origin.y, 0);
  EXPECT_NEAR(tall.boxHeight, tall.textHeight + 4, 1e-9);
}

TEST_F(BlockTextFixedMetricsTest, TooLongAtTheMinimumIsTruncatedAtTheEnd) {
  // Even at the minimum, 60 x 0.65 x 12.939 is about 505 points, far more than the block's 200.
  const BlockTextLayout laid = layoutBlockText(std::string(60, 'a'), styleOf(0, 1, 0.5), Rect{0, 0, 200, 30});
  EXPECT_NEAR(laid.fontSize, 12.939264, 1e-9);
  EXPECT_EQ(laid.text.paragraph.lineBreakMode, platform::LineBreakMode::truncatingTail);
  // Laying the result out again at the available width shows what will be drawn: one shortened
  // line, not several.
  const platform::TextLayout lines = engine.layout(laid.text, laid.availableWidth);
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_TRUE(lines.lines[0].truncated);
}

TEST_F(BlockTextFixedMetricsTest, ButtonNamesInBracketsBecomeBadgesOverTheirGlyphs) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  // A single letter or symbol counts as a button name, and so do the two-character names with a
  // digit. Names are shown in capitals. Two letters, three letters, empty or unclosed brackets and
  // doubled brackets stay ordinary text.
  const Case cases[] = {
      {"Press [R1] now", {"R1"}}, {"Hit [x]", {"X"}},       {"[ab] [abc] []", {}}, {"end [", {}},
      {"open [R1", {}},           {"[r2][△]", {"R2", "△"}}, {"[[L]]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const BlockTextLayout laid = layoutBlockText(c.text, styleOf(0, 1, 0.5), Rect{0, 0, 600, 40});
    std::vector<std::string> names;
    for (const auto& badge : laid.badges) names.push_back(badge.name);
    EXPECT_EQ(names, c.names);
    // Each badge has one colour span with zero alpha. The bracketed characters become invisible
    // but keep their width, which leaves room for the badge in the line.
    EXPECT_EQ(laid.text.colorSpans.size(), c.names.size());
    for (const auto& span : laid.text.colorSpans) EXPECT_EQ(span.color.alpha, 0);
  }
  // "Press [R1] now": the badge stands over the four characters of "[R1]" (columns 6 to 9).
  const BlockTextLayout laid = layoutBlockText("Press [R1] now", styleOf(0, 1, 0.5), Rect{0, 0, 600, 40});
  ASSERT_EQ(laid.badges.size(), 1u);
  const double advance = 0.65 * laid.fontSize;
  // The four characters begin at column 6, so their middle is 6 + 4 / 2 = 8 advances from the
  // origin.
  EXPECT_NEAR(laid.badges[0].center.x, laid.origin.x + 8 * advance, 1e-9);
  const double lineHeight = 1.2 * laid.fontSize;
  EXPECT_NEAR(laid.badges[0].rect.height, std::max(lineHeight * 0.88, 12.0), 1e-9);
  // At size 20.2176 the badge is 24.26 x 0.88 = 21.35 high. Its width is the larger of 21.35 x
  // 1.25 = 26.69 and 4 x 13.14 x 0.96 = 50.46, so the covered characters decide.
  EXPECT_NEAR(laid.badges[0].rect.width, std::max(laid.badges[0].rect.height * 1.25, 4 * advance * 0.96),
              1e-9);
  const BlockTextLayout round = layoutBlockText("Hit [x]", styleOf(0, 1, 0.5), Rect{0, 0, 600, 40});
  ASSERT_EQ(round.badges.size(), 1u);
  // A one-character name gets a badge as wide as it is high, not one stretched over its three
  // characters.
  EXPECT_EQ(round.badges[0].rect.width, round.badges[0].rect.height);
}

// Real fonts: the PNG shows the badges as a person would see them.
TEST(BlockTextDrawingTest, BadgesReplaceTheBracketedNamesInThePicture) {
  // The first two texts each contain one badge and the last two none. The loops at the end rely on
  // this order.
  const char* texts[] = {"Press [R1] to jump", "Hit [x] now", "[ab] [abc] [] [R1", "Open ["};
  platform::Bitmap bitmap = *platform::makeBitmap(800, 4 * 60);
  auto context = platform::GraphicsContext::forBitmap(bitmap);
  context->setFillColor({0.1, 0.1, 0.12, 1});
  context->fillAll();
  std::vector<BlockTextLayout> layouts;
  for (int i = 0; i < 4; ++i) {
    const Rect rect{0, 60.0 * i, 800, 60};
    const BlockTextStyle style = styleOf(0, 1, 0.5);
    overlays::drawBlockText(*context, texts[i], style, rect);
    // The layout is computed again from the same inputs as the drawing, so its badge rectangles
    // say where to look in the picture.
    layouts.push_back(layoutBlockText(texts[i], style, rect));
  }
  context.reset();
  ASSERT_TRUE(
      platform::writePngFile(bitmap.view(), CORVEL_BINARY_DIR "/CorvelMacNative/screen_ar_badges.png"));

  const auto isRed = [](const std::uint8_t* p) { return p[2] > 150 && p[1] < 90 && p[0] < 90; };
  const auto isLight = [](const std::uint8_t* p) { return p[2] > 240 && p[1] > 240 && p[0] > 240; };
  // The background fill passes this test as well, so it is meaningful just where a light badge
  // should cover that background.
  const auto isDark = [](const std::uint8_t* p) {
    return p[2] < 40 && p[1] < 40 && p[0] < 45 && p[3] == 255;
  };
  const auto count = [&](const Rect& r, auto&& test) {
    int n = 0;
    // The rectangle is clipped to the bitmap, and one extra row and column take in pixels that its
    // far edges cover partly.
    for (int y = std::max(0, static_cast<int>(r.y));
         y < std::min(bitmap.height, static_cast<int>(maxY(r)) + 1); ++y)
      for (int x = std::max(0, static_cast<int>(r.x));
           x < std::min(bitmap.width, static_cast<int>(maxX(r)) + 1); ++x)
        n += test(bitmap.row(y) + x * 4);
    return n;
  };
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(layouts[i].badges.size(), 1u) << texts[i];
    const Rect badge = layouts[i].badges[0].rect;
    // Taking a fifth off each side leaves the middle of the badge, away from the surrounding dark
    // background.
    const Rect inner = platform::insetBy(badge, badge.width * 0.2, badge.height * 0.2);
    EXPECT_GT(count(badge, isLight), badge.width * badge.height * 0.3) << texts[i];
    EXPECT_GT(count(inner, isDark), 5) << texts[i];  // the name in dark letters
    // No bracket or name is drawn in the text colour over or beside the badge.
    EXPECT_EQ(count(platform::insetBy(badge, -4, 0), isRed), 0) << texts[i];
  }
  EXPECT_EQ(layouts[0].badges[0].name, "R1");
  EXPECT_EQ(layouts[1].badges[0].name, "X");
  // Without a badge the brackets and their content must appear in the red text colour, and no
  // light pixel may show up in the row.
  for (int i = 2; i < 4; ++i) {
    EXPECT_TRUE(layouts[i].badges.empty()) << texts[i];
    EXPECT_GT(count(Rect{0, 60.0 * i, 800, 60}, isRed), 50) << texts[i];
    EXPECT_EQ(count(Rect{0, 60.0 * i, 800, 60}, isLight), 0) << texts[i];
  }
}

}  // namespace
