// The subtitle card drawn with the real text engine: speaker colours where the name stands, the
// dark outline around the glyphs, Vietnamese marks, and a PNG of a whole card on screen.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/overlays/outlined_subtitle_view.h"
#include "CorvelMacNative/overlays/speaker_colors.h"
#include "CorvelMacNative/overlays/subtitle_card.h"
#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/drawing/png_writer.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/platform/standin/screen_renderer.h"
#include "CorvelMacNative/tests/overlay_probes.h"
#include "testing/test_support/font_leak_suppressions.h"

namespace {

using overlays::OutlinedSubtitleView;
using platform::Bitmap;
using platform::Color;

struct Pixel {
  int r, g, b, a;
};
Pixel at(Bitmap& image, int x, int y) {
  const std::uint8_t* p = image.row(y) + 4 * x;
  return {p[2], p[1], p[0], p[3]};
}
// An opaque pixel within `tolerance` of the colour in every channel.
bool near(const Pixel& p, const Color& c, int tolerance = 12) {
  return p.a > 250 && std::abs(p.r - static_cast<int>(c.red * 255)) <= tolerance &&
         std::abs(p.g - static_cast<int>(c.green * 255)) <= tolerance &&
         std::abs(p.b - static_cast<int>(c.blue * 255)) <= tolerance;
}

// A row view drawn on its own, sized to its text.
Bitmap render(OutlinedSubtitleView& view) {
  const platform::Size size = view.fittingSize();
  view.setFrame({0, 0, size.width, size.height});
  return *platform::renderLayer(view.layer());
}

std::shared_ptr<OutlinedSubtitleView> plainRow(const std::string& text) {
  auto view = std::make_shared<OutlinedSubtitleView>();
  view->setFullText(text);
  view->setStrokeThickness(0);
  view->setShadowOpacity(0);
  return view;
}

TEST(SubtitleRender, TheSpeakerColourStandsWhereTheNameIs) {
  const Color speaker = overlays::colorForSpeaker("Lan", 0, "name");
  auto view = plainRow("Lan: Chào bạn");
  view->setPrefixLength(5);
  view->setPrefixColor(speaker);
  Bitmap image = render(*view);
  int named = 0, white = 0, lastNamed = -1, firstWhite = image.width;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const Pixel p = at(image, x, y);
      if (near(p, speaker)) {
        ++named;
        lastNamed = std::max(lastNamed, x);
      } else if (near(p, {1, 1, 1, 1})) {
        ++white;
        firstWhite = std::min(firstWhite, x);
      }
    }
  }
  EXPECT_GT(named, 50);
  EXPECT_GT(white, 50);
  EXPECT_LT(lastNamed, firstWhite) << "'Lan:' in the speaker's colour, the rest white";
}

TEST(SubtitleRender, ADarkRingSurroundsTheGlyphs) {
  auto view = plainRow("O");
  view->setFontSize(60);
  view->setStrokeThickness(3.2);
  Bitmap image = render(*view);
  // In every row with ink, the first opaque pixel from the left is the outline, and white fill
  // follows further in.
  int rows = 0, ringed = 0;
  for (int y = 0; y < image.height; ++y) {
    int first = -1;
    for (int x = 0; x < image.width && first < 0; ++x) {
      if (at(image, x, y).a > 200) first = x;
    }
    if (first < 0) continue;
    ++rows;
    bool whiteInside = false;
    for (int x = first; x < image.width; ++x)
      whiteInside = whiteInside || near(at(image, x, y), {1, 1, 1, 1}, 20);
    const Pixel edge = at(image, first, y);
    if (edge.r < 60 && edge.g < 60 && edge.b < 60 && whiteInside) ++ringed;
  }
  EXPECT_GT(rows, 40);
  EXPECT_GE(ringed, rows * 8 / 10);
}

// Top and bottom rows of ink.
std::pair<int, int> inkRows(Bitmap& image) {
  int top = image.height, bottom = -1;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (at(image, x, y).a > 100) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  return {top, bottom};
}

TEST(SubtitleRender, VietnameseMarksAreDrawnAboveAndBelowTheLetters) {
  // A missing glyph would come out as one box on the baseline: no mark above, none below.
  auto plain = plainRow("e");
  auto marked = plainRow("\u1EBF\u1EB9");  // ế ẹ
  Bitmap e = render(*plain);
  Bitmap marks = render(*marked);
  ASSERT_EQ(e.height, marks.height);
  const auto [eTop, eBottom] = inkRows(e);
  const auto [top, bottom] = inkRows(marks);
  EXPECT_LT(top, eTop - 3) << "the acute and circumflex above";
  EXPECT_GT(bottom, eBottom + 3) << "the dot below";
}

// A card alone on a 1280 x 720 screen, on virtual time.
class SubtitleCardOnScreen : public ::testing::Test {
 protected:
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  platform::Display display{1, "Screen", {0, 0, 1280, 720}, {0, 0, 1280, 720}, 1};
  platform::Application app{queue, {display}};
  std::shared_ptr<overlays::SubtitleOverlayPanelController> card =
      overlays::SubtitleOverlayPanelController::make(app);
};

TEST_F(SubtitleCardOnScreen, TwoLineVietnameseCardWithASpeakerToPng) {
  card->applyConfig({});
  probe(card).lastSpeakerRaw = "Lan";
  probe(card).lastViRaw = "Chúng ta phải rời khỏi đây trước khi trời tối.\nĐi theo tôi, nhanh lên!";
  probe(card).applyCurrentLine(probe(card).lastSpeakerRaw, probe(card).lastViRaw, "");
  probe(card).applyStyle();
  probe(card).relayout();
  probe(card).panel->orderFrontRegardless();

  auto image = platform::renderScreen(app, display, 1, Color{0.22, 0.3, 0.26, 1});
  ASSERT_TRUE(image);
  const std::string path = CORVEL_BINARY_DIR "/CorvelMacNative/subtitle_card.png";
  ASSERT_TRUE(platform::writePngFile(image->view(), path));

  // The card's rows on screen, top-down: speaker, then two Vietnamese lines.
  const platform::Rect panel = probe(card).panel->frame();
  const Color speaker = overlays::colorForSpeaker("Lan", 0, "name");
  auto rowsWith = [&](auto&& test) {
    std::vector<int> rows;
    for (int y = 0; y < image->height; ++y) {
      for (int x = static_cast<int>(panel.x); x < static_cast<int>(platform::maxX(panel)); ++x) {
        if (test(at(*image, x, y))) {
          rows.push_back(y);
          break;
        }
      }
    }
    return rows;
  };
  const auto speakerRows = rowsWith([&](const Pixel& p) { return near(p, speaker); });
  const auto whiteRows = rowsWith([&](const Pixel& p) { return near(p, {1, 1, 1, 1}, 8); });
  ASSERT_FALSE(speakerRows.empty());
  ASSERT_FALSE(whiteRows.empty());
  EXPECT_LT(speakerRows.back(), whiteRows.front()) << "the name stands above the text";
  // Two lines of text: a gap of rows without white between them.
  int gaps = 0;
  for (std::size_t i = 1; i < whiteRows.size(); ++i) gaps += whiteRows[i] - whiteRows[i - 1] > 3;
  EXPECT_GE(gaps, 1);
  // Everything drawn lies in the lower part of the screen (image rows grow downward).
  EXPECT_GT(speakerRows.front(), 720 - static_cast<int>(platform::maxY(panel)));
}

TEST_F(SubtitleCardOnScreen, ScrollModeCardWithTwoHistoryRowsToPng) {
  overlays::OverlayConfigState config;
  config.scrollLines = 3;
  config.speakerLayout = 1;
  card->applyConfig(config);
  card->showSubtitle("Lan", "Đừng gây tiếng động, họ đang ngủ.", "", false, 1);
  queue.runFor(std::chrono::seconds(1));
  card->showSubtitle("Minh", "Được rồi, tôi sẽ đi nhẹ nhàng.", "", false, 2);
  queue.runFor(std::chrono::seconds(1));
  card->showSubtitle("Lan", "Theo sát tôi, đừng để bị lạc.", "", false, 3);
  queue.runFor(std::chrono::milliseconds(500));  // the slide-in has ended

  auto image = platform::renderScreen(app, display, 1, Color{0.22, 0.3, 0.26, 1});
  ASSERT_TRUE(image);
  ASSERT_TRUE(
      platform::writePngFile(image->view(), CORVEL_BINARY_DIR "/CorvelMacNative/subtitle_card_history.png"));

  // Bands of image rows holding grey-white text (speaker names are coloured and left out), top
  // down: the older row, the newer row, the current line. Each band's height and its brightest
  // pixel.
  const platform::Rect panel = probe(card).panel->frame();
  struct Band {
    int top = 0, bottom = 0, brightest = 0;
  };
  std::vector<Band> bands;
  for (int y = 0; y < image->height; ++y) {
    int brightest = 0;
    for (int x = static_cast<int>(panel.x); x < static_cast<int>(platform::maxX(panel)); ++x) {
      const Pixel p = at(*image, x, y);
      const bool grey = std::abs(p.r - p.g) < 12 && std::abs(p.g - p.b) < 12;
      if (grey && p.r > 150) brightest = std::max(brightest, p.r);
    }
    if (brightest == 0) continue;
    if (bands.empty() || y > bands.back().bottom + 2) bands.push_back({y, y, 0});
    bands.back().bottom = y;
    bands.back().brightest = std::max(bands.back().brightest, brightest);
  }
  ASSERT_EQ(bands.size(), 3u);
  const Band& older = bands[0];
  const Band& newer = bands[1];
  const Band& current = bands[2];
  EXPECT_LT(older.bottom - older.top, newer.bottom - newer.top) << "each row smaller than the one below";
  EXPECT_LT(newer.bottom - newer.top, current.bottom - current.top);
  EXPECT_LT(older.brightest + 15, newer.brightest) << "and fainter";
  EXPECT_LT(newer.brightest + 15, current.brightest);
  EXPECT_GT(current.brightest, 245);
}

}  // namespace
