/*
 * Streams one audio input's sample bytes to standard output until the command input ends it.
 * runAudioCaptureStream attaches the given server to a session as its delegate and then blocks
 * reading command lines, while the server writes out each buffer it is handed. The two sides share
 * only the server's atomic pipeBroken flag.
 */
#include "CorvelMacNative/capture/audio_capture_stream.h"

#include <signal.h>
#include <unistd.h>

#include "CorvelMacNative/capture/capture_session_setup.h"
#include "CorvelMacNative/capture/stream_command_words.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/shared/standard_streams.h"

namespace capture {

void LiveCaptureAudioStreamServer::captureOutputDidOutputSampleBuffer(
    const std::shared_ptr<const platform::SampleBuffer>& buffer) {
  if (pipeBroken.load() || !buffer || !buffer->valid) return;
  if (!buffer->dataBuffer || buffer->dataBuffer->empty()) return;
  // A reference is enough: the caller's shared pointer keeps the bytes alive during the write.
  const std::vector<std::uint8_t>& bytes = *buffer->dataBuffer;
  if (!shared::writeAllToStdout(bytes.data(), bytes.size())) {
    pipeBroken.store(true);
    // The host has stopped listening: end at once. Standard output is written unbuffered, and
    // no static destructor may run beside the main thread.
    ::_exit(0);
  }
}

int runAudioCaptureStream(const std::string& deviceId,
                          const std::shared_ptr<LiveCaptureAudioStreamServer>& server,
                          const DeviceServices& services, std::istream& input) {
  ::signal(SIGPIPE, SIG_IGN);
  // An empty id is never looked up and ends as "not found"; no default device takes its place.
  std::shared_ptr<platform::CaptureDevice> device =
      deviceId.empty() ? nullptr : services.devices.deviceWithUniqueID(deviceId);
  if (!device) {
    shared::writeStderrLine("Capture audio device not found: " + deviceId);
    return 2;
  }
  std::shared_ptr<platform::CaptureSession> session = services.devices.makeSession();
  auto queue = std::make_shared<platform::SerialQueue>("uvcaudio", services.clock);
  const SessionSetup setup = configureCaptureSession(
      *session, device, [&] { return session->addAudioDataOutput({}, server, queue); });
  // Either refusal returns before startRunning, so nothing has reached standard output by then.
  if (setup != SessionSetup::ready) {
    shared::writeStderrLine((setup == SessionSetup::inputRefused
                                 ? "Cannot attach AVCaptureDeviceInput (audio) for "
                                 : "Cannot attach AVCaptureAudioDataOutput for ") +
                            device->localizedName());
    return 2;
  }
  session->startRunning();
  // Lines other than "Q" are read and dropped.
  for (std::string line; readCommandLine(input, line);) {
    if (line == "Q" || server->pipeBroken.load()) break;
  }
  session->stopRunning();
  return 0;
}

}  // namespace capture
