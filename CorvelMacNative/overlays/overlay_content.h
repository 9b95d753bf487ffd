// What the host asks the overlays to show, as records read from its commands: the menu overlay's
// boxes and the screen AR overlay's surfaces. A key the host left out, or sent as another type,
// holds its default here.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace overlays {

// One recognised menu item: its rectangle in fractions of the target (y from the top), the
// translated text and the background and text colours as the host wrote them.
struct MenuOverlayBox {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  std::optional<std::string> vi{};
  std::optional<std::string> bg{};
  std::optional<std::string> fg{};
  friend bool operator==(const MenuOverlayBox&, const MenuOverlayBox&) = default;
};

// One translated text block of a screen AR surface. Its text rectangle ("x", "y", "w", "h") and
// its background rectangle ("ex", "ey", "ew", "eh") are fractions of the host (or of the phone
// canvas), y downward; a missing number falls back where it is used. The colours are as the host
// wrote them.
struct ScreenArBlock {
  std::string vi{};
  std::optional<double> x{}, y{}, w{}, h{};
  std::optional<double> ex{}, ey{}, ew{}, eh{};
  std::optional<double> fontH{};
  int kind = 0;  // 6: a title sharing one font size with the others; 2 in a document: emphasised
  int maxLines = 1;
  int align = 0;
  bool bold = false;
  std::optional<std::string> bgTl{}, tr{}, bgBr{}, bl{}, fg{};
  friend bool operator==(const ScreenArBlock&, const ScreenArBlock&) = default;
};

// One surface of "show_screen_ar": flat text over the host, or ("kind" 1) a phone screen the game
// shows in perspective, whose blocks are drawn on a canvas of their own and warped onto the
// quadrilateral.
struct ScreenArSurface {
  int kind = 0;
  bool isDoc = false;
  // Nothing when "blocks" is not a list of objects.
  std::optional<std::vector<ScreenArBlock>> blocks{};
  // The phone's corners as x, y pairs in fractions of the host; nothing unless eight numbers.
  std::optional<std::array<double, 8>> quad{};
  std::optional<double> cw{}, ch{};        // the canvas size in points
  std::optional<double> swayX{}, swayY{};  // the whole quadrilateral's shift, in fractions of the host
  friend bool operator==(const ScreenArSurface&, const ScreenArSurface&) = default;
};

}  // namespace overlays
