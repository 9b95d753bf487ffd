#pragma once
// A scripted text recogniser for tests: answers every request with a prepared result and records
// the settings and the image of each request it performed.

#include "CorvelMacNative/platform/api/system/text_recognizer.h"

#include <optional>
#include <vector>

namespace platform {

class FakeTextRecognizer : public TextRecognizer {
 public:
  struct Call {
    RecognitionLevel level;
    std::vector<std::string> languages;
    bool languageCorrection;
    Bitmap image;  // a packed copy of what was passed in
  };

  explicit FakeTextRecognizer(
      std::optional<std::vector<TextObservation>> result = std::vector<TextObservation>{})
      : result_(std::move(result)) {}

  void setResult(std::optional<std::vector<TextObservation>> result) { result_ = std::move(result); }
  const std::vector<Call>& calls() const { return calls_; }

  std::optional<std::vector<TextObservation>> perform(const BitmapView& image) override;

 private:
  std::optional<std::vector<TextObservation>> result_;
  std::vector<Call> calls_;
};

}  // namespace platform
