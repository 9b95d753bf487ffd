// A bitmap image, the stand-in for the platform's immutable image type: width x height pixels of
// 4 bytes, rows top first, with a row stride of at least 4 x width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

enum class PixelLayout {
    rgbaStraight,         // red, green, blue, alpha; colour not multiplied by alpha (image files)
    bgraPremultiplied,    // blue, green, red, alpha; colour multiplied by alpha (captured frames)
};

class Image {
public:
    // Nothing when the sizes are negative, the stride is below 4 x width, or the pixels are fewer
    // than the sizes need. A stride of 0 means 4 x width. Zero width or height makes an empty image.
    static std::optional<Image> make(std::int64_t width, std::int64_t height, PixelLayout layout,
                                     std::vector<std::uint8_t> pixels, std::size_t bytesPerRow = 0);

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    PixelLayout layout() const { return layout_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }
    bool empty() const { return width_ == 0 || height_ == 0; }

    // Draws the image into premultiplied blue, green, red, alpha rows, top row first, each
    // `destBytesPerRow` (at least 4 x width) bytes apart.
    void drawPremultipliedBgra(std::uint8_t* dest, std::size_t destBytesPerRow) const;

private:
    Image() = default;

    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    PixelLayout layout_ = PixelLayout::rgbaStraight;
    std::size_t bytesPerRow_ = 0;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace platform
