/*
 * Finds video capture nodes, describes their formats and streams frames from them through
 * memory-mapped buffers, with the device calls going through DeviceFiles. Listing probes each node
 * once and keeps the result in a V4l2Device, which adds the chosen format and frame duration under
 * a mutex. Opening a device yields a V4l2Stream with its own descriptor; its start() takes a
 * snapshot of those choices, applies them, reports back what the driver settled on and launches a
 * thread that converts and delivers frames. stop() joins that thread before it takes the buffers
 * away, and the stream can then be started again.
 */
#include "CorvelMacNative/platform/desktop/capture/v4l2_cameras.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/platform/desktop/capture/video_frame_conversion.h"

namespace platform::desktop {

namespace {

// Only a request: the driver may grant another number, and start() works with the number granted.
constexpr int kBufferCount = 4;
// Bounds how long an idle capture thread takes to notice that stop() has cleared running_.
constexpr int kPollMs = 100;
// Sizes and rates listed per format and size, at most: a driver that lists more is cut short.
constexpr std::uint32_t kEnumerationLimit = 256;

std::string fieldText(const std::uint8_t* bytes, std::size_t size) {
  // The driver's text fields have a fixed size; without a zero byte the whole field is taken,
  // never more.
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(bytes, 0, size));
  return std::string(reinterpret_cast<const char*>(bytes),
                     end ? static_cast<std::size_t>(end - bytes) : size);
}

// An interval numerator / denominator seconds as a media time (a timescale beyond 32 bits scaled
// down, keeping the time); nothing for an interval of no time.
std::optional<MediaTime> timeOf(const v4l2_fract& interval) {
  if (interval.numerator == 0 || interval.denominator == 0) return std::nullopt;
  std::uint64_t value = interval.numerator, scale = interval.denominator;
  // A denominator of 4294967295 with numerator 200 becomes 100 / 2147483647. The value is kept at
  // 1 or more, since rateOf() divides by it.
  while (scale > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    scale /= 2;
    value = std::max<std::uint64_t>(1, value / 2);
  }
  return MediaTime{static_cast<std::int64_t>(value), static_cast<std::int32_t>(scale)};
}

double rateOf(const MediaTime& period) {
  // The rate is the inverse of the period: 1001 / 30000 seconds gives about 29.97 frames a second.
  return static_cast<double>(period.timescale) / static_cast<double>(period.value);
}

FrameRateRange fixedRange(const MediaTime& period) {
  const double rate = rateOf(period);
  return {rate, rate, period, period};
}

// Keeps the driver's own pixel format beside the public description, because probe() and
// V4l2Device compare it with the driver's answers and start() has to hand it back.
struct FormatEntry {
  CaptureDeviceFormat format;
  std::uint32_t pixelFormat = 0;
};

std::vector<FrameRateRange> frameRates(DeviceFiles& files, int fd, std::uint32_t pixelFormat,
                                       std::uint32_t width, std::uint32_t height) {
  std::vector<FrameRateRange> ranges;
  for (std::uint32_t index = 0; index < kEnumerationLimit; ++index) {
    v4l2_frmivalenum interval{};
    interval.index = index;
    interval.pixel_format = pixelFormat;
    interval.width = width;
    interval.height = height;
    // The driver ends its list by failing the call, so a failure is not an error here; a driver
    // that lists no intervals leaves the ranges empty and the format is still offered.
    if (files.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) break;
    if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      if (auto period = timeOf(interval.discrete)) ranges.push_back(fixedRange(*period));
      continue;
    }
    // Stepwise or continuous: one range from the shortest interval (highest rate) to the longest.
    const auto shortest = timeOf(interval.stepwise.min), longest = timeOf(interval.stepwise.max);
    // Interval and rate run in opposite directions: intervals from 1/60 to 1/5 second give a range
    // of 5 to 60 frames a second, with 1/60 as its shortest duration and 1/5 as its longest.
    if (shortest && longest) ranges.push_back({rateOf(*longest), rateOf(*shortest), *shortest, *longest});
    break;
  }
  return ranges;
}

// The order of the entries matters: a position in this list is the format index that
// setActiveFormat() takes. Formats without a media subtype are left out, so they can be neither
// listed nor chosen.
std::vector<FormatEntry> formatsOf(DeviceFiles& files, int fd) {
  std::vector<FormatEntry> entries;
  for (std::uint32_t index = 0; index < kEnumerationLimit; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (files.ioctl(fd, VIDIOC_ENUM_FMT, &description) != 0) break;
    const std::optional<std::uint32_t> code = mediaSubtypeOfPixelFormat(description.pixelformat);
    if (!code) continue;
    auto add = [&](std::uint32_t width, std::uint32_t height) {
      // The public format holds signed 32-bit sizes, so zero and anything beyond INT32_MAX is
      // dropped before the casts below.
      if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return;
      FormatEntry entry;
      entry.pixelFormat = description.pixelformat;
      entry.format.mediaSubtype = *code;
      entry.format.width = static_cast<std::int32_t>(width);
      entry.format.height = static_cast<std::int32_t>(height);
      entry.format.videoSupportedFrameRateRanges =
          frameRates(files, fd, description.pixelformat, width, height);
      entries.push_back(std::move(entry));
    };
    for (std::uint32_t sizeIndex = 0; sizeIndex < kEnumerationLimit; ++sizeIndex) {
      v4l2_frmsizeenum size{};
      size.index = sizeIndex;
      size.pixel_format = description.pixelformat;
      if (files.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        add(size.discrete.width, size.discrete.height);
        continue;
      }
      // A size range: its largest size stands for it.
      add(size.stepwise.max_width, size.stepwise.max_height);
      break;
    }
  }
  return entries;
}

struct ProbedDevice {
  std::string path;
  std::string busInfo;
  std::string card;
  std::vector<FormatEntry> formats;
  std::size_t activeFormat = 0;
};

// Gives nothing for a node that cannot be opened or queried or is no streaming capture node. The
// descriptor is closed again in every case once it is open; a stream opens its own later.
std::optional<ProbedDevice> probe(DeviceFiles& files, const std::string& path) {
  const int fd = files.open(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<ProbedDevice> found;
  v4l2_capability capability{};
  if (files.ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0) {
    // capabilities covers the physical device as a whole, device_caps just this node. Where the
    // driver fills in the latter it has to be used, or a metadata node would pass for a camera
    // because its sibling captures video.
    const std::uint32_t caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    // Metadata and output nodes of the same device are not cameras.
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
      ProbedDevice device;
      device.path = path;
      device.busInfo = fieldText(capability.bus_info, sizeof capability.bus_info);
      device.card = fieldText(capability.card, sizeof capability.card);
      // The bus information serves as the device's identity, so an empty one is replaced by the
      // path; otherwise all such devices would count as one in devices().
      if (device.busInfo.empty()) device.busInfo = path;
      device.formats = formatsOf(files, fd);
      v4l2_format current{};
      current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // Starts from the format the device is set to now. If the call fails or that format is not
      // in the list, activeFormat stays 0, the first entry.
      if (files.ioctl(fd, VIDIOC_G_FMT, &current) == 0) {
        for (std::size_t i = 0; i < device.formats.size(); ++i) {
          const FormatEntry& entry = device.formats[i];
          if (entry.pixelFormat == current.fmt.pix.pixelformat &&
              static_cast<std::uint32_t>(entry.format.width) == current.fmt.pix.width &&
              static_cast<std::uint32_t>(entry.format.height) == current.fmt.pix.height) {
            device.activeFormat = i;
            break;
          }
        }
      }
      found = std::move(device);
    }
  }
  files.close(fd);
  return found;
}

std::string errorText(int error) { return std::strerror(error); }

class V4l2Device;

// A device opened for streaming: the format applied, mmap buffers queued and a thread that takes
// each filled buffer, converts it and gives the buffer back.
class V4l2Stream final : public OpenedDevice {
 public:
  // Takes over the descriptor, which the destructor closes after stop(). Holding the device keeps
  // its settings and name available for as long as the stream lives.
  V4l2Stream(DeviceFiles& files, int fd, std::shared_ptr<V4l2Device> device)
      : files_(files), fd_(fd), device_(std::move(device)) {}
  ~V4l2Stream() override {
    stop();
    files_.close(fd_);
  }

  void start(CaptureSink sink) override;
  void stop() override {
    // The order matters: the thread has to be gone before the buffers it reads are unmapped.
    // Because this waits for the thread, it must not be called from the sink on that thread. It
    // also cleans up after a start() that failed halfway, when buffers are mapped but streaming_
    // is false, and a second call finds nothing left to do.
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      files_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    for (const Mapping& mapping : mappings_) files_.munmap(mapping.address, mapping.length);
    if (!mappings_.empty()) {
      // A request for zero buffers frees the driver's buffers. It follows the unmapping because a
      // driver can refuse while they are still mapped.
      v4l2_requestbuffers none{};
      none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      none.memory = V4L2_MEMORY_MMAP;
      files_.ioctl(fd_, VIDIOC_REQBUFS, &none);
    }
    mappings_.clear();
  }

 private:
  struct Mapping {
    void* address = nullptr;
    std::size_t length = 0;
  };

  bool fail(const CaptureSink& sink, const std::string& what, int error);
  void run(CaptureSink sink);

  DeviceFiles& files_;
  const int fd_;
  std::shared_ptr<V4l2Device> device_;
  // Position i holds the driver's buffer i; run() relies on this when it looks up a filled buffer
  // by its index.
  std::vector<Mapping> mappings_;
  bool streaming_ = false;
  std::uint32_t pixelFormat_ = 0;
  int width_ = 0, height_ = 0;
  std::size_t bytesPerLine_ = 0;
  // The one member that stop() and the capture thread both touch while streaming; the format
  // fields are written before the thread starts and only read afterwards.
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// The probe result is constant and can be read without the lock; the mutex guards the chosen
// format, the configuration flag and the frame duration, which callers and a starting stream may
// use from different threads.
class V4l2Device final : public DesktopCaptureDevice, public std::enable_shared_from_this<V4l2Device> {
 public:
  V4l2Device(DeviceFiles& files, ProbedDevice probed) : files_(files), probed_(std::move(probed)) {
    active_ = probed_.activeFormat;
  }

  std::string uniqueID() const override { return probed_.busInfo; }
  std::string localizedName() const override { return probed_.card; }
  std::string deviceType() const override {
    // USB devices carry bus information that begins with "usb-", so a camera at
    // "usb-0000:00:14.0-1" counts as external and one at "platform:cam" as built in.
    return probed_.busInfo.rfind("usb-", 0) == 0 ? kDeviceTypeExternal : kDeviceTypeBuiltInWideAngleCamera;
  }
  MediaType mediaType() const override { return MediaType::video; }
  std::vector<CaptureDeviceFormat> formats() const override {
    std::vector<CaptureDeviceFormat> formats;
    for (const FormatEntry& entry : probed_.formats) formats.push_back(entry.format);
    return formats;
  }
  CaptureDeviceFormat activeFormat() const override {
    std::lock_guard lock(mutex_);
    if (active_ < probed_.formats.size()) return probed_.formats[active_].format;
    return {};
  }
  // Nothing holds a video device against other clients until it streams: the lock always holds.
  bool lockForConfiguration() override {
    std::lock_guard lock(mutex_);
    locked_ = true;
    return true;
  }
  void unlockForConfiguration() override {
    std::lock_guard lock(mutex_);
    locked_ = false;
  }
  void setActiveFormat(std::size_t formatIndex) override {
    std::lock_guard lock(mutex_);
    // Without a preceding lockForConfiguration(), or with an index past the list, the call changes
    // nothing. The frame duration is cleared because it was chosen for the previous format.
    if (locked_ && formatIndex < probed_.formats.size()) {
      active_ = formatIndex;
      frameDuration_.reset();
    }
  }
  void setActiveVideoMinFrameDuration(MediaTime duration) override {
    std::lock_guard lock(mutex_);
    // Values of zero or less are ignored and the earlier duration stays, since the driver is later
    // given this as a fraction of a second.
    if (locked_ && duration.timescale > 0 && duration.value > 0) frameDuration_ = duration;
  }
  // The device runs at one rate: the minimum frame duration.
  void setActiveVideoMaxFrameDuration(MediaTime) override {}

  std::unique_ptr<OpenedDevice> open(const AudioDataOutputSettings&) override {
    const int fd = files_.open(probed_.path, O_RDWR | O_NONBLOCK);
    if (fd < 0) return nullptr;
    // shared_from_this() requires that a shared_ptr already owns the device, which holds for those
    // made in devices(). Each call opens a separate descriptor.
    return std::make_unique<V4l2Stream>(files_, fd, shared_from_this());
  }

  // What the stream applies: the active format's pixel format and size, and the frame duration.
  struct Setting {
    std::uint32_t pixelFormat = 0;
    std::uint32_t width = 0, height = 0;
    std::optional<MediaTime> frameDuration;
  };
  std::optional<Setting> setting() const {
    std::lock_guard lock(mutex_);
    if (active_ >= probed_.formats.size()) return std::nullopt;
    const FormatEntry& entry = probed_.formats[active_];
    return Setting{entry.pixelFormat, static_cast<std::uint32_t>(entry.format.width),
                   static_cast<std::uint32_t>(entry.format.height), frameDuration_};
  }
  // The driver may settle on another size; the active format follows what it applied.
  void applied(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height) {
    // Needs no configuration lock, as it records a fact, not a request, and it keeps the frame
    // duration. If the applied combination is not in the list, the active format stays as it was.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < probed_.formats.size(); ++i) {
      const FormatEntry& entry = probed_.formats[i];
      if (entry.pixelFormat == pixelFormat && static_cast<std::uint32_t>(entry.format.width) == width &&
          static_cast<std::uint32_t>(entry.format.height) == height) {
        active_ = i;
        return;
      }
    }
  }
  const std::string& path() const { return probed_.path; }

 private:
  DeviceFiles& files_;
  const ProbedDevice probed_;
  mutable std::mutex mutex_;
  std::size_t active_ = 0;
  bool locked_ = false;
  std::optional<MediaTime> frameDuration_;
};

bool V4l2Stream::fail(const CaptureSink& sink, const std::string& what, int error) {
  sink.runtimeError({device_->localizedName() + ": " + what + ": " + errorText(error), error});
  return false;
}

void V4l2Stream::start(CaptureSink sink) {
  // A thread that ended on an error is still joinable, so after such an error stop() has to run
  // before a new start() takes effect.
  if (thread_.joinable()) return;
  const std::optional<V4l2Device::Setting> setting = device_->setting();
  if (!setting) {
    sink.runtimeError({device_->localizedName() + ": no video format", 0});
    return;
  }
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.pixelformat = setting->pixelFormat;
  format.fmt.pix.width = setting->width;
  format.fmt.pix.height = setting->height;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  // The driver may change the requested values and writes its choice back into format, so
  // everything below reads format and no longer setting.
  if (files_.ioctl(fd_, VIDIOC_S_FMT, &format) != 0) {
    fail(sink, "cannot set the format", errno);
    return;
  }
  if (format.fmt.pix.width < 1 || format.fmt.pix.height < 1 || format.fmt.pix.width > INT32_MAX ||
      format.fmt.pix.height > INT32_MAX || !mediaSubtypeOfPixelFormat(format.fmt.pix.pixelformat)) {
    sink.runtimeError({device_->localizedName() + ": the driver chose a format that is not captured", 0});
    return;
  }
  pixelFormat_ = format.fmt.pix.pixelformat;
  width_ = static_cast<int>(format.fmt.pix.width);
  height_ = static_cast<int>(format.fmt.pix.height);
  bytesPerLine_ = format.fmt.pix.bytesperline;
  device_->applied(pixelFormat_, format.fmt.pix.width, format.fmt.pix.height);
  if (setting->frameDuration) {
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The time per frame is in seconds, so a duration of value 1 and timescale 30 becomes 1/30.
    parameters.parm.capture.timeperframe.numerator =
        static_cast<std::uint32_t>(setting->frameDuration->value);
    parameters.parm.capture.timeperframe.denominator =
        static_cast<std::uint32_t>(setting->frameDuration->timescale);
    // A device without a settable rate runs at its own.
    files_.ioctl(fd_, VIDIOC_S_PARM, &parameters);
  }
  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (files_.ioctl(fd_, VIDIOC_REQBUFS, &request) != 0) {
    fail(sink, "cannot get capture buffers", errno);
    return;
  }
  // request.count now holds the number granted. Each buffer is mapped and queued before streaming
  // begins, so the driver has somewhere to write at once. A failure in this loop leaves the mapped
  // buffers to stop(), which the destructor calls as well.
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(request.count, 32); ++i) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = i;
    if (files_.ioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) {
      fail(sink, "cannot query a capture buffer", errno);
      return;
    }
    void* address = files_.mmap(buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
    if (address == MAP_FAILED) {
      fail(sink, "cannot map a capture buffer", errno);
      return;
    }
    mappings_.push_back({address, buffer.length});
    if (files_.ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) {
      fail(sink, "cannot queue a capture buffer", errno);
      return;
    }
  }
  if (mappings_.empty()) {
    sink.runtimeError({device_->localizedName() + ": no capture buffers", 0});
    return;
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (files_.ioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
    fail(sink, "cannot start streaming", errno);
    return;
  }
  streaming_ = true;
  // Has to be set before the thread exists, or run() could find it false and end at once.
  running_.store(true);
  thread_ = std::thread([this, sink = std::move(sink)] { run(sink); });
}

void V4l2Stream::run(CaptureSink sink) {
  setCurrentThreadName("v4l2capture");
  while (running_.load()) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = files_.poll(&entry, 1, kPollMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(sink, "capture stopped", errno);
      return;
    }
    // Nothing arrived within kPollMs; going round again checks running_.
    if (ready == 0) continue;
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (files_.ioctl(fd_, VIDIOC_DQBUF, &buffer) != 0) {
      // The descriptor does not block, so a wake-up without a filled buffer answers EAGAIN and the
      // loop waits again.
      if (errno == EAGAIN || errno == EINTR) continue;
      // A device unplugged mid-stream answers ENODEV here.
      fail(sink, "capture stopped", errno);
      return;
    }
    std::shared_ptr<PixelBuffer> image;
    // A buffer marked as damaged, or with an index that was never mapped, is not converted but is
    // still given back below, so that the driver does not run short of buffers.
    if (buffer.index < mappings_.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR)) {
      const Mapping& mapping = mappings_[buffer.index];
      // The conversion comes before the buffer is queued again, because the driver may overwrite
      // it from then on. The used size is capped at the mapped length, and motion JPEG gets a row
      // length of 0, as compressed data has no rows.
      image = bgraOfVideoFrame(pixelFormat_, static_cast<const std::uint8_t*>(mapping.address),
                               std::min<std::size_t>(buffer.bytesused, mapping.length), width_, height_,
                               pixelFormat_ == V4L2_PIX_FMT_MJPEG ? 0 : bytesPerLine_);
    }
    if (files_.ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) {
      fail(sink, "capture stopped", errno);
      return;
    }
    // A frame that does not convert (damaged in transfer) is skipped.
    if (!image) continue;
    auto sample = std::make_shared<SampleBuffer>();
    sample->imageBuffer = std::move(image);
    // By now the driver has its buffer back, so a slow sink delays the next frame without keeping
    // that buffer from being filled.
    sink.deliver(std::move(sample));
  }
}

}  // namespace

// Decides which formats are captured at all: formatsOf() leaves out what has no code here, and
// start() refuses it if the driver switches to it. A new case also needs a conversion in
// bgraOfVideoFrame().
std::optional<std::uint32_t> mediaSubtypeOfPixelFormat(std::uint32_t v4l2PixelFormat) {
  switch (v4l2PixelFormat) {
    case V4L2_PIX_FMT_YUYV:
      return fourCharCode("yuvs");
    case V4L2_PIX_FMT_NV12:
      return fourCharCode("420v");
    case V4L2_PIX_FMT_MJPEG:
      return fourCharCode("dmb1");
    default:
      return std::nullopt;
  }
}

// Keeps a reference that is passed on to each device and stream, so files must outlive all of
// them.
V4l2Cameras::V4l2Cameras(DeviceFiles& files) : files_(files) {}

std::vector<std::shared_ptr<DesktopCaptureDevice>> V4l2Cameras::devices() {
  std::vector<std::shared_ptr<DesktopCaptureDevice>> found;
  std::set<std::string> ids;
  for (const std::string& path : files_.videoDevices()) {
    std::optional<ProbedDevice> probed = probe(files_, path);
    // One camera can have several capture nodes with the same bus information; the first one
    // listed is kept.
    if (!probed || !ids.insert(probed->busInfo).second) continue;
    found.push_back(std::make_shared<V4l2Device>(files_, std::move(*probed)));
  }
  return found;
}

std::shared_ptr<DesktopCaptureDevice> V4l2Cameras::defaultDevice() {
  // Probes all nodes again and returns a new object, so settings made on a device from an earlier
  // call are not carried over.
  std::vector<std::shared_ptr<DesktopCaptureDevice>> all = devices();
  return all.empty() ? nullptr : all.front();
}

}  // namespace platform::desktop
