// Drag mode of the subtitle card, driven by injected mouse and key events: the anchors it
// reports, the ways out of it and what the card shows before and after.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CorvelMacNative/overlays/subtitle_card.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/tests/stdout_capture.h"
#include "CorvelMacNative/tests/subtitle_card_fixture.h"

namespace {

using overlays::OverlayConfigState;
using overlays::SubtitleOverlayPanelController;
using platform::Point;
using platform::Rect;

// Puts the card into drag mode, moves it and leaves the mode by key, button, host call or
// destruction, and compares the card's state with the JSON events it prints on standard output,
// one a line. Output is captured around the step under test, so events from the preparation stay
// out of the comparison. An exit key merely queues the exit, which is why the tests run the main
// queue before they expect the event. The fixture's virtual screen makes the positions exact
// numbers.
constexpr std::uint16_t kEscape = 53;
constexpr std::uint16_t kReturn = 36;
constexpr std::uint16_t kKeypadEnter = 76;

// No output gives an empty list. A line that is not JSON makes parse throw, which fails the test,
// so stray output is noticed too.
std::vector<nlohmann::json> eventLines(const std::string& text) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

const nlohmann::json kDragExited = {{"event", "drag_exited"}};

class SubtitleDrag : public SubtitleCardFixture {
 protected:
  SubtitleDrag() = default;
  explicit SubtitleDrag(std::vector<platform::Display> screens) : SubtitleCardFixture(std::move(screens)) {}

  // Gives the card a real line, without which drag mode would fill it with a sample preview.
  void showLine() { card->showSubtitle("Lan", "Đi thôi", "Let's go", false, 1); }
  // Where a control of the card is on screen.
  Point centreOnScreen(const platform::View& view) const {
    // The rectangle is relative to the panel, so the panel's own origin has to be added. The
    // result holds until the panel moves; take it afresh before each click.
    const Rect inWindow = view.convertRectToWindow(view.bounds());
    const Rect panel = probe(card).panel->frame();
    return {panel.x + platform::midX(inWindow), panel.y + platform::midY(inWindow)};
  }
  // The same key can be sent to this application or to another one, because drag mode has to
  // notice both.
  void pressKey(std::uint16_t code, bool inAnotherApplication = false) {
    const auto event = platform::Event::key(platform::EventType::keyDown, code, "");
    if (inAnotherApplication) {
      app.sendEventToOtherApplication(event);
    } else {
      app.sendEvent(event);
    }
  }

  // The anchors a drag reports are fractions of the screen, wherever the screen lies.
  void dragStepsReportClampedAnchors(Point origin) {
    showLine();
    // The panel stands 160 from the left edge of the 1440 wide screen; the drag cases below count
    // from here.
    ASSERT_EQ(probe(card).panel->frame().x, origin.x + 160);
    card->setDragMode(true);
    struct Case {
      const char* name;
      Point by;
      double x, y;
    };
    // The screen is 1440 x 900. Moving left by 360 changes x by 360 / 1440 = 0.25, from 0.5 to
    // 0.25. Moving up by 306 changes y by 306 / 900 = 0.34, from 0.84 to 0.5: the anchor counts
    // down from the top while screen coordinates grow upwards. Moves of 2000 leave the screen and
    // show the limits, 0.05 to 0.95 across and 0.05 to 0.97 down.
    const Case cases[] = {
        {"in place", {0, 0}, 0.5, 0.84},
        {"left and up", {-360, 306}, 0.25, 0.5},
        {"beyond the left edge", {-2000, 0}, 0.05, 0.84},
        {"beyond the right edge", {2000, 0}, 0.95, 0.84},
        {"above the top", {0, 2000}, 0.5, 0.05},
        {"below the bottom", {0, -2000}, 0.5, 0.97},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The previous case left the panel where its drag ended, so the start position is restored
      // first.
      probe(card).config.anchorX = 0.5;
      probe(card).config.anchorY = 0.84;
      probe(card).relayout();
      // An anchor of 0.84 from the top leaves 0.16 x 900 = 144 below the panel.
      ASSERT_NEAR(probe(card).panel->frame().y, origin.y + 144, 1e-9);
      StdoutCapture capture;
      // Grab the panel near its lower left corner, away from the card and its buttons.
      const Point from{origin.x + 200, origin.y + 150};
      app.drag(from, {from.x + c.by.x, from.y + c.by.y}, /*steps=*/1);
      const auto events = eventLines(capture.take());
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["event"], "anchor_moved");
      EXPECT_NEAR(events[0]["x"].get<double>(), c.x, 1e-9);
      EXPECT_NEAR(events[0]["y"].get<double>(), c.y, 1e-9);
      EXPECT_NEAR(probe(card).config.anchorX, c.x, 1e-9);
      EXPECT_NEAR(probe(card).config.anchorY, c.y, 1e-9);
      // The panel stays where the drag put it.
      EXPECT_NEAR(probe(card).panel->frame().x, origin.x + 160 + c.by.x, 1e-9);
    }

    // Each drag step reports.
    probe(card).config.anchorX = 0.5;
    probe(card).config.anchorY = 0.84;
    probe(card).relayout();
    StdoutCapture capture;
    app.drag({origin.x + 200, origin.y + 150}, {origin.x + 300, origin.y + 150}, /*steps=*/4);
    EXPECT_EQ(eventLines(capture.take()).size(), 4u);
  }
};

TEST_F(SubtitleDrag, ThePanelTakesTheMouseAndShowsItsBarOnlyInDragMode) {
  showLine();
  EXPECT_TRUE(probe(card).panel->ignoresMouseEvents);
  card->setDragMode(true);
  EXPECT_TRUE(probe(card).isDragMode);
  EXPECT_FALSE(probe(card).panel->ignoresMouseEvents);
  EXPECT_FALSE(probe(card).dragBar->isHidden());
  EXPECT_DOUBLE_EQ(probe(card).cardView->layer().borderWidth, 2) << "the blue drag look";
  EXPECT_EQ(app.monitorCount(), 2u);
  card->setDragMode(true);
  // Were the first pair kept, the count would be 4 and one switch-off could leave two monitors
  // behind.
  EXPECT_EQ(app.monitorCount(), 2u) << "a second call replaces the pair";

  StdoutCapture capture;
  // The host's way out, which prints nothing. The card's own way, exitDragMode, prints
  // drag_exited.
  card->setDragMode(false);
  EXPECT_TRUE(probe(card).panel->ignoresMouseEvents);
  EXPECT_TRUE(probe(card).dragBar->isHidden());
  EXPECT_DOUBLE_EQ(probe(card).cardView->layer().borderWidth, 0);
  EXPECT_EQ(app.monitorCount(), 0u);
  pressKey(kEscape);
  queue.runPending();
  // Called directly, past the monitors, to show that an exit outside drag mode prints nothing
  // either.
  probe(card).exitDragMode();
  EXPECT_EQ(capture.take(), "") << "turned off by the host: no event; Esc afterwards: nothing";
  EXPECT_EQ(probe(card).viView->fullText(), "Đi thôi");
}

TEST_F(SubtitleDrag, DragStepsReportClampedAnchors) { dragStepsReportClampedAnchors({0, 0}); }

// A screen away from the origin, as a second screen to the left of and above the first is.
class SubtitleDragOnAnOffsetScreen : public SubtitleDrag {
 protected:
  SubtitleDragOnAnOffsetScreen()
      : SubtitleDrag({{1, "Screen", {-700, 250, 1440, 900}, {-700, 250, 1440, 900}, 1}}) {}
};

// The same moves must give the same fractions here. The panel starts at -700 + 160 = -540 and 250
// + 144 = 394, so an anchor worked out without subtracting the screen's origin would come out
// wrong.
TEST_F(SubtitleDragOnAnOffsetScreen, DragStepsReportClampedAnchors) {
  dragStepsReportClampedAnchors({-700, 250});
}

TEST_F(SubtitleDrag, DraggingTurnsAutoAlignOffUntilTheNextConfiguration) {
  OverlayConfigState config;
  config.autoAlignBottom = true;
  card->applyConfig(config);
  showLine();
  card->setDragMode(true);
  {
    // Keeps the drag's event out of the test's own output; its content is not checked here.
    StdoutCapture capture;
    const Rect panel = probe(card).panel->frame();
    app.drag({panel.x + 10, panel.y + 10}, {panel.x + 10, panel.y + 110}, 1);
  }
  EXPECT_FALSE(probe(card).config.autoAlignBottom);
  // The drag changed the card's own copy of the configuration. The local one still has the flag
  // set, so applying it again turns aligning back on.
  card->applyConfig(config);
  EXPECT_TRUE(probe(card).config.autoAlignBottom);
}

TEST_F(SubtitleDrag, EachExitKeyEndsDragModeOnceWhereverTheKeyboardIs) {
  struct Case {
    const char* name;
    std::uint16_t key;
    bool inAnotherApplication;
  };
  const Case cases[] = {
      {"Esc", kEscape, false},
      {"Return", kReturn, false},
      {"keypad Enter", kKeypadEnter, false},
      {"Esc in the game", kEscape, true},
      {"Return in the game", kReturn, true},
      {"keypad Enter in the game", kKeypadEnter, true},
  };
  showLine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card->setDragMode(true);
    // Otherwise the unhandled key of the round before would be counted again below.
    app.clearUnhandledEvents();
    StdoutCapture capture;
    pressKey(kReturn + 1, c.inAnotherApplication);  // another key changes nothing
    pressKey(c.key, c.inAnotherApplication);
    // The key press has just queued the exit. The mode ends when the queue runs.
    EXPECT_TRUE(probe(card).isDragMode) << "the exit runs after the key event";
    queue.runPending();
    EXPECT_FALSE(probe(card).isDragMode);
    EXPECT_EQ(eventLines(capture.take()), std::vector<nlohmann::json>{kDragExited});
    EXPECT_EQ(app.monitorCount(), 0u);
    // The list holds what this application left unhandled, so it says something about keys sent to
    // this application and nothing about the others.
    if (!c.inAnotherApplication) {
      // The exit key goes no further in this application; the other key is passed on.
      ASSERT_EQ(app.unhandledEvents().size(), 1u);
      EXPECT_EQ(app.unhandledEvents()[0].keyCode, kReturn + 1);
    }
    // A real line is on the card, so the panel stays after the exit. With a sample preview it
    // would go.
    EXPECT_TRUE(probe(card).panel->isVisible());
    EXPECT_TRUE(probe(card).panel->ignoresMouseEvents);
  }
}

// The three presses arrive before the queue runs, while drag mode is still on. Whatever they
// queue, the first exit ends the mode and the later ones must find it over and print nothing.
TEST_F(SubtitleDrag, TwoQueuedExitKeysReportOnce) {
  showLine();
  card->setDragMode(true);
  StdoutCapture capture;
  pressKey(kEscape);
  pressKey(kEscape, /*inAnotherApplication=*/true);
  pressKey(kReturn);
  queue.runPending();
  EXPECT_EQ(eventLines(capture.take()), std::vector<nlohmann::json>{kDragExited});
}

TEST_F(SubtitleDrag, TheButtonsLockAndResetThePosition) {
  showLine();
  card->setDragMode(true);
  {
    StdoutCapture capture;
    app.click(centreOnScreen(*probe(card).centerBottomBtn));
    app.click(centreOnScreen(*probe(card).centerBottomBtn));
    const nlohmann::json reset = {{"event", "anchor_moved"}, {"x", 0.5}, {"y", 0.84}};
    EXPECT_EQ(eventLines(capture.take()), (std::vector<nlohmann::json>{reset, reset}))
        << "sent even when the anchor already stands there";
  }
  EXPECT_TRUE(probe(card).isDragMode);

  // Taken right after a reset, so it is the position that the next reset has to restore.
  const Rect before = probe(card).panel->frame();
  {
    StdoutCapture capture;
    // The start point lies just inside the panel's lower left corner at 160, 144, clear of the
    // buttons.
    app.drag({200, 150}, {300, 250}, 1);
    // The drag has already turned this flag off. It is set again by hand to show that the button
    // clears it as well.
    probe(card).config.autoAlignBottom = true;
    app.click(centreOnScreen(*probe(card).centerBottomBtn));
  }
  EXPECT_EQ(probe(card).config.anchorX, 0.5);
  EXPECT_EQ(probe(card).config.anchorY, 0.84);
  EXPECT_FALSE(probe(card).config.autoAlignBottom);
  EXPECT_NEAR(probe(card).panel->frame().x, before.x, 1e-9) << "placed at the centre bottom again";
  EXPECT_NEAR(probe(card).panel->frame().y, before.y, 1e-9);

  StdoutCapture capture;
  app.click(centreOnScreen(*probe(card).lockPosBtn));
  // The event is expected without running the queue: unlike an exit key, the button leaves drag
  // mode during the click.
  EXPECT_EQ(eventLines(capture.take()), std::vector<nlohmann::json>{kDragExited});
  EXPECT_FALSE(probe(card).isDragMode);
  EXPECT_TRUE(probe(card).dragBar->isHidden());
}

TEST_F(SubtitleDrag, ALineKeepsItsNewPlaceAfterTheExit) {
  showLine();
  card->setDragMode(true);
  StdoutCapture capture;
  app.drag({200, 150}, {100, 250}, 2);
  probe(card).exitDragMode();
  // The drag's own anchor events come first, so the last line is the one to compare.
  EXPECT_EQ(eventLines(capture.take()).back(), kDragExited);
  EXPECT_TRUE(probe(card).panel->isVisible());
  EXPECT_EQ(probe(card).viView->fullText(), "Đi thôi");
  // The drag moved the panel by -100 and +100, from 160, 144 to 60, 244.
  EXPECT_NEAR(probe(card).panel->frame().x, 60, 1e-9);
  EXPECT_NEAR(probe(card).panel->frame().y, 244, 1e-9);
  EXPECT_DOUBLE_EQ(probe(card).cardView->layer().borderWidth, 0);
}

TEST_F(SubtitleDrag, WithoutALineASamplePreviewShowsAndGoesWithDragMode) {
  card->applyConfig([] {
    OverlayConfigState config;
    config.scrollLines = 3;
    config.showEnglish = true;
    return config;
  }());
  card->setDragMode(true);
  EXPECT_TRUE(probe(card).isSamplePreview);
  EXPECT_TRUE(probe(card).panel->isVisible());
  // Two earlier sample lines and the current one fill the three configured lines.
  ASSERT_EQ(probe(card).scrollEntries.size(), 3u);
  const auto& sample = probe(card).scrollEntries.back();
  EXPECT_EQ(sample.seq, 0);
  EXPECT_TRUE(sample.vi.ends_with("...")) << sample.vi;
  // The size is in UTF-8 bytes, so accented letters count more than once.
  EXPECT_GT(sample.vi.size(), 40u) << "as long as a real subtitle";
  EXPECT_FALSE(sample.en.empty());
  EXPECT_EQ(probe(card).enView->fullText(), sample.en);
  EXPECT_FALSE(probe(card).enView->isHidden());
  // Three different short speaker names.
  EXPECT_NE(probe(card).scrollEntries[0].speaker, probe(card).scrollEntries[1].speaker);
  EXPECT_NE(probe(card).scrollEntries[0].speaker, sample.speaker);
  EXPECT_NE(probe(card).scrollEntries[1].speaker, sample.speaker);
  EXPECT_EQ(probe(card).speakerView->fullText(), sample.speaker);

  // Decay does nothing in the preview, however long it shows.
  queue.runFor(std::chrono::minutes(1));
  EXPECT_EQ(probe(card).scrollEntries.size(), 3u);

  // A line arriving in drag mode is shown as the preview's current line.
  card->showSubtitle("Lan", "Đi thôi", "", /*dragMode=*/true, 5);
  EXPECT_EQ(probe(card).scrollEntries.back().vi, "Đi thôi");
  // The count stays at 3 because the arriving line takes the place of the sample's last entry
  // instead of being added after it.
  EXPECT_EQ(probe(card).scrollEntries.size(), 3u);

  StdoutCapture capture;
  pressKey(kEscape);
  queue.runPending();
  EXPECT_EQ(eventLines(capture.take()), std::vector<nlohmann::json>{kDragExited});
  // The line that arrived during drag mode belongs to the preview, so the exit removes it too and
  // leaves the card empty and hidden.
  EXPECT_FALSE(probe(card).panel->isVisible());
  EXPECT_FALSE(probe(card).isSamplePreview);
  EXPECT_EQ(probe(card).lastViRaw, "");
  EXPECT_TRUE(probe(card).scrollEntries.empty());
}

TEST_F(SubtitleDrag, TheMonitorsGoWithTheCard) {
  showLine();
  card->setDragMode(true);
  ASSERT_EQ(app.monitorCount(), 2u);
  pressKey(kEscape);  // the exit is queued, then the card goes
  // Drops the fixture's reference while the exit is still queued. Running the queue afterwards
  // must neither touch the destroyed card nor print an event.
  card.reset();
  EXPECT_EQ(app.monitorCount(), 0u);
  StdoutCapture capture;
  queue.runPending();
  EXPECT_EQ(capture.take(), "");
}

}  // namespace
