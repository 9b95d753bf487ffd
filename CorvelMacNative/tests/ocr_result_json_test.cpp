/*
 * Checks the JSON text that textObservationsJson builds from recognised lines. The helpers make
 * observations from normalised rectangles with a bottom-left origin, and the tests parse the
 * output back to compare pixel boxes, corner quads and words. Words are cut from the line's text
 * and matched to their boxes through UTF-16 ranges, so several tests choose texts where a wrong
 * offset would show. The last test covers input that yields fewer entries or an empty array.
 */
#include "CorvelMacNative/capture/ocr_result_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using platform::NormalizedRect;
using platform::TextObservation;

// A line whose words are given as (UTF-16 location, length, box) segments.
TextObservation line(const std::string& text, NormalizedRect box,
                     std::vector<platform::TextSegment> segments = {}, float confidence = 0.5f) {
  TextObservation observation;
  observation.box = platform::rectangleFromRect(box);
  observation.candidates.push_back({text, confidence, std::move(segments)});
  return observation;
}

platform::TextSegment segment(std::size_t location, std::size_t length, NormalizedRect box) {
  return {{location, length}, platform::rectangleFromRect(box)};
}

// Throws on output that is not valid JSON, so a malformed result fails the test before any field
// is compared.
json parse(const std::vector<TextObservation>& observations, double width, double height) {
  return json::parse(capture::textObservationsJson(observations, width, height));
}

TEST(OcrResultJson, LineGeometryRoundsFlipsAndClamps) {
  struct Case {
    const char* name;
    NormalizedRect box;
    int x, y, w, h;
  };
  // 16 x 16 image: one unit of 1/16 is one pixel, so halves are exact.
  const Case cases[] = {
      {"plain", {0.25, 0.5, 0.5, 0.25}, 4, 4, 8, 4},
      {"halves away from zero", {2.5 / 16, 1.0 - 6.5 / 16, 3.5 / 16, 2.5 / 16}, 3, 4, 4, 3},
      {"left and bottom edges outside", {-0.1, -0.2, 0.3, 0.3}, 0, 14, 5, 5},
      {"top edge outside", {0.0, 0.9, 0.5, 0.3}, 0, 0, 8, 5},
      {"thinner than half a pixel", {0.5, 0.5, 0.01, 0.02}, 8, 8, 1, 1},
  };
  // The vertical flip uses the box's top edge: in the second case that is 1 - 6.5/16 + 2.5/16 =
  // 12/16, so y is 16 - 12 = 4. Clamping moves only the origin and leaves the size alone: in the
  // third case x goes from -1.6 to 0 while the width stays 4.8, rounded to 5. A size that rounds
  // to 0 becomes 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json result = parse({line("a", c.box)}, 16, 16);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["x"], c.x);
    EXPECT_EQ(result[0]["y"], c.y);
    EXPECT_EQ(result[0]["w"], c.w);
    EXPECT_EQ(result[0]["h"], c.h);
  }
}

TEST(OcrResultJson, QuadIsTopLeftOriginAndUnrounded) {
  TextObservation observation = line("hi", {0.1, 0.2, 0.3, 0.4});
  // The corners are moved off the rectangle so that the quad can only match if it is read from the
  // corners themselves. It runs top left, top right, bottom right, bottom left, and only the y
  // values are flipped.
  observation.box.topLeft = {0.11, 0.61};
  observation.box.topRight = {0.41, 0.63};
  observation.box.bottomRight = {0.39, 0.21};
  observation.box.bottomLeft = {0.09, 0.19};
  const json result = parse({observation}, 1920, 1080);
  const std::vector<double> quad = result[0]["quad"];
  const std::vector<double> expected = {0.11, 1 - 0.61, 0.41, 1 - 0.63, 0.39, 1 - 0.21, 0.09, 1 - 0.19};
  ASSERT_EQ(quad.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_DOUBLE_EQ(quad[i], expected[i]) << i;
  }
  EXPECT_EQ(result[0]["text"], "hi");
  EXPECT_EQ(result[0]["conf"], 0.5);
}

TEST(OcrResultJson, WordsFollowTheTextAndTheirBoxes) {
  // The line's box spans the full width, so a word that wrongly took it would report a width of 16
  // instead of 4 or 2.
  const NormalizedRect lineBox{0, 0.5, 1, 0.25};
  const json result =
      parse({line("go  go go", lineBox,
                  {segment(0, 2, {0.0, 0.5, 0.25, 0.25}), segment(4, 2, {0.5, 0.5, 0.125, 0.25}),
                   segment(7, 2, {0.75, 0.5, 0.25, 0.25})},
                  0.3f)},
            16, 16);
  const json& words = result[0]["words"];
  ASSERT_EQ(words.size(), 3u);  // a double space makes no empty word
  // The words start at units 0, 4 and 7 of the text. If each search began at the start of the
  // line, all three would find the first "go" and report x 0. The second box gives 0.5 x 16 = 8
  // and a width of 0.125 x 16 = 2.
  const int xs[] = {0, 8, 12};
  const int ws[] = {4, 2, 4};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(words[i]["text"], "go");
    EXPECT_EQ(words[i]["x"], xs[i]) << i;  // each repeat found after the previous one
    EXPECT_EQ(words[i]["w"], ws[i]) << i;
    EXPECT_EQ(words[i]["y"], 4);
    EXPECT_EQ(words[i]["h"], 4);
    // Widening 0.3f to double gives about 0.300000012, which would not equal 0.3 here.
    EXPECT_EQ(words[i]["conf"], 0.3);  // the line's confidence, written as the float reads
    EXPECT_FALSE(words[i].contains("words"));
    EXPECT_EQ(words[i]["quad"].size(), 8u);
  }
}

TEST(OcrResultJson, WordWithoutBoxIsLeftOut) {
  // "two" takes units 4 to 6, which neither segment covers. The word after it must still find its
  // own box at unit 8, giving x = 0.5 x 100 = 50.
  const json result = parse({line("one two three", {0, 0, 1, 1},
                                  {segment(0, 3, {0, 0, 0.25, 1}), segment(8, 5, {0.5, 0, 0.5, 1})})},
                            100, 10);
  const json& words = result[0]["words"];
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0]["text"], "one");
  EXPECT_EQ(words[1]["text"], "three");
  EXPECT_EQ(words[1]["x"], 50);
}

TEST(OcrResultJson, RangesCountUtf16Units) {
  // "é" is one unit, the clef two (a surrogate pair): "x" starts at unit 4, byte 7.
  const json result = parse({line("\u00e9\U0001D11E x", {0, 0, 1, 1},
                                  {segment(0, 3, {0, 0, 0.5, 1}), segment(4, 1, {0.75, 0, 0.25, 1})})},
                            100, 10);
  // Counting bytes would look for "x" at 7, beyond both segments, and the word would be lost.
  const json& words = result[0]["words"];
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0]["text"], "\u00e9\U0001D11E");
  EXPECT_EQ(words[1]["text"], "x");
  EXPECT_EQ(words[1]["x"], 75);
}

TEST(OcrResultJson, SkipsLinesWithoutCandidateAndRefusesBadText) {
  TextObservation empty;
  empty.box = platform::rectangleFromRect({0, 0, 1, 1});
  EXPECT_EQ(capture::textObservationsJson({empty, line("ok", {0, 0, 1, 1})}, 10, 10).substr(0, 2), "[{");
  EXPECT_EQ(parse({empty, line("ok", {0, 0, 1, 1})}, 10, 10).size(), 1u);
  EXPECT_EQ(capture::textObservationsJson({empty}, 10, 10), "[]");
  // One line that cannot be written empties the whole array, including the good line before it.
  // The byte 0xFF never occurs in valid UTF-8.
  EXPECT_EQ(capture::textObservationsJson({line("ok", {0, 0, 1, 1}), line("bad\xff", {0, 0, 1, 1})}, 10, 10),
            "[]");
  // JSON has no form for NaN, so a confidence that is not a number is refused in the same way.
  EXPECT_EQ(capture::textObservationsJson({line("nan", {0, 0, 1, 1}, {}, std::nanf(""))}, 10, 10), "[]");
}

}  // namespace
