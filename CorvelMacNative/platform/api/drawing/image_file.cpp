/*
 * Chooses a decoder from an image's leading bytes, so the file's name or extension plays no part.
 * The path version loads the whole file into memory and passes the bytes to the same in-memory
 * dispatch, and failures come back as an empty optional.
 */
#include "CorvelMacNative/platform/api/drawing/image_file.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace platform {
namespace {

// Compressed files are much smaller than their pixels; this bounds what is read into memory.
constexpr long kMaxImageFileBytes = 256L << 20;

bool startsWith(const std::vector<std::uint8_t>& bytes, std::initializer_list<std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

}  // namespace

std::optional<Bitmap> decodeImage(const std::vector<std::uint8_t>& bytes) {
  if (startsWith(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) {
    return decodePng(bytes);
  }
  if (startsWith(bytes, {0xFF, 0xD8, 0xFF})) {
    return decodeJpeg(bytes);
  }
  return std::nullopt;
}

std::optional<Bitmap> readImageFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) {
    return std::nullopt;
  }
  const long size = std::ftell(file.get());
  // ftell reports failure as -1, so the first test catches that as well as an empty file. The
  // rewind matters because the size was measured by seeking to the end.
  if (size <= 0 || size > kMaxImageFileBytes || std::fseek(file.get(), 0, SEEK_SET) != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    return std::nullopt;
  }
  return decodeImage(bytes);
}

}  // namespace platform
