// The window listing over both of its sources: the shareable content when it answers in time,
// the window server's list otherwise, and the program run as the host runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "CorvelMacNative/capture/window_listing.h"
#include "CorvelMacNative/platform/standin/scene_screen_capture.h"
#include "CorvelMacNative/platform/standin/scene_window_server.h"
#include "observed_clock.h"
#include "stdout_capture.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

using capture::WindowEntry;
using platform::ScreenCaptureBehaviour;
using namespace std::chrono_literals;

// Passed to the listing as its own process id, so a window given this owner counts as the
// program's own whatever its owner name says.
const std::int32_t kSelf = static_cast<std::int32_t>(::getpid());

// Places each window at the same spot and leaves its layer at the default; a case that needs
// another layer or missing keys changes the result afterwards.
platform::SceneWindow window(std::uint32_t id, std::int32_t pid, std::string owner, std::string title,
                             double width, double height, bool onScreen = true) {
  platform::SceneWindow w;
  w.id = id;
  w.ownerPid = pid;
  w.ownerName = std::move(owner);
  w.title = std::move(title);
  w.frame = {100, 100, width, height};
  w.onScreen = onScreen;
  return w;
}

platform::Display display(double width, double height) {
  return {1, "Display", {0, 0, width, height}, {0, 0, width, height}, 1};
}

// A desktop, its window server and screen capture on virtual time; the listing's own clock is
// observed so that tests can advance time once the listing waits.
class Listing {
 public:
  // The display matters even to tests that do not name one, because the size an off-screen window
  // needs on the content path depends on it. With the default 1920 x 1080 that is 1632 x 885.
  explicit Listing(std::vector<platform::SceneWindow> windows,
                   std::vector<platform::Display> displays = {display(1920, 1080)})
      : desktop_(makeDesktop(std::move(windows), std::move(displays))),
        capture_(desktop_, true, {14, 0, 0}, time_),
        server_(desktop_) {}

  // Collects on the calling thread, so it suits only answers that come without the clock moving. A
  // delayed answer needs a second thread, as in ALateAnswerIsNeverMixedIntoTheFallback.
  std::vector<WindowEntry> run(ScreenCaptureBehaviour::Content content) {
    ScreenCaptureBehaviour behaviour;
    behaviour.content = content;
    capture_.setBehaviour(behaviour);
    return capture::collectWindows(services());
  }

  capture::CaptureServices services() { return {capture_, server_, clock_, kSelf, {14, 0, 0}}; }

  // The order of these members counts, since they are initialised in the order declared: the clock
  // and the screen capture are built on time_, and the screen capture and the server on desktop_.
  platform::VirtualClock time_;
  ObservedClock clock_{time_};
  std::shared_ptr<platform::SceneDesktop> desktop_;
  platform::SceneScreenCapture capture_;
  platform::SceneWindowServer server_;

 private:
  static std::shared_ptr<platform::SceneDesktop> makeDesktop(std::vector<platform::SceneWindow> windows,
                                                             std::vector<platform::Display> displays) {
    auto desktop = std::make_shared<platform::SceneDesktop>();
    desktop->displays = std::move(displays);
    // Keeps one stream entry per display, also when a test passes no display at all.
    desktop->displayStreams.resize(desktop->displays.size());
    desktop->windows = std::move(windows);
    return desktop;
  }
};

// Looks at the id alone, so it cannot tell two windows with the same id apart.
bool listed(const std::vector<WindowEntry>& entries, std::uint32_t id) {
  for (const WindowEntry& entry : entries) {
    if (entry.windowId == id) return true;
  }
  return false;
}

// Runs one set of windows through both sources. The two filter differently, so each window has an
// expectation for each: a worker window, for example, is dropped from the content but kept by the
// fallback.
TEST(WindowListing, EachPathKeepsAndDropsTheWindowsItShould) {
  struct Case {
    const char* what;
    platform::SceneWindow window;
    bool fromContent;
    bool fromFallback;
  };
  // The pairs of cases sit on either side of a limit. Width 179.5 passes on the content path only,
  // which fits a minimum of 180 with the content rounding to 180 and the fallback cutting down to
  // 179. Off screen, 1631 x 885 is too small for the content path but not for the fallback, which
  // in turn drops 639 x 360.
  std::vector<Case> cases = {
      {"Finder off screen, large", window(1, 11, "Finder", "Docs", 1700, 900, false), false, true},
      {"Finder on screen", window(2, 11, "Finder", "", 400, 300), true, true},
      {"game client off screen at 320 x 200", window(3, 12, "Steam", "", 320, 200, false), true, true},
      {"game client off screen at 319 x 200", window(4, 12, "Steam", "", 319, 200, false), false, true},
      {"titled application off screen at the limit", window(5, 13, "Safari", "Page", 1632, 885, false), true,
       true},
      {"one point under the limit", window(6, 13, "Safari", "Page", 1631, 885, false), false, true},
      {"small titled window off screen", window(7, 13, "Safari", "Page", 639, 360, false), false, false},
      {"untitled application off screen", window(8, 13, "Safari", "", 1900, 1000, false), false, false},
      {"service worker", window(9, 13, "Safari", "Service Worker", 800, 600), false, true},
      {"shared worker", window(10, 13, "Safari", "shared worker", 800, 600), false, true},
      {"Dock", window(11, 14, "Dock", "", 800, 600), false, false},
      {"dock, in lower case", window(12, 14, "dock", "", 800, 600), true, true},
      {"Dock with spaces", window(13, 14, " Dock ", "", 800, 600), false, true},
      {"the product by name", window(14, 15, "Tessavane", "Studio", 800, 600), false, false},
      {"the helper by name in capitals", window(15, 15, "CORVELMACNATIVE", "", 800, 600), false, false},
      {"this process", window(16, kSelf, "Other", "Mine", 800, 600), false, false},
      {"179.5 points wide", window(17, 16, "Notes", "", 179.5, 300), true, false},
      {"99.4 points high", window(18, 16, "Notes", "", 300, 99.4), false, false},
      {"no owner name", window(19, 16, "", "Untitled", 800, 600), false, false},
      {"the largest id", window(4294967295u, 16, "Notes", "", 800, 600), true, true},
      {"a repeated id", window(20, 16, "Notes", "", 800, 600), true, true},
      {"the same id again", window(20, 17, "Mail", "", 900, 600), false, false},
  };
  // The helper has no parameter for the layer, so this case is built by hand. Both paths must drop
  // it although its size and owner would pass.
  platform::SceneWindow floating = window(21, 16, "Notes", "", 800, 600);
  floating.layer = 3;
  cases.push_back({"a window above the normal layer", floating, false, false});

  std::vector<platform::SceneWindow> windows;
  for (const Case& c : cases) windows.push_back(c.window);
  Listing listing(windows);
  // The same desktop is listed twice and only the content's answer changes: with an error in its
  // place the listing turns to the window server.
  const auto fromContent = listing.run(ScreenCaptureBehaviour::Content::answer);
  const auto fromFallback = listing.run(ScreenCaptureBehaviour::Content::error);
  for (const Case& c : cases) {
    // The first window with id 20 is listed, so a search by id would find it for this case too.
    // The count below checks the repeated id instead.
    if (std::string(c.what) == "the same id again") continue;
    EXPECT_EQ(listed(fromContent, c.window.id), c.fromContent) << "content: " << c.what;
    EXPECT_EQ(listed(fromFallback, c.window.id), c.fromFallback) << "fallback: " << c.what;
  }
  // Listed once, as the first window with the id.
  for (const auto* entries : {&fromContent, &fromFallback}) {
    // Exactly one entry may carry the id: two would mean the repeat was kept, none that both were
    // dropped.
    int count = 0;
    for (const WindowEntry& entry : *entries) count += entry.windowId == 20 ? 1 : 0;
    EXPECT_EQ(count, 1);
  }
}

// Also fixes how sizes become whole numbers: 800.5 x 599.5 is rounded to 801 x 600 from the
// content but cut to 800 x 599 by the fallback.
TEST(WindowListing, EntriesCarryTrimmedTextsOnTheContentPathOnly) {
  Listing listing({window(4294967295u, 16, "  Notes\n", " Today ", 800.5, 599.5),
                   window(2, 17, "PS Remote Play", "", 320, 200, false)});
  const auto fromContent = listing.run(ScreenCaptureBehaviour::Content::answer);
  const auto fromFallback = listing.run(ScreenCaptureBehaviour::Content::error);
  // The second window is off screen and only 320 x 200, far below the usual limit of the content
  // path. It stays because its owner is treated like the game client in the test above.
  const std::vector<WindowEntry> trimmed = {{4294967295u, "Notes", "Today", 801, 600, true},
                                            {2, "PS Remote Play", "", 320, 200, false}};
  const std::vector<WindowEntry> untouched = {{4294967295u, "  Notes\n", " Today ", 800, 599, true},
                                              {2, "PS Remote Play", "", 320, 200, false}};
  EXPECT_EQ(fromContent, trimmed);
  EXPECT_EQ(fromFallback, untouched);
  // The exact text counts: keys in alphabetical order, no spaces, and the largest id printed as
  // 4294967295, not as a negative number.
  EXPECT_EQ(
      capture::windowListJson(fromContent),
      R"([{"height":600,"isOnScreen":true,"ownerName":"Notes","title":"Today","width":801,"windowId":4294967295},)"
      R"({"height":200,"isOnScreen":false,"ownerName":"PS Remote Play","title":"","width":320,"windowId":2}])");
}

// The expected limits fit 85 % of the width and 82 % of the height, rounded down, with 800 x 500
// as the least. For 1920 x 1080 that is 1632 and 885.6, cut to 885; for 800 x 600 it would be 680
// x 492, so the least applies. Without a display the limit is 1224 x 738.
TEST(WindowListing, TheOffScreenLimitFollowsTheFirstDisplay) {
  struct Case {
    std::vector<platform::Display> displays;
    double width, height;
  };
  const Case cases[] = {{{display(1920, 1080)}, 1632, 885},
                        {{display(1280, 720)}, 1088, 590},
                        {{display(800, 600)}, 800, 500},
                        {{}, 1224, 738}};
  for (const Case& c : cases) {
    // One window exactly at the limit, one a point narrower and one a point lower, so width and
    // height are each shown to be enough to drop a window.
    Listing listing({window(1, 11, "Safari", "Page", c.width, c.height, false),
                     window(2, 11, "Safari", "Page", c.width - 1, c.height, false),
                     window(3, 11, "Safari", "Page", c.width, c.height - 1, false)},
                    c.displays);
    // Only the content path is run, since the fallback accepts smaller off-screen windows.
    const auto entries = listing.run(ScreenCaptureBehaviour::Content::answer);
    // Stops the case here when the number is wrong, because the next line reads the first entry.
    ASSERT_EQ(entries.size(), 1u) << c.width;
    EXPECT_EQ(entries[0].windowId, 1u);
  }
}

// A record without a layer or an owner's process id is still listed. Without a number, a width,
// bounds or an owner name it is dropped, and the records around it are unaffected.
TEST(WindowListing, TheFallbackCopesWithMissingKeysAndAMissingList) {
  struct Case {
    const char* missing;
    bool listed;
  };
  const Case cases[] = {{"layer", true},  {"ownerPid", true}, {"number", false},
                        {"width", false}, {"bounds", false},  {"ownerName", false}};
  std::vector<platform::SceneWindow> windows;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The id is the position plus one, which is how the loop below finds the window of each case
    // again.
    windows.push_back(window(static_cast<std::uint32_t>(i + 1), 16, "Steam", "", 800, 600));
    windows.back().missingKeys.insert(cases[i].missing);
  }
  Listing listing(windows);
  // An answer without content leads to the fallback just as an error does.
  const auto entries = listing.run(ScreenCaptureBehaviour::Content::noContent);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(listed(entries, static_cast<std::uint32_t>(i + 1)), cases[i].listed) << cases[i].missing;
  }
  // This server gives no list at all. With the content failing as well, neither source is left and
  // the result is empty.
  listing.server_ = platform::SceneWindowServer(listing.desktop_, true);
  EXPECT_TRUE(listing.run(ScreenCaptureBehaviour::Content::error).empty());
  // Without the on-screen list every window counts as off screen, on the content path too.
  const auto fromContent = listing.run(ScreenCaptureBehaviour::Content::answer);
  // Needed because the loop below would pass on an empty list without checking anything. The
  // scene's windows are all on screen, so a false value can only come from the absent list.
  EXPECT_FALSE(fromContent.empty());
  for (const WindowEntry& entry : fromContent) EXPECT_FALSE(entry.isOnScreen);
}

TEST(WindowListing, TextThatIsNotUtf8PrintsAnEmptyList) {
  // The byte e9 opens a multi-byte sequence in UTF-8, but the title ends there, so the text is
  // invalid.
  Listing listing({window(1, 16, "Notes", "caf\xe9", 800, 600)});
  ScreenCaptureBehaviour behaviour;
  // Sends the listing to the fallback, which hands titles on untouched.
  behaviour.content = ScreenCaptureBehaviour::Content::error;
  listing.capture_.setBehaviour(behaviour);
  StdoutCapture out;
  capture::listWindows(listing.services());
  // The output stays valid JSON with its line end, so whoever reads it gets an empty list instead
  // of broken text.
  EXPECT_EQ(out.take(), "[]\n");
}

// No answer within 2.5 s: the window server's list; the answer at 2.6 s changes nothing.
TEST(WindowListingTime, ALateAnswerIsNeverMixedIntoTheFallback) {
  // The second window tells the sources apart: at 700 x 400 off screen it is too small for the
  // content path, so its presence in the result proves that the fallback was used.
  Listing listing({window(1, 16, "Notes", "", 800, 600), window(2, 16, "Notes", "Off", 700, 400, false)});
  ScreenCaptureBehaviour behaviour;
  behaviour.contentDelay = 2600ms;
  listing.capture_.setBehaviour(behaviour);
  // The listing blocks until the virtual clock moves, and this thread is the one that moves it, so
  // the listing needs a thread of its own.
  auto result = std::async(std::launch::async, [&] { return capture::collectWindows(listing.services()); });
  // Without this the clock could move before the listing starts to wait, and the 2.5 s would then
  // end later than the steps below assume.
  listing.clock_.awaitWaits(1);
  listing.time_.advance(2499ms);
  // At 2499 ms the listing must still be waiting; the next millisecond completes the 2500. The 20
  // ms here are real time.
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  listing.time_.advance(1ms);
  const std::vector<WindowEntry> entries = result.get();
  const std::vector<WindowEntry> fallback = {{1, "Notes", "", 800, 600, true},
                                             {2, "Notes", "Off", 700, 400, false}};
  EXPECT_EQ(entries, fallback);
  // Let the late answer arrive, then make sure it has run: answers come in order of due time.
  listing.time_.advance(100ms);
  // Takes the delay away again, so the request below is answered without the clock moving once
  // more.
  listing.capture_.setBehaviour({});
  std::promise<void> drained;
  // This request is due no earlier than the late answer, which fell due at 2500 + 100 = 2600 ms.
  // Once its callback runs, the late one has run too, and the comparison after it cannot come too
  // soon.
  listing.capture_.getShareableContent(true, false, [&](auto, auto) { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(entries, fallback);
}

TEST(WindowListingProgram, PrintsTheListOfTheScene) {
  test_support::TempFolder folder;
  const std::string scene = folder.file("scene.json");
  std::ofstream(scene) << R"({
    "applications": [{"pid": 501, "name": "Steam"}, {"pid": 502, "name": "Tessavane"}, {"pid": "self", "name": "Helper"}],
    "windows": [
      {"id": 7, "ownerPid": 501, "title": "Library", "frame": {"x": 0, "y": 0, "width": 1280, "height": 720}},
      {"id": 8, "ownerPid": 501, "title": "", "onScreen": false, "frame": {"x": 0, "y": 0, "width": 320, "height": 200}},
      {"id": 9, "ownerPid": 502, "title": "Studio", "frame": {"x": 0, "y": 0, "width": 1280, "height": 720}},
      {"id": 10, "ownerPid": "self", "title": "Mine", "frame": {"x": 0, "y": 0, "width": 1280, "height": 720}}
    ]})";
  // Windows 9 and 10 are missing on purpose: one belongs to a process with the product's name, the
  // other to the program itself.
  const std::string expected =
      R"([{"height":720,"isOnScreen":true,"ownerName":"Steam","title":"Library","width":1280,"windowId":7},)"
      R"({"height":200,"isOnScreen":false,"ownerName":"Steam","title":"","width":320,"windowId":8}])"
      "\n";
  // The printed list must be the same whether or not the scene grants screen recording, so a
  // missing permission is neither an error nor a reason for an empty list.
  for (const char* permission : {"true", "false"}) {
    const std::string withPermission = folder.file(std::string("scene-") + permission + ".json");
    std::ifstream in(scene);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Goes in right after the opening brace, as the first member, which is why the inserted text
    // ends with a comma. The scene is read afresh in each round, so only one permissions section
    // is ever present.
    text.insert(text.find('{') + 1,
                std::string(R"("permissions": {"screenRecording": )") + permission + "},");
    std::ofstream(withPermission) << text;
    const test_support::SubprocessResult result =
        test_support::runSubprocess(CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative", {"--list-windows"},
                                    {{"CORVEL_PLATFORM_SCENE", withPermission}});
    EXPECT_EQ(result.status, 0) << permission;
    EXPECT_EQ(result.out, expected) << permission;
    EXPECT_EQ(result.err, "") << permission;
  }
}

}  // namespace
