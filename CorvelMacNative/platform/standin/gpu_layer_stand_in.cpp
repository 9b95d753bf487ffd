// The stand-in GPU layer. Drawable images come from a small pool: an image is in use while a
// drawable, its texture or the layer's shown picture holds it, and goes back to the pool when
// the last of them lets go (on whichever thread that is).
#include <chrono>
#include <cmath>
#include <utility>

#include "CorvelMacNative/platform/api/gpu/gpu_cpu_objects.h"
#include "CorvelMacNative/platform/standin/gpu_stand_in.h"

namespace platform {

namespace {
// How long nextDrawable waits for an image to come back before it gives nothing.
constexpr auto kDrawableWait = std::chrono::seconds(1);
}  // namespace

struct StandInGpuLayer::Pool : std::enable_shared_from_this<Pool> {
  struct Entry {
    std::shared_ptr<Bitmap> image;
    bool leased = false;
  };

  mutable std::mutex mutex;
  std::condition_variable returned;
  std::vector<Entry> entries;
  Size drawableSize;
  bool nextFails = false;
  std::shared_ptr<const Bitmap> shown;
  int presented = 0;

  // An image of the size, leased until the returned pointer and its copies are gone; nothing
  // when every image stays in use for kDrawableWait.
  std::shared_ptr<Bitmap> lease(int width, int height, int limit) {
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + kDrawableWait;
    while (true) {
      int reusable = -1;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].leased) continue;
        if (entries[i].image->width == width && entries[i].image->height == height) {
          reusable = int(i);
          break;
        }
        if (reusable < 0) reusable = int(i);
      }
      if (reusable < 0 && int(entries.size()) < limit) {
        entries.push_back({});
        reusable = int(entries.size()) - 1;
      }
      if (reusable >= 0) {
        Entry& entry = entries[std::size_t(reusable)];
        if (!entry.image || entry.image->width != width || entry.image->height != height) {
          auto image = makeBitmap(width, height);
          if (!image) return nullptr;
          entry.image = std::make_shared<Bitmap>(std::move(*image));
        }
        entry.leased = true;
        // The lease keeps its image alive and knows its pool only weakly: the pool holds the
        // shown image's lease itself.
        return std::shared_ptr<Bitmap>(entry.image.get(),
                                       [pool = weak_from_this(), keep = entry.image, reusable](Bitmap*) {
                                         const auto owner = pool.lock();
                                         if (!owner) return;
                                         {
                                           std::lock_guard lock(owner->mutex);
                                           owner->entries[std::size_t(reusable)].leased = false;
                                         }
                                         owner->returned.notify_all();
                                       });
      }
      if (returned.wait_until(lock, deadline) == std::cv_status::timeout) return nullptr;
    }
  }
};

namespace {

class CpuDrawable final : public gpu_cpu::Drawable {
 public:
  CpuDrawable(std::shared_ptr<Bitmap> image, std::weak_ptr<StandInGpuLayer::Pool> pool,
              std::shared_ptr<GpuPresentationSignal> presented)
      : pool_(std::move(pool)), presented_(std::move(presented)) {
    std::shared_ptr<std::uint8_t> storage(image, image->pixels.data());
    texture_ = std::make_shared<gpu_cpu::Texture>(GpuPixelFormat::bgra8Unorm, image->width, image->height,
                                                  std::move(storage), image->bytesPerRow());
    image_ = std::move(image);
  }

  const std::shared_ptr<GpuTexture>& texture() const override { return texture_; }

  void present() override {
    auto pool = pool_.lock();
    if (!pool) return;
    // The picture shown before is let go after the lock, where its image may return to the pool.
    std::shared_ptr<const Bitmap> previous;
    {
      std::lock_guard lock(pool->mutex);
      previous = std::exchange(pool->shown, image_);
      ++pool->presented;
    }
    presented_->notify(image_);
  }

 private:
  std::shared_ptr<const Bitmap> image_;
  std::shared_ptr<GpuTexture> texture_;
  std::weak_ptr<StandInGpuLayer::Pool> pool_;
  std::shared_ptr<GpuPresentationSignal> presented_;
};

}  // namespace

StandInGpuLayer::StandInGpuLayer() : pool_(std::make_shared<Pool>()) {}

Size StandInGpuLayer::drawableSize() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->drawableSize;
}

void StandInGpuLayer::setDrawableSize(Size size) {
  std::lock_guard lock(pool_->mutex);
  pool_->drawableSize = size;
}

std::shared_ptr<GpuDrawable> StandInGpuLayer::nextDrawable() {
  Size size;
  {
    std::lock_guard lock(pool_->mutex);
    if (pool_->nextFails) return nullptr;
    size = pool_->drawableSize;
  }
  const double width = std::round(size.width), height = std::round(size.height);
  if (!device || pixelFormat != GpuPixelFormat::bgra8Unorm || !(width >= 1 && height >= 1) ||
      width > double(kMaxBitmapSide) || height > double(kMaxBitmapSide)) {
    return nullptr;
  }
  auto image = pool_->lease(int(width), int(height), std::max(maximumDrawableCount, 1));
  if (!image) return nullptr;
  return std::make_shared<CpuDrawable>(std::move(image), pool_, presented());
}

std::shared_ptr<const Bitmap> StandInGpuLayer::displayedContents() const {
  {
    std::lock_guard lock(pool_->mutex);
    if (pool_->shown) return pool_->shown;
  }
  return contents;
}

void StandInGpuLayer::setNextDrawableFails(bool fails) {
  std::lock_guard lock(pool_->mutex);
  pool_->nextFails = fails;
}

int StandInGpuLayer::presentedCount() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->presented;
}

}  // namespace platform
