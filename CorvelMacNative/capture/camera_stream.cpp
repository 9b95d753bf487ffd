/*
 * Keeps a camera session running and answers "P" and "G" lines with binary records. The delegate
 * method stores the newest frame, its number and its size in the server under its lock, and the
 * command loop reads them under the same lock. runCameraStream prepares the server, starts the
 * session through selectCaptureFormat, serves commands until one returns false, and then stops the
 * session before closing the region.
 */
#include "CorvelMacNative/capture/camera_stream.h"

#include <algorithm>
#include <array>

#include "CorvelMacNative/capture/capture_format.h"
#include "CorvelMacNative/capture/capture_session_setup.h"
#include "CorvelMacNative/capture/frame_records.h"
#include "CorvelMacNative/capture/stream_command_words.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/shared/standard_streams.h"

namespace capture {

namespace {

using namespace std::chrono_literals;

constexpr platform::Duration kInfoFirstFrameWait = 1800ms;
constexpr platform::Duration kFrameFirstFrameWait = 450ms;

// Shifts the value out lowest byte first, whatever the machine's byte order: 0x43434150 becomes 50
// 41 43 43.
void putLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Gives the lock back on return, so a caller can go on to wait for the first frame without
// blocking the delegate, which needs that lock to deliver it.
std::uint64_t currentSeq(LiveCameraStreamServer& server) {
  std::lock_guard guard(server.lock);
  return server.latestSeq;
}

bool writeCameraInfo(LiveCameraStreamServer& server) {
  // Number 0 means no frame has come yet. If the wait runs out, the record is still written, with
  // whatever size the server holds.
  if (currentSeq(server) == 0) server.firstFrameSem.waitFor(kInfoFirstFrameWait);
  std::array<std::uint8_t, kCameraInfoRecordSize> record{};
  {
    // One lock over all the fields keeps width and height from two different frames out of the
    // same record.
    std::lock_guard guard(server.lock);
    putLe32(record.data(), kCameraInfoTag);
    putLe32(record.data() + 4, static_cast<std::uint32_t>(static_cast<std::int32_t>(server.activeWidth)));
    putLe32(record.data() + 8, static_cast<std::uint32_t>(static_cast<std::int32_t>(server.activeHeight)));
    putLe32(record.data() + 12, server.activeFourCc);
  }
  return shared::writeAllToStdout(record.data(), record.size());
}

// Answers with the newest frame only; frames in between are skipped. With since 7 and newest 9 it
// sends frame 9, and with newest 7 it sends the empty record.
bool writeNewestFrame(LiveCameraStreamServer& server, std::uint64_t since,
                      std::vector<std::uint8_t>& recordBuffer) {
  // Only the very first frame is waited for. Later a request with nothing newer gets its empty
  // record at once.
  if (currentSeq(server) == 0) server.firstFrameSem.waitFor(kFrameFirstFrameWait);
  std::shared_ptr<const platform::SampleBuffer> buffer;
  std::uint64_t seq = 0;
  {
    // The number goes with the frame it was read with, so a frame arriving meanwhile cannot
    // lend the record its number.
    std::lock_guard guard(server.lock);
    seq = server.latestSeq;
    // Copying the shared pointer keeps the frame alive after the lock is released, so the delegate
    // can replace latestSampleBuffer while the record is being written.
    if (seq > since) buffer = server.latestSampleBuffer;
  }
  if (buffer && buffer->imageBuffer) return writeFrameRecord(*buffer->imageBuffer, seq, recordBuffer);
  return writeEmptyFrameRecord();
}

}  // namespace

void LiveCameraStreamServer::captureOutputDidOutputSampleBuffer(
    const std::shared_ptr<const platform::SampleBuffer>& buffer) {
  if (!buffer || !buffer->valid || !buffer->imageBuffer) return;
  const platform::PixelBuffer& image = *buffer->imageBuffer;
  // Published before the lock is taken, so requests are not held up by it. A frame without a base
  // address is not published but still becomes the newest one below.
  if (publishShmEnabled.load() && image.baseAddress() != nullptr) {
    videoShm.publishBgra(
        {image.baseAddress(), image.width(), image.height(), static_cast<std::int64_t>(image.bytesPerRow())},
        1);
  }
  bool signal = false;
  {
    std::lock_guard guard(lock);
    // A frame without a real size leaves the last known size in place.
    if (image.width() > 0 && image.height() > 0) {
      activeWidth = image.width();
      activeHeight = image.height();
    }
    latestSampleBuffer = buffer;
    ++latestSeq;
    // The decision is made under the lock and the semaphore signalled after it, so a woken thread
    // does not run straight into a lock still held here.
    if (!signaledFirst) signaledFirst = signal = true;
  }
  if (signal) firstFrameSem.signal();
}

bool handleCameraStreamCommand(std::string_view line, LiveCameraStreamServer& server,
                               std::vector<std::uint8_t>& recordBuffer) {
  // Compared with the whole line, so "Q 1" does not end the stream but falls through as an unknown
  // request.
  if (line == "Q") return false;
  const std::vector<std::string_view> words = splitAtSpaces(line);
  if (words.empty()) return true;
  if (words[0] == "P") return writeCameraInfo(server);
  // Without a number since is 0, so whatever frame is stored counts as newer.
  if (words[0] == "G")
    return writeNewestFrame(server, words.size() > 1 ? parseSince(words[1]) : 0, recordBuffer);
  return true;
}

int runCameraStream(const std::string& deviceId, std::int64_t height, std::int64_t fps, std::int64_t format,
                    bool publishShm, const std::shared_ptr<LiveCameraStreamServer>& server,
                    const DeviceServices& services, std::istream& input) {
  // Must be set before the session starts, because the delegate reads it for each frame.
  server->publishShmEnabled.store(publishShm);
  // Only an empty id selects the default device; an id that matches nothing is an error.
  std::shared_ptr<platform::CaptureDevice> device =
      deviceId.empty() ? services.devices.defaultDevice(platform::MediaType::video)
                       : services.devices.deviceWithUniqueID(deviceId);
  if (!device) {
    shared::writeStderrLine("Capture device not found: " + deviceId);
    return 2;
  }
  std::shared_ptr<platform::CaptureSession> session = services.devices.makeSession();
  auto queue = std::make_shared<platform::SerialQueue>("uvcstream", services.clock);
  const SessionSetup setup = configureCaptureSession(
      *session, device, [&] { return session->addVideoDataOutput({}, server, queue); });
  if (setup != SessionSetup::ready) {
    shared::writeStderrLine((setup == SessionSetup::inputRefused
                                 ? "Cannot attach AVCaptureDeviceInput for "
                                 : "Cannot attach AVCaptureVideoDataOutput for ") +
                            device->localizedName());
    return 2;
  }
  session->setRuntimeErrorObserver([](const platform::SessionRuntimeError& error) {
    shared::writeStderrLine("AVCaptureSession runtime error: " + error.localizedDescription + " (" +
                            std::to_string(error.code) + ")");
  });

  // Starts the session too, so the delegate may already be running when the lines below execute.
  const ChosenCaptureFormat chosen = selectCaptureFormat(*session, *device, height, fps, format);
  {
    std::lock_guard guard(server->lock);
    // A size already set by a delivered frame wins over the chosen format's size. The format code
    // is set in any case, as frames do not supply it.
    if (server->activeWidth < 1 || server->activeHeight < 1) {
      server->activeWidth = chosen.width;
      server->activeHeight = chosen.height;
    }
    server->activeFourCc = chosen.fourCc;
  }

  // Lives outside the loop so that successive "G" requests share one buffer.
  std::vector<std::uint8_t> recordBuffer;
  for (std::string line; readCommandLine(input, line);) {
    if (!handleCameraStreamCommand(line, *server, recordBuffer)) break;
  }

  session->setRuntimeErrorObserver(nullptr);
  session->stopRunning();
  // Stopping does not wait for a frame being handled; let it finish before the region goes.
  queue->sync([] {});
  // Comes after the queue has drained, so that no frame is published into the region once it is
  // closed.
  if (server->publishShmEnabled.load()) server->videoShm.close(1);
  return 0;
}

}  // namespace capture
