// The card's style pass: fonts, fills, outlines and shadows of the rows, the card's background,
// border and insets, and the rows' width limits, from the configuration.
#include <algorithm>
#include <optional>

#include "CorvelMacNative/overlays/speaker_colors.h"
#include "CorvelMacNative/overlays/subtitle_card.h"
#include "CorvelMacNative/platform/api/windows/animation.h"

namespace overlays {
namespace {

using platform::Color;
using platform::FontWeight;

constexpr Color kWhite{1, 1, 1, 1};
constexpr Color kLightSlate{0.886, 0.910, 0.941, 1};
constexpr Color kPaleSlate{0.945, 0.961, 0.976, 1};
constexpr Color kBrightYellow{0.992, 0.878, 0.278, 1};
constexpr Color kPaleYellow{0.996, 0.941, 0.541, 1};
constexpr Color kEnglishGreyBlue{0.847, 0.886, 0.941, 1};
constexpr Color kOutlineBlack{0, 0, 0, 0.925};
constexpr Color kEnglishOutline{0, 0, 0, 0.82};
constexpr Color kClear{0, 0, 0, 0};
constexpr Color kDragBlue{47 / 255.0, 113 / 255.0, 243 / 255.0, 1};

// The channels run from 0 to 255, but alpha is already a fraction from 0 to 1.
constexpr Color rgb255(double r, double g, double b, double alpha) {
  return {r / 255, g / 255, b / 255, alpha};
}

struct Insets {
  double top, bottom, leading, trailing;
};

// Outline widths at font size 26, scaled with the font.
struct Outlines {
  double vi, newer, older, en, speaker;
};

struct Shadow {
  double opacity, blur, offsetY;
};

// The defaults are style 0 as it stands; lookOf changes only what another style does differently.
// Without a background and a gradient the card counts as plain, which applyStyle treats specially.
struct Look {
  Color viFill = kWhite;
  Color olderFill = kLightSlate;
  Color newerFill = kPaleSlate;
  std::optional<Color> background;
  std::optional<Color> border;  // width 1
  bool gradient = false;
  double cornerRadius = 10;
  Insets insets{8, 8, 18, 18};
  Outlines outlines{3.2, 2.4, 2.1, 2, 2.4};
  Shadow shadow{0.85, 6, -2};
};

// 0 white outlined text, 1 yellow outlined text, 2 dark rounded box, 3 shade darkening towards
// the bottom, 4 shadow only, anything else a nearly opaque dark card.
Look lookOf(std::int64_t visualStyle, double opacity) {
  Look look;
  switch (visualStyle) {
    case 0:
      break;
    case 1:
      look.viFill = kBrightYellow;
      look.olderFill = kPaleYellow;
      look.newerFill = kBrightYellow;
      break;
    case 2:
      look.background = rgb255(10, 12, 18, opacity);
      // Half the background's opacity up to a ceiling of about 0.27: an opacity of 0.4 gives a
      // border of 0.2, while 0.8 is held at the ceiling.
      look.border = Color{1, 1, 1, std::min(opacity / 2, 70 / 255.0)};
      look.cornerRadius = 12;
      look.insets = {10, 10, 20, 20};
      look.outlines = {1.6, 1.4, 1.2, 2, 2.4};
      look.shadow = {0.65, 9, -2};
      break;
    case 3:
      // The shade is drawn by the gradient layer, so background stays unset; checks for a plain
      // card have to look at both.
      look.gradient = true;
      look.cornerRadius = 6;
      look.insets = {14, 12, 28, 28};
      look.outlines = {2.2, 1.9, 1.7, 2, 2.4};
      look.shadow = {0.8, 7, -2};
      break;
    case 4:
      look.outlines = {0, 0, 0, 0, 0};
      look.shadow = {0.95, 9, -2.5};
      break;
    default:
      // However low the configured opacity, this card does not go below about 0.82.
      look.background = rgb255(8, 10, 14, std::max(opacity, 210 / 255.0));
      look.border = Color{1, 1, 1, 55 / 255.0};
      look.insets = {11, 11, 22, 22};
      look.outlines = {1.2, 1.1, 1, 2, 2.4};
      look.shadow = {0.55, 4, -2};
      break;
  }
  return look;
}

void applyOutline(OutlinedSubtitleView& row, const Color& color, double thickness, const Shadow& shadow) {
  row.setStrokeColor(color);
  row.setStrokeThickness(thickness);
  row.setShadowOpacity(shadow.opacity);
  row.setShadowBlur(shadow.blur);
  row.setShadowOffsetY(shadow.offsetY);
}

}  // namespace

// Sets the whole look again from the configuration on each call, so the tint of drag mode or the
// values of an earlier style do not linger. It reads the last speaker, the rows' texts and hidden
// flags and scrollEntries_, which therefore have to be up to date before the call.
void SubtitleOverlayPanelController::applyStyle() {
  const OverlayConfigState& c = config_;
  const double o = std::clamp(c.fontSize, 14.0, 56.0);
  // Scale for the outlines, 1 at font size 26. Size 52 would give 2 and is held at 1.6, so a 3.2
  // outline becomes 5.12; size 14 would give 0.54 and is raised to 0.75.
  const double s = std::clamp(o / 26, 0.75, 1.6);
  const double t = std::clamp(c.bgOpacity, 0.05, 0.96);
  const double k = static_cast<double>(std::clamp<std::int64_t>(c.historyScaleStep, 0, 30)) / 100;
  const double phi = static_cast<double>(std::clamp<std::int64_t>(c.historyFadeStep, 0, 45)) / 100;
  const double screenWidth = mainScreenWidth(1440);

  // Row width; relayout puts its own width limits on the card right after this.
  const bool regionCover = c.displayMode == 1;
  // On a screen 1440 wide, the ordinary card gets rows of 1440 * 0.78 - 44 = 1079.2 and a card
  // limit of 1123.2. The lower bounds keep rows usable on a narrow screen or region.
  const double d =
      regionCover ? std::max(screenWidth * c.roiW - 36, 220.0) : std::max(screenWidth * 0.78 - 44, 440.0);
  cardWidthMaxConstraint_->setConstant(d + 44);
  cardWidthBandConstraint_->setConstant(d + 44);
  cardWidthBandConstraint_->setActive(regionCover);
  for (OutlinedSubtitleView* row :
       {hist1View_.get(), hist2View_.get(), speakerView_.get(), viView_.get(), enView_.get()}) {
    row->setMaxPreferredWidth(d);
  }

  viView_->setFontSize(o);
  viView_->setFontWeight(FontWeight::bold);
  speakerView_->setFontSize(std::max(0.62 * o, 13.0));
  enView_->setFontSize(std::max(0.56 * o, 12.0));
  // At size 26 with a step of 10 the newer row gets 23.4 and the older 20.8. The floors of 12 and
  // 11 take over for small fonts: size 14 with a step of 30 would give 9.8 and 5.6.
  hist2View_->setFontSize(std::max(o * std::min(std::max(1 - k, 0.4), 1.0), 12.0));
  hist1View_->setFontSize(std::max(o * std::min(std::max(1 - 2 * k, 0.4), 1.0), 11.0));
  for (OutlinedSubtitleView* row : {speakerView_.get(), enView_.get(), hist2View_.get(), hist1View_.get()}) {
    row->setFontWeight(FontWeight::semibold);
  }
  // renderScrollLines ends its slide at these same opacities, so both formulas have to change
  // together.
  hist1View_->setAlphaValue(std::min(std::max(1 - 2 * phi, 0.15), 1.0));
  hist2View_->setAlphaValue(std::min(std::max(1 - phi, 0.15), 1.0));

  const Color speaker = colorForSpeaker(lastSpeakerRaw_, c.visualStyle, c.speakerColor);
  const Look look = lookOf(c.visualStyle, t);

  // The card's background, border, corner and insets.
  platform::Layer& card = cardView_->layer();
  gradientLayer_->hidden = !look.gradient;
  if (look.gradient) gradientLayer_->colors = {rgb255(6, 8, 14, 0), rgb255(6, 8, 14, t)};
  card.backgroundColor = look.background.value_or(kClear);
  card.borderWidth = look.border ? 1 : 0;
  card.borderColor = look.border.value_or(kClear);
  card.cornerRadius = look.cornerRadius;
  Insets insets = look.insets;
  // True for styles 0, 1 and 4, which draw neither background nor gradient.
  const bool plainCard = card.backgroundColor->alpha == 0 && gradientLayer_->hidden;
  // A card covering a region gets a backing of at least 0.88 opacity even in a plain style. The
  // checks below see the new colour, so such a card gets neither the blue fill of drag mode nor
  // the tighter bottom insets.
  if (regionCover && plainCard) card.backgroundColor = rgb255(8, 10, 14, std::max(t, 225 / 255.0));
  if (isDragMode_) {
    if (card.backgroundColor->alpha == 0 && gradientLayer_->hidden)
      card.backgroundColor = rgb255(47, 113, 243, 55 / 255.0);
    // The blue border replaces the style's own in drag mode, whatever the background is.
    card.borderColor = kDragBlue;
    card.borderWidth = 2;
    card.cornerRadius = 10;
  } else if (c.autoAlignBottom && card.backgroundColor->alpha == 0 && gradientLayer_->hidden) {
    // Text low against the bottom edge.
    insets.top = 6;
    insets.bottom = 0;
  }
  stackTopConstraint_->setConstant(insets.top);
  // Bottom and trailing are negated because their constraints measure from the card's far edges,
  // where moving inwards is negative.
  stackBottomConstraint_->setConstant(-insets.bottom);
  stackLeadingConstraint_->setConstant(insets.leading);
  stackTrailingConstraint_->setConstant(-insets.trailing);

  const bool hasSpeaker = !lastSpeakerRaw_.empty();
  speakerView_->setFillColor(speaker);
  applyOutline(*speakerView_, kOutlineBlack, look.outlines.speaker * s, look.shadow);

  // With speakerColor set to "line" the whole text takes the speaker's colour; otherwise only the
  // inline prefix does, and the rest keeps the style's fill.
  viView_->setFillColor(c.speakerColor == "line" && hasSpeaker ? speaker : look.viFill);
  viView_->setPrefixColor(c.speakerLayout == 1 && hasSpeaker ? std::optional(speaker) : std::nullopt);
  viView_->setExtraSpeakerSpans(findExtraSpeakerSpans(viView_->fullText(), c.visualStyle, c.speakerColor));
  applyOutline(*viView_, kOutlineBlack, look.outlines.vi * s, look.shadow);

  enView_->setFillColor(kEnglishGreyBlue);
  applyOutline(*enView_, kEnglishOutline, look.outlines.en * s, look.shadow);

  // History rows take their entry's speaker colour: the newer row the entry before the last,
  // the older row the one before that.
  const auto styleHistoryRow = [&](OutlinedSubtitleView& row, std::size_t fromEnd, const Color& fill,
                                   double outline) {
    // The size test also keeps the index below from wrapping round: the older row needs three
    // entries, the newer one two.
    if (row.isHidden() || scrollEntries_.size() < fromEnd + 1) {
      row.setFillColor(fill);
      row.setExtraSpeakerSpans({});
    } else {
      // With three entries, fromEnd 1 gives index 1 and fromEnd 2 gives index 0, the same entries
      // renderScrollLines put into these rows.
      const ScrollHistoryEntry& entry = scrollEntries_[scrollEntries_.size() - 1 - fromEnd];
      const bool entrySpeaker = !entry.speaker.empty();
      const Color entryColor = colorForSpeaker(entry.speaker, c.visualStyle, c.speakerColor);
      row.setFillColor(c.speakerColor == "line" && entrySpeaker ? entryColor : fill);
      row.setPrefixColor(entrySpeaker ? std::optional(entryColor) : std::nullopt);
      row.setExtraSpeakerSpans(findExtraSpeakerSpans(row.fullText(), c.visualStyle, c.speakerColor));
    }
    applyOutline(row, kOutlineBlack, outline * s, look.shadow);
  };
  styleHistoryRow(*hist2View_, 1, look.newerFill, look.outlines.newer);
  styleHistoryRow(*hist1View_, 2, look.olderFill, look.outlines.older);

  // Decided again here because showEnglish may have changed since the text was set.
  enView_->setHidden(!(c.showEnglish && !enView_->fullText().empty()));

  // The new fonts and insets can change the card's size, so layout has to finish before its bounds
  // are copied to the gradient.
  contentView_->layoutSubtreeIfNeeded();
  // Stays in force to the end of the function, so the gradient's frame jumps to the new size
  // instead of trailing behind the card in an implicit animation.
  const platform::ScopedTransaction noAnimation(/*disableActions=*/true);
  gradientLayer_->setFrame(cardView_->bounds());
}

}  // namespace overlays
