// The subtitle card with fixed text metrics: its panel and views, where it is placed, its
// configuration and its looks.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/overlays/speaker_colors.h"
#include "CorvelMacNative/overlays/subtitle_card.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/tests/subtitle_card_fixture.h"

namespace {

using overlays::OverlayConfigState;
using overlays::ScrollHistoryEntry;
using overlays::SubtitleOverlayPanelController;
using platform::Color;
using platform::Rect;
using platform::Size;

// Both rectangles of the display are the same, so a test built on this helper cannot tell which of
// the two the placement reads.
platform::Display screen(std::uint32_t id, Rect frame) { return {id, "Screen", frame, frame, 1}; }

// Placement is exact but for floating-point rounding ((1 - 0.84) x 900 is not quite 144).
void expectNear(const Rect& actual, const Rect& expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_NEAR(actual.width, expected.width, 1e-9);
  EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

// Most expected numbers below rest on the default 1440 x 900 screen: 0.8 x 1440 = 1152 for the
// panel at start and 0.78 x 1440 = 1123.2 for the widest card.
class SubtitleCard : public SubtitleCardFixture {
 protected:
  // TEST_F builds the fixture without arguments, so the screen list needs a default value.
  explicit SubtitleCard(std::vector<platform::Display> screens = {screen(1, {0, 0, 1440, 900})})
      : SubtitleCardFixture(std::move(screens)) {}

  // Shows a line as the current one, styled and placed.
  void showLine(const std::string& speaker, const std::string& vi, const std::string& en = "") {
    // The raw strings are stored as well as applied, because applyConfig later rebuilds the
    // current rows from them. Without these three lines a configure() after showLine() would bring
    // back the previous text. The history entries are not touched here; tests that need them fill
    // scrollEntries themselves.
    probe(card).lastSpeakerRaw = speaker;
    probe(card).lastViRaw = vi;
    probe(card).lastEnRaw = en;
    probe(card).applyCurrentLine(speaker, vi, en);
    // Text, then style, then layout: relayout measures the rows, so their strings, fonts and
    // insets have to be set by then.
    probe(card).applyStyle();
    probe(card).relayout();
    // The panel starts hidden and applyConfig does not show a hidden one, so it is brought up
    // here.
    probe(card).panel->orderFrontRegardless();
  }
  void configure(const OverlayConfigState& config) { card->applyConfig(config); }
};

TEST_F(SubtitleCard, PanelFloatsClickThroughAndHiddenFromCaptures) {
  const platform::Panel& panel = *probe(card).panel;
  EXPECT_EQ(panel.styleMask(), 128u);
  EXPECT_EQ(panel.backing(), platform::Backing::buffered);
  EXPECT_FALSE(panel.deferred());
  EXPECT_EQ(panel.level, 1000);
  EXPECT_EQ(panel.collectionBehavior, 337u);
  EXPECT_TRUE(panel.floatingPanel);
  EXPECT_FALSE(panel.opaque);
  EXPECT_EQ(panel.backgroundColor, (Color{0, 0, 0, 0}));
  EXPECT_FALSE(panel.hasShadow);
  EXPECT_TRUE(panel.ignoresMouseEvents);
  EXPECT_EQ(panel.sharingType, platform::SharingType::none);
  EXPECT_FALSE(panel.releasedWhenClosed);
  EXPECT_FALSE(panel.hidesOnDeactivate);
  EXPECT_FALSE(panel.isVisible()) << "shown only when there is something to show";
  // 80 % of the main screen's width, centred, 80 points up.
  EXPECT_EQ(panel.frame(), (Rect{144, 80, 1152, 360}));
  // The decay timer runs from construction, before any line is shown, which is why teardown has to
  // stop it even for a card that was never used.
  EXPECT_TRUE(probe(card).scrollDecayTimer.isRunning());
}

TEST_F(SubtitleCard, ViewTreeFromThePanelInwards) {
  EXPECT_EQ(probe(card).panel->contentView(), probe(card).contentView);
  EXPECT_EQ(probe(card).cardView->superview(), probe(card).contentView.get());
  EXPECT_DOUBLE_EQ(probe(card).cardView->layer().cornerRadius, 10);
  // Sublayers are drawn from first to last, so the shade has to be the first one or it would cover
  // the text.
  EXPECT_EQ(probe(card).cardView->layer().sublayers().front(), probe(card).gradientLayer)
      << "beneath everything";
  EXPECT_TRUE(probe(card).gradientLayer->hidden);
  // Layer coordinates grow upward here: the gradient runs from the top edge (y = 1) to the bottom
  // edge (y = 0). The order of its two colours depends on this, the transparent one coming first.
  EXPECT_EQ(probe(card).gradientLayer->startPoint, (platform::Point{0.5, 1}));
  EXPECT_EQ(probe(card).gradientLayer->endPoint, (platform::Point{0.5, 0}));
  EXPECT_DOUBLE_EQ(probe(card).gradientLayer->cornerRadius, 6);

  using Views = std::vector<std::shared_ptr<platform::View>>;
  // Arranged order is top to bottom on screen: the drag bar, then history, then the current line.
  EXPECT_EQ(probe(card).stackView->arrangedSubviews(),
            (Views{probe(card).dragBar, probe(card).historyStack, probe(card).currentSlotStack}));
  EXPECT_EQ(probe(card).dragBar->arrangedSubviews(),
            (Views{probe(card).dragHintLabel, probe(card).centerBottomBtn, probe(card).lockPosBtn}));
  // hist1View is the older row and stands above hist2View, the newer one. Mixing them up would
  // swap their sizes, opacities and fills.
  EXPECT_EQ(probe(card).historyStack->arrangedSubviews(),
            (Views{probe(card).hist1View, probe(card).hist2View}));
  EXPECT_EQ(probe(card).currentSlotStack->arrangedSubviews(),
            (Views{probe(card).speakerView, probe(card).viView, probe(card).enView}));
  EXPECT_EQ(probe(card).stackView->spacing, 4);
  EXPECT_EQ(probe(card).dragBar->spacing, 8);
  EXPECT_EQ(probe(card).historyStack->spacing, 4);
  EXPECT_EQ(probe(card).currentSlotStack->spacing, 2);
  const std::vector<std::shared_ptr<platform::View>> hidden = {
      probe(card).dragBar,   probe(card).historyStack, probe(card).hist1View,
      probe(card).hist2View, probe(card).speakerView,  probe(card).enView};
  for (const auto& view : hidden) {
    EXPECT_TRUE(view->isHidden());
  }
  EXPECT_FALSE(probe(card).viView->isHidden());
  // These are starting values from construction. The first style pass replaces them: with the
  // default fade step of 20 the older row gets 1 - 2 x 0.2 = 0.6 instead of 0.58.
  EXPECT_DOUBLE_EQ(probe(card).hist1View->alphaValue(), 0.58);
  EXPECT_DOUBLE_EQ(probe(card).hist2View->alphaValue(), 0.8);

  EXPECT_EQ(probe(card).dragHintLabel->text(), "Kéo thả vị trí phụ đề · ESC / Enter để khóa");
  EXPECT_EQ(probe(card).dragHintLabel->font, (platform::Font{11.5, platform::FontWeight::semibold}));
  EXPECT_EQ(probe(card).dragHintLabel->textColor, (Color{0.49, 0.83, 0.99, 1}));
  EXPECT_EQ(probe(card).centerBottomBtn->title, "Về giữa đáy");
  EXPECT_EQ(probe(card).lockPosBtn->title, "Khóa vị trí (ESC)");
  EXPECT_EQ(probe(card).centerBottomBtn->controlSize, platform::ControlSize::small);
  EXPECT_EQ(probe(card).lockPosBtn->controlSize, platform::ControlSize::small);

  // W0 from the main screen; the band is off until region cover.
  EXPECT_DOUBLE_EQ(probe(card).cardWidthMaxConstraint->constant(), 1123.2);
  EXPECT_TRUE(probe(card).cardWidthMaxConstraint->isActive());
  EXPECT_FALSE(probe(card).cardWidthBandConstraint->isActive());
  for (const auto& pin : {probe(card).stackTopConstraint, probe(card).stackBottomConstraint,
                          probe(card).stackLeadingConstraint, probe(card).stackTrailingConstraint}) {
    EXPECT_TRUE(pin->isActive());
  }
  EXPECT_EQ(probe(card).config, OverlayConfigState{});
}

TEST_F(SubtitleCard, TeardownStopsTheTimerAndRemovesTheKeyMonitors) {
  // The monitors are put straight into the card's fields, so the test covers their removal without
  // entering drag mode. The local one hands each event back, which lets it travel on to its
  // window.
  probe(card).dragLocalKeyMonitor =
      app.addLocalMonitor(platform::kAnyEventMask, [](const platform::Event& e) { return std::optional(e); });
  probe(card).dragGlobalKeyMonitor =
      app.addGlobalMonitor(platform::kAnyEventMask, [](const platform::Event&) {});
  EXPECT_TRUE(queue.nextDue().has_value()) << "the decay timer";
  // This drops the test's own shared pointer. The checks after it hold only if nothing else, such
  // as the timer's callback or a monitor, keeps the card alive.
  card.reset();
  EXPECT_EQ(app.monitorCount(), 0u);
  // A second of virtual time lets work that was already queued run out; a timer still repeating
  // would have queued its next turn by then.
  queue.runFor(std::chrono::seconds(1));
  EXPECT_FALSE(queue.nextDue().has_value());
  EXPECT_TRUE(app.windows().empty()) << "the panel goes with its card";
}

// A plain TEST, since each case needs an application with its own screens before the card is made.
TEST(SubtitleCardStart, WidestCardFollowsTheMainScreen) {
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  struct Case {
    std::vector<platform::Display> screens;
    double w0;
    Rect panel;
  };
  // The width limit is 0.78 of the screen but at least 480: 1000 gives 780, while 150 gives 117
  // and is raised to 480. The panel takes 0.8 of the width, centred: 1000 gives 800 at x = 100.
  // For 150 that would be 120, which is cut to 150 - 40 = 110 at x = 20.
  const Case cases[] = {
      {{screen(1, {0, 0, 1000, 700})}, 780, {100, 80, 800, 360}},
      {{screen(1, {0, 0, 150, 400})}, 480, {20, 80, 110, 360}},  // within 40 of a small screen's edges
      {{}, 1123.2, {144, 80, 1152, 360}},                        // no screen: 1440 wide
  };
  for (const Case& c : cases) {
    platform::Application app(queue, c.screens);
    const auto card = SubtitleOverlayPanelController::make(app);
    EXPECT_DOUBLE_EQ(probe(card).cardWidthMaxConstraint->constant(), c.w0);
    EXPECT_EQ(probe(card).panel->frame(), c.panel);
  }
}

// The placement function needs no card or window, only a configuration, a target rectangle and the
// card's size. Outside region cover the panel is larger than the 600 x 100 card, and the card
// hangs inside it.
TEST(SubtitlePlacement, PanelFrameOverTheTarget) {
  const Size card{600, 100};
  // The default anchors measure from the top while frames measure from the bottom. On a 900-point
  // screen the panel's bottom edge is at 0.16 x 900 = 144; on the secondary screen it is -200 +
  // 0.16 x 1080 = -27.2.
  OverlayConfigState anchored;
  OverlayConfigState bottom;
  bottom.autoAlignBottom = true;
  // Far above the cap on purpose: 45 % of 1080 is 486, so the panel sits at 486 and not at 1000.
  bottom.bottomMarginPx = 1000;
  OverlayConfigState negativeMargin = bottom;
  // A margin below zero must not push the panel off the screen; it ends at 4 points above the
  // bottom edge.
  negativeMargin.bottomMarginPx = -5;
  OverlayConfigState leftTop;
  // Centring on anchor 0 would give x = -560 and a bottom edge at 900. Both are pulled inside: x
  // to 10, and y to 900 - 320 - 10 = 570.
  leftTop.anchorX = 0;
  leftTop.anchorY = 0;
  OverlayConfigState region;
  // In region cover the panel fits the card instead of keeping its fixed height: 600 + 28 = 628
  // wide and 100 + 22 = 122 high.
  region.displayMode = 1;
  struct Case {
    const char* what;
    OverlayConfigState config;
    Rect target;
    bool host;
    Rect frame;
  };
  // The panel is 1120 x 320 where it fits. Over a video it takes 0.88 of the width (1000 gives
  // 880), and on a 400-point screen it keeps 10 points on either side (380). In the last case the
  // top limit is 30 - 18 - 10 = 2, below the bottom limit of 4, so y is 4.
  const Case cases[] = {
      {"default on a screen", anchored, {0, 0, 1440, 900}, false, {160, 144, 1120, 320}},
      {"host bounds", anchored, {0, 0, 1000, 600}, true, {60, 96, 880, 320}},
      {"bottom margin within 45 %", bottom, {0, 0, 1920, 1080}, false, {400, 486, 1120, 320}},
      {"negative margin", negativeMargin, {0, 0, 1920, 1080}, false, {400, 4, 1120, 320}},
      {"anchors 0: pulled inside", leftTop, {0, 0, 1440, 900}, false, {10, 570, 1120, 320}},
      {"region cover", region, {0, 0, 1440, 900}, false, {406, 69.5, 628, 122}},
      {"secondary screen", anchored, {1440, -200, 1920, 1080}, false, {1840, -27.2, 1120, 320}},
      // Too low a target for the top inset: the bottom edge wins.
      {"bounds crossing", anchored, {0, 0, 400, 30}, false, {10, 4, 380, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rect frame = overlays::subtitlePanelFrame(c.config, c.target, c.host, card);
    expectNear(frame, c.frame);
  }
}

TEST(SubtitlePlacement, CardWidthLimit) {
  // 0.78 x 250 = 195 is below the floor of 240. This floor is lower than the 480 used when the
  // card is first built.
  EXPECT_DOUBLE_EQ(overlays::subtitleCardWidth(250, false), 240);
  EXPECT_DOUBLE_EQ(overlays::subtitleCardWidth(1440, false), 1123.2);
  EXPECT_DOUBLE_EQ(overlays::subtitleCardWidth(1000, true), 880);
  // With no target the width is worked out as if the screen were 1440 wide.
  EXPECT_DOUBLE_EQ(overlays::subtitleCardWidth(std::nullopt, false), 1123.2);
  // Over a video the share is 0.88: 246.4 is just above the floor, so the floor has no part in
  // this result.
  EXPECT_DOUBLE_EQ(overlays::subtitleCardWidth(280, true), 246.4);
}

TEST_F(SubtitleCard, CardHangsAtTheBottomCentreOfThePanel) {
  showLine("", "Xin chào");
  // Centred: (1440 - 1120) / 2 = 160.
  expectNear(probe(card).panel->frame(), Rect{160, 144, 1120, 320});
  // "Xin chào" at bold 26: 8 x 16.9 = 135.2; the row adds 18 + 4 and 18 + 2, the card 36 and 16.
  EXPECT_EQ(probe(card).viView->frame().width, 158);
  // Frames inside the panel are relative to it. The card is centred at x = 463 and stays 4 points
  // above the panel's bottom edge, so a taller card grows upward.
  EXPECT_EQ(probe(card).cardView->frame(), (Rect{(1120 - 194) / 2.0, 4, 194, 68}));
  // The row starts at the default style's leading and bottom insets, 18 and 8; 194 - 2 x 18 leaves
  // its 158.
  EXPECT_EQ(probe(card).stackView->frame(), (Rect{18, 8, 158, 52}));
  // The gradient is a bare layer that constraints do not reach, so the layout pass has to size it
  // to the card itself.
  EXPECT_EQ(probe(card).gradientLayer->frame(), (Rect{0, 0, 194, 68}));

  // The same card over the player's video.
  card->updateHostBounds(Rect{0, 0, 1000, 600});
  probe(card).relayout();
  expectNear(probe(card).panel->frame(), Rect{60, 96, 880, 320});
  EXPECT_DOUBLE_EQ(probe(card).cardWidthMaxConstraint->constant(), 880);
}

// Rows are first given a preferred width taken from the main screen, far wider than this video
// allows. Once the card's real limit is known they have to be measured again, or their height
// would still be that of one line.
TEST_F(SubtitleCard, ANarrowCardWrapsItsRowsAgainInsteadOfCuttingLines) {
  // A 300-point video gives a card at most 264 wide: 228 for the row, whose text alone is
  // 19 x 16.9 = 321 wide.
  card->updateHostBounds(Rect{0, 0, 300, 200});
  // Of the row's 228 points, 18 + 4 are padding, which leaves 206 for text. Three words take 14 x
  // 16.9 = 236.6 and do not fit; two take 152.1, so the text breaks after "bbbb".
  showLine("", "aaaa bbbb cccc dddd");
  EXPECT_EQ(probe(card).cardView->frame().width, 264);
  const Rect row = probe(card).viView->frame();
  EXPECT_LE(row.width, 228);
  EXPECT_EQ(row.height, 18 + 65 + 2) << "two lines";
  EXPECT_EQ(probe(card).cardView->frame().height, row.height + 16);
}

// The order of choice is host bounds, then preferred screen, then main screen. targetFrame() works
// it out anew on each call, so a change of screens shows at once, while the panel itself moves
// only on relayout.
TEST_F(SubtitleCard, TargetIsTheVideoThenAnAttachedPreferredScreenThenTheMainScreen) {
  const Rect main{0, 0, 1440, 900};
  const Rect secondary{1440, -200, 1920, 1080};
  app.setScreens({screen(1, main), screen(2, secondary)});
  EXPECT_EQ(card->targetFrame(), main);

  // A preferred screen is given by its frame, not its id, and counts only while an attached screen
  // has exactly that frame.
  card->preferScreen(secondary);
  EXPECT_EQ(card->targetFrame(), secondary);
  showLine("", "Xin chào");
  expectNear(probe(card).panel->frame(), Rect{1840, -27.2, 1120, 320});

  card->updateHostBounds(Rect{100, 100, 199, 500});  // too narrow to count
  EXPECT_EQ(card->targetFrame(), secondary);
  card->updateHostBounds(Rect{100, 100, 800, 450});
  EXPECT_EQ(card->targetFrame(), card->hostBounds());
  card->updateHostBounds(std::nullopt);

  // The screen is gone, or its frame changed: the main screen again.
  app.setScreens({screen(1, main)});
  EXPECT_EQ(card->targetFrame(), main);
  probe(card).relayout();
  expectNear(probe(card).panel->frame(), Rect{160, 144, 1120, 320});
  // The second screen keeps its id but not its frame, so the preference no longer matches.
  app.setScreens({screen(1, main), screen(2, {1440, -200, 2560, 1440})});
  EXPECT_EQ(card->targetFrame(), main);

  // Without any screen the panel stays where it is and the width works from 1440.
  app.setScreens({});
  EXPECT_EQ(card->targetFrame(), std::nullopt);
  // With no target the panel's frame is left alone, but the card's width limit is still updated,
  // from the fallback width.
  probe(card).relayout();
  expectNear(probe(card).panel->frame(), Rect{160, 144, 1120, 320});
  EXPECT_DOUBLE_EQ(probe(card).cardWidthMaxConstraint->constant(), 1123.2);
}

TEST_F(SubtitleCard, ApplyConfigWithOneLineKeepsOnlyTheNewestEntry) {
  const auto entry = [](const char* speaker, const char* vi) {
    return ScrollHistoryEntry{0, speaker, vi, "", platform::MonotonicTime{}};
  };
  // Entries run from oldest to newest; the last one is the line on show.
  probe(card).scrollEntries = {entry("An", "Một"), entry("Bình", "Hai"), entry("Chi", "Ba")};
  showLine("Chi", "Ba");
  // showLine fills only the current slot, so the history rows are filled and revealed by hand.
  // Otherwise the checks that they are hidden and emptied would pass without the card doing
  // anything.
  probe(card).applyHistoryEntry(*probe(card).hist1View, probe(card).scrollEntries[0]);
  probe(card).applyHistoryEntry(*probe(card).hist2View, probe(card).scrollEntries[1]);
  probe(card).historyStack->setHidden(false);

  OverlayConfigState single;
  single.scrollLines = 1;
  single.fontSize = 30;
  configure(single);
  // ASSERT, because the next line indexes the vector.
  ASSERT_EQ(probe(card).scrollEntries.size(), 1u);
  EXPECT_EQ(probe(card).scrollEntries[0].vi, "Ba");
  EXPECT_EQ(probe(card).config, single);
  EXPECT_TRUE(probe(card).historyStack->isHidden());
  EXPECT_TRUE(probe(card).hist1View->isHidden());
  EXPECT_EQ(probe(card).hist2View->fullText(), "");
  // The current line survives because it is rebuilt from the stored raw strings, not from the
  // history.
  EXPECT_EQ(probe(card).speakerView->fullText(), "Chi");
  EXPECT_EQ(probe(card).viView->fullText(), "Ba");
  EXPECT_DOUBLE_EQ(probe(card).viView->fontSize(), 30);
  EXPECT_TRUE(probe(card).panel->isVisible());

  // A sample preview keeps its entries; a hidden card stays hidden.
  probe(card).scrollEntries = {entry("An", "Một"), entry("Bình", "Hai")};
  // The sample flag exempts the entries from trimming: the same one-line configuration that left
  // one entry above now leaves both.
  probe(card).isSamplePreview = true;
  probe(card).panel->orderOut();
  configure(single);
  EXPECT_EQ(probe(card).scrollEntries.size(), 2u);
  EXPECT_FALSE(probe(card).panel->isVisible());
}

TEST_F(SubtitleCard, CurrentAndHistoryRowsShowTheSpeakerAsTheLayoutSays) {
  showLine("Lan", "Chào", "Hello");
  EXPECT_FALSE(probe(card).speakerView->isHidden());
  EXPECT_EQ(probe(card).speakerView->fullText(), "Lan");
  EXPECT_EQ(probe(card).viView->fullText(), "Chào");
  // In the separate layout the name has its own row, so the text has no prefix to colour.
  EXPECT_EQ(probe(card).viView->prefixLength(), 0);
  EXPECT_TRUE(probe(card).enView->isHidden()) << "English only when asked for";
  EXPECT_EQ(probe(card).viView->prefixColor(), std::nullopt);

  OverlayConfigState inline_;
  inline_.speakerLayout = 1;
  inline_.showEnglish = true;
  configure(inline_);
  EXPECT_TRUE(probe(card).speakerView->isHidden());
  EXPECT_EQ(probe(card).viView->fullText(), "Lan: Chào");
  // "Lan: " counts with its colon and space: 3 + 2 = 5.
  EXPECT_EQ(probe(card).viView->prefixLength(), 5);
  EXPECT_EQ(probe(card).viView->prefixColor(), overlays::colorForSpeaker("Lan", 0, "name"));
  EXPECT_FALSE(probe(card).enView->isHidden());
  EXPECT_EQ(probe(card).enView->fullText(), "Hello");

  // The entry's English text does not appear in the row, even with showEnglish on.
  probe(card).applyHistoryEntry(*probe(card).hist2View, {0, "Đức", "Đi thôi", "Let's go", {}});
  EXPECT_EQ(probe(card).hist2View->fullText(), "Đức: Đi thôi");
  // The length counts characters, not bytes: "Đức: " is 5 characters but 8 bytes in UTF-8.
  EXPECT_EQ(probe(card).hist2View->prefixLength(), 5);
  EXPECT_FALSE(probe(card).hist2View->isHidden());
  // The same row is used again without a speaker, so the prefix colour of the entry before has to
  // be cleared.
  probe(card).applyHistoryEntry(*probe(card).hist2View, {0, "", "Đi thôi", "", {}});
  EXPECT_EQ(probe(card).hist2View->fullText(), "Đi thôi");
  EXPECT_EQ(probe(card).hist2View->prefixColor(), std::nullopt);
}

// What the style pass makes of the card for one configuration.
struct CardLook {
  bool gradient;
  // Alpha 0 means that the style has no background of its own; the mode rules in the style table
  // test depend on it.
  Color background;
  double borderWidth;
  Color borderColor;
  double cornerRadius;
  // All four are positive distances inward. The bottom and trailing constraints hold the same
  // distances with a minus sign.
  double insets[4];   // top, bottom, leading, trailing
  // This order must match the rows array in the style table test, which is compared by index.
  double outline[5];  // Vietnamese, newer row, older row, English, speaker
  double shadow[3];   // opacity, blur, offset
  Color viFill, newerFill, olderFill;
};

constexpr Color kClear{0, 0, 0, 0};
// Colour channels are given from 0 to 255, but alpha is already a fraction from 0 to 1.
constexpr Color rgb(double r, double g, double b, double a) { return {r / 255, g / 255, b / 255, a}; }

// The look of each style before region cover and drag mode, at background opacity 0.65.
CardLook baseLook(std::int64_t style) {
  const Color white{1, 1, 1, 1}, lightSlate{0.886, 0.910, 0.941, 1}, paleSlate{0.945, 0.961, 0.976, 1};
  switch (style) {
    case 0:
      return {false,         kClear, 0,         kClear,    10, {8, 8, 18, 18}, {3.2, 2.4, 2.1, 2, 2.4},
              {0.85, 6, -2}, white,  paleSlate, lightSlate};
    case 1:
      return {false,
              kClear,
              0,
              kClear,
              10,
              {8, 8, 18, 18},
              {3.2, 2.4, 2.1, 2, 2.4},
              {0.85, 6, -2},
              {0.992, 0.878, 0.278, 1},
              {0.992, 0.878, 0.278, 1},
              {0.996, 0.941, 0.541, 1}};
    case 2:
      return {false,
              rgb(10, 12, 18, 0.65),
              1,
              {1, 1, 1, 70 / 255.0},
              12,
              {10, 10, 20, 20},
              {1.6, 1.4, 1.2, 2, 2.4},
              {0.65, 9, -2},
              white,
              paleSlate,
              lightSlate};
    // The shade is the gradient layer, so the background stays clear. The flag is what keeps the
    // region and drag tints away from this style.
    case 3:
      return {true,         kClear, 0,         kClear,    6, {14, 12, 28, 28}, {2.2, 1.9, 1.7, 2, 2.4},
              {0.8, 7, -2}, white,  paleSlate, lightSlate};
    case 4:
      // No outline at all, not even on the English and speaker rows, which keep 2 and 2.4 in the
      // other styles. A stronger shadow takes its place.
      return {false,           kClear,          0,     kClear,    10,        {8, 8, 18, 18},
              {0, 0, 0, 0, 0}, {0.95, 9, -2.5}, white, paleSlate, lightSlate};
    // Style 5 and values outside the known range, such as -1, share this solid look. Its alpha has
    // a floor of 210 / 255 = 0.82, which wins over the opacity of 0.65.
    default:
      return {false,
              rgb(8, 10, 14, 210 / 255.0),
              1,
              {1, 1, 1, 55 / 255.0},
              10,
              {11, 11, 22, 22},
              {1.2, 1.1, 1, 2, 2.4},
              {0.55, 4, -2},
              white,
              paleSlate,
              lightSlate};
  }
}

void expectNear(const Color& actual, const Color& expected) {
  EXPECT_NEAR(actual.red, expected.red, 1e-9);
  EXPECT_NEAR(actual.green, expected.green, 1e-9);
  EXPECT_NEAR(actual.blue, expected.blue, 1e-9);
  EXPECT_NEAR(actual.alpha, expected.alpha, 1e-9);
}

// One card goes through all 28 combinations in turn, so each style pass also has to undo what the
// one before left behind, such as the drag border, the gradient or the region band.
TEST_F(SubtitleCard, StyleTableAcrossModes) {
  showLine("", "Xin chào");
  // -1 and 5 lie on either side of the numbered looks and check the fallback.
  for (std::int64_t style = -1; style <= 5; ++style) {
    for (const std::int64_t displayMode : {0, 1}) {
      for (const bool drag : {false, true}) {
        SCOPED_TRACE("style " + std::to_string(style) + " mode " + std::to_string(displayMode) +
                     (drag ? " drag" : ""));
        CardLook want = baseLook(style);
        // Region cover darkens a card that has no background of its own; drag mode tints one
        // that still has none and always draws the blue border.
        if (displayMode == 1 && want.background.alpha == 0 && !want.gradient) {
          want.background = rgb(8, 10, 14, 225 / 255.0);
        }
        // Region cover is applied first, so its dark background keeps the blue tint out: style 0
        // in both modes is 225 / 255 dark with a blue border, while in drag mode alone it is
        // tinted at 55 / 255.
        if (drag) {
          if (want.background.alpha == 0 && !want.gradient) want.background = rgb(47, 113, 243, 55 / 255.0);
          want.borderColor = rgb(47, 113, 243, 1);
          want.borderWidth = 2;
          want.cornerRadius = 10;
        }

        // The flag is set directly; the style pass inside configure() reads it.
        probe(card).isDragMode = drag;
        OverlayConfigState config;
        config.visualStyle = style;
        config.displayMode = displayMode;
        configure(config);

        const platform::Layer& layer = probe(card).cardView->layer();
        EXPECT_EQ(!probe(card).gradientLayer->hidden, want.gradient);
        // The layer's colour is optional and is dereferenced here, so a card without a background
        // must hold a clear colour, not an empty one.
        expectNear(*layer.backgroundColor, want.background);
        EXPECT_DOUBLE_EQ(layer.borderWidth, want.borderWidth);
        expectNear(*layer.borderColor, want.borderColor);
        EXPECT_DOUBLE_EQ(layer.cornerRadius, want.cornerRadius);
        EXPECT_DOUBLE_EQ(probe(card).stackTopConstraint->constant(), want.insets[0]);
        // Bottom and trailing pins run from the stack to the card's far edges, so an inset inward
        // is a negative constant.
        EXPECT_DOUBLE_EQ(probe(card).stackBottomConstraint->constant(), -want.insets[1]);
        EXPECT_DOUBLE_EQ(probe(card).stackLeadingConstraint->constant(), want.insets[2]);
        EXPECT_DOUBLE_EQ(probe(card).stackTrailingConstraint->constant(), -want.insets[3]);
        EXPECT_EQ(probe(card).cardWidthBandConstraint->isActive(), displayMode == 1);
        // Newer row before older, following the order of the expected outlines and not the order
        // on screen.
        const overlays::OutlinedSubtitleView* rows[] = {probe(card).viView.get(), probe(card).hist2View.get(),
                                                        probe(card).hist1View.get(), probe(card).enView.get(),
                                                        probe(card).speakerView.get()};
        for (int i = 0; i < 5; ++i) {
          EXPECT_DOUBLE_EQ(rows[i]->strokeThickness(), want.outline[i]) << i;
          EXPECT_DOUBLE_EQ(rows[i]->shadowOpacity(), want.shadow[0]);
          EXPECT_DOUBLE_EQ(rows[i]->shadowBlur(), want.shadow[1]);
          EXPECT_DOUBLE_EQ(rows[i]->shadowOffsetY(), want.shadow[2]);
        }
        EXPECT_EQ(probe(card).viView->fillColor(), want.viFill);
        EXPECT_EQ(probe(card).hist2View->fillColor(), want.newerFill);
        EXPECT_EQ(probe(card).hist1View->fillColor(), want.olderFill);
        EXPECT_EQ(probe(card).enView->fillColor(), (Color{0.847, 0.886, 0.941, 1}));
        EXPECT_EQ(probe(card).enView->strokeColor(), (Color{0, 0, 0, 0.82}));
        EXPECT_EQ(probe(card).viView->strokeColor(), (Color{0, 0, 0, 0.925}));
        if (want.gradient) {
          ASSERT_EQ(probe(card).gradientLayer->colors.size(), 2u);
          // Both stops share one colour and differ only in alpha, so the shade fades without a
          // change of hue.
          expectNear(probe(card).gradientLayer->colors[0], rgb(6, 8, 14, 0));
          expectNear(probe(card).gradientLayer->colors[1], rgb(6, 8, 14, 0.65));
        }
      }
    }
  }
}

TEST_F(SubtitleCard, TheGradientShadeDarkensTowardsTheBottom) {
  showLine("", "Xin chào");
  OverlayConfigState shade;
  shade.visualStyle = 3;
  configure(shade);
  // Drawing the layer checks the direction of the gradient, which its points and colours alone do
  // not prove.
  const auto image = platform::renderLayer(probe(card).cardView->layer());
  ASSERT_TRUE(image);
  const auto alpha = [&](int y) { return image->row(y)[4 * 10 + 3]; };  // left of the text
  // Image rows run from the top down. The sample is one pixel in from the edge, and ten from the
  // left, clear of the 6-point rounded corners.
  EXPECT_LT(alpha(1), 10);
  EXPECT_NEAR(alpha(image->height - 2), 0.65 * 255, 12);
}

// Sizes and opacities are derived from a few configured numbers, each clamped before use, and the
// derived values then have floors of their own.
TEST_F(SubtitleCard, FontsOpacitiesAndTheirClamps) {
  showLine("Lan", "Xin chào");
  struct Case {
    double fontSize;
    std::int64_t scaleStep, fadeStep;
    double vi, speaker, en, newer, older, newerAlpha, olderAlpha, viOutline;
  };
  // The font size is held within 14 and 56. The scale step is held within 0 and 30 and the fade
  // step within 0 and 45, so 50 and 90 in the fourth case act as 30 and 45, and -5 acts as 0.
  const Case cases[] = {
      {26, 10, 20, 26, 16.12, 14.56, 23.4, 20.8, 0.8, 0.6, 3.2},    // the defaults
      {100, 10, 20, 56, 34.72, 31.36, 50.4, 44.8, 0.8, 0.6, 5.12},  // outline scale 1.6
      {8, 10, 20, 14, 13, 12, 12.6, 11.2, 0.8, 0.6, 2.4},           // outline scale 0.75
      {40, 50, 90, 40, 24.8, 22.4, 28, 16, 0.55, 0.15, 3.2 * 40 / 26},
      {26, -5, -5, 26, 16.12, 14.56, 26, 26, 1, 1, 3.2},
      {26, 50, 20, 26, 16.12, 14.56, 18.2, 11, 0.8, 0.6, 3.2},  // the older row's floor of 11
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fontSize);
    OverlayConfigState config;
    config.fontSize = c.fontSize;
    config.historyScaleStep = c.scaleStep;
    config.historyFadeStep = c.fadeStep;
    configure(config);
    EXPECT_DOUBLE_EQ(probe(card).viView->fontSize(), c.vi);
    // The name takes 0.62 of the main size and English 0.56, with floors of 13 and 12: 26 gives
    // 16.12 and 14.56, while 14 would give 8.68 and 7.84 and lands on the floors.
    EXPECT_NEAR(probe(card).speakerView->fontSize(), c.speaker, 1e-9);
    EXPECT_NEAR(probe(card).enView->fontSize(), c.en, 1e-9);
    // The newer row shrinks by one step and the older by two, both from the current line's size:
    // at 40 with a step of 30 they are 40 x 0.7 = 28 and 40 x 0.4 = 16.
    EXPECT_NEAR(probe(card).hist2View->fontSize(), c.newer, 1e-9);
    EXPECT_NEAR(probe(card).hist1View->fontSize(), c.older, 1e-9);
    // Opacity falls the same way, one step and then two. With a step of 45 the older row would be
    // at 0.1 and is held at 0.15.
    EXPECT_NEAR(probe(card).hist2View->alphaValue(), c.newerAlpha, 1e-9);
    EXPECT_NEAR(probe(card).hist1View->alphaValue(), c.olderAlpha, 1e-9);
    // The outline grows with the font as size / 26, held within 0.75 and 1.6: 56 / 26 = 2.15
    // becomes 1.6, and 3.2 x 1.6 = 5.12.
    EXPECT_NEAR(probe(card).viView->strokeThickness(), c.viOutline, 1e-9);
    EXPECT_EQ(probe(card).viView->fontWeight(), platform::FontWeight::bold);
    EXPECT_EQ(probe(card).speakerView->fontWeight(), platform::FontWeight::semibold);
    EXPECT_EQ(probe(card).config.fontSize, c.fontSize) << "the stored configuration keeps the raw value";
  }

  // Background opacity within 0.05 and 0.96; the solid card never below 210 / 255.
  for (const auto& [style, opacity, alpha] :
       {std::tuple{2, 0.0, 0.05}, std::tuple{2, 1.0, 0.96}, std::tuple{5, 0.0, 210 / 255.0},
        std::tuple{5, 0.9, 0.9}, std::tuple{3, 2.0, 0.96}}) {
    OverlayConfigState config;
    config.visualStyle = style;
    config.bgOpacity = opacity;
    configure(config);
    // Style 3 shows its opacity in the gradient's lower colour, since its background is clear.
    const double shown = style == 3 ? probe(card).gradientLayer->colors[1].alpha
                                    : probe(card).cardView->layer().backgroundColor->alpha;
    EXPECT_NEAR(shown, alpha, 1e-9) << style << " " << opacity;
  }
}

TEST_F(SubtitleCard, RowWidthFromTheMainScreenAndBottomAlignedText) {
  app.setScreens({screen(1, {0, 0, 1000, 700})});
  configure(OverlayConfigState{});
  // The widest card, 0.78 x 1000 = 780, less 44 gives 736. History rows share this limit with the
  // current line.
  EXPECT_DOUBLE_EQ(probe(card).viView->maxPreferredWidth(), 736);
  EXPECT_DOUBLE_EQ(probe(card).hist1View->maxPreferredWidth(), 736);
  probe(card).applyStyle();  // alone, before relayout sets the card's own limit again
  EXPECT_DOUBLE_EQ(probe(card).cardWidthMaxConstraint->constant(), 780);

  OverlayConfigState region;
  region.displayMode = 1;
  region.roiW = 0.1;
  configure(region);
  EXPECT_DOUBLE_EQ(probe(card).speakerView->maxPreferredWidth(), 220);
  EXPECT_TRUE(probe(card).cardWidthBandConstraint->isActive());

  // Text sits low against the bottom edge only on a card without a background.
  OverlayConfigState low;
  low.autoAlignBottom = true;
  configure(low);
  // These replace the default style's insets of 8 and 8, so the text drops right to the card's
  // bottom edge.
  EXPECT_DOUBLE_EQ(probe(card).stackTopConstraint->constant(), 6);
  EXPECT_DOUBLE_EQ(probe(card).stackBottomConstraint->constant(), 0);
  low.visualStyle = 2;
  configure(low);
  // A card with a visible background keeps its own 10 and 10; otherwise the text would touch the
  // edge of the box.
  EXPECT_DOUBLE_EQ(probe(card).stackTopConstraint->constant(), 10);
  EXPECT_DOUBLE_EQ(probe(card).stackBottomConstraint->constant(), -10);
}

TEST_F(SubtitleCard, SpeakerColoursOfTheRows) {
  // Expected colours come from the same lookup the card uses, so the test checks which speaker
  // colours which row and not the palette itself.
  const Color lan = overlays::colorForSpeaker("Lan", 0, "line");
  const Color minh = overlays::colorForSpeaker("Minh", 0, "line");
  probe(card).scrollEntries = {
      {0, "Minh", "Một", "", {}}, {0, "", "Hai", "", {}}, {0, "Lan", "Ba\nMinh: vâng", "", {}}};
  showLine("Lan", "Ba\nMinh: vâng");

  OverlayConfigState line;
  line.speakerColor = "line";
  line.scrollLines = 3;
  configure(line);
  EXPECT_EQ(probe(card).speakerView->fillColor(), lan);
  EXPECT_EQ(probe(card).viView->fillColor(), lan) << "the whole line in the speaker's colour";
  EXPECT_EQ(probe(card).viView->prefixColor(), std::nullopt) << "the name has a row of its own";
  // A later line can name another speaker. "Ba" and the line break put the start at 3, and "Minh:
  // vâng" is 10 characters long, so the span runs to the end of the text.
  EXPECT_EQ(probe(card).viView->extraSpeakerSpans(), (std::vector<overlays::SpeakerSpan>{{3, 10, minh}}));
  EXPECT_EQ(probe(card).hist1View->fillColor(), minh);
  // History rows have no separate name row, so their prefix is coloured even in the layout where
  // the current line's is not.
  EXPECT_EQ(probe(card).hist1View->prefixColor(), minh);
  EXPECT_EQ(probe(card).hist2View->fillColor(), (Color{0.945, 0.961, 0.976, 1}))
      << "no speaker: the row's own fill";
  EXPECT_EQ(probe(card).hist2View->prefixColor(), std::nullopt);

  // Without a speaker "line" leaves the text in the style's fill.
  probe(card).scrollEntries.clear();
  showLine("", "Ba");
  configure(line);
  EXPECT_EQ(probe(card).viView->fillColor(), (Color{1, 1, 1, 1}));

  // The inline layout colours the prefix only; the separate layout never does, whatever the text.
  OverlayConfigState inline_;
  inline_.speakerLayout = 1;
  // The row is first filled under the old configuration; configure() then builds it again with the
  // name inline.
  showLine("Lan", "Ba");
  configure(inline_);
  EXPECT_EQ(probe(card).viView->prefixColor(), overlays::colorForSpeaker("Lan", 0, "name"));
  EXPECT_EQ(probe(card).viView->fillColor(), (Color{1, 1, 1, 1}));
  // The text only looks like an inline name: the speaker is empty, and the colour follows the
  // speaker field, not a colon in the text.
  showLine("", "Lan: Ba");
  configure(OverlayConfigState{});
  EXPECT_EQ(probe(card).viView->prefixColor(), std::nullopt);
}

}  // namespace
