// The camera stream: its requests and replies, the first-frame waits on virtual time, set-up
// failures, and the program as the host runs it, with the frames it publishes into the region.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "CorvelMacNative/capture/camera_stream.h"
#include "CorvelMacNative/platform/standin/scene_capture_devices.h"
#include "little_endian.h"
#include "observed_clock.h"
#include "stdout_capture.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using namespace std::chrono_literals;

// The reply to "G" when there is no newer frame: a length word of zero with nothing after it.
const std::string kEmpty(4, '\0');
const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";
// The characters of "420v", as the scenes spell the format, with the first one in the highest
// byte.
constexpr std::uint32_t k420v = 0x34323076;

std::shared_ptr<const platform::SampleBuffer> frame(int width, int height, std::uint8_t value) {
  auto pixels = platform::PixelBuffer::make(width, height, 4 * static_cast<std::size_t>(width));
  // Filled by the buffer's own row length, so any padding at the row ends is covered too. With all
  // bytes equal, the order of the colour channels does not matter to the tests.
  std::fill(pixels->mutableBaseAddress(), pixels->mutableBaseAddress() + pixels->bytesPerRow() * height,
            value);
  auto sample = std::make_shared<platform::SampleBuffer>();
  sample->imageBuffer = pixels;
  return sample;
}

// The reply to "P": four letters and three 32-bit words, lowest byte first, 16 bytes in all. The
// tests read exactly that many from the program.
std::string infoRecord(std::int32_t width, std::int32_t height, std::uint32_t code) {
  std::string bytes = "PACC";
  for (const std::uint32_t word : {std::uint32_t(width), std::uint32_t(height), code}) {
    for (int b = 0; b < 4; ++b) bytes += static_cast<char>(word >> (8 * b));
  }
  return bytes;
}

// The reply to "G" with a frame: a header of 24 bytes, then the pixels. The first word counts the
// pixel bytes only, and the 64-bit frame number starts at byte 16. A 3 x 2 frame has 24 pixel
// bytes, so its record is 48 bytes long.
std::string frameRecord(int width, int height, std::uint64_t seq, std::uint8_t value) {
  std::string bytes;
  for (const std::uint32_t word : {std::uint32_t(4 * width * height), std::uint32_t(width),
                                   std::uint32_t(height), std::uint32_t(4 * width)}) {
    for (int b = 0; b < 4; ++b) bytes += static_cast<char>(word >> (8 * b));
  }
  for (int b = 0; b < 8; ++b) bytes += static_cast<char>(seq >> (8 * b));
  return bytes + std::string(4 * static_cast<std::size_t>(width * height), static_cast<char>(value));
}

// Answers the lines one by one; what went out and whether the loop would go on.
std::pair<std::string, bool> answer(capture::LiveCameraStreamServer& server,
                                    const std::vector<std::string>& lines) {
  StdoutCapture out;
  std::vector<std::uint8_t> buffer;
  bool goOn = true;
  for (const std::string& line : lines) {
    goOn = capture::handleCameraStreamCommand(line, server, buffer);
    // Lines after a stop are not handed over, just as a loop that obeys the result would leave
    // them unread.
    if (!goOn) break;
  }
  return {out.take(), goOn};
}

TEST(CameraStreamCommands, AnswerEachRequestWithOneRecordOrNothing) {
  capture::LiveCameraStreamServer server;
  server.publishShmEnabled = false;
  // The chosen format differs from the size of both frames, so the "P" cases show that a frame's
  // real size wins once there is one. The code still comes from here.
  server.activeWidth = 1920, server.activeHeight = 1080, server.activeFourCc = k420v;
  // Frames are numbered from 1 as they arrive, so this is 1 and the 3 x 2 one is 2. Different
  // sizes and fill bytes make it plain which of them a reply holds.
  server.captureOutputDidOutputSampleBuffer(frame(2, 1, 0x11));
  server.captureOutputDidOutputSampleBuffer(frame(3, 2, 0x22));
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string out;
    bool goesOn;
  };
  // One server answers all the cases, since asking for a frame does not use it up. "G" without a
  // number, or with something that is none, counts as 0 and gets frame 2 again. "G 2" asks for
  // something newer and gets the empty reply. The "beyond" case uses the largest 64-bit number.
  const Case cases[] = {
      {"newest frame", {"G"}, frameRecord(3, 2, 2, 0x22), true},
      {"not a number counts as 0", {"G x"}, frameRecord(3, 2, 2, 0x22), true},
      {"several spaces", {"G    1"}, frameRecord(3, 2, 2, 0x22), true},
      {"nothing newer", {"G 2"}, kEmpty, true},
      {"beyond", {"G 18446744073709551615"}, kEmpty, true},
      {"the frame's size after it", {"P"}, infoRecord(3, 2, k420v), true},
      {"no reply", {"", "   ", "X 1", "Q more", "g", "q"}, "", true},
      {"a following request answers first", {"Z", "P"}, infoRecord(3, 2, k420v), true},
      {"stop", {"Q", "G"}, "", false},
  };
  for (const Case& c : cases) {
    const auto [out, goesOn] = answer(server, c.lines);
    EXPECT_TRUE(out == c.out) << c.what << ": " << out.size() << " bytes";
    EXPECT_EQ(goesOn, c.goesOn) << c.what;
  }
}

TEST(CameraStreamCommands, RequestsBeforeTheFirstFrameWaitOnVirtualTime) {
  struct Case {
    const char* line;
    platform::Duration wait;
    std::string out;
  };
  // Without a frame the two requests give up differently: "P" falls back to the chosen format
  // after 1800 ms, "G" sends the empty reply after 450 ms.
  const Case cases[] = {{"P", 1800ms, infoRecord(1280, 720, k420v)}, {"G 0", 450ms, kEmpty}};
  for (const Case& c : cases) {
    platform::VirtualClock time;
    ObservedClock clock(time);
    capture::LiveCameraStreamServer server(clock);
    server.publishShmEnabled = false;
    server.activeWidth = 1280, server.activeHeight = 720, server.activeFourCc = k420v;
    StdoutCapture out;
    auto goOn = std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> buffer;
      return capture::handleCameraStreamCommand(c.line, server, buffer);
    });
    // The clock may move only once the request has begun to wait. Moved earlier, it would push the
    // deadline back by the same amount, and the request would still be waiting after the last
    // step.
    clock.awaitWaits(1);
    time.advance(c.wait - 1ms);
    // One millisecond is left on the virtual clock. The 20 ms here are real time, in which a
    // request that ended too early would be seen.
    EXPECT_EQ(goOn.wait_for(20ms), std::future_status::timeout) << c.line;
    time.advance(1ms);
    EXPECT_TRUE(goOn.get()) << c.line;
    EXPECT_TRUE(out.take() == c.out) << c.line;
  }
  // A frame during the wait ends it at once.
  platform::VirtualClock time;
  ObservedClock clock(time);
  capture::LiveCameraStreamServer server(clock);
  server.publishShmEnabled = false;
  StdoutCapture out;
  auto goOn = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buffer;
    return capture::handleCameraStreamCommand("G", server, buffer);
  });
  clock.awaitWaits(1);
  // The clock is never moved in this part, so the frame alone can end the wait. It is frame 1, and
  // "G" means newer than 0.
  server.captureOutputDidOutputSampleBuffer(frame(1, 1, 0x33));
  EXPECT_TRUE(goOn.get());
  EXPECT_TRUE(out.take() == frameRecord(1, 1, 1, 0x33));
}

// An input whose end comes only when the test says so.
class HeldInput : public std::streambuf {
 public:
  std::promise<void> end;

 protected:
  // Reading blocks here until the test sets the promise and then reports the end of input. A
  // future can be taken from a promise only once, so the reader must stop at its first end of
  // input.
  int_type underflow() override {
    end.get_future().wait();
    return traits_type::eof();
  }
};

TEST(CameraStreamEnd, TheRegionIsClosedOnlyAfterTheFrameInFlight) {
  video_region_test::ScopedRegionName region;
  video_region_test::WakeReceiver wakes;
  const platform::SceneResult parsed =
      platform::parseScene(R"({"cameras": [{"id": "cam", "frames": {"count": 2},
      "formats": [{"code": "420v", "width": 64, "height": 36, "ranges": [{"minFps": 1, "maxFps": 60}]}]}]})");
  ASSERT_TRUE(parsed.scene);
  platform::SceneCaptureDevices devices(platform::SceneCaptureDevice::fromScene(*parsed.scene), {});
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the second frame inside its delivery. The first passes freely, and testing for exactly 2
  // also keeps the promise from being set twice, which would throw.
  devices.setBeforeDelivery([&, released](std::uint64_t number) {
    if (number != 2) return;
    entered.set_value();
    released.wait();
  });
  HeldInput input;
  std::istream lines(&input);
  auto server = std::make_shared<capture::LiveCameraStreamServer>();
  auto status = std::async(std::launch::async, [&] {
    return capture::runCameraStream("cam", 0, 60, 0, true, server, {devices, platform::realClock(), {}},
                                    lines);
  });
  // The input may end only once frame 2 is being delivered. Ended sooner, the stream could stop
  // between frames and the order under test would not arise.
  entered.get_future().wait();
  input.end.set_value();
  // The stream has stopped but waits for the frame being handled before it closes the region.
  EXPECT_EQ(status.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(status.get(), 0);
  // Both values together prove the order: the held frame was still published as number 2, and only
  // then was the source mode set back to 0.
  video_region_test::RawRegion raw(region.name());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.u64(video_region_test::offset::publishSeq), 2u);
  EXPECT_EQ(raw.u32(video_region_test::offset::sourceMode), 0u);
}

class CameraStreamProgram : public ::testing::Test {
 protected:
  // Each call overwrites the same file, so a test that needs a second set of cameras must first be
  // done with the program that uses the first.
  std::string scene(const std::string& cameras) {
    const std::string path = folder_.file("scene.json");
    std::ofstream(path) << R"({"cameras": [)" + cameras + "]}";
    return path;
  }
  test_support::SubprocessOptions options(const std::string& cameras) {
    test_support::SubprocessOptions options;
    options.environment = {{"CORVEL_PLATFORM_SCENE", scene(cameras)}};
    return options;
  }
  // Holds the scene file for the whole test, so it is there whenever a program started by the test
  // reads it.
  test_support::TempFolder folder_;
};

// A 64 x 36 '420v' camera at up to 60 frames per second, with more keys.
std::string camera(const std::string& id, const std::string& extra = "") {
  return R"({"id": ")" + id + R"(", "name": "Cam )" + id + R"(", )" + extra +
         R"( "formats": [{"code": "420v", "width": 64, "height": 36, "ranges": [{"minFps": 1, "maxFps": 60}]}]})";
}

std::string readFrameReply(test_support::ChildProcess& child) {
  std::string reply = child.read(4);
  // A length of zero ends the reply after four bytes. Otherwise the other 20 header bytes and the
  // pixels follow: 4 + 20 + 9216 = 9240 bytes for 64 x 36. Reading less would leave bytes that the
  // next request takes for its own reply.
  if (reply.size() == 4 && u32(reply, 0) != 0) reply += child.read(20 + u32(reply, 0));
  return reply;
}

// Asks with "G since" until a frame newer than `since` comes (at most about five seconds).
std::string awaitFrame(test_support::ChildProcess& child, std::uint64_t since) {
  // The first attempt does not sleep, so 500 attempts make 499 pauses of 10 ms.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(10ms);
    if (!child.send("G " + std::to_string(since) + "\n")) return {};
    const std::string reply = readFrameReply(child);
    // Four bytes mean nothing newer yet, so it asks again. Everything else is returned as it is, a
    // cut-off reply too, which is why callers check the size.
    if (reply.size() != 4) return reply;
  }
  return {};
}

TEST_F(CameraStreamProgram, SetUpFailuresEndWithTheirLine) {
  struct Case {
    std::vector<std::string> arguments;
    const char* err;
  };
  const Case cases[] = {
      {{"--camera-stream", "nope"}, "Capture device not found: nope\n"},
      {{"--camera-stream", "refused"}, "Cannot attach AVCaptureDeviceInput for Cam refused\n"},
      {{"--camera-stream", "busy"}, "Cannot attach AVCaptureVideoDataOutput for Cam busy\n"},
  };
  // Both failing cameras are in one scene, and "nope" is in none. The names in the expected lines
  // are built by camera() from the ids.
  const auto with = options(camera("refused", R"("inputRefused": true,)") + "," +
                            camera("busy", R"("outputRefused": true,)"));
  for (const Case& c : cases) {
    const auto result = test_support::runSubprocess(kProgram, c.arguments, with);
    EXPECT_EQ(result.status, 2) << c.err;
    EXPECT_EQ(result.out, "") << c.err;
    EXPECT_EQ(result.err, c.err);
  }
  // Without a scene there is no default camera for the empty id to fall back on, so the line ends
  // with an empty name.
  test_support::SubprocessOptions empty;
  const auto none = test_support::runSubprocess(kProgram, {"--camera-stream", ""}, empty);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "Capture device not found: \n");
}

TEST_F(CameraStreamProgram, InfoBeforeAndAfterTheFirstFrameAndRuntimeErrors) {
  {
    // No frame ever: "P" answers after its wait with the chosen format.
    test_support::ChildProcess child(kProgram, {"--camera-stream", "still"},
                                     options(camera("still", R"("frames": {"count": 0},)")));
    ASSERT_TRUE(child.send("P\n"));
    EXPECT_EQ(child.read(16), infoRecord(64, 36, k420v));
    // No "Q" was sent, yet the program has to end with status 0.
    const auto result = child.finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  }
  test_support::ChildProcess child(
      kProgram, {"--camera-stream", "", "--no-shm"},
      options(camera(
          "cam",
          R"("frames": {"width": 32, "height": 18, "runtimeErrors": [{"afterFrame": 2, "code": -11819, "text": "Media services were reset"}]},)")));
  // A frame newer than 2 was delivered after the runtime error that follows frame 2, so its
  // arrival shows that the stream outlives such an error.
  const std::string reply = awaitFrame(child, 2);
  ASSERT_EQ(reply.size(), 24u + 32 * 18 * 4);
  EXPECT_GT(u64(reply, 16), 2u);
  // All three requests go out in one write. "P" is answered with the 32 x 18 of the frames, not
  // the 64 x 36 of the format, and the "G" behind "Q" must get no reply, which the empty rest of
  // the output confirms.
  ASSERT_TRUE(child.send("P\nQ\nG\n"));
  EXPECT_EQ(child.read(16), infoRecord(32, 18, k420v));
  const auto result = child.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "AVCaptureSession runtime error: Media services were reset (-11819)\n");
}

TEST_F(CameraStreamProgram, EachFrameRecordCarriesTheNumberOfItsPixels) {
  test_support::ChildProcess child(kProgram, {"--camera-stream", "cam", "--fps", "60", "--no-shm"},
                                   options(camera("cam")));
  std::uint64_t last = 0;
  int frames = 0;
  for (int request = 0; request < 400; ++request) {
    std::this_thread::sleep_for(5ms);
    // Every third request asks from 0 and gets the newest frame even if it was seen before. The
    // others take only something newer, so both ways of asking meet frames that arrive meanwhile.
    ASSERT_TRUE(child.send("G " + std::to_string(request % 3 == 0 ? 0 : last) + "\n"));
    const std::string reply = readFrameReply(child);
    ASSERT_GE(reply.size(), 4u);
    if (reply.size() == 4) continue;
    ASSERT_EQ(reply.size(), 24u + 64 * 36 * 4);
    const std::uint64_t seq = u64(reply, 16);
    // Equal numbers are allowed because of the requests from 0, but a reply may never go back to
    // an older frame.
    EXPECT_GE(seq, last);
    // The first pixel is at byte 24 and the last one fills the final four bytes. Both must belong
    // to the number in the header, so a record mixed from two frames, or one with its neighbour's
    // number, is caught.
    EXPECT_EQ(u32(reply, 24), platform::scriptedFramePixel(seq)) << "seq " << seq;
    EXPECT_EQ(u32(reply, reply.size() - 4), platform::scriptedFramePixel(seq)) << "seq " << seq;
    last = seq;
    ++frames;
  }
  // The 400 requests take at least 2 s, in which a camera at 60 frames per second delivers about
  // 120. Repeated frames count as well, so 50 leaves room for a slow machine.
  EXPECT_GT(frames, 50);
  EXPECT_EQ(child.finish().status, 0);
}

TEST_F(CameraStreamProgram, PublishesEachFrameIntoTheRegionAndClosesIt) {
  video_region_test::ScopedRegionName region;
  // Set up before the program starts, so that the wake for the very first frame is not missed.
  video_region_test::WakeReceiver wakes;
  ASSERT_TRUE(wakes.ok());
  test_support::ChildProcess child(kProgram, {"--camera-stream", "cam"},
                                   options(camera("cam", R"("frames": {"count": 3},)")));
  const std::string reply = awaitFrame(child, 2);
  ASSERT_EQ(reply.size(), 24u + 64 * 36 * 4);
  // The scene ends after three frames, so the number is exactly 3 and the values in the region can
  // no longer change while they are checked.
  ASSERT_EQ(u64(reply, 16), 3u);
  {
    video_region_test::RawRegion raw(region.name());
    ASSERT_TRUE(raw.ok());
    // The source mode is 1 while the stream runs and 0 after it has closed the region.
    EXPECT_EQ(raw.u32(video_region_test::offset::sourceMode), 1u);
    EXPECT_EQ(raw.u64(video_region_test::offset::publishSeq), 3u);
    EXPECT_EQ(raw.u32(video_region_test::offset::latestWidth), 64u);
    EXPECT_EQ(raw.u32(video_region_test::offset::latestHeight), 36u);
    const int slot = static_cast<int>(raw.u32(video_region_test::offset::latestSlot));
    std::uint32_t first = 0;
    // The pixel is read from the slot the region itself calls the latest, which ties the slot
    // number to the contents of frame 3.
    std::memcpy(&first, raw.slot(slot), 4);
    EXPECT_EQ(first, platform::scriptedFramePixel(3));
    // One wake for each frame. Draining them here also empties the receiver, so the last check
    // sees just what closing sends.
    EXPECT_EQ(wakes.drain().size(), 3u);
  }
  ASSERT_TRUE(child.send("Q\n"));
  const auto result = child.finish();
  EXPECT_EQ(result.status, 0);
  video_region_test::RawRegion raw(region.name());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.u32(video_region_test::offset::sourceMode), 0u);
  // Closing wakes the reader once more, with a single byte of value 1.
  EXPECT_EQ(wakes.drain(), std::vector<std::string>{std::string("\x01", 1)});
}

// A host with Windows line endings stops the stream with "Q\r\n" while its input stays open, and
// the player's source goes with it.
TEST_F(CameraStreamProgram, QEndedByACarriageReturnStopsTheStream) {
  video_region_test::ScopedRegionName region;
  video_region_test::WakeReceiver wakes;
  ASSERT_TRUE(wakes.ok());
  test_support::SubprocessOptions with = options(camera("cam", R"("frames": {"count": 2},)"));
  with.input = "P\r\nQ\r\n";  // "P" waits for the first frame, so one is published before "Q"
  // The end of the input would stop the stream too. Kept open, it leaves "Q" as the only thing
  // that can, and the time limit turns a missed "Q" into a failure and not a hang.
  with.keepInputOpen = true;
  with.timeLimit = std::chrono::seconds(20);
  const auto result = test_support::runSubprocess(kProgram, {"--camera-stream", "cam"}, with);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0);
  // The reply to "P" is all that comes out, so the carriage return neither spoils that request nor
  // adds an answer of its own.
  EXPECT_EQ(result.out, infoRecord(64, 36, k420v));
  EXPECT_EQ(result.err, "");
  video_region_test::RawRegion raw(region.name());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.u32(video_region_test::offset::sourceMode), 0u);
}

TEST_F(CameraStreamProgram, NoShmLeavesTheRegionAlone) {
  video_region_test::ScopedRegionName region;
  video_region_test::WakeReceiver wakes;
  test_support::ChildProcess child(kProgram, {"--camera-stream", "cam", "--no-shm"},
                                   options(camera("cam", R"("frames": {"count": 2},)")));
  // Frame 2 still arrives over the pipe, so the empty region below is not due to a stream that
  // never ran.
  EXPECT_EQ(awaitFrame(child, 1).size(), 24u + 64 * 36 * 4);
  EXPECT_EQ(child.finish().status, 0);
  // The name was free for this test, so being unable to open it shows that the program never made
  // a region.
  EXPECT_FALSE(video_region_test::RawRegion(region.name()).ok());
  EXPECT_TRUE(wakes.drain().empty());
}

}  // namespace
