#include "CorvelMacNative/shared/game_window.h"

#include <string>

namespace shared {

namespace {

constexpr std::string_view kGameKeywords[] = {
    "remote play", "psremoteplay", "pxplay", "psplay",  "steam",     "crossover",  "whisky",    "ryujinx",
    "dolphin",     "pcsx2",        "rpcs3",  "shadps4", "moonlight", "geforcenow", "retroarch",
};

// Lower-cases `text` as far as a search for ASCII keywords can tell: ASCII letters, plus the two
// characters outside ASCII whose lower case holds an ASCII letter (KELVIN SIGN becomes "k", and
// LATIN CAPITAL LETTER I WITH DOT ABOVE becomes "i" and a combining dot). Every other character
// lower-cases to text outside ASCII, which no keyword contains, so it is kept as it is.
void appendLowered(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i).starts_with("\u212A")) {
      out.push_back('k');
      i += 2;
    } else if (text.substr(i).starts_with("\u0130")) {
      out.append("i\u0307");
      i += 1;
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

bool isGameWindow(std::string_view ownerName, std::string_view title) {
  std::string joined;
  joined.reserve(ownerName.size() + 1 + title.size());
  appendLowered(joined, ownerName);
  joined.push_back(' ');
  appendLowered(joined, title);
  for (std::string_view keyword : kGameKeywords) {
    if (joined.find(keyword) != std::string::npos) return true;
  }
  return false;
}

}  // namespace shared
