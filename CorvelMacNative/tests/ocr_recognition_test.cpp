#include "CorvelMacNative/capture/ocr_recognition.h"
#include "CorvelMacNative/capture/ocr_dark_image.h"
#include "CorvelMacNative/platform/standin/testing/text_recognizer_fake.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <new>

namespace {

using platform::Bitmap;
using platform::FakeTextRecognizer;

Bitmap solid(int width, int height, std::uint8_t grey) {
  Bitmap bitmap = *platform::makeBitmap(width, height);
  platform::fillRect(bitmap, 0, 0, width, height, grey, grey, grey, 255);
  return bitmap;
}

// One line covering the middle half of the image.
std::vector<platform::TextObservation> oneLine() {
  platform::TextObservation observation;
  observation.box = platform::rectangleFromRect({0.25, 0.25, 0.5, 0.5});
  observation.candidates.push_back({"hello", 0.75f, {{{0, 5}, observation.box}}});
  return {observation};
}

TEST(OcrRecognition, LargeImagesAreReducedAndReportedInInputPixels) {
  struct Case {
    int width, height;
    int seenWidth, seenHeight;
  };
  const Case cases[] = {
      {1281, 720, 1281, 720},                            // one side at the limit: as is
      {1280, 1000, 1280, 1000}, {1281, 721, 1280, 720},  // 721 x 1280 / 1281 = 720 (integer division)
      {1920, 1080, 1280, 720},  {4000, 800, 1280, 256}, {16384, 721, 1280, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    FakeTextRecognizer request(oneLine());
    const Bitmap image = solid(c.width, c.height, 200);
    const nlohmann::json result =
        nlohmann::json::parse(capture::recognizeText(image.view(), "en-US", &request));
    ASSERT_EQ(request.calls().size(), 1u);
    EXPECT_EQ(request.calls()[0].image.width, c.seenWidth);
    EXPECT_EQ(request.calls()[0].image.height, c.seenHeight);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["x"], std::lround(c.width * 0.25));
    EXPECT_EQ(result[0]["w"], std::lround(c.width * 0.5));
    EXPECT_EQ(result[0]["h"], std::lround(c.height * 0.5));
    EXPECT_EQ(result[0]["words"][0]["w"], std::lround(c.width * 0.5));
  }
}

TEST(OcrRecognition, ReducedImageKeepsTheContent) {
  // Left half black, right half white: the reduced copy keeps the split at the same fraction.
  Bitmap image = solid(1920, 1080, 255);
  platform::fillRect(image, 0, 0, 960, 1080, 0, 0, 0, 255);
  FakeTextRecognizer request;
  capture::recognizeText(image.view(), "", &request);
  const Bitmap& seen = request.calls().at(0).image;
  EXPECT_EQ(seen.row(360)[4 * 639], 0);
  EXPECT_EQ(seen.row(360)[4 * 640], 255);
}

TEST(OcrRecognition, DocumentPathEnhancesOnlyDarkImagesAtFullSize) {
  // Dark: grey 60 text background. Light: 230. Both 1920 x 1080, never reduced on this path.
  for (const std::uint8_t grey : {std::uint8_t{60}, std::uint8_t{230}}) {
    SCOPED_TRACE(int{grey});
    Bitmap image = solid(1920, 1080, grey);
    platform::fillRect(image, 100, 100, 400, 40, 255, 255, 255, 255);
    FakeTextRecognizer request;
    capture::recognizeText(image.view(), "rawdoc-hq:vi", &request);
    const Bitmap& seen = request.calls().at(0).image;
    EXPECT_EQ(seen.width, 1920);
    EXPECT_EQ(seen.height, 1080);
    EXPECT_TRUE(request.calls()[0].languageCorrection);
    const bool enhanced = seen.pixels != image.pixels;
    EXPECT_EQ(enhanced, grey == 60);
    if (enhanced) {
      const std::uint8_t* p = seen.row(500) + 4 * 1000;
      EXPECT_EQ(p[0], p[1]);
      EXPECT_EQ(p[1], p[2]);
      EXPECT_GT(p[0], grey);  // gamma below 1 and brightness lift the background
    }
  }
}

TEST(OcrRecognition, DarkImageTest) {
  struct Case {
    const char* name;
    int darkCount;  // pixels of the 576-pixel thumbnail at `darkLevel`; the rest at `lightLevel`
    int darkLevel;
    int lightLevel;
    bool dark;
  };
  const Case cases[] = {
      {"uniform 157", 576, 157, 157, true},
      {"uniform 158", 576, 158, 158, false},
      {"547 dark pixels: p95 on the dark level", 547, 50, 255, true},
      {"546 dark pixels: p95 on the light level", 546, 50, 255, false},
      {"p95 177", 546, 100, 177, true},
      {"p95 178", 546, 100, 178, false},
      {"p95 170 but mean 174.3", 547, 170, 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 32 x 18 pixels map one to one onto the thumbnail.
    Bitmap image = solid(32, 18, static_cast<std::uint8_t>(c.lightLevel));
    for (int i = 0; i < c.darkCount; ++i) {
      const auto level = static_cast<std::uint8_t>(c.darkLevel);
      platform::fillRect(image, i % 32, i / 32, 1, 1, level, level, level, 255);
    }
    EXPECT_EQ(capture::isDarkImage(image.view()), c.dark);
  }
  // Scaled down: a dark 1920 x 1080 frame with a white line of text still counts as dark.
  Bitmap frame = solid(1920, 1080, 20);
  platform::fillRect(frame, 200, 900, 1500, 40, 255, 255, 255, 255);
  EXPECT_TRUE(capture::isDarkImage(frame.view()));
}

// A recogniser that runs out of memory part way (a large frame on a busy machine).
struct OutOfMemoryRecognizer : platform::TextRecognizer {
  std::optional<std::vector<platform::TextObservation>> perform(const platform::BitmapView&) override {
    throw std::bad_alloc();
  }
};

TEST(OcrRecognition, FailuresAndEmptyResultsGiveEmptyArray) {
  const Bitmap image = solid(64, 32, 255);
  FakeTextRecognizer failing(std::nullopt);
  EXPECT_EQ(capture::recognizeText(image.view(), "en-US", &failing), "[]");
  FakeTextRecognizer nothing;
  EXPECT_EQ(capture::recognizeText(image.view(), "en-US", &nothing), "[]");
  OutOfMemoryRecognizer outOfMemory;
  EXPECT_EQ(capture::recognizeText(image.view(), "en-US", &outOfMemory), "[]");
}

}  // namespace
