// Choosing a video capture device's active format and frame rate by a fixed score, then starting
// its session.
#pragma once

#include <cstdint>

#include "CorvelMacNative/platform/api/capture/capture_devices.h"

namespace capture {

// What the host asks of the format: 0 no preference, 1 uncompressed YUV, 2 JPEG; any other value
// counts as 0.
enum FormatChoice : std::int64_t { kNoFormatPreference = 0, kPreferYuv = 1, kPreferJpeg = 2 };

struct ChosenCaptureFormat {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t fourCc = 0;  // media subtype of the active format
  friend bool operator==(const ChosenCaptureFormat&, const ChosenCaptureFormat&) = default;
};

// The score of one format: height, aspect, frame-rate and format-choice terms, in double.
double captureFormatScore(const platform::CaptureDeviceFormat& format, std::int64_t preferredHeight,
                          std::int64_t preferredFps, std::int64_t formatChoice);

// Makes the best-scoring video format (the first of equal best ones) the device's active format,
// sets its frame duration for the wanted rate (clamped to 15..60), starts the session while the
// device is still locked and unlocks it. A device that cannot be locked keeps its format and
// rate, and its session is started all the same. Returns the active format after the start.
ChosenCaptureFormat selectCaptureFormat(platform::CaptureSession& session, platform::CaptureDevice& device,
                                        std::int64_t preferredHeight, std::int64_t preferredFps,
                                        std::int64_t formatChoice);

}  // namespace capture
