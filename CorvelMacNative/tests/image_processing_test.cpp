#include "CorvelMacNative/platform/api/drawing/bitmap_scale.h"
#include "CorvelMacNative/platform/api/drawing/image_filters.h"

#include <gtest/gtest.h>

namespace {

using platform::Bitmap;

Bitmap greyRow(std::initializer_list<std::uint8_t> levels) {
  Bitmap bitmap = *platform::makeBitmap(static_cast<std::int64_t>(levels.size()), 1);
  int x = 0;
  for (std::uint8_t level : levels) {
    platform::fillRect(bitmap, x++, 0, 1, 1, level, level, level, 255);
  }
  return bitmap;
}

TEST(BitmapScale, AveragesTheCoveredArea) {
  // 3 -> 2: each destination pixel covers one and a half source pixels.
  const std::optional<Bitmap> scaled = platform::scaleBitmap(greyRow({0, 90, 180}).view(), 2, 1);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->pixels[0], 30);   // (0 + 0.5 x 90) / 1.5
  EXPECT_EQ(scaled->pixels[4], 150);  // (0.5 x 90 + 180) / 1.5
  EXPECT_EQ(scaled->pixels[3], 255);

  // A row stride wider than the pixels is honoured, and the same size is a copy.
  std::vector<std::uint8_t> strided = {10, 20, 30, 255, 99, 99, 99, 99, 40, 50, 60, 255, 99, 99, 99, 99};
  const platform::BitmapView view{1, 2, 8, strided.data()};
  const std::optional<Bitmap> same = platform::scaleBitmap(view, 1, 2);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));

  EXPECT_FALSE(platform::scaleBitmap(view, 0, 1));
  EXPECT_FALSE(platform::scaleBitmap(view, 20000, 1));
}

TEST(ImageFilters, GammaContrastAndSharpen) {
  Bitmap gamma = greyRow({0, 64, 255});
  platform::gammaAdjust(gamma, 0.5);
  EXPECT_EQ(gamma.pixels[0], 0);
  EXPECT_EQ(gamma.pixels[4], 128);  // sqrt(64 / 255) x 255 = 127.5
  EXPECT_EQ(gamma.pixels[8], 255);

  Bitmap colour = *platform::makeBitmap(1, 1);
  platform::fillRect(colour, 0, 0, 1, 1, 0, 0, 255, 255);  // pure red
  platform::colorControls(colour, 0.0, 0.0, 1.0);
  EXPECT_EQ(colour.pixels[0], colour.pixels[1]);
  EXPECT_EQ(colour.pixels[1], colour.pixels[2]);
  EXPECT_EQ(colour.pixels[0], 54);  // red's share of luminance

  Bitmap contrast = greyRow({64, 128, 160});
  platform::colorControls(contrast, 1.0, 0.0, 2.0);
  EXPECT_EQ(contrast.pixels[0], 0);
  EXPECT_NEAR(contrast.pixels[4], 129, 1);
  EXPECT_NEAR(contrast.pixels[8], 193, 1);

  Bitmap flat = greyRow({100, 100, 100});
  platform::sharpenLuminance(flat, 0.38);
  EXPECT_EQ(flat.pixels, greyRow({100, 100, 100}).pixels);
  Bitmap edge = greyRow({50, 50, 200, 200});
  platform::sharpenLuminance(edge, 1.0);
  EXPECT_LT(edge.pixels[4], 50);   // the dark side of an edge gets darker
  EXPECT_GT(edge.pixels[8], 200);  // and the light side lighter

  // Transparent pixels stay transparent.
  Bitmap clear = *platform::makeBitmap(2, 1);
  platform::gammaAdjust(clear, 0.78);
  platform::colorControls(clear, 0.0, 0.03, 1.18);
  platform::sharpenLuminance(clear, 0.38);
  EXPECT_EQ(clear.pixels, std::vector<std::uint8_t>(8, 0));
}

}  // namespace
