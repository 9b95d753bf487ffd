/*
 * Builds images only from sizes that fit their pixel buffer, then converts them row by row to
 * premultiplied BGRA. The checks in make are what let drawing index the pixels without bounds
 * tests.
 */
#include "CorvelMacNative/platform/image.h"

#include <cstring>
#include <limits>

namespace platform {

std::optional<Image> Image::make(std::int64_t width, std::int64_t height, PixelLayout layout,
                                 std::vector<std::uint8_t> pixels, std::size_t bytesPerRow) {
    constexpr std::uint64_t limit = std::numeric_limits<std::int64_t>::max() / 8;
    // Bounding the width first keeps 4 x width from overflowing.
    if (width < 0 || height < 0 || static_cast<std::uint64_t>(width) > limit / 4) return std::nullopt;
    const std::uint64_t rowBytes = 4 * static_cast<std::uint64_t>(width);
    const std::uint64_t stride = bytesPerRow == 0 ? rowBytes : bytesPerRow;
    if (stride < rowBytes) return std::nullopt;
    if (height > 0) {
        // The last row needs only its pixels, not a whole stride.
        const std::uint64_t rows = static_cast<std::uint64_t>(height) - 1;
        // Dividing instead of multiplying keeps the test itself from overflowing. The stride is 0
        // only for zero width with no stride given, which would divide by zero.
        if (stride != 0 && rows > (limit - rowBytes) / stride) return std::nullopt;
        // For width 3, height 2 and stride 16, this needs 16 + 12 = 28 bytes, not 32.
        if (rows * stride + rowBytes > pixels.size()) return std::nullopt;
    }
    Image image;
    image.width_ = width;
    image.height_ = height;
    image.layout_ = layout;
    image.bytesPerRow_ = static_cast<std::size_t>(stride);
    image.pixels_ = std::move(pixels);
    return image;
}

// The caller provides room for every row. Bytes between the end of a row's pixels and the next row
// are left untouched.
void Image::drawPremultipliedBgra(std::uint8_t* dest, std::size_t destBytesPerRow) const {
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
    for (std::int64_t y = 0; y < height_; ++y) {
        const std::uint8_t* from = pixels_.data() + static_cast<std::size_t>(y) * bytesPerRow_;
        std::uint8_t* to = dest + static_cast<std::size_t>(y) * destBytesPerRow;
        if (layout_ == PixelLayout::bgraPremultiplied) {
            std::memcpy(to, from, rowBytes);
            continue;
        }
        for (std::size_t x = 0; x < rowBytes; x += 4) {
            const unsigned alpha = from[x + 3];
            const auto scale = [alpha](unsigned component) {
                // Adding 127 rounds to nearest: 200 at alpha 128 gives 25727 / 255 = 100. Alpha
                // 255 leaves a component unchanged and alpha 0 clears it.
                return static_cast<std::uint8_t>((component * alpha + 127) / 255);
            };
            // Red and blue trade places between the two layouts.
            to[x + 0] = scale(from[x + 2]);
            to[x + 1] = scale(from[x + 1]);
            to[x + 2] = scale(from[x + 0]);
            to[x + 3] = static_cast<std::uint8_t>(alpha);
        }
    }
}

}  // namespace platform
