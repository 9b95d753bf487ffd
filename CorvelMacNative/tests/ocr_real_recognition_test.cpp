#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/text_image_renderer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using testsupport::PixelBox;

void expectBoxNear(const nlohmann::json& object, const PixelBox& box, int tolerance) {
  EXPECT_NEAR(object["x"].get<int>(), box.x, tolerance);
  EXPECT_NEAR(object["y"].get<int>(), box.y, tolerance);
  EXPECT_NEAR(object["w"].get<int>(), box.w, tolerance);
  EXPECT_NEAR(object["h"].get<int>(), box.h, tolerance);
}

// Renders the lines large, writes them to a PNG file and recognises it with "--ocr".
void recogniseRendered(const std::vector<testsupport::TextLine>& textLines, const std::string& lang,
                       int width, int height, double paper = 1.0, double ink = 0.0) {
  const testsupport::RenderedImage image = testsupport::renderText(width, height, textLines, 40, paper, ink);
  const test_support::TempFolder folder;
  const std::string path = folder.file("frame.png");
  ASSERT_TRUE(testsupport::writePng(image.bitmap, path));
  const test_support::SubprocessResult result = test_support::runSubprocess(
      CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative", {"--ocr", path, lang});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const nlohmann::json lines = nlohmann::json::parse(result.out);
  ASSERT_EQ(lines.size(), textLines.size()) << result.out;
  for (std::size_t i = 0; i < textLines.size(); ++i) {
    SCOPED_TRACE(textLines[i].text);
    const nlohmann::json& line = lines[i];
    EXPECT_EQ(line["text"], textLines[i].text);
    EXPECT_GT(line["conf"].get<double>(), 0.5);
    EXPECT_LE(line["conf"].get<double>(), 1.0);
    expectBoxNear(line, image.lines[i].ink, 6);
    const std::vector<testsupport::RenderedWord>& words = image.lines[i].words;
    ASSERT_EQ(line["words"].size(), words.size());
    for (std::size_t k = 0; k < words.size(); ++k) {
      EXPECT_EQ(line["words"][k]["text"], words[k].text);
      // Word boxes hug the glyphs; the rendered ones span the pen advance and the line's ink.
      EXPECT_NEAR(line["words"][k]["x"].get<int>(), words[k].box.x, 6);
      EXPECT_NEAR(line["words"][k]["w"].get<int>(), words[k].box.w, 10);
      EXPECT_GE(line["words"][k]["y"].get<int>(), words[k].box.y - 2);
      EXPECT_LE(line["words"][k]["y"].get<int>() + line["words"][k]["h"].get<int>(),
                words[k].box.y + words[k].box.h + 2);
    }
    const std::vector<double> quad = line["quad"];
    EXPECT_NEAR(quad[0], line["x"].get<double>() / width, 0.5 / width);  // x is quad[0] rounded
    EXPECT_NEAR(quad[1], line["y"].get<double>() / height, 0.5 / height);
  }
}

TEST(OcrRealRecognition, EnglishLines) {
  recogniseRendered({{"The quick brown fox jumps", 60, 100}, {"Press START to continue", 60, 300}}, "en-US",
                    900, 420);
}

TEST(OcrRealRecognition, VietnameseWithDiacritics) {
  recogniseRendered({{"Xin chào thế giới, người bạn", 50, 60}, {"Tiếp tục cuộc hành trình", 50, 200}}, "vi",
                    800, 320);
}

TEST(OcrRealRecognition, LargeDarkFrameOnTheDocumentPathAndReduced) {
  // Light text on a dark 1920 x 1080 frame: the document path (enhanced, full size) and the
  // normal path (reduced to 1280 wide) both report boxes in the frame's pixels.
  for (const char* lang : {"rawdoc-hq:en-US", "en-US"}) {
    SCOPED_TRACE(lang);
    recogniseRendered({{"Continue your journey", 200, 800}}, lang, 1920, 1080, 0.1, 0.95);
  }
}

}  // namespace
