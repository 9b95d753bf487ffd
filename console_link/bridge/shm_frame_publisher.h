#pragma once
// `ShmFramePublisher`: the library's writer of the video frame region. Each decoded picture is
// copied into a free slot, published with the region's store order and announced with one wake
// datagram, so the capture program's player can present it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/video_region/wake.h"

namespace linkplatform {
class PixelBuffer;
}

namespace bridge {

class ShmFramePublisher {
 public:
  // Receives one line for each new kind of failure to open the region (refused owner or mode,
  // no memory left); the same failure on the next frames is not repeated.
  using ErrorSink = std::function<void(const std::string& message)>;

  explicit ShmFramePublisher(ErrorSink onError = {});
  // Unmaps and closes the socket without touching the header.
  ~ShmFramePublisher();
  ShmFramePublisher(const ShmFramePublisher&) = delete;
  ShmFramePublisher& operator=(const ShmFramePublisher&) = delete;

  // Publishes one '420v', '420f' or 'BGRA' picture under `sourceMode`; `colorFlags` describe
  // NV12 levels and matrix. Pictures that cannot be published are dropped; null does nothing.
  void publishNv12(linkplatform::PixelBuffer* pixelBuffer, uint32_t sourceMode, uint32_t colorFlags);

  // Lets go of the region. A non-zero mode still held by the region is reset to 0 and the
  // player woken; a mode another writer has set is left alone.
  void close(uint32_t sourceMode);

 private:
  bool open();
  void openWakeSocket();
  void sendWake();
  bool publishBgra(const uint8_t* base, uint64_t width, uint64_t height, uint64_t bytesPerRow,
                   uint32_t sourceMode);

  std::mutex mutex_;  // held for the whole of open, publish and close
  uint8_t* region_ = nullptr;
  video_region::VideoWakeSender wake_;
  ErrorSink onError_;
  std::string lastError_;
};

// The names used when the environment gives none: "/tv_v_<pid>" and "/tmp/tv_w_<pid>.sock".
std::string defaultRegionName();
std::string defaultWakeSocketPath();

}  // namespace bridge
