// Capture from an X11 desktop, on an Xvfb of the test's own with small test clients: the window
// list, window streams (the client's pixels, also while covered, new frames, a resize, the window
// destroyed), display capture without this program's windows and windows of sharing type none,
// one-shot pictures, and the sound of a display stream without this process's own.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "CorvelMacNative/capture/capture_services.h"
#include "CorvelMacNative/capture/screen_stream.h"
#include "CorvelMacNative/capture/window_capture.h"
#include "CorvelMacNative/capture/window_listing.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/platform/desktop/capture/desktop_capture.h"
#include "CorvelMacNative/platform/desktop/capture/x_screen_capture.h"
#include "CorvelMacNative/platform/desktop/capture/x_window_server.h"
#include "CorvelMacNative/tests/desktop_capture/client_window.h"
#include "CorvelMacNative/tests/desktop_capture/line_feed.h"
#include "CorvelMacNative/tests/stdout_capture.h"
#include "testing/desktop/pulse/private_sound_server.h"
#include "testing/desktop/pulse/test_sounds.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using desktop_test::le32;
using desktop_test::rootPixels;
using desktop_test::showsFrame;
using desktop_test::TestWindow;

// A screen stream the test asks for frames, one record at a time.
class StreamSession {
 public:
  // Runs the stream mode on a thread of its own, so that the test can write requests to input_ and
  // read replies from out_ while it works. The thread uses this object and `services` by
  // reference, so the session must stay where it was built and `services` must outlive it.
  StreamSession(std::uint32_t target, const capture::CaptureServices& services) {
    status_ = std::async(std::launch::async, [this, target, &services] {
      return capture::runScreenStream(target, server_, services, input_);
    });
  }
  // Sends the quit line before the future goes. A future from std::async waits in its destructor
  // for the thread, which would otherwise still be reading requests.
  ~StreamSession() { finish(); }

  // The newest frame after `since`, waiting up to the deadline for one that `accept` takes.
  std::string frame(std::uint64_t since, const std::function<bool(const std::string&)>& accept,
                    std::chrono::milliseconds limit = 10s) {
    // Asks repeatedly with the same `since`, at least once. A 4-byte reply means nothing new and
    // is asked again, while an empty one ends the loop early. At the deadline the last record is
    // returned even if `accept` refused it, so callers test the result again.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string record;
    do {
      record = request("G " + std::to_string(since));
      if (record.size() > 4 && accept(record)) return record;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline && !record.empty());
    return record;
  }

  // One request's reply ("" when none came within 5 s).
  std::string request(const std::string& line) {
    // The reply is whatever appears in the captured output past this offset, so it has to be taken
    // before the request is pushed, and requests must not overlap.
    const std::size_t before = out_.peek().size();
    feed_.push(line);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const std::string all = out_.peek();
      if (all.size() >= before + 4) {
        // A record starts with its pixel byte count. Zero stands alone as four bytes; otherwise a
        // 24-byte header precedes the pixels. A 200x120 picture has 96000 pixel bytes, so 96024
        // bytes are awaited.
        const std::uint32_t length = le32(all, before);
        const std::size_t whole = length == 0 ? 4 : 24 + static_cast<std::size_t>(length);
        if (all.size() >= before + whole) return all.substr(before, whole);
      }
      // Checked after the output has been looked at, so a reply that arrives during the last sleep
      // still counts.
      if (std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(2ms);
    }
  }

  // Ends the mode and gives its exit status. The future's get() may be called once, so the result
  // is kept and later calls, the destructor's among them, return the kept one.
  int finish() {
    if (!finished_) {
      feed_.push("Q");
      result_ = status_.get();
      finished_ = true;
    }
    return result_;
  }
  // Looks without taking the result. To be asked before finish(), because get() leaves the future
  // without a state to wait on.
  bool ended(std::chrono::milliseconds limit) { return status_.wait_for(limit) == std::future_status::ready; }

 private:
  // The order of these members matters: the output capture and the input exist before the thread
  // starts, and input_ reads from feed_, which must come first.
  StdoutCapture out_;
  LineFeed feed_;
  std::istream input_{&feed_};
  std::shared_ptr<capture::LiveScreenStreamServer> server_ =
      std::make_shared<capture::LiveScreenStreamServer>();
  // Declared after what the thread uses, so it is destroyed, and the thread waited for, before
  // those go.
  std::future<int> status_;
  bool finished_ = false;
  int result_ = -1;
};

// Each test gets a fresh fixture and so an X server of its own; windows left by one test can't
// show up in another's lists or pictures.
class XCapture : public testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once and gtest then leaves out the test body, so the tests need
    // not check the server themselves.
    if (!server.ok()) GTEST_SKIP() << "no X server: " << server.whyNot();
    server.exportDisplay();
  }

  desktop_test::XServer server;
  platform::desktop::XScreenCapture screenCapture;
  platform::desktop::XWindowServer windowServer;
  // Built from the members above and therefore declared after them. The process id tells the
  // capture code which windows belong to this program.
  capture::CaptureServices services{screenCapture, windowServer, platform::realClock(),
                                    static_cast<std::int32_t>(::getpid()), platform::OsVersion{}};
};

// Eight windows are created and three are expected from collectWindows, topmost first. The raw
// list of the window server is then read to show what was known of those left out.
TEST_F(XCapture, TheWindowListShowsWhatTheServerKnowsOfEachWindow) {
  TestWindow game(server, {"--title", "Trò chơi ゲーム", "--class", "Game", "--x", "40", "--y", "30",
                           "--width", "400", "--height", "300"});
  // Its _NET_WM_PID lies; the server knows better.
  TestWindow liar(server, {"--title", "Liar", "--x", "500", "--y", "40", "--width", "300", "--height", "200",
                           "--pid", "1"});
  // Unmapped windows are told apart by size here: this 1100x600 one is listed as not on screen,
  // while the 300x200 one below is left out.
  TestWindow hiddenLarge(server,
                         {"--title", "Big Hidden", "--width", "1100", "--height", "600", "--unmapped"});
  TestWindow hiddenSmall(server,
                         {"--title", "Small Hidden", "--width", "300", "--height", "200", "--unmapped"});
  // This window and the next have the size of a listed one, so it is their layers, 3 and 1000 in
  // the raw list, that set them apart from the ordinary windows.
  TestWindow above(server, {"--title", "Above", "--width", "300", "--height", "200", "--above"});
  TestWindow overlay(server, {"--title", "Overlay", "--width", "300", "--height", "200", "--override"});
  // Mapped and ordinary, but at 100x80 it is not expected in the list, while the 300x200 window
  // is.
  TestWindow tiny(server, {"--title", "Tiny", "--width", "100", "--height", "80"});
  TestWindow unshared(server, {"--title", "Private", "--width", "300", "--height", "200", "--sharing", "0"});
  for (const TestWindow* window :
       {&game, &liar, &hiddenLarge, &hiddenSmall, &above, &overlay, &tiny, &unshared})
    ASSERT_NE(window->id(), 0u);

  const std::vector<capture::WindowEntry> entries = capture::collectWindows(services);
  const std::vector<capture::WindowEntry> expected = {
      {static_cast<std::uint32_t>(hiddenLarge.id()), "desktop_test_window", "Big Hidden", 1100, 600, false},
      {static_cast<std::uint32_t>(liar.id()), "desktop_test_window", "Liar", 300, 200, true},
      {static_cast<std::uint32_t>(game.id()), "desktop_test_window", "Trò chơi ゲーム", 400, 300, true},
  };
  EXPECT_EQ(entries, expected);

  // The window server's list: every window, front to back, with its layer and corrected owner.
  const auto list = windowServer.copyWindowInfo(platform::WindowListOption::all, true);
  ASSERT_TRUE(list.has_value());
  std::map<std::int64_t, platform::WindowInfo> byNumber;
  // Keyed by window number for the lookups below; an entry without a number goes under 0.
  for (const platform::WindowInfo& info : *list) byNumber[info.number.value_or(0)] = info;
  ASSERT_TRUE(byNumber.contains(static_cast<std::int64_t>(liar.id())));
  // The fallback is the false id itself, so a missing owner fails here just as an uncorrected one
  // does.
  EXPECT_NE(byNumber[static_cast<std::int64_t>(liar.id())].ownerPid.value_or(1), 1);
  EXPECT_EQ(byNumber[static_cast<std::int64_t>(above.id())].layer, 3);
  EXPECT_EQ(byNumber[static_cast<std::int64_t>(overlay.id())].layer, 1000);
  EXPECT_EQ(byNumber[static_cast<std::int64_t>(unshared.id())].sharingState, 0);
  const platform::WindowBounds bounds = *byNumber[static_cast<std::int64_t>(game.id())].bounds;
  EXPECT_EQ(bounds.x, 40);
  EXPECT_EQ(bounds.y, 30);
  EXPECT_EQ(bounds.width, 400);
  // The small hidden window is present in this list, though collectWindows leaves it out: the raw
  // list with option `all` includes unmapped windows.
  EXPECT_FALSE(*byNumber[static_cast<std::int64_t>(hiddenSmall.id())].isOnScreen);
}

// The running applications are the other processes with windows, once each, front to back.
TEST_F(XCapture, RunningApplicationsAreTheOtherWindowOwners) {
  TestWindow game(server, {"--title", "Game", "--class", "Game", "--width", "300", "--height", "200"});
  // An unmapped window still makes its process count as a running application.
  TestWindow gameDialog(server, {"--title", "Hidden", "--class", "Dialog", "--unmapped"});
  TestWindow liar(server, {"--title", "Liar", "--class", "Liar", "--pid", "1"});
  Display* display = server.display();
  // This process now owns a mapped window too, in front of the others, and must still be missing
  // from the result.
  const Window ours = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 200, 0, 0, 0);
  XMapRaised(display, ours);
  XSync(display, False);
  for (const TestWindow* window : {&game, &gameDialog, &liar}) ASSERT_NE(window->id(), 0u);

  struct Expected {
    std::int32_t pid;
    const char* bundleIdentifier;
  };
  // Newest window first, as each was placed above the earlier ones. The last client is expected
  // under its own pid() although its window claims 1, and the identifiers are the --class values.
  const Expected expected[] = {{liar.pid(), "Liar"}, {gameDialog.pid(), "Dialog"}, {game.pid(), "Game"}};
  const std::vector<platform::RunningApplication> running = platform::desktop::desktopRunningApplications();
  // Fatal on a mismatch, because the loop uses the index of one list in the other.
  ASSERT_EQ(running.size(), std::size(expected));
  for (std::size_t i = 0; i < running.size(); ++i) {
    EXPECT_EQ(running[i].pid, expected[i].pid) << i;
    EXPECT_EQ(running[i].name, "desktop_test_window") << i;
    EXPECT_EQ(running[i].bundleIdentifier, expected[i].bundleIdentifier) << i;
  }
  XDestroyWindow(display, ours);
  XSync(display, False);
}

TEST_F(XCapture, AWindowStreamGivesTheClientsPixelsUntilItIsDestroyed) {
  TestWindow game(server, {"--title", "Game", "--x", "20", "--y", "20", "--width", "200", "--height", "120"});
  ASSERT_NE(game.id(), 0u);
  StderrCapture err;
  StreamSession stream(static_cast<std::uint32_t>(game.id()), services);
  // Builds a check for one frame number and size. In a record the width lies at byte 4, the height
  // at 8, the sequence number at 16 and the pixels from 24, four bytes each without row padding.
  // It reads the header unchecked, so the record must be longer than the 4-byte empty reply.
  auto frameShows = [](unsigned number, int width, int height) {
    return [=](const std::string& record) {
      return le32(record, 4) == static_cast<std::uint32_t>(width) &&
             le32(record, 8) == static_cast<std::uint32_t>(height) &&
             showsFrame(reinterpret_cast<const std::uint8_t*>(record.data()) + 24, width, height, 4u * width,
                        number);
    };
  };
  std::string record = stream.frame(0, frameShows(1, 200, 120));
  ASSERT_TRUE(record.size() > 4 && frameShows(1, 200, 120)(record)) << record.size() << " bytes";
  // Passed as `since` in the next request, so that the picture already seen doesn't answer it.
  std::uint64_t seq = le32(record, 16);

  // Covered by another window, its own pixels still come.
  TestWindow cover(server, {"--title", "Cover", "--x", "0", "--y", "0", "--width", "300", "--height", "300"});
  // The cover spans 300x300 from the corner and the game ends at (220, 140), so it is hidden
  // completely. Drawing a new number after that proves the pixels are not left from before it was
  // covered.
  ASSERT_TRUE(game.command("frame 7"));
  record = stream.frame(seq, frameShows(7, 200, 120));
  EXPECT_TRUE(record.size() > 4 && frameShows(7, 200, 120)(record));
  seq = le32(record, 16);

  // Nothing drawn: nothing new.
  EXPECT_EQ(stream.request("G " + std::to_string(seq + 1000)), std::string(4, '\0'));

  // The client keeps its frame number, so the new size alone distinguishes the awaited picture
  // from the last one.
  ASSERT_TRUE(game.command("resize 160 90"));
  record = stream.frame(seq, frameShows(7, 160, 90));
  EXPECT_TRUE(record.size() > 4 && frameShows(7, 160, 90)(record));

  game.quit();
  // The stopped stream answers no more: the next request ends the mode.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A request without a reply takes its full 5 s, so this loop may turn just a few times before
  // its 10 s are over.
  while (!stream.ended(0ms) && std::chrono::steady_clock::now() < deadline) {
    stream.request("G 0");
  }
  // The window going away is a normal end of the mode, not an error status.
  EXPECT_EQ(stream.finish(), 0);
  EXPECT_NE(err.take().find("SCStream video stopped: The window was closed\n"), std::string::npos);
}

// First the plain screen is compared with the root, then two windows that must be left out are
// laid over the game, and both the one-shot picture and the stream must show the game where they
// lie.
TEST_F(XCapture, TheDisplayLeavesOutThisProgramsWindowsAndUnsharedOnes) {
  TestWindow game(server,
                  {"--title", "Game", "--x", "100", "--y", "100", "--width", "400", "--height", "300"});
  ASSERT_NE(game.id(), 0u);
  const int width = server.width(), height = server.height();
  test_support::TempFolder folder;

  // None of ours shown: the screen as it is.
  {
    // In a block of its own, so this capture of stdout has ended before the next one begins.
    StdoutCapture out;
    ASSERT_EQ(capture::runWindowCapture(0, folder.file("plain.raw"), services), 0);
    EXPECT_EQ(out.take(), "OK\n");
    std::ifstream file(folder.file("plain.raw"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file is a 12-byte header and four bytes per pixel, so 100x100 pixels would make 40012
    // bytes.
    ASSERT_EQ(bytes.size(), 12u + 4u * width * height);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both whole pictures on a mismatch.
    EXPECT_TRUE(bytes.substr(12) == rootPixels(server.display()));
  }

  // A card of this process over the game, and another client's window that must not be captured.
  Display* display = server.display();
  XSetWindowAttributes attributes{};
  // With override_redirect a window manager leaves the card's place and stacking alone.
  attributes.override_redirect = True;
  // Green has a blue byte of 0 while the game's will be 3, so one card pixel in the picture is
  // enough to fail the check.
  attributes.background_pixel = 0x00ff00;
  const Window card =
      XCreateWindow(display, DefaultRootWindow(display), 150, 150, 200, 100, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  // Xlib takes property data of format 32 as an array of long, even where long has 64 bits, so the
  // id can't be passed as a 32-bit integer.
  const long pid = ::getpid();
  XChangeProperty(display, card, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapRaised(display, card);
  // Waits until the server has handled the requests, so that the card is up before the pictures
  // are taken.
  XSync(display, False);
  // Lies wholly inside the game, which spans (100, 100) to (500, 400), as does the card from (150,
  // 150) to (350, 250).
  TestWindow unshared(server, {"--title", "Private", "--x", "300", "--y", "300", "--width", "100", "--height",
                               "100", "--sharing", "0"});
  // Drawn once both windows lie over the game, so the pixels in their places can't come from an
  // earlier picture of the uncovered game.
  ASSERT_TRUE(game.command("frame 3"));

  auto gameShowsThrough = [&](const std::uint8_t* pixels, std::size_t bytesPerRow) {
    // Every pixel of the game, the card's place and the unshared window's included.
    for (int y = 0; y < 300; ++y) {
      for (int x = 0; x < 400; ++x) {
        // Game pixel (x, y) is at (100 + x, 100 + y) on the display. Its bytes are the frame
        // number, then x and y cut to eight bits: pixel (260, 10) lies at (360, 110) and must read
        // 3, 4, 10.
        const std::uint8_t* at = pixels + static_cast<std::size_t>(100 + y) * bytesPerRow + 4u * (100 + x);
        if (at[0] != 3 || at[1] != (x & 0xff) || at[2] != (y & 0xff)) return false;
      }
    }
    return true;
  };
  StdoutCapture out;
  ASSERT_EQ(capture::runWindowCapture(0, folder.file("composed.raw"), services), 0);
  EXPECT_EQ(out.take(), "OK\n");
  std::ifstream file(folder.file("composed.raw"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 12u + 4u * width * height);
  EXPECT_TRUE(gameShowsThrough(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 12, 4u * width));

  StreamSession stream(0, services);
  // The size is tested first, since the pixel check reads as far as the game's last row.
  const std::string record = stream.frame(0, [&](const std::string& r) {
    return r.size() == 24u + 4u * width * height &&
           gameShowsThrough(reinterpret_cast<const std::uint8_t*>(r.data()) + 24, 4u * width);
  });
  // frame() may have given up and returned a refused record, so both conditions are tested again.
  EXPECT_EQ(record.size(), 24u + 4u * width * height);
  EXPECT_TRUE(record.size() > 24 &&
              gameShowsThrough(reinterpret_cast<const std::uint8_t*>(record.data()) + 24, 4u * width));
  EXPECT_EQ(stream.finish(), 0);
  XDestroyWindow(display, card);
  XSync(display, False);
}

// A stream of the capture with one output, started; null when it does not start.
std::shared_ptr<platform::CaptureStream> startedStream(platform::ScreenCapture& capture,
                                                       const platform::ContentFilter& filter,
                                                       const platform::StreamConfiguration& configuration,
                                                       std::shared_ptr<platform::StreamOutput> output,
                                                       platform::StreamOutputType type) {
  auto stream = capture.makeStream(filter, configuration, {});
  platform::CaptureError error;
  // The output is added before the start, so the first picture or sound has somewhere to go. Its
  // queue is a new one for each stream.
  if (!stream->addStreamOutput(output, type, std::make_shared<platform::SerialQueue>("output"), error))
    return nullptr;
  // Turns the start callback into a wait. The callback refers to this local promise, so the
  // function must not return before it has run.
  std::promise<std::optional<platform::CaptureError>> started;
  stream->startCapture([&](std::optional<platform::CaptureError> e) { started.set_value(e); });
  return started.get_future().get().has_value() ? nullptr : stream;
}

// Returns once the stream reports that it has stopped, whether or not with an error.
void stopStream(platform::CaptureStream& stream) {
  std::promise<void> stopped;
  stream.stopCapture([&](std::optional<platform::CaptureError>) { stopped.set_value(); });
  stopped.get_future().wait();
}

// Keeps every picture a stream hands over.
class HeldPictures final : public platform::StreamOutput {
 public:
  // Stores the shared pointer and not a copy of the pixels, so a buffer written again later would
  // show in the test.
  void streamDidOutputSampleBuffer(const std::shared_ptr<const platform::SampleBuffer>& buffer,
                                   platform::StreamOutputType type) override {
    if (type != platform::StreamOutputType::screen || !buffer || !buffer->imageBuffer) return;
    std::lock_guard lock(mutex_);
    pictures_.push_back(buffer->imageBuffer);
    changed_.notify_all();
  }
  // The first picture from `from` on that `accept` takes, waiting up to 10 s; null when none came.
  std::shared_ptr<const platform::PixelBuffer> await(
      std::size_t& from, const std::function<bool(const platform::PixelBuffer&)>& accept) {
    // `from` belongs to the caller and moves past each picture looked at, the accepted one
    // included. Starting at 0 with picture 2 accepted, it ends at 3, and the next call goes on
    // from there.
    std::unique_lock lock(mutex_);
    std::shared_ptr<const platform::PixelBuffer> found;
    // The predicate runs before the first wait as well, so pictures that came before the call are
    // found. `accept` runs with the mutex held, so new pictures wait meanwhile.
    changed_.wait_for(lock, 10s, [&] {
      for (; from < pictures_.size() && !found; ++from)
        if (accept(*pictures_[from])) found = pictures_[from];
      return found != nullptr;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<const platform::PixelBuffer>> pictures_;
};

// Pictures are handed over in the memory the server wrote them into: one still held is never
// written again, however many follow, and it stays readable after the stream has gone.
TEST_F(XCapture, HeldPicturesKeepTheirPixelsAfterLaterFramesAndTheStream) {
  TestWindow game(server, {"--title", "Game", "--x", "10", "--y", "10", "--width", "64", "--height", "48"});
  ASSERT_NE(game.id(), 0u);
  platform::ContentFilter filter;
  filter.kind = platform::ContentFilter::Kind::window;
  filter.windowId = static_cast<std::uint32_t>(game.id());
  platform::StreamConfiguration configuration;
  // Far fewer than the ten pictures held below, so the stream has to go on without getting its
  // buffers back.
  configuration.queueDepth = 3;
  auto held = std::make_shared<HeldPictures>();
  auto stream = startedStream(screenCapture, filter, configuration, held, platform::StreamOutputType::screen);
  ASSERT_NE(stream, nullptr);

  auto shows = [](const platform::PixelBuffer& picture, unsigned frame) {
    return picture.width() == 64 && picture.height() == 48 &&
           showsFrame(picture.baseAddress(), 64, 48, picture.bytesPerRow(), frame);
  };
  // More frames than the stream keeps buffers for, every one of them held.
  std::vector<std::shared_ptr<const platform::PixelBuffer>> frames;
  std::size_t from = 0;
  // A new client already shows frame 1, so the first round sends no command. Each later frame is
  // asked for after the previous one has arrived, so none can be passed over for a newer one.
  for (unsigned frame = 1; frame <= 10; ++frame) {
    if (frame > 1) {
      ASSERT_TRUE(game.command("frame " + std::to_string(frame)));
    }
    frames.push_back(held->await(from, [&](const platform::PixelBuffer& p) { return shows(p, frame); }));
    ASSERT_NE(frames.back(), nullptr) << "frame " << frame << " never came";
  }
  // Each picture was right on arrival; this second look, after all ten, finds one that a later
  // frame overwrote.
  for (unsigned frame = 1; frame <= 10; ++frame)
    EXPECT_TRUE(shows(*frames[frame - 1], frame)) << "frame " << frame << " was written over";

  stopStream(*stream);
  // Drops the test's own hold on the stream, so what is read next depends on the pictures' shared
  // pointers.
  stream.reset();
  for (unsigned frame = 1; frame <= 10; ++frame)
    EXPECT_TRUE(shows(*frames[frame - 1], frame)) << "frame " << frame << " after the stream";
}

TEST_F(XCapture, AOneShotWindowPictureIsTheClientsPixels) {
  TestWindow game(server, {"--title", "Game", "--x", "10", "--y", "10", "--width", "64", "--height", "48"});
  // Lies over the game's upper left 40x40 pixels, which must still come out as the game's.
  TestWindow cover(server, {"--title", "Cover", "--x", "0", "--y", "0", "--width", "50", "--height", "50"});
  ASSERT_TRUE(game.command("frame 9"));
  test_support::TempFolder folder;
  StdoutCapture out;
  ASSERT_EQ(capture::runWindowCapture(static_cast<std::uint32_t>(game.id()), folder.file("w.raw"), services),
            0);
  EXPECT_EQ(out.take(), "OK\n");
  std::ifstream file(folder.file("w.raw"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // 64x48 pixels make 12288 bytes, 12300 with the header; a row is 256 bytes.
  ASSERT_EQ(bytes.size(), 12u + 4u * 64 * 48);
  EXPECT_TRUE(showsFrame(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 12, 64, 48, 256, 9));
  // A window that does not exist: status 2.
  EXPECT_EQ(capture::runWindowCapture(0x7fffffff, folder.file("none.raw"), services), 2);
}

}  // namespace

namespace {

// Collects the float samples of a stream's audio output.
class HeardSound final : public platform::StreamOutput {
 public:
  void streamDidOutputSampleBuffer(const std::shared_ptr<const platform::SampleBuffer>& buffer,
                                   platform::StreamOutputType type) override {
    // Buffers of another type or without data are passed over, so `samples` holds nothing but
    // sound in order of arrival.
    if (type != platform::StreamOutputType::audio || !buffer || !buffer->dataBuffer) return;
    std::lock_guard lock(mutex);
    const std::size_t count = buffer->dataBuffer->size() / sizeof(float);
    const std::size_t at = samples.size();
    samples.resize(at + count);
    // The buffer is raw bytes, so whole floats are copied into the space just added at the end.
    std::memcpy(samples.data() + at, buffer->dataBuffer->data(), count * sizeof(float));
  }
  // Open to the test, which must hold it while it reads `samples`, as the stream may be adding to
  // them.
  std::mutex mutex;
  std::vector<float> samples;
};

// Two tones play at once, 440 Hz from a child process and 1000 Hz from this one. The first must be
// heard at its full strength and the second hardly at all.
TEST_F(XCapture, ADisplayStreamsSoundLeavesOutThisProcess) {
  desktop_test::PrivateSoundServer sound;
  if (!sound.ready()) GTEST_SKIP() << "no private PulseAudio server: " << sound.failure();
  test_support::TempFolder folder;
  ASSERT_TRUE(desktop_test::writeToneWav(folder.file("tone.wav"), 440, 8, 0.5));
  test_support::SubprocessOptions options;
  // Sends the player's sound to the private server instead of the user's own.
  options.environment["PULSE_SERVER"] = sound.address();
  test_support::ChildProcess player("paplay", {folder.file("tone.wav")}, options);
  desktop_test::OwnTone own(1000);

  platform::ContentFilter filter;
  filter.kind = platform::ContentFilter::Kind::display;
  filter.displayId = 1;
  platform::StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.excludesCurrentProcessAudio = true;
  // At 16000 Hz and one channel, 16000 floats are exactly one second.
  configuration.sampleRate = 16000;
  configuration.channelCount = 1;
  auto heard = std::make_shared<HeardSound>();
  auto stream = startedStream(screenCapture, filter, configuration, heard, platform::StreamOutputType::audio);
  ASSERT_NE(stream, nullptr);

  // From the first sound on (the server starts monitors after a while), one second is measured.
  std::vector<float> second;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (second.empty() && std::chrono::steady_clock::now() < deadline) {
    {
      // Held for the search and the copy but not for the sleep, so the stream can add samples
      // between the rounds.
      std::lock_guard lock(heard->mutex);
      auto first = std::find_if(heard->samples.begin(), heard->samples.end(),
                                [](float x) { return std::abs(x) > 0.01f; });
      // Skips 1600 samples, a tenth of a second, after the first audible one, so the onset isn't
      // measured. With that one at index 5000 it waits for 22600 samples and takes 6600 to 22599.
      // When nothing is audible the distance is 0 and the loop goes on.
      if (heard->samples.end() - first >= 16000 + 1600) second.assign(first + 1600, first + 1600 + 16000);
    }
    std::this_thread::sleep_for(20ms);
  }
  // Comes before the fatal check below, which would otherwise leave the test with the stream still
  // running.
  stopStream(*stream);
  ASSERT_EQ(second.size(), 16000u) << "nothing heard";
  // Both tones make whole cycles in the measured second, 440 and 1000, so neither adds to the
  // other's amplitude. The file's 0.5 may come out between 0.4 and 0.6.
  EXPECT_NEAR(desktop_test::toneAmplitude(second, 440, 16000), 0.5, 0.1);
  EXPECT_LT(desktop_test::toneAmplitude(second, 1000, 16000), 0.02);
}

}  // namespace
