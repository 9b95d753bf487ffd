#pragma once
// `MetalVideoStageView`: the view beneath the console player's page that shows the frames of
// the video frame region. Each frame is drawn straight from the shared memory when its geometry
// meets the GPU's alignment (textures over one buffer spanning the region, kept per slot), and
// otherwise copied into a three-deep ring of private textures first. One quad is drawn with the
// video program (colour conversion, sharpening, aspect fit), the drawable is presented, and the
// slot's pin ends as soon as nothing reads the slot any more.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "CorvelMacNative/platform/api/gpu/gpu.h"
#include "CorvelMacNative/platform/api/gpu/gpu_layer.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/semaphore.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "common/video_region/region.h"

namespace player {

// The textures made over one slot of the region buffer and the geometry they were made for.
struct SlotTextureCache {
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytesPerRow = 0;   // luma stride (NV12) or image stride (BGRA)
  int64_t uvOffset = 0;      // NV12 entries only
  int64_t uvStride = 0;      // NV12 entries only
  int32_t pixelFormat = -1;  // -1: empty
  std::shared_ptr<platform::GpuTexture> yTexture;
  std::shared_ptr<platform::GpuTexture> uvTexture;
  std::shared_ptr<platform::GpuTexture> bgraTexture;
};

class MetalVideoStageView : public platform::View {
 public:
  using Region = std::shared_ptr<video_region::CorvelVideoShmRegion>;

  // Main thread. Draws with the default device of `gpu`; waits for GPU work on `clock`.
  explicit MetalVideoStageView(const platform::Rect& frame,
                               platform::GpuSystem& gpu = platform::GpuSystem::shared(),
                               platform::Clock& clock = platform::realClock());

  // Main thread.
  void updateDrawableSize();
  void setSharpnessLevel(int64_t level);
  void setWindowVisible(bool visible);
  int64_t cachedVideoWidth() const;
  int64_t cachedVideoHeight() const;
  // Called after the drawable size or the sharpness changed and when the window became visible,
  // on the thread that made the change, outside the state lock.
  std::function<void()> onNeedsRedraw;

  // Render queue only. Takes the frame's pin over: it ends once the frame is copied, or once the
  // GPU has finished reading the slot, or when nothing is drawn. True when a command buffer showing
  // the frame was committed.
  bool drawFrame(video_region::PinnedVideoFrame frame, const Region& region);
  // Render queue only: waits a little for GPU work, forgets every texture and the region buffer,
  // ends the region's pins and the cached video size.
  void resetStage(const Region& region);

  // Render queue only: the no-copy buffer over the mapped region, made once per base address;
  // nothing without a device, once a buffer was refused, or when the region cannot be mapped.
  std::shared_ptr<platform::GpuBuffer> regionBuffer(video_region::CorvelVideoShmRegion& region);

  platform::GpuLayer& metalLayer() const { return *layer_; }
  // Whether the stage has its device, command queue and both pipelines: it can draw.
  bool canDraw() const { return device_ && commandQueue_ && nv12Pipeline_ && bgraPipeline_; }
  // Render queue only, for the player's diagnostics and tests.
  const SlotTextureCache& slotCache(int slot) const { return slotCaches_[size_t(slot & 3)]; }
  int64_t minAlignR8() const { return minAlignR8_; }
  int64_t minAlignRG8() const { return minAlignRG8_; }
  int64_t minAlignBgra() const { return minAlignBgra_; }

  void layout() override;
  void viewDidMoveToWindow() override;
  void viewDidChangeBackingProperties() override;

 private:
  struct FrameTextures {
    std::shared_ptr<platform::GpuTexture> first;   // luma (NV12) or image (BGRA)
    std::shared_ptr<platform::GpuTexture> second;  // chroma (NV12)
  };

  static constexpr int kRingSize = 3;

  bool zeroCopyTextures(const video_region::AcquiredVideoFrame& frame, platform::GpuBuffer& buffer,
                        FrameTextures& out);
  bool copyTextures(const video_region::AcquiredVideoFrame& frame, FrameTextures& out);
  FrameTextures nextFallbackTextures(int64_t width, int64_t height, bool nv12);
  bool encode(video_region::PinnedVideoFrame frame, const FrameTextures& textures, int64_t level,
              platform::Size desired);
  void resetSlotCaches();
  void resetRings();

  const std::shared_ptr<platform::GpuLayer> layer_;
  platform::Clock& clock_;
  std::shared_ptr<platform::GpuDevice> device_;
  std::shared_ptr<platform::GpuCommandQueue> commandQueue_;
  std::shared_ptr<platform::GpuRenderPipelineState> nv12Pipeline_;
  std::shared_ptr<platform::GpuRenderPipelineState> bgraPipeline_;
  int64_t minAlignR8_ = 256;
  int64_t minAlignRG8_ = 256;
  int64_t minAlignBgra_ = 256;
  // Shared with the completion handlers, which may run after the view is gone.
  const std::shared_ptr<platform::Semaphore> inFlightSemaphore_;

  // Render queue only.
  uint8_t* shmBasePtr_ = nullptr;
  std::shared_ptr<platform::GpuBuffer> shmBuffer_;
  bool shmZeroCopyUnsupported_ = false;
  std::array<SlotTextureCache, 4> slotCaches_;
  std::array<std::shared_ptr<platform::GpuTexture>, kRingSize> fallbackRingY_;
  std::array<std::shared_ptr<platform::GpuTexture>, kRingSize> fallbackRingUv_;
  std::array<std::shared_ptr<platform::GpuTexture>, kRingSize> fallbackRingBgra_;
  int64_t fallbackWidth_ = 0;
  int64_t fallbackHeight_ = 0;
  int64_t fallbackIndex_ = 0;
  platform::Size appliedDrawableSize_{0, 0};

  mutable std::mutex stateLock_;
  platform::Size desiredDrawableSize_{1280, 718};
  int64_t currentSharpnessLevel_ = 1;
  bool isWindowVisibleFlag_ = true;
  int64_t cachedVideoWidth_ = 0;
  int64_t cachedVideoHeight_ = 0;
};

}  // namespace player
