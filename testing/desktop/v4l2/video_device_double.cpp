/*
 * Simulates V4L2 capture devices in memory, so that capture code can run without hardware. Format
 * and frame interval belong to the device and are shared by its open files, while buffers and
 * streaming state belong to one file. No thread makes frames: poll fills a queued buffer once a
 * frame is due, DQBUF hands it out and QBUF gives it back. A client therefore has to request
 * buffers, queue them and turn streaming on before poll can report a frame. One mutex guards all
 * of this state, and a condition variable wakes waiting polls when a device is unplugged, delivery
 * is switched or streaming starts or stops.
 */
#include "testing/desktop/v4l2/video_device_double.h"

#include <jpeglib.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace desktop_test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxBuffers = 8;

// V4L2 states intervals in seconds per frame, so a rate of 30 becomes 1/30.
v4l2_fract perSecond(std::uint32_t rate) { return {1, rate}; }

std::vector<v4l2_fract> rates(std::initializer_list<v4l2_fract> list) { return list; }

void copyText(std::uint8_t* field, std::size_t size, const std::string& text) {
  // Clearing the field and copying at most size - 1 bytes leaves a terminating zero: a 16-byte
  // field takes 15 characters, and longer text is cut.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size - 1, text.size()));
}

std::uint8_t clampByte(double value) {
  // Rounds before clamping: 15.6 becomes 16, and 260 becomes 255.
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// Kept as unrounded doubles, so that chroma can be averaged over several pixels and rounded just
// once.
struct Yuv {
  double y, cb, cr;
};

Yuv yuvOf(const std::uint8_t* pixel) {
  const double b = pixel[0], g = pixel[1], r = pixel[2];
  // White (255, 255, 255) gives y = 16 + 219 = 235 and black gives 16. The chroma weights of each
  // row sum to zero, so a grey pixel gives 128 for both cb and cr.
  return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255,
          128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255,
          128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255};
}

// Bytes from one line to the next: at width 1920 with padding 64, YUYV gives 3904 and NV12 1984.
// Compressed pictures have no lines, hence 0.
std::size_t lineLength(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t padding) {
  if (pixelFormat == V4L2_PIX_FMT_YUYV) return 2 * width + padding;
  if (pixelFormat == V4L2_PIX_FMT_NV12) return width + padding;
  return 0;
}

std::size_t imageSize(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height,
                      std::uint32_t padding) {
  if (pixelFormat == V4L2_PIX_FMT_YUYV) return lineLength(pixelFormat, width, padding) * height;
  // The chroma plane has half as many lines, rounded up, with the same length as the luma lines:
  // 1920x1080 with padding 64 needs 1984 * (1080 + 540) = 3214080 bytes.
  if (pixelFormat == V4L2_PIX_FMT_NV12)
    return lineLength(pixelFormat, width, padding) * (height + (height + 1) / 2);
  // Compressed: room for a picture of any quality.
  return static_cast<std::size_t>(width) * height * 3 + 65536;
}

// A zero denominator gives 0, which VIDIOC_S_PARM takes as no wish for an interval.
double secondsOf(const v4l2_fract& interval) {
  return interval.denominator == 0 ? 0 : static_cast<double>(interval.numerator) / interval.denominator;
}

}  // namespace

std::vector<DoubleDevice> uvcWebcam(const std::string& path, const std::string& metadataPath,
                                    const std::string& busInfo) {
  // Built as fractions because not every rate is whole: {2, 15} is 7.5 frames per second.
  const auto low = rates(
      {perSecond(30), perSecond(24), perSecond(20), perSecond(15), perSecond(10), {2, 15}, perSecond(5)});
  DoubleDevice camera;
  camera.path = path;
  camera.driver = "uvcvideo";
  camera.card = "HD Pro Webcam C920";
  camera.busInfo = busInfo;
  camera.formats = {
      {V4L2_PIX_FMT_YUYV,
       "YUYV 4:2:2",
       {{640, 480, low},
        {1280, 720, rates({perSecond(10), {2, 15}, perSecond(5)})},
        {1920, 1080, {perSecond(5)}}}},
      {V4L2_PIX_FMT_MJPEG, "Motion-JPEG", {{640, 480, low}, {1280, 720, low}, {1920, 1080, low}}},
  };
  // The copy keeps driver, card and bus info, so both nodes present themselves as one piece of
  // hardware. Only the path, the node's own capabilities and the format list tell them apart.
  DoubleDevice metadata = camera;
  metadata.path = metadataPath;
  metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  metadata.formats = {};
  return {camera, metadata};
}

DoubleDevice usbHdmiCaptureCard(const std::string& path, const std::string& busInfo) {
  const auto fast = rates({perSecond(60), perSecond(50), perSecond(30)});
  DoubleDevice card;
  card.path = path;
  card.driver = "uvcvideo";
  card.card = "USB3.0 HD Video Capture";
  card.busInfo = busInfo;
  // Makes lines longer than their pixels, so a reader that ignores bytesperline and assumes 2 *
  // width for YUYV gets a skewed picture.
  card.linePadding = 64;
  for (const auto& [format, name] :
       {std::pair{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2"}, std::pair{V4L2_PIX_FMT_NV12, "Y/UV 4:2:0"},
        std::pair{V4L2_PIX_FMT_MJPEG, "Motion-JPEG"}})
    card.formats.push_back({format, name, {{1920, 1080, fast}, {1280, 720, fast}}});
  return card;
}

DoubleDevice pciCaptureCard(const std::string& path) {
  DoubleDevice card;
  card.path = path;
  card.driver = "hdmi_capture";
  card.card = "HDMI Capture PCIe";
  card.busInfo = "PCI:0000:03:00.0";
  card.formats = {{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", {{1920, 1080, rates({perSecond(60), perSecond(30)})}}}};
  return card;
}

// Each pair of pixels becomes the four bytes Y Cb Y Cr, with one luma value per pixel and the mean
// chroma of both. bytesPerLine has to cover the pixel bytes; what lies beyond them in a line stays
// zero.
std::vector<std::uint8_t> yuyvOf(const std::uint8_t* bgra, int width, int height, std::size_t bytesPerLine) {
  std::vector<std::uint8_t> out(bytesPerLine * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x + 1 < width + 1; x += 2) {
      const std::uint8_t* left = bgra + (static_cast<std::size_t>(y) * width + x) * 4;
      const std::uint8_t* right = x + 1 < width ? left + 4 : left;
      const Yuv a = yuvOf(left), b = yuvOf(right);
      std::uint8_t* at = out.data() + y * bytesPerLine + static_cast<std::size_t>(x) * 2;
      at[0] = clampByte(a.y);
      at[1] = clampByte((a.cb + b.cb) / 2);
      if (x + 1 < width) at[2] = clampByte(b.y);
      at[3] = clampByte((a.cr + b.cr) / 2);
    }
  }
  return out;
}

std::vector<std::uint8_t> nv12Of(const std::uint8_t* bgra, int width, int height, std::size_t bytesPerLine) {
  const std::size_t rows = static_cast<std::size_t>(height) + (height + 1) / 2;
  std::vector<std::uint8_t> out(bytesPerLine * rows);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      out[y * bytesPerLine + x] = clampByte(yuvOf(bgra + (static_cast<std::size_t>(y) * width + x) * 4).y);
  }
  // The chroma plane follows directly after all luma lines, padding included, and uses the same
  // line length.
  std::uint8_t* chroma = out.data() + bytesPerLine * height;
  for (int y = 0; y < height; y += 2) {
    for (int x = 0; x < width; x += 2) {
      double cb = 0, cr = 0;
      int n = 0;
      // Averages the 2x2 block that shares one chroma sample. The bounds leave out pixels beyond
      // the picture, so with an odd height the last row of blocks averages n = 2 pixels instead of
      // 4.
      for (int dy = 0; dy < 2 && y + dy < height; ++dy) {
        for (int dx = 0; dx < 2 && x + dx < width; ++dx) {
          const Yuv v = yuvOf(bgra + (static_cast<std::size_t>(y + dy) * width + x + dx) * 4);
          cb += v.cb, cr += v.cr, ++n;
        }
      }
      // Cb and Cr alternate. Half the horizontal resolution times two bytes per sample makes the
      // byte offset equal to x, which is even here.
      chroma[(y / 2) * bytesPerLine + x] = clampByte(cb / n);
      chroma[(y / 2) * bytesPerLine + x + 1] = clampByte(cr / n);
    }
  }
  return out;
}

std::vector<std::uint8_t> jpegOf(const std::uint8_t* bgra, int width, int height) {
  jpeg_compress_struct compress{};
  jpeg_error_mgr errors{};
  // The standard error manager ends the process on a fatal libjpeg error, so no error return has
  // to be handled below.
  compress.err = jpeg_std_error(&errors);
  jpeg_create_compress(&compress);
  // Starting from null makes jpeg_mem_dest allocate the output and enlarge it as needed. The
  // caller then owns that memory.
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&compress, &memory, &size);
  compress.image_width = static_cast<JDIMENSION>(width);
  compress.image_height = static_cast<JDIMENSION>(height);
  compress.input_components = 4;
  compress.in_color_space = JCS_EXT_BGRA;
  // The defaults depend on in_color_space, so this call has to come after it is set.
  jpeg_set_defaults(&compress);
  // TRUE holds the quantisation tables to the 8-bit range that baseline JPEG requires.
  jpeg_set_quality(&compress, 95, TRUE);
  jpeg_start_compress(&compress, TRUE);
  while (compress.next_scanline < compress.image_height) {
    // libjpeg takes a non-const row pointer but only reads from it when compressing.
    JSAMPROW row = const_cast<JSAMPROW>(bgra + static_cast<std::size_t>(compress.next_scanline) * width * 4);
    jpeg_write_scanlines(&compress, &row, 1);
  }
  jpeg_finish_compress(&compress);
  jpeg_destroy_compress(&compress);
  // memory and size are final only after jpeg_finish_compress. jpeg_destroy_compress does not
  // release the output, so it is copied and then freed here.
  std::vector<std::uint8_t> out(memory, memory + size);
  std::free(memory);
  return out;
}

// State shared by all files opened on one device. The chosen format and interval outlive the file
// that set them, which lets a test read them after the client has closed.
struct VideoDeviceDouble::Device {
  DoubleDevice description;
  bool unplugged = false;
  std::uint32_t pixelFormat = 0, width = 0, height = 0;
  v4l2_fract timePerFrame{};
  // Not owning. VIDIOC_REQBUFS sets it, and it is cleared when the buffers are released or the
  // file is closed; while set, other files get EBUSY for format changes and buffer requests.
  File* streamer = nullptr;  // the file that owns the buffers
  // Set by the first VIDIOC_STREAMON and not reset when streaming stops.
  bool streamed = false;
};

struct VideoDeviceDouble::File {
  struct Buffer {
    std::vector<std::uint8_t> memory;
    // QBUF moves idle to queued, fillBufferLocked moves queued to done, and DQBUF moves done back
    // to idle. VIDIOC_STREAMOFF returns every buffer to idle.
    enum class State { idle, queued, done } state = State::idle;
    std::uint32_t bytesUsed = 0;
    std::uint32_t sequence = 0;
  };
  std::shared_ptr<Device> device;
  std::vector<Buffer> buffers;
  bool streaming = false;
  // When the next frame is due; poll makes none before this time.
  Clock::time_point nextFrame{};
  std::uint32_t sequence = 0;
};

VideoDeviceDouble::VideoDeviceDouble() = default;
VideoDeviceDouble::~VideoDeviceDouble() = default;

void VideoDeviceDouble::add(DoubleDevice description) {
  std::lock_guard lock(mutex_);
  auto device = std::make_shared<Device>();
  // A device starts in its first format at that format's first size and interval, so VIDIOC_G_FMT
  // has an answer before any VIDIOC_S_FMT. A listed size must have at least one interval. A
  // metadata node has no formats and keeps zeros.
  if (!description.formats.empty() && !description.formats.front().sizes.empty()) {
    const DoubleFormat& first = description.formats.front();
    device->pixelFormat = first.pixelFormat;
    device->width = first.sizes.front().width;
    device->height = first.sizes.front().height;
    device->timePerFrame = first.sizes.front().intervals.front();
  }
  device->description = std::move(description);
  // Remembers the order of adding, which the map, sorted by path, would lose.
  order_.push_back(device->description.path);
  devices_[device->description.path] = std::move(device);
}

void VideoDeviceDouble::setPicture(PictureSource source) {
  std::lock_guard lock(mutex_);
  picture_ = std::move(source);
}

void VideoDeviceDouble::unplug(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // The entry stays in the map, so applied() can still be asked about a device that is gone.
    if (auto found = devices_.find(path); found != devices_.end()) found->second->unplugged = true;
  }
  // Wakes a poll that is waiting, so it reports the loss at once instead of at its deadline. The
  // lock is released first, so the woken thread can take it.
  changed_.notify_all();
}

void VideoDeviceDouble::setDelivering(bool delivering) {
  {
    std::lock_guard lock(mutex_);
    delivering_ = delivering;
  }
  changed_.notify_all();
}

VideoDeviceDouble::Applied VideoDeviceDouble::applied(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(path);
  // An unknown path gives all zeros and streamed = false.
  if (found == devices_.end()) return {};
  const Device& device = *found->second;
  return {device.pixelFormat, device.width, device.height, device.timePerFrame, device.streamed};
}

int VideoDeviceDouble::openFiles(const std::string& path) const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const auto& [fd, file] : files_) count += file->device->description.path == path;
  return count;
}

std::vector<std::string> VideoDeviceDouble::videoDevices() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const std::string& path : order_) {
    if (!devices_[path]->unplugged) paths.push_back(path);
  }
  return paths;
}

// Reports failure as the system calls do, with errno set and -1 returned, so callers can return
// its result directly.
int VideoDeviceDouble::fail(int error) {
  errno = error;
  return -1;
}

int VideoDeviceDouble::open(const std::string& path, int) {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(path);
  if (found == devices_.end() || found->second->unplugged) return fail(ENOENT);
  auto file = std::make_unique<File>();
  file->device = found->second;
  // Numbers only count up and are not used again, so a call on a closed file gets EBADF rather
  // than reaching a newer one.
  const int fd = nextFd_++;
  files_[fd] = std::move(file);
  return fd;
}

int VideoDeviceDouble::close(int fd) {
  std::lock_guard lock(mutex_);
  auto found = files_.find(fd);
  if (found == files_.end()) return fail(EBADF);
  // Must happen before the erase: otherwise the device would keep a dangling pointer, and other
  // files would go on getting EBUSY.
  if (found->second->device->streamer == found->second.get()) found->second->device->streamer = nullptr;
  files_.erase(found);
  return 0;
}

int VideoDeviceDouble::ioctl(int fd, unsigned long request, void* argument) {
  std::lock_guard lock(mutex_);
  auto found = files_.find(fd);
  if (found == files_.end()) return fail(EBADF);
  // Tested before any request is looked at, so all of them fail alike after an unplug, while close
  // still works.
  if (found->second->device->unplugged) return fail(ENODEV);
  return ioctlLocked(*found->second, request, argument);
}

// Expects mutex_ to be held by the caller. Requests that read or change the format work on the
// device, buffer requests on the file.
int VideoDeviceDouble::ioctlLocked(File& file, unsigned long request, void* argument) {
  Device& device = *file.device;
  const DoubleDevice& description = device.description;
  auto findFormat = [&](std::uint32_t pixelFormat) -> const DoubleFormat* {
    for (const DoubleFormat& format : description.formats) {
      if (format.pixelFormat == pixelFormat) return &format;
    }
    return nullptr;
  };
  auto findSize = [&](std::uint32_t pixelFormat, std::uint32_t width,
                      std::uint32_t height) -> const DoubleFrameSize* {
    const DoubleFormat* format = findFormat(pixelFormat);
    if (format == nullptr) return nullptr;
    for (const DoubleFrameSize& size : format->sizes) {
      if (size.width == width && size.height == height) return &size;
    }
    return nullptr;
  };
  // Answers from the device's current state, so G_FMT and S_FMT report what is really in force.
  // sizeimage comes from the same function that sizes the buffers in VIDIOC_REQBUFS.
  auto fillPix = [&](v4l2_pix_format& pix) {
    pix.pixelformat = device.pixelFormat;
    pix.width = device.width;
    pix.height = device.height;
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline =
        static_cast<std::uint32_t>(lineLength(device.pixelFormat, device.width, description.linePadding));
    pix.sizeimage = static_cast<std::uint32_t>(
        imageSize(device.pixelFormat, device.width, device.height, description.linePadding));
    pix.colorspace =
        device.pixelFormat == V4L2_PIX_FMT_MJPEG ? V4L2_COLORSPACE_JPEG : V4L2_COLORSPACE_SMPTE170M;
  };
  // False for a metadata node, which then gets EINVAL from the format, parameter and buffer
  // request calls.
  const bool captureNode = (description.deviceCaps & V4L2_CAP_VIDEO_CAPTURE) != 0;

  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* capability = static_cast<v4l2_capability*>(argument);
      *capability = {};
      copyText(capability->driver, sizeof capability->driver, description.driver);
      copyText(capability->card, sizeof capability->card, description.card);
      copyText(capability->bus_info, sizeof capability->bus_info, description.busInfo);
      // The kernel's version coding, with major in bits 16 and up and minor in bits 8 to 15: this
      // is 6.1.0.
      capability->version = (6u << 16) | (1u << 8);
      capability->device_caps = description.deviceCaps;
      // capabilities speaks for the whole hardware and device_caps for this node alone. A metadata
      // node therefore shows V4L2_CAP_VIDEO_CAPTURE here too, and a client has to read device_caps
      // to tell the nodes apart.
      capability->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                                 V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* description_ = static_cast<v4l2_fmtdesc*>(argument);
      if (!captureNode || description_->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
          description_->index >= description.formats.size())
        return fail(EINVAL);
      const DoubleFormat& format = description.formats[description_->index];
      // Saved because the structure is cleared before it is filled in.
      const std::uint32_t index = description_->index;
      *description_ = {};
      description_->index = index;
      description_->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      description_->flags = format.pixelFormat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
      copyText(description_->description, sizeof description_->description, format.description);
      description_->pixelformat = format.pixelFormat;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* size = static_cast<v4l2_frmsizeenum*>(argument);
      const DoubleFormat* format = findFormat(size->pixel_format);
      // EINVAL past the last entry is how V4L2 ends an enumeration: clients count the index up
      // until they get it.
      if (format == nullptr || size->index >= format->sizes.size()) return fail(EINVAL);
      size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      size->discrete.width = format->sizes[size->index].width;
      size->discrete.height = format->sizes[size->index].height;
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* interval = static_cast<v4l2_frmivalenum*>(argument);
      const DoubleFrameSize* size = findSize(interval->pixel_format, interval->width, interval->height);
      if (size == nullptr || interval->index >= size->intervals.size()) return fail(EINVAL);
      interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
      interval->discrete = size->intervals[interval->index];
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto* format = static_cast<v4l2_format*>(argument);
      if (!captureNode || format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      fillPix(format->fmt.pix);
      return 0;
    }
    case VIDIOC_S_FMT: {
      auto* format = static_cast<v4l2_format*>(argument);
      if (!captureNode || format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (device.streamer != nullptr && device.streamer != &file) return fail(EBUSY);
      // The file's own buffers block a change as well, because their memory was sized for the
      // present format. They have to be released with a count of 0 first.
      if (file.streaming || !file.buffers.empty()) return fail(EBUSY);
      // As drivers do: an unknown format becomes the first, a size the nearest listed one.
      const DoubleFormat* chosen = findFormat(format->fmt.pix.pixelformat);
      if (chosen == nullptr) chosen = &description.formats.front();
      const DoubleFrameSize* best = &chosen->sizes.front();
      // Sum of the differences in width and height. For 1280x800 on the webcam, 640x480 is 960
      // away, 1280x720 is 80 and 1920x1080 is 920, so 1280x720 is taken. On a tie the size listed
      // first stays.
      auto distance = [&](const DoubleFrameSize& size) {
        return std::abs(static_cast<long>(size.width) - static_cast<long>(format->fmt.pix.width)) +
               std::abs(static_cast<long>(size.height) - static_cast<long>(format->fmt.pix.height));
      };
      for (const DoubleFrameSize& size : chosen->sizes) {
        if (distance(size) < distance(*best)) best = &size;
      }
      device.pixelFormat = chosen->pixelFormat;
      device.width = best->width;
      device.height = best->height;
      // Every format change goes back to the first listed interval, so a client has to send
      // VIDIOC_S_PARM after VIDIOC_S_FMT, not before.
      device.timePerFrame = best->intervals.front();
      fillPix(format->fmt.pix);
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* parameters = static_cast<v4l2_streamparm*>(argument);
      if (!captureNode || parameters->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (request == VIDIOC_S_PARM) {
        if (file.streaming) return fail(EBUSY);
        const DoubleFrameSize* size = findSize(device.pixelFormat, device.width, device.height);
        const double wanted = secondsOf(parameters->parm.capture.timeperframe);
        // A wish of zero leaves the interval alone. Otherwise the nearest in seconds wins: for
        // 1/25 (0.040) among 1/60, 1/50 and 1/30, the gaps are 0.023, 0.020 and 0.007, so 1/30 is
        // set.
        if (size != nullptr && wanted > 0) {
          v4l2_fract nearest = size->intervals.front();
          for (const v4l2_fract& interval : size->intervals) {
            if (std::abs(secondsOf(interval) - wanted) < std::abs(secondsOf(nearest) - wanted))
              nearest = interval;
          }
          device.timePerFrame = nearest;
        }
      }
      // Both requests answer with the interval in force, so after S_PARM the client sees what it
      // got rather than what it asked for.
      parameters->parm.capture = {};
      parameters->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      parameters->parm.capture.timeperframe = device.timePerFrame;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* request_ = static_cast<v4l2_requestbuffers*>(argument);
      if (!captureNode || request_->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
          request_->memory != V4L2_MEMORY_MMAP)
        return fail(EINVAL);
      if (file.streaming || (device.streamer != nullptr && device.streamer != &file)) return fail(EBUSY);
      // A new request replaces the old buffers. With a count of 0 it ends here, which frees the
      // device for other files.
      file.buffers.clear();
      device.streamer = nullptr;
      if (request_->count == 0) return 0;
      // The granted count is written back and may be smaller than the wish: 32 becomes 8. Clients
      // have to use the returned number.
      request_->count = std::min(request_->count, kMaxBuffers);
      file.buffers.resize(request_->count);
      for (File::Buffer& buffer : file.buffers)
        buffer.memory.resize(
            imageSize(device.pixelFormat, device.width, device.height, description.linePadding));
      device.streamer = &file;
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(argument);
      if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != V4L2_MEMORY_MMAP)
        return fail(EINVAL);
      if (request == VIDIOC_DQBUF) {
        auto done = std::find_if(file.buffers.begin(), file.buffers.end(),
                                 [](const File::Buffer& b) { return b.state == File::Buffer::State::done; });
        // DQBUF does not wait. It gives EAGAIN while streaming with no frame ready, and EINVAL
        // when not streaming, so clients poll first.
        if (done == file.buffers.end()) return fail(file.streaming ? EAGAIN : EINVAL);
        done->state = File::Buffer::State::idle;
        buffer->index = static_cast<std::uint32_t>(done - file.buffers.begin());
        buffer->bytesused = done->bytesUsed;
        buffer->sequence = done->sequence;
        buffer->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
        buffer->field = V4L2_FIELD_NONE;
        buffer->length = static_cast<std::uint32_t>(done->memory.size());
        // A token for mmap rather than a position in memory: buffer 3 gets 3 << 16 = 196608, and
        // mmap shifts it back to 3.
        buffer->m.offset = buffer->index << 16;
        return 0;
      }
      if (buffer->index >= file.buffers.size()) return fail(EINVAL);
      File::Buffer& own = file.buffers[buffer->index];
      buffer->length = static_cast<std::uint32_t>(own.memory.size());
      buffer->m.offset = buffer->index << 16;
      if (request == VIDIOC_QBUF) {
        // A buffer that is already queued, or holds a frame not yet fetched, cannot be queued
        // again.
        if (own.state != File::Buffer::State::idle) return fail(EINVAL);
        own.state = File::Buffer::State::queued;
      }
      return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      if (*static_cast<int*>(argument) != V4L2_BUF_TYPE_VIDEO_CAPTURE || file.buffers.empty())
        return fail(EINVAL);
      file.streaming = request == VIDIOC_STREAMON;
      if (file.streaming) {
        // The first frame is due immediately, not after one interval.
        file.nextFrame = Clock::now();
        device.streamed = true;
      } else {
        // Stopping discards queued buffers and unfetched frames alike, so a client has to queue
        // its buffers again before it restarts.
        for (File::Buffer& buffer : file.buffers) buffer.state = File::Buffer::State::idle;
      }
      changed_.notify_all();
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

void* VideoDeviceDouble::mmap(std::size_t length, int, int, int fd, off_t offset) {
  std::lock_guard lock(mutex_);
  auto found = files_.find(fd);
  if (found == files_.end()) {
    errno = EBADF;
    return MAP_FAILED;
  }
  const std::size_t index = static_cast<std::size_t>(offset) >> 16;
  if (index >= found->second->buffers.size() || length > found->second->buffers[index].memory.size()) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // Hands out the buffer's own memory, so a frame written by fillBufferLocked shows up in the
  // mapping without a copy. The pointer is good only until the buffers are released or the file is
  // closed.
  return found->second->buffers[index].memory.data();
}

// Nothing to undo, since the memory belongs to the file's buffers.
int VideoDeviceDouble::munmap(void*, std::size_t) { return 0; }

// Makes one frame in the first queued buffer and marks it done; without a queued buffer it does
// nothing. The caller holds mutex_.
void VideoDeviceDouble::fillBufferLocked(File& file, Device& device) {
  auto queued = std::find_if(file.buffers.begin(), file.buffers.end(),
                             [](const File::Buffer& b) { return b.state == File::Buffer::State::queued; });
  if (queued == file.buffers.end()) return;
  const int width = static_cast<int>(device.width), height = static_cast<int>(device.height);
  // Mid-grey is what a frame shows when no picture source is set, or wherever the source leaves
  // pixels untouched.
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4, 0x80);
  const std::uint64_t number = ++file.sequence;
  // Runs with mutex_ held, so the picture source must not call back into this object.
  if (picture_) picture_(number, width, height, bgra.data());
  std::vector<std::uint8_t> data;
  const std::size_t line = lineLength(device.pixelFormat, device.width, device.description.linePadding);
  if (device.pixelFormat == V4L2_PIX_FMT_YUYV) data = yuyvOf(bgra.data(), width, height, line);
  if (device.pixelFormat == V4L2_PIX_FMT_NV12) data = nv12Of(bgra.data(), width, height, line);
  if (device.pixelFormat == V4L2_PIX_FMT_MJPEG) data = jpegOf(bgra.data(), width, height);
  // An uncompressed frame fills the buffer exactly, while a JPEG is usually shorter; bytesUsed
  // tells the reader where it ends.
  const std::size_t used = std::min(data.size(), queued->memory.size());
  std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(used), queued->memory.begin());
  queued->bytesUsed = static_cast<std::uint32_t>(used);
  // Picture numbers start at 1 and buffer sequence numbers at 0, so picture 1 carries sequence 0.
  queued->sequence = static_cast<std::uint32_t>(number - 1);
  queued->state = File::Buffer::State::done;
  const double seconds = secondsOf(device.timePerFrame);
  // Counted from the time the frame was due, not from now, so small delays in polling do not add
  // up and slow the rate.
  file.nextFrame += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // A reader that fell behind gets the next frame an interval from now, not a burst.
  if (file.nextFrame < Clock::now()) file.nextFrame = Clock::now();
}

int VideoDeviceDouble::poll(pollfd* fds, nfds_t count, int timeoutMs) {
  if (count != 1) return fail(EINVAL);
  std::unique_lock lock(mutex_);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  fds[0].revents = 0;
  for (;;) {
    // Looked up again in each round, because waiting releases the lock and the file may have been
    // closed meanwhile.
    auto found = files_.find(fds[0].fd);
    if (found == files_.end()) {
      fds[0].revents = POLLNVAL;
      return 1;
    }
    File& file = *found->second;
    if (file.device->unplugged) {
      fds[0].revents = POLLERR | POLLHUP;
      return 1;
    }
    const bool done = std::any_of(file.buffers.begin(), file.buffers.end(),
                                  [](const File::Buffer& b) { return b.state == File::Buffer::State::done; });
    // Returning here before making another frame means a file has at most one finished frame at a
    // time.
    if (done) {
      fds[0].revents = POLLIN | POLLRDNORM;
      return 1;
    }
    const Clock::time_point now = Clock::now();
    const bool canFill = file.streaming && delivering_ &&
                         std::any_of(file.buffers.begin(), file.buffers.end(), [](const File::Buffer& b) {
                           return b.state == File::Buffer::State::queued;
                         });
    if (canFill && now >= file.nextFrame) {
      fillBufferLocked(file, *file.device);
      // The next round finds the finished buffer and reports it as readable.
      continue;
    }
    // Tested after filling, so even a timeout of 0 delivers a frame that is already due.
    if (now >= deadline) return 0;
    Clock::time_point wake = deadline;
    // Sleeps until the deadline or the next frame, whichever is earlier: with frames 33 ms apart
    // and a timeout of 1000 ms it wakes after at most about 33 ms. While stalled or without queued
    // buffers only the deadline counts.
    if (canFill) wake = std::min(wake, file.nextFrame);
    // An early or spurious wake-up does no harm, because the loop judges everything anew.
    changed_.wait_until(lock, wake);
  }
}

}  // namespace desktop_test
