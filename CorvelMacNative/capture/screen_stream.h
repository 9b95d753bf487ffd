// "--capture-stream" id: keeps a capture stream of one window (or of the first display for id 0)
// running and answers text requests on standard input with one binary record each on standard
// output (records in frame_records.h):
//   "G [since]"              the newest frame when it is newer than since, else EmptyFrameRecord
//   "R [since x y w h]"      a region of it (fractions); with since not 0 an unchanged region
//                            answers UnchangedRoiRecord; fewer than six pieces ask for "G"
//   "Q"                      ends the stream
// Other lines get no reply.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "CorvelMacNative/capture/capture_services.h"
#include "CorvelMacNative/capture/frame_records.h"
#include "CorvelMacNative/platform/api/runloop/semaphore.h"

namespace capture {

// Receives the stream's frames and keeps the newest complete one.
class LiveScreenStreamServer final : public platform::StreamOutput, public platform::StreamDelegate {
 public:
  explicit LiveScreenStreamServer(platform::Clock& clock = platform::realClock()) : firstFrameSem(0, clock) {}

  void streamDidOutputSampleBuffer(const std::shared_ptr<const platform::SampleBuffer>& buffer,
                                   platform::StreamOutputType type) override;
  void streamDidStopWithError(const platform::CaptureError& error) override;

  std::mutex lock;  // guards everything below but the semaphore
  // Signalled when the first frame is stored, and again when the stream stops.
  platform::Semaphore firstFrameSem;
  bool signaledFirst = false;
  std::shared_ptr<platform::CaptureStream> stream;
  std::shared_ptr<const platform::SampleBuffer> latestSampleBuffer;
  std::uint64_t latestSeq = 0;  // frames stored so far, wrapping
  bool streamStopped = false;
};

// Runs the mode: sets the stream up (at most 3.5 s), answers the lines of `input` until "Q", its
// end, a failed write or a stopped stream, then stops the stream (waiting at most 0.3 s). 0, or
// 2 when the stream could not be set up.
int runScreenStream(std::uint32_t targetId, const std::shared_ptr<LiveScreenStreamServer>& server,
                    const CaptureServices& services, std::istream& input);

// Answers one request line; false ends the command loop.
bool handleScreenStreamCommand(std::string_view line, LiveScreenStreamServer& server,
                               std::uint64_t& lastRoiHash, std::optional<RoiGeometry>& lastRoiGeometry,
                               std::vector<std::uint8_t>& recordBuffer);

}  // namespace capture
