/*
 * Checks the raw image format byte by byte: a 12-byte header of width, height and bytes per row as
 * little-endian 32-bit numbers, followed by tightly packed BGRA rows. The tests write small
 * bitmaps into a temporary folder and read the files back, and one calls the header builder
 * directly to probe its limits. The last one makes writes fail in several ways and checks that an
 * existing file survives unchanged.
 */
#include "CorvelMacNative/capture/raw_image_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "testing/test_support/temp_folder.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

class RawImageFileTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return folder_.file(name); }

  // A file that cannot be opened reads as empty, so a missing file shows up as a mismatch in the
  // comparison.
  static Bytes read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  test_support::TempFolder folder_;
};

// A tightly packed bitmap of premultiplied BGRA pixels.
platform::Bitmap bitmap(int width, int height, Bytes pixels) {
  // The bitmap owns its pixels and a view only points at them. Calling view() on the temporary
  // inside a call works because the temporary lives until that full expression ends.
  return platform::Bitmap{width, height, std::move(pixels)};
}

TEST_F(RawImageFileTest, OnePixelImageIsSixteenBytes) {
  ASSERT_TRUE(writeRawImageFile(bitmap(1, 1, {0x30, 0x20, 0x10, 0xFF}).view(), path("one.raw")));
  EXPECT_EQ(read(path("one.raw")), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0x30, 0x20, 0x10, 0xFF}));
}

TEST_F(RawImageFileTest, RowsArePackedTopFirstAndTransparencyIsKept) {
  // 2 x 2 with a stride of 12 bytes (4 bytes of padding, which must not reach the file):
  // opaque red, fully transparent / half-transparent green, quarter-transparent blue.
  const Bytes source = {
      0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xEE, 0xEE, 0xEE, 0xEE,
      0x00, 0x80, 0x00, 0x80, 0x40, 0x00, 0x00, 0x40, 0xEE, 0xEE, 0xEE, 0xEE,
  };
  // Each row has 8 bytes of pixels in a 12-byte stride. The file must record 8 and hold 12 + 16 =
  // 28 bytes, with no 0xEE among them.
  const platform::BitmapView view{2, 2, 12, source.data()};
  ASSERT_TRUE(writeRawImageFile(view, path("two.raw")));
  const Bytes expected = {
      2,    0,    0,    0,    2,    0,    0,    0,    8,    0,    0,    0,    0x00, 0x00,
      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x80, 0x40, 0x00, 0x00, 0x40,
  };
  EXPECT_EQ(read(path("two.raw")), expected);

  const Bytes transparent(4 * 3 * 2, 0);
  ASSERT_TRUE(writeRawImageFile(bitmap(3, 2, transparent).view(), path("clear.raw")));
  EXPECT_EQ(read(path("clear.raw")),
            (Bytes{3, 0, 0, 0, 2, 0, 0, 0, 12, 0, 0, 0, /* pixels */
                   0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Width and height must be positive, and both the height and width x 4 must fit a signed 32-bit
// number. The largest width is 536870911, giving 2147483644 bytes a row; one more pixel gives
// 2147483648, which is one too many.
TEST_F(RawImageFileTest, HeaderLimits) {
  constexpr std::int64_t maxInt32 = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::int64_t width, height;
    bool fits;
  } cases[] = {
      {1, 1, true},
      {0, 5, false},
      {5, 0, false},
      {-1, 5, false},
      {maxInt32 / 4, 1, true},
      {maxInt32 / 4 + 1, 1, false},
      {1, maxInt32, true},
      {1, maxInt32 + 1LL, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rawImageHeader(c.width, c.height).has_value(), c.fits) << c.width << " x " << c.height;
  }
  const auto header = *rawImageHeader(maxInt32 / 4, 3);
  // Bytes 8 to 11 hold the row size, 0x7FFFFFFC, low byte first. Three such rows exceed 32 bits in
  // total, which is allowed because the header stores no total.
  EXPECT_EQ(Bytes(header.begin() + 8, header.end()), (Bytes{0xFC, 0xFF, 0xFF, 0x7F}));
}

TEST_F(RawImageFileTest, FailedWriteLeavesTheExistingFileIntact) {
  const std::string target = path("frame.raw");
  ASSERT_TRUE(writeRawImageFile(bitmap(1, 1, {1, 2, 3, 255}).view(), target));
  const Bytes before = read(target);

  // An empty image or a stride shorter than a row is refused before anything is written.
  EXPECT_FALSE(writeRawImageFile(bitmap(0, 0, {}).view(), target));
  const Bytes pixels(16, 1);
  // Two pixels need 8 bytes, so a stride of 4 would make the rows overlap.
  EXPECT_FALSE(writeRawImageFile(platform::BitmapView{2, 2, 4, pixels.data()}, target));

  // A file-size limit makes the write itself fail half way.
  struct sigaction ignore {
  }, saved{};
  // By default SIGXFSZ ends the process; when it is ignored, the write returns an error the writer
  // can report.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved);
  rlimit limit{}, original{};
  ::getrlimit(RLIMIT_FSIZE, &original);
  limit = original;
  // Only the soft limit is lowered, so the process may raise it again afterwards. The file would
  // need 40012 bytes and is stopped at 1000.
  limit.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // The result is kept and checked only after the limit and signal handler are restored, so that
  // the test's own output is not caught by the limit.
  const bool written = writeRawImageFile(bitmap(100, 100, Bytes(40000, 0x7F)).view(), target);
  ::setrlimit(RLIMIT_FSIZE, &original);
  ::sigaction(SIGXFSZ, &saved, nullptr);

  EXPECT_FALSE(written);
  EXPECT_EQ(read(target), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"frame.raw"});  // no temporary left behind

  // A folder that does not exist.
  EXPECT_FALSE(writeRawImageFile(bitmap(1, 1, {1, 2, 3, 255}).view(), path("missing/frame.raw")));
}

}  // namespace
