// Platform pieces of the small overlays: line limits and tail truncation in both text engines and
// labels, host geometry that is not finite or far too large, scroll views, the pasteboard, fixed
// heights in pinned layout, borderless buttons, activation options, and windows that cut holes
// in themselves on screen.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/system/pasteboard.h"
#include "CorvelMacNative/platform/api/system/workspace.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/controls.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/platform/api/windows/pinned_layout.h"
#include "CorvelMacNative/platform/api/windows/scroll_view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/standin/screen_renderer.h"
#include "CorvelMacNative/tests/bitmap_ink.h"
#include "testing/test_support/font_leak_suppressions.h"

using namespace platform;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds single-font text for the layout tests. A limit of 0 lines means no limit, though tail
// truncation then still keeps the text to one line.
AttributedText textOf(const std::string& text, double size, LineBreakMode mode, std::size_t lines) {
  AttributedText t;
  t.text = text;
  t.font = Font{size, FontWeight::regular};
  t.paragraph.lineBreakMode = mode;
  t.paragraph.maximumNumberOfLines = lines;
  return t;
}

// Turns a layout back into readable lines. The offsets are bytes into the UTF-8 source, so substr
// fits them directly. Spaces at the end of a line are dropped so that expectations don't depend on
// which line owns the space at a break, and the ellipsis is added from the flag because it is not
// part of the source text.
std::vector<std::string> lineTexts(const AttributedText& text, const TextLayout& laid) {
  std::vector<std::string> lines;
  for (const TextLine& line : laid.lines) {
    std::string s = text.text.substr(line.byteStart, line.byteEnd - line.byteStart);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    lines.push_back(s + (line.truncated ? "…" : ""));
  }
  return lines;
}

TEST(TextLineLimits, FixedMetricsKeepTheLimitAndEndTheLastLineInAnEllipsis) {
  const FixedMetricTextEngine engine;  // 6 points a character at size 10
  struct Case {
    const char* text;
    LineBreakMode mode;
    std::size_t limit;
    double maxWidth;
    std::vector<std::string> lines;
  };
  // At 6 points a character, 48 points hold 8 characters and 36 hold 6. Lines are wrapped first
  // and the last one is then marked: "three…" stays at the word break although "three f…" would
  // also fit, and "abcdef" gives up its f to make room for the ellipsis. Word wrapping and
  // clipping drop the surplus lines without a mark.
  const Case cases[] = {
      {"one two three four", LineBreakMode::wordWrapping, 2, 48, {"one two", "three"}},
      {"one two three four", LineBreakMode::truncatingTail, 2, 48, {"one two", "three…"}},
      {"one two three", LineBreakMode::truncatingTail, 0, 48, {"one two…"}},  // no limit: one line
      {"abcdefghijkl", LineBreakMode::truncatingTail, 1, 36, {"abcde…"}},
      {"fits", LineBreakMode::truncatingTail, 2, 48, {"fits"}},
      {"a\nb\nc", LineBreakMode::truncatingTail, 2, kUnbounded, {"a", "b…"}},
      {"a\nb\nc", LineBreakMode::clipping, 2, kUnbounded, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AttributedText text = textOf(c.text, 10, c.mode, c.limit);
    const TextLayout laid = engine.layout(text, c.maxWidth);
    EXPECT_EQ(lineTexts(text, laid), c.lines);
    // A truncated line has to count its ellipsis in the width, so "abcde…" measures 36 and not 30.
    EXPECT_LE(laid.size.width, c.maxWidth);
    // A line is 12 points high at size 10, so two lines give 24.
    EXPECT_DOUBLE_EQ(laid.size.height, 12.0 * c.lines.size());
  }
}

TEST(TextLineLimits, PangoWrapsToTheLimitAndEllipsizesTheLastLine) {
  const TextEngine& engine = pangoTextEngine();
  const std::string words = "Tiếp tục trò chơi đã lưu gần nhất của bạn ngay bây giờ";
  // The same words without a limit serve as the reference: they show that there is more than two
  // lines of text, and where the second line ends.
  const AttributedText wrapped = textOf(words, 14, LineBreakMode::wordWrapping, 0);
  const AttributedText limited = textOf(words, 14, LineBreakMode::truncatingTail, 2);
  const TextLayout all = engine.layout(wrapped, 120);
  const TextLayout two = engine.layout(limited, 120);
  ASSERT_GT(all.lines.size(), 2u);
  ASSERT_EQ(two.lines.size(), 2u);
  EXPECT_TRUE(two.lines.back().truncated);
  EXPECT_FALSE(two.lines.front().truncated);
  EXPECT_LE(two.size.width, 120.5);
  // The limited text must be as high as the bottom edge of the reference's second line, so the
  // ellipsis may not change the line spacing.
  EXPECT_NEAR(two.size.height, maxY(all.lines[1].box), 0.5);

  // Drawn, the text stops after two lines.
  Bitmap image = *makeBitmap(140, 120);
  auto context = GraphicsContext::forBitmap(image);
  ASSERT_NE(context, nullptr);
  engine.draw(*context, limited, {0, 0, 120, 120});
  context.reset();
  EXPECT_GT(inkIn(image, 0, 0, 140, static_cast<int>(two.size.height)), 100);
  // The reference has a third line, so text that ignored its limit would leave ink below this
  // height.
  EXPECT_EQ(inkIn(image, 0, static_cast<int>(two.size.height) + 1, 140, 120), 0);
}

TEST(TextLineLimits, LabelsTruncateAtTheirLimitAndWrappingLabelsMeasureAtTheWidthOffered) {
  const FixedMetricTextEngine fixed;
  // Labels measure with the installed engine, since none is passed to them. It is declared after
  // the engine it refers to, so it goes away first.
  ScopedTextEngine installed(fixed);
  Label label("one two three four five");
  label.font = Font{10, FontWeight::regular};
  label.maximumNumberOfLines = 2;
  label.lineBreakMode = LineBreakMode::truncatingTail;
  // The label hands its font, line limit and break mode over in the text, which is laid out here
  // without the label.
  const AttributedText text = label.attributed();
  EXPECT_EQ(lineTexts(text, fixed.layout(text, 48)), (std::vector<std::string>{"one two", "three…"}));

  Label wrapping("one two three four");
  wrapping.font = Font{10, FontWeight::regular};
  // Eighteen characters of 6 points make 108, plus 4 points of padding across the label.
  EXPECT_EQ(wrapping.fittingSizeWithin(52), (Size{4 + 108, 12})) << "a plain label keeps one line";
  wrapping.wraps = true;
  // The padding comes off the offered width first: 52 - 4 = 48 points, or 8 characters. That gives
  // "one two", "three" and "four", so the widest line is 7 * 6 = 42 and the height 3 * 12 = 36.
  EXPECT_EQ(wrapping.fittingSizeWithin(52), (Size{4 + 42, 36}));  // three lines in 48 points
  // With no width offered there is nothing to wrap at, so even a wrapping label measures as one
  // line.
  EXPECT_EQ(wrapping.fittingSize(), (Size{4 + 108, 12}));
}

TEST(SafeGeometry, ValuesThatAreNotFiniteDrawNothingAndHugeOnesAreClamped) {
  Bitmap image = *makeBitmap(60, 40);
  auto context = GraphicsContext::forBitmap(image, 1, false);
  ASSERT_NE(context, nullptr);
  context->setFillColor({1, 0, 0, 1});
  context->setStrokeColor({1, 0, 0, 1});
  // Each rectangle has one bad field: an origin that is not a number, an infinite width, or a
  // negative infinite height. One is enough to make the whole shape draw nothing.
  for (const Rect& r : {Rect{kNaN, 0, 10, 10}, Rect{0, 0, kInf, 10}, Rect{0, 0, 10, -kInf}}) {
    context->fillRect(r);
    context->strokeRect(r);
    context->fillRoundedRect(r, 3);
    context->beginPath();
    context->addEllipse(r);
    context->fillPath();
  }
  context->beginPath();
  context->moveTo({0, 0});
  // Without this point, the other two make a line that encloses no area, so the fill must leave no
  // ink.
  context->lineTo({kNaN, 20});
  context->lineTo({20, 20});
  context->fillPath();
  context->setLineDash({8, kNaN}, 0);
  context->setLineWidth(kInf);
  // A bad translation or a zero scale that reached the matrix would spoil everything drawn later.
  // The fills further down show that the context still works after these calls.
  context->translate(kNaN, 0);
  context->scaleBy(0, kInf);
  context->setShadow({kNaN, 1e300}, 1e300, {0, 0, 0, 1});
  context->clearShadow();
  const AttributedText text = textOf("NaN", 10, LineBreakMode::truncatingTail, 2);
  for (const TextEngine* engine : {static_cast<const TextEngine*>(&pangoTextEngine())}) {
    engine->draw(*context, text, {kNaN, 0, 50, 20});
    engine->draw(*context, text, {0, 0, kInf, 20});
  }
  const FixedMetricTextEngine fixed;
  fixed.draw(*context, text, {0, kNaN, 50, 20}, TextDrawMode::fill, 0, {});
  // Covers all the calls so far, and leaves an empty bitmap for the checks that follow.
  EXPECT_EQ(inkIn(image, 0, 0, 60, 40), 0);

  // Huge values are clamped: the rectangle still covers the whole bitmap, and the context still
  // draws afterwards.
  context->setLineWidth(1);
  // The right edge is -1e300 + 1e300 = 0, so clamping must not push the rectangle into the bitmap.
  context->fillRect({-1e300, -1e300, 1e300, 2e300});
  EXPECT_EQ(inkIn(image, 0, 0, 30, 40), 0) << "a rectangle ending left of 0 stays out";
  // Twice the width puts the right edge at 1e300, so this one covers the bitmap in red.
  context->fillRect({-1e300, -1e300, 2e300, 2e300});
  // A second colour lets the final check tell the next fill from the red one under it.
  context->setFillColor({0, 0, 1, 1});
  context->fillRect({0, 0, 1e300, 1e300});
  Font huge{1e300, FontWeight::regular};
  AttributedText big = textOf("x", 10, LineBreakMode::wordWrapping, 0);
  big.font = huge;
  pangoTextEngine().draw(*context, big, {0, 0, 1e300, 1e300});
  EXPECT_GT(pangoTextEngine().measure(big, 1e300).width, 0);
  // A width that is not a number must still give a usable measurement.
  EXPECT_GT(fixed.measure(big, kNaN).width, 0);
  context.reset();
  // Pixels are stored blue, green, red, alpha, so byte 0 is blue and byte 2 is red.
  EXPECT_EQ(image.row(20)[0], 255) << "blue covers the bitmap";
  EXPECT_EQ(image.row(20)[2], 0);
}

TEST(ScrollViews, TheClipViewShowsAFlippedDocumentFromItsTopAndTheWheelScrollsIt) {
  const FixedMetricTextEngine fixed;
  ScopedTextEngine installed(fixed);
  auto scroll = std::make_shared<ScrollView>(Rect{0, 0, 100, 50});
  auto document = std::make_shared<View>();
  // Flipped, y 0 is the top of the document, so it opens at its first line.
  document->setFlipped(true);
  auto label = std::make_shared<Label>("a b c d e f g h i j");
  label->font = Font{10, FontWeight::regular};
  label->wraps = true;
  document->addSubview(label);
  scroll->setDocumentView(document);
  // The document has no bottom or height pin of its own. Its height follows from the label, whose
  // top and bottom are pinned to it, so longer text makes a taller document. The trailing pin of
  // -4 leaves the label 100 - 4 = 96 points.
  LayoutPin::activate(
      {LayoutPin::make(*document, PinAttribute::top, 0), LayoutPin::make(*document, PinAttribute::leading, 0),
       LayoutPin::make(*document, PinAttribute::trailing, 0), LayoutPin::make(*label, PinAttribute::top, 0),
       LayoutPin::make(*label, PinAttribute::leading, 0), LayoutPin::make(*label, PinAttribute::trailing, -4),
       LayoutPin::make(*label, PinAttribute::bottom, 0)});
  scroll->layoutSubtreeIfNeeded();
  const ClipView& clip = *scroll->contentView();
  EXPECT_TRUE(clip.isFlipped());
  EXPECT_TRUE(clip.layer().masksToBounds);
  // 96 points wrap "a b c d e f g h" (16 characters of 6 points) and "i j": 24 high; the
  // document is as wide as the clip view.
  EXPECT_EQ(document->frame().width, 100);
  const double height = document->frame().height;
  EXPECT_EQ(height, 24);
  // The document is 24 high in a 50-point clip view, so there is nowhere to scroll.
  EXPECT_EQ(clip.maximumOrigin(), (Point{0, 0}));

  label->setText("a b c d e f g h i j k l m n o p q r s t u v w x y z a b c d e f g h i j");
  scroll->layoutSubtreeIfNeeded();
  // The text is 36 letters, at 8 letters a line, which takes five lines of 12 points. The document
  // now exceeds the clip view by 60 - 50 = 10.
  EXPECT_EQ(document->frame().height, 60);  // five lines of 16 characters at most
  EXPECT_EQ(document->frame().y, 0);
  Event wheel = Event::mouse(EventType::scrollWheel, {10, 10});
  wheel.deltaY = -4;  // towards the end
  scroll->scrollWheel(wheel);
  EXPECT_EQ(clip.boundsOrigin(), (Point{0, 4}));
  // Scrolling moves the document's frame by the opposite of the clip view's origin.
  EXPECT_EQ(document->frame().y, -4);
  EXPECT_EQ(scroll->reflectedOrigin(), (Point{0, 4}));
  wheel.deltaY = -100;
  scroll->scrollWheel(wheel);
  // The wheel asks for 4 + 100 = 104, and the origin stops at the 10 points of excess height.
  EXPECT_EQ(clip.boundsOrigin(), (Point{0, 10})) << "no further than the document's end";
  // A coordinate that is not a number counts as 0, and a negative one is held at 0.
  scroll->contentView()->scrollToPoint({kNaN, -4});
  EXPECT_EQ(clip.boundsOrigin(), (Point{0, 0}));
}

TEST(Pasteboard, HoldsThePlainStringLastSet) {
  Pasteboard& pasteboard = Pasteboard::general();
  // The general pasteboard is shared, so the count is compared with its value on entry. Clearing
  // and setting each add one.
  const std::int64_t before = pasteboard.changeCount();
  pasteboard.clearContents();
  EXPECT_EQ(pasteboard.string(), std::nullopt);
  EXPECT_TRUE(pasteboard.setString("Xin chào"));
  EXPECT_EQ(pasteboard.string(), "Xin chào");
  EXPECT_EQ(pasteboard.changeCount(), before + 2);
}

// Members build on the ones above them: the installed engine refers to the fixed one, the queue to
// the clock and the application to the queue. Reordering them would leave references to objects
// not yet built.
struct WindowsTest : ::testing::Test {
  FixedMetricTextEngine fixed;
  ScopedTextEngine useFixed{fixed};
  VirtualClock clock;
  MainQueue queue{clock};
  Application app{queue, {Display{1, "Main", {0, 0, 200, 100}, {0, 0, 200, 100}, 1}}};
};

TEST_F(WindowsTest, HeightPinsBorderlessButtonsAndActivationOptions) {
  auto parent = std::make_shared<View>(Rect{0, 0, 100, 100});
  auto child = std::make_shared<Button>("OK");
  child->isBordered = false;
  child->font = Font{10, FontWeight::regular};
  child->contentTintColor = Color{0, 1, 0, 1};
  parent->addSubview(child);
  // Two characters of 6 points and one 12-point line, plus 4 points across and 2 down.
  EXPECT_EQ(child->fittingSize(), (Size{12 + 4, 12 + 2}));
  LayoutPin::activate(
      {LayoutPin::make(*child, PinAttribute::top, 10), LayoutPin::make(*child, PinAttribute::trailing, -10),
       LayoutPin::make(*child, PinAttribute::width, 24), LayoutPin::make(*child, PinAttribute::height, 24)});
  parent->layoutSubtreeIfNeeded();
  // The size pins win over the fitting size of 16 x 14. Both coordinates are 100 - 10 - 24 = 66: x
  // from the trailing pin, and y from the top pin because the parent is not flipped and y grows
  // upward.
  EXPECT_EQ(child->frame(), (Rect{66, 66, 24, 24}));
  const auto image = renderLayer(child->layer());
  ASSERT_TRUE(image.has_value());
  int green = 0, other = 0;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const std::uint8_t* p = image->row(y) + 4 * x;
      // Untouched pixels say nothing about the colour drawn, so they are left out of both counts.
      if (p[3] == 0) continue;
      (p[2] == 0 && p[0] == 0) ? ++green : ++other;  // premultiplied: edges are darker green
    }
  }
  EXPECT_GT(green, 20);
  EXPECT_EQ(other, 0) << "no grey bezel";

  app.workspace().setRunningApplications({{42, "Game", "com.example.game"}});
  EXPECT_TRUE(app.workspace().activateApplication(42, /*ignoringOtherApps=*/true));
  EXPECT_FALSE(app.workspace().activateApplication(43, true));
  // The refused call for 43, which is not running, leaves no entry.
  EXPECT_EQ(app.workspace().activationOptions(), (std::vector<std::uint32_t>{2}));
}

// Clears its middle to transparent, as a selection cut out of a dimming does.
struct CutOutView : View {
  using View::View;
  void draw(GraphicsContext& context, const Rect&) override {
    context.setFillColor({0, 0, 0, 0.5});
    context.fillRect(bounds());
    // Blending a fully transparent colour would change nothing. Copying replaces the pixels, alpha
    // included, and so cuts the hole.
    context.setCompositingOperation(CompositingOperation::copy);
    context.setFillColor({0, 0, 0, 0});
    context.fillRect({50, 25, 100, 50});
  }
};

TEST_F(WindowsTest, AWindowThatClearsPartOfItselfShowsWhatLiesBehindIt) {
  Window below(app, {0, 0, 200, 100}, style::borderless);
  below.backgroundColor = Color{1, 0, 0, 1};
  below.orderFront();
  Panel above(app, {0, 0, 200, 100}, style::nonactivatingPanel);
  // The panel must be non-opaque with a clear background, or the hole would show the panel's own
  // backing instead of the window below.
  above.opaque = false;
  above.backgroundColor = Color{0, 0, 0, 0};
  above.level = 1000;
  above.setContentView(std::make_shared<CutOutView>());
  above.orderFrontRegardless();
  const auto screen = renderScreen(app, app.screens().front());
  ASSERT_TRUE(screen.has_value());
  // The hole spans x 50 to 150 and y 25 to 75, so pixel (100, 50) lies in its middle and (5, 5)
  // well outside. Being centred, it reads the same whichever way y grows.
  const std::uint8_t* hole = screen->row(50) + 4 * 100;
  const std::uint8_t* dimmed = screen->row(5) + 4 * 5;
  EXPECT_EQ(hole[2], 255) << "the red window shows through the hole";
  // Half-transparent black over full red leaves 255 * 0.5, about 128.
  EXPECT_NEAR(dimmed[2], 128, 2) << "and is dimmed around it";
}

}  // namespace
