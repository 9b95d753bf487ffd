// What the card's rows show and for how long: the current line, the history rows of scroll
// mode with their reading times, and the sample preview of drag mode.
#include <algorithm>
#include <chrono>
#include <cstddef>

#include "CorvelMacNative/overlays/speaker_colors.h"
#include "CorvelMacNative/overlays/subtitle_card.h"
#include "CorvelMacNative/platform/api/text/unicode_text.h"
#include "CorvelMacNative/platform/api/windows/animation.h"

namespace overlays {

// Fills the views of the current line without styling or measuring them, so applyStyle and
// relayout have to follow. Each branch sets text, prefix length and visibility of the speaker row
// and the text row, so nothing of the previous line stays behind when the speaker moves between
// its own row and the inline prefix.
void SubtitleOverlayPanelController::applyCurrentLine(const std::string& speaker, const std::string& vi,
                                                      const std::string& en) {
  if (!speaker.empty() && config_.speakerLayout == 1) {
    // 'Name: ' stands inline before the text, coloured as the speaker by the style pass.
    const std::string prefix = speaker + ": ";
    speakerView_->setHidden(true);
    speakerView_->setFullText("");
    viView_->setFullText(prefix + vi);
    // Counted in UTF-16 units, not bytes: "Hoa: " gives 5 either way, but an accented letter can
    // take three UTF-8 bytes and a single unit, and a byte count would colour part of the text as
    // speaker.
    viView_->setPrefixLength(static_cast<std::int64_t>(platform::utf16Length(prefix)));
  } else if (!speaker.empty()) {
    speakerView_->setFullText(speaker);
    speakerView_->setPrefixLength(0);
    speakerView_->setHidden(false);
    viView_->setFullText(vi);
    viView_->setPrefixLength(0);
  } else {
    speakerView_->setHidden(true);
    speakerView_->setFullText("");
    viView_->setFullText(vi);
    viView_->setPrefixLength(0);
  }
  enView_->setFullText(en);
  // The text is set even when the row is hidden: applyStyle repeats this test on the view's own
  // text, so switching showEnglish on brings the row back without a new line.
  enView_->setHidden(!(config_.showEnglish && !en.empty()));
}

// The hidden flags set here steer other code too: renderScrollLines slides a history row, and
// applyStyle colours it from its entry, only while the row is not hidden.
void SubtitleOverlayPanelController::hideHistoryRows() {
  for (OutlinedSubtitleView* row : {hist1View_.get(), hist2View_.get()}) {
    row->setHidden(true);
    row->setFullText("");
    row->setPrefixLength(0);
  }
  historyStack_->setHidden(true);
}

void SubtitleOverlayPanelController::applyHistoryEntry(OutlinedSubtitleView& row,
                                                       const ScrollHistoryEntry& entry) {
  // History rows always carry the speaker inline and never the English text.
  if (!entry.speaker.empty()) {
    const std::string prefix = entry.speaker + ": ";
    row.setFullText(prefix + entry.vi);
    row.setPrefixLength(static_cast<std::int64_t>(platform::utf16Length(prefix)));
    row.setPrefixColor(colorForSpeaker(entry.speaker, config_.visualStyle, config_.speakerColor));
  } else {
    row.setFullText(entry.vi);
    row.setPrefixLength(0);
    row.setPrefixColor(std::nullopt);
  }
  row.setHidden(false);
}

// Entry point for a new line. A text of nothing but whitespace counts as the game clearing its
// line. Otherwise the last raw strings are stored first, because the sample preview, the scroll
// rows and the style pass read them from the members.
void SubtitleOverlayPanelController::showSubtitle(const std::string& speaker, const std::string& vi,
                                                  const std::string& en, bool dragMode, std::int64_t seq) {
  std::string text = platform::trimWhitespaceAndNewlines(vi);
  if (text.empty()) {
    clearSubtitle();
    return;
  }
  // Read before the next line overwrites it; true means that scrollEntries_ may still hold the
  // sample rows.
  const bool wasSamplePreview = isSamplePreview_;
  isSamplePreview_ = dragMode;
  gameClearedActiveLine_ = false;
  lastSeq_ = seq;
  lastSpeakerRaw_ = platform::trimWhitespaceAndNewlines(speaker);
  lastViRaw_ = std::move(text);
  lastEnRaw_ = platform::trimWhitespaceAndNewlines(en);
  const platform::MonotonicTime now = application_.clock().now();

  if (dragMode) {
    showSamplePreviewLines();
  } else {
    if (wasSamplePreview) {
      // Sample entries expire at the end of time, so a real line pushed on top of them would leave
      // them standing as history.
      scrollEntries_.clear();
      hideHistoryRows();
    }
    if (isScrollMode()) {
      const bool appended = pushScrollEntry(seq, lastSpeakerRaw_, lastViRaw_, lastEnRaw_, now);
      // Only an appended entry slides in; a line that replaced the newest entry is redrawn in
      // place.
      renderScrollLines(/*animate=*/appended);
    } else {
      scrollEntries_.clear();
      hideHistoryRows();
      applyCurrentLine(lastSpeakerRaw_, lastViRaw_, lastEnRaw_);
    }
  }
  // Runs after the rows are filled, since the style pass reads their texts and hidden flags as
  // well as the last speaker.
  applyStyle();
  relayout();
  panel_->orderFrontRegardless();
}

// The game has no line any more. Ignored in drag mode and during the sample preview, so that the
// card stays there to be placed. Outside scroll mode the card goes at once; in scroll mode it goes
// only when no entry has reading time left.
void SubtitleOverlayPanelController::clearSubtitle() {
  if (isDragMode_ || isSamplePreview_) return;
  gameClearedActiveLine_ = true;
  if (isScrollMode()) {
    const platform::MonotonicTime now = application_.clock().now();
    std::erase_if(scrollEntries_, [&](const ScrollHistoryEntry& entry) { return entry.expiresAt <= now; });
    if (!scrollEntries_.empty()) {
      // The lines stay until their reading times have passed; the decay timer removes them.
      renderScrollLines(/*animate=*/false);
      applyStyle();
      relayout();
      return;
    }
  }
  hideSubtitle();
}

void SubtitleOverlayPanelController::hideSubtitle() {
  // leaveDragMode therefore has to reset isDragMode_ before it calls this, or the sample preview
  // would stay on screen.
  if (isDragMode_) return;
  panel_->orderOut();
  isSamplePreview_ = false;
  gameClearedActiveLine_ = true;
  lastSeq_ = 0;
  lastSpeakerRaw_.clear();
  // An empty lastViRaw_ is also what makes setDragMode show the sample preview rather than style
  // the line on screen.
  lastViRaw_.clear();
  lastEnRaw_.clear();
  scrollEntries_.clear();
  hideHistoryRows();
  speakerView_->setFullText("");
  speakerView_->setHidden(true);
  viView_->setFullText("");
  enView_->setFullText("");
  enView_->setHidden(true);
}

namespace {

constexpr double kMinReadingSeconds = 4.5;
constexpr double kMaxReadingSeconds = 9.5;
constexpr double kSecondsPerWord = 0.26;
// A line that has just moved into the history stays at least this long.
constexpr double kHistoryHoldSeconds = 3.8;

platform::Duration seconds(double value) {
  return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(value));
}

// 4.5 s plus 0.26 s a word, at most 9.5 s.
double readingSeconds(const std::string& vi) {
  if (vi.empty()) return kMinReadingSeconds;
  // Ten words give 4.5 + 2.6 = 7.1 s; twenty would give 9.7 s and are cut to 9.5 s.
  const double h = static_cast<double>(platform::wordCount(vi)) * kSecondsPerWord + kMinReadingSeconds;
  return std::min(std::max(h, kMinReadingSeconds), kMaxReadingSeconds);
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.starts_with(prefix); }

}  // namespace

// Returns true when the line became a new entry, false when it replaced the newest one. The newest
// entry is at the back of scrollEntries_, and renderScrollLines relies on that order.
bool SubtitleOverlayPanelController::pushScrollEntry(std::int64_t seq, const std::string& speaker,
                                                     const std::string& vi, const std::string& en,
                                                     platform::MonotonicTime now) {
  const platform::MonotonicTime expiry = now + seconds(readingSeconds(vi));

  // Older lines whose reading time has passed go; the newest stays whatever its age.
  for (std::size_t i = scrollEntries_.size(); i-- > 1;) {
    // Walking from the back keeps the indices still to be visited valid after an erase. With three
    // entries this checks index 1, then 0, and never 2.
    if (now >= scrollEntries_[i - 1].expiresAt)
      scrollEntries_.erase(scrollEntries_.begin() + std::ptrdiff_t(i - 1));
  }

  if (!scrollEntries_.empty()) {
    ScrollHistoryEntry& last = scrollEntries_.back();
    // A seq of 0 identifies nothing, so two lines with seq 0 are compared by speaker and text
    // alone.
    const bool sameSeq = seq != 0 && seq == last.seq;
    const bool sameSpeaker = platform::equalIgnoringCase(speaker, last.speaker);
    const bool sameText = sameSpeaker && platform::equalIgnoringCase(vi, last.vi);
    const std::string lower = platform::lowercased(vi);
    const std::string lastLower = platform::lowercased(last.vi);
    const bool grows = startsWith(lower, lastLower);
    const bool shrinks = startsWith(lastLower, lower);
    // The same line arriving again: from one speaker, "Wait" followed by "Wait for me" updates the
    // entry, as does the shorter text after the longer. With another speaker only an equal seq
    // counts. The replacement gets a fresh expiry, so a text that keeps growing does not run out.
    if ((sameSpeaker && (grows || sameSeq || sameText || shrinks)) || (!sameSpeaker && sameSeq)) {
      last = ScrollHistoryEntry{seq, speaker, vi, en, expiry};
      return false;
    }
    // The line moving into the history stays readable for a while.
    last.expiresAt = std::max(last.expiresAt, now + seconds(kHistoryHoldSeconds));
  }
  scrollEntries_.push_back(ScrollHistoryEntry{seq, speaker, vi, en, expiry});
  // The capacity includes the current line, so it allows two history rows when scrollLines is
  // above 2 and one otherwise.
  const std::size_t capacity = config_.scrollLines > 2 ? 3 : 2;
  while (scrollEntries_.size() > capacity) scrollEntries_.erase(scrollEntries_.begin());
  return true;
}

// Draws the newest entry as the current line and up to two before it as history. Without scroll
// mode or entries it falls back to the last raw strings.
void SubtitleOverlayPanelController::renderScrollLines(bool animate) {
  if (!isScrollMode() || scrollEntries_.empty()) {
    hideHistoryRows();
    applyCurrentLine(lastSpeakerRaw_, lastViRaw_, lastEnRaw_);
    return;
  }
  const ScrollHistoryEntry& current = scrollEntries_.back();
  // Once expired entries are gone, the newest one left may not be the line last shown, so the raw
  // strings are taken from it again; applyStyle picks the speaker colour from them.
  lastSpeakerRaw_ = current.speaker;
  lastViRaw_ = current.vi;
  lastEnRaw_ = current.en;
  applyCurrentLine(lastSpeakerRaw_, lastViRaw_, lastEnRaw_);

  const std::size_t count = scrollEntries_.size();
  // With three entries and scrollLines at 3 this is 2: index 0 goes to hist1View_ and index 1 to
  // hist2View_. A single history row uses hist2View_, the newer one.
  const std::size_t rows = std::min<std::size_t>(count - 1, config_.scrollLines == 2 ? 1 : 2);
  if (rows == 0) {
    hideHistoryRows();
  } else {
    if (rows == 1) {
      hist1View_->setHidden(true);
      hist1View_->setFullText("");
    } else {
      applyHistoryEntry(*hist1View_, scrollEntries_[count - 3]);
    }
    applyHistoryEntry(*hist2View_, scrollEntries_[count - 2]);
    historyStack_->setHidden(false);
  }

  if (!animate) return;
  animateSlideIn(*currentSlotStack_, 0.72, 1);
  // Each row slides up from the place of the row below it and takes on that row's opacity.
  const double fade = std::clamp(static_cast<double>(config_.historyFadeStep), 0.0, 45.0) / 100;
  // These end values have to match the alpha values applyStyle gives the rows, or the opacity
  // would jump when the slide ends. A step of 30 gives 0.7 and 0.4; at 45 the older row would be
  // 0.1 and is held at 0.15.
  const double newerAlpha = std::min(std::max(1 - fade, 0.15), 1.0);
  const double olderAlpha = std::min(std::max(1 - 2 * fade, 0.15), 1.0);
  if (!hist2View_->isHidden()) animateSlideIn(*hist2View_, 1, newerAlpha);
  if (!hist1View_->isHidden()) animateSlideIn(*hist1View_, newerAlpha, olderAlpha);
}

void SubtitleOverlayPanelController::animateSlideIn(platform::View& view, double fromOpacity,
                                                    double toOpacity) {
  // Ease-out-cubic: quick at first, settling gently.
  constexpr platform::TimingFunction kEaseOut{0.215, 0.61, 0.355, 1};
  constexpr auto kDuration = std::chrono::milliseconds(210);
  platform::Layer& layer = view.layer();
  layer.addAnimation(platform::BasicAnimation::of("transform.translation.y", -13, 0, kDuration, kEaseOut),
                     "corvelSlideUpY");
  layer.addAnimation(platform::BasicAnimation::of("opacity", fromOpacity, toOpacity, kDuration, kEaseOut),
                     "corvelSlideOpacity");
}

// Removes entries whose reading time is over, and hides the card with the last of them. The sample
// preview and drag mode are left alone.
void SubtitleOverlayPanelController::scrollDecayTick() {
  if (isSamplePreview_ || isDragMode_ || !isScrollMode() || scrollEntries_.empty()) return;
  const platform::MonotonicTime now = application_.clock().now();
  // The line still on the game's screen never expires until the game clears it.
  const std::size_t candidates = gameClearedActiveLine_ ? scrollEntries_.size() : scrollEntries_.size() - 1;
  bool removed = false;
  // With three entries and the game's line still up, only indices 1 and 0 are candidates; once the
  // game has cleared it, index 2 is one too.
  for (std::size_t i = candidates; i-- > 0;) {
    if (scrollEntries_[i].expiresAt <= now) {
      scrollEntries_.erase(scrollEntries_.begin() + std::ptrdiff_t(i));
      removed = true;
    }
  }
  if (!removed) return;
  if (scrollEntries_.empty()) {
    hideSubtitle();
    return;
  }
  renderScrollLines(/*animate=*/false);
  applyStyle();
  relayout();
}

namespace {

// The sample lines of the preview: two earlier lines by two other speakers.
constexpr const char* kOlderSampleSpeaker = "Minh";
constexpr const char* kNewerSampleSpeaker = "Hoa";

}  // namespace

// Expects the last raw strings to hold the line to preview: it becomes the newest entry, below one
// or two sample rows. Outside scroll mode it stands alone.
void SubtitleOverlayPanelController::showSamplePreviewLines() {
  if (!isScrollMode()) {
    scrollEntries_.clear();
    hideHistoryRows();
    applyCurrentLine(lastSpeakerRaw_, lastViRaw_, lastEnRaw_);
    return;
  }
  const platform::MonotonicTime never = platform::MonotonicTime::max();
  scrollEntries_.clear();
  if (config_.scrollLines > 2) {
    scrollEntries_.push_back({0, kOlderSampleSpeaker, "Chuẩn bị xong hết chưa?", "Are we all set?", never});
  }
  scrollEntries_.push_back({0, kNewerSampleSpeaker, "Mọi thứ đã sẵn sàng rồi, đi thôi!",
                            "Everything is ready, let's move!", never});
  scrollEntries_.push_back({lastSeq_, lastSpeakerRaw_, lastViRaw_, lastEnRaw_, never});
  renderScrollLines(/*animate=*/false);
}

}  // namespace overlays
