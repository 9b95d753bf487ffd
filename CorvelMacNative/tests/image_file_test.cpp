/*
 * Builds small PNG and JPEG images in memory and checks what decodeImage and readImageFile make of
 * them: a bitmap of premultiplied BGRA pixels, or nothing when the data is not a whole, acceptable
 * image. The encoders supply valid input, and claimingSize turns a valid PNG into one that lies
 * about its size. The last test runs in a child process under a memory cap, to show that a failed
 * allocation is also just a refusal.
 */
#include "CorvelMacNative/platform/api/drawing/image_file.h"
#include "CorvelMacNative/tests/memory_limit.h"

#include <gtest/gtest.h>
#include <png.h>

#include <jpeglib.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::vector<std::uint8_t> encodePng(int width, int height, const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Without a buffer, this call only works out the size; the second one writes. The row stride of
  // 0 means tightly packed rows, so rgba must hold width * height * 4 bytes.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> bytes(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0, nullptr));
  bytes.resize(size);
  return bytes;
}

std::vector<std::uint8_t> encodeGreyJpeg(int width, int height, std::uint8_t level) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  // Starting from null makes the library allocate the buffer. The pointer and size are final only
  // after jpeg_finish_compress, and the caller must free the buffer, here after copying it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width), level);
  while (info.next_scanline < info.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&info, &p, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) {
      // The subtraction gives an all-ones mask when the low bit is set and zero otherwise, so the
      // polynomial is applied without a branch.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// The PNG with its header changed to claim another size (the header's CRC kept valid).
std::vector<std::uint8_t> claimingSize(std::vector<std::uint8_t> png, std::uint32_t width,
                                       std::uint32_t height) {
  for (int i = 0; i < 4; ++i) {
    // Width and height follow the 8-byte signature and the header's length and type, 4 bytes each,
    // with the high byte first: 20000 becomes 0, 0, 0x4E, 0x20.
    png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  // The checksum covers the 4 type bytes and 13 data bytes, and is stored right after them at 29.
  // Left stale, it could get the file refused before its size mattered.
  const std::uint32_t crc = crc32(png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) {
    png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  }
  return png;
}

TEST(ImageFile, PngBecomesPremultipliedBgra) {
  // Two pixels: opaque orange, then half-transparent white.
  const std::vector<std::uint8_t> png = encodePng(2, 1, {255, 128, 0, 255, 255, 255, 255, 128});
  const std::optional<platform::Bitmap> bitmap = platform::decodeImage(png);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->width, 2);
  EXPECT_EQ(bitmap->height, 1);
  // Colour is scaled by alpha and red and blue swap places: white at alpha 128 gives 255 * 128 /
  // 255 = 128 in each channel.
  EXPECT_EQ(bitmap->pixels, (std::vector<std::uint8_t>{0, 128, 255, 255, 128, 128, 128, 128}));
}

TEST(ImageFile, JpegFromFile) {
  const std::vector<std::uint8_t> jpeg = encodeGreyJpeg(17, 9, 200);
  const std::string path = ::testing::TempDir() + "image_file_test.jpg";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(jpeg.data(), 1, jpeg.size(), file);
  std::fclose(file);
  const std::optional<platform::Bitmap> bitmap = platform::readImageFile(path);
  ::unlink(path.c_str());
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->width, 17);
  EXPECT_EQ(bitmap->height, 9);
  for (std::size_t i = 0; i < bitmap->pixels.size(); i += 4) {
    // JPEG is lossy, so the grey may be off by a little; alpha must be exactly opaque.
    EXPECT_NEAR(bitmap->pixels[i], 200, 2);
    EXPECT_EQ(bitmap->pixels[i + 3], 255);
  }
}

TEST(ImageFile, RefusesWhatIsNotAWholeImage) {
  const std::vector<std::uint8_t> png = encodePng(8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 90));
  const std::vector<std::uint8_t> jpeg = encodeGreyJpeg(8, 8, 10);

  // A PNG whose header claims 20000 x 8 pixels: refused before decoding.
  const std::vector<std::uint8_t> wide = claimingSize(png, 20000, 8);

  const std::vector<std::vector<std::uint8_t>> refused = {
      {},
      {'G', 'I', 'F', '8', '9', 'a'},
      std::vector<std::uint8_t>(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2)),
      std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 20),
      wide,
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_FALSE(platform::decodeImage(refused[i])) << i;
  }
  EXPECT_FALSE(platform::readImageFile("/nonexistent/image.png"));
  // A directory exists but holds no image data.
  EXPECT_FALSE(platform::readImageFile("/"));
}

// A file claiming the largest size allowed (1 GiB of pixels) on a machine that cannot spare
// that much memory: refused like any undecodable file, not a crash.
TEST(ImageFile, AnImageTooBigForTheMemoryAtHandIsRefused) {
  if (!kMemoryLimitUsable) {
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the cap";
  }
  // 16384 * 16384 pixels of 4 bytes make exactly 1 GiB, four times the 256 MiB cap set below.
  const std::vector<std::uint8_t> huge =
      claimingSize(encodePng(8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 90)), 16384, 16384);
  // The cap applies only to the child process, so later tests keep their memory. Exit code 2 means
  // the cap could not be set and 1 that the image was decoded; only 0, a refusal, passes.
  EXPECT_EXIT(
      {
        if (!limitDataMemory(std::size_t{256} << 20)) std::_Exit(2);
        std::_Exit(platform::decodeImage(huge) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
