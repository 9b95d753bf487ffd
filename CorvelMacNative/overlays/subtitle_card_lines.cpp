// What the card's rows show: the current line and the history rows.
#include "CorvelMacNative/overlays/speaker_colors.h"
#include "CorvelMacNative/overlays/subtitle_card.h"
#include "CorvelMacNative/platform/text/unicode_text.h"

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

// Showing lines, scrolling them and the reading-time decay are not built yet: the current line
// comes in through applyCurrentLine alone.
void SubtitleOverlayPanelController::showSubtitle(const std::string&, const std::string&, const std::string&,
                                                  bool, std::int64_t) {}
void SubtitleOverlayPanelController::renderScrollLines(bool) {}
void SubtitleOverlayPanelController::showSamplePreviewLines() {}
void SubtitleOverlayPanelController::scrollDecayTick() {}

// Drag mode is not built yet: the card never takes the mouse or keys.
void SubtitleOverlayPanelController::handlePanelMoved(platform::Point) {}
void SubtitleOverlayPanelController::exitDragMode() {}
void SubtitleOverlayPanelController::resetCenterBottomClicked() {}
void SubtitleOverlayPanelController::lockPositionClicked() {}

}  // namespace overlays
