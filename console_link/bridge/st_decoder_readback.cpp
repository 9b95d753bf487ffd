// The decoder's read-back operations: its latest picture as BGRA in the host's memory.
#include <algorithm>

#include "console_link/bridge/frame_readback.h"
#include "console_link/bridge/st_decoder.h"

namespace bridge {

namespace {

// Keeps four bytes per pixel inside int32_t: 536870911 * 4 is 2147483644, so the row sizes below
// can be narrowed without overflow.
constexpr int64_t kMaxSide = INT32_MAX / 4;

// The latest picture with its sequence and size, when it is newer than `afterSequence` and has
// a usable size; otherwise no picture.
struct NewerPicture {
  linkplatform::PixelBufferRef picture;
  uint64_t sequence = 0;
  int64_t width = 0;
  int64_t height = 0;
};

// The atomic sequence check comes first, so a host that polls without a new picture takes no lock
// and copies no reference. The sequence is then compared again with the value delivered together
// with the picture, because a new one may have arrived in between.
NewerPicture newerPicture(const StDecoder& decoder, uint64_t afterSequence) {
  if (decoder.frameSequence() <= afterSequence) return {};
  NewerPicture newer;
  newer.picture = decoder.latestPicture(&newer.sequence);
  if (!newer.picture || newer.sequence <= afterSequence) return {};
  newer.width = int64_t(newer.picture->width());
  newer.height = int64_t(newer.picture->height());
  if (newer.width < 1 || newer.height < 1 || newer.width > kMaxSide || newer.height > kMaxSide) return {};
  return newer;
}

}  // namespace

int32_t StDecoder::copyLatestFrame(uint64_t afterSequence, uint8_t* destination, size_t destinationSize,
                                   int32_t* width, int32_t* height, int32_t* rowBytes,
                                   uint64_t* sequence) const {
  const auto [picture, s, w, h] = newerPicture(*this, afterSequence);
  if (!picture) return kReadbackNothing;

  // The host's stride is kept when a row fits into it, otherwise the tight one is used: at width
  // 1920, 8192 stays 8192, while 7000 becomes 7680.
  const int64_t r = rowBytes && *rowBytes >= 4 * w ? *rowBytes : 4 * w;
  if (width) *width = int32_t(w);
  if (height) *height = int32_t(h);
  if (sequence) *sequence = s;
  // The product is formed in 64 bits, since stride times height can exceed 32 bits. A null
  // destination falls through to the size report, so it works as a query.
  if (destination && uint64_t(destinationSize) >= uint64_t(r) * uint64_t(h)) {
    if (copyPixelBufferToBgra(picture.get(), destination, int32_t(r), nullptr, nullptr) != kReadbackCopied) {
      return kReadbackNothing;
    }
    if (rowBytes) *rowBytes = int32_t(r);
    return kReadbackCopied;
  }
  // Reports the tight stride even if the host offered a wider one; this times the height is the
  // smallest buffer that will do.
  if (rowBytes) *rowBytes = int32_t(4 * w);
  return kReadbackTooSmall;
}

int32_t StDecoder::copyLatestFrameRect(uint64_t afterSequence, int32_t x, int32_t y, int32_t width,
                                       int32_t height, uint8_t* destination, size_t destinationSize,
                                       int32_t* frameWidth, int32_t* frameHeight, int32_t* rowBytes,
                                       uint64_t* sequence) const {
  const auto [picture, s, W, H] = newerPicture(*this, afterSequence);
  if (!picture) return kReadbackNothing;

  // Clamp the rectangle into the picture; a size below 1 or beyond the picture means "to the edge".
  const int64_t cx = std::clamp<int64_t>(x, 0, W - 1);
  const int64_t cy = std::clamp<int64_t>(y, 0, H - 1);
  // For a picture 1920 wide, x = 1900 and width = 100 leave 20 columns, and x = 5000 is first
  // clamped to 1919, leaving one.
  const int64_t cw = width < 1 || width > W - cx ? W - cx : width;
  const int64_t ch = height < 1 || height > H - cy ? H - cy : height;

  // Width and height describe the whole picture, but the row size is that of the clamped
  // rectangle, whose rows are packed tightly.
  if (frameWidth) *frameWidth = int32_t(W);
  if (frameHeight) *frameHeight = int32_t(H);
  if (rowBytes) *rowBytes = int32_t(4 * cw);
  if (sequence) *sequence = s;
  if (!destination || uint64_t(destinationSize) < uint64_t(4 * cw) * uint64_t(ch)) return kReadbackTooSmall;

  // The scratch buffer is shared by all rectangle reads of this decoder, so they take turns here.
  std::lock_guard lock(scratchMutex_);
  const PictureRect rect{size_t(cx), size_t(cy), size_t(cw), size_t(ch)};
  return copyPixelBufferRectToBgra(*picture, rect, destination, scratch_) == kReadbackCopied
             ? kReadbackCopied
             : kReadbackNothing;
}

int32_t StDecoder::copyLatestPicture(uint8_t* destination, int32_t rowBytes, int32_t* width,
                                     int32_t* height) {
  const linkplatform::PixelBufferRef picture = latestPicture();
  if (!picture) return kReadbackNothing;
  const auto w = int64_t(picture->width());
  const auto h = int64_t(picture->height());
  const bool sizeUsable = w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide;

  // The host sized its buffer from the last size it was told; a taller picture would overrun it.
  const int32_t known = hostKnownHeight_.load();
  // Only a known height can trigger this, so the first read goes straight to the copy. The new
  // height is remembered only when the host took it through `height`; otherwise the next call
  // reports the size again.
  if (destination && sizeUsable && known > 0 && h > known) {
    if (width) *width = int32_t(w);
    if (height) {
      *height = int32_t(h);
      hostKnownHeight_.store(int32_t(h));
    }
    return kReadbackTooSmall;
  }
  const int32_t result = copyPixelBufferToBgra(picture.get(), destination, rowBytes, width, height);
  // A smaller picture lowers the known height too: after 1080, a copied 720 picture sets it to
  // 720, and a return to 1080 is reported once before it is copied.
  if (height && sizeUsable) hostKnownHeight_.store(int32_t(h));
  return result;
}

}  // namespace bridge
