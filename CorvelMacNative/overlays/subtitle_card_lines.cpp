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

void SubtitleOverlayPanelController::applyCurrentLine(const std::string& speaker, const std::string& vi,
                                                      const std::string& en) {
  if (!speaker.empty() && config.speakerLayout == 1) {
    // 'Name: ' stands inline before the text, coloured as the speaker by the style pass.
    const std::string prefix = speaker + ": ";
    speakerView->setHidden(true);
    speakerView->setFullText("");
    viView->setFullText(prefix + vi);
    viView->setPrefixLength(static_cast<std::int64_t>(platform::utf16Length(prefix)));
  } else if (!speaker.empty()) {
    speakerView->setFullText(speaker);
    speakerView->setPrefixLength(0);
    speakerView->setHidden(false);
    viView->setFullText(vi);
    viView->setPrefixLength(0);
  } else {
    speakerView->setHidden(true);
    speakerView->setFullText("");
    viView->setFullText(vi);
    viView->setPrefixLength(0);
  }
  enView->setFullText(en);
  enView->setHidden(!(config.showEnglish && !en.empty()));
}

void SubtitleOverlayPanelController::hideHistoryRows() {
  for (OutlinedSubtitleView* row : {hist1View.get(), hist2View.get()}) {
    row->setHidden(true);
    row->setFullText("");
    row->setPrefixLength(0);
  }
  historyStack->setHidden(true);
}

void SubtitleOverlayPanelController::applyHistoryEntry(OutlinedSubtitleView& row,
                                                       const ScrollHistoryEntry& entry) {
  // History rows always carry the speaker inline and never the English text.
  if (!entry.speaker.empty()) {
    const std::string prefix = entry.speaker + ": ";
    row.setFullText(prefix + entry.vi);
    row.setPrefixLength(static_cast<std::int64_t>(platform::utf16Length(prefix)));
    row.setPrefixColor(colorForSpeaker(entry.speaker, config.visualStyle, config.speakerColor));
  } else {
    row.setFullText(entry.vi);
    row.setPrefixLength(0);
    row.setPrefixColor(std::nullopt);
  }
  row.setHidden(false);
}

void SubtitleOverlayPanelController::showSubtitle(const std::string& speaker, const std::string& vi,
                                                  const std::string& en, bool dragMode, std::int64_t seq) {
  std::string text = platform::trimWhitespaceAndNewlines(vi);
  if (text.empty()) {
    clearSubtitle();
    return;
  }
  const bool wasSamplePreview = isSamplePreview;
  isSamplePreview = dragMode;
  gameClearedActiveLine = false;
  lastSeq = seq;
  lastSpeakerRaw = platform::trimWhitespaceAndNewlines(speaker);
  lastViRaw = std::move(text);
  lastEnRaw = platform::trimWhitespaceAndNewlines(en);
  const platform::MonotonicTime now = application_.clock().now();

  if (dragMode) {
    showSamplePreviewLines();
  } else {
    if (wasSamplePreview) {
      scrollEntries.clear();
      hideHistoryRows();
    }
    if (isScrollMode()) {
      const bool appended = pushScrollEntry(seq, lastSpeakerRaw, lastViRaw, lastEnRaw, now);
      renderScrollLines(/*animate=*/appended);
    } else {
      scrollEntries.clear();
      hideHistoryRows();
      applyCurrentLine(lastSpeakerRaw, lastViRaw, lastEnRaw);
    }
  }
  applyStyle();
  relayout();
  panel->orderFrontRegardless();
}

void SubtitleOverlayPanelController::clearSubtitle() {
  if (isDragMode || isSamplePreview) return;
  gameClearedActiveLine = true;
  if (isScrollMode()) {
    const platform::MonotonicTime now = application_.clock().now();
    std::erase_if(scrollEntries, [&](const ScrollHistoryEntry& entry) { return entry.expiresAt <= now; });
    if (!scrollEntries.empty()) {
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
  if (isDragMode) return;
  panel->orderOut();
  isSamplePreview = false;
  gameClearedActiveLine = true;
  lastSeq = 0;
  lastSpeakerRaw.clear();
  lastViRaw.clear();
  lastEnRaw.clear();
  scrollEntries.clear();
  hideHistoryRows();
  speakerView->setFullText("");
  speakerView->setHidden(true);
  viView->setFullText("");
  enView->setFullText("");
  enView->setHidden(true);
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
  const double h = static_cast<double>(platform::wordCount(vi)) * kSecondsPerWord + kMinReadingSeconds;
  return std::min(std::max(h, kMinReadingSeconds), kMaxReadingSeconds);
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.starts_with(prefix); }

}  // namespace

bool SubtitleOverlayPanelController::pushScrollEntry(std::int64_t seq, const std::string& speaker,
                                                     const std::string& vi, const std::string& en,
                                                     platform::MonotonicTime now) {
  const platform::MonotonicTime expiry = now + seconds(readingSeconds(vi));

  // Older lines whose reading time has passed go; the newest stays whatever its age.
  for (std::size_t i = scrollEntries.size(); i-- > 1;) {
    if (now >= scrollEntries[i - 1].expiresAt)
      scrollEntries.erase(scrollEntries.begin() + std::ptrdiff_t(i - 1));
  }

  if (!scrollEntries.empty()) {
    ScrollHistoryEntry& last = scrollEntries.back();
    const bool sameSeq = seq != 0 && seq == last.seq;
    const bool sameSpeaker = platform::equalIgnoringCase(speaker, last.speaker);
    const bool sameText = sameSpeaker && platform::equalIgnoringCase(vi, last.vi);
    const std::string lower = platform::lowercased(vi);
    const std::string lastLower = platform::lowercased(last.vi);
    const bool grows = startsWith(lower, lastLower);
    const bool shrinks = startsWith(lastLower, lower);
    if ((sameSpeaker && (grows || sameSeq || sameText || shrinks)) || (!sameSpeaker && sameSeq)) {
      last = ScrollHistoryEntry{seq, speaker, vi, en, expiry};
      return false;
    }
    // The line moving into the history stays readable for a while.
    last.expiresAt = std::max(last.expiresAt, now + seconds(kHistoryHoldSeconds));
  }
  scrollEntries.push_back(ScrollHistoryEntry{seq, speaker, vi, en, expiry});
  const std::size_t capacity = config.scrollLines > 2 ? 3 : 2;
  while (scrollEntries.size() > capacity) scrollEntries.erase(scrollEntries.begin());
  return true;
}

void SubtitleOverlayPanelController::renderScrollLines(bool animate) {
  if (!isScrollMode() || scrollEntries.empty()) {
    hideHistoryRows();
    applyCurrentLine(lastSpeakerRaw, lastViRaw, lastEnRaw);
    return;
  }
  const ScrollHistoryEntry& current = scrollEntries.back();
  lastSpeakerRaw = current.speaker;
  lastViRaw = current.vi;
  lastEnRaw = current.en;
  applyCurrentLine(lastSpeakerRaw, lastViRaw, lastEnRaw);

  const std::size_t count = scrollEntries.size();
  const std::size_t rows = std::min<std::size_t>(count - 1, config.scrollLines == 2 ? 1 : 2);
  if (rows == 0) {
    hideHistoryRows();
  } else {
    if (rows == 1) {
      hist1View->setHidden(true);
      hist1View->setFullText("");
    } else {
      applyHistoryEntry(*hist1View, scrollEntries[count - 3]);
    }
    applyHistoryEntry(*hist2View, scrollEntries[count - 2]);
    historyStack->setHidden(false);
  }

  if (!animate) return;
  animateSlideIn(*currentSlotStack, 0.72, 1);
  // Each row slides up from the place of the row below it and takes on that row's opacity.
  const double fade = std::clamp(static_cast<double>(config.historyFadeStep), 0.0, 45.0) / 100;
  const double newerAlpha = std::min(std::max(1 - fade, 0.15), 1.0);
  const double olderAlpha = std::min(std::max(1 - 2 * fade, 0.15), 1.0);
  if (!hist2View->isHidden()) animateSlideIn(*hist2View, 1, newerAlpha);
  if (!hist1View->isHidden()) animateSlideIn(*hist1View, newerAlpha, olderAlpha);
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

void SubtitleOverlayPanelController::scrollDecayTick() {
  if (isSamplePreview || isDragMode || !isScrollMode() || scrollEntries.empty()) return;
  const platform::MonotonicTime now = application_.clock().now();
  // The line still on the game's screen never expires until the game clears it.
  const std::size_t candidates = gameClearedActiveLine ? scrollEntries.size() : scrollEntries.size() - 1;
  bool removed = false;
  for (std::size_t i = candidates; i-- > 0;) {
    if (scrollEntries[i].expiresAt <= now) {
      scrollEntries.erase(scrollEntries.begin() + std::ptrdiff_t(i));
      removed = true;
    }
  }
  if (!removed) return;
  if (scrollEntries.empty()) {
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

void SubtitleOverlayPanelController::showSamplePreviewLines() {
  if (!isScrollMode()) {
    scrollEntries.clear();
    hideHistoryRows();
    applyCurrentLine(lastSpeakerRaw, lastViRaw, lastEnRaw);
    return;
  }
  const platform::MonotonicTime never = platform::MonotonicTime::max();
  scrollEntries.clear();
  if (config.scrollLines > 2) {
    scrollEntries.push_back({0, kOlderSampleSpeaker, "Chuẩn bị xong hết chưa?", "Are we all set?", never});
  }
  scrollEntries.push_back({0, kNewerSampleSpeaker, "Mọi thứ đã sẵn sàng rồi, đi thôi!",
                           "Everything is ready, let's move!", never});
  scrollEntries.push_back({lastSeq, lastSpeakerRaw, lastViRaw, lastEnRaw, never});
  renderScrollLines(/*animate=*/false);
}

}  // namespace overlays
