#include "CorvelMacNative/capture/raw_image_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "CorvelMacNative/platform/api/system/atomic_file.h"

namespace {

void putInt32(std::uint8_t* to, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  to[0] = static_cast<std::uint8_t>(bits);
  to[1] = static_cast<std::uint8_t>(bits >> 8);
  to[2] = static_cast<std::uint8_t>(bits >> 16);
  to[3] = static_cast<std::uint8_t>(bits >> 24);
}

}  // namespace

std::optional<std::array<std::uint8_t, kRawImageHeaderSize>> rawImageHeader(std::int64_t width,
                                                                            std::int64_t height) {
  constexpr std::int64_t maxField = std::numeric_limits<std::int32_t>::max();
  if (width < 1 || height < 1 || width > maxField / 4 || height > maxField) return std::nullopt;
  std::array<std::uint8_t, kRawImageHeaderSize> header{};
  putInt32(&header[0], static_cast<std::int32_t>(width));
  putInt32(&header[4], static_cast<std::int32_t>(height));
  putInt32(&header[8], static_cast<std::int32_t>(4 * width));
  return header;
}

bool writeRawImageFile(const platform::BitmapView& image, const std::string& path) {
  const auto header = rawImageHeader(image.width, image.height);
  if (!header || image.pixels == nullptr || image.bytesPerRow < 4 * static_cast<std::size_t>(image.width)) {
    return false;
  }
  // Both factors fit 31 bits, so the product fits 62.
  const std::uint64_t rowBytes = 4 * static_cast<std::uint64_t>(image.width);
  const std::uint64_t pixelBytes = rowBytes * static_cast<std::uint64_t>(image.height);
  if (pixelBytes > std::numeric_limits<std::size_t>::max() - kRawImageHeaderSize) return false;
  std::vector<std::uint8_t> file;
  try {
    file.assign(kRawImageHeaderSize + static_cast<std::size_t>(pixelBytes), 0);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  std::copy(header->begin(), header->end(), file.begin());
  std::uint8_t* to = file.data() + kRawImageHeaderSize;
  for (int y = 0; y < image.height; ++y, to += rowBytes) std::memcpy(to, image.row(y), rowBytes);
  return platform::writeFileAtomically(path, file.data(), file.size());
}
