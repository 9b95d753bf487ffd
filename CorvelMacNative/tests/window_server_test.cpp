// The stand-in window server and the scene's desktop: records as the window list gives them, the
// program's own windows among them, and scene sections that are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/api/windows/window_server.h"
#include "CorvelMacNative/platform/standin/scene_desktop.h"
#include "CorvelMacNative/platform/standin/scene_window_server.h"

namespace {

using platform::WindowListOption;

// Works in two steps: parseScene reads the JSON, then fromScene builds the desktop from its
// sections and throws a SceneError for one it refuses.
std::shared_ptr<const platform::SceneDesktop> desktopOf(const std::string& json) {
  const platform::SceneResult scene = platform::parseScene(json);
  EXPECT_TRUE(scene.scene) << scene.error;
  return std::make_shared<const platform::SceneDesktop>(platform::SceneDesktop::fromScene(*scene.scene));
}

// Keeps the order of the list, so comparing the result also checks which window is in front. A
// record without a number shows as -1.
std::vector<std::int64_t> numbers(const std::vector<platform::WindowInfo>& list) {
  std::vector<std::int64_t> result;
  for (const auto& info : list) result.push_back(info.number.value_or(-1));
  return result;
}

// Windows created in this process and windows described by the scene must come out as one list,
// the program's own first, with the options applied to both kinds.
TEST(SceneWindowServer, ListsTheProgramsWindowsInFrontOfTheScenes) {
  const auto desktop = desktopOf(R"({
    "displays": [{"frame": {"x": 0, "y": 0, "width": 1920, "height": 1080}}],
    "applications": [{"pid": 501, "name": "Steam"}],
    "windows": [
      {"id": 7, "ownerPid": 501, "title": "Library", "frame": {"x": 10, "y": 20, "width": 300, "height": 200}},
      {"id": 8, "ownerPid": 501, "owner": null, "onScreen": false, "sharingType": "none"},
      {"id": 9, "ownerPid": 0, "owner": "Wallpaper", "desktopElement": true, "layer": -2147483624}
    ]})");
  platform::MainQueue queue;
  platform::Application application(queue, desktop->displays);
  platform::Window own(application, {100, 100, 640, 360}, platform::style::titled);
  own.title = "Studio";
  own.sharingType = platform::SharingType::none;
  // Only this window is brought to the front. The one created next never is, so it exists but
  // counts as off screen.
  own.orderFront();
  platform::Window hidden(application, {0, 0, 200, 100}, platform::style::borderless);
  // The server is given only the desktop, yet it must also find the two windows created above.
  platform::SceneWindowServer server(desktop);

  const auto all = server.copyWindowInfo(WindowListOption::all, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(numbers(*all), (std::vector<std::int64_t>{own.windowNumber(), hidden.windowNumber(), 7, 8, 9}));
  EXPECT_GE(own.windowNumber(), platform::kOwnWindowNumberBase);
  // Refers into the list held by all, in which the program's own window comes first.
  const platform::WindowInfo& mine = (*all)[0];
  EXPECT_EQ(mine.ownerPid, ::getpid());
  EXPECT_EQ(mine.ownerName, "Tessavane");
  EXPECT_EQ(mine.name, "Studio");
  EXPECT_EQ(mine.isOnScreen, true);
  // Sharing type none is reported as 0, for the program's window here and for the scene's window 8
  // below.
  EXPECT_EQ(mine.sharingState, 0);
  EXPECT_EQ((*all)[1].isOnScreen, false);
  // Bounds have their origin at the top left of the primary display.
  const platform::WindowInfo& library = (*all)[2];
  EXPECT_EQ(library.ownerName, "Steam");
  ASSERT_TRUE(library.bounds);
  // The scene measures y upwards from the bottom. The window starts at 20 and is 200 high, so its
  // upper edge is at 220, which is 1080 - 220 = 860 from the top.
  EXPECT_EQ(library.bounds->y, 1080 - 220);
  EXPECT_EQ(library.bounds->height, 200);
  EXPECT_EQ(library.layer, 0);
  // An owner of null in the scene means that the record has no name, even though process 501 is
  // known as Steam.
  EXPECT_FALSE((*all)[3].ownerName);
  EXPECT_EQ((*all)[3].sharingState, 0);

  const auto onScreen = server.copyWindowInfo(WindowListOption::onScreenOnly, true);
  // The second argument leaves out desktop elements, which removes window 9. Window 8 and the
  // hidden one are missing because they are off screen.
  EXPECT_EQ(numbers(*onScreen), (std::vector<std::int64_t>{own.windowNumber(), 7}));
  const auto withDesktop = server.copyWindowInfo(WindowListOption::onScreenOnly, false);
  EXPECT_EQ(numbers(*withDesktop), (std::vector<std::int64_t>{own.windowNumber(), 7, 9}));
  const auto one = server.copyWindowInfo(WindowListOption::includingWindow, false, 8);
  // Asking for a single window finds it even when it is off screen.
  EXPECT_EQ(numbers(*one), (std::vector<std::int64_t>{8}));
  // A server set to fail returns no list at all, which callers can tell from an empty one.
  EXPECT_FALSE(platform::SceneWindowServer(desktop, true).copyWindowInfo(WindowListOption::all, false));
}

TEST(SceneDesktop, RefusesMalformedSections) {
  // Each scene has a single fault: a value of the wrong type, a number out of range, an unknown
  // word or a file that cannot be read.
  const char* scenes[] = {
      R"({"windows": {}})",
      R"({"windows": [{"id": -1}]})",
      R"({"windows": [{"id": 2130706432}]})",
      R"({"windows": [{"ownerPid": "other"}]})",
      R"({"windows": [{"content": {"color": "red"}}]})",
      R"({"windows": [{"content": {"png": "/no/such/file.png"}}]})",
      R"({"windows": [{"sharingType": "some"}]})",
      R"({"windows": [{"stream": {"rowPadding": -4}}]})",
      R"({"applications": [{"pid": 1.5}]})",
      R"({"applications": [{"audio": "loud"}]})",
      R"({"applications": [{"audio": {}}]})",
      R"({"applications": [{"audio": {"tone": {"hz": 9000}}}]})",
      R"({"applications": [{"audio": {"wav": "/no/such/file.wav"}}]})",
      R"({"applications": [{"audio": {"samples": [0.5, "nan"]}}]})",
  };
  for (const char* json : scenes) {
    const platform::SceneResult scene = platform::parseScene(json);
    // The text itself is valid JSON and must parse; the refusal comes only from fromScene. It is
    // an assertion because the next line uses the parsed scene.
    ASSERT_TRUE(scene.scene) << json;
    EXPECT_THROW(platform::SceneDesktop::fromScene(*scene.scene), platform::SceneError) << json;
  }
}

}  // namespace
