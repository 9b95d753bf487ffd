// The stand-in capture devices: the scene's cameras and audio inputs, and sessions that deliver
// scripted frames from their own serial queue ("capturedevices") on the clock they are given.
// Tests read back what was asked of each device.
//
// Scene file sections (every key optional):
//   "cameras": [{"id": "cam-1", "name": "FaceTime HD",
//                "type": "external" | "builtInWideAngleCamera" | "other",   // other: no listing finds it
//                "default": false,              // the default device; absent everywhere: the first
//                "formats": [{"mediaType": "vide", "code": "420v", "width": 1920, "height": 1080,
//                             "ranges": [{"minFps": 5, "maxFps": 30,
//                                         "minDuration": [1, 30], "maxDuration": [1, 5]}]}],
//                                         // durations default to 1/maxFps and 1/minFps
//                "activeFormat": 0,
//                "lockFails": false, "inputRefused": false, "outputRefused": false,
//                "frames": {"count": 3,         // frames delivered in all; absent: no end; 0: none
//                           "width": 640, "height": 360,   // delivered size; absent: the active format's
//                           "unconvertible": 2,            // the first ones come without pixel memory
//                           "runtimeErrors": [{"afterFrame": 2, "code": -11819, "text": "..."}]}}]
//   "audioInputs": [{"id": "mic-1", "name": "USB Mic", "type": "external" | "builtInMicrophone" | "other",
//                    "default": false, "inputRefused": false, "outputRefused": false,
//                    "tone": {"hz": 440},            // an endless sine, 48 kHz stereo 16-bit
//                    "wav": "/path/sound.wav"}]      // or the data of a 48 kHz stereo 16-bit WAV, once
// Audio comes in buffers of 10 ms (1920 bytes) every 10 ms.
// Every pixel of video frame n (counting delivered frames from 1) holds n in its blue, green and
// red bytes (low byte first) and 0xff in alpha.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/capture/capture_devices.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/platform/standin/scene.h"

namespace platform {

struct SceneRuntimeError {
  std::uint64_t afterFrame = 0;
  SessionRuntimeError error;
};

struct SceneCaptureDevice {
  MediaType mediaType = MediaType::video;
  std::string uniqueID;
  std::string name;
  std::string deviceType = kDeviceTypeExternal;  // "other" for a type no listing searches
  bool isDefault = false;
  std::vector<CaptureDeviceFormat> formats;
  std::size_t activeFormat = 0;
  bool lockFails = false;
  bool inputRefused = false;
  bool outputRefused = false;
  std::optional<std::uint64_t> frameCount;
  std::optional<int> frameWidth, frameHeight;
  std::uint64_t unconvertibleFrames = 0;
  std::vector<SceneRuntimeError> runtimeErrors;
  double toneHz = 0;                                       // audio: 0 for none
  std::shared_ptr<const std::vector<std::uint8_t>> sound;  // audio: a WAV's samples

  // The cameras, then the audio inputs of the scene; throws SceneError naming what is wrong.
  static std::vector<SceneCaptureDevice> fromScene(const Scene& scene);
};

class SceneCaptureDevices final : public CaptureDevices {
 public:
  // Sessions and their pending deliveries must not outlive this object.
  SceneCaptureDevices(std::vector<SceneCaptureDevice> devices, OsVersion osVersion,
                      Clock& clock = realClock());
  ~SceneCaptureDevices() override;

  std::vector<std::shared_ptr<CaptureDevice>> discover(const std::vector<std::string>& deviceTypes,
                                                       MediaType mediaType) override;
  std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) override;
  std::shared_ptr<CaptureDevice> defaultDevice(MediaType mediaType) override;
  std::shared_ptr<CaptureSession> makeSession() override;

  // What was done to the device with this id, in order: "lock", "lockFailed", "unlock",
  // "format <index>", "minDuration <value>/<timescale>", "maxDuration ...", "start" or
  // "start locked", "stop".
  std::vector<std::string> journal(const std::string& uniqueID) const;
  // Its active frame durations (an invalid time until set).
  MediaTime activeMinFrameDuration(const std::string& uniqueID) const;
  MediaTime activeMaxFrameDuration(const std::string& uniqueID) const;
  // Labels of the serial queues outputs were added with.
  std::vector<std::string> outputQueueLabels() const;
  std::vector<AudioDataOutputSettings> audioOutputSettings() const;
  // Runs on the output's queue in each later video delivery, before the delegate is called with
  // frame `frameNumber`; a test blocks in it to hold a delivery in flight.
  void setBeforeDelivery(std::function<void(std::uint64_t frameNumber)> hook);

 private:
  class Device;
  class Session;

  std::shared_ptr<Device> find(const std::string& uniqueID) const;

  const OsVersion osVersion_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Device>> devices_;
  std::vector<std::string> outputQueueLabels_;
  std::vector<AudioDataOutputSettings> audioOutputSettings_;
  std::function<void(std::uint64_t)> beforeDelivery_;
  SerialQueue queue_;  // last: stops before the state above goes
};

// The value every pixel of delivered frame n holds (blue, green, red low byte first; alpha 0xff).
std::uint32_t scriptedFramePixel(std::uint64_t frameNumber);

}  // namespace platform
