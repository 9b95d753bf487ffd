// The video program drawn by the stand-in GPU: colour conversion, sharpening and placement.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "CorvelMacNative/daemon/player/video_shader_program.h"
#include "CorvelMacNative/platform/standin/gpu_stand_in.h"

namespace {

using namespace platform;
using player::VideoUniforms;

constexpr std::uint32_t kFull = 1, kBt601 = 2;

// Both planes are packed without padding: a luma row takes width bytes and a chroma row 2 *
// chromaWidth() bytes. The strides passed to the textures and to libyuv rely on this.
struct Nv12Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> luma;    // width x height
  std::vector<std::uint8_t> chroma;  // ceil(w/2) x ceil(h/2) pairs (Cb, Cr)
  // Odd sizes round up, so the last column or row still has a chroma sample: a width of 33 gives
  // 17 pairs.
  int chromaWidth() const { return (width + 1) / 2; }
  int chromaHeight() const { return (height + 1) / 2; }

  // Makes a frame of one colour. Chroma starts empty and grows by one (Cb, Cr) pair per 2 x 2
  // block, so its size follows the rounded-up chroma dimensions.
  static Nv12Image filled(int width, int height, std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
    Nv12Image image{width, height, std::vector<std::uint8_t>(std::size_t(width * height), y), {}};
    for (int i = 0; i < image.chromaWidth() * image.chromaHeight(); ++i) {
      image.chroma.push_back(cb);
      image.chroma.push_back(cr);
    }
    return image;
  }
};

// Channels are held as int, so tolerances can be applied to them and a failed check prints numbers
// instead of characters. The members follow the byte order in memory.
struct Bgra {
  int b, g, r, a;
  friend bool operator==(const Bgra&, const Bgra&) = default;
};
// GoogleTest uses this to print a pixel when a comparison fails. Red comes first here, unlike the
// order of the members.
std::ostream& operator<<(std::ostream& out, const Bgra& p) {
  return out << "(r " << p.r << ", g " << p.g << ", b " << p.b << ", a " << p.a << ")";
}

// Rows follow each other without padding, width * 4 bytes each, which is also the row length
// draw() asks for when it reads a target back.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // BGRA
  // Coordinates are not checked, so callers must stay inside the picture. In a 5-pixel-wide
  // picture (2, 2) starts at byte (2 * 5 + 2) * 4 = 48.
  Bgra at(int x, int y) const {
    const std::uint8_t* p = pixels.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

// The program compiled on a stand-in device, drawing one frame into a target of its own size.
class VideoShader : public ::testing::Test {
 protected:
  // Compiles the program and builds one pipeline per frame format, both with the same vertex
  // function. A failed ASSERT here keeps the test body from running, so the tests can use the
  // pipelines without checking them.
  void SetUp() override {
    ASSERT_NE(device, nullptr);
    std::string error;
    library = device->newLibrary(player::videoShaderProgram(), error);
    ASSERT_NE(library, nullptr) << error;
    const auto vertex = library->newFunction(player::kVideoVertexFunction);
    nv12 = device->newRenderPipelineState({vertex, library->newFunction(player::kVideoFragmentNv12Function)},
                                          error);
    bgra = device->newRenderPipelineState({vertex, library->newFunction(player::kVideoFragmentBgraFunction)},
                                          error);
    ASSERT_NE(nv12, nullptr);
    ASSERT_NE(bgra, nullptr);
  }

  // Uploads tightly packed bytes as mip level 0. The row length comes from the format: a 17-pair
  // rg8Unorm row is 34 bytes, so callers must supply data without row padding.
  std::shared_ptr<GpuTexture> texture(GpuPixelFormat format, int width, int height,
                                      const std::uint8_t* bytes) {
    auto t = device->newTexture({format, width, height});
    t->replaceRegion({0, 0, width, height}, 0, bytes, std::size_t(width * gpuBytesPerPixel(format)));
    return t;
  }

  // Runs one whole render pass and returns the target's pixels. The target's size is given apart
  // from the uniforms, which lets a test draw a frame scaled up or down.
  Picture draw(const std::shared_ptr<GpuRenderPipelineState>& pipeline,
               const std::vector<std::shared_ptr<GpuTexture>>& textures, VideoUniforms u, int width,
               int height) {
    // The target uses shared storage because its pixels are read back below.
    auto target = device->newTexture({GpuPixelFormat::bgra8Unorm, width, height, 1, GpuStorageMode::shared,
                                      gpuTextureUsage::renderTarget});
    auto buffer = queue->commandBuffer();
    GpuRenderPassDescriptor pass;
    pass.colorTexture = target;
    // Clearing gives a known colour to pixels the quad does not cover, which the scaled-quad test
    // depends on.
    pass.loadAction = GpuLoadAction::clear;
    auto encoder = buffer->renderCommandEncoder(pass);
    encoder->setRenderPipelineState(pipeline);
    // The vertex and fragment stages get the same uniforms, each at its own index 0. No other
    // vertex data is bound, so the quad's corners come from the vertex function itself.
    encoder->setVertexBytes(&u, sizeof u, 0);
    encoder->setFragmentBytes(&u, sizeof u, 0);
    // The position in the list is the texture index: for NV12, luma must be 0 and chroma 1.
    for (std::size_t i = 0; i < textures.size(); ++i) encoder->setFragmentTexture(textures[i], int(i));
    encoder->drawPrimitives(GpuPrimitiveType::triangleStrip, 0, 4);
    encoder->endEncoding();
    buffer->commit();
    // The pixels may be read only once the commands have finished. Waiting also lets a caller
    // change the lane setting between draws without affecting this one.
    buffer->waitUntilCompleted();
    Picture picture{width, height, std::vector<std::uint8_t>(std::size_t(width * height * 4))};
    target->getBytes(picture.pixels.data(), std::size_t(width * 4), {0, 0, width, height}, 0);
    return picture;
  }

  // Describes a frame of the given size, with the inverse sizes being the step of one texel. Level
  // 0 turns sharpening off, 1 gives 0.55 and 2 gives 0.95. Tests needing another combination, or
  // another scaleX, change the returned value.
  static VideoUniforms uniforms(int width, int height, std::uint32_t flags, int level = 0) {
    VideoUniforms u;
    u.invWidth = 1.0f / float(width);
    u.invHeight = 1.0f / float(height);
    u.sharpness = level == 1 ? 0.55f : level == 2 ? 0.95f : 0.0f;
    u.enableCas = level == 0 ? 0 : 1;
    u.colorFlags = flags;
    return u;
  }

  // Draws into a target of the frame's own size, so each output pixel corresponds to one luma
  // texel.
  Picture drawNv12(const Nv12Image& image, VideoUniforms u) {
    return draw(
        nv12,
        {texture(GpuPixelFormat::r8Unorm, image.width, image.height, image.luma.data()),
         texture(GpuPixelFormat::rg8Unorm, image.chromaWidth(), image.chromaHeight(), image.chroma.data())},
        u, image.width, image.height);
  }

  // The single-texture counterpart of drawNv12(), also at the frame's own size.
  Picture drawBgra(const Picture& image, VideoUniforms u) {
    return draw(bgra, {texture(GpuPixelFormat::bgra8Unorm, image.width, image.height, image.pixels.data())},
                u, image.width, image.height);
  }

  // The members below depend on this order: the device comes from gpu and the queue from the
  // device.
  StandInGpu gpu{true};
  std::shared_ptr<GpuDevice> device = gpu.defaultDevice();
  // Without a device the queue stays null, so the failure is reported by the first ASSERT in
  // SetUp() rather than by a null dereference during construction.
  std::shared_ptr<GpuCommandQueue> queue = device ? device->newCommandQueue() : nullptr;
  std::shared_ptr<GpuLibrary> library;
  std::shared_ptr<GpuRenderPipelineState> nv12, bgra;
};

// With both chroma codes at 128 there is no colour difference, so the two standards must agree.
// Video range stretches 16..235 to 0..255: luma 126 gives (126 - 16) / 219 * 255 = 128.08, hence
// 128. Full range passes the code through unchanged.
TEST_F(VideoShader, LumaLevelsAndNeutralChromaGiveTheExpectedGreys) {
  struct Case {
    std::uint32_t flags;
    std::uint8_t luma;
    int grey;
  } cases[] = {
      {0, 16, 0},
      {0, 235, 255},
      {kBt601, 16, 0},
      {kBt601, 235, 255},
      {kFull, 16, 16},
      {kFull, 235, 235},
      {kFull | kBt601, 16, 16},
      {kFull | kBt601, 235, 235},
      {kFull, 100, 100},
      {kFull | kBt601, 100, 100},
      {0, 126, 128},
      {kBt601, 126, 128},
  };
  for (const Case& c : cases) {
    const Picture out = drawNv12(Nv12Image::filled(4, 4, c.luma, 128, 128), uniforms(4, 4, c.flags));
    EXPECT_EQ(out.at(1, 2), (Bgra{c.grey, c.grey, c.grey, 255}))
        << "flags " << c.flags << " luma " << int(c.luma);
  }
}

// Eight vertical bars, each 20 pixels wide, of the usual 75 % colour bars in each encoding.
TEST_F(VideoShader, ColourBarsMatchLibyuvAwayFromBarEdges) {
  // Pairs each flag combination with the libyuv constants for the same standard and range.
  struct Matrix {
    std::uint32_t flags;
    const libyuv::YuvConstants* constants;
    const char* name;
  } matrices[] = {{kBt601, &libyuv::kYuvI601Constants, "BT.601 video"},
                  {0, &libyuv::kYuvH709Constants, "BT.709 video"},
                  {kBt601 | kFull, &libyuv::kYuvJPEGConstants, "BT.601 full"},
                  {kFull, &libyuv::kYuvF709Constants, "BT.709 full"}};
  // (R, G, B) of white, yellow, cyan, green, magenta, red, blue, black at 75 %.
  const std::array<std::array<double, 3>, 8> bars = {{{.75, .75, .75},
                                                      {.75, .75, 0},
                                                      {0, .75, .75},
                                                      {0, .75, 0},
                                                      {.75, 0, .75},
                                                      {.75, 0, 0},
                                                      {0, 0, .75},
                                                      {0, 0, 0}}};
  // The even bar width gives each bar ten whole chroma columns, so no Cb/Cr pair is shared by two
  // colours.
  constexpr int kBarWidth = 20, kWidth = 160, kHeight = 8;
  for (const Matrix& m : matrices) {
    const bool full = m.flags & kFull;
    // The luma weights of red and blue; green takes the rest, 1 - kr - kb. The encoding and the
    // exact conversion further down both derive from these two numbers.
    const double kr = (m.flags & kBt601) ? 0.299 : 0.2126, kb = (m.flags & kBt601) ? 0.114 : 0.0722;
    Nv12Image image = Nv12Image::filled(kWidth, kHeight, 0, 0, 0);
    for (int bar = 0; bar < 8; ++bar) {
      const auto [r, g, b] = bars[std::size_t(bar)];
      // Yellow in BT.601 video range, for example: y = 0.886 * 0.75 = 0.6645, cb = -0.375 and cr =
      // 0.061, which become the codes 162, 44 and 142.
      const double y = kr * r + (1 - kr - kb) * g + kb * b;
      const double cb = (b - y) / (2 * (1 - kb)), cr = (r - y) / (2 * (1 - kr));
      // Clamping comes before the narrowing to eight bits, so a value outside 0..255 would
      // saturate instead of wrapping.
      const auto code = [](double v) { return std::uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); };
      // Full range spreads luma over 255 steps from 0, video range over 219 steps from 16. Chroma
      // is centred on 128 in both, with 255 or 224 steps.
      const std::uint8_t yc = full ? code(y * 255) : code(16 + y * 219);
      const std::uint8_t cbc = full ? code(128 + cb * 255) : code(128 + cb * 224);
      const std::uint8_t crc = full ? code(128 + cr * 255) : code(128 + cr * 224);
      for (int row = 0; row < kHeight; ++row)
        for (int x = bar * kBarWidth; x < (bar + 1) * kBarWidth; ++x)
          image.luma[std::size_t(row * kWidth + x)] = yc;
      for (int row = 0; row < image.chromaHeight(); ++row) {
        // Chroma columns are half as many as luma columns: bar 1 covers luma 20..39 and chroma
        // 10..19.
        for (int x = bar * kBarWidth / 2; x < (bar + 1) * kBarWidth / 2; ++x) {
          image.chroma[std::size_t(2 * (row * image.chromaWidth() + x))] = cbc;
          image.chroma[std::size_t(2 * (row * image.chromaWidth() + x)) + 1] = crc;
        }
      }
    }
    // What libyuv calls ARGB lies in memory as B, G, R, A, the same order as Picture, so want[0]
    // below is blue.
    std::vector<std::uint8_t> expected(std::size_t(kWidth * kHeight * 4));
    // The chroma stride equals kWidth because 80 pairs of two bytes make 160 bytes.
    ASSERT_EQ(libyuv::NV12ToARGBMatrix(image.luma.data(), kWidth, image.chroma.data(), kWidth,
                                       expected.data(), kWidth * 4, m.constants, kWidth, kHeight),
              0);
    const Picture out = drawNv12(image, uniforms(kWidth, kHeight, m.flags));
    // libyuv keeps its chroma weights in 8 bits and so caps the Cb-to-blue weight of BT.709
    // video range at 2.0 instead of 2.112: that one channel is checked against the exact
    // conversion only.
    const bool libyuvBlueCapped = m.constants == &libyuv::kYuvH709Constants;
    // Two pixels at each side of a bar are left out, since chroma sampled there may mix two
    // colours. Bar 1 is checked from x = 22 to 37.
    for (int bar = 0; bar < 8; ++bar) {
      for (int x = bar * kBarWidth + 2; x < (bar + 1) * kBarWidth - 2; ++x) {
        const Bgra got = out.at(x, kHeight / 2);
        const std::uint8_t* want = expected.data() + (std::size_t(kHeight / 2 * kWidth + x)) * 4;
        // The exact weight is 2 * (1 - 0.0722) * 255 / 224 = 2.112. Green and red are still
        // compared with libyuv for this matrix.
        if (!libyuvBlueCapped) {
          EXPECT_NEAR(got.b, want[0], 3) << m.name << " bar " << bar;
        }
        // The tolerance of 3 allows for libyuv's low-precision weights. The comparison with the
        // exact conversion below allows 1.
        EXPECT_NEAR(got.g, want[1], 3) << m.name << " bar " << bar;
        EXPECT_NEAR(got.r, want[2], 3) << m.name << " bar " << bar;
        // The exact conversion of the codes, in double precision.
        const double y = image.luma[std::size_t(kHeight / 2 * kWidth + x)];
        // Picture row 4 belongs to chroma row 2, which is kHeight / 4, and two neighbouring pixels
        // share the pair at x / 2.
        const std::uint8_t* c = image.chroma.data() + 2 * (kHeight / 4 * image.chromaWidth() + x / 2);
        // Starts from the stored codes, not from the original bar colours, so the rounding done
        // while encoding does not count as an error of the program.
        const double yn = full ? y / 255 : (y - 16) / 219, scale = full ? 1.0 / 255 : 1.0 / 224;
        const double cb = (c[0] - 128) * scale, cr = (c[1] - 128) * scale;
        // The inverse of the encoding above, in the order R, G, B. Red and blue undo the scaling
        // of cr and cb; green follows from solving the luma sum for g.
        const double exact[3] = {
            yn + 2 * (1 - kr) * cr,
            yn - 2 * kb * (1 - kb) / (1 - kr - kb) * cb - 2 * kr * (1 - kr) / (1 - kr - kb) * cr,
            yn + 2 * (1 - kb) * cb};
        const auto code = [](double v) { return std::lround(std::clamp(v, 0.0, 1.0) * 255); };
        EXPECT_NEAR(got.r, code(exact[0]), 1) << m.name << " bar " << bar;
        EXPECT_NEAR(got.g, code(exact[1]), 1) << m.name << " bar " << bar;
        EXPECT_NEAR(got.b, code(exact[2]), 1) << m.name << " bar " << bar;
        // EXPECT_NEAR carries on after a failure, so the test stops at the first bad pixel instead
        // of reporting hundreds.
        if (HasFailure()) return;
      }
    }
  }
}

// The fixed seed gives the same frame on each call. Luma stays within 16..235 and chroma within
// 16..240, the nominal video range.
Nv12Image noiseNv12(int width, int height) {
  std::mt19937 random(7);
  Nv12Image image = Nv12Image::filled(width, height, 0, 0, 0);
  for (auto& v : image.luma) v = std::uint8_t(16 + random() % 220);
  for (auto& v : image.chroma) v = std::uint8_t(16 + random() % 225);
  return image;
}

// Colour bytes cover the whole 0..255 range, while each fourth byte, alpha, is 255 so that an
// opaque output can equal the input byte for byte.
Picture noiseBgra(int width, int height) {
  std::mt19937 random(11);
  Picture image{width, height, std::vector<std::uint8_t>(std::size_t(width * height * 4))};
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = i % 4 == 3 ? 255 : std::uint8_t(random() % 256);
  return image;
}

// Checks the two ways of disabling sharpening separately, each with the other setting left on,
// against frames drawn at level 0.
TEST_F(VideoShader, SharpeningIsOffAtSharpnessZeroOrWithoutTheSwitch) {
  const Nv12Image frame = noiseNv12(12, 10);
  const Picture bgraFrame = noiseBgra(12, 10);
  const Picture plainNv12 = drawNv12(frame, uniforms(12, 10, kFull));
  const Picture plainBgra = drawBgra(bgraFrame, uniforms(12, 10, 0));
  // Without sharpening, a BGRA frame drawn at its own size must come out unchanged, so sampling
  // has to hit texel centres exactly.
  EXPECT_EQ(plainBgra.pixels, bgraFrame.pixels);

  // Level 1 turns the switch on, so the sharpness of 0 alone must disable the effect. The next
  // case keeps 0.95 and clears the switch.
  VideoUniforms zeroSharpness = uniforms(12, 10, kFull, 1);
  zeroSharpness.sharpness = 0;
  VideoUniforms switchedOff = uniforms(12, 10, kFull, 2);
  switchedOff.enableCas = 0;
  for (const VideoUniforms& u : {zeroSharpness, switchedOff}) {
    EXPECT_EQ(drawNv12(frame, u).pixels, plainNv12.pixels);
    EXPECT_EQ(drawBgra(bgraFrame, u).pixels, plainBgra.pixels);
  }
  // And on: the same noise does change.
  EXPECT_NE(drawNv12(frame, uniforms(12, 10, kFull, 2)).pixels, plainNv12.pixels);
  EXPECT_NE(drawBgra(bgraFrame, uniforms(12, 10, 0, 2)).pixels, plainBgra.pixels);
}

// Sharpening works on differences between a pixel and its neighbours, so a flat area has to keep
// its exact value at both levels.
TEST_F(VideoShader, FlatAreasAndPixelsBesidePureBlackAreNotSharpened) {
  for (int level : {1, 2}) {
    const Picture flat = drawNv12(Nv12Image::filled(6, 6, 140, 128, 128), uniforms(6, 6, kFull, level));
    EXPECT_EQ(flat.at(3, 3), (Bgra{140, 140, 140, 255}));
    // The fill sets alpha to 90 as well, yet 255 is expected: the program writes an opaque pixel
    // whatever the frame's alpha.
    const Picture flatBgra =
        drawBgra(Picture{6, 6, std::vector<std::uint8_t>(6 * 6 * 4, 90)}, uniforms(6, 6, 0, level));
    EXPECT_EQ(flatBgra.at(3, 3), (Bgra{90, 90, 90, 255}));

    // A bright pixel whose left neighbour is pure black keeps its value.
    Nv12Image edge = Nv12Image::filled(6, 6, 150, 128, 128);
    // This is the texel at x = 2, y = 3, directly left of the pixel checked at (3, 3).
    edge.luma[3 * 6 + 2] = 0;
    EXPECT_EQ(drawNv12(edge, uniforms(6, 6, kFull, level)).at(3, 3), (Bgra{150, 150, 150, 255}));
  }
}

// Pins exact results, so a change to the sharpening arithmetic or its rounding shows up here. The
// surroundings are uniform, which makes the centre depend on just two colours.
TEST_F(VideoShader, KnownSharpenedAnswersPerLevel) {
  // A 5 x 5 frame: 100 everywhere, 160 in the centre (full range, neutral chroma).
  Nv12Image spot = Nv12Image::filled(5, 5, 100, 128, 128);
  // The centre of the 5 x 5 frame is index 12, which is also the texel overwritten in the BGRA
  // picture below.
  spot.luma[2 * 5 + 2] = 160;
  // BGRA: neighbours (R 120, G 110, B 100), centre (R 200, G 90, B 60).
  Picture colour{5, 5, {}};
  // Bytes are appended as B, G, R, A, the reverse of the order in which the colours are named
  // above.
  for (int i = 0; i < 25; ++i) colour.pixels.insert(colour.pixels.end(), {100, 110, 120, 255});
  std::memcpy(colour.pixels.data() + 12 * 4, std::array<std::uint8_t, 4>{60, 90, 200, 255}.data(), 4);

  EXPECT_EQ(drawNv12(spot, uniforms(5, 5, kFull, 0)).at(2, 2), (Bgra{160, 160, 160, 255}));
  EXPECT_EQ(drawNv12(spot, uniforms(5, 5, kFull, 1)).at(2, 2), (Bgra{217, 217, 217, 255}));
  EXPECT_EQ(drawNv12(spot, uniforms(5, 5, kFull, 2)).at(2, 2), (Bgra{249, 249, 249, 255}));
  EXPECT_EQ(drawBgra(colour, uniforms(5, 5, 0, 0)).at(2, 2), (Bgra{60, 90, 200, 255}));
  // Each channel moves away from its neighbours: red 200 against 120 rises to 239, while green 90
  // against 110 and blue 60 against 100 fall to 64 and 22. At level 2 red and blue reach the ends
  // of the range.
  EXPECT_EQ(drawBgra(colour, uniforms(5, 5, 0, 1)).at(2, 2), (Bgra{22, 64, 239, 255}));
  EXPECT_EQ(drawBgra(colour, uniforms(5, 5, 0, 2)).at(2, 2), (Bgra{0, 43, 255, 255}));
}

// The red row and green column meet in one corner, so a flip, a mirror or a swap of axes changes
// at least one of the three corners checked.
TEST_F(VideoShader, TheFramesTopRowIsAtTheTopAndItsLeftColumnAtTheLeft) {
  Picture frame{4, 4, std::vector<std::uint8_t>(4 * 4 * 4, 0)};
  for (int x = 0; x < 4; ++x) frame.pixels[std::size_t(x * 4 + 2)] = 255;   // top row red
  // A row is 16 bytes, so y * 16 + 1 is the green byte of the first pixel in row y.
  for (int y = 0; y < 4; ++y) frame.pixels[std::size_t(y * 16 + 1)] = 255;  // left column green
  for (auto i = 3u; i < frame.pixels.size(); i += 4) frame.pixels[i] = 255;
  const Picture out = drawBgra(frame, uniforms(4, 4, 0));
  EXPECT_EQ(out.at(3, 0), (Bgra{0, 0, 255, 255}));
  EXPECT_EQ(out.at(0, 3), (Bgra{0, 255, 0, 255}));
  EXPECT_EQ(out.at(3, 3), (Bgra{0, 0, 0, 255}));
}

// A scaleX of 0.5 keeps the quad centred at half the width: of 8 columns, 2..5 show the white
// frame and the rest the opaque black clear colour.
TEST_F(VideoShader, AScaledQuadLeavesTheClearColourAroundIt) {
  VideoUniforms u = uniforms(8, 8, 0);
  u.scaleX = 0.5f;
  const Picture out = drawBgra(Picture{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 255)}, u);
  for (int x = 0; x < 8; ++x) {
    const int v = x >= 2 && x < 6 ? 255 : 0;
    EXPECT_EQ(out.at(x, 4), (Bgra{v, v, v, 255})) << "x " << x;
  }
}

// Every way of drawing the video program draws the same pixels: the texel forms straight into the
// target (where the processor has AVX2) with the widest vectors and at most eight lanes wide, the
// colour forms with the widest vectors, with four-lane
// vectors and one pixel at a time. Frames at the target's size (the common case), odd and narrow
// widths, frames scaled up and down and a quad narrower than the target; noise, hard edges and
// values beyond the video range, at every level, both formats, both ranges and both standards.
TEST_F(VideoShader, EveryWayOfDrawingGivesTheSamePixels) {
  std::string error;
  platform::GpuProgramSource colourOnly = player::videoShaderProgram();
  // Removing the texel forms from this copy of the program forces its pipelines onto the colour
  // forms. The fixture's own pipelines keep both.
  for (platform::GpuCpuFunction& function : colourOnly.cpuFunctions) function.fragmentTexels = nullptr;
  const auto general = device->newLibrary(colourOnly, error);
  ASSERT_NE(general, nullptr) << error;
  const auto vertex = general->newFunction(player::kVideoVertexFunction);
  const auto nv12General = device->newRenderPipelineState(
      {vertex, general->newFunction(player::kVideoFragmentNv12Function)}, error);
  const auto bgraGeneral = device->newRenderPipelineState(
      {vertex, general->newFunction(player::kVideoFragmentBgraFunction)}, error);
  ASSERT_NE(nv12General, nullptr);
  ASSERT_NE(bgraGeneral, nullptr);

  // One frame size with the target it is drawn into; different sizes make the program scale.
  struct Case {
    int width, height;              // the frame
    int targetWidth, targetHeight;  // what it is drawn into
    float scaleX;
  };
  // Widths such as 33, 15 and 321 do not divide by the lane counts, so the leftover pixels at a
  // row's end are tested too: 321 is 40 * 8 + 1.
  const Case cases[] = {
      {64, 36, 64, 36, 1.0f},  {33, 17, 33, 17, 1.0f},  {15, 9, 15, 9, 1.0f},   {321, 181, 321, 181, 1.0f},
      {80, 45, 161, 91, 1.0f}, {161, 91, 80, 45, 1.0f}, {96, 54, 96, 54, 0.5f}, {1920, 8, 1920, 8, 1.0f},
  };
  // One generator feeds all cases in turn, so runs are repeatable, but adding or reordering cases
  // changes the noise of those after them.
  std::mt19937 random(7);
  const auto fill = [&](std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Noise, with runs of black and white for hard edges and clamping.
      const std::uint32_t r = random();
      // The top byte picks the kind and the low byte the value: below 24 gives 0, above 232 gives
      // 255, so nearly a fifth of the bytes are extremes.
      bytes[i] = (r >> 24) < 24 ? 0 : (r >> 24) > 232 ? 255 : std::uint8_t(r);
    }
  };
  // The ASSERTs leave just this lambda at the first differing pixel, so the loop below has to
  // check HasFatalFailure() itself. The sizes are compared first because at() does not check its
  // coordinates.
  const auto compare = [](const Picture& got, const Picture& want, const std::string& what) {
    ASSERT_EQ(got.pixels.size(), want.pixels.size()) << what;
    for (int y = 0; y < want.height; ++y) {
      for (int x = 0; x < want.width; ++x) {
        ASSERT_EQ(got.at(x, y), want.at(x, y)) << what << " at (" << x << ", " << y << ")";
      }
    }
  };
  const std::pair<player::VideoShaderLanes, const char*> colourWays[] = {
      {player::VideoShaderLanes::widest, "widest"},
      {player::VideoShaderLanes::four, "four lanes"},
      {player::VideoShaderLanes::one, "one pixel"}};

  for (const Case& c : cases) {
    Nv12Image frame = Nv12Image::filled(c.width, c.height, 0, 0, 0);
    fill(frame.luma);
    fill(frame.chroma);
    Picture colour{c.width, c.height, std::vector<std::uint8_t>(std::size_t(c.width * c.height * 4))};
    fill(colour.pixels);
    // The textures are made once per case and shared by its twelve level and flag combinations,
    // since drawing leaves them unchanged.
    const auto y = texture(GpuPixelFormat::r8Unorm, c.width, c.height, frame.luma.data());
    const auto uv =
        texture(GpuPixelFormat::rg8Unorm, frame.chromaWidth(), frame.chromaHeight(), frame.chroma.data());
    const auto bgraTexture = texture(GpuPixelFormat::bgra8Unorm, c.width, c.height, colour.pixels.data());
    for (int level = 0; level < 3; ++level) {
      for (const std::uint32_t flags : {0u, kFull, kBt601, kFull | kBt601}) {
        // The uniforms describe the frame, not the target, so the texel step stays right when the
        // two sizes differ.
        VideoUniforms u = uniforms(c.width, c.height, flags, level);
        u.scaleX = c.scaleX;
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " into " +
                                 std::to_string(c.targetWidth) + "x" + std::to_string(c.targetHeight) +
                                 ", level " + std::to_string(level) + ", flags " + std::to_string(flags);
        // The lane choice is a setting of the player code rather than of a pipeline, so it has to
        // be set before each group of draws.
        player::setVideoShaderLanes(player::VideoShaderLanes::widest);
        // These two pictures, from the widest texel forms, are the reference for all comparisons
        // in this round.
        const Picture nv12Fast = draw(nv12, {y, uv}, u, c.targetWidth, c.targetHeight);
        const Picture bgraFast = draw(bgra, {bgraTexture}, u, c.targetWidth, c.targetHeight);
        // The texel form at most eight lanes wide, where the processor has wider ones.
        player::setVideoShaderLanes(player::VideoShaderLanes::eight);
        compare(draw(nv12, {y, uv}, u, c.targetWidth, c.targetHeight), nv12Fast,
                "NV12 " + what + ", eight lanes");
        for (const auto& [lanes, name] : colourWays) {
          player::setVideoShaderLanes(lanes);
          compare(draw(nv12General, {y, uv}, u, c.targetWidth, c.targetHeight), nv12Fast,
                  "NV12 " + what + ", " + name);
          // BGRA frames have no range or standard.
          if (flags == 0) {
            // One comparison per level is enough here, made in the round whose flags are 0.
            compare(draw(bgraGeneral, {bgraTexture}, u, c.targetWidth, c.targetHeight), bgraFast,
                    "BGRA " + what + ", " + name);
          }
        }
        // Restored before the early return, so that a mismatch does not leave later tests running
        // with one lane.
        player::setVideoShaderLanes(player::VideoShaderLanes::widest);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
