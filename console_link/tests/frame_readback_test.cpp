// BGRA read-back: the conversion tables, the whole-picture copy, the cropped copy against the
// whole one, and the decoder-level frame and picture exports' size rules.
#include "console_link/bridge/frame_readback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "console_link/bridge/st_decoder.h"
#include "console_link/platform/nv12_to_bgra.h"
#include "console_link/platform/testing/fake_decoder_backend.h"

namespace {

using bridge::StDecoder;
using linkplatform::PixelBuffer;
using linkplatform::PixelBufferRef;
using Bytes = std::vector<uint8_t>;

// Fills both planes with one flat colour. Only the first w luma bytes of a row are written, and
// rows are stepped by the plane's own stride, since a buffer may pad its rows. Chroma dimensions
// come from the buffer, so odd picture sizes follow its rounding.
PixelBufferRef nv12Picture(size_t w, size_t h, uint8_t y, uint8_t cb, uint8_t cr,
                           uint32_t format = linkplatform::kPixelFormat420v) {
  PixelBufferRef picture(PixelBuffer::create(w, h, format));
  for (size_t row = 0; row < h; ++row)
    std::memset(picture->baseAddressOfPlane(0) + row * picture->bytesPerRowOfPlane(0), y, w);
  for (size_t row = 0; row < picture->heightOfPlane(1); ++row) {
    uint8_t* chroma = picture->baseAddressOfPlane(1) + row * picture->bytesPerRowOfPlane(1);
    for (size_t pair = 0; pair < picture->widthOfPlane(1); ++pair) {
      // NV12 interleaves chroma, Cb first and then Cr; swapping the two would exchange the red and
      // blue shifts the tests expect.
      chroma[2 * pair] = cb;
      chroma[2 * pair + 1] = cr;
    }
  }
  return picture;
}

// Random bytes cover the whole stride, padding included, so a copy that mistakes padding for
// pixels shows up in a comparison. The fixed seed gives the same picture on every run.
PixelBufferRef noisePicture(size_t w, size_t h, uint32_t format, unsigned seed) {
  PixelBufferRef picture(PixelBuffer::create(w, h, format));
  std::mt19937 random(seed);
  const size_t planes = format == linkplatform::kPixelFormatBGRA ? 1 : 2;
  for (size_t plane = 0; plane < planes; ++plane) {
    const size_t bytes = picture->bytesPerRowOfPlane(plane) * (plane == 0 ? h : picture->heightOfPlane(1));
    for (size_t i = 0; i < bytes; ++i) picture->baseAddressOfPlane(plane)[i] = uint8_t(random());
  }
  return picture;
}

TEST(FrameReadback, TheFourTablesFollowRangeAndMatrix) {
  // Y 128, Cb 128, Cr 160: grey pushed towards red; the four tables give different red and green.
  struct Case {
    int32_t flags;
    uint32_t format;
    const char* matrix;
    int blue, green, red;
  };
  // First row traced: video range gives (128 - 16) x 1.164 = 130 for grey, and Cr is 32 above
  // neutral, so BT.709 red is 130 + 1.793 x 32 = 188 and green 130 - 0.533 x 32 = 113. Cb is
  // neutral, so blue stays at the grey level.
  const Case cases[] = {
      {0, linkplatform::kPixelFormat420v, "ITU_R_709_2", 130, 113, 188},
      {1, linkplatform::kPixelFormat420f, "ITU_R_709_2", 128, 113, 178},
      {2, linkplatform::kPixelFormat420v, "ITU_R_601_4", 130, 104, 182},
      {3, linkplatform::kPixelFormat420f, "ITU_R_601_4", 128, 105, 173},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    PixelBufferRef picture = nv12Picture(4, 2, 128, 128, 160, c.format);
    picture->setYCbCrMatrix(c.matrix);
    Bytes out(4 * 4 * 2);
    ASSERT_EQ(bridge::copyPixelBufferToBgra(picture.get(), out.data(), 16, nullptr, nullptr), 1);
    // The tolerance of 2 leaves room for rounding but still tells the tables apart: the closest
    // reds, 178 and 182, belong to rows whose greens are 113 and 104.
    EXPECT_NEAR(out[0], c.blue, 2);
    EXPECT_NEAR(out[1], c.green, 2);
    EXPECT_NEAR(out[2], c.red, 2);
    EXPECT_EQ(out[3], 255);
    EXPECT_EQ(std::memcmp(out.data(), out.data() + 4, 4), 0);
  }
  // Video range maps 16 to black and 235 to white; full range keeps 16.
  Bytes out(16);
  ASSERT_EQ(
      bridge::copyPixelBufferToBgra(nv12Picture(2, 2, 16, 128, 128).get(), out.data(), 8, nullptr, nullptr),
      1);
  // The bytes are unsigned, so a sum of 0 means that each of the three colours is 0; likewise 3 x
  // 255 below is reached only when all three are 255.
  EXPECT_EQ(out[0] + out[1] + out[2], 0);
  ASSERT_EQ(
      bridge::copyPixelBufferToBgra(nv12Picture(2, 2, 235, 128, 128).get(), out.data(), 8, nullptr, nullptr),
      1);
  EXPECT_EQ(out[0] + out[1] + out[2], 3 * 255);
  ASSERT_EQ(
      bridge::copyPixelBufferToBgra(nv12Picture(2, 2, 16, 128, 128, linkplatform::kPixelFormat420f).get(),
                                    out.data(), 8, nullptr, nullptr),
      1);
  EXPECT_EQ(out[1], 16);
}

// Pins the return codes: 1 for a copy or a size query with a null destination, 0 for no picture or
// a failed lock, -2 for a row stride that cannot hold 4 x width.
TEST(FrameReadback, WholePictureResults) {
  PixelBufferRef picture = nv12Picture(5, 3, 100, 90, 200);  // odd sizes
  int32_t w = 0, h = 0;
  EXPECT_EQ(bridge::copyPixelBufferToBgra(nullptr, nullptr, 0, &w, &h), 0);
  EXPECT_EQ(bridge::copyPixelBufferToBgra(picture.get(), nullptr, 0, &w, &h), 1);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 3);
  Bytes out(24 * 3, 0xEE);
  w = h = 0;
  // A row needs 4 x 5 = 20 bytes, so 19 is the largest stride that must be refused.
  EXPECT_EQ(bridge::copyPixelBufferToBgra(picture.get(), out.data(), 19, &w, &h), -2);
  EXPECT_EQ(w, 5);  // the size is reported even when the rows do not fit
  // The magnitude would be enough, so this catches a check that drops the sign or converts it to a
  // huge unsigned value.
  EXPECT_EQ(bridge::copyPixelBufferToBgra(picture.get(), out.data(), -20, &w, &h), -2);

  EXPECT_EQ(bridge::copyPixelBufferToBgra(picture.get(), out.data(), 24, nullptr, nullptr), 1);
  for (size_t row = 0; row < 3; ++row) {
    EXPECT_EQ(out[row * 24 + 19], 255);   // last pixel's alpha
    EXPECT_EQ(out[row * 24 + 20], 0xEE);  // padding beyond 4 x width untouched
  }

  picture->setLocksFail(true);
  EXPECT_EQ(bridge::copyPixelBufferToBgra(picture.get(), out.data(), 24, &w, &h), 0);
  // No lock may remain held, whether from the successful copies above or from the attempt that
  // failed.
  EXPECT_EQ(picture->lockCount(), 0);
}

TEST(FrameReadback, UnusablePlanesAreRefused) {
  Bytes memory(4096, 0);
  struct Case {
    const char* name;
    uint32_t format;
    // Each plane is given as data, width, rows and stride, and each case spoils one of these in an
    // otherwise usable picture.
    std::vector<linkplatform::PixelBufferPlane> planes;
  };
  // In the second case a width of 7 needs 4 chroma pairs, 8 bytes a row, so a chroma stride of 7
  // is one byte short although it covers the picture width.
  const Case cases[] = {
      {"luma stride below the width",
       linkplatform::kPixelFormat420v,
       {{memory.data(), 8, 4, 7}, {memory.data() + 64, 4, 2, 8}}},
      {"chroma stride below the even width",
       linkplatform::kPixelFormat420v,
       {{memory.data(), 7, 4, 8}, {memory.data() + 64, 4, 2, 7}}},
      {"too few chroma rows",
       linkplatform::kPixelFormat420v,
       {{memory.data(), 8, 4, 8}, {memory.data() + 64, 4, 1, 8}}},
      {"missing chroma plane",
       linkplatform::kPixelFormat420f,
       {{memory.data(), 8, 4, 8}, {nullptr, 4, 2, 8}}},
      {"BGRA stride below 4 x width", linkplatform::kPixelFormatBGRA, {{memory.data(), 8, 4, 31}}},
      {"BGRA too few rows", linkplatform::kPixelFormatBGRA, {{memory.data(), 8, 3, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t width = c.planes[0].width;
    // The declared height is 4 whatever the planes say, which makes the 3-row BGRA plane too
    // short. Wrapping has to succeed, so that the refusal comes from the copy itself.
    auto picture = PixelBuffer::wrap(width, 4, c.format, c.planes);
    ASSERT_NE(picture, nullptr);
    Bytes out(4 * 8 * 4);
    // The destination holds 8 x 4 pixels at stride 32, enough for every case, so the 0 can only
    // come from the source planes.
    EXPECT_EQ(bridge::copyPixelBufferToBgra(picture.get(), out.data(), 32, nullptr, nullptr), 0);
    // A 2 x 2 corner would fit inside most of these planes, yet it is refused too: the planes are
    // judged against the whole picture, not against the rectangle.
    EXPECT_EQ(
        bridge::copyPixelBufferRectToBgra(*picture, {0, 0, 2, 2}, out.data(), *std::make_unique<Bytes>()), 0);
  }
}

TEST(FrameReadback, BgraPicturesAreCopiedRowByRow) {
  PixelBufferRef picture = noisePicture(3, 2, linkplatform::kPixelFormatBGRA, 1);  // stride 64, not 12
  Bytes out(2 * 16, 0);
  ASSERT_EQ(bridge::copyPixelBufferToBgra(picture.get(), out.data(), 16, nullptr, nullptr), 1);
  for (size_t row = 0; row < 2; ++row) {
    // Three row lengths differ here: 64 bytes in the source, 16 in the destination and 12 of
    // pixels. Using one in place of another would misplace the second row.
    EXPECT_EQ(std::memcmp(out.data() + row * 16, picture->baseAddress() + row * picture->bytesPerRow(), 12),
              0);
  }
}

// ---- Decoder-level read-back (the frame, crop and picture exports) ----

const Bytes kAccessUnit = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88};
// Default input for pictures after the first; each test passes kAccessUnit with its first picture.
const Bytes kNextUnit = {0, 0, 0, 1, 0x41, 0x9A};

// A decoder whose pictures the test supplies. The decoder is built from backend, so backend must
// stay declared before it, and sharing the pointer lets the test go on queueing outcomes.
struct DecoderWith {
  std::shared_ptr<linkplatform::FakeDecoderBackend> backend =
      std::make_shared<linkplatform::FakeDecoderBackend>();
  StDecoder decoder{backend};
  DecoderWith() { decoder.setCodec(0); }
  void output(PixelBufferRef picture, const Bytes& au = kNextUnit) {
    // The outcome has to be queued before decode, which is the call that makes the backend deliver
    // it as the latest picture.
    backend->queueOutcome({linkplatform::kDecoderOk, std::move(picture)});
    decoder.decode(au.data(), int32_t(au.size()), nullptr, 0);
  }
};

TEST(DecoderReadback, CropEqualsTheSameRectangleOfTheWholePicture) {
  struct Picture {
    size_t w, h;
    uint32_t format;
  };
  const Picture pictures[] = {{37, 23, linkplatform::kPixelFormat420v},
                              {64, 48, linkplatform::kPixelFormat420f},
                              {37, 23, linkplatform::kPixelFormatBGRA}};
  struct Rect {
    int32_t x, y, w, h;
  };
  // Covers odd and even origins, the last pixel, origins outside the picture on both sides, sizes
  // of zero or less, and the integer extremes.
  const Rect rects[] = {
      {0, 0, 0, 0},
      {0, 0, 8, 8},
      {1, 1, 2, 2},
      {1, 2, 5, 3},
      {2, 1, 6, 7},
      {3, 3, 1, 1},
      {5, 7, 31, 15},
      {36, 22, 1, 1},
      {35, 21, 9, 9},
      {-5, -9, 4, 4},
      {-5, 2000, 0, 0},
      {2000, -1, 3, 3},
      {10, 10, -4, -4},
      {1, 0, 1000, 1},
      {0, 1, 1, 1000},
      {7, 5, INT32_MAX, INT32_MAX},
      {INT32_MIN, INT32_MIN, 3, 2},
  };
  for (const Picture& p : pictures) {
    DecoderWith d;
    d.output(noisePicture(p.w, p.h, p.format, unsigned(p.w * p.h)), kAccessUnit);
    const auto W = int32_t(p.w), H = int32_t(p.h);
    Bytes whole(4 * p.w * p.h);
    int32_t rowBytes = 0;
    ASSERT_EQ(d.decoder.copyLatestFrame(0, whole.data(), whole.size(), nullptr, nullptr, &rowBytes, nullptr),
              1);
    for (const Rect& r : rects) {
      SCOPED_TRACE(testing::Message()
                   << p.w << "x" << p.h << " rect " << r.x << "," << r.y << " " << r.w << "x" << r.h);
      // The expected rectangle is worked out independently: the origin is clamped into the picture
      // first, then a size below 1 or past the edge becomes the remainder. In 37 x 23, {35, 21, 9,
      // 9} gives 2 x 2 and {10, 10, -4, -4} gives 27 x 13. Comparing with W - x avoids the
      // overflow that x + w would have at INT32_MAX.
      const int32_t x = std::clamp(r.x, 0, W - 1), y = std::clamp(r.y, 0, H - 1);
      const int32_t w = r.w < 1 || r.w > W - x ? W - x : r.w;
      const int32_t h = r.h < 1 || r.h > H - y ? H - y : r.h;
      // Sixteen guard bytes follow the crop; the call is told the size without them.
      Bytes crop(4 * size_t(w) * size_t(h) + 16, 0xEE);
      int32_t fw = 0, fh = 0, cropRowBytes = 0;
      uint64_t sequence = 0;
      ASSERT_EQ(d.decoder.copyLatestFrameRect(0, r.x, r.y, r.w, r.h, crop.data(), crop.size() - 16, &fw, &fh,
                                              &cropRowBytes, &sequence),
                1);
      EXPECT_EQ(fw, W);
      EXPECT_EQ(fh, H);
      EXPECT_EQ(cropRowBytes, 4 * w);
      EXPECT_EQ(sequence, 1u);
      for (int32_t row = 0; row < h; ++row) {
        // Crop rows are packed at 4 x w, while the whole picture is stepped by the row size its
        // own copy reported.
        ASSERT_EQ(
            std::memcmp(crop.data() + size_t(row) * 4 * size_t(w),
                        whole.data() + size_t(y + row) * size_t(rowBytes) + 4 * size_t(x), 4 * size_t(w)),
            0)
            << "row " << row;
      }
      EXPECT_EQ(crop[crop.size() - 16], 0xEE);  // nothing written beyond the crop
    }
  }
}

TEST(DecoderReadback, CropOfAFullHdPictureAndItsSizeAnswers) {
  DecoderWith d;
  d.output(nv12Picture(1920, 1080, 50, 128, 128), kAccessUnit);
  int32_t fw = 0, fh = 0, rowBytes = 0;
  uint64_t sequence = 0;
  // x -5, y 2000, no size: the last row, whole width.
  Bytes row(4 * 1920);
  // The origin clamps to (0, 1079), leaving one row of 1920 pixels, so a single-row buffer is
  // exactly enough.
  EXPECT_EQ(d.decoder.copyLatestFrameRect(0, -5, 2000, 0, 0, row.data(), row.size(), &fw, &fh, &rowBytes,
                                          &sequence),
            1);
  EXPECT_EQ(rowBytes, 4 * 1920);
  // Null destination or one too small: -2 with the sizes.
  rowBytes = 0;
  EXPECT_EQ(d.decoder.copyLatestFrameRect(0, 10, 10, 100, 50, nullptr, 0, &fw, &fh, &rowBytes, &sequence),
            -2);
  EXPECT_EQ(fw, 1920);
  EXPECT_EQ(fh, 1080);
  EXPECT_EQ(rowBytes, 400);
  // One byte short of the 20000 that 50 rows of 400 bytes need.
  Bytes small(400 * 50 - 1);
  EXPECT_EQ(d.decoder.copyLatestFrameRect(0, 10, 10, 100, 50, small.data(), small.size(), &fw, &fh, &rowBytes,
                                          &sequence),
            -2);
  // Nothing newer than the host's sequence: 0, nothing written.
  fw = -1;
  EXPECT_EQ(
      d.decoder.copyLatestFrameRect(1, 0, 0, 2, 2, row.data(), row.size(), &fw, &fh, &rowBytes, &sequence),
      0);
  EXPECT_EQ(fw, -1);
}

// rowBytes goes both ways: the caller passes the stride it wants and gets back the one used, or
// the packed one on -2. It must therefore be set again before each call that wants padding.
TEST(DecoderReadback, FrameCopyHonoursSequenceAndRowBytes) {
  DecoderWith d;
  int32_t w = 0, h = 0, rowBytes = 0;
  uint64_t sequence = 0;
  EXPECT_EQ(d.decoder.copyLatestFrame(0, nullptr, 0, &w, &h, &rowBytes, &sequence), 0);  // no picture yet
  d.output(nv12Picture(1920, 1080, 50, 128, 128), kAccessUnit);

  EXPECT_EQ(d.decoder.copyLatestFrame(0, nullptr, 0, &w, &h, &rowBytes, &sequence), -2);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(rowBytes, 7680);
  EXPECT_EQ(sequence, 1u);

  Bytes frame(size_t(8192) * 1080);
  rowBytes = 8192;
  // The required size counts the full stride for every row, the last included, so one byte less
  // than 8192 x 1080 is refused.
  EXPECT_EQ(d.decoder.copyLatestFrame(0, frame.data(), frame.size() - 1, &w, &h, &rowBytes, &sequence), -2);
  EXPECT_EQ(rowBytes, 7680);
  rowBytes = 8192;
  EXPECT_EQ(d.decoder.copyLatestFrame(0, frame.data(), frame.size(), &w, &h, &rowBytes, &sequence), 1);
  EXPECT_EQ(rowBytes, 8192);
  rowBytes = 100;  // below 4 x width: the packed row size is used
  EXPECT_EQ(d.decoder.copyLatestFrame(0, frame.data(), frame.size(), &w, &h, &rowBytes, &sequence), 1);
  EXPECT_EQ(rowBytes, 7680);

  EXPECT_EQ(d.decoder.copyLatestFrame(1, frame.data(), frame.size(), &w, &h, &rowBytes, &sequence), 0);
  d.output(nv12Picture(1920, 1080, 60, 128, 128));
  EXPECT_EQ(d.decoder.copyLatestFrame(1, frame.data(), frame.size(), &w, &h, &rowBytes, &sequence), 1);
  EXPECT_EQ(sequence, 2u);

  // A picture that cannot be read: 0 from the frame export.
  PixelBufferRef locked = nv12Picture(16, 16, 60, 128, 128);
  locked->setLocksFail(true);
  d.output(locked);
  // This picture is the third, newer than the sequence 2 passed in, so the 0 comes from the failed
  // lock and not from the picture's age.
  EXPECT_EQ(d.decoder.copyLatestFrame(2, frame.data(), frame.size(), &w, &h, &rowBytes, &sequence), 0);
  EXPECT_EQ(
      d.decoder.copyLatestFrameRect(2, 0, 0, 4, 4, frame.data(), frame.size(), &w, &h, &rowBytes, &sequence),
      0);
}

// This export takes a stride but no buffer size, so the height last reported to the host stands in
// for the buffer's rows. A taller picture gets -2 with its new size, and that answer counts as the
// report, which lets the next call copy.
TEST(DecoderReadback, PictureCopyRefusesAPictureTallerThanTheHostWasTold) {
  DecoderWith d;
  Bytes host(4 * 64 * 48, 0xEE);
  int32_t w = 0, h = 0;
  EXPECT_EQ(d.decoder.copyLatestPicture(host.data(), 256, &w, &h), 0);  // no picture yet
  d.output(nv12Picture(64, 48, 50, 128, 128), kAccessUnit);
  EXPECT_EQ(d.decoder.copyLatestPicture(nullptr, 0, &w, &h), 1);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  EXPECT_EQ(d.decoder.copyLatestPicture(host.data(), 256, &w, &h), 1);

  // The stream grows to 64 x 96: the host's 48-row buffer would overrun.
  std::fill(host.begin(), host.end(), 0xEE);
  d.output(nv12Picture(64, 96, 50, 128, 128));
  EXPECT_EQ(d.decoder.copyLatestPicture(host.data(), 256, &w, &h), -2);
  EXPECT_EQ(h, 96);
  EXPECT_EQ(host[0], 0xEE);
  Bytes bigger(4 * 64 * 96);
  EXPECT_EQ(d.decoder.copyLatestPicture(bigger.data(), 256, &w, &h), 1);  // told now: copies

  // Wider: the row-bytes check answers -2.
  d.output(nv12Picture(128, 96, 50, 128, 128));
  // The height is still the reported 96, so only the stride can cause the refusal: 128 pixels need
  // 512 bytes and 256 are given.
  EXPECT_EQ(d.decoder.copyLatestPicture(bigger.data(), 256, &w, &h), -2);
  EXPECT_EQ(w, 128);
}

// With null size pointers no height is ever reported, so there is nothing to compare a new picture
// with and the height check must not block the copy.
TEST(DecoderReadback, PictureCopyBeforeAnySizeWasReportedCopiesAsAsked) {
  DecoderWith d;
  d.output(nv12Picture(64, 48, 50, 128, 128), kAccessUnit);
  Bytes host(4 * 64 * 48);
  EXPECT_EQ(d.decoder.copyLatestPicture(host.data(), 256, nullptr, nullptr), 1);
  d.output(nv12Picture(64, 40, 50, 128, 128));  // a host that never asked keeps getting pictures
  EXPECT_EQ(d.decoder.copyLatestPicture(host.data(), 256, nullptr, nullptr), 1);
}

}  // namespace
