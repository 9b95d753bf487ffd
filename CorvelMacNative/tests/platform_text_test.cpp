#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/text/unicode_text.h"
#include "CorvelMacNative/tests/bitmap_ink.h"
#include "testing/test_support/font_leak_suppressions.h"

using namespace platform;

namespace {

AttributedText textOf(const std::string& text, double size = 20, FontWeight weight = FontWeight::regular) {
  AttributedText t;
  t.text = text;
  t.font = Font{size, weight};
  return t;
}

TEST(FixedMetricTextEngineTest, LaysOutWithKnownMetrics) {
  const FixedMetricTextEngine engine;
  struct Case {
    const char* text;
    double maxWidth;
    std::vector<std::string> lines;
    double width;
  };
  const Case cases[] = {
      {"Hello world", kUnbounded, {"Hello world"}, 66},
      {"Hello world", 40, {"Hello", "world"}, 30},
      {"Hello world", 36, {"Hello", "world"}, 30},  // exactly six characters fit
      {"abcdefghij", 36, {"abcdef", "ghij"}, 36},   // a word longer than the line is cut
      {"one\ntwo three", kUnbounded, {"one", "two three"}, 54},
      {"Việt Nam", kUnbounded, {"Việt Nam"}, 48},  // characters, not bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AttributedText text = textOf(c.text, 10);
    const TextLayout laid = engine.layout(text, c.maxWidth);
    std::vector<std::string> lines;
    for (const auto& line : laid.lines)
      lines.push_back(text.text.substr(line.byteStart, line.byteEnd - line.byteStart));
    // Lines keep a trailing space that takes no room.
    for (auto& line : lines) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_DOUBLE_EQ(laid.size.width, c.width);
    EXPECT_DOUBLE_EQ(laid.size.height, 12.0 * c.lines.size());
  }
  AttributedText centred = textOf("ab", 10);
  centred.paragraph.alignment = TextAlignment::center;
  centred.paragraph.lineSpacing = 3;
  centred.paragraph.maximumLineHeight = 11;
  const TextLayout laid = engine.layout(centred, 100);
  EXPECT_DOUBLE_EQ(laid.lines[0].box.x, (100 - 12) / 2.0);
  EXPECT_DOUBLE_EQ(laid.size.height, 11);
  EXPECT_EQ(engine.measure(textOf("")), (Size{0, 0}));
}

TEST(PangoTextEngineTest, MeasuresWrapsAndWeighsText) {
  const TextEngine& engine = pangoTextEngine();
  const Size one = engine.measure(textOf("Kéo thả vị trí phụ đề"));
  EXPECT_GT(one.width, 150);
  EXPECT_GT(one.height, 20);
  EXPECT_LT(one.height, 30);
  EXPECT_GT(engine.measure(textOf("Kéo thả vị trí phụ đề", 20, FontWeight::bold)).width, one.width);
  EXPECT_NEAR(engine.measure(textOf("Kéo thả vị trí phụ đề", 40)).width, 2 * one.width,
              1);  // unhinted: scales

  const TextLayout wrapped = engine.layout(textOf("Kéo thả vị trí phụ đề"), one.width / 2);
  EXPECT_GE(wrapped.lines.size(), 2u);
  EXPECT_LE(wrapped.size.width, one.width / 2 + 0.01);
  AttributedText spaced = textOf("Kéo thả vị trí phụ đề");
  spaced.paragraph.lineSpacing = 5;
  EXPECT_NEAR(engine.layout(spaced, one.width / 2).size.height,
              wrapped.size.height + 5 * (wrapped.lines.size() - 1), 0.01);

  AttributedText coloured = textOf("Name: line");
  coloured.colorSpans = {{0, 5, Color{1, 0, 0, 1}}, {8, 100, Color{0, 0, 1, 1}}};
  EXPECT_EQ(engine.measure(coloured), engine.measure(textOf("Name: line")));
  EXPECT_EQ(engine.measure(textOf("")), (Size{0, 0}));
  EXPECT_GT(engine.measure(textOf(std::string("bad \xff\xfe bytes"))).width, 0);
}

TEST(PangoTextEngineTest, DrawsOnlyWholeLinesInsideTheBox) {
  Bitmap bitmap = *makeBitmap(200, 100);
  auto context = GraphicsContext::forBitmap(bitmap, 1, true);
  AttributedText text = textOf("WWW WWW WWW", 20);
  text.color = Color{1, 1, 1, 1};
  const TextEngine& engine = pangoTextEngine();
  const double lineHeight = engine.measure(text).height;
  // Two lines would be needed at this width, but only one fits the box's height.
  const double width = engine.measure(textOf("WWW WWW", 20)).width + 1;
  engine.draw(*context, text, {0, 0, width, lineHeight * 1.5});
  context.reset();
  EXPECT_GT(inkIn(bitmap, 0, 0, 200, static_cast<int>(lineHeight)), 50);
  EXPECT_EQ(inkIn(bitmap, 0, static_cast<int>(lineHeight) + 1, 200, 100), 0);
}

TEST(PangoTextEngineTest, UnflippedContextsDrawFromTheBoxTop) {
  // In an unflipped context the box (0, 60, 200, 40) is the top 40 points of a 100-point bitmap.
  Bitmap bitmap = *makeBitmap(200, 100);
  auto context = GraphicsContext::forBitmap(bitmap, 1, false);
  pangoTextEngine().draw(*context, textOf("Tessavane"), {0, 60, 200, 40});
  FixedMetricTextEngine().draw(*context, textOf("Tess"), {0, 0, 200, 25}, TextDrawMode::stroke, 1,
                               Color{1, 0, 0, 1});
  context.reset();
  EXPECT_GT(inkIn(bitmap, 0, 0, 200, 30), 50);
  EXPECT_EQ(inkIn(bitmap, 0, 30, 200, 70), 0);
  EXPECT_GT(inkIn(bitmap, 0, 75, 200, 100), 10);  // the stroked boxes at the bottom
}

// Colours, language names and page text are trimmed by the one byte-level function: each
// character with the White_Space property goes from both ends, look-alikes stay, and bytes that
// are not well-formed UTF-8 are kept as they are.
TEST(UnicodeTextTest, TrimsExactlyTheWhiteSpaceCharacters) {
  const std::string_view spaces[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085",
                                     "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                     "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                     "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view space : spaces) {
    const std::string text = std::string(space) + "x" + std::string(space) + "y" + std::string(space);
    const std::string inner = "x" + std::string(space) + "y";
    EXPECT_EQ(trimmedWhitespaceAndNewlines(text), inner) << text;
    EXPECT_EQ(trimWhitespaceAndNewlines(text), inner) << text;
  }
  const std::string_view kept[] = {"\u200B", "\u180E", "\uFEFF", "\u00AD", "\x1C"};
  for (std::string_view other : kept) {
    const std::string text = std::string(other) + "x" + std::string(other);
    EXPECT_EQ(trimmedWhitespaceAndNewlines(text), text) << text;
  }
  EXPECT_EQ(trimmedWhitespaceAndNewlines(" \xE2\x80 x \xF0\u3000\n"), "\xE2\x80 x \xF0");
  EXPECT_EQ(trimWhitespaceAndNewlines(" \xE2\x80 x \xF0\u3000\n"), "\uFFFD x \uFFFD");
  EXPECT_EQ(trimmedWhitespaceAndNewlines("\u3000 \n"), "");
}

TEST(UnicodeTextTest, TrimsCasesAndCountsCharacters) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\n\u00a0 Xin chào\u3000\r\n"), "Xin chào");
  EXPECT_EQ(trimWhitespaceAndNewlines(" \n "), "");
  EXPECT_EQ(trimWhitespace("\t\u00a0 Xin\nchào \u3000"), "Xin\nchào");
  EXPECT_EQ(trimWhitespace("\nAn\n"), "\nAn\n");
  EXPECT_EQ(lowercased("ĐÂY LÀ Ý"), "đây là ý");
  EXPECT_EQ(uppercased("straße"), "STRASSE");
  EXPECT_TRUE(equalIgnoringCase("XIN CHÀO", "xin chào"));
  EXPECT_TRUE(equalIgnoringCase("STRASSE", "straße"));
  EXPECT_FALSE(equalIgnoringCase("xin chào", "xin chao"));
  // Words are runs between white space of any kind, line breaks and no-break spaces included.
  EXPECT_EQ(wordCount(""), 0u);
  EXPECT_EQ(wordCount(" \n\t "), 0u);
  EXPECT_EQ(wordCount("Xin chào\nbạn\u00a0nhé,  An!"), 5u);
  // A family emoji and a letter with a combining mark are one character each.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(graphemeClusters("e\u0301" + family + "a"), (std::vector<std::string>{"e\u0301", family, "a"}));
  EXPECT_EQ(utf16Length("a\U0001F600"), 3u);
  EXPECT_EQ(utf16Length("\xff"), 1u);  // a damaged byte reads as one replacement character
}

TEST(UnicodeTextTest, CharacterClasses) {
  struct Case {
    const char* character;
    bool upper, letter, number;
  };
  const Case cases[] = {
      {"A", true, true, false},       {"a", false, true, false},      {"Đ", true, true, false},
      {"E\u0301", true, true, false},  // decomposed É: cased and unchanged by upper-casing
      {"\u01C5", false, true, false},  // title-case Dž: upper-casing changes it
      {"1", false, false, true},      {"\u216B", true, true, true},    // Roman numeral twelve
      {"\u00BD", false, false, true}, {"\u4E2D", false, true, false},  // uncased letter
      {" ", false, false, false},     {"'", false, false, false},     {"\U0001F600", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.character);
    EXPECT_EQ(isUppercaseCharacter(c.character), c.upper);
    EXPECT_EQ(isLetterCharacter(c.character), c.letter);
    EXPECT_EQ(isNumberCharacter(c.character), c.number);
  }
}

TEST(GraphicsContextTest, OrientationScaleImagesCompositingAndShadows) {
  Bitmap bitmap = *makeBitmap(40, 40);
  {
    // Two pixels per point: the context is 20 x 20 points, unflipped.
    auto context = GraphicsContext::forBitmap(bitmap, 2, false);
    EXPECT_EQ(context->size(), (Size{20, 20}));
    context->setFillColor(Color{1, 0, 0, 1});
    context->fillRect({0, 0, 5, 5});  // bottom left
    // A 1 x 2 image, white over black, stays upright.
    Bitmap image = *makeBitmap(1, 2);
    fillRect(image, 0, 0, 1, 1, 255, 255, 255, 255);
    fillRect(image, 0, 1, 1, 1, 0, 0, 0, 255);
    context->drawImage(image.view(), {10, 10, 10, 10});
    context->setCompositingOperation(CompositingOperation::copy);
    context->setFillColor(Color{0, 0, 0, 0});
    context->fillRect({0, 0, 2, 2});
  }
  const auto px = [&](int x, int y) {
    return bitmap.row(y)[x * 4 + 2] * 0x1000000u + bitmap.row(y)[x * 4 + 3];
  };
  EXPECT_EQ(px(8, 34), 0xFF0000FFu);         // red near the bottom-left
  EXPECT_EQ(px(1, 39), 0u);                  // cut out by the copy fill
  EXPECT_EQ(px(30, 2), 0xFF0000FFu);         // white row of the image on top (red channel 255)
  EXPECT_EQ(bitmap.row(18)[30 * 4 + 2], 0);  // black row below it

  // A shadow offset downward lands below the shape.
  Bitmap shadowed = *makeBitmap(40, 40);
  {
    auto context = GraphicsContext::forBitmap(shadowed, 1, true);
    context->setShadow({0, -10}, 0, Color{0, 0, 0, 1});
    context->setFillColor(Color{1, 1, 1, 1});
    context->fillRect({10, 5, 10, 10});
  }
  EXPECT_EQ(shadowed.row(10)[15 * 4 + 2], 255);  // the shape itself
  EXPECT_EQ(shadowed.row(22)[15 * 4 + 3], 255);  // its shadow 10 points below
  EXPECT_EQ(shadowed.row(22)[15 * 4 + 2], 0);
}

}  // namespace
