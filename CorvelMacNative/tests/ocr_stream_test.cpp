/*
 * Checks the OCR command-line modes, chiefly the stream mode, which reads binary requests from
 * standard input and answers each with one line of JSON. A request is a 16-byte header, the
 * language bytes and then the pixel rows; the helpers build these bytes and split the replies.
 * Most tests run the real executable, while the header parser is called directly and the memory
 * test calls runOcrStream in a child process. Requests follow one another with no separator, so
 * each must be consumed to its exact length for the next to be read.
 */
#include "CorvelMacNative/capture/ocr_modes.h"
#include "CorvelMacNative/tests/memory_limit.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/text_image_renderer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// Runs the executable with the arguments and standard input.
test_support::SubprocessResult runCorvel(const std::vector<std::string>& args,
                                         const std::string& input = {}) {
  return test_support::runSubprocess(CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative", args, {}, input);
}

// Appends the low 32 bits, least significant byte first, whatever the host's byte order. Negative
// values wrap: -1 is written as four 0xFF bytes, the same as 0xFFFFFFFF.
void putInt32(std::string& out, std::int64_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

std::string header(std::int64_t width, std::int64_t height, std::int64_t bytesPerRow, std::int64_t langLen) {
  std::string out;
  putInt32(out, width);
  putInt32(out, height);
  putInt32(out, bytesPerRow);
  putInt32(out, langLen);
  return out;
}

// One request for the bitmap, its rows padded to bytesPerRow with 0x5A.
std::string request(const platform::Bitmap& bitmap, const std::string& lang, std::size_t bytesPerRow = 0) {
  // Zero stands for rows without padding. Any other value must be at least the bitmap's own row
  // size, because the padding length below is an unsigned subtraction that would wrap.
  if (bytesPerRow == 0) bytesPerRow = bitmap.bytesPerRow();
  std::string out = header(bitmap.width, bitmap.height, static_cast<std::int64_t>(bytesPerRow),
                           static_cast<std::int64_t>(lang.size())) +
                    lang;
  for (int y = 0; y < bitmap.height; ++y) {
    out.append(reinterpret_cast<const char*>(bitmap.row(y)), bitmap.bytesPerRow());
    out.append(bytesPerRow - bitmap.bytesPerRow(), '\x5A');
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Ends each recognised text with a bar, so "PRESS START|" also shows that no second line was
// reported.
std::string texts(const std::string& reply) {
  std::string out;
  for (const auto& line : nlohmann::json::parse(reply)) out += line["text"].get<std::string>() + "|";
  return out;
}

// Rendered on first use and then kept, so the tests of one process share a single bitmap and the
// reference stays valid.
const platform::Bitmap& sample() {
  static const platform::Bitmap bitmap =
      testsupport::renderText(420, 80, {{"PRESS START", 20, 16}}, 40).bitmap;
  return bitmap;
}

platform::Bitmap tiny() { return *platform::makeBitmap(1, 1); }

TEST(OcrStreamHeader, BoundsCheckedBeforeAnyAllocation) {
  struct Case {
    std::int64_t width, height, bytesPerRow, langLen;
    bool accepted;
  };
  const Case cases[] = {
      {1, 1, 4, 0, true},
      {1280, 720, 5120, 64, true},
      {16384, 16384, 65536, 0, true},   // exactly 1 GiB of pixels
      {16384, 16384, 65540, 0, false},  // a stride over 1 GiB in total
      {16385, 1, 65540, 0, false},
      {1, 16385, 4, 0, false},
      {0, 1, 4, 0, false},
      {1, -1, 4, 0, false},
      {-2147483648, 1, 4, 0, false},
      {100, 1, 399, 0, false},  // stride below 4 x width
      {100, 1, -400, 0, false},
      {1, 1, 4, 65, false},
      {1, 1, 4, 0xFFFFFFFF, false},  // a negative int32 read as unsigned
  };
  // Sides run from 1 to 16384 and the language from 0 to 64 bytes. The total is checked as well:
  // 16384 rows of 65536 bytes make 1,073,741,824, and four more bytes a row add 65,536 and are
  // refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " stride " +
                 std::to_string(c.bytesPerRow) + " lang " + std::to_string(c.langLen));
    const std::string bytes = header(c.width, c.height, c.bytesPerRow, c.langLen);
    // The parser receives a bare pointer without a length, so the caller must hold all 16 header
    // bytes first.
    const auto parsed = capture::parseOcrStreamHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()));
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (parsed) {
      EXPECT_EQ(parsed->width, c.width);
      EXPECT_EQ(parsed->height, c.height);
      EXPECT_EQ(parsed->bytesPerRow, static_cast<std::size_t>(c.bytesPerRow));
      EXPECT_EQ(parsed->langLen, static_cast<std::size_t>(c.langLen));
    }
  }
}

TEST(OcrStream, AnswersEachRequestWithOneLine) {
  // A recognised image, an image with nothing to find, and one with an empty and one with an
  // invalid UTF-8 language specification (both read as en-US).
  const std::string input = request(sample(), "accurate:en-US") + request(tiny(), "vi") +
                            request(sample(), "") + request(sample(), "\xff\xfe");
  const auto result = runCorvel({"--ocr-stream"}, input);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> replies = lines(result.out);
  ASSERT_EQ(replies.size(), 4u) << result.out;
  EXPECT_EQ(texts(replies[0]), "PRESS START|");
  EXPECT_EQ(replies[1], "[]");
  // Comparing whole replies covers boxes and confidence too, not just the text.
  EXPECT_EQ(replies[2], replies[0]);
  EXPECT_EQ(replies[3], replies[0]);
}

TEST(OcrStream, WideStrideIsReadAndPaddingIgnored) {
  const std::string packed = request(sample(), "fast:en-US");
  const std::string padded = request(sample(), "fast:en-US", sample().bytesPerRow() + 44);
  // The padded request goes first: if the 44 extra bytes on each row were not consumed, the next
  // header would be read from the wrong place and the second reply would be missing or different.
  const auto result = runCorvel({"--ocr-stream"}, padded + packed);
  const std::vector<std::string> replies = lines(result.out);
  ASSERT_EQ(replies.size(), 2u) << result.out;
  EXPECT_EQ(texts(replies[0]), "PRESS START|");
  EXPECT_EQ(replies[0], replies[1]);
}

TEST(OcrStream, EndsWithoutReplyOnBadOrTruncatedRequests) {
  const std::string good = request(tiny(), "en-US");
  // The language and pixels are complete here, so the length of 65, one over the limit, is the
  // only reason to refuse.
  const std::string longLang = header(1, 1, 4, 65) + std::string(65, 'a') + std::string(4, '\0');
  struct Case {
    const char* name;
    std::string tail;
  };
  // Where a good request follows the bad one, it must stay unanswered: after a refused header the
  // stream stops and does not search for the next request. The last case needs 2 x 8 = 16 pixel
  // bytes and gets 15.
  const Case cases[] = {
      {"65-byte language", longLang + good},
      {"stride below 4 x width", header(2, 1, 7, 0) + std::string(7, '\0') + good},
      {"oversized image", header(16385, 1, 65540, 0) + good},
      {"truncated header", good.substr(0, 10)},
      {"truncated language", header(1, 1, 4, 5) + "en"},
      {"truncated pixels", header(2, 2, 8, 0) + std::string(15, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = runCorvel({"--ocr-stream"}, good + c.tail);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "[]\n");  // only the good request before it was answered
    EXPECT_EQ(result.err, "");
  }
  // Input that ends before a first header is a normal end, with no reply at all.
  const auto empty = runCorvel({"--ocr-stream"}, "");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
}

// A request for the largest image allowed (1 GiB of pixels) on a machine that cannot spare that
// much memory ends the stream quietly, as a malformed one does: no crash, nothing on standard error.
TEST(OcrStream, PixelsThatCannotBeHeldEndTheStream) {
  if (!kMemoryLimitUsable) {
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the cap";
  }
  const std::string huge = header(16384, 16384, 65536, 0);
  // The statement runs in a child process, so the replaced standard input and the 256 MiB cap do
  // not reach the other tests. The 16 header bytes fit in the pipe without a reader, and closing
  // the write end lets the stream see the end of input. The pattern "^$" requires empty standard
  // error.
  EXPECT_EXIT(
      {
        int input[2];
        if (::pipe(input) != 0 || ::write(input[1], huge.data(), huge.size()) != ssize_t(huge.size()) ||
            ::close(input[1]) != 0 || ::dup2(input[0], STDIN_FILENO) < 0 ||
            !limitDataMemory(std::size_t{256} << 20)) {
          // A failed setup exits with 2, so it cannot pass for the expected 0.
          std::_Exit(2);
        }
        capture::runOcrStream();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(OcrFileModes, WarmupAndUnreadableFiles) {
  const auto warmup = runCorvel({"--warmup-ocr"});
  EXPECT_EQ(warmup.status, 0);
  EXPECT_EQ(warmup.out, "OK\n");
  EXPECT_EQ(warmup.err, "");

  const test_support::TempFolder folder;
  const std::string garbage = folder.file("garbage.png");
  std::FILE* file = std::fopen(garbage.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // The file starts with the PNG signature but holds no image data, so it can be opened but not
  // decoded.
  std::fputs("\x89PNG\r\n\x1a\nnot really", file);
  std::fclose(file);
  for (const std::string& path : {std::string("/nonexistent/frame.png"), garbage}) {
    SCOPED_TRACE(path);
    const auto result = runCorvel({"--ocr", path, "en-US"});
    // Unlike a stream that ends early, an unreadable file gives status 1, yet the output is still
    // a valid empty array.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "[]\n");
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
