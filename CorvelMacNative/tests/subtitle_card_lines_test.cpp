// The subtitle card's lines on virtual time: what a new line does to the current and history
// rows, how long each line stays, clearing and hiding, and the slide-in animations.
#include <chrono>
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
#include "CorvelMacNative/tests/subtitle_card_fixture.h"

namespace {

using namespace std::chrono_literals;
using overlays::OverlayConfigState;
using overlays::ScrollHistoryEntry;
using overlays::SubtitleOverlayPanelController;
using platform::MonotonicTime;
using Rows = std::vector<std::string>;

// Feeds lines to the card and checks which rows it shows, which entries it keeps and when they go.
// A configuration is usually applied first, then lines go in through show and virtual time passes
// through wait, which lets the card's decay timer run without real delay. The results are read
// from the visible rows and from the entries behind them. Two rules decide most of the expected
// values: whether a new line replaces the current one or pushes it into the history, and when an
// entry's reading time ends. Some tests call the card's inner steps directly through the probe, to
// check one rule without the timer.
OverlayConfigState scrollLines(int lines) {
  OverlayConfigState config;
  config.scrollLines = lines;
  return config;
}

// Helpers that show a line, pass time and read the card back as plain texts, so that a test can
// compare whole screens in one expression.
class SubtitleLines : public SubtitleCardFixture {
 protected:
  // Sequence 0 does not identify a line: two lines with it are compared by speaker and text, as
  // MergeRules shows.
  void show(const std::string& speaker, const std::string& vi, std::int64_t seq = 0,
            const std::string& en = "") {
    card->showSubtitle(speaker, vi, en, /*dragMode=*/false, seq);
  }
  // Lets virtual time pass with the decay timer ticking.
  void wait(platform::Duration span) { queue.runFor(span); }

  // The texts on screen, top to bottom: history rows, speaker row, Vietnamese row, English row.
  Rows shown() const {
    // Rows may keep their texts while the panel is hidden, so visibility is checked first; a
    // hidden panel gives an empty list.
    if (!probe(card).panel->isVisible()) return {};
    Rows rows;
    // A hidden stack hides its rows whatever their own flags say. Of the two, hist1View is the
    // upper, older row and hist2View the one next to the current line.
    if (!probe(card).historyStack->isHidden()) {
      for (const auto& row : {probe(card).hist1View, probe(card).hist2View}) {
        if (!row->isHidden()) rows.push_back(row->fullText());
      }
    }
    for (const auto& row : {probe(card).speakerView, probe(card).viView, probe(card).enView}) {
      if (!row->isHidden()) rows.push_back(row->fullText());
    }
    return rows;
  }
  // The kept entries, oldest first. They can differ from the visible rows, for example in region
  // cover mode, which hides the history without dropping its entries.
  std::vector<std::string> entryTexts() const {
    std::vector<std::string> texts;
    for (const ScrollHistoryEntry& entry : probe(card).scrollEntries) texts.push_back(entry.vi);
    return texts;
  }
};

TEST_F(SubtitleLines, ABlankLineActsAsClear) {
  for (const int lines : {1, 2}) {
    SCOPED_TRACE(lines);
    card->applyConfig(scrollLines(lines));
    show("Lan", "Chào");
    // The no-break space counts as blank as well, and neither the new sequence number nor the
    // English text makes this a line.
    show("Lan", " \n\t\u00a0", 7, "Hello");
    EXPECT_TRUE(probe(card).gameClearedActiveLine);
    // Single-line mode hides at once; scroll mode keeps the line for its reading time.
    EXPECT_EQ(shown(), lines == 1 ? Rows{} : (Rows{"Lan", "Chào"}));
    // Removes the line that scroll mode kept, so nothing of this round is left on the card.
    card->hideSubtitle();
  }
}

TEST_F(SubtitleLines, ShownLineIsTrimmedAndPutInFrontWithoutActivating) {
  show("  Lan\n", "\n Chào bạn \t", 3, " Hello ");
  EXPECT_EQ(probe(card).lastSpeakerRaw, "Lan");
  EXPECT_EQ(probe(card).lastViRaw, "Chào bạn");
  EXPECT_EQ(probe(card).lastEnRaw, "Hello");
  EXPECT_EQ(probe(card).lastSeq, 3);
  EXPECT_TRUE(probe(card).panel->isVisible());
  EXPECT_FALSE(app.isActive());
  EXPECT_EQ(app.activationCount(), 0);
  // Styled and placed for this line.
  EXPECT_DOUBLE_EQ(probe(card).viView->fontSize(), 26);
  // The bottom edge for an anchor of 0.84 on the 900 high screen: 900 x 0.16 = 144.
  EXPECT_NEAR(probe(card).panel->frame().y, 144, 1e-9);
}

TEST_F(SubtitleLines, SingleLineModesReplaceWithoutAnimationAndClearHidesAtOnce) {
  OverlayConfigState regionCover = scrollLines(3);
  regionCover.displayMode = 1;
  // Three ways to be in single-line mode: one line, zero lines, and display mode 1 whatever its
  // number of lines.
  for (const OverlayConfigState& config : {scrollLines(1), scrollLines(0), regionCover}) {
    // Joins both settings into one label: the rounds read 1, 0 and 13.
    SCOPED_TRACE(config.displayMode * 10 + config.scrollLines);
    card->applyConfig(config);
    show("An", "Một");
    show("Bình", "Hai");
    EXPECT_EQ(shown(), (Rows{"Bình", "Hai"}));
    // Nothing is recorded in these modes, so there is no history and no reading time to wait for,
    // and clearing can hide the card at once.
    EXPECT_TRUE(probe(card).scrollEntries.empty());
    EXPECT_TRUE(probe(card).currentSlotStack->layer().animationKeys().empty());
    card->clearSubtitle();
    EXPECT_EQ(shown(), Rows{});
    EXPECT_EQ(probe(card).lastViRaw, "");
  }
}

TEST_F(SubtitleLines, ScrollModeKeepsOneOrTwoEarlierLinesAbove) {
  card->applyConfig({});  // two lines
  show("An", "Một");
  EXPECT_EQ(shown(), (Rows{"An", "Một"}));
  EXPECT_TRUE(probe(card).historyStack->isHidden());
  show("Bình", "Hai");
  // A line that moves up loses its speaker row and gets the name in front of its text instead.
  // With one earlier line the lower history row is used, and hist1View stays hidden.
  EXPECT_EQ(shown(), (Rows{"An: Một", "Bình", "Hai"}));
  EXPECT_TRUE(probe(card).hist1View->isHidden());
  show("Chi", "Ba");
  EXPECT_EQ(shown(), (Rows{"Bình: Hai", "Chi", "Ba"}));
  EXPECT_EQ(entryTexts(), (std::vector<std::string>{"Hai", "Ba"}));

  card->hideSubtitle();
  card->applyConfig(scrollLines(5));  // three lines at most
  // The lines have no speaker, so there is no speaker row and no prefix. Four lines go in, the
  // limit of 5 is cut to 3, and the oldest one drops out.
  for (const char* text : {"Một", "Hai", "Ba", "Bốn"}) show("", text);
  EXPECT_EQ(shown(), (Rows{"Hai", "Ba", "Bốn"}));
  EXPECT_EQ(entryTexts(), (std::vector<std::string>{"Hai", "Ba", "Bốn"}));
}

TEST_F(SubtitleLines, MergeRules) {
  struct Case {
    const char* name;
    std::int64_t seq1;
    const char* speaker1;
    const char* vi1;
    std::int64_t seq2;
    const char* speaker2;
    const char* vi2;
    bool appended;
  };
  // The last column says whether the second line becomes an entry of its own; false means that it
  // replaces the first. A shared sequence number other than 0 replaces, even with another speaker.
  // Otherwise the speaker must be the same and one text must continue the other, both regardless
  // of letter case. Two lines without a speaker follow the same text rule.
  const Case cases[] = {
      {"grows", 0, "Lan", "Xin chào", 0, "Lan", "Xin chào bạn", false},
      {"shrinks", 0, "Lan", "Xin chào bạn", 0, "Lan", "Xin chào", false},
      {"same text in other letter case", 0, "Lan", "xin chào", 0, "Lan", "XIN CHÀO", false},
      {"grows in other letter case", 0, "Lan", "XIN CHÀO", 0, "Lan", "xin chào bạn", false},
      {"speaker in other letter case", 0, "lan", "Xin chào", 0, "LAN", "Xin chào bạn", false},
      {"same sequence, same speaker, new text", 9, "Lan", "Một", 9, "Lan", "Hai", false},
      {"same sequence, other speaker", 7, "Lan", "Một", 7, "Minh", "Hai", false},
      {"sequence 0, other speaker, same text", 0, "Lan", "Chào", 0, "Minh", "Chào", true},
      {"other speaker, the text grows", 0, "Lan", "Chào", 0, "Minh", "Chào bạn", true},
      {"same speaker, new text", 0, "Lan", "Một", 0, "Lan", "Hai", true},
      {"other sequence, same speaker, new text", 4, "Lan", "Một", 5, "Lan", "Hai", true},
      {"no speakers, new text", 0, "", "Một", 0, "", "Hai", true},
  };
  const MonotonicTime t0 = clock.now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty list, or its first line could merge with the last one of the case
    // before.
    probe(card).scrollEntries.clear();
    EXPECT_TRUE(probe(card).pushScrollEntry(c.seq1, c.speaker1, c.vi1, "first", t0));
    EXPECT_EQ(probe(card).pushScrollEntry(c.seq2, c.speaker2, c.vi2, "second", t0 + 1s), c.appended);
    ASSERT_EQ(probe(card).scrollEntries.size(), c.appended ? 2u : 1u);
    // The newest entry is the second line in full, its reading time starting again.
    const ScrollHistoryEntry& last = probe(card).scrollEntries.back();
    // The expiry is copied from the entry itself, so this compares the other fields; the next line
    // checks the time.
    EXPECT_EQ(last, (ScrollHistoryEntry{c.seq2, c.speaker2, c.vi2, "second", last.expiresAt}));
    // 4500 ms is the shortest reading time. Had the merge kept the first line's expiry, the
    // longest of them, three words, would end at t0 + 5.28 s, short of the t0 + 5.5 s required
    // here.
    EXPECT_GE(last.expiresAt, t0 + 1s + 4500ms);
  }
}

TEST_F(SubtitleLines, ReadingTimeGrowsWithTheWords) {
  struct Case {
    const char* vi;
    platform::Duration reading;
  };
  // The time is 4500 ms plus 260 ms a word, up to 9500 ms. Four words give 4500 + 1040 = 5540 ms
  // and 19 words 9440 ms; 20 words would give 9700 ms and are cut to 9500 ms.
  const Case cases[] = {
      {"", 4500ms},
      {"Chào", 4760ms},
      {"Một\nhai  ba\u00a0bốn", 5540ms},  // line breaks and no-break spaces separate words too
      {"a b c d e f g h i j k l m n o p q r s", 9440ms},
      {"a b c d e f g h i j k l m n o p q r s t", 9500ms},
      {"a b c d e f g h i j k l m n o p q r s t u v w x y z", 9500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vi);
    probe(card).scrollEntries.clear();
    const MonotonicTime now = clock.now();
    probe(card).pushScrollEntry(0, "", c.vi, "", now);
    const auto reading = probe(card).scrollEntries.back().expiresAt - now;
    EXPECT_NEAR(std::chrono::duration<double>(reading).count(),
                std::chrono::duration<double>(c.reading).count(), 1e-6);
  }
}

TEST_F(SubtitleLines, ALineMovedIntoTheHistoryStaysAtLeast3Point8Seconds) {
  card->applyConfig({});
  show("An", "Một");  // 4.76 s
  wait(3s);
  show("Bình", "Hai");  // Một would expire at 4.76 s; it stays until 3 + 3.8 = 6.8 s
  wait(3750ms);         // 6.75 s
  EXPECT_EQ(shown(), (Rows{"An: Một", "Bình", "Hai"}));
  wait(250ms);  // 7 s
  EXPECT_EQ(shown(), (Rows{"Bình", "Hai"}));
  EXPECT_TRUE(probe(card).historyStack->isHidden());

  // A long line keeps its own longer time.
  show("Chi", "a b c d e f g h i j k l m n o p q r s t");  // 9.5 s from 7 s
  wait(1s);
  // Chi moves into the history at 8 s. The minimum stay would end at 8 + 3.8 = 11.8 s, but its own
  // time runs until 7 + 9.5 = 16.5 s, and the later end counts.
  show("Dũng", "Bốn");
  wait(8250ms);  // 16.25 s
  EXPECT_EQ(shown().front(), "Chi: a b c d e f g h i j k l m n o p q r s t");
  wait(250ms);
  // The clock stands at exactly 16.5 s, so reaching the expiry is enough for a line to go.
  EXPECT_EQ(shown(), (Rows{"Dũng", "Bốn"}));
}

TEST_F(SubtitleLines, TheCurrentLineStaysUntilTheGameClearsItThenItsTimeRuns) {
  card->applyConfig({});
  show("An", "Một");
  // Far beyond the line's 4.76 s: an expired current line stays for as long as the game has not
  // cleared it.
  wait(60s);
  EXPECT_EQ(shown(), (Rows{"An", "Một"})) << "still on the game's screen";

  // Cleared after its time: gone at once.
  card->clearSubtitle();
  EXPECT_EQ(shown(), Rows{});

  // Cleared within its time: it stays for the rest of it.
  show("An", "Một");  // 4.76 s
  wait(1s);
  card->clearSubtitle();
  // The clear is just noted here; the decay timer removes the line when its time is up.
  EXPECT_TRUE(probe(card).gameClearedActiveLine);
  wait(3500ms);  // 4.5 s
  EXPECT_EQ(shown(), (Rows{"An", "Một"}));
  wait(500ms);  // 5 s
  EXPECT_EQ(shown(), Rows{});
  EXPECT_EQ(probe(card).lastViRaw, "");

  // A new line before the time has passed resets the cleared state.
  show("An", "Một");
  wait(1s);
  card->clearSubtitle();
  wait(1s);
  show("Bình", "Hai");
  // Were the flag still set, this line would go after its own 4.76 s, well within the 30 s that
  // follow.
  EXPECT_FALSE(probe(card).gameClearedActiveLine);
  wait(30s);
  EXPECT_EQ(shown(), (Rows{"Bình", "Hai"})) << "the earlier line went, the current one stays";
  card->clearSubtitle();
  EXPECT_EQ(shown(), Rows{});
}

TEST_F(SubtitleLines, ClearingInScrollModeKeepsUnexpiredHistory) {
  card->applyConfig(scrollLines(3));
  show("An", "Một");
  wait(1s);
  // Một moves up at 1 s. Its own end at 4.76 s is a little earlier than 1 + 3.8 = 4.8 s, so the
  // minimum stay decides.
  show("Bình", "Hai");
  card->clearSubtitle();
  EXPECT_EQ(shown(), (Rows{"An: Một", "Bình", "Hai"}));
  wait(3750ms);  // 4.75 s: Một goes at 4.8 s, Hai at 5.76 s
  EXPECT_EQ(shown(), (Rows{"An: Một", "Bình", "Hai"}));
  wait(250ms);
  EXPECT_EQ(shown(), (Rows{"Bình", "Hai"}));
  // The clock reaches 6 s, past the end of Hai at 1 + 4.76 = 5.76 s. With its last entry gone, the
  // card hides.
  wait(1s);
  EXPECT_EQ(shown(), Rows{});
}

TEST_F(SubtitleLines, AWallClockJumpChangesNoExpiry) {
  // A jump in both directions: with expiries on the wall clock, an hour forward would drop the
  // lines at once and an hour back would keep them far too long.
  for (const platform::Duration jump : {platform::Duration(1h), platform::Duration(-1h)}) {
    SCOPED_TRACE(jump.count());
    card->applyConfig({});
    show("An", "Một");
    wait(1s);
    show("Bình", "Hai");
    // A full copy, so the comparison below covers the expiry times as well as the texts.
    const std::vector<ScrollHistoryEntry> before = probe(card).scrollEntries;
    clock.jumpWallClock(jump);
    wait(250ms);
    EXPECT_EQ(probe(card).scrollEntries, before);
    wait(3500ms);  // 4.75 s: Một goes at 4.8 s, exactly as without the jump
    EXPECT_EQ(shown(), (Rows{"An: Một", "Bình", "Hai"}));
    wait(250ms);
    EXPECT_EQ(shown(), (Rows{"Bình", "Hai"}));
    card->hideSubtitle();
    // Undoes the jump, so the next round starts from an unshifted wall clock.
    clock.jumpWallClock(-jump);
  }
}

TEST_F(SubtitleLines, RegionCoverCountsAsSingleLineEvenWithScrollEntriesLeft) {
  card->applyConfig(scrollLines(3));
  show("An", "Một");
  wait(1s);
  show("Bình", "Hai");
  wait(1s);
  show("Chi", "Ba");
  ASSERT_EQ(probe(card).scrollEntries.size(), 3u);

  OverlayConfigState cover = scrollLines(3);
  cover.displayMode = 1;
  // The new configuration hides the history rows while the scroll entries stay in the list, which
  // is the state this test is about.
  card->applyConfig(cover);
  EXPECT_EQ(shown(), (Rows{"Chi", "Ba"}));
  // The clock reads 5 s and Một ended at 4.8 s. Its expiry changes the entry list, which must not
  // make the history rows visible again.
  wait(3s);  // Một has expired; nothing brings the history rows back
  EXPECT_EQ(shown(), (Rows{"Chi", "Ba"}));
  EXPECT_TRUE(probe(card).historyStack->isHidden());
  card->clearSubtitle();
  EXPECT_EQ(shown(), Rows{}) << "hidden at once, as in single-line mode";
}

TEST_F(SubtitleLines, DragModeAndThePreviewHoldTheCard) {
  card->applyConfig({});
  show("An", "Một");
  card->setDragMode(true);
  // In drag mode neither clear nor hide nor the passing minute may take the line away, or the user
  // would have nothing to drag.
  card->clearSubtitle();
  card->hideSubtitle();
  wait(60s);
  EXPECT_EQ(shown(), (Rows{"An", "Một"}));
  card->setDragMode(false);

  // A line shown as a preview ignores clear; hide still removes it outside drag mode.
  card->showSubtitle("An", "Hai", "", /*dragMode=*/true, 0);
  // The dragMode argument alone makes this a preview, although the card itself has left drag mode.
  ASSERT_TRUE(probe(card).isSamplePreview);
  card->clearSubtitle();
  EXPECT_EQ(shown().back(), "Hai");
  EXPECT_FALSE(probe(card).gameClearedActiveLine);
  card->hideSubtitle();
  EXPECT_EQ(shown(), Rows{});
  EXPECT_FALSE(probe(card).isSamplePreview);
  EXPECT_EQ(probe(card).lastSeq, 0);
  EXPECT_TRUE(probe(card).scrollEntries.empty());
}

TEST_F(SubtitleLines, HistoryRowsShowTheSpeakerInlineAndNeverTheEnglish) {
  OverlayConfigState config = scrollLines(3);
  config.showEnglish = true;
  card->applyConfig(config);
  show("Lan", "Một", 0, "One");
  show("", "Hai", 0, "Two");
  show("Minh", "Ba", 0, "Three");
  EXPECT_EQ(shown(), (Rows{"Lan: Một", "Hai", "Minh", "Ba", "Three"}));
  // The prefix is "Lan: ", three letters, a colon and a space. It has its own colour, so its
  // length has to match the joined text.
  EXPECT_EQ(probe(card).hist1View->prefixLength(), 5);
  EXPECT_EQ(probe(card).hist1View->prefixColor(), overlays::colorForSpeaker("Lan", 0, "name"));
  EXPECT_EQ(probe(card).hist2View->prefixLength(), 0);
}

TEST_F(SubtitleLines, SpeakerLayoutOnePutsTheNameBeforeTheText) {
  OverlayConfigState config;
  config.speakerLayout = 1;
  card->applyConfig(config);
  show("Lan", "Chào");
  EXPECT_EQ(shown(), (Rows{"Lan: Chào"}));
  EXPECT_EQ(probe(card).viView->prefixLength(), 5);
  EXPECT_EQ(probe(card).viView->prefixColor(), overlays::colorForSpeaker("Lan", 0, "name"));
  // The name now stands in the text row, so the speaker row is emptied and cannot show it a second
  // time.
  EXPECT_EQ(probe(card).speakerView->fullText(), "");

  card->applyConfig({});
  show("Lan", "Chào");
  EXPECT_EQ(shown(), (Rows{"Lan", "Chào"}));
  // Going back to the separate speaker row has to reset the prefix too, or the first letters of
  // the text would keep the speaker's colour.
  EXPECT_EQ(probe(card).viView->prefixLength(), 0);
}

TEST_F(SubtitleLines, NewLinesSlideInAndTheRowsAboveTakeTheirPlace) {
  const platform::TimingFunction easeOut{0.215, 0.61, 0.355, 1};
  // Checks the pair of animations that a moving row gets: the same 13 point slide for each row,
  // and a fade whose two ends depend on the row.
  const auto expectSlide = [&](const platform::View& view, double from, double to) {
    const auto slide = view.layer().animation("corvelSlideUpY");
    const auto fade = view.layer().animation("corvelSlideOpacity");
    ASSERT_TRUE(slide && fade);
    EXPECT_EQ(slide->keyPath, "transform.translation.y");
    EXPECT_EQ(slide->fromValue, -13);
    EXPECT_EQ(slide->toValue, 0);
    EXPECT_EQ(fade->keyPath, "opacity");
    EXPECT_NEAR(*fade->fromValue, from, 1e-12);
    EXPECT_NEAR(*fade->toValue, to, 1e-12);
    for (const auto& a : {*slide, *fade}) {
      EXPECT_EQ(a.duration, 210ms);
      EXPECT_EQ(a.timing, easeOut);
    }
  };

  OverlayConfigState config = scrollLines(3);
  card->applyConfig(config);
  show("", "Một");
  expectSlide(*probe(card).currentSlotStack, 0.72, 1);
  show("", "Hai");
  // The line moving up was fully opaque in the current slot, so the row that takes it over fades
  // from 1 to 0.8. The next row goes on from 0.8 to 0.6, so each line seems to keep its look while
  // it moves.
  expectSlide(*probe(card).hist2View, 1, 0.8);
  EXPECT_TRUE(probe(card).hist1View->layer().animationKeys().empty());
  show("", "Ba");
  expectSlide(*probe(card).currentSlotStack, 0.72, 1);
  expectSlide(*probe(card).hist2View, 1, 0.8);
  expectSlide(*probe(card).hist1View, 0.8, 0.6);
  // Half-way the current line is on its way up; the layer's own values never change.
  wait(105ms);
  const double y = probe(card).currentSlotStack->layer().presentationValue("transform.translation.y").value();
  // Half of the duration has passed. A linear slide would stand at -6.5; the ease-out curve is
  // already beyond -13 x 0.4 = -5.2.
  EXPECT_GT(y, -13 * 0.4);
  EXPECT_LT(y, 0);
  EXPECT_DOUBLE_EQ(probe(card).hist1View->layer().opacity, 0.6);

  // A line that only grows replaces the current one without moving anything.
  wait(1s);
  show("", "Ba bốn");
  for (const platform::View* view : {static_cast<platform::View*>(probe(card).currentSlotStack.get()),
                                     static_cast<platform::View*>(probe(card).hist1View.get()),
                                     static_cast<platform::View*>(probe(card).hist2View.get())}) {
    // The earlier slides, 210 ms long, ended during the wait, so a key found here would come from
    // the grown line.
    EXPECT_TRUE(view->layer().animationKeys().empty());
  }

  // The fade step is clamped to 45 %: rows at 0.55 and the floor of 0.15.
  config.historyFadeStep = 90;
  card->applyConfig(config);
  show("", "Năm");
  expectSlide(*probe(card).hist2View, 1, 0.55);
  // Two steps of 0.45 would leave 1 - 0.9 = 0.1 for the older row, which the floor raises to 0.15.
  expectSlide(*probe(card).hist1View, 0.55, 0.15);
}

TEST_F(SubtitleLines, SamplePreviewLinesAroundTheCurrentLine) {
  // The preview is built around the last line the card knows. These fields are filled by hand, so
  // no line has to be shown first.
  probe(card).lastSeq = 4;
  probe(card).lastSpeakerRaw = "Lan";
  probe(card).lastViRaw = "Chào";
  probe(card).lastEnRaw = "Hi";
  struct Case {
    OverlayConfigState config;
    Rows rows;
  };
  OverlayConfigState cover = scrollLines(3);
  cover.displayMode = 1;
  // No rows means that the configuration counts as single-line, where the preview adds no entries
  // and shows the current line alone.
  const Case cases[] = {
      {scrollLines(3), {"Chuẩn bị xong hết chưa?", "Mọi thứ đã sẵn sàng rồi, đi thôi!", "Chào"}},
      {scrollLines(2), {"Mọi thứ đã sẵn sàng rồi, đi thôi!", "Chào"}},
      {scrollLines(1), {}},
      {cover, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows.size());
    // Written past applyConfig, so what follows is the work of showSamplePreviewLines alone.
    probe(card).config = c.config;
    probe(card).showSamplePreviewLines();
    EXPECT_EQ(entryTexts(), c.rows);
    EXPECT_EQ(probe(card).viView->fullText(), "Chào");
    if (c.rows.empty()) {
      EXPECT_TRUE(probe(card).historyStack->isHidden());
      continue;
    }
    const ScrollHistoryEntry& current = probe(card).scrollEntries.back();
    // An expiry at the end of time keeps the decay timer from removing a preview line, however
    // long the preview stands.
    EXPECT_EQ(current, (ScrollHistoryEntry{4, "Lan", "Chào", "Hi", MonotonicTime::max()}));
    EXPECT_EQ(probe(card).scrollEntries.front().expiresAt, MonotonicTime::max());
  }
  probe(card).config = scrollLines(3);
  probe(card).showSamplePreviewLines();
  EXPECT_EQ(probe(card).scrollEntries[0].en, "Are we all set?");
  EXPECT_EQ(probe(card).scrollEntries[1].en, "Everything is ready, let's move!");
  // Short names, different from each other and from the current line's.
  const std::string older = probe(card).scrollEntries[0].speaker;
  const std::string newer = probe(card).scrollEntries[1].speaker;
  EXPECT_NE(older, newer);
  EXPECT_FALSE(older.empty());
  EXPECT_FALSE(newer.empty());
  // Both names together, counted in UTF-8 bytes.
  EXPECT_LE(older.size() + newer.size(), 16u);
  EXPECT_EQ(probe(card).hist1View->fullText(), older + ": Chuẩn bị xong hết chưa?");
}

}  // namespace
