/*
 * Picks a capture format by adding up fixed points, then applies it with a frame duration and
 * starts the session. selectCaptureFormat scores each usable format with captureFormatScore,
 * activates the winner, and lets chooseRange find the frame-rate range to work within. The terms
 * are weighed against each other, so changing one number can change which format wins on a device.
 */
#include "CorvelMacNative/capture/capture_format.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace capture {

namespace {

using platform::fourCharCode;
using platform::FrameRateRange;
using platform::MediaTime;

enum class FormatClass { yuv420, packed, jpeg, other };

FormatClass classOf(std::uint32_t code) {
  if (code == fourCharCode("420v") || code == fourCharCode("420f")) return FormatClass::yuv420;
  if (code == fourCharCode("2vuy") || code == fourCharCode("yuvs") || code == fourCharCode("BGRA"))
    return FormatClass::packed;
  if (code == fourCharCode("jpeg") || code == fourCharCode("dmb1")) return FormatClass::jpeg;
  // Codes not listed above stay eligible but earn no format points, whatever the host prefers.
  return FormatClass::other;
}

// With a preferred height an exact match earns 2000 and others lose half a point per line of
// difference: 720 against 1080 gives -180. Without one the fixed table applies, where 1080 beats
// both larger heights listed.
double heightTerm(std::int64_t h, std::int64_t preferredHeight) {
  if (preferredHeight >= 1) {
    if (h == preferredHeight) return 2000;
    return -0.5 * std::abs(static_cast<double>(h) - static_cast<double>(preferredHeight));
  }
  switch (h) {
    case 1080:
      return 1600;
    case 1440:
      return 1550;
    case 2160:
      return 1500;
    case 720:
      return 1100;
    default:
      return 0;
  }
}

// The limits sit a little under 60 and 30 so that rates such as 59.94 and 29.97 count. Asking for
// 60 puts fast formats 400 points ahead of 30 fps ones; asking for less puts both at 500, so the
// rate does not decide between them.
double frameRateTerm(double highest, std::int64_t preferredFps) {
  if (highest >= 58) return preferredFps >= 60 ? 600 : 500;
  if (highest >= 29) return preferredFps >= 60 ? 200 : 500;
  if (highest >= 24) return 0;
  return -900;
}

// A choice outside the known values gets the no-preference points: 320, 280 and 80.
double formatChoiceTerm(FormatClass formatClass, std::int64_t choice) {
  switch (formatClass) {
    case FormatClass::yuv420:
      return choice == kPreferYuv ? 520 : 320;
    case FormatClass::packed:
      return choice == kPreferYuv ? 480 : (choice == kPreferJpeg ? 0 : 280);
    case FormatClass::jpeg:
      return choice == kPreferYuv ? -400 : (choice == kPreferJpeg ? 420 : 80);
    case FormatClass::other:
      return 0;
  }
  return 0;
}

// Of the ranges that pass `keep`, the first with the highest maxFrameRate.
std::optional<FrameRateRange> highestOf(const std::vector<FrameRateRange>& ranges, auto keep) {
  std::optional<FrameRateRange> best;
  for (const FrameRateRange& range : ranges) {
    if (keep(range) && (!best || range.maxFrameRate > best->maxFrameRate)) best = range;
  }
  return best;
}

FrameRateRange chooseRange(const std::vector<FrameRateRange>& ranges, double fps) {
  if (auto containing = highestOf(ranges, [fps](const FrameRateRange& r) {
        return r.minFrameRate - 0.5 <= fps && fps <= r.maxFrameRate + 0.5;
      }))
    return *containing;
  if (auto below = highestOf(ranges, [fps](const FrameRateRange& r) { return r.maxFrameRate <= fps + 0.5; }))
    return *below;
  return *highestOf(ranges, [](const FrameRateRange&) { return true; });
}

}  // namespace

// A 1920x1080 "420v" format reaching 60 fps, asked for 1080 at 60 with no format preference,
// scores 2000 + 80 + 600 + 320 = 3000. A format listing no rates keeps highest at 0 and so takes
// the -900 penalty.
double captureFormatScore(const platform::CaptureDeviceFormat& format, std::int64_t preferredHeight,
                          std::int64_t preferredFps, std::int64_t formatChoice) {
  const double w = format.width, h = format.height;
  double highest = 0;
  for (const FrameRateRange& range : format.videoSupportedFrameRateRanges) {
    if (range.maxFrameRate > highest) highest = range.maxFrameRate;
  }
  const double aspect = std::abs(w / h - 16.0 / 9.0) < 0.06 ? 80 : 0;
  return heightTerm(format.height, preferredHeight) + aspect + frameRateTerm(highest, preferredFps) +
         formatChoiceTerm(classOf(format.mediaSubtype), formatChoice);
}

ChosenCaptureFormat selectCaptureFormat(platform::CaptureSession& session, platform::CaptureDevice& device,
                                        std::int64_t preferredHeight, std::int64_t preferredFps,
                                        std::int64_t formatChoice) {
  // The clamped rate is used only for the frame duration; scoring takes preferredFps as given.
  const std::int64_t fps = std::clamp<std::int64_t>(preferredFps, 15, 60);
  const std::vector<platform::CaptureDeviceFormat> formats = device.formats();
  std::optional<std::size_t> best;
  double bestScore = 0;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const platform::CaptureDeviceFormat& format = formats[i];
    if (format.mediaType != platform::kFormatMediaTypeVideo || format.width < 1 || format.height < 1)
      continue;
    const double score = captureFormatScore(format, preferredHeight, preferredFps, formatChoice);
    // Tests for a first candidate separately because scores can be negative and would not beat the
    // initial 0. The strict comparison keeps the earlier of two equals.
    if (!best || score > bestScore) {
      best = i;
      bestScore = score;
    }
  }

  if (!device.lockForConfiguration()) {
    session.startRunning();
  } else {
    if (best) device.setActiveFormat(*best);
    // Read after the switch, since the ranges belong to the format now active.
    const std::vector<FrameRateRange> ranges = device.activeFormat().videoSupportedFrameRateRanges;
    if (!ranges.empty()) {
      const FrameRateRange range = chooseRange(ranges, static_cast<double>(fps));
      // Equal durations mean a fixed rate, whose own values are set unchanged: 1/30 would not
      // match a range fixed at 1001/30000.
      if (range.minFrameDuration != range.maxFrameDuration) {
        const MediaTime wanted{1, static_cast<std::int32_t>(fps)};
        // A longer duration is a lower rate. Wanted 1/60 in a range whose shortest duration is
        // 1/30 becomes 1/30; the next step caps it at the longest.
        MediaTime d =
            MediaTime::compare(wanted, range.minFrameDuration) >= 0 ? wanted : range.minFrameDuration;
        if (MediaTime::compare(d, range.maxFrameDuration) > 0) d = range.maxFrameDuration;
        device.setActiveVideoMinFrameDuration(d);
        device.setActiveVideoMaxFrameDuration(d);
      } else {
        device.setActiveVideoMinFrameDuration(range.minFrameDuration);
        device.setActiveVideoMaxFrameDuration(range.maxFrameDuration);
      }
    }
    session.startRunning();
    device.unlockForConfiguration();
  }
  // Read back from the device because it may differ from the best-scoring format, as when the lock
  // was refused.
  const platform::CaptureDeviceFormat active = device.activeFormat();
  return {active.width, active.height, active.mediaSubtype};
}

}  // namespace capture
