#pragma once
// The text recogniser backed by tesseract's LSTM engine.

#include "CorvelMacNative/platform/api/system/text_recognizer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tesseract {
class TessBaseAPI;
}

namespace platform {

// Tesseract's data name ("vie+eng") for a list of BCP-47 codes, in order, duplicates dropped;
// "eng" for an empty list. Nothing when a code has no known tesseract language, so no outside
// text ever becomes part of a data file name.
std::optional<std::string> tesseractLanguages(const std::vector<std::string>& bcp47Codes);

class TesseractTextRecognizer : public TextRecognizer {
 public:
  TesseractTextRecognizer();
  ~TesseractTextRecognizer() override;

  // The engine is loaded on first use and kept while the languages and the language correction
  // stay the same. Accurate level also re-reads lines of low confidence as inverted (light on
  // dark) text; fast level reads each line once. Language correction turns on the language's
  // word lists.
  std::optional<std::vector<TextObservation>> perform(const BitmapView& image) override;

 private:
  bool ensureEngine(const std::string& languages, bool correction);

  std::unique_ptr<tesseract::TessBaseAPI> api_;
  std::string engineKey_;
  std::vector<std::uint8_t> grey_;
};

}  // namespace platform
