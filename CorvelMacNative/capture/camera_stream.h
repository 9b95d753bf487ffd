// "--camera-stream" id [--height h] [--fps f] [--format c] [--no-shm]: keeps a capture session of
// a video device running and answers text requests on standard input with binary records on
// standard output (little-endian):
//   "P"          CameraInfoRecord: tag 0x43434150 ("CCAP"), width, height (signed 32-bit) and
//                the active format's four-character code (unsigned 32-bit); the chosen format's
//                size until the first frame, then the latest frame's size
//   "G [since]"  the newest frame as a FrameRecord when it is newer than since, else an
//                EmptyFrameRecord (records in frame_records.h)
//   "Q"          (the whole line) ends the stream
// Other lines get no reply. Unless "--no-shm" is given every frame is also published into the
// video frame region as source mode 1, and the region is closed at the end.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CorvelMacNative/capture/device_listing.h"
#include "CorvelMacNative/platform/api/runloop/semaphore.h"
#include "common/video_region/region.h"

namespace capture {

inline constexpr std::uint32_t kCameraInfoTag = 0x43434150;
inline constexpr std::size_t kCameraInfoRecordSize = 16;

// Receives the device's frames, publishes each into the region and keeps the newest one.
class LiveCameraStreamServer final : public platform::SampleBufferDelegate {
 public:
  explicit LiveCameraStreamServer(platform::Clock& clock = platform::realClock()) : firstFrameSem(0, clock) {}

  void captureOutputDidOutputSampleBuffer(
      const std::shared_ptr<const platform::SampleBuffer>& buffer) override;

  std::mutex lock;                    // guards the fields below but the semaphore and the region
  platform::Semaphore firstFrameSem;  // signalled once, at the first frame
  video_region::CorvelVideoShmRegion videoShm;
  std::atomic<bool> publishShmEnabled{true};
  bool signaledFirst = false;
  std::shared_ptr<const platform::SampleBuffer> latestSampleBuffer;
  std::uint64_t latestSeq = 0;  // frames delivered so far, wrapping
  std::int64_t activeWidth = 0;
  std::int64_t activeHeight = 0;
  std::uint32_t activeFourCc = 0;
};

// Runs the mode over the lines of `input`: 0 at "Q", end of input or a failed write; 2 (after one
// line on standard error) when the device is missing or its input or output is refused.
int runCameraStream(const std::string& deviceId, std::int64_t height, std::int64_t fps, std::int64_t format,
                    bool publishShm, const std::shared_ptr<LiveCameraStreamServer>& server,
                    const DeviceServices& services, std::istream& input);

// Answers one request line; false ends the command loop.
bool handleCameraStreamCommand(std::string_view line, LiveCameraStreamServer& server,
                               std::vector<std::uint8_t>& recordBuffer);

}  // namespace capture
