// The text of one screen AR block: a font size picked from the block's nominal height and kind
// and shrunk until the text fits, placed in the block (from the top for kind 6, centred for one
// line, a quarter down for wrapped text) and drawn; controller button names in square brackets
// ("[R1]", "[x]") are drawn as small light badges in place of the bracketed text. Layout and
// drawing are separate steps so that the geometry can be read without drawing. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/color.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"

namespace platform {
class GraphicsContext;
}

namespace overlays {

struct BlockTextStyle {
  int kind = 0;
  int maxLines = 1;
  bool bold = false;
  int align = 0;  // 1 right, 2 centred, else left
  platform::Color color{1, 1, 1, 1};
  double hostHeight = 0;             // of the host rectangle (of the canvas for phone blocks)
  double fontH = 0.024;              // nominal text height as a fraction of hostHeight
  double y = 0;                      // the block's top as a fraction; 0.88 and below the bottom band
  std::optional<double> sharedSize;  // used unfitted by kind-6 blocks
};

// A button name drawn as a badge: its rectangle, centre and name.
struct BlockTextBadge {
  std::string name;  // upper-cased
  platform::Rect rect;
  platform::Point center;
};

struct BlockTextLayout {
  double fontSize = 0;
  double startSize = 0;
  double minimumSize = 0;
  bool wraps = false;
  double textHeight = 0;
  platform::Point origin;
  double availableWidth = 0;
  double boxHeight = 0;           // height of the box the text is drawn in
  platform::AttributedText text;  // with its font, colour, paragraph and the clear bracket ranges
  bool hasBrackets = false;
  std::vector<BlockTextBadge> badges;
};

// The names that may stand in brackets.
bool isControllerButtonToken(const std::string& upperCasedName);

BlockTextLayout layoutBlockText(const std::string& text, const BlockTextStyle& style,
                                const platform::Rect& rect);
void drawBlockText(platform::GraphicsContext& context, const std::string& text, const BlockTextStyle& style,
                   const platform::Rect& rect);

}  // namespace overlays
