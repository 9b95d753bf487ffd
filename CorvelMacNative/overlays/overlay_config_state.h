// The subtitle card's configuration, one field per key of "config_overlay" in the keys' order,
// with the defaults of a new card. Values are stored as given; each is clamped where it is used.
#pragma once

#include <cstdint>
#include <string>

namespace overlays {

struct OverlayConfigState {
  std::int64_t displayMode = 0;    // 1: cover the subtitle region; else hang at the anchor
  std::int64_t coverStyle = 0;     // carried along, read by nothing
  std::int64_t visualStyle = 0;    // look of text and card; also picks the speaker palette
  std::int64_t speakerLayout = 0;  // 1: 'Name: ' inline before the text; else a line of its own
  std::string speakerColor = "name";
  double fontSize = 26.0;
  double bgOpacity = 0.65;
  bool showEnglish = false;
  double anchorX = 0.5;   // panel centre, fraction of the target's width from its left edge
  double anchorY = 0.84;  // panel bottom, fraction of the target's height from its top edge
  bool autoAlignBottom = false;
  std::int64_t bottomMarginPx = 12;
  std::int64_t scrollLines = 2;
  std::int64_t historyScaleStep = 10;  // percent
  std::int64_t historyFadeStep = 20;   // percent
  double roiX = 0.12;
  double roiY = 0.76;
  double roiW = 0.76;
  double roiH = 0.19;
  friend bool operator==(const OverlayConfigState&, const OverlayConfigState&) = default;
};

}  // namespace overlays
