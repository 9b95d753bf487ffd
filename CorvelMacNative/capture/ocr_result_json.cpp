#include "CorvelMacNative/capture/ocr_result_json.h"

#include "CorvelMacNative/platform/api/text/utf16_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace capture {
namespace {

using nlohmann::json;

// Round half away from zero to a whole number that JSON can carry; non-finite values give 0.
std::int64_t roundToInteger(double value) {
  if (!std::isfinite(value)) {
    return 0;
  }
  constexpr double kLimit = 9007199254740992.0;  // 2^53: exact in a double
  return static_cast<std::int64_t>(std::round(std::clamp(value, -kLimit, kLimit)));
}

// The confidence as the shortest decimal that reads back as the same float (0.3, not 0.30000001).
double confidenceValue(float confidence) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text - 1, confidence);
  if (error != std::errc{}) {
    return confidence;
  }
  *end = '\0';
  return std::strtod(text, nullptr);
}

// Adds x, y, w, h and quad; false when a corner is not a finite number (JSON has no such number).
bool putBox(json& object, const platform::RectangleObservation& box, double width, double height) {
  const platform::NormalizedRect& r = box.boundingBox;
  for (const platform::NormalizedPoint& p : {box.topLeft, box.topRight, box.bottomRight, box.bottomLeft}) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      return false;
    }
  }
  object["x"] = std::max<std::int64_t>(0, roundToInteger(width * r.x));
  object["y"] = std::max<std::int64_t>(0, roundToInteger(height * (1.0 - r.y - r.height)));
  object["w"] = std::max<std::int64_t>(1, roundToInteger(width * r.width));
  object["h"] = std::max<std::int64_t>(1, roundToInteger(height * r.height));
  object["quad"] =
      json::array({box.topLeft.x, 1.0 - box.topLeft.y, box.topRight.x, 1.0 - box.topRight.y,
                   box.bottomRight.x, 1.0 - box.bottomRight.y, box.bottomLeft.x, 1.0 - box.bottomLeft.y});
  return true;
}

// The words of a line: pieces between single spaces, each looked up in the text after the
// previous one and given the box of the range it was found at. Ranges count UTF-16 units.
std::optional<json> wordObjects(const platform::RecognizedText& candidate, const std::u16string& text,
                                double conf, double width, double height) {
  json words = json::array();
  std::size_t searchFrom = 0;
  std::size_t pieceStart = 0;
  while (pieceStart <= text.size()) {
    std::size_t pieceEnd = text.find(u' ', pieceStart);
    if (pieceEnd == std::u16string::npos) {
      pieceEnd = text.size();
    }
    const std::u16string word = text.substr(pieceStart, pieceEnd - pieceStart);
    pieceStart = pieceEnd + 1;
    if (word.empty()) {
      continue;
    }
    const std::size_t found = text.find(word, searchFrom);
    if (found == std::u16string::npos) {
      continue;
    }
    searchFrom = found + word.size();
    const std::optional<platform::RectangleObservation> box = candidate.boundingBox({found, word.size()});
    const std::optional<std::string> word8 = platform::utf16ToUtf8(word);
    if (!box || !word8) {
      continue;
    }
    json object = {{"text", *word8}, {"conf", conf}};
    if (!putBox(object, *box, width, height)) {
      return std::nullopt;
    }
    words.push_back(std::move(object));
  }
  return words;
}

}  // namespace

std::string textObservationsJson(const std::vector<platform::TextObservation>& observations, double width,
                                 double height) {
  json lines = json::array();
  for (const platform::TextObservation& observation : observations) {
    const std::vector<platform::RecognizedText> best = observation.topCandidates(1);
    if (best.empty()) {
      continue;
    }
    const platform::RecognizedText& candidate = best.front();
    const std::optional<std::u16string> text16 = platform::utf8ToUtf16(candidate.text);
    if (!text16) {
      return "[]";  // not text the JSON writer can encode
    }
    const double conf = confidenceValue(candidate.confidence);
    json line = {{"text", candidate.text}, {"conf", conf}};
    std::optional<json> words = wordObjects(candidate, *text16, conf, width, height);
    if (!std::isfinite(conf) || !words || !putBox(line, observation.box, width, height)) {
      return "[]";
    }
    line["words"] = std::move(*words);
    lines.push_back(std::move(line));
  }
  try {
    return lines.dump();
  } catch (const json::exception&) {
    return "[]";
  }
}

}  // namespace capture
