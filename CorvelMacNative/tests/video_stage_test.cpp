// The player's video stage over the region, drawn by the stand-in GPU: zero copy and the copy
// path, texture reuse, aspect fit, sharpness and visibility, back-pressure, reset, remapping,
// failure paths, the pins every path ends, and the picture a person would see.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "CorvelMacNative/daemon/player/metal_video_stage_view.h"
#include "CorvelMacNative/daemon/player/video_shader_program.h"
#include "CorvelMacNative/platform/api/drawing/image_file.h"
#include "CorvelMacNative/platform/api/drawing/png_writer.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/standin/gpu_stand_in.h"
#include "common/video_region/region.h"
#include "common/video_region/writer.h"
#include "testing/test_support/font_leak_suppressions.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using namespace std::chrono_literals;
using namespace platform;
using player::MetalVideoStageView;
using player::VideoUniforms;
using video_region::AcquiredVideoFrame;
using video_region::CorvelVideoShmRegion;
using video_region::PinnedVideoFrame;
using namespace video_region_test;

// One sample in video range codes. The single-colour publishNv12 repeats y for every luma byte and
// the cb, cr pair for every block of two by two pixels, so {235, 128, 128} is a white frame that
// reaches the screen as 255.
struct Yuv {
  std::uint8_t y, cb, cr;
};

// A region of its own, a stage drawing it on a stand-in GPU, time that moves only when a test
// moves it.
class VideoStage : public ::testing::Test {
 public:
  // The region is mapped first so that it exists under the test's name before RawRegion opens that
  // name. No view is made here: `view` stays null until a test calls stage(), which leaves room to
  // set up the device beforehand.
  void SetUp() override {
    ASSERT_NE(region->mapIfNeeded(), nullptr);
    rawRegion.emplace(name.name());
    ASSERT_TRUE(raw().ok());
  }

  const RawRegion& raw() const { return *rawRegion; }

  // Some tests end with command buffers still held. They must be released before the wait, since a
  // held buffer never completes, and both steps run here while the view, the region and the clock
  // still exist.
  void TearDown() override {
    if (gpu.device()) {
      gpu.device()->releaseCommandBuffers();
      gpu.device()->waitUntilIdle();
    }
  }

  StandInGpuDevice& device() { return *gpu.device(); }

  // The view, made after the test has set up the device; `size` in points at scale 1.
  MetalVideoStageView& stage(Size size = {64, 36}) {
    // Each call replaces the view, so a test that loops over cases starts every case with empty
    // caches and full in-flight counts, while the device and its counters carry on from the case
    // before.
    view = std::make_shared<MetalVideoStageView>(Rect{0, 0, size.width, size.height}, gpu, clock);
    return *view;
  }

  // Publishes an NV12 frame whose pixels all have one colour, or the given planes, and pins it.
  PinnedVideoFrame publishNv12(int width, int height, std::vector<std::uint8_t> luma,
                               std::vector<std::uint8_t> chroma, std::uint32_t flags = 0) {
    video_region::SourceFrame frame;
    frame.pixelFormat = video_region::kPixelFormatNv12;
    frame.colorFlags = flags;
    frame.width = std::uint64_t(width);
    frame.height = std::uint64_t(height);
    frame.image = {luma.data(), std::uint64_t(width)};
    // A chroma row holds whole Cb/Cr pairs, so an odd width is rounded up: 1281 pixels need 641
    // pairs, which is 1282 bytes.
    frame.chroma = {chroma.data(), std::uint64_t((width + 1) / 2 * 2)};
    EXPECT_TRUE(video_region::publishFrame(region->mapIfNeeded(), frame, 3, video_region::wallClockMs()));
    return acquire();
  }
  PinnedVideoFrame publishNv12(int width, int height, Yuv colour, std::uint32_t flags = 0) {
    std::vector<std::uint8_t> chroma;
    // One pair per block of two by two pixels, with both sides rounded up: 64 x 36 gives 32 * 18 =
    // 576 pairs, or 1152 bytes.
    for (int i = 0; i < (width + 1) / 2 * ((height + 1) / 2); ++i)
      chroma.insert(chroma.end(), {colour.cb, colour.cr});
    return publishNv12(width, height, std::vector<std::uint8_t>(std::size_t(width * height), colour.y),
                       chroma, flags);
  }
  PinnedVideoFrame publishBgra(int width, int height, const std::vector<std::uint8_t>& pixels) {
    region->publishBgra({pixels.data(), width, height, std::int64_t(width) * 4}, 1);
    return acquire();
  }

  // The newest frame with one pin.
  PinnedVideoFrame acquire() {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. On failure the test is marked failed and the caller gets an empty pin.
    std::optional<PinnedVideoFrame> frame = region->pinLatestFrame(0, true, false);
    EXPECT_TRUE(frame.has_value());
    return frame ? std::move(*frame) : PinnedVideoFrame();
  }

  // A frame record over slot `slot` with any geometry, for the texture cache; drawn, it pins nothing.
  AcquiredVideoFrame crafted(int slot, std::int64_t width, std::int64_t height, std::int64_t bytesPerRow,
                             std::int64_t uvOffset, std::int64_t uvStride) {
    // Nothing is published, so the picture is whatever the slot happens to hold and callers look
    // only at textures and geometry. The address comes from mapIfNeeded() on each call, so a
    // record made after the region was closed and mapped again points into the new mapping.
    AcquiredVideoFrame f;
    f.slot = slot;
    f.pixelFormat = video_region::kPixelFormatNv12;
    f.width = width, f.height = height, f.bytesPerRow = bytesPerRow, f.uvOffset = uvOffset,
    f.uvStride = uvStride;
    f.slotOffset = std::int64_t(video_region::slotOffset(slot));
    f.slotAddress = region->mapIfNeeded() + f.slotOffset;
    return f;
  }

  // The mask has one bit per slot, so slot 2 is tested with mask value 4. Two pins of one slot
  // look the same as one, which is why expectOnePinEnded counts pins by ending them in turn.
  bool pinned(int slot) const { return (raw().u32(offset::readerPinMask) >> slot) & 1; }

  // Runs `path`, which hands `frame` to the stage, while the test holds a second pin of the same
  // slot, and checks that the stage ended its pin and only that: the slot is still pinned once the
  // GPU is done, and free after the test's own pin goes.
  void expectOnePinEnded(const PinnedVideoFrame& frame, const std::function<void()>& path) {
    // Read before `path` runs, because `path` usually moves from the very object `frame` refers
    // to. The frame must also be the newest one published, or the second pin would land on another
    // slot and the check below would stop the test.
    const int slot = frame->slot;
    std::optional<PinnedVideoFrame> second = region->pinLatestFrame(0, true, false);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ((*second)->slot, slot);
    path();
    // A frame drawn without a copy keeps its pin until its command buffer completes, so held
    // buffers are let go and finished before the mask is read. Without a device there is nothing
    // to wait for.
    if (gpu.device()) {
      gpu.device()->releaseCommandBuffers();
      gpu.device()->waitUntilIdle();
    }
    EXPECT_TRUE(pinned(slot)) << "the path ended both pins";
    second.reset();
    EXPECT_FALSE(pinned(slot)) << "the path ended no pin";
  }

  VideoUniforms lastUniforms() const {
    // The uniforms travel as plain bytes with the draw call, so they are copied out of the last
    // recorded draw, and only when their size matches the struct. Call it after a successful draw;
    // it needs a device.
    const auto draws = gpu.device()->draws();
    VideoUniforms u;
    if (!draws.empty() && draws.back().vertexBytes.size() == sizeof u)
      std::memcpy(&u, draws.back().vertexBytes.data(), sizeof u);
    return u;
  }

  // Resets the stage on another thread while time passes until it returns.
  void resetWhileTimePasses() {
    // The reset waits on the virtual clock, which stands still unless a test moves it, so it needs
    // a thread of its own. Each round waits 1 ms of real time and adds 10 ms of virtual time, so a
    // wait of 250 ms ends after about 25 rounds.
    auto reset = std::async(std::launch::async, [&] { view->resetStage(region); });
    while (reset.wait_for(1ms) != std::future_status::ready) clock.advance(10ms);
    reset.get();
  }

  // Draws and waits for the GPU.
  bool draw(PinnedVideoFrame frame) {
    // Use this only while command buffers are not held: the wait below needs the new buffer to
    // complete. Tests that hold buffers call view->drawFrame directly.
    const bool drawn = view->drawFrame(std::move(frame), region);
    device().waitUntilIdle();
    return drawn;
  }
  bool draw(const AcquiredVideoFrame& record) { return draw(PinnedVideoFrame(record)); }

  // The order of these members matters. The name is set before anything maps a region, and the
  // clock precedes the queue and the view that refer to it. Destruction runs backwards, so the
  // view goes first, while its device, clock and region still exist.
  ScopedRegionName name;
  VirtualClock clock;
  MainQueue queue{clock};
  Application app{queue, {Display{1, "Main", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1}}};
  StandInGpu gpu{true};
  std::shared_ptr<CorvelVideoShmRegion> region = std::make_shared<CorvelVideoShmRegion>();
  std::optional<RawRegion> rawRegion;
  std::shared_ptr<MetalVideoStageView> view;
};

// Worked out: (126 - 16) * 255 / 219 is about 128.1, and chroma of 128 adds no colour, so red,
// green and blue all come out as 128.
constexpr Yuv kGrey{126, 128, 128};  // BT.709 video range: 128 grey

TEST_F(VideoStage, AlignedNv12IsDrawnFromSharedMemoryAndStaysPinnedUntilItsCommandBufferCompletes) {
  for (GpuPixelFormat f : {GpuPixelFormat::r8Unorm, GpuPixelFormat::rg8Unorm, GpuPixelFormat::bgra8Unorm})
    device().setMinimumLinearTextureAlignment(f, 64);
  stage();
  PinnedVideoFrame pin = publishNv12(1920, 1080, kGrey);
  // A copy of the record, because the pin is moved into the stage below while the offsets are
  // still needed to check where each texture starts.
  const AcquiredVideoFrame frame = *pin;
  device().holdCommandBuffers();
  expectOnePinEnded(pin, [&] { ASSERT_TRUE(view->drawFrame(std::move(pin), region)); });
  EXPECT_EQ(device().counts().texturesOverBuffers, 2);
  EXPECT_EQ(device().counts().ownTextures, 0);
  const auto textures = device().draws().back().textures;
  ASSERT_EQ(textures.size(), 2u);
  EXPECT_EQ(textures[0].offset, std::size_t(frame.slotOffset));
  EXPECT_EQ(textures[1].offset, std::size_t(frame.slotOffset + frame.uvOffset));
  const auto shown = view->metalLayer().displayedContents();
  ASSERT_NE(shown, nullptr);
  // The drawable is 64 x 36 with four bytes per pixel in BGRA order, so this is the green byte of
  // the centre pixel, column 32 of row 18.
  EXPECT_EQ(shown->row(18)[4 * 32 + 1], 128);
  EXPECT_EQ(view->cachedVideoWidth(), 1920);
  EXPECT_EQ(view->cachedVideoHeight(), 1080);
}

TEST_F(VideoStage, UnalignedNv12IsCopiedAndUnpinnedBeforeDrawFrameReturns) {
  device().setMinimumLinearTextureAlignment(GpuPixelFormat::r8Unorm, 256);  // 1920 is not a multiple
  stage();
  EXPECT_EQ(view->minAlignR8(), 256);
  PinnedVideoFrame frame = publishNv12(1920, 1080, kGrey);
  const int slot = frame->slot;
  // With the buffer held the GPU cannot have finished, so a slot that is already free after
  // drawFrame was unpinned by the call itself and not by the completion of the buffer.
  device().holdCommandBuffers();
  ASSERT_TRUE(view->drawFrame(std::move(frame), region));
  EXPECT_FALSE(pinned(slot));
  device().releaseCommandBuffers();
  device().waitUntilIdle();
  EXPECT_EQ(device().counts().texturesOverBuffers, 0);
  EXPECT_EQ(device().counts().ownTextures, 2);
  EXPECT_EQ(view->metalLayer().displayedContents()->row(18)[4 * 32 + 1], 128);
}

// The view keeps the larger of 16 and what the device asks for: 4 and 1 both become 16, while 32
// stays 32.
TEST_F(VideoStage, AlignmentsAreRaisedToSixteen) {
  device().setMinimumLinearTextureAlignment(GpuPixelFormat::r8Unorm, 4);
  device().setMinimumLinearTextureAlignment(GpuPixelFormat::rg8Unorm, 1);
  device().setMinimumLinearTextureAlignment(GpuPixelFormat::bgra8Unorm, 32);
  stage();
  EXPECT_EQ(view->minAlignR8(), 16);
  EXPECT_EQ(view->minAlignRG8(), 16);
  EXPECT_EQ(view->minAlignBgra(), 32);
}

TEST_F(VideoStage, SlotTexturesAreReusedUntilTheGeometryChanges) {
  stage();
  const auto base = crafted(1, 640, 360, 640, 640 * 360, 640);
  ASSERT_TRUE(draw(base));
  const auto first = view->slotCache(1).yTexture;
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(draw(base));
  EXPECT_EQ(view->slotCache(1).yTexture, first) << "same geometry";

  // Each case is compared with the base geometry. The row with 704 bytes per row moves uvOffset as
  // well, since 360 longer luma rows end later and would otherwise run into the chroma plane.
  struct Change {
    const char* what;
    AcquiredVideoFrame frame;
  } changes[] = {{"width", crafted(1, 576, 360, 640, 640 * 360, 640)},
                 {"bytes per row", crafted(1, 640, 360, 704, 704 * 360, 640)},
                 {"uvOffset", crafted(1, 640, 360, 640, 640 * 368, 640)},
                 {"uvStride", crafted(1, 640, 360, 640, 640 * 360, 704)}};
  for (const Change& c : changes) {
    // Drawing the base frame again puts its geometry back into slot 1, so each case is measured
    // against the base and not against the case before it.
    ASSERT_TRUE(draw(base));
    const auto before = view->slotCache(1).yTexture;
    ASSERT_TRUE(draw(c.frame)) << c.what;
    EXPECT_NE(view->slotCache(1).yTexture, before) << c.what;
    EXPECT_EQ(view->slotCache(1).uvStride, c.frame.uvStride) << c.what;
  }
}

TEST_F(VideoStage, ChromaTexturesRoundOddSizesUp) {
  stage();
  // Half of 1281 columns is rounded up to 641, and below half of a single row is rounded up to 1.
  // Rounding down would lose the last chroma column in the first frame and leave a texture of no
  // height in the second.
  ASSERT_TRUE(draw(crafted(0, 1281, 720, 1344, 1344 * 720, 1344)));
  auto uv = StandInGpuDevice::describe(*view->slotCache(0).uvTexture);
  EXPECT_EQ(uv.width, 641);
  EXPECT_EQ(uv.height, 360);
  ASSERT_TRUE(draw(crafted(2, 64, 1, 64, 64, 64)));
  uv = StandInGpuDevice::describe(*view->slotCache(2).uvTexture);
  EXPECT_EQ(uv.width, 32);
  EXPECT_EQ(uv.height, 1);
}

TEST_F(VideoStage, FramesKeepTheirAspectWithBlackBars) {
  stage({160, 90});  // a 16:9 drawable
  // The side that would overflow stays at 1 and the other shrinks by the ratio of the aspects. 64
  // x 48 is 4:3, so scaleX is (4/3) / (16/9) = 0.75; 84 x 36 is wider than the drawable, so scaleY
  // is (16/9) / (7/3), about 0.76.
  struct Case {
    int width, height;
    float scaleX, scaleY;
  } cases[] = {{64, 48, 0.75f, 1.0f}, {64, 36, 1.0f, 1.0f}, {84, 36, 1.0f, (160.0f / 90) / (84.0f / 36)}};
  for (const Case& c : cases) {
    ASSERT_TRUE(draw(publishNv12(c.width, c.height, {235, 128, 128})));
    const VideoUniforms u = lastUniforms();
    EXPECT_FLOAT_EQ(u.scaleX, c.scaleX) << c.width << "x" << c.height;
    EXPECT_FLOAT_EQ(u.scaleY, c.scaleY) << c.width << "x" << c.height;
    EXPECT_FLOAT_EQ(u.invWidth, 1.0f / float(c.width));
    EXPECT_FLOAT_EQ(u.invHeight, 1.0f / float(c.height));
  }
  ASSERT_TRUE(draw(publishNv12(64, 48, {235, 128, 128})));
  const auto shown = view->metalLayer().displayedContents();
  ASSERT_EQ(shown->width, 160);
  // At a scale of 0.75 the picture is 120 of the 160 columns wide, from 20 up to 140. Columns 5
  // and 154 therefore lie in the bars and column 80 in the picture, which reaches the top edge.
  const auto green = [&](int x, int y) { return int(shown->row(y)[4 * x + 1]); };
  EXPECT_EQ(green(5, 45), 0) << "left bar";
  EXPECT_EQ(green(154, 45), 0) << "right bar";
  EXPECT_EQ(green(80, 45), 255) << "picture";
  EXPECT_EQ(green(80, 2), 255) << "no bar above";
}

TEST_F(VideoStage, SharpnessIsClampedAndOnlyAChangeAsksForARedraw) {
  stage();
  int redraws = 0;
  view->onNeedsRedraw = [&] { ++redraws; };
  const auto drawnSharpness = [&] {
    EXPECT_TRUE(draw(publishNv12(64, 36, kGrey)));
    const VideoUniforms u = lastUniforms();
    return std::pair{u.sharpness, u.enableCas};
  };
  EXPECT_EQ(drawnSharpness(), (std::pair{0.55f, 1u})) << "level 1 from the start";
  // The level is clamped before it is compared and stored: 7 becomes 2, so asking for 2 afterwards
  // changes nothing and no redraw follows. In the same way -3 becomes 0, which also turns
  // enableCas off.
  view->setSharpnessLevel(7);
  EXPECT_EQ(redraws, 1);
  EXPECT_EQ(drawnSharpness(), (std::pair{0.95f, 1u}));
  view->setSharpnessLevel(2);
  EXPECT_EQ(redraws, 1) << "the same level again";
  view->setSharpnessLevel(-3);
  EXPECT_EQ(redraws, 2);
  EXPECT_EQ(drawnSharpness(), (std::pair{0.0f, 0u}));
}

TEST_F(VideoStage, AHiddenWindowDropsFramesAndShowingItAsksForOneRedraw) {
  stage();
  int redraws = 0;
  view->onNeedsRedraw = [&] { ++redraws; };
  view->setWindowVisible(false);
  EXPECT_EQ(redraws, 0);
  PinnedVideoFrame frame = publishNv12(64, 36, kGrey);
  expectOnePinEnded(frame, [&] { EXPECT_FALSE(view->drawFrame(std::move(frame), region)); });
  EXPECT_EQ(device().counts().committed, 0);
  view->setWindowVisible(true);
  // The second call changes nothing, so it must not ask for another redraw. Hiding asks for none
  // either, as a hidden window has nothing to show.
  view->setWindowVisible(true);
  EXPECT_EQ(redraws, 1);
  EXPECT_TRUE(draw(publishNv12(64, 36, kGrey)));
}

TEST_F(VideoStage, TwoCommandBuffersInFlightMakeTheNextFrameFailAfter32Ms) {
  stage();
  device().holdCommandBuffers();
  ASSERT_TRUE(view->drawFrame(publishNv12(64, 36, kGrey), region));
  ASSERT_TRUE(view->drawFrame(publishNv12(64, 36, kGrey), region));
  PinnedVideoFrame third = publishNv12(64, 36, kGrey);
  expectOnePinEnded(third, [&] {
    // drawFrame blocks until a buffer completes or the clock passes its limit, so it runs on
    // another thread while this one moves the time.
    auto result = std::async(std::launch::async, [&] { return view->drawFrame(std::move(third), region); });
    // The wait reads the virtual clock: 31 ms are not enough, 32 ms are.
    for (int i = 0; i < 31; ++i) clock.advance(1ms);
    // The real 50 ms give the other thread a chance to return too early. If it began to wait only
    // after some of the 31 steps, its limit lies later, and the loop below keeps moving the clock
    // until it gives up, so a slow start does not fail the test.
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    while (result.wait_for(1ms) != std::future_status::ready) clock.advance(1ms);
    EXPECT_FALSE(result.get());
    EXPECT_EQ(device().counts().committed, 2);
  });
}

TEST_F(VideoStage, ResetPast250MsLeavesTwoInFlightOnceTheBufferCompletes) {
  stage();
  ASSERT_TRUE(draw(publishNv12(64, 36, kGrey)));
  EXPECT_EQ(device().counts().buffers, 1);
  device().holdCommandBuffers();
  ASSERT_TRUE(view->drawFrame(publishNv12(64, 36, kGrey), region));
  EXPECT_NE(raw().u32(offset::readerPinMask), 0u);

  resetWhileTimePasses();
  EXPECT_EQ(view->cachedVideoWidth(), 0);
  EXPECT_EQ(view->cachedVideoHeight(), 0);
  // The pin is gone although the buffer that used the slot is still held: the reset clears the
  // mask and its time itself and does not leave that to the completion.
  EXPECT_EQ(raw().u32(offset::readerPinMask), 0u);
  EXPECT_EQ(raw().i64(offset::pinMaskTimeMs), 0);

  // Once the running buffer completes, exactly two may be in flight again.
  device().releaseCommandBuffers();
  device().waitUntilIdle();
  device().holdCommandBuffers();
  // Both calls must find a free place at once, because nobody moves the clock here. Had the late
  // completion given back one place too many, the third frame below would be drawn instead of
  // timing out.
  EXPECT_TRUE(view->drawFrame(publishNv12(64, 36, kGrey), region));
  EXPECT_TRUE(view->drawFrame(publishNv12(64, 36, kGrey), region));
  auto third =
      std::async(std::launch::async, [&] { return view->drawFrame(publishNv12(64, 36, kGrey), region); });
  while (third.wait_for(1ms) != std::future_status::ready) clock.advance(1ms);
  EXPECT_FALSE(third.get());
  EXPECT_EQ(device().counts().buffers, 2) << "the first frame after the reset made a new region buffer";
}

TEST_F(VideoStage, ANewBaseAddressEmptiesTheCachesBeforeAnyTextureIsMade) {
  stage();
  const auto frame = crafted(0, 64, 36, 64, 64 * 36, 64);
  ASSERT_TRUE(draw(frame));
  const auto firstBuffer = StandInGpuDevice::describe(*view->slotCache(0).yTexture).buffer;
  std::uint8_t* const firstBase = region->mapIfNeeded();
  region->close(0);  // the stage's buffer keeps the old mapping, so the new one lies elsewhere
  std::uint8_t* const secondBase = region->mapIfNeeded();
  ASSERT_NE(secondBase, firstBase);
  // The geometry equals the first frame's, so only the base address differs. A cache that compared
  // geometry alone would hand back the texture over the old mapping.
  ASSERT_TRUE(draw(crafted(0, 64, 36, 64, 64 * 36, 64)));
  const auto info = StandInGpuDevice::describe(*view->slotCache(0).yTexture);
  EXPECT_NE(info.buffer, firstBuffer);
  EXPECT_EQ(device().counts().buffers, 2);
  EXPECT_EQ(device().draws().back().textures[0].buffer, info.buffer);
}

TEST_F(VideoStage, AHeldCommandBufferStillReadsMappedMemoryAfterTheRegionUnmaps) {
  stage();
  device().holdCommandBuffers();
  ASSERT_TRUE(view->drawFrame(publishNv12(64, 36, {235, 128, 128}), region));
  resetWhileTimePasses();  // gives up on the running buffer and lets go of the region buffer
  region->close(0);        // the region's own reference to the mapping goes
  region.reset();
  device().releaseCommandBuffers();
  device().waitUntilIdle();
  // White, (235 - 16) * 255 / 219 = 255, can only come from the old mapping, since the buffer was
  // still held when the region closed. The stage's buffer and textures have to keep that memory
  // mapped until the GPU is done.
  EXPECT_EQ(view->metalLayer().displayedContents()->row(18)[4 * 32 + 1], 255);
}

TEST_F(VideoStage, FailurePathsDropTheFrameAndEndItsPin) {
  struct Case {
    const char* what;
    // Runs before stage() for settings the view must meet from the start; `after` is for the
    // layer, which exists only once the view does. A null function is skipped.
    std::function<void(VideoStage&)> before;  // before the view is made
    std::function<void(VideoStage&)> after;   // after
  } cases[] = {
      {"failed compile", [](VideoStage& t) { t.device().setCompileFails(true); }, nullptr},
      {"no drawable, zero copy", nullptr,
       [](VideoStage& t) { static_cast<StandInGpuLayer&>(t.view->metalLayer()).setNextDrawableFails(true); }},
      {"no drawable, copy path",
       [](VideoStage& t) { t.device().setMinimumLinearTextureAlignment(GpuPixelFormat::r8Unorm, 256); },
       [](VideoStage& t) { static_cast<StandInGpuLayer&>(t.view->metalLayer()).setNextDrawableFails(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The device outlives the cases, so what an earlier case changed is put back first. Rows of 64
    // bytes fit an alignment of 16 and take the path without a copy; at 256 they do not and are
    // copied.
    gpu.device()->setCompileFails(false);
    gpu.device()->setMinimumLinearTextureAlignment(GpuPixelFormat::r8Unorm, 16);
    if (c.before) c.before(*this);
    stage();
    if (c.after) c.after(*this);
    for (int i = 0; i < 3; ++i) {  // more than two: every failure gave its semaphore count back
      PinnedVideoFrame frame = publishNv12(64, 36, kGrey);
      expectOnePinEnded(frame, [&] { EXPECT_FALSE(view->drawFrame(std::move(frame), region)); });
    }
    // The cached size is set only by a frame that was really drawn, so after nothing but failures
    // it is still 0.
    EXPECT_EQ(view->cachedVideoWidth(), 0);
  }
}

TEST(VideoStageWithoutDevice, EveryFrameIsDroppedWithItsPinEnded) {
  ScopedRegionName name;
  VirtualClock clock;
  MainQueue queue{clock};
  Application app{queue, {Display{1, "Main", {0, 0, 800, 600}, {0, 0, 800, 600}, 2}}};
  StandInGpu gpu{false};
  auto region = std::make_shared<CorvelVideoShmRegion>();
  std::vector<std::uint8_t> pixels(16 * 8 * 4, 200);
  region->publishBgra({pixels.data(), 16, 8, 64}, 1);
  MetalVideoStageView view({0, 0, 100, 50}, gpu, clock);
  // Without a device to ask, the view falls back to an alignment of 256.
  EXPECT_EQ(view.minAlignR8(), 256);
  EXPECT_EQ(view.minAlignBgra(), 256);
  EXPECT_EQ(view.metalLayer().contentsScale, 2) << "the main screen's scale without a window";
  std::optional<PinnedVideoFrame> frame = region->pinLatestFrame(0, false, false);
  ASSERT_TRUE(frame.has_value());
  EXPECT_FALSE(view.drawFrame(std::move(*frame), region));
  EXPECT_EQ(RawRegion(name.name()).u32(offset::readerPinMask), 0u);
}

// The scene is read once per process, so the test runs itself again under a scene without a GPU
// device and checks there that the stage has none and drops every frame with its pin ended.
TEST(VideoStageWithoutDevice, TheScenesGpuDeviceFalseLeavesTheStageWithoutOne) {
  const char* scene = std::getenv("CORVEL_PLATFORM_SCENE");
  if (scene == nullptr || *scene == '\0') {
    test_support::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // child process finds the whole file.
    std::ofstream(folder.file("scene.json")) << R"({"gpu": {"device": false}})";
    const auto result = test_support::runSubprocess(
        std::filesystem::read_symlink("/proc/self/exe").string(),
        {"--gtest_filter=VideoStageWithoutDevice.TheScenesGpuDeviceFalseLeavesTheStageWithoutOne"},
        {{"CORVEL_PLATFORM_SCENE", folder.file("scene.json")}});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The status alone is not enough: a filter that matches no test, for instance after a rename,
    // also exits with 0. The text shows that the child really ran this one test.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
    return;
  }
  ScopedRegionName name;
  VirtualClock clock;
  MainQueue queue{clock};
  Application app{queue, {Display{1, "Main", {0, 0, 800, 600}, {0, 0, 800, 600}, 1}}};
  StandInGpu gpu;  // as the scene says
  EXPECT_EQ(gpu.defaultDevice(), nullptr);
  auto region = std::make_shared<CorvelVideoShmRegion>();
  std::vector<std::uint8_t> pixels(16 * 8 * 4, 200);
  region->publishBgra({pixels.data(), 16, 8, 64}, 1);
  MetalVideoStageView view({0, 0, 100, 50}, gpu, clock);
  EXPECT_EQ(view.minAlignR8(), 256);
  std::optional<PinnedVideoFrame> frame = region->pinLatestFrame(0, true, false);
  ASSERT_TRUE(frame.has_value());
  EXPECT_FALSE(view.drawFrame(std::move(*frame), region));
  EXPECT_EQ(RawRegion(name.name()).u32(offset::readerPinMask), 0u);
}

TEST_F(VideoStage, ARefusedRingTextureDropsTheCopiedFrameAndTheRingRecovers) {
  device().setMinimumLinearTextureAlignment(GpuPixelFormat::r8Unorm, 256);
  device().setMinimumLinearTextureAlignment(GpuPixelFormat::bgra8Unorm, 4096);  // rows of 256 bytes miss it
  stage();
  const std::vector<std::uint8_t> white(64 * 36 * 4, 255);
  struct Case {
    const char* what;
    std::function<PinnedVideoFrame()> publish;
  } cases[] = {
      {"NV12", [&] { return publishNv12(64, 36, kGrey); }},
      {"BGRA", [&] { return publishBgra(64, 36, white); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device().setRefusesOwnTextures(true);
    // The device's counters add up over both cases, so the count from before the refusals is what
    // the later one is compared with.
    const int committed = device().counts().committed;
    for (int i = 0; i < 3; ++i) {  // more than two: every failure gave its semaphore count back
      PinnedVideoFrame frame = c.publish();
      expectOnePinEnded(frame, [&] { EXPECT_FALSE(view->drawFrame(std::move(frame), region)); });
    }
    EXPECT_EQ(device().counts().committed, committed);
    device().setRefusesOwnTextures(false);
    EXPECT_TRUE(draw(c.publish())) << "the ring makes the textures it could not make before";
  }
}

TEST_F(VideoStage, ARefusedBufferSendsEveryFrameDownTheCopyPath) {
  device().setRefusesNoCopyBuffers(true);
  stage();
  PinnedVideoFrame frame = publishNv12(64, 36, kGrey);
  const int slot = frame->slot;
  device().holdCommandBuffers();
  ASSERT_TRUE(view->drawFrame(std::move(frame), region));
  EXPECT_FALSE(pinned(slot)) << "copied, so unpinned at once";
  device().releaseCommandBuffers();
  device().waitUntilIdle();
  // The device would accept the buffer now, yet the view remembers the refusal and goes on
  // copying, so the buffer count stays at 0.
  device().setRefusesNoCopyBuffers(false);
  ASSERT_TRUE(draw(publishNv12(64, 36, kGrey)));
  EXPECT_EQ(device().counts().buffers, 0) << "no second attempt";
  EXPECT_EQ(device().counts().texturesOverBuffers, 0);
}

TEST_F(VideoStage, TheDrawableFollowsTheViewSizeAndTheWindowScale) {
  Window window(app, {100, 100, 320, 180}, style::titled);
  stage({320, 180});
  int redraws = 0;
  view->onNeedsRedraw = [&] { ++redraws; };
  window.setContentView(view);
  EXPECT_EQ(redraws, 0) << "scale 1 on the window's screen and the view's size";
  app.setScreens({Display{1, "Main", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 2}});
  EXPECT_EQ(redraws, 1);
  EXPECT_EQ(view->metalLayer().contentsScale, 2);
  ASSERT_TRUE(draw(publishNv12(64, 36, kGrey)));
  EXPECT_EQ(view->metalLayer().drawableSize(), (Size{640, 360}));
  // At scale 2 the size is 200.5 x 101 pixels, and the drawable gets whole pixels, 201 x 101.
  // Width and height change together in one layout pass, so only one more redraw is asked for.
  view->setFrameSize({100.25, 50.5});
  view->layoutSubtreeIfNeeded();
  EXPECT_EQ(redraws, 2);
  ASSERT_TRUE(draw(publishNv12(64, 36, kGrey)));
  EXPECT_EQ(view->metalLayer().drawableSize(), (Size{201, 101}));
}

// Colour bars as a person would see them: the player's window rendered to a PNG.
struct Bar {
  const char* name;
  int r, g, b;
};
constexpr Bar kBars[] = {{"white", 191, 191, 191}, {"yellow", 191, 191, 0},  {"cyan", 0, 191, 191},
                         {"green", 0, 191, 0},     {"magenta", 191, 0, 191}, {"red", 191, 0, 0},
                         {"blue", 0, 0, 191},      {"black", 0, 0, 0}};

// Samples the middle of each eighth, away from the edges where neighbouring bars blend: at a width
// of 480 the first bar is read at x = 30 and the last at x = 450. Bitmap pixels are in BGRA order,
// so red is byte 2.
void expectBars(const Bitmap& image, int left, int top, int width, int height, int tolerance) {
  for (int bar = 0; bar < 8; ++bar) {
    const int x = left + width * (2 * bar + 1) / 16;
    const int y = top + height / 2;
    const std::uint8_t* p = image.row(y) + 4 * x;
    EXPECT_NEAR(p[2], kBars[bar].r, tolerance) << kBars[bar].name;
    EXPECT_NEAR(p[1], kBars[bar].g, tolerance) << kBars[bar].name;
    EXPECT_NEAR(p[0], kBars[bar].b, tolerance) << kBars[bar].name;
  }
}

TEST_F(VideoStage, ColourBarsShowInTheWindowPicture) {
  // Borderless: no title text, whose font machinery is not the subject here.
  Window window(app, {100, 100, 480, 270}, style::borderless);
  stage({480, 270});
  window.setContentView(view);
  // Sharpening changes pixels near edges, so it is turned off to compare plain colours.
  view->setSharpnessLevel(0);

  // NV12, BT.709 video range, 640 x 360 (16:9, so no bars beside it).
  constexpr int kW = 640, kH = 360;
  std::vector<std::uint8_t> luma(kW * kH), chroma(kW * kH / 2);
  for (int bar = 0; bar < 8; ++bar) {
    const double r = kBars[bar].r / 255.0, g = kBars[bar].g / 255.0, b = kBars[bar].b / 255.0;
    // BT.709 weights, then the 8-bit video range codes. For yellow, r = g = 0.749 and b = 0, so y
    // is 0.695 and the codes are yc 168, cb 44 and cr 136.
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const auto code = [](double v) { return std::uint8_t(std::lround(v)); };
    const std::uint8_t yc = code(16 + 219 * y), cb = code(128 + 224 * (b - y) / 1.8556),
                       cr = code(128 + 224 * (r - y) / 1.5748);
    for (int row = 0; row < kH; ++row)
      for (int x = bar * kW / 8; x < (bar + 1) * kW / 8; ++x) luma[std::size_t(row * kW + x)] = yc;
    for (int row = 0; row < kH / 2; ++row) {
      // Here x counts Cb/Cr pairs, each covering two luma columns: the first bar takes pairs 0 to
      // 39, which are columns 0 to 79. A row of 320 pairs is again 640 bytes, hence the stride of
      // kW.
      for (int x = bar * kW / 16; x < (bar + 1) * kW / 16; ++x) {
        chroma[std::size_t(row * kW + 2 * x)] = cb;
        chroma[std::size_t(row * kW + 2 * x + 1)] = cr;
      }
    }
  }
  ASSERT_TRUE(draw(publishNv12(kW, kH, luma, chroma)));
  const std::string nv12Png = CORVEL_BINARY_DIR "/video_stage_nv12_bars.png";
  auto picture = renderWindow(window);
  ASSERT_TRUE(picture.has_value());
  ASSERT_TRUE(writePngFile(picture->view(), nv12Png));
  auto read = readImageFile(nv12Png);
  ASSERT_TRUE(read.has_value());
  // The tolerance of 3 leaves room for rounding to 8-bit codes and back. The BGRA picture below is
  // not converted, so 1 is enough there.
  expectBars(*read, 0, 0, 480, 270, 3);

  // BGRA, 4:3 (320 x 240) in the same window: bars fill the middle three quarters.
  std::vector<std::uint8_t> bgra(320 * 240 * 4);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      const Bar& bar = kBars[x * 8 / 320];
      std::uint8_t* p = bgra.data() + (y * 320 + x) * 4;
      p[0] = std::uint8_t(bar.b), p[1] = std::uint8_t(bar.g), p[2] = std::uint8_t(bar.r), p[3] = 255;
    }
  }
  ASSERT_TRUE(draw(publishBgra(320, 240, bgra)));
  const std::string bgraPng = CORVEL_BINARY_DIR "/video_stage_bgra_bars.png";
  picture = renderWindow(window);
  ASSERT_TRUE(writePngFile(picture->view(), bgraPng));
  read = readImageFile(bgraPng);
  ASSERT_TRUE(read.has_value());
  // 240 rows grow to 270, a factor of 1.125, so 320 columns become 360 and (480 - 360) / 2 = 60
  // remain on each side.
  expectBars(*read, 60, 0, 360, 270, 1);
  // Column 20 of the middle row lies inside the left bar, which covers columns 0 to 59. The bytes
  // are unsigned, so a sum of 0 means all three colours are 0.
  const std::uint8_t* leftBar = read->row(135) + 4 * 20;
  EXPECT_EQ(leftBar[0] + leftBar[1] + leftBar[2], 0) << "black bar beside a 4:3 picture";
}

}  // namespace
