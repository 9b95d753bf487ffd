#include "CorvelMacNative/platform/api/system/text_recognizer.h"
#include "CorvelMacNative/platform/api/system/text_recognizer_tesseract.h"

#include <gtest/gtest.h>

namespace {

TEST(TextRecognizer, TesseractLanguageNames) {
  struct Case {
    std::vector<std::string> codes;
    std::optional<std::string> names;
  };
  const Case cases[] = {
      {{}, "eng"},
      {{"en-US"}, "eng"},
      {{"vi", "en-US"}, "vie+eng"},
      {{"en-GB", "en-US"}, "eng"},  // one data set per language
      {{"ja_JP", "en-US"}, "jpn+eng"},
      {{"KO", "en-US"}, "kor+eng"},
      {{"zh-Hans", "en-US"}, "chi_sim+eng"},
      {{"zh", "en-US"}, "chi_sim+eng"},
      {{"zh-Hant", "en-US"}, "chi_tra+eng"},
      {{"zh-TW", "en-US"}, "chi_tra+eng"},
      {{"xx", "en-US"}, std::nullopt},
      {{"eng", "en-US"}, std::nullopt},          // not a BCP-47 primary tag we know
      {{"../../tmp/x", "en-US"}, std::nullopt},  // outside text never reaches a file name
      {{"", "en-US"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codes.empty() ? std::string("(none)") : c.codes.front());
    EXPECT_EQ(platform::tesseractLanguages(c.codes), c.names);
  }
}

TEST(TextRecognizer, BoundingBoxOfARange) {
  platform::RecognizedText text;
  text.text = "ab cd";
  platform::RectangleObservation rotated = platform::rectangleFromRect({0.1, 0.2, 0.2, 0.1});
  rotated.topLeft = {0.1, 0.31};  // a slightly rotated first word keeps its corners
  text.segments = {{{0, 2}, rotated}, {{3, 2}, platform::rectangleFromRect({0.4, 0.15, 0.2, 0.1})}};

  const auto first = text.boundingBox({0, 2});
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(first->topLeft.y, 0.31);

  const auto both = text.boundingBox({1, 3});  // overlaps both words: their union
  ASSERT_TRUE(both);
  EXPECT_DOUBLE_EQ(both->boundingBox.x, 0.1);
  EXPECT_DOUBLE_EQ(both->boundingBox.y, 0.15);
  EXPECT_DOUBLE_EQ(both->boundingBox.width, 0.5);
  EXPECT_DOUBLE_EQ(both->boundingBox.height, 0.15);
  EXPECT_DOUBLE_EQ(both->topLeft.y, 0.3);

  EXPECT_FALSE(text.boundingBox({2, 1}));   // the space between them
  EXPECT_FALSE(text.boundingBox({0, 0}));   // empty
  EXPECT_FALSE(text.boundingBox({5, 10}));  // past the end
  EXPECT_TRUE(text.boundingBox({4, SIZE_MAX}));
}

}  // namespace
