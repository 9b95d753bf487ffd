/*
 * Copies decoded pictures into a shared memory region and sends a wake after each one published.
 * publishNv12 maps the region when needed, locks the picture for reading, checks that its planes
 * cover its size and passes a description of them to publishFrame. The private helpers use
 * region_, wake_ and lastError_ without locking, so their callers must hold mutex_.
 */
#include "console_link/bridge/shm_frame_publisher.h"

#include <unistd.h>

#include "common/video_region/mapping.h"
#include "common/video_region/names.h"
#include "common/video_region/writer.h"
#include "console_link/platform/pixel_buffer.h"

namespace bridge {

using namespace video_region;

namespace {

std::string environmentOr(const char* variable, std::string fallback) {
  std::string value = environmentValue(variable);
  return value.empty() ? fallback : value;
}

// The picture's planes as a frame to copy, when they hold what the layout needs.
bool describeNv12(const linkplatform::PixelBuffer& buffer, SourceFrame& frame) {
  const uint64_t width = buffer.width(), height = buffer.height();
  if (buffer.planeCount() < 2 || !buffer.baseAddressOfPlane(0) || !buffer.baseAddressOfPlane(1)) return false;
  if (buffer.bytesPerRowOfPlane(0) < width || buffer.heightOfPlane(0) < height) return false;
  // Chroma has two bytes for each pair of columns and one row for each pair of lines, both rounded
  // up: 1919x1079 needs 1920 bytes per row and 540 rows.
  if (buffer.bytesPerRowOfPlane(1) < (width + 1) / 2 * 2 || buffer.heightOfPlane(1) < (height + 1) / 2)
    return false;
  frame.pixelFormat = kPixelFormatNv12;
  frame.image = {buffer.baseAddressOfPlane(0), buffer.bytesPerRowOfPlane(0)};
  frame.chroma = {buffer.baseAddressOfPlane(1), buffer.bytesPerRowOfPlane(1)};
  return true;
}

}  // namespace

std::string defaultRegionName() { return "/tv_v_" + std::to_string(getpid()); }

std::string defaultWakeSocketPath() { return "/tmp/tv_w_" + std::to_string(getpid()) + ".sock"; }

ShmFramePublisher::ShmFramePublisher(ErrorSink onError) : onError_(std::move(onError)) {}

ShmFramePublisher::~ShmFramePublisher() {
  std::lock_guard lock(mutex_);
  unmapVideoShmRegion(region_);
  region_ = nullptr;
  wake_.close();
}

// While the region is unmapped, each picture tries again to map it.
bool ShmFramePublisher::open() {
  if (region_) return true;
  MapResult result =
      mapVideoShmRegion(environmentOr(kRegionNameVariable, defaultRegionName()), MapRole::Writer);
  if (!result.base) {
    if (result.error != lastError_) {
      if (onError_) onError_(result.error);
      lastError_ = std::move(result.error);
    }
    return false;
  }
  // Forgetting the last message lets the same failure be reported again if it returns after a
  // successful mapping.
  lastError_.clear();
  region_ = result.base;
  openWakeSocket();
  return true;
}

void ShmFramePublisher::openWakeSocket() {
  if (wake_.isOpen()) return;
  wake_.open(environmentOr(kWakePathVariable, defaultWakeSocketPath()));
}

// A socket that could not be opened earlier gets another try with each wake.
void ShmFramePublisher::sendWake() {
  openWakeSocket();
  wake_.send();
}

void ShmFramePublisher::publishNv12(linkplatform::PixelBuffer* pixelBuffer, uint32_t sourceMode,
                                    uint32_t colorFlags) {
  if (!pixelBuffer) return;
  std::lock_guard lock(mutex_);
  if (!open()) return;
  if (!pixelBuffer->lockBaseAddress(linkplatform::PixelBufferLockFlags::ReadOnly)) return;

  bool published = false;
  const uint64_t width = pixelBuffer->width(), height = pixelBuffer->height();
  const uint32_t format = pixelBuffer->pixelFormat();
  // Anything larger than a slot is dropped; the bound also keeps the size arithmetic exact.
  if (width > 0 && height > 0 && width <= kSlotSize && height <= kSlotSize) {
    if (linkplatform::isNv12PixelFormat(format)) {
      SourceFrame frame;
      frame.width = width;
      frame.height = height;
      frame.colorFlags = colorFlags;
      published =
          describeNv12(*pixelBuffer, frame) && publishFrame(region_, frame, sourceMode, wallClockMs());
    } else if (format == linkplatform::kPixelFormatBGRA && pixelBuffer->baseAddress() &&
               pixelBuffer->heightOfPlane(0) >= height) {
      published =
          publishBgra(pixelBuffer->baseAddress(), width, height, pixelBuffer->bytesPerRow(), sourceMode);
    }
  }
  // Reached whether or not the picture was published. The wake comes after it, so the picture is
  // not kept locked during the send.
  pixelBuffer->unlockBaseAddress(linkplatform::PixelBufferLockFlags::ReadOnly);
  if (published) sendWake();
}

bool ShmFramePublisher::publishBgra(const uint8_t* base, uint64_t width, uint64_t height,
                                    uint64_t bytesPerRow, uint32_t sourceMode) {
  // Dividing the stride avoids multiplying the width: 1920 pixels need 7680 bytes per row, and
  // 7679 / 4 gives 1919, which is refused.
  if (bytesPerRow / 4 < width) return false;
  // colorFlags keeps its default here; the caller's flags apply to NV12 pictures only.
  SourceFrame frame;
  frame.pixelFormat = kPixelFormatBgra;
  frame.width = width;
  frame.height = height;
  frame.image = {base, bytesPerRow};
  return publishFrame(region_, frame, sourceMode, wallClockMs());
}

void ShmFramePublisher::close(uint32_t sourceMode) {
  std::lock_guard lock(mutex_);
  if (region_) {
    // The mode is reset while the region is still mapped, and the socket is closed last because
    // sendWake would open it again. A later publishNv12 maps the region anew.
    if (resetSourceMode(*headerAt(region_), sourceMode)) sendWake();
    unmapVideoShmRegion(region_);
    region_ = nullptr;
  }
  wake_.close();
}

}  // namespace bridge
