// Capture devices as the device modes use them: cameras, capture cards and microphones found by
// media type and device type, their formats and frame-rate ranges, configuration locks, and
// capture sessions with a device input and a video or audio data output whose sample buffers
// reach a delegate on the queue it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/capture/pixel_buffer.h"
#include "CorvelMacNative/platform/api/runloop/queue.h"
#include "CorvelMacNative/platform/api/text/four_char_code.h"

namespace platform {

// Device types, by their system names.
inline constexpr const char* kDeviceTypeExternal = "AVCaptureDeviceTypeExternal";
inline constexpr const char* kDeviceTypeExternalUnknown = "AVCaptureDeviceTypeExternalUnknown";
inline constexpr const char* kDeviceTypeBuiltInWideAngleCamera = "AVCaptureDeviceTypeBuiltInWideAngleCamera";
inline constexpr const char* kDeviceTypeBuiltInMicrophone = "AVCaptureDeviceTypeBuiltInMicrophone";

enum class MediaType { video, audio };

inline constexpr std::uint32_t kFormatMediaTypeVideo = fourCharCode("vide");
inline constexpr std::uint32_t kFormatMediaTypeAudio = fourCharCode("soun");

// A rational time: value / timescale seconds.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  friend bool operator==(const MediaTime&, const MediaTime&) = default;
  // Compares the times they stand for; a timescale of 0 or less counts as an invalid time that
  // orders before every valid one.
  static int compare(const MediaTime& a, const MediaTime& b);
};

struct FrameRateRange {
  double minFrameRate = 0;
  double maxFrameRate = 0;
  MediaTime minFrameDuration;  // of the highest rate
  MediaTime maxFrameDuration;  // of the lowest rate
  friend bool operator==(const FrameRateRange&, const FrameRateRange&) = default;
};

struct CaptureDeviceFormat {
  std::uint32_t mediaType = kFormatMediaTypeVideo;
  std::uint32_t mediaSubtype = 0;  // four-character code, '420v', 'jpeg', ...
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<FrameRateRange> videoSupportedFrameRateRanges;
  friend bool operator==(const CaptureDeviceFormat&, const CaptureDeviceFormat&) = default;
};

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual std::string uniqueID() const = 0;
  virtual std::string localizedName() const = 0;
  virtual std::string deviceType() const = 0;
  virtual std::vector<CaptureDeviceFormat> formats() const = 0;
  virtual CaptureDeviceFormat activeFormat() const = 0;
  // False when another client holds the device or it cannot be configured.
  virtual bool lockForConfiguration() = 0;
  virtual void unlockForConfiguration() = 0;
  // The setters apply only while this client holds the configuration lock. The format is the
  // index into formats().
  virtual void setActiveFormat(std::size_t formatIndex) = 0;
  virtual void setActiveVideoMinFrameDuration(MediaTime duration) = 0;
  virtual void setActiveVideoMaxFrameDuration(MediaTime duration) = 0;
};

// Receives a data output's sample buffers, one call at a time, on the output's queue.
class SampleBufferDelegate {
 public:
  virtual ~SampleBufferDelegate() = default;
  virtual void captureOutputDidOutputSampleBuffer(const std::shared_ptr<const SampleBuffer>& buffer) = 0;
};

struct VideoDataOutputSettings {
  std::uint32_t pixelFormat = fourCharCode("BGRA");
  bool alwaysDiscardsLateVideoFrames = true;
};

struct AudioDataOutputSettings {
  std::uint32_t formatId = fourCharCode("lpcm");
  double sampleRate = 48000;
  int numberOfChannels = 2;
  int bitDepth = 16;
  bool isFloat = false;
  bool isBigEndian = false;
  bool isNonInterleaved = false;
  friend bool operator==(const AudioDataOutputSettings&, const AudioDataOutputSettings&) = default;
};

struct SessionRuntimeError {
  std::string localizedDescription;
  std::int64_t code = 0;
};

class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  virtual void beginConfiguration() = 0;
  virtual void commitConfiguration() = 0;
  // Opens the device as the session's input; false when it cannot be opened (no permission, in
  // use) or the session refuses it.
  virtual bool addDeviceInput(const std::shared_ptr<CaptureDevice>& device) = 0;
  // The delegate is held weakly and called on `queue`, which the session keeps. False when the
  // session refuses the output.
  virtual bool addVideoDataOutput(const VideoDataOutputSettings& settings,
                                  std::weak_ptr<SampleBufferDelegate> delegate,
                                  std::shared_ptr<Queue> queue) = 0;
  virtual bool addAudioDataOutput(const AudioDataOutputSettings& settings,
                                  std::weak_ptr<SampleBufferDelegate> delegate,
                                  std::shared_ptr<Queue> queue) = 0;
  // Told, on the thread that notices it, of each error while the session runs.
  virtual void setRuntimeErrorObserver(std::function<void(const SessionRuntimeError&)> observer) = 0;
  virtual void startRunning() = 0;
  // Ends deliveries; a delegate call already running is not waited for.
  virtual void stopRunning() = 0;
};

class CaptureDevices {
 public:
  virtual ~CaptureDevices() = default;
  // The devices of `mediaType` whose type is one of `deviceTypes`, in the system's order.
  virtual std::vector<std::shared_ptr<CaptureDevice>> discover(const std::vector<std::string>& deviceTypes,
                                                               MediaType mediaType) = 0;
  // Null when no connected device has this id.
  virtual std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) = 0;
  // Null when there is no device of this media type.
  virtual std::shared_ptr<CaptureDevice> defaultDevice(MediaType mediaType) = 0;
  virtual std::shared_ptr<CaptureSession> makeSession() = 0;
};

// The process's capture devices, as the installed backend gives them.
CaptureDevices& systemCaptureDevices();

}  // namespace platform
