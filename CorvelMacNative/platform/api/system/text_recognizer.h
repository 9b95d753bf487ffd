#pragma once
// Text recognition as the capture modes use it: a reusable request configured with a recognition
// level, languages and language correction, performed synchronously on one image. Geometry is
// normalised to 0..1 of the image with the origin at the bottom left; text ranges count UTF-16
// code units.

#include "CorvelMacNative/platform/api/drawing/bitmap.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class RecognitionLevel { accurate = 0, fast = 1 };

struct NormalizedPoint {
  double x = 0;
  double y = 0;
};

struct NormalizedRect {
  double x = 0;  // left edge
  double y = 0;  // bottom edge
  double width = 0;
  double height = 0;
};

// An axis-aligned or rotated box: its bounding rectangle and its four corners.
struct RectangleObservation {
  NormalizedRect boundingBox;
  NormalizedPoint topLeft;
  NormalizedPoint topRight;
  NormalizedPoint bottomRight;
  NormalizedPoint bottomLeft;
};

RectangleObservation rectangleFromRect(const NormalizedRect& rect);

struct TextRange {
  std::size_t location = 0;  // UTF-16 code units from the start of the text
  std::size_t length = 0;
};

// Where one stretch of a candidate's text was found in the image.
struct TextSegment {
  TextRange range;
  RectangleObservation box;
};

// One reading of a line: its UTF-8 text, confidence (0 to 1) and the boxes of its parts.
struct RecognizedText {
  std::string text;
  float confidence = 0;
  std::vector<TextSegment> segments;

  // The box around every segment that overlaps the range, or nothing when none does (a range of
  // only spaces, an empty range, or a range past the end).
  std::optional<RectangleObservation> boundingBox(TextRange range) const;
};

// One line of text: its box and its candidates, best first.
struct TextObservation {
  RectangleObservation box;
  std::vector<RecognizedText> candidates;

  // The best `count` candidates (fewer when fewer exist).
  std::vector<RecognizedText> topCandidates(std::size_t count) const;
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;

  void setRecognitionLevel(RecognitionLevel level) { level_ = level; }
  void setRecognitionLanguages(std::vector<std::string> languages) { languages_ = std::move(languages); }
  void setUsesLanguageCorrection(bool on) { languageCorrection_ = on; }

  RecognitionLevel recognitionLevel() const { return level_; }
  const std::vector<std::string>& recognitionLanguages() const { return languages_; }
  bool usesLanguageCorrection() const { return languageCorrection_; }

  // Recognises the image with the current settings: the lines found in reading order, or nothing
  // when the request fails (for example a language it cannot recognise).
  virtual std::optional<std::vector<TextObservation>> perform(const BitmapView& image) = 0;

 private:
  RecognitionLevel level_ = RecognitionLevel::accurate;
  std::vector<std::string> languages_;
  bool languageCorrection_ = true;
};

// The recogniser this platform provides (tesseract).
std::unique_ptr<TextRecognizer> makeTextRecognizer();

}  // namespace platform
