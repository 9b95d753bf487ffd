// Cameras and capture cards on the desktop, through a double of the video device files that
// answers as a UVC webcam, a USB HDMI capture card and a PCI capture card: the listing, the
// formats and the format each request applies, the frames of "--camera-stream" and
// "--capture-camera" in each device format, and a device unplugged while it streams.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <istream>
#include <mutex>
#include <sstream>
#include <thread>

#include "CorvelMacNative/capture/camera_capture.h"
#include "CorvelMacNative/capture/camera_stream.h"
#include "CorvelMacNative/capture/capture_format.h"
#include "CorvelMacNative/capture/device_listing.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/platform/desktop/capture/desktop_capture_devices.h"
#include "CorvelMacNative/platform/desktop/capture/v4l2_cameras.h"
#include "CorvelMacNative/tests/desktop_capture/line_feed.h"
#include "CorvelMacNative/tests/stdout_capture.h"
#include "testing/desktop/v4l2/video_device_double.h"
#include "testing/test_support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using desktop_test::VideoDeviceDouble;
using platform::fourCharCode;

// The bus strings double as the unique ids by which the tests look the devices up. The two "usb-"
// devices are expected as external, the "PCI:" one as built in.
const std::string kWebcamBus = "usb-0000:00:14.0-1";
const std::string kCardBus = "usb-0000:00:14.0-2";
const std::string kPciBus = "PCI:0000:03:00.0";

// Eight vertical bars, three quarters bright, over the same bars at half that in the bottom half:
// columns, rows and colours all show in the picture.
constexpr std::uint8_t kBars[8][3] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                      {191, 0, 191},   {0, 0, 191},   {191, 0, 0},   {16, 16, 16}};

// Gives the colour in blue, green, red order. At x = 200 of 640 the bar is 200 * 8 / 640 = 2, so
// {191, 191, 0} in the upper half; below it the shift halves that to {95, 95, 0}. The expected
// values and the painted picture both come from here, so they cannot drift apart.
std::array<std::uint8_t, 3> barColour(int x, int y, int width, int height) {
  const std::uint8_t* bar = kBars[std::min(7, x * 8 / width)];
  const int shift = y < height / 2 ? 0 : 1;
  return {static_cast<std::uint8_t>(bar[0] >> shift), static_cast<std::uint8_t>(bar[1] >> shift),
          static_cast<std::uint8_t>(bar[2] >> shift)};
}

// The first argument is ignored: each frame shows the same picture, so a test can check whichever
// one it gets.
void paintBars(std::uint64_t, int width, int height, std::uint8_t* bgra) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto colour = barColour(x, y, width, height);
      std::uint8_t* at = bgra + (static_cast<std::size_t>(y) * width + x) * 4;
      at[0] = colour[0], at[1] = colour[1], at[2] = colour[2], at[3] = 0xff;
    }
  }
}

// Checks BGRA rows against the bars. JPEG pictures are compared inside the bars only, away from
// the edges where its blocks ring.
void expectBars(const std::uint8_t* pixels, int width, int height, std::size_t bytesPerRow, bool compressed,
                const std::string& what) {
  // Even uncompressed formats get a tolerance of 4, for rounding on the way to YUV and back. For
  // JPEG the margin is 16 pixels on each side: in a 640 wide picture a bar has 80 columns, of
  // which 16 to 63 are compared.
  const int tolerance = compressed ? 10 : 4, margin = compressed ? 16 : 0;
  int wrong = 0;
  for (int y = 0; y < height; ++y) {
    // The row counted from the top of its own half, so the margin also keeps away from the line
    // where the brightness changes.
    const int band = y < height / 2 ? y : y - height / 2;
    if (band < margin || band >= height / 2 - margin) continue;
    for (int x = 0; x < width; ++x) {
      const int inBar = x % (width / 8);
      if (inBar < margin || inBar >= width / 8 - margin) continue;
      const auto colour = barColour(x, y, width, height);
      const std::uint8_t* at =
          pixels + static_cast<std::size_t>(y) * bytesPerRow + 4 * static_cast<std::size_t>(x);
      for (int c = 0; c < 3; ++c) {
        // The order of the conditions matters: `wrong` counts each byte that is off, but only the
        // first three are reported, so a broken picture does not flood the log.
        if (std::abs(at[c] - colour[c]) > tolerance && ++wrong <= 3)
          ADD_FAILURE() << what << ": pixel " << x << "," << y << " byte " << c << " is " << int(at[c])
                        << ", expected " << int(colour[c]);
      }
      if (at[3] != 0xff && ++wrong <= 3) ADD_FAILURE() << what << ": alpha " << int(at[3]);
    }
  }
  EXPECT_EQ(wrong, 0) << what;
}

// The byte at the lowest address is the lowest one: 80 02 00 00 in hex reads as 640. The cast
// keeps bytes above 127 from being sign-extended. There is no bounds check, so callers check the
// size first.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// The upper word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t le64(const std::string& bytes, std::size_t at) {
  return le32(bytes, at) | static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32;
}

class V4l2Cameras : public testing::Test {
 protected:
  // The device files are added after `devices` was built on the same double, so the provider has
  // to see files that appear later. `files` is declared first and therefore outlives the provider
  // that uses it.
  V4l2Cameras() {
    for (const auto& device : desktop_test::uvcWebcam("/dev/video0", "/dev/video1", kWebcamBus))
      files.add(device);
    files.add(desktop_test::usbHdmiCaptureCard("/dev/video2", kCardBus));
    files.add(desktop_test::pciCaptureCard("/dev/video3"));
    files.setPicture(paintBars);
  }

  VideoDeviceDouble files;
  platform::desktop::DesktopCaptureDevices devices{{std::make_shared<platform::desktop::V4l2Cameras>(files)}};
  capture::DeviceServices services{devices, platform::realClock(), platform::OsVersion{}};
};

TEST_F(V4l2Cameras, ListedByBusInfoAndCardWithoutTheMetadataNode) {
  {
    StdoutCapture out;
    capture::listCameras(services);
    // Three devices come from four device files: "/dev/video1" belongs to the webcam but gets no
    // entry of its own.
    EXPECT_EQ(out.take(), "[{\"builtIn\":false,\"id\":\"" + kWebcamBus +
                              "\",\"name\":\"HD Pro Webcam C920\"},{\"builtIn\":false,\"id\":\"" + kCardBus +
                              "\",\"name\":\"USB3.0 HD Video Capture\"},{\"builtIn\":true,\"id\":\"" +
                              kPciBus + "\",\"name\":\"HDMI Capture PCIe\"}]\n");
  }
  // The older external type name finds the same USB devices.
  EXPECT_EQ(devices.discover({platform::kDeviceTypeExternalUnknown}, platform::MediaType::video).size(), 2u);
  // The default is the first camera in the listing.
  EXPECT_EQ(devices.defaultDevice(platform::MediaType::video)->uniqueID(), kWebcamBus);
  EXPECT_EQ(devices.defaultDevice(platform::MediaType::audio), nullptr);
  // Probing leaves no file open.
  for (const char* path : {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3"})
    EXPECT_EQ(files.openFiles(path), 0) << path;

  // A double with no device files stands for a machine without cameras; the listing is then an
  // empty array, not an error.
  VideoDeviceDouble none;
  platform::desktop::DesktopCaptureDevices empty{{std::make_shared<platform::desktop::V4l2Cameras>(none)}};
  StdoutCapture out;
  capture::listCameras({empty, platform::realClock(), {}});
  EXPECT_EQ(out.take(), "[]\n");
}

TEST_F(V4l2Cameras, FormatsComeFromTheDriversSizesAndIntervals) {
  const auto webcam = devices.deviceWithUniqueID(kWebcamBus);
  ASSERT_NE(webcam, nullptr);
  const std::vector<platform::CaptureDeviceFormat> formats = webcam->formats();
  // The indices used below rest on the order in which the driver names its formats and sizes,
  // which the listing has to keep.
  ASSERT_EQ(formats.size(), 6u);
  EXPECT_EQ(formats[0].mediaSubtype, fourCharCode("yuvs"));
  EXPECT_EQ(formats[0].width, 640);
  EXPECT_EQ(formats[0].height, 480);
  ASSERT_EQ(formats[0].videoSupportedFrameRateRanges.size(), 7u);
  // Each discrete interval is a range of one rate; 2/15 s is 7.5 per second.
  const platform::FrameRateRange slow = formats[0].videoSupportedFrameRateRanges[5];
  // The rate is the inverse of the interval, 15 / 2 = 7.5. With a single interval the shortest and
  // the longest frame duration are equal.
  EXPECT_EQ(slow.maxFrameRate, 7.5);
  EXPECT_EQ(slow.minFrameRate, 7.5);
  EXPECT_EQ(slow.minFrameDuration, (platform::MediaTime{2, 15}));
  EXPECT_EQ(slow.maxFrameDuration, (platform::MediaTime{2, 15}));
  EXPECT_EQ(formats[2].height, 1080);
  EXPECT_EQ(formats[2].videoSupportedFrameRateRanges.size(), 1u);
  EXPECT_EQ(formats[5].mediaSubtype, fourCharCode("dmb1"));
  EXPECT_EQ(formats[5].width, 1920);
  EXPECT_EQ(devices.deviceWithUniqueID(kCardBus)->formats()[2].mediaSubtype, fourCharCode("420v"));
  // The format the driver has set when probed is the active one.
  EXPECT_EQ(webcam->activeFormat(), formats[0]);
}

// A session with an output whose frames nobody reads: enough to choose and apply a format.
struct DiscardingDelegate : platform::SampleBufferDelegate {
  void captureOutputDidOutputSampleBuffer(const std::shared_ptr<const platform::SampleBuffer>&) override {}
};

TEST_F(V4l2Cameras, TheChosenFormatAndRateAreApplied) {
  // A case is a request (`height`, `fps`, `choice`) and what the driver must have been given for
  // it. In these cases a height of 0 leads to 1080 lines; choice 1 goes with a preference for
  // uncompressed formats and 2 with one for JPEG. `interval` is seconds per frame as V4L2 has it,
  // so 30 a second is {1, 30}.
  struct Case {
    std::string id, path;
    std::int64_t height, fps, choice;
    std::uint32_t pixelFormat, width, heightApplied;
    v4l2_fract interval;
    const char* code;
  };
  const Case cases[] = {
      // 1080 lines at 30 (MJPEG) beat YUYV's 1080 lines at 5; below 60, 30 is the rate.
      {kWebcamBus, "/dev/video0", 0, 60, 0, V4L2_PIX_FMT_MJPEG, 1920, 1080, {1, 30}, "dmb1"},
      // A wish of 10 per second runs at 15, the lowest rate asked for.
      {kWebcamBus, "/dev/video0", 0, 10, 0, V4L2_PIX_FMT_MJPEG, 1920, 1080, {1, 15}, "dmb1"},
      {kWebcamBus, "/dev/video0", 480, 30, 1, V4L2_PIX_FMT_YUYV, 640, 480, {1, 30}, "yuvs"},
      // Uncompressed 720 lines run at 10 at most: JPEG at 30 wins even when YUV is preferred.
      {kWebcamBus, "/dev/video0", 720, 30, 1, V4L2_PIX_FMT_MJPEG, 1280, 720, {1, 30}, "dmb1"},
      {kWebcamBus, "/dev/video0", 480, 30, 2, V4L2_PIX_FMT_MJPEG, 640, 480, {1, 30}, "dmb1"},
      {kCardBus, "/dev/video2", 0, 60, 0, V4L2_PIX_FMT_NV12, 1920, 1080, {1, 60}, "420v"},
      {kCardBus, "/dev/video2", 0, 60, 2, V4L2_PIX_FMT_MJPEG, 1920, 1080, {1, 60}, "dmb1"},
      {kCardBus, "/dev/video2", 0, 50, 0, V4L2_PIX_FMT_NV12, 1920, 1080, {1, 50}, "420v"},
      {kCardBus, "/dev/video2", 720, 30, 1, V4L2_PIX_FMT_NV12, 1280, 720, {1, 30}, "420v"},
      {kPciBus, "/dev/video3", 1080, 60, 2, V4L2_PIX_FMT_YUYV, 1920, 1080, {1, 60}, "yuvs"},
  };
  for (const Case& c : cases) {
    const std::string what =
        c.id + " " + std::to_string(c.height) + "/" + std::to_string(c.fps) + "/" + std::to_string(c.choice);
    auto device = devices.deviceWithUniqueID(c.id);
    auto session = devices.makeSession();
    auto delegate = std::make_shared<DiscardingDelegate>();
    auto queue = std::make_shared<platform::SerialQueue>("test");
    // Input and output are both in place before a format is chosen for the session.
    ASSERT_TRUE(session->addDeviceInput(device)) << what;
    ASSERT_TRUE(session->addVideoDataOutput({}, delegate, queue)) << what;
    // The choice is checked from two sides: what the function returns, and what reached the driver
    // according to the double. Either could be right while the other is wrong.
    const capture::ChosenCaptureFormat chosen =
        capture::selectCaptureFormat(*session, *device, c.height, c.fps, c.choice);
    const VideoDeviceDouble::Applied applied = files.applied(c.path);
    EXPECT_EQ(applied.pixelFormat, c.pixelFormat) << what;
    EXPECT_EQ(applied.width, c.width) << what;
    EXPECT_EQ(applied.height, c.heightApplied) << what;
    EXPECT_EQ(applied.timePerFrame.numerator, c.interval.numerator) << what;
    EXPECT_EQ(applied.timePerFrame.denominator, c.interval.denominator) << what;
    // The test does not start the session itself, yet the device is expected to be streaming after
    // the format was chosen. That is why the session is stopped below.
    EXPECT_TRUE(applied.streamed) << what;
    EXPECT_EQ(chosen.width, static_cast<std::int32_t>(c.width)) << what;
    EXPECT_EQ(chosen.height, static_cast<std::int32_t>(c.heightApplied)) << what;
    char code[5] = {c.code[0], c.code[1], c.code[2], c.code[3], 0};
    EXPECT_EQ(chosen.fourCc, fourCharCode(code)) << what;
    session->stopRunning();
    // Stopping has to close the device file; several cases use the same device one after the
    // other.
    EXPECT_EQ(files.openFiles(c.path), 0) << what;
  }
}

// Waits until the capture holds at least `size` bytes (or the deadline passes).
std::string awaitBytes(StdoutCapture& out, std::size_t size, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The text so far is returned even when the deadline passes, so callers have to check its size
  // themselves.
  std::string text = out.peek();
  while (text.size() < size && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    text = out.peek();
  }
  return text;
}

TEST_F(V4l2Cameras, StreamedAndCapturedFramesShowThePictureInEachDeviceFormat) {
  struct Case {
    std::string id;
    std::int64_t height, fps, choice;
    const char* code;
    int width, heightOut;
  };
  const Case streams[] = {
      {kWebcamBus, 480, 30, 1, "yuvs", 640, 480},
      {kCardBus, 720, 30, 1, "420v", 1280, 720},  // padded lines
      {kWebcamBus, 480, 30, 2, "dmb1", 640, 480},
  };
  for (const Case& c : streams) {
    const std::string what = std::string("stream ") + c.code;
    auto server = std::make_shared<capture::LiveCameraStreamServer>();
    // "P" brings the 16 bytes that describe the camera, "G 0" a frame numbered above 0, and "Q"
    // the end. As all the commands are there from the start, the stream can run on this thread and
    // returns by itself.
    std::istringstream input("P\nG 0\nQ\n");
    StdoutCapture out;
    const int status =
        capture::runCameraStream(c.id, c.height, c.fps, c.choice, false, server, services, input);
    const std::string bytes = out.take();
    EXPECT_EQ(status, 0) << what;
    // Checked before the words are read, since `le32` would read past the end of a shorter string.
    ASSERT_GE(bytes.size(), 16u + 24u) << what;
    EXPECT_EQ(le32(bytes, 0), capture::kCameraInfoTag) << what;
    EXPECT_EQ(le32(bytes, 4), static_cast<std::uint32_t>(c.width)) << what;
    EXPECT_EQ(le32(bytes, 8), static_cast<std::uint32_t>(c.heightOut)) << what;
    char code[5] = {c.code[0], c.code[1], c.code[2], c.code[3], 0};
    EXPECT_EQ(le32(bytes, 12), fourCharCode(code)) << what;
    const std::string frame = bytes.substr(16);
    // An exact size shows that one frame came and nothing after it: for 640 by 480, 24 bytes of
    // header and 1228800 of pixels.
    ASSERT_EQ(frame.size(), 24u + 4u * c.width * c.heightOut) << what;
    EXPECT_EQ(le32(frame, 4), static_cast<std::uint32_t>(c.width)) << what;
    // Frame numbers start at 1 or above, which lets a request for "newer than 0" accept any frame.
    EXPECT_GE(le64(frame, 16), 1u) << what;
    // Rows are expected packed, 4 bytes for each pixel, whatever padding the device put after its
    // lines. Only "dmb1" gets the looser comparison for JPEG.
    expectBars(reinterpret_cast<const std::uint8_t*>(frame.data()) + 24, c.width, c.heightOut, 4u * c.width,
               c.code == std::string("dmb1"), what);
  }

  // One-shot captures ask for 1080 lines at 60: JPEG on the webcam, NV12 on the USB card, YUYV on
  // the PCI card.
  test_support::TempFolder folder;
  // All three captures write to the same path, so each must replace the file of the one before.
  for (const std::string& id : {kWebcamBus, kCardBus, kPciBus}) {
    const std::string path = folder.path() + "/frame.raw";
    StdoutCapture out;
    EXPECT_EQ(capture::runCameraCapture(id, path, services), 0) << id;
    EXPECT_EQ(out.take(), "OK\n") << id;
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses keep this from being read as the declaration of a function.
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A header of 12 bytes, with width and height in its first two words, then 1920 * 1080 * 4 =
    // 8294400 bytes of pixels.
    ASSERT_EQ(bytes.size(), 12u + 4u * 1920 * 1080) << id;
    EXPECT_EQ(le32(bytes, 0), 1920u) << id;
    EXPECT_EQ(le32(bytes, 4), 1080u) << id;
    expectBars(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 12, 1920, 1080, 4 * 1920,
               id == kWebcamBus, "capture " + id);
  }
}

// The stream runs on its own thread and gets its commands one at a time, because the device has to
// vanish between two of them.
TEST_F(V4l2Cameras, AnUnpluggedDeviceEndsItsFramesWithOneRuntimeError) {
  auto server = std::make_shared<capture::LiveCameraStreamServer>();
  LineFeed feed;
  std::istream input(&feed);
  StderrCapture err;
  StdoutCapture out;
  auto status = std::async(std::launch::async, [&] {
    return capture::runCameraStream(kWebcamBus, 480, 30, 1, false, server, services, input);
  });
  feed.push("P");
  // The description is awaited before the unplugging, so that the device is already open and the
  // loss hits a running stream rather than the opening.
  ASSERT_EQ(awaitBytes(out, 16).size(), 16u);
  files.unplug("/dev/video0");
  const std::string line =
      "AVCaptureSession runtime error: HD Pro Webcam C920: capture stopped: No such device (19)\n";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The error is reported from the running capture at some later moment, so the test waits for a
  // whole line.
  while (err.peek().find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(err.peek(), line);

  // The newest frame stays; nothing newer comes.
  feed.push("G 0");
  std::string bytes = awaitBytes(out, 16 + 24 + 4 * 640 * 480);
  ASSERT_EQ(bytes.size(), 16u + 24 + 4 * 640 * 480);
  // The frame's number stands 16 bytes into its header, which itself follows the 16 bytes of
  // description.
  const std::uint64_t last = le64(bytes, 16 + 16);
  feed.push("G " + std::to_string(last));
  // Asking for a frame newer than the last one is answered with four zero bytes instead of a
  // frame, so the total grows by exactly 4.
  bytes = awaitBytes(out, 16 + 24 + 4 * 640 * 480 + 4);
  EXPECT_EQ(bytes.substr(16 + 24 + 4 * 640 * 480), std::string(4, '\0'));
  feed.push("Q");
  EXPECT_EQ(status.get(), 0);
  // The same single line as before, now read after the stream has ended: neither the later
  // requests nor the shutdown added another error.
  EXPECT_EQ(err.take(), line);
  EXPECT_EQ(files.openFiles("/dev/video0"), 0);

  // Gone before it is opened: the stream cannot find it.
  StderrCapture missing;
  std::istringstream none("P\n");
  // The device file is still unplugged in the double, so the lookup by id fails and the status is
  // 2, where the stream that lost its device midway ended with 0.
  EXPECT_EQ(capture::runCameraStream(kWebcamBus, 0, 30, 0, false,
                                     std::make_shared<capture::LiveCameraStreamServer>(), services, none),
            2);
  EXPECT_EQ(missing.take(), "Capture device not found: " + kWebcamBus + "\n");
}

TEST_F(V4l2Cameras, ACaptureWithoutAFrameInTimeEndsWithStatusTwo) {
  // The device can still be found and opened but hands out no pictures, so the capture has to give
  // up by its own time limit.
  files.setDelivering(false);
  test_support::TempFolder folder;
  const std::string path = folder.path() + "/frame.raw";
  StdoutCapture out;
  EXPECT_EQ(capture::runCameraCapture(kCardBus, path, services), 2);
  EXPECT_EQ(out.take(), "");
  // A failed capture leaves no file behind, not even an empty one.
  EXPECT_FALSE(std::ifstream(path).good());
  // The device must be closed on the failing path too.
  EXPECT_EQ(files.openFiles("/dev/video2"), 0);
}

}  // namespace
