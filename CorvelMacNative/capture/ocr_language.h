#pragma once
// The language specification of the text-recognition modes: [rawdoc prefix] [level prefix] language.

#include <string>
#include <string_view>

namespace capture {

struct OcrLanguageSpec {
  std::string language;      // as written (letter case kept); "en-US" when empty
  bool fast = false;         // fast recognition level
  bool highQuality = false;  // document path: language correction, dark-image enhancement, full size
};

OcrLanguageSpec parseOcrLanguageSpec(std::string_view spec);

// False for the languages the fast level is never used for (and their regional forms, "ja-JP",
// "zh_Hant").
bool isFastModeLanguage(std::string_view language);

}  // namespace capture
