/*
 * Checks how an OCR language specification is split and then applied. A spec string goes through
 * parseOcrLanguageSpec, which yields a language, a fast flag and a high-quality flag, and
 * configureTextRequest turns those three values into settings on a recognition request. The last
 * test runs both steps in that order against a fake recogniser, while isFastModeLanguage, the rule
 * for refusing the fast level, is also tested alone.
 */
#include "CorvelMacNative/capture/ocr_language.h"
#include "CorvelMacNative/capture/ocr_recognition.h"
#include "CorvelMacNative/platform/standin/testing/text_recognizer_fake.h"

#include <gtest/gtest.h>

namespace {

using capture::parseOcrLanguageSpec;

struct SpecCase {
  const char* spec;
  const char* language;
  bool fast;
  bool highQuality;
};

TEST(OcrLanguageSpec, ParsesPrefixesAndLanguage) {
  const SpecCase cases[] = {
      {"", "en-US", false, false},
      {" \t\r\n ", "en-US", false, false},
      {"\u3000vi\u00A0", "vi", false, false},
      {"en-US", "en-US", false, false},
      {"Vi-vn", "Vi-vn", false, false},  // case kept
      {"fast:en-GB", "en-GB", true, false},
      {"fast:ja-JP", "ja-JP", false, false},       // refused for the fast level
      {"FAST:en-GB", "FAST:en-GB", false, false},  // level prefixes are lower case only
      {"accurate:ko", "ko", false, false},
      {"Accurate:ko", "Accurate:ko", false, false},
      {"fast:", "en-US", true, false},
      {"  fast:  de  ", "de", true, false},
      {"rawdoc:", "en-US", false, false},
      {"rawdoc:fast:fr", "fr", true, false},
      {"RAWDOC: accurate:fr", "fr", false, false},
      {"RAWDOC-HQ: fast:vi", "vi", false, true},  // fast ignored on the document path
      {"rawdoc-hq:", "en-US", false, true},
      {"RawDoc-Hq:zh-Hans", "zh-Hans", false, true},
      {"rawdoc-hqx:vi", "rawdoc-hqx:vi", false, false},
      {"fast:rawdoc-hq:vi", "rawdoc-hq:vi", true, false},  // rawdoc only comes first
  };
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.spec);
    const capture::OcrLanguageSpec parsed = parseOcrLanguageSpec(c.spec);
    EXPECT_EQ(parsed.language, c.language);
    EXPECT_EQ(parsed.fast, c.fast);
    EXPECT_EQ(parsed.highQuality, c.highQuality);
  }
}

TEST(OcrLanguageSpec, FastModeRefusalList) {
  // The part before the first '-' or '_' decides, with case and surrounding blanks ignored:
  // "ja_JP" is judged as "ja" and " ko " as "ko".
  const char* refused[] = {"ja", "ko", "zh", "ru", "uk", "bg", "sr",   "el",      "ar",    "he",    "fa",
                           "th", "hi", "bn", "ta", "te", "JA", " ko ", "zh-Hant", "ja_JP", "ru-RU", "TE_in"};
  for (const char* language : refused) {
    EXPECT_FALSE(capture::isFastModeLanguage(language)) << language;
  }
  // Sharing the first letters is not enough for a refusal: "jav" is not "ja", and '.' does not end
  // the language part, so "ja.JP" passes as well.
  const char* allowed[] = {"en", "en-US", "vi", "fr", "de", "jav", "kok", "zhx", "ja.JP", "", "e"};
  for (const char* language : allowed) {
    EXPECT_TRUE(capture::isFastModeLanguage(language)) << language;
  }
}

TEST(OcrLanguageSpec, RequestConfiguration) {
  struct Case {
    const char* spec;
    platform::RecognitionLevel level;
    bool correction;
    std::vector<std::string> languages;
  };
  // The chosen language comes first and "en-US" follows it, except where the two match without
  // regard to case: "EN-us" gives the single entry "en-US". Correction follows the high-quality
  // flag alone.
  const Case cases[] = {
      {"", platform::RecognitionLevel::accurate, false, {"en-US"}},
      {"EN-us", platform::RecognitionLevel::accurate, false, {"en-US"}},
      {"en-GB", platform::RecognitionLevel::accurate, false, {"en-GB", "en-US"}},
      {"fast:en-GB", platform::RecognitionLevel::fast, false, {"en-GB", "en-US"}},
      {"fast:ja-JP", platform::RecognitionLevel::accurate, false, {"ja-JP", "en-US"}},
      {"RAWDOC-HQ: fast:vi", platform::RecognitionLevel::accurate, true, {"vi", "en-US"}},
      {"rawdoc:", platform::RecognitionLevel::accurate, false, {"en-US"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    platform::FakeTextRecognizer request;
    // A request keeps nothing from an earlier use.
    request.setRecognitionLevel(platform::RecognitionLevel::fast);
    // Together with the fast level set above, this is the opposite of what an empty spec must
    // give, so a setting that configureTextRequest left untouched would fail the comparison.
    request.setUsesLanguageCorrection(true);
    const capture::OcrLanguageSpec parsed = parseOcrLanguageSpec(c.spec);
    capture::configureTextRequest(request, parsed.language, parsed.fast, parsed.highQuality);
    EXPECT_EQ(request.recognitionLevel(), c.level);
    EXPECT_EQ(request.usesLanguageCorrection(), c.correction);
    EXPECT_EQ(request.recognitionLanguages(), c.languages);
  }
}

}  // namespace
