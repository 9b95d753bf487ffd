// The screen stream: how requests are answered, which frames are kept, how the stream is set up
// and refused, and the program driven over its standard input as the host drives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "CorvelMacNative/capture/screen_stream.h"
#include "CorvelMacNative/platform/standin/scene_screen_capture.h"
#include "CorvelMacNative/platform/standin/scene_window_server.h"
#include "little_endian.h"
#include "observed_clock.h"
#include "stdout_capture.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using capture::LiveScreenStreamServer;
using platform::FrameStatus;
using platform::ScreenCaptureBehaviour;

// Four zero bytes, the reply when there is no frame to give. In a whole frame record the first
// four bytes hold the pixel data's length, so a zero there is enough for readFrameReply to tell
// the two apart.
const std::string kEmpty(4, '\0');

// Builds a valid sample with tightly packed rows. The default status, integer 0, is the complete
// one; std::nullopt leaves the status entry out altogether, and a value of another type, such as
// the double 1.0, is stored as that type.
std::shared_ptr<const platform::SampleBuffer> frame(
    int width, int height, std::optional<platform::AttachmentValue> status = std::int64_t{0}) {
  auto sample = std::make_shared<platform::SampleBuffer>();
  if (status) sample->sampleAttachments = {{{platform::kStreamFrameInfoStatus, *status}}};
  sample->imageBuffer = platform::PixelBuffer::make(width, height, 4 * static_cast<std::size_t>(width));
  return sample;
}

// Answers one line and returns the reply bytes and the loop's verdict.
struct Reply {
  bool goOn;
  std::string bytes;
};

// What the command loop carries from one line to the next. The hash and geometry of the last
// region sent are what let a later "R" be answered as unchanged, so lines sent through one Session
// depend on the lines before them.
struct Session {
  LiveScreenStreamServer server;
  std::uint64_t lastRoiHash = 0;
  std::optional<capture::RoiGeometry> lastRoiGeometry;
  std::vector<std::uint8_t> buffer;

  // Captures standard output around this one call, so the bytes returned belong to this line
  // alone.
  Reply send(const std::string& line) {
    StdoutCapture out;
    const bool goOn = capture::handleScreenStreamCommand(line, server, lastRoiHash, lastRoiGeometry, buffer);
    return {goOn, out.take()};
  }
  // Each delivered frame raises the server's sequence number by one, so deliver(7) on a new
  // session leaves 7 as the newest, and "G 7" then finds nothing newer while "G 6" does.
  void deliver(int count, int width = 40, int height = 20) {
    for (int i = 0; i < count; ++i)
      server.streamDidOutputSampleBuffer(frame(width, height), platform::StreamOutputType::screen);
  }
};

TEST(ScreenStreamCommands, AnswerEachRequestWithOneRecordOrNothing) {
  Session session;
  session.deliver(7);
  struct Case {
    const char* line;
    std::size_t replySize;  // 0: no reply
    bool goOn = true;
  };
  // A frame record is a 24-byte header and then four bytes a pixel: 24 + 40 * 20 * 4 = 3224 bytes
  // here.
  const std::size_t frameSize = 24 + 40 * 20 * 4;
  // The order of the cases matters, since they share one session: "R 1" gets the short reply only
  // because an "R 0" for the same region came first. For the 40 by 20 frame, x 0.12 gives 4.8, cut
  // to 4, and the two halves give 20 by 10, so a region record is 40 + 800 bytes. Only a bare "Q"
  // ends the loop; "Q " with a trailing space is ignored like any unknown line, and a tab does not
  // separate the pieces.
  const Case cases[] = {
      {"G 7", 4},
      {"G 8", 4},
      {"G 6", frameSize},
      {"G", frameSize},
      {"G  +6   ", frameSize},
      {"G abc", frameSize},
      {"R 0 0.25 0.25 0.5", frameSize},             // five pieces ask for the whole frame
      {"R 0 x 0 0.5 0.5 extra", 40 + 20 * 10 * 4},  // x takes 0.12: region 4, 0, 20, 10
      {"R 1 x 0 0.5 0.5", 12},                      // the same region, unchanged
      {"G 6", frameSize},
      {"R 1 0.12 0 0.5 0.5", 12},                // a "G" between does not matter
      {"R 0 0.12 0 0.5 0.5", 40 + 20 * 10 * 4},  // since 0 is never answered as unchanged
      {"R 7 0.12 0 0.5 0.5", 4},                 // nothing newer than 7
      {"Q ", 0},
      {"G\t1", 0},
      {"", 0},
      {"   ", 0},
      {"X 1", 0},
      {"g 1", 0},
      {"Q", 0, false},
  };
  for (const Case& c : cases) {
    const Reply reply = session.send(c.line);
    EXPECT_EQ(reply.bytes.size(), c.replySize) << "\"" << c.line << "\"";
    EXPECT_EQ(reply.goOn, c.goOn) << "\"" << c.line << "\"";
    // No other reply is four bytes long, so this size must be the empty record.
    if (reply.bytes.size() == 4) {
      EXPECT_EQ(reply.bytes, kEmpty) << c.line;
    }
    // The sequence number sits at byte 16 of frame and region records, but at byte 4 of the
    // 12-byte unchanged record, straight after its marker. It is 7 in each of them, because the
    // newest frame is served whatever older number was asked about.
    if (reply.bytes.size() >= 12) {
      EXPECT_EQ(u64(reply.bytes, reply.bytes.size() == 12 ? 4 : 16), 7u) << c.line;
    }
  }
  // Bytes 24 to 39 of a region record hold its geometry. Comparing them shows that the unreadable
  // x really became 0.12, which the reply size alone could not tell. Both lines ask since 0, so
  // neither can come back as the short unchanged record.
  EXPECT_EQ(session.send("R 0 x 0 0.5 0.5").bytes.substr(24, 16),
            session.send("R 0 0.12 0 0.5 0.5").bytes.substr(24, 16));
}

TEST(ScreenStreamCommands, UnusableFractionsTakeTheirDefaults) {
  Session session;
  session.deliver(1, 100, 50);
  // The four defaults written out. On a 100 by 50 frame they put the region at x = 0.12 * 100 = 12
  // and y = 0.76 * 50 = 38, as checked below.
  const std::string byDefault = session.send("R 0 0.12 0.76 0.76 0.19").bytes;
  // Not-a-number, infinities, overflow, huge finite values, hexadecimal, a lone point and plain
  // words are covered. Each bad piece falls back to the default of its own position; a huge value
  // is not clamped to the frame's edge.
  for (const char* line : {"R 0 nan inf -inf 1e999", "R 0 1e300 -1e300 0x1 .", "R 0 a b c d"}) {
    EXPECT_EQ(session.send(line).bytes, byDefault) << line;
  }
  EXPECT_EQ(u32(byDefault, 24), 12u);
  EXPECT_EQ(u32(byDefault, 28), 38u);
}

TEST(ScreenStreamCommands, ANarrowFrameAnswersRegionsEmptyButFramesWhole) {
  Session session;
  // At 15 pixels wide the frame is too narrow for a region reply, even when the region asked for
  // is the whole picture. The limit does not touch "G", which still sends 24 + 15 * 40 * 4 = 2424
  // bytes.
  session.deliver(1, 15, 40);
  EXPECT_EQ(session.send("R 0 0 0 1 1").bytes, kEmpty);
  EXPECT_EQ(session.send("G 0").bytes.size(), 24u + 15 * 40 * 4);
}

TEST(ScreenStreamServer, KeepsOnlyCompleteFramesWithPictures) {
  LiveScreenStreamServer server;
  struct Case {
    const char* what;
    std::shared_ptr<const platform::SampleBuffer> buffer;
    platform::StreamOutputType type;
    bool kept;
  };
  // The copies are made non-const so that one property can be spoiled in each, leaving the rest as
  // in a frame that would be kept.
  auto invalid = std::make_shared<platform::SampleBuffer>(*frame(4, 4));
  invalid->valid = false;
  auto noPicture = std::make_shared<platform::SampleBuffer>(*frame(4, 4));
  noPicture->imageBuffer.reset();
  auto noAttachments = std::make_shared<platform::SampleBuffer>(*frame(4, 4));
  noAttachments->sampleAttachments.reset();
  auto emptyAttachments = std::make_shared<platform::SampleBuffer>(*frame(4, 4));
  // This leaves an array that is present but empty, unlike the case above, where there is no array
  // at all.
  emptyAttachments->sampleAttachments->clear();
  // A status drops a frame only when it is an integer other than complete. One that is missing or
  // of another type lets the frame through, which is why integer 1 is dropped and the double 1.0
  // is kept.
  const Case cases[] = {
      {"complete", frame(4, 4), platform::StreamOutputType::screen, true},
      {"idle", frame(4, 4, std::int64_t{1}), platform::StreamOutputType::screen, false},
      {"blank", frame(4, 4, std::int64_t(FrameStatus::blank)), platform::StreamOutputType::screen, false},
      {"status not an integer", frame(4, 4, 1.0), platform::StreamOutputType::screen, true},
      {"no status", frame(4, 4, std::nullopt), platform::StreamOutputType::screen, true},
      {"no attachments", noAttachments, platform::StreamOutputType::screen, true},
      {"an empty attachments array", emptyAttachments, platform::StreamOutputType::screen, true},
      {"audio", frame(4, 4), platform::StreamOutputType::audio, false},
      {"not valid", invalid, platform::StreamOutputType::screen, false},
      {"no picture", noPicture, platform::StreamOutputType::screen, false},
  };
  // Counts kept frames only, so a dropped sample must leave the sequence number where it was: 1
  // after the first case, still 1 after idle and blank, then 2 for the status that is not an
  // integer, and 5 at the end.
  std::uint64_t expected = 0;
  for (const Case& c : cases) {
    server.streamDidOutputSampleBuffer(c.buffer, c.type);
    expected += c.kept ? 1 : 0;
    // The guard ends with each turn of the loop, so the test never holds the lock while it
    // delivers the next sample.
    std::lock_guard lock(server.lock);
    EXPECT_EQ(server.latestSeq, expected) << c.what;
    if (c.kept) {
      // Compares pointers: the server must hold the very sample it was given.
      EXPECT_EQ(server.latestSampleBuffer, c.buffer) << c.what;
    }
  }
}

TEST(ScreenStreamServer, AStoppedStreamEndsTheLoopWithoutAReply) {
  Session session;
  // Two frames are already there, so the missing replies below come from the stop and not from a
  // lack of pictures.
  session.deliver(2);
  StderrCapture err;
  session.server.streamDidStopWithError({"The display was disconnected"});
  EXPECT_EQ(err.take(), "SCStream video stopped: The display was disconnected\n");
  for (const char* line : {"G 0", "R 0 0 0 1 1"}) {
    const Reply reply = session.send(line);
    EXPECT_FALSE(reply.goOn) << line;
    EXPECT_EQ(reply.bytes, "") << line;
  }
  // The stop is noticed only when a frame or region is asked for; a line that asks for nothing
  // still lets the loop go on.
  EXPECT_TRUE(session.send("X").goOn);
}

// The first request before any frame waits 0.22 s for one.
TEST(ScreenStreamTime, TheFirstRequestWaitsBrieflyForTheFirstFrame) {
  platform::VirtualClock time;
  for (bool frameArrives : {false, true}) {
    // A new observer for each pass, so that awaitWaits(1) below refers to this pass's wait,
    // although both passes share the same virtual time.
    ObservedClock clock(time);
    auto server = std::make_shared<LiveScreenStreamServer>(clock);
    std::uint64_t hash = 0;
    std::optional<capture::RoiGeometry> geometry;
    std::vector<std::uint8_t> buffer;
    StdoutCapture out;
    auto answered = std::async(std::launch::async, [&] {
      return capture::handleScreenStreamCommand("G", *server, hash, geometry, buffer);
    });
    // Time may move only once the request is waiting. If it moved earlier, the deadline would be
    // counted from the later time, and the advances below would fall short of it.
    clock.awaitWaits(1);
    time.advance(219ms);
    // One millisecond before the deadline the request must still be open. The 20 ms are real time,
    // which gives a wrongly early answer the chance to show itself.
    EXPECT_EQ(answered.wait_for(20ms), std::future_status::timeout);
    if (frameArrives) {
      // Virtual time stands at 219 ms here, so only the arrival of the frame can end the wait, not
      // the deadline.
      server->streamDidOutputSampleBuffer(frame(16, 16), platform::StreamOutputType::screen);
    } else {
      time.advance(1ms);
    }
    EXPECT_TRUE(answered.get());
    const std::string reply = out.take();
    if (frameArrives) {
      ASSERT_EQ(reply.size(), 24u + 16 * 16 * 4);
      EXPECT_EQ(u64(reply, 16), 1u);
    } else {
      EXPECT_EQ(reply, kEmpty);
    }
  }
}

// The scene shared by the setup tests: one display, one off-screen window and three applications.
// Of these, the test's own process and 502 are left out of a display stream, and 501 stays in.
std::shared_ptr<platform::SceneDesktop> streamDesktop() {
  auto desktop = std::make_shared<platform::SceneDesktop>();
  desktop->displays = {{1, "Display", {0, 0, 320, 200}, {0, 0, 320, 200}, 1}};
  // Holds one entry for each display, so the two lists are resized and cleared together.
  desktop->displayStreams.resize(1);
  desktop->applications = {{501, "Steam", "com.valvesoftware.steam"},
                           {static_cast<std::int32_t>(::getpid()), "Helper", "org.example.helper"},
                           {502, "Tessavane", "app.tessavane"}};
  platform::SceneWindow window;
  window.id = 7;
  window.ownerPid = 501;
  // The fractional size shows the rounding: a stream of this window is 64 by 32, cut down and not
  // rounded to 65.
  window.frame = {10, 10, 64.9, 32.2};
  // An off-screen window can be found only if the content request does not limit itself to windows
  // on screen.
  window.onScreen = false;
  desktop->windows = {window};
  return desktop;
}

// Runs the mode against the stand-in on virtual time; returns the status and what went to
// standard error. Time moves past the 3.5 s setup wait only when the stand-in is set never to
// answer, so an answer that comes is never overtaken by the time-out. The clock (a fresh one for
// each run) must outlive the stand-in, whose queues read it until they stop.
std::pair<int, std::string> runStream(std::uint32_t target, platform::SceneScreenCapture& screenCapture,
                                      platform::VirtualClock& time, ObservedClock& clock,
                                      bool neverAnswers = false) {
  // This window server has an empty desktop, so the target window and its size must come from the
  // screen capture's content.
  platform::SceneWindowServer windows(std::make_shared<platform::SceneDesktop>());
  const capture::CaptureServices services{
      screenCapture, windows, clock, static_cast<std::int32_t>(::getpid()), {14, 0, 0}};
  StderrCapture err;
  // Input that ends at once makes a stream that was set up well stop and return 0 without any
  // request.
  std::istringstream input("");
  // Hands over the id of the running thread, so that the wait counted below is the one made by
  // runScreenStream and not one made by another thread on this clock.
  std::promise<std::thread::id> runner;
  auto status = std::async(std::launch::async, [&] {
    runner.set_value(std::this_thread::get_id());
    return capture::runScreenStream(target, std::make_shared<LiveScreenStreamServer>(clock), services, input);
  });
  const std::thread::id runnerId = runner.get_future().get();
  if (neverAnswers) {
    clock.awaitWaits(1, runnerId);
    time.advance(3499ms);
    // 3499 ms is one millisecond short of the setup limit, so a run that has ended by now gave up
    // too soon.
    EXPECT_EQ(status.wait_for(20ms), std::future_status::timeout);
    time.advance(1ms);
  }
  // The run is joined before standard error is taken, so no line can still be on its way.
  const int result = status.get();
  return {result, err.take()};
}

TEST(ScreenStreamSetup, EachFailureEndsWithStatusTwoAndItsLine) {
  struct Case {
    const char* what;
    std::uint32_t target;
    bool permission;
    ScreenCaptureBehaviour behaviour;
    bool withDisplay;
    std::string line;
  };
  // Starts from the default behaviour and applies one change, so each case differs from a working
  // capture in a single point.
  const auto with = [](auto change) {
    ScreenCaptureBehaviour behaviour;
    change(behaviour);
    return behaviour;
  };
  // Target 0 asks for the display and another number for a window with that id. An empty line is a
  // check of its own: a missing display and a setup that gets no answer end with status 2 and
  // write nothing.
  const Case cases[] = {
      {"no permission",
       7,
       false,
       {},
       true,
       "SCShareableContent error: The user declined TCCs for application, window, display capture\n"},
      {"no content", 7, true, with([](auto& b) { b.content = ScreenCaptureBehaviour::Content::noContent; }),
       true, "SCShareableContent error: unavailable\n"},
      {"unknown window", 99, true, {}, true, "Target window 99 not found\n"},
      {"output refused", 7, true, with([](auto& b) { b.addOutputError = "No more streams"; }), true,
       "SCStream setup error: No more streams\n"},
      {"start refused", 0, true, with([](auto& b) { b.start = ScreenCaptureBehaviour::Start::error; }), true,
       "SCStream start error: Failed to start the stream\n"},
      {"no display", 0, true, {}, false, ""},
      {"no answer", 7, true, with([](auto& b) { b.content = ScreenCaptureBehaviour::Content::never; }), true,
       ""},
      {"start never answers", 7, true, with([](auto& b) { b.start = ScreenCaptureBehaviour::Start::never; }),
       true, ""},
  };
  for (const Case& c : cases) {
    platform::VirtualClock time;
    ObservedClock clock(time);
    auto desktop = streamDesktop();
    if (!c.withDisplay) desktop->displays.clear(), desktop->displayStreams.clear();
    platform::SceneScreenCapture screenCapture(desktop, c.permission, {14, 0, 0}, time, c.behaviour);
    // Tells runStream to move time itself. Without that, virtual time would stand still and these
    // two runs would never reach their time-out.
    const bool neverAnswers = c.behaviour.content == ScreenCaptureBehaviour::Content::never ||
                              c.behaviour.start == ScreenCaptureBehaviour::Start::never;
    const auto [status, err] = runStream(c.target, screenCapture, time, clock, neverAnswers);
    EXPECT_EQ(status, 2) << c.what;
    EXPECT_EQ(err, c.line) << c.what;
  }
}

// The setup wait ends silently: a start answer that comes at its deadline or after it (when the
// stream has been released, so it can only report a failure) writes nothing and the status stays.
TEST(ScreenStreamSetup, AStartAnswerAtOrAfterTheDeadlineWritesNothing) {
  struct Case {
    std::chrono::milliseconds startDelay;
    std::vector<int> statuses;  // at the deadline either side may come first
  };
  const Case cases[] = {{3500ms, {0, 2}}, {3600ms, {2}}, {5000ms, {2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startDelay.count());
    platform::VirtualClock time;
    ObservedClock clock(time);
    ScreenCaptureBehaviour behaviour;
    behaviour.startDelay = c.startDelay;
    platform::SceneScreenCapture screenCapture(streamDesktop(), true, {14, 0, 0}, time, behaviour);
    platform::SceneWindowServer windows(std::make_shared<platform::SceneDesktop>());
    const capture::CaptureServices services{screenCapture, windows, clock, 1, {14, 0, 0}};
    StderrCapture err;
    std::istringstream input("");
    std::promise<std::thread::id> runner;
    auto status = std::async(std::launch::async, [&] {
      runner.set_value(std::this_thread::get_id());
      return capture::runScreenStream(7, std::make_shared<LiveScreenStreamServer>(clock), services, input);
    });
    // The setup deadline must be fixed before time moves, or the advance of 3500 ms would not land
    // on it.
    clock.awaitWaits(1, runner.get_future().get());
    // The capture answers in order of due time: once this answer has come, the stream has been
    // set up and its start asked for.
    const auto answered = [&screenCapture] {
      std::promise<void> done;
      screenCapture.getShareableContent(false, false, [&done](auto, auto) { done.set_value(); });
      done.get_future().wait();
    };
    answered();
    // Makes sure that the start was asked for at time zero, so its delay runs alongside the setup
    // wait. Otherwise a start delayed by 3600 ms could fall due later than the advances below
    // reach.
    ASSERT_EQ(screenCapture.streams().size(), 1u);
    time.advance(3500ms);
    const int result = status.get();
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), result), c.statuses.end()) << result;
    // Let the late answer come, and wait for it.
    time.advance(c.startDelay - 3500ms);
    answered();
    // The capture of standard error is still in place after the late answer, so a line written by
    // its callback would be seen here as well.
    EXPECT_EQ(err.take(), "");
  }
}

TEST(ScreenStreamSetup, StreamsAWindowAtPointSizeAndADisplayWithoutTheProduct) {
  platform::VirtualClock time;
  ObservedClock windowClock(time), displayClock(time);
  platform::SceneScreenCapture screenCapture(streamDesktop(), true, {14, 0, 0}, time);
  // The window run comes first and the display run second; the indexes 0 and 1 into the requests
  // and streams below rest on this order.
  EXPECT_EQ(runStream(7, screenCapture, time, windowClock), std::make_pair(0, std::string()));
  EXPECT_EQ(runStream(0, screenCapture, time, displayClock), std::make_pair(0, std::string()));
  const auto requests = screenCapture.contentRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].excludingDesktopWindows);
  // A window target is looked up among all windows, including those off screen; the display run
  // asks only for those on screen.
  EXPECT_FALSE(requests[0].onScreenWindowsOnly);
  EXPECT_TRUE(requests[1].onScreenWindowsOnly);
  const auto streams = screenCapture.streams();
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& stream : streams) {
    EXPECT_FALSE(stream.configuration.showsCursor);
    EXPECT_EQ(stream.configuration.pixelFormat, platform::kPixelFormatBGRA);
    EXPECT_EQ(stream.configuration.queueDepth, 3);
    // 50 ms between frames means at most 20 frames a second.
    EXPECT_EQ(stream.configuration.minimumFrameInterval(), 50ms);
    EXPECT_EQ(stream.outputs, std::vector<platform::StreamOutputType>{platform::StreamOutputType::screen});
    EXPECT_EQ(stream.outputQueueLabels, std::vector<std::string>{"scvideo"});
    EXPECT_TRUE(stream.started);
    // Holds although no "Q" was sent: the end of input also stops the stream.
    EXPECT_TRUE(stream.stopRequested);
  }
  EXPECT_EQ(streams[0].filter.kind, platform::ContentFilter::Kind::window);
  EXPECT_EQ(streams[0].filter.windowId, 7u);
  EXPECT_EQ(streams[0].configuration.width, 64);
  EXPECT_EQ(streams[0].configuration.height, 32);
  EXPECT_EQ(streams[1].filter.kind, platform::ContentFilter::Kind::display);
  EXPECT_EQ(streams[1].configuration.width, 320);
  std::vector<std::int32_t> excluded;
  for (const auto& app : streams[1].filter.excludedApplications) excluded.push_back(app.processId);
  // The ids come in the order in which the scene lists its applications, so the own process stands
  // before 502. Application 501 is absent because it stays in the picture.
  EXPECT_EQ(excluded, (std::vector<std::int32_t>{static_cast<std::int32_t>(::getpid()), 502}));
}

// "Q" stops the stream and waits at most 0.3 s for the stop to be confirmed.
TEST(ScreenStreamTime, TheStopIsAwaitedBriefly) {
  platform::VirtualClock time;
  ObservedClock clock(time);
  ScreenCaptureBehaviour behaviour;
  // The stop is never confirmed, so only the time limit can end the run.
  behaviour.stop = ScreenCaptureBehaviour::Stop::never;
  platform::SceneScreenCapture screenCapture(streamDesktop(), true, {14, 0, 0}, time, behaviour);
  platform::SceneWindowServer windows(std::make_shared<platform::SceneDesktop>());
  const capture::CaptureServices services{screenCapture, windows, clock, 1, {14, 0, 0}};
  // The request after "Q" is there to be left unread. Any answer to it, even the empty record,
  // would show up in the captured output.
  std::istringstream input("Q\nG 0\n");
  StdoutCapture out;
  std::promise<std::thread::id> runner;
  auto status = std::async(std::launch::async, [&] {
    runner.set_value(std::this_thread::get_id());
    return capture::runScreenStream(7, std::make_shared<LiveScreenStreamServer>(clock), services, input);
  });
  clock.awaitWaits(2, runner.get_future().get());  // the setup, then the stop
  time.advance(299ms);
  EXPECT_EQ(status.wait_for(20ms), std::future_status::timeout);
  time.advance(1ms);
  // An unconfirmed stop is not a failure: the status is 0, as after a normal end.
  EXPECT_EQ(status.get(), 0);
  EXPECT_EQ(out.take(), "");
  ASSERT_EQ(screenCapture.streams().size(), 1u);
  EXPECT_TRUE(screenCapture.streams()[0].stopRequested);
}

// The program as the host runs it, on the real clock, with the scene's frame scripts.
class ScreenStreamProgram : public ::testing::Test {
 protected:
  std::string scene(const std::string& json) {
    const std::string path = folder_.file("scene.json");
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before a child process opens it. A second call in the same test overwrites the first scene.
    std::ofstream(path) << json;
    return path;
  }
  test_support::TempFolder folder_;
};

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";

// Reads one reply of a "G" request: the empty record, or a whole frame record.
std::string readFrameReply(test_support::ChildProcess& child) {
  std::string reply = child.read(4);
  // The first four bytes give the length of the pixel data, and 20 more header bytes come before
  // it. If the child ends early, the short or empty text is returned as it is, and callers notice
  // by its size.
  if (reply.size() == 4 && u32(reply, 0) != 0) reply += child.read(20 + u32(reply, 0));
  return reply;
}

// Asks with "G since" until a frame newer than `since` comes (at most about ten seconds).
std::string awaitFrame(test_support::ChildProcess& child, std::uint64_t since) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (!child.send("G " + std::to_string(since) + "\n")) return {};
    const std::string reply = readFrameReply(child);
    if (reply.size() != 4) return reply;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

TEST_F(ScreenStreamProgram, ServesTheNewestOfSevenFramesAndAnswersEveryRequestInOrder) {
  const std::string path = scene(R"({
    "applications": [{"pid": 501, "name": "Steam"}],
    "windows": [{"id": 7, "ownerPid": 501, "onScreen": false, "frame": {"x": 0, "y": 0, "width": 40.7, "height": 20},
                 "content": {"frameNumber": true}, "stream": {"completeFrames": 7, "rowPadding": 12}}]})");
  test_support::SubprocessOptions options;
  options.environment = {{"CORVEL_PLATFORM_SCENE", path}};
  test_support::ChildProcess child(kProgram, {"--capture-stream", "7"}, options);
  ASSERT_TRUE(child.started());
  // Asking since 6 skips the earlier frames of the script, so the requests that follow meet a
  // stream whose newest frame stays at 7.
  const std::string seventh = awaitFrame(child, 6);
  ASSERT_EQ(seventh.size(), 24u + 40 * 20 * 4);
  EXPECT_EQ(u64(seventh, 16), 7u);
  // Every pixel shows frame 7, and nothing of the row padding.
  for (std::size_t at = 24; at < seventh.size(); at += 4) {
    // The pixels are in BGRA order, so the frame number appears in the blue byte. The length is
    // given because the text contains zero bytes, at which a plain literal would end.
    ASSERT_EQ(seventh.substr(at, 4), std::string("\x07\x00\x00\xff", 4)) << at;
  }
  // The lines go out in one write, before any reply is read, so the reads below also prove the
  // order. "G 7" and "G 8" give the two empty records, the next four lines give nothing, and the
  // "R" with too few pieces gives the whole frame.
  ASSERT_TRUE(
      child.send("G 7\nG 8\nQ \nG\t1\n\nX 1\nR 0 0.25 0.25 0.5\nR 0 x 0 0.5 0.5\nR 1 x 0 0.5 0.5\n"
                 "G 6\nR 1 0.12 0 0.5 0.5\nQ\nG 0\n"));
  EXPECT_EQ(child.read(4), kEmpty);
  EXPECT_EQ(child.read(4), kEmpty);
  EXPECT_EQ(readFrameReply(child), seventh);
  const std::string region = child.read(40 + 20 * 10 * 4);
  ASSERT_EQ(region.size(), 40u + 800);
  EXPECT_EQ(u32(region, 24), 4u);  // x 0.12 of 40
  EXPECT_EQ(region.substr(40, 4), std::string("\x07\x00\x00\xff", 4));
  const std::string unchanged = child.read(12);
  // The marker stands where the other records have their length, and tells the reader that only
  // the sequence number follows.
  EXPECT_EQ(u32(unchanged, 0), 0xFFFFFFFFu);
  EXPECT_EQ(u64(unchanged, 4), 7u);
  EXPECT_EQ(readFrameReply(child), seventh);
  EXPECT_EQ(child.read(12).size(), 12u);
  const test_support::SubprocessResult result = child.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");  // nothing after "Q"
  EXPECT_EQ(result.err, "");
}

TEST_F(ScreenStreamProgram, EndsWithStatusZeroAtTheEndOfInputAndAfterASystemStop) {
  const std::string path = scene(R"({
    "windows": [{"id": 9, "ownerPid": 501, "owner": "Steam", "frame": {"x": 0, "y": 0, "width": 32, "height": 32},
                 "stream": {"stopAt": {"frame": 3, "error": "The window was closed"}}}]})");
  test_support::SubprocessOptions options;
  options.environment = {{"CORVEL_PLATFORM_SCENE", path}};
  {
    // This run gets no requests, so its input ends at once and it finishes with status 0 and no
    // output.
    const test_support::SubprocessResult ended =
        test_support::runSubprocess(kProgram, {"--capture-stream", "9"}, options);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, "");
  }
  test_support::ChildProcess child(kProgram, {"--capture-stream", "9"}, options);
  // Requests are answered until the stop; the one after it ends the loop without a reply.
  int replies = 0;
  // The stop comes at a moment the test cannot fix, so it keeps asking. The loop ends when the
  // child no longer takes a line or gives no bytes back; reaching 500 would mean that the stop
  // never ended the program.
  for (; replies < 500; ++replies) {
    if (!child.send("G 0\n")) break;
    const std::string reply = readFrameReply(child);
    if (reply.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(replies, 500);
  const test_support::SubprocessResult result = child.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "SCStream video stopped: The window was closed\n");
}

TEST_F(ScreenStreamProgram, TheScenesRefusalsEndWithStatusTwo) {
  // These scenes list no displays, yet the first two get as far as setting up and starting a
  // display stream, so such a scene still has one.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"screenCapture": {"addOutputError": "No more streams"}})",
       "SCStream setup error: No more streams\n"},
      {R"({"screenCapture": {"start": "error"}})", "SCStream start error: Failed to start the stream\n"},
      {R"({"permissions": {"screenRecording": false}})",
       "SCShareableContent error: The user declined TCCs for application, window, display capture\n"},
      {R"({"screenCapture": {"content": "noContent"}})", "SCShareableContent error: unavailable\n"},
  };
  for (const auto& [json, line] : cases) {
    const test_support::SubprocessResult result = test_support::runSubprocess(
        kProgram, {"--capture-stream", "0"}, {{"CORVEL_PLATFORM_SCENE", scene(json)}});
    EXPECT_EQ(result.status, 2) << json;
    EXPECT_EQ(result.out, "") << json;
    EXPECT_EQ(result.err, line) << json;
  }
}

TEST_F(ScreenStreamProgram, TheDisplayLeavesOutTheProductsApplications) {
  // The windows stand side by side, ten pixels each, so one column of the picture tells whether
  // one window was drawn. The own process is left out by its id, 601 and 602 by name whatever the
  // case, and 603 by its bundle id. Window 6 belongs to an application that stays, but its sharing
  // type keeps it out.
  const std::string path = scene(R"({
    "displays": [{"frame": {"x": 0, "y": 0, "width": 80, "height": 20}}],
    "desktopColor": "#000000",
    "applications": [{"pid": "self", "name": "Helper"}, {"pid": 601, "name": "Tessavane"},
                     {"pid": 602, "name": "CORVELMACNATIVE"}, {"pid": 603, "name": "Notes", "bundleId": "app.Tessavane.notes"},
                     {"pid": 604, "name": "Steam"}],
    "windows": [
      {"id": 1, "ownerPid": "self", "frame": {"x": 0, "y": 0, "width": 10, "height": 20}, "content": {"color": "#ff0000"}},
      {"id": 2, "ownerPid": 601, "frame": {"x": 10, "y": 0, "width": 10, "height": 20}, "content": {"color": "#ff0000"}},
      {"id": 3, "ownerPid": 602, "frame": {"x": 20, "y": 0, "width": 10, "height": 20}, "content": {"color": "#ff0000"}},
      {"id": 4, "ownerPid": 603, "frame": {"x": 30, "y": 0, "width": 10, "height": 20}, "content": {"color": "#ff0000"}},
      {"id": 5, "ownerPid": 604, "frame": {"x": 40, "y": 0, "width": 10, "height": 20}, "content": {"color": "#00ff00"}},
      {"id": 6, "ownerPid": 604, "sharingType": "none", "frame": {"x": 50, "y": 0, "width": 10, "height": 20}, "content": {"color": "#ff0000"}}
    ]})");
  test_support::SubprocessOptions options;
  options.environment = {{"CORVEL_PLATFORM_SCENE", path}};
  test_support::ChildProcess child(kProgram, {"--capture-stream", "0"}, options);
  const std::string picture = awaitFrame(child, 0);
  ASSERT_EQ(picture.size(), 24u + 80 * 20 * 4);
  // Skips the 24-byte header and counts in rows of exactly 80 pixels: pixel (45, 10) starts at 24
  // + 4 * 845 = 3404.
  const auto pixel = [&](int x, int y) { return picture.substr(24 + 4 * (y * 80 + x), 4); };
  const std::string black("\x00\x00\x00\xff", 4), green("\x00\xff\x00\xff", 4);
  // The first four are windows of left-out applications, 55 is the window that is not shared, and
  // 65 is bare desktop. A red pixel would mean that a window was drawn which should be absent.
  for (int x : {5, 15, 25, 35, 55, 65}) EXPECT_EQ(pixel(x, 10), black) << x;
  EXPECT_EQ(pixel(45, 10), green);
  EXPECT_EQ(child.finish().status, 0);
}

}  // namespace
