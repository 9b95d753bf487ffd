// The desktop's GPU: the video program on the OpenGL device (Mesa's llvmpipe, allowed only by the
// test's switch) draws what the CPU renderer draws, and which device the desktop chooses.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/player/video_shader_program.h"
#include "CorvelMacNative/platform/desktop/gl_gpu.h"
#include "CorvelMacNative/platform/standin/gpu_stand_in.h"
#include "testing/test_support/subprocess.h"

namespace {

using namespace platform;
using player::VideoUniforms;

constexpr std::uint32_t kFull = 1, kBt601 = 2;

// Software rendering even where the machine has a GPU: the test compares with llvmpipe.
const bool kSoftware = [] { return ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1) == 0; }();

// Picture-like bytes: a smooth ramp with grain, and a band of hard edges between flat stretches,
// where sharpening differs most.
std::vector<std::uint8_t> content(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    const int grain = int(random() % 33) - 16;
    bytes[i] = std::uint8_t(std::clamp(40 + int(i * 160 / size) + grain, 0, 255));
  }
  for (std::size_t i = 0; i < size / 4; ++i) bytes[i] = i % 64 < 32 ? 16 : 235;
  return bytes;
}

// One frame drawn by one device: a source of the given size and format (NV12 as two textures,
// either with their own storage or over one buffer as the player makes them), into a target of
// another size with the quad scaled down, so that the clear colour shows around it.
struct Frame {
  bool nv12 = true;
  bool overBuffer = false;
  int width = 97, height = 61;
  std::uint32_t flags = 0;
  int level = 0;
};

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

class Drawing {
 public:
  explicit Drawing(std::shared_ptr<GpuDevice> device) : device_(std::move(device)) {
    std::string error;
    auto library = device_->newLibrary(player::videoShaderProgram(), error);
    EXPECT_NE(library, nullptr) << error;
    if (!library) return;
    const auto vertex = library->newFunction(player::kVideoVertexFunction);
    nv12_ = device_->newRenderPipelineState(
        {vertex, library->newFunction(player::kVideoFragmentNv12Function)}, error);
    EXPECT_NE(nv12_, nullptr) << error;
    bgra_ = device_->newRenderPipelineState(
        {vertex, library->newFunction(player::kVideoFragmentBgraFunction)}, error);
    EXPECT_NE(bgra_, nullptr) << error;
    queue_ = device_->newCommandQueue();
  }

  Picture draw(const Frame& frame) {
    const auto width = std::size_t(frame.width), height = std::size_t(frame.height);
    const auto chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    std::vector<std::shared_ptr<GpuTexture>> textures;
    if (frame.nv12 && frame.overBuffer) {
      // Luma rows and chroma rows 128 bytes apart, the chroma after the luma, in memory the
      // buffer keeps alive.
      const std::size_t stride = 128, chromaOffset = stride * height;
      auto memory =
          std::make_shared<std::vector<std::uint8_t>>(content(chromaOffset + stride * chromaHeight, 7));
      auto buffer = device_->newBufferNoCopy(memory->data(), memory->size(), memory);
      textures.push_back(buffer->newTexture({GpuPixelFormat::r8Unorm, frame.width, frame.height}, 0, stride));
      textures.push_back(buffer->newTexture(
          {GpuPixelFormat::rg8Unorm, std::int64_t(chromaWidth), std::int64_t(chromaHeight)}, chromaOffset,
          stride));
    } else if (frame.nv12) {
      textures.push_back(texture(GpuPixelFormat::r8Unorm, width, height, content(width * height, 1)));
      textures.push_back(texture(GpuPixelFormat::rg8Unorm, chromaWidth, chromaHeight,
                                 content(chromaWidth * chromaHeight * 2, 2)));
    } else {
      textures.push_back(texture(GpuPixelFormat::bgra8Unorm, width, height, content(width * height * 4, 3)));
    }
    for (const auto& t : textures) EXPECT_NE(t, nullptr);

    VideoUniforms u;
    u.scaleX = 0.875f;
    u.scaleY = 0.75f;
    u.invWidth = 1.0f / float(frame.width);
    u.invHeight = 1.0f / float(frame.height);
    u.sharpness = frame.level == 1 ? 0.55f : frame.level == 2 ? 0.95f : 0.0f;
    u.enableCas = frame.level == 0 ? 0 : 1;
    u.colorFlags = frame.flags;

    Picture picture{frame.width + 23, frame.height + 19, {}};
    auto target = device_->newTexture({GpuPixelFormat::bgra8Unorm, picture.width, picture.height, 1,
                                       GpuStorageMode::shared, gpuTextureUsage::renderTarget});
    auto commands = queue_->commandBuffer();
    GpuRenderPassDescriptor pass;
    pass.colorTexture = target;
    pass.loadAction = GpuLoadAction::clear;
    pass.clearColor = {0.25, 0.5, 0.75, 1};
    auto encoder = commands->renderCommandEncoder(pass);
    encoder->setRenderPipelineState(frame.nv12 ? nv12_ : bgra_);
    encoder->setVertexBytes(&u, sizeof u, 0);
    encoder->setFragmentBytes(&u, sizeof u, 0);
    for (std::size_t i = 0; i < textures.size(); ++i) encoder->setFragmentTexture(textures[i], int(i));
    encoder->drawPrimitives(GpuPrimitiveType::triangleStrip, 0, 4);
    encoder->endEncoding();
    bool completed = false;
    commands->addCompletedHandler([&completed] { completed = true; });
    commands->commit();
    commands->waitUntilCompleted();
    EXPECT_TRUE(completed);
    picture.pixels.resize(std::size_t(picture.width * picture.height * 4));
    target->getBytes(picture.pixels.data(), std::size_t(picture.width * 4),
                     {0, 0, picture.width, picture.height}, 0);
    return picture;
  }

 private:
  std::shared_ptr<GpuTexture> texture(GpuPixelFormat format, std::size_t width, std::size_t height,
                                      const std::vector<std::uint8_t>& bytes) {
    auto t = device_->newTexture({format, std::int64_t(width), std::int64_t(height)});
    t->replaceRegion({0, 0, std::int64_t(width), std::int64_t(height)}, 0, bytes.data(),
                     width * std::size_t(gpuBytesPerPixel(format)));
    return t;
  }

  std::shared_ptr<GpuDevice> device_;
  std::shared_ptr<GpuCommandQueue> queue_;
  std::shared_ptr<GpuRenderPipelineState> nv12_, bgra_;
};

TEST(GlGpu, TheVideoProgramDrawsWhatTheCpuRendererDraws) {
  ASSERT_TRUE(kSoftware);
  std::string why;
  auto gl = desktop::makeGlDevice({.allowSoftwareRenderer = true}, &why);
  if (!gl) GTEST_SKIP() << "no OpenGL context here: " << why;
  EXPECT_NE(gl->name().find("llvmpipe"), std::string::npos) << gl->name();
  StandInGpu cpu(true);
  Drawing onGl(gl), onCpu(cpu.defaultDevice());

  struct Case {
    const char* name;
    Frame frame;
  };
  std::vector<Case> cases;
  for (int level : {0, 1, 2}) {
    cases.push_back({"NV12 BT.709 video range", {true, false, 97, 61, 0, level}});
    cases.push_back({"NV12 BT.601 full range", {true, false, 97, 61, kFull | kBt601, level}});
    cases.push_back({"NV12 over a buffer, BT.709 full range", {true, true, 97, 61, kFull, level}});
    cases.push_back({"BGRA", {false, false, 97, 61, 0, level}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", sharpening level " + std::to_string(c.frame.level));
    const Picture expected = onCpu.draw(c.frame), drawn = onGl.draw(c.frame);
    ASSERT_EQ(drawn.pixels.size(), expected.pixels.size());
    int worst = 0;
    std::size_t worstAt = 0;
    for (std::size_t i = 0; i < drawn.pixels.size(); ++i) {
      const int difference = std::abs(int(drawn.pixels[i]) - int(expected.pixels[i]));
      if (difference > worst) worst = difference, worstAt = i;
    }
    EXPECT_LE(worst, 2) << "at pixel " << worstAt / 4 % std::size_t(drawn.width) << ", "
                        << worstAt / 4 / std::size_t(drawn.width) << " channel " << worstAt % 4;
  }
}

// Which device the desktop takes: OpenGL only on a hardware renderer, else the CPU renderer.
// The case without any EGL vendor runs in a fresh process of this test, since the EGL loader
// reads its vendors once per process.
TEST(GlGpu, TheCpuRendererIsChosenWithoutAHardwareContext) {
  if (std::getenv("CORVEL_TEST_NO_EGL_VENDOR")) {
    std::string why;
    EXPECT_EQ(desktop::makeGlDevice({.allowSoftwareRenderer = true}, &why), nullptr);
    EXPECT_FALSE(why.empty());
    desktop::DesktopGpu gpu({.allowSoftwareRenderer = true});
    EXPECT_FALSE(gpu.usesGl());
    ASSERT_NE(gpu.defaultDevice(), nullptr);
    EXPECT_EQ(gpu.defaultDevice()->name(), "Tessavane CPU renderer");
    return;
  }
  test_support::SubprocessOptions options;
  options.environment = {{"CORVEL_TEST_NO_EGL_VENDOR", "1"},
                         {"__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/egl_vendor.json"}};
  const auto child = test_support::runSubprocess(
      "/proc/self/exe", {"--gtest_filter=GlGpu.TheCpuRendererIsChosenWithoutAHardwareContext"}, options);
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;

  // A software renderer is a context, but not one the desktop takes.
  ASSERT_TRUE(kSoftware);
  std::string why;
  if (!desktop::makeGlDevice({.allowSoftwareRenderer = true}, &why))
    GTEST_SKIP() << "no OpenGL here: " << why;
  EXPECT_EQ(desktop::makeGlDevice({}, &why), nullptr);
  EXPECT_NE(why.find("software"), std::string::npos) << why;
  desktop::DesktopGpu gpu;
  EXPECT_FALSE(gpu.usesGl());
  EXPECT_EQ(gpu.defaultDevice()->name(), "Tessavane CPU renderer");
  EXPECT_NE(gpu.makeLayer(), nullptr);
}

}  // namespace
