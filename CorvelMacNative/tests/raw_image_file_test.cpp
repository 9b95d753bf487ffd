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

using platform::Image;
using platform::PixelLayout;
using Bytes = std::vector<std::uint8_t>;

namespace {

class RawImageFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/corvel_raw_XXXXXX";
        folder_ = ::mkdtemp(name);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string path(const char* name) const { return folder_ + "/" + name; }

    static Bytes read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            names.push_back(entry.path().filename());
        }
        return names;
    }

    std::string folder_;
};

Image rgba(std::int64_t width, std::int64_t height, Bytes pixels) {
    return *Image::make(width, height, PixelLayout::rgbaStraight, std::move(pixels));
}

TEST_F(RawImageFileTest, OnePixelImageIsSixteenBytes) {
    ASSERT_TRUE(writeRawImageFile(rgba(1, 1, {0x10, 0x20, 0x30, 0xFF}), path("one.raw")));
    EXPECT_EQ(read(path("one.raw")), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0x30, 0x20, 0x10, 0xFF}));
}

TEST_F(RawImageFileTest, PixelsArePremultipliedBgraTopRowFirst) {
    // 2 x 2 with a stride of 12 bytes: opaque red, transparent white / half-transparent green,
    // quarter-transparent blue with odd values to check rounding.
    const Bytes source = {
        0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEE, 0xEE, 0xEE, 0xEE,
        0x00, 0xFF, 0x00, 0x80, 0x11, 0x22, 0xC9, 0xC0, 0xEE, 0xEE, 0xEE, 0xEE,
    };
    const Image image = *Image::make(2, 2, PixelLayout::rgbaStraight, source, 12);
    ASSERT_TRUE(writeRawImageFile(image, path("two.raw")));
    const Bytes expected = {
        2,    0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0,
        0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,  // red; transparent is all zero
        0x00, 0x80, 0x00, 0x80, 0x97, 0x1A, 0x0D, 0xC0,  // 0xFF*0x80/255 = 0x80; 0xC9*0xC0/255 = 0x97
    };
    EXPECT_EQ(read(path("two.raw")), expected);

    // An image that already holds premultiplied BGRA is copied as it is.
    const Image captured = *Image::make(1, 1, PixelLayout::bgraPremultiplied, {0x01, 0x02, 0x03, 0x04});
    ASSERT_TRUE(writeRawImageFile(captured, path("captured.raw")));
    EXPECT_EQ(read(path("captured.raw")), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}));
}

TEST_F(RawImageFileTest, HeaderLimits) {
    constexpr std::int64_t maxInt32 = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::int64_t width, height;
        bool fits;
    } cases[] = {
        {1, 1, true},           {0, 5, false},          {5, 0, false},         {-1, 5, false},
        {maxInt32 / 4, 1, true}, {maxInt32 / 4 + 1, 1, false}, {1, maxInt32, true}, {1, maxInt32 + 1LL, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rawImageHeader(c.width, c.height).has_value(), c.fits) << c.width << " x " << c.height;
    }
    const auto header = *rawImageHeader(maxInt32 / 4, 3);
    EXPECT_EQ(Bytes(header.begin() + 8, header.end()), (Bytes{0xFC, 0xFF, 0xFF, 0x7F}));
}

TEST_F(RawImageFileTest, FailedWriteLeavesTheExistingFileIntact) {
    const std::string target = path("frame.raw");
    ASSERT_TRUE(writeRawImageFile(rgba(1, 1, {1, 2, 3, 255}), target));
    const Bytes before = read(target);

    // An empty image is refused before anything is written.
    EXPECT_FALSE(writeRawImageFile(*Image::make(0, 0, PixelLayout::rgbaStraight, {}), target));

    // A file-size limit makes the write itself fail half way.
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    rlimit limit{}, original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    limit = original;
    limit.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool written = writeRawImageFile(rgba(100, 100, Bytes(40000, 0x7F)), target);
    ::setrlimit(RLIMIT_FSIZE, &original);
    ::sigaction(SIGXFSZ, &saved, nullptr);

    EXPECT_FALSE(written);
    EXPECT_EQ(read(target), before);
    EXPECT_EQ(entries(), std::vector<std::string>{"frame.raw"});  // no temporary left behind

    // A folder that does not exist.
    EXPECT_FALSE(writeRawImageFile(rgba(1, 1, {1, 2, 3, 255}), path("missing/frame.raw")));
}

TEST(ImageTest, MakeRefusesPixelsThatDoNotMatchTheSizes) {
    EXPECT_TRUE(Image::make(2, 2, PixelLayout::rgbaStraight, Bytes(16)));
    EXPECT_TRUE(Image::make(2, 2, PixelLayout::rgbaStraight, Bytes(20), 12));  // last row needs no padding
    EXPECT_FALSE(Image::make(2, 2, PixelLayout::rgbaStraight, Bytes(15)));
    EXPECT_FALSE(Image::make(2, 2, PixelLayout::rgbaStraight, Bytes(16), 4));  // stride below 4 x width
    EXPECT_FALSE(Image::make(-1, 2, PixelLayout::rgbaStraight, Bytes(16)));
    EXPECT_FALSE(Image::make(std::numeric_limits<std::int64_t>::max(), 2, PixelLayout::rgbaStraight, Bytes(16)));
    EXPECT_FALSE(Image::make(1, std::numeric_limits<std::int64_t>::max(), PixelLayout::rgbaStraight, Bytes(16)));
}

}  // namespace
