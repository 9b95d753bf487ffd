/*
 * Draws video frames from a shared memory region into a GPU layer, scaled to fit and optionally
 * sharpened. drawFrame takes a count of the in-flight semaphore, gets textures either directly
 * over the region's memory or by copying into a ring, and passes them to encode. After a commit,
 * the completion handler ends the frame's pin and gives the count back. Size, visibility and
 * sharpness are set on the main thread and read by drawFrame under stateLock_. resetStage waits
 * for running GPU work before it drops the textures and releases the slots.
 */
#include "CorvelMacNative/daemon/player/metal_video_stage_view.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorvelMacNative/daemon/player/video_shader_program.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "common/video_region/format.h"

namespace player {

using namespace std::chrono_literals;
using platform::GpuPixelFormat;

namespace {

// Alignment floor for textures over the region buffer, and the value used without a device.
constexpr int64_t kAlignmentFloor = 16;
constexpr int64_t kAlignmentWithoutDevice = 256;
constexpr int64_t kMaxInFlight = 2;
// How long drawFrame waits for a free in-flight count before it gives up the frame.
constexpr auto kFrameWait = 32ms;
// Applies to each count separately, so resetStage can wait up to 500 ms when two command buffers
// are stuck.
constexpr auto kDrainWait = 250ms;

// Size of a chroma plane, which has one sample for two luma samples. Odd sizes round up so that
// the last column or row keeps its chroma: 1081 gives 541. The lower limit of 1 avoids a texture
// of size zero.
int64_t half(int64_t n) { return std::max<int64_t>((n + 1) / 2, 1); }

// An alignment of 0 or less gives false, which also keeps the remainder from dividing by zero. The
// value 0 counts as a multiple, so a slot at the start of the region passes.
bool multipleOf(int64_t value, int64_t alignment) { return alignment > 0 && value % alignment == 0; }

platform::GpuTextureDescriptor sampledTexture(GpuPixelFormat format, int64_t width, int64_t height) {
  return {format, width, height, 1, platform::GpuStorageMode::shared, platform::gpuTextureUsage::shaderRead};
}

}  // namespace

// Builds the view even when there is no device or the shaders fail. The queue or the pipelines
// then stay null, and drawFrame refuses frames on that ground, so the rest of the view still
// works.
MetalVideoStageView::MetalVideoStageView(const platform::Rect& frame, platform::GpuSystem& gpu,
                                         platform::Clock& clock)
    : View(frame, gpu.makeLayer()),
      layer_(std::static_pointer_cast<platform::GpuLayer>(layerPointer())),
      clock_(clock),
      inFlightSemaphore_(std::make_shared<platform::Semaphore>(kMaxInFlight, clock)) {
  CORVEL_ASSERT_MAIN_THREAD();
  device_ = gpu.defaultDevice();
  if (device_) {
    commandQueue_ = device_->newCommandQueue();
    // The device's own minimum is raised to the floor: a reported 4 becomes 16, a reported 256
    // stays 256. zeroCopyTextures checks offsets and strides against these values.
    minAlignR8_ = std::max(device_->minimumLinearTextureAlignment(GpuPixelFormat::r8Unorm), kAlignmentFloor);
    minAlignRG8_ =
        std::max(device_->minimumLinearTextureAlignment(GpuPixelFormat::rg8Unorm), kAlignmentFloor);
    minAlignBgra_ =
        std::max(device_->minimumLinearTextureAlignment(GpuPixelFormat::bgra8Unorm), kAlignmentFloor);
  } else {
    minAlignR8_ = minAlignRG8_ = minAlignBgra_ = kAlignmentWithoutDevice;
  }

  // The layer is only ever filled by the GPU: the view never draws into it.
  wantsLayer = true;
  layer().contentDrawer = nullptr;

  if (device_) {
    std::string error;
    if (const auto library = device_->newLibrary(videoShaderProgram(), error)) {
      const auto vertex = library->newFunction(kVideoVertexFunction);
      const auto nv12 = library->newFunction(kVideoFragmentNv12Function);
      const auto bgra = library->newFunction(kVideoFragmentBgraFunction);
      if (vertex && nv12 && bgra) {
        // The two pipelines are made independently. If one fails, frames of the other format can
        // still be drawn, since drawFrame checks the pipeline that the frame needs.
        nv12Pipeline_ = device_->newRenderPipelineState({vertex, nv12, GpuPixelFormat::bgra8Unorm}, error);
        bgraPipeline_ = device_->newRenderPipelineState({vertex, bgra, GpuPixelFormat::bgra8Unorm}, error);
      }
    }
    layer_->device = device_;
    layer_->pixelFormat = GpuPixelFormat::bgra8Unorm;
    layer_->framebufferOnly = true;
    layer_->opaque = true;
    layer_->displaySyncEnabled = true;
    layer_->maximumDrawableCount = 3;
    layer_->backgroundColor = platform::Color{0, 0, 0, 1};
    layer_->sRgbColorSpace = true;
  }
  updateDrawableSize();
}

void MetalVideoStageView::layout() {
  View::layout();
  updateDrawableSize();
}

void MetalVideoStageView::viewDidMoveToWindow() {
  View::viewDidMoveToWindow();
  updateDrawableSize();
}

void MetalVideoStageView::viewDidChangeBackingProperties() {
  View::viewDidChangeBackingProperties();
  updateDrawableSize();
}

// Works out the drawable size in pixels and records it; the layer itself is resized later by
// encode. The scale comes from the window, else from the main screen, else it is 2. Bounds of
// 640.25 by 360 at scale 2 give 1281 by 720. Empty bounds give 1 by 1, which keeps the size valid
// for drawFrame.
void MetalVideoStageView::updateDrawableSize() {
  CORVEL_ASSERT_MAIN_THREAD();
  double scale = 2;
  if (platform::Window* w = window()) {
    scale = w->backingScaleFactor();
  } else if (platform::Application* application = platform::Application::current()) {
    if (const auto main = application->mainScreen()) scale = main->scale;
  }
  const platform::Rect b = bounds();
  const platform::Size pixels{std::max(std::round(scale * b.width), 1.0),
                              std::max(std::round(scale * b.height), 1.0)};
  if (layer_->contentsScale != scale) layer_->contentsScale = scale;
  bool changed = false;
  {
    std::lock_guard lock(stateLock_);
    if (pixels != desiredDrawableSize_) {
      desiredDrawableSize_ = pixels;
      changed = true;
    }
  }
  // The callback runs after the lock is released, so it may itself call code that takes
  // stateLock_, such as drawFrame.
  if (changed && onNeedsRedraw) onNeedsRedraw();
}

void MetalVideoStageView::setSharpnessLevel(int64_t level) {
  CORVEL_ASSERT_MAIN_THREAD();
  // Values outside the range move to its nearest end, so 5 becomes 2 and -1 becomes 0. The
  // comparison below uses the clamped level, so going from 2 to 5 asks for no redraw.
  const int64_t clamped = std::clamp<int64_t>(level, 0, 2);
  {
    std::lock_guard lock(stateLock_);
    if (clamped == currentSharpnessLevel_) return;
    currentSharpnessLevel_ = clamped;
  }
  if (onNeedsRedraw) onNeedsRedraw();
}

void MetalVideoStageView::setWindowVisible(bool visible) {
  CORVEL_ASSERT_MAIN_THREAD();
  {
    std::lock_guard lock(stateLock_);
    if (visible == isWindowVisibleFlag_) return;
    isWindowVisibleFlag_ = visible;
  }
  // Hiding asks for no redraw because drawFrame refuses frames while the window is not visible.
  if (visible && onNeedsRedraw) onNeedsRedraw();
}

int64_t MetalVideoStageView::cachedVideoWidth() const {
  std::lock_guard lock(stateLock_);
  return cachedVideoWidth_;
}

int64_t MetalVideoStageView::cachedVideoHeight() const {
  std::lock_guard lock(stateLock_);
  return cachedVideoHeight_;
}

// Returns true once a command buffer has been committed, not when the frame is on screen. The pin
// is taken by value, so an early return ends it together with the parameter.
bool MetalVideoStageView::drawFrame(video_region::PinnedVideoFrame pinned, const Region& region) {
  if (!region) return false;
  const video_region::AcquiredVideoFrame& frame = *pinned;
  bool visible;
  int64_t level;
  platform::Size desired;
  {
    // The values are copied in one go so that they belong together, and the lock is gone before
    // the waits below, which would otherwise block the setters on the main thread.
    std::lock_guard lock(stateLock_);
    visible = isWindowVisibleFlag_;
    level = currentSharpnessLevel_;
    desired = desiredDrawableSize_;
  }
  const bool nv12 = frame.pixelFormat == video_region::kPixelFormatNv12;
  const auto& pipeline = nv12 ? nv12Pipeline_ : bgraPipeline_;
  // These refusals come before the semaphore wait, so there is no count to give back.
  if (!visible || !commandQueue_ || desired.width < 1 || desired.height < 1 || !pipeline) return false;
  // From here on, one count is held and must be returned exactly once: below when copying fails,
  // by encode when it fails, or by the completion handler after a commit.
  if (!inFlightSemaphore_->waitUntil(clock_.deadlineAfter(kFrameWait))) return false;

  FrameTextures textures;
  bool zeroCopy = false;
  // A missing buffer or a frame layout that the device cannot read in place leaves zeroCopy false,
  // and the frame is copied instead.
  if (const auto buffer = regionBuffer(*region)) zeroCopy = zeroCopyTextures(frame, *buffer, textures);
  if (!zeroCopy) {
    const bool copied = copyTextures(frame, textures);
    // The GPU reads only the ring textures from here on.
    pinned.release();
    if (!copied) {
      inFlightSemaphore_->signal();
      return false;
    }
  }
  return encode(std::move(pinned), textures, level, desired);
}

// Makes textures that read the slot's memory directly and keeps them per slot for later frames of
// the same layout. Returning false is no error for the caller, which then copies. The pin must
// last until the GPU has finished, because the pixels are not duplicated.
bool MetalVideoStageView::zeroCopyTextures(const video_region::AcquiredVideoFrame& frame,
                                           platform::GpuBuffer& buffer, FrameTextures& out) {
  // The mask keeps the index within four entries: slots 0 to 3 map to themselves, and 5 would map
  // to 1.
  SlotTextureCache& cache = slotCaches_[size_t(frame.slot & 3)];
  const auto offset = size_t(frame.slotOffset);
  if (frame.pixelFormat == video_region::kPixelFormatNv12) {
    // Textures over a buffer need aligned offsets and strides. With an alignment of 16, a stride
    // of 1920 passes, but 1928 leaves a remainder of 8 and sends the frame to the copy path. The
    // chroma plane is checked at its absolute position in the region, not relative to the slot.
    if (!multipleOf(frame.bytesPerRow, minAlignR8_) || !multipleOf(frame.slotOffset, minAlignR8_) ||
        !multipleOf(frame.slotOffset + frame.uvOffset, minAlignRG8_) ||
        !multipleOf(frame.uvStride, minAlignRG8_)) {
      return false;
    }
    // The slot offset is not compared, so reuse relies on a slot keeping its offset for as long as
    // the mapping stays the same.
    const bool reusable = cache.pixelFormat == video_region::kPixelFormatNv12 && cache.yTexture &&
                          cache.uvTexture && cache.width == frame.width && cache.height == frame.height &&
                          cache.bytesPerRow == frame.bytesPerRow && cache.uvOffset == frame.uvOffset &&
                          cache.uvStride == frame.uvStride;
    if (!reusable) {
      SlotTextureCache entry;
      entry.width = frame.width;
      entry.height = frame.height;
      entry.bytesPerRow = frame.bytesPerRow;
      entry.uvOffset = frame.uvOffset;
      entry.uvStride = frame.uvStride;
      entry.pixelFormat = video_region::kPixelFormatNv12;
      entry.yTexture = buffer.newTexture(sampledTexture(GpuPixelFormat::r8Unorm, frame.width, frame.height),
                                         offset, size_t(frame.bytesPerRow));
      entry.uvTexture =
          buffer.newTexture(sampledTexture(GpuPixelFormat::rg8Unorm, half(frame.width), half(frame.height)),
                            offset + size_t(frame.uvOffset), size_t(frame.uvStride));
      cache = std::move(entry);
    }
    // A failed creation leaves a null texture in the cache, which does not count as reusable, so
    // the next frame for this entry tries again.
    if (!cache.yTexture || !cache.uvTexture) return false;
    out = {cache.yTexture, cache.uvTexture};
    return true;
  }

  if (!multipleOf(frame.bytesPerRow, minAlignBgra_) || !multipleOf(frame.slotOffset, minAlignBgra_))
    return false;
  const bool reusable = cache.pixelFormat == int32_t(frame.pixelFormat) && cache.bgraTexture &&
                        cache.width == frame.width && cache.height == frame.height &&
                        cache.bytesPerRow == frame.bytesPerRow;
  if (!reusable) {
    // The chroma geometry of an earlier NV12 entry stays; BGRA entries never compare it.
    cache.width = frame.width;
    cache.height = frame.height;
    cache.bytesPerRow = frame.bytesPerRow;
    cache.pixelFormat = int32_t(frame.pixelFormat);
    cache.yTexture.reset();
    cache.uvTexture.reset();
    cache.bgraTexture =
        buffer.newTexture(sampledTexture(GpuPixelFormat::bgra8Unorm, frame.width, frame.height), offset,
                          size_t(frame.bytesPerRow));
  }
  if (!cache.bgraTexture) return false;
  out = {cache.bgraTexture, nullptr};
  return true;
}

// Writes the pixels into ring textures with the CPU. Once this returns, the slot's memory is no
// longer needed and the caller can end the pin.
bool MetalVideoStageView::copyTextures(const video_region::AcquiredVideoFrame& frame, FrameTextures& out) {
  const bool nv12 = frame.pixelFormat == video_region::kPixelFormatNv12;
  out = nextFallbackTextures(frame.width, frame.height, nv12);
  if (nv12) {
    if (!out.first || !out.second) return false;
    out.first->replaceRegion({0, 0, frame.width, frame.height}, 0, frame.slotAddress,
                             size_t(frame.bytesPerRow));
    out.second->replaceRegion({0, 0, half(frame.width), half(frame.height)}, 0,
                              frame.slotAddress + frame.uvOffset, size_t(frame.uvStride));
    return true;
  }
  if (!out.first) return false;
  out.first->replaceRegion({0, 0, frame.width, frame.height}, 0, frame.slotAddress,
                           size_t(frame.bytesPerRow));
  return true;
}

// Hands out the ring's textures in turn, so a texture is not rewritten until the index has come
// round. Textures are created on first use, and one that could not be created is tried again on
// its next turn. A new frame size drops the whole ring; a change of format does not, as the
// formats have separate arrays under a shared index.
MetalVideoStageView::FrameTextures MetalVideoStageView::nextFallbackTextures(int64_t width, int64_t height,
                                                                             bool nv12) {
  if (!device_) return {};
  if (width != fallbackWidth_ || height != fallbackHeight_) {
    resetRings();
    fallbackWidth_ = width;
    fallbackHeight_ = height;
  }
  const int64_t i = fallbackIndex_;
  fallbackIndex_ = (i + 1) % kRingSize;
  const size_t at = size_t(i % kRingSize);
  if (nv12) {
    if (!fallbackRingY_[at])
      fallbackRingY_[at] = device_->newTexture(sampledTexture(GpuPixelFormat::r8Unorm, width, height));
    if (!fallbackRingUv_[at])
      fallbackRingUv_[at] =
          device_->newTexture(sampledTexture(GpuPixelFormat::rg8Unorm, half(width), half(height)));
    return {fallbackRingY_[at], fallbackRingUv_[at]};
  }
  if (!fallbackRingBgra_[at])
    fallbackRingBgra_[at] = device_->newTexture(sampledTexture(GpuPixelFormat::bgra8Unorm, width, height));
  return {fallbackRingBgra_[at], nullptr};
}

// Expects the caller to hold one in-flight count and takes over returning it. It also takes over
// the pin, which is moved into the completion handler on success.
bool MetalVideoStageView::encode(video_region::PinnedVideoFrame pinned, const FrameTextures& textures,
                                 int64_t level, platform::Size desired) {
  const video_region::AcquiredVideoFrame& frame = *pinned;
  // A failure ends the pin of a zero-copy frame as `pinned` goes.
  const auto fail = [&] {
    inFlightSemaphore_->signal();
    return false;
  };
  // The new size must be set before nextDrawable so that the drawable obtained below already has
  // it.
  if (desired != appliedDrawableSize_) {
    layer_->setDrawableSize(desired);
    appliedDrawableSize_ = desired;
  }
  const auto drawable = layer_->nextDrawable();
  if (!drawable) return fail();
  const auto commandBuffer = commandQueue_->commandBuffer();
  if (!commandBuffer) return fail();
  platform::GpuRenderPassDescriptor pass;
  pass.colorTexture = drawable->texture();
  pass.loadAction = platform::GpuLoadAction::clear;
  pass.clearColor = {0, 0, 0, 1};
  pass.storeAction = platform::GpuStoreAction::store;
  const auto encoder = commandBuffer->renderCommandEncoder(pass);
  if (!encoder) return fail();

  VideoUniforms uniforms;
  const float videoAspect = float(frame.width) / float(frame.height);
  const float drawableAspect = float(std::max<int64_t>(drawable->texture()->width(), 1)) /
                               float(std::max<int64_t>(drawable->texture()->height(), 1));
  // Fits the picture into the drawable without distortion by shrinking one axis. A 1440 by 1080
  // video in a 1920 by 1080 drawable has aspects 1.333 and 1.778, so scaleX is 0.75 and scaleY is
  // 1. The area left over keeps the black clear color. Equal aspects take the second branch, with
  // both scales at 1.
  if (videoAspect < drawableAspect) {
    uniforms.scaleX = videoAspect / drawableAspect;
    uniforms.scaleY = 1;
  } else {
    uniforms.scaleX = 1;
    uniforms.scaleY = drawableAspect / videoAspect;
  }
  uniforms.invWidth = 1.0f / float(frame.width);
  uniforms.invHeight = 1.0f / float(frame.height);
  // Level 0 gives strength 0 and also switches the sharpening flag below off.
  uniforms.sharpness = level == 1 ? 0.55f : level == 2 ? 0.95f : 0.0f;
  uniforms.enableCas = level == 1 || level == 2 ? 1 : 0;
  uniforms.colorFlags = frame.colorFlags;
  uniforms.pad0 = 0;

  const bool nv12 = frame.pixelFormat == video_region::kPixelFormatNv12;
  encoder->setRenderPipelineState(nv12 ? nv12Pipeline_ : bgraPipeline_);
  encoder->setVertexBytes(&uniforms, sizeof uniforms, 0);
  encoder->setFragmentBytes(&uniforms, sizeof uniforms, 0);
  encoder->setFragmentTexture(textures.first, 0);
  if (nv12) encoder->setFragmentTexture(textures.second, 1);
  encoder->drawPrimitives(platform::GpuPrimitiveType::triangleStrip, 0, 4);
  encoder->endEncoding();

  // The frame is reached through the pin, which is moved into the handler below, so the size is
  // copied out first.
  const int64_t width = frame.width, height = frame.height;
  // The handler holds the pin (a zero-copy frame's; a copied frame's has ended) and the
  // semaphore: it may run after this view is gone.
  commandBuffer->addCompletedHandler(
      [pin = std::make_shared<video_region::PinnedVideoFrame>(std::move(pinned)),
       semaphore = inFlightSemaphore_] {
        // The pin ends before the count returns. resetStage relies on this order: when it has
        // obtained a count, the frame belonging to it no longer holds its slot.
        pin->release();
        semaphore->signal();
      });
  commandBuffer->presentDrawable(drawable);
  commandBuffer->commit();

  // The cached size is published after the commit, so a frame that failed to draw leaves the
  // previous values in place.
  std::lock_guard lock(stateLock_);
  cachedVideoWidth_ = width;
  cachedVideoHeight_ = height;
  return true;
}

// Wraps the whole region in one GPU buffer and keeps it while the mapping's address stays the
// same. A null result sends the frame to the copy path.
std::shared_ptr<platform::GpuBuffer> MetalVideoStageView::regionBuffer(
    video_region::CorvelVideoShmRegion& region) {
  if (!device_ || shmZeroCopyUnsupported_) return nullptr;
  const std::shared_ptr<uint8_t> mapping = region.sharedMapping();
  if (!mapping) return nullptr;
  if (mapping.get() == shmBasePtr_ && shmBuffer_) return shmBuffer_;
  // Textures over the old buffer must not serve frames of the new mapping.
  resetSlotCaches();
  shmBasePtr_ = mapping.get();
  auto buffer = device_->newBufferNoCopy(mapping.get(), size_t(video_region::kRegionSize), mapping);
  if (!buffer) {
    // One failure turns zero-copy off for the lifetime of this view: resetStage does not clear the
    // flag, so later frames are copied without another attempt.
    shmZeroCopyUnsupported_ = true;
    shmBuffer_.reset();
    return nullptr;
  }
  shmBuffer_ = std::move(buffer);
  return shmBuffer_;
}

void MetalVideoStageView::resetSlotCaches() { slotCaches_.fill(SlotTextureCache{}); }

void MetalVideoStageView::resetRings() {
  fallbackRingY_.fill(nullptr);
  fallbackRingUv_.fill(nullptr);
  fallbackRingBgra_.fill(nullptr);
}

// Returns the stage to its state before the first frame. The order matters: GPU work is waited for
// first, then textures and the buffer are dropped, and the slots are released last, when completed
// work no longer reads them.
void MetalVideoStageView::resetStage(const Region& region) {
  // A wait that times out belongs to a command buffer still running; its handler gives the
  // count back later, so the count returns to 2 once all work has completed.
  int taken = 0;
  for (int i = 0; i < kMaxInFlight; ++i) {
    if (inFlightSemaphore_->waitUntil(clock_.deadlineAfter(kDrainWait))) ++taken;
  }
  // Gives back only what was taken. If one wait succeeds and the other times out, one count
  // returns here and the second comes from the handler; signalling twice would let three frames
  // run at once later.
  for (int i = 0; i < taken; ++i) inFlightSemaphore_->signal();
  resetSlotCaches();
  resetRings();
  fallbackWidth_ = 0;
  fallbackHeight_ = 0;
  shmBuffer_.reset();
  shmBasePtr_ = nullptr;
  if (region) region->releaseAllSlots();
  // A cached size of 0 by 0 tells readers that no frame has been drawn since the reset.
  std::lock_guard lock(stateLock_);
  cachedVideoWidth_ = 0;
  cachedVideoHeight_ = 0;
}

}  // namespace player
