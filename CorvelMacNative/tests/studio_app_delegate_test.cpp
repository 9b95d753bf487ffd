// The Studio delegate: launch, the Studio window, navigation and response rules, pausing the
// page's animations, the host's commands and the close sequence.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/studio/studio_app_delegate.h"
#include "CorvelMacNative/daemon/studio/studio_navigation_policy.h"
#include "CorvelMacNative/daemon/studio/studio_window.h"
#include "CorvelMacNative/platform/api/drawing/png_writer.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/system/workspace.h"
#include "CorvelMacNative/platform/standin/web_engine_stand_in.h"
#include "CorvelMacNative/tests/launched_studio.h"
#include "CorvelMacNative/tests/overlay_probes.h"
#include "CorvelMacNative/tests/player_probe.h"
#include "CorvelMacNative/tests/stdout_capture.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using platform::NavigationPolicy;
using Scripts = std::vector<std::string>;

// The text must be an address that Url::parse accepts, because its result is dereferenced
// unchecked. NavigationRules therefore skips this call for its case without an address.
platform::Url url(const std::string& text) { return *platform::Url::parse(text); }

// Both scripts are compared with the delegate's text character by character, so a change of
// spacing there fails these tests. The typeof test makes the script do nothing on a page that has
// not defined the function.
const std::string kPause =
    "if (typeof window.__setStudioAnimationsPaused === 'function') "
    "window.__setStudioAnimationsPaused(true);";
const std::string kResume =
    "if (typeof window.__setStudioAnimationsPaused === 'function') "
    "window.__setStudioAnimationsPaused(false);";

TEST(StudioWindowSize, FollowsTheVisibleFrameWithinItsBounds) {
  struct Case {
    std::optional<platform::Rect> visible;
    platform::Size content;
  };
  // The expected sizes fit the visible frame less 24 in width and 48 in height, held between 1140
  // x 660 and 1340 x 960. For example, 1280 x 800 gives 1256 x 752, while 1024 x 640 would give
  // 1000 x 592 and is raised to the minimum on both axes. Without a screen, 1440 x 1000 gives 1416
  // x 952, and only the width is cut.
  const Case cases[] = {
      {platform::Rect{0, 0, 1280, 800}, {1256, 752}},
      {platform::Rect{0, 0, 2560, 1415}, {1340, 960}},
      {platform::Rect{0, 0, 1024, 640}, {1140, 660}},  // larger than the screen
      {std::nullopt, {1340, 952}},                     // no screen: 1440 x 1000
  };
  for (const Case& c : cases) EXPECT_EQ(studio::studioContentSize(c.visible), c.content);
}

// The subtitle card is measured with fixed metrics: these tests look at what the daemon does with
// it, not at its glyphs.
class StudioDaemon : public ::testing::Test, protected LaunchedStudio {
 protected:
  // The base class is built before the members below, so launch is already over when the fixed
  // metrics are installed. A derived fixture passes its own screens to launch on a different set.
  explicit StudioDaemon(std::vector<platform::Display> screens = {testScreen(1920, 1080)})
      : LaunchedStudio(std::move(screens)) {}

  // Returns a copy of the scripts run since launch, oldest first. A test that cares only about its
  // own scripts has to look at the end of the list or skip those from launch.
  Scripts scripts() const { return platform::standInEngine(*delegate->webView).evaluatedScripts(); }

  platform::FixedMetricTextEngine metrics;
  // Has to follow metrics: it is given a reference to that object, and members are destroyed in
  // reverse order, so the engine outlives its installation.
  platform::ScopedTextEngine installed{metrics};
};

TEST_F(StudioDaemon, LaunchOpensTheStudioWindowAndRegistersTheHotKeys) {
  ASSERT_TRUE(delegate->mainWindow);
  const platform::Window& window = *delegate->mainWindow;
  EXPECT_EQ(window.title, "Tessavane - Realtime Game Translator");
  // The screen is larger than the upper bounds, so the content gets the full 1340 x 960 and not a
  // size derived from the screen.
  EXPECT_EQ(platform::size(window.contentRect()), (platform::Size{1340, 960}));
  EXPECT_EQ(window.styleMask(), platform::style::titled | platform::style::closable |
                                    platform::style::miniaturizable | platform::style::resizable);
  EXPECT_EQ(window.minSize, (platform::Size{1140, 660}));
  EXPECT_EQ(window.backgroundColor, (platform::Color{0.027, 0.027, 0.031, 1}));
  // The delegate keeps the window in mainWindow, so closing it must not also release it.
  EXPECT_FALSE(window.releasedWhenClosed);
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.isKeyWindow());
  // Half of the 1920 point wide test screen.
  EXPECT_EQ(platform::midX(window.frame()), 960);  // centred

  const platform::WebView& web = *delegate->webView;
  EXPECT_EQ(web.frame(), window.contentView()->bounds());
  EXPECT_FALSE(web.drawsBackground);
  EXPECT_FALSE(web.inspectable);
  EXPECT_EQ(web.configuration().mediaTypesRequiringUserActionForPlayback,
            platform::WebViewConfiguration::MediaTypes::none);
  EXPECT_TRUE(web.configuration().elementFullscreenEnabled);
  EXPECT_TRUE(web.configuration().userContentController->userScripts().empty());
  // Exactly one request: launch must not load the page twice. The size is asserted before the
  // element is read, since an empty list would make the index invalid.
  ASSERT_EQ(platform::standInEngine(web).loadRequests().size(), 1u);
  ASSERT_TRUE(platform::standInEngine(web).loadRequests()[0].url);
  EXPECT_EQ(platform::standInEngine(web).loadRequests()[0].url->text, "http://127.0.0.1:9/studio");
  EXPECT_EQ(platform::standInEngine(web).loadRequests()[0].timeoutSeconds, 60);
  EXPECT_TRUE(web.isLoading()) << "the loopback Studio loads inside the window";

  EXPECT_TRUE(application.isActive());
  // The three launch hot keys share one handler; a handler for each key would make the second
  // count 3.
  EXPECT_EQ(hotKeys.registered().size(), 3u);
  EXPECT_EQ(hotKeys.handlerCount(), 1u);

  const auto& menu = application.mainMenu();
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->items.size(), 2u);
  ASSERT_TRUE(menu->items[0].submenu);
  EXPECT_EQ(menu->items[0].submenu->items[0].title, "Thoát Tessavane");
  EXPECT_EQ(menu->items[0].submenu->items[0].keyEquivalent, "q");
  ASSERT_TRUE(menu->items[1].submenu);
  EXPECT_EQ(menu->items[1].title, "Edit");
  std::vector<std::string> edit;
  // Title and key equivalent are joined into one string, so a single comparison checks the items,
  // their order and their shortcuts.
  for (const auto& item : menu->items[1].submenu->items)
    edit.push_back(item.title + " " + item.keyEquivalent);
  EXPECT_EQ(edit, (std::vector<std::string>{"Cut x", "Copy c", "Paste v", "Select All a"}));
}

TEST_F(StudioDaemon, CommandsRunInOrderAndEndOfInputTerminates) {
  video_region_test::ScopedRegionName name;
  // Creates the shared memory object under the scoped name. Closing the descriptor does not remove
  // the name, so the failing shm_open at the end shows that termination unlinked it.
  const int fd = ::shm_open(name.name().c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);

  runInput(
      "{\"cmd\":\"set_display_awake\",\"level\":1,\"reason\":\"a\"}\n"
      "{\"cmd\":\"set_display_awake\",\"level\":1.5}\n"  // the same level: nothing
      "not json\n"
      "{\"cmd\":\"set_display_awake\",\"level\":2,\"reason\":\"b\"}\n"
      "{\"cmd\":\"update_hotkeys\",\"bindings\":[{\"id\":2,\"keyCode\":100,\"modifiers\":0}]}\n"
      "{\"cmd\":\"open_roi_calibrator\"}\n"
      "{\"cmd\":\"show_subtitle\",\"vi\":\"x\"}\n");
  // Level 1 creates the first assertion, and 1.5 counts as level 1 and adds no call. The line that
  // is not JSON is skipped without stopping the ones after it. Level 2 then releases the old
  // assertion before it creates the new one. The list is exact, so an extra call from a repeated
  // level would fail here.
  EXPECT_EQ(power.calls(), (std::vector<std::string>{"create PreventUserIdleSystemSleep a", "release 1",
                                                     "create PreventUserIdleDisplaySleep b"}));
  // The single binding replaces the three from launch; it is not added to them.
  EXPECT_EQ(hotKeys.registered().size(), 1u);
  // The calibrator's script is still the last one although show_subtitle ran after it, so the
  // subtitle command runs no script in the page.
  EXPECT_EQ(scripts().back(), "if (typeof openRoiCalibratorModal === 'function') openRoiCalibratorModal();");
  // No quit command was sent: the end of the input alone terminates the application.
  EXPECT_TRUE(application.isTerminated());
  EXPECT_LT(::shm_open(name.name().c_str(), O_RDONLY, 0), 0);
}

TEST_F(StudioDaemon, QuitReleasesTheDisplayAssertionAndTerminates) {
  // A JSON true is accepted as a level and counts as 1.
  delegate->commandDispatcher("set_display_awake", {{"cmd", "set_display_awake"}, {"level", true}});
  EXPECT_EQ(delegate->displayAwake.currentLevel(), 1);
  // Command names are case-sensitive. "Quit" is an unknown command and leaves the application
  // running; only the lower-case form below ends it.
  delegate->commandDispatcher("Quit", {{"cmd", "Quit"}});
  EXPECT_FALSE(application.isTerminated());
  delegate->commandDispatcher("quit", {{"cmd", "quit"}});
  EXPECT_TRUE(power.active().empty());
  EXPECT_TRUE(application.isTerminated());
}

TEST_F(StudioDaemon, UpdateHotkeysWithoutBindingsUnregistersEverything) {
  // A missing "bindings" key is treated like an empty list and not as "leave unchanged", so the
  // three hot keys from launch go away.
  delegate->commandDispatcher("update_hotkeys", {{"cmd", "update_hotkeys"}});
  EXPECT_TRUE(hotKeys.registered().empty());
  EXPECT_TRUE(delegate->hotKeyRefs.empty());
}

TEST_F(StudioDaemon, NavigationRules) {
  struct Case {
    const char* address;  // empty: a request without an address
    enum { main, sub, newWindow } frame;
    NavigationPolicy policy;
    bool opened;  // handed to the default browser
  };
  // In the main frame the loopback hosts load in place, other http and https addresses go to the
  // browser, and file, data and ftp addresses are cancelled without being opened anywhere. A
  // sub-frame may also load the video hosts. Their names are compared without regard to case,
  // unlike the loopback names, and googlevideo.com counts only with a subdomain in front:
  // rr3---sn-x.googlevideo.com passes, the bare name does not.
  const Case cases[] = {
      {"http://127.0.0.1:9/other", Case::main, NavigationPolicy::allow, false},
      {"https://localhost/x", Case::main, NavigationPolicy::allow, false},
      {"http://LOCALHOST/x", Case::main, NavigationPolicy::cancel, true},  // compared as written
      {"https://example.com/", Case::main, NavigationPolicy::cancel, true},
      {"https://example.com/", Case::newWindow, NavigationPolicy::cancel, true},
      {"about:blank", Case::main, NavigationPolicy::allow, false},
      {"file:///etc/passwd", Case::main, NavigationPolicy::cancel, false},
      {"data:text/html,hi", Case::main, NavigationPolicy::cancel, false},
      {"ftp://example.com/x", Case::main, NavigationPolicy::cancel, false},
      {"", Case::main, NavigationPolicy::allow, false},
      {"https://www.youtube-nocookie.com/embed/x", Case::sub, NavigationPolicy::allow, false},
      {"https://WWW.YOUTUBE-NOCOOKIE.COM/embed/x", Case::sub, NavigationPolicy::allow, false},
      {"https://rr3---sn-x.googlevideo.com/v", Case::sub, NavigationPolicy::allow, false},
      {"https://googlevideo.com/v", Case::sub, NavigationPolicy::cancel, true},
      {"https://tracker.example/ad", Case::sub, NavigationPolicy::cancel, true},
      {"about:srcdoc", Case::sub, NavigationPolicy::allow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    platform::NavigationAction action;
    // An empty address leaves the request's url unset, which is a different case from an address
    // that is empty text.
    if (*c.address != '\0') action.request.url = url(c.address);
    // An action without a target frame is how a request for a new window looks to the delegate.
    if (c.frame != Case::newWindow) action.targetFrame = platform::FrameInfo{c.frame == Case::main, {}};
    // The workspace keeps the addresses opened by earlier cases, so each case compares against the
    // count taken just before its own call.
    const auto opened = application.workspace().openedUrls().size();
    // Starts empty so that a decision that was never made differs from both allow and cancel. The
    // check follows the call directly, so the delegate has to answer before it returns.
    std::optional<NavigationPolicy> policy;
    delegate->decidePolicyForNavigationAction(*delegate->webView, action,
                                              [&](NavigationPolicy p) { policy = p; });
    EXPECT_EQ(policy, c.policy);
    EXPECT_EQ(application.workspace().openedUrls().size(), opened + (c.opened ? 1 : 0));
  }
}

TEST_F(StudioDaemon, NewWindowsOpenOnlyWebAddressesInTheBrowser) {
  platform::NavigationAction action;
  action.request.url = url("https://example.com/help");
  // A null result means that no second web view is made. The page's request is either handed to
  // the browser, as here, or dropped, as for the file address below.
  EXPECT_EQ(delegate->createWebView(*delegate->webView, {}, action, {}), nullptr);
  action.request.url = url("file:///tmp/x");
  EXPECT_EQ(delegate->createWebView(*delegate->webView, {}, action, {}), nullptr);
  // Two requests were made but only the https one was handed over. The count is asserted first
  // because the next line reads element 0.
  ASSERT_EQ(application.workspace().openedUrls().size(), 1u);
  EXPECT_EQ(application.workspace().openedUrls()[0].text, "https://example.com/help");
}

TEST_F(StudioDaemon, ResponseRules) {
  struct Case {
    bool isHttp;
    const char* disposition;  // null: no header
    bool mainFrame;
    const char* mime;
    NavigationPolicy policy;
  };
  // A response that is not HTTP is allowed even with an attachment header. For HTTP, an attachment
  // is cancelled in a sub-frame too, whatever the case of the word and with parameters after it.
  // Otherwise the type matters only in the main frame: HTML passes in either case and with a
  // charset, an empty type passes, and a PDF is cancelled. The same PDF in a sub-frame is allowed.
  const Case cases[] = {
      {false, "attachment", true, "application/pdf", NavigationPolicy::allow},
      {true, "Attachment; filename=a.txt", false, "text/plain", NavigationPolicy::cancel},
      {true, "inline", true, "text/html; charset=utf-8", NavigationPolicy::allow},
      {true, nullptr, true, "TEXT/HTML", NavigationPolicy::allow},
      {true, nullptr, true, "application/pdf", NavigationPolicy::cancel},
      {true, nullptr, true, "", NavigationPolicy::allow},
      {true, nullptr, false, "application/pdf", NavigationPolicy::allow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    platform::NavigationResponse response;
    response.response.isHttp = c.isHttp;
    // A null disposition leaves the header out altogether instead of storing an empty value. The
    // key is written in lower case, as the delegate is expected to look it up.
    if (c.disposition) response.response.headers["content-disposition"] = c.disposition;
    response.response.mimeType = c.mime;
    response.isForMainFrame = c.mainFrame;
    std::optional<NavigationPolicy> policy;
    delegate->decidePolicyForNavigationResponse(*delegate->webView, response,
                                                [&](NavigationPolicy p) { policy = p; });
    EXPECT_EQ(policy, c.policy);
  }
}

TEST_F(StudioDaemon, PageAnimationsPauseWhileTheStudioCannotBeSeen) {
  // Launch may already have run scripts in the page, so their number is taken as the start and
  // newScripts returns only what came later.
  const auto launchScripts = scripts().size();
  auto newScripts = [&] {
    const Scripts all = scripts();
    return Scripts(all.begin() + std::ptrdiff_t(launchScripts), all.end());
  };

  delegate->mainWindow->miniaturize();
  EXPECT_EQ(newScripts(), Scripts{kPause});
  // The player goes live while the window is already miniaturised. The page is paused by then, so
  // no script is sent, and the player alone keeps it paused once the window is back.
  delegate->onPlayerLiveStateChanged(true);
  delegate->mainWindow->deminiaturize();  // the player can still be seen: no change
  EXPECT_EQ(newScripts(), Scripts{kPause});
  delegate->didFinishNavigation(*delegate->webView);  // a reload hears the current state once
  EXPECT_EQ(newScripts(), (Scripts{kPause, kPause}));
  // The last reason to pause is gone: the window is restored and the player is no longer live.
  // Only now does the page get its resume script.
  delegate->onPlayerLiveStateChanged(false);
  EXPECT_EQ(newScripts(), (Scripts{kPause, kPause, kResume}));

  // Notifications about other windows are ignored.
  platform::Window other(application, {0, 0, 100, 100}, platform::style::titled);
  delegate->windowDidResignMain(other);
  EXPECT_TRUE(delegate->isStudioWindowActive);
  // Losing main status is a reason to pause by itself, with the window neither miniaturised nor
  // covered by a live player.
  delegate->windowDidResignMain(*delegate->mainWindow);
  EXPECT_EQ(newScripts().back(), kPause);
}

TEST_F(StudioDaemon, ClosingTheStudioWindowReleasesTheAssertionAndEnds) {
  video_region_test::ScopedRegionName name;
  const int fd = ::shm_open(name.name().c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Takes a display assertion first, so that the empty list after the close shows a release and
  // not merely that nothing was held.
  delegate->displayAwake.setLevel(2, "");
  // Started after launch, so it holds only what closing the window writes. The expected result is
  // no output at all.
  StdoutCapture capture;
  delegate->mainWindow->close();
  EXPECT_TRUE(power.active().empty());
  EXPECT_EQ(delegate->displayAwake.currentLevel(), 0);
  EXPECT_TRUE(application.isTerminated());
  EXPECT_LT(::shm_open(name.name().c_str(), O_RDONLY, 0), 0) << "termination removes the region name";
  EXPECT_EQ(capture.take(), "");
}

TEST(StudioIcon, FirstCandidateThatLoadsBecomesTheIcon) {
  test_support::TempFolder root;
  std::filesystem::create_directories(root.file("bin"));
  std::filesystem::create_directories(root.file("Resources"));
  std::filesystem::create_directories(root.file("elsewhere/links"));
  std::ofstream(root.file("bin/CorvelMacNative")) << "";
  std::ofstream(root.file("elsewhere/links/copy")) << "";
  // The link lies in a folder with no Resources beside it. An icon can be found only if the link
  // is followed to bin, whose neighbour is Resources.
  std::filesystem::create_symlink(root.file("bin/CorvelMacNative"),
                                  root.file("elsewhere/links/CorvelMacNative"));
  // This candidate exists but cannot be decoded, so the search has to go on to the next one and
  // not stop at the first file it finds.
  std::ofstream(root.file("Resources/AppIcon.icns")) << "not an image";
  // The widths tell the candidates apart: 3 means the light image was taken, 1 the dark one. Both
  // files are valid, so a result of 3 also fixes their order.
  const auto light = platform::makeBitmap(3, 2);
  const auto dark = platform::makeBitmap(1, 1);
  ASSERT_TRUE(platform::writePngFile(light->view(), root.file("Resources/app_icon_light.png")));
  ASSERT_TRUE(platform::writePngFile(dark->view(), root.file("Resources/app_icon_dark.png")));

  struct Case {
    std::string programPath;
    int iconWidth;  // 0: no icon
  };
  // The copy is a regular file and leads nowhere else, so its own location counts. In the last
  // case missing/../Resources would name an existing folder if the path were only shortened as
  // text, yet no icon is expected, because the folder "missing" does not exist.
  const Case cases[] = {
      {root.file("elsewhere/links/CorvelMacNative"), 3},  // Resources beside the link's target
      {root.file("elsewhere/links/copy"), 0},             // no Resources beside this folder
      {root.file("missing/CorvelMacNative"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.programPath);
    // The icon is chosen during launch, so each program path needs a launch of its own.
    LaunchedStudio studio({testScreen(1920, 1080)}, c.programPath);
    const auto& icon = studio.application.iconImage();
    EXPECT_EQ(icon ? icon->width : 0, c.iconWidth);
  }
}

using StudioDaemonCard = StudioDaemon;

TEST_F(StudioDaemonCard, ConfigOverlayGivesTheCardAWholeConfigurationEachTime) {
  runInput(
      "{\"cmd\":\"config_overlay\",\"visualStyle\":2,\"speakerColor\":\"off\",\"showEnglish\":true,"
      "\"anchorY\":0.5,\"scrollLines\":3,\"roiW\":0.5}\n"
      "{\"cmd\":\"config_overlay\",\"fontSize\":30}\n");
  // The second command names only the font size. The result must equal a default state with that
  // one change, so the style, colour, anchor and line count of the first command do not carry
  // over.
  overlays::OverlayConfigState expected;
  expected.fontSize = 30;
  EXPECT_EQ(probe(delegate->subOverlay).config, expected);
  EXPECT_EQ(probe(delegate->subOverlay).viView->fontSize(), 30) << "applied, not only stored";
  EXPECT_EQ(probe(delegate->subOverlay).cardView->layer().borderWidth, 0) << "style 2's border is gone";
}

TEST_F(StudioDaemonCard, AShownCardStaysOnScreenWhileTheApplicationIsInactive) {
  // The card is made before every other object, its panel before the Studio window.
  ASSERT_GE(application.windows().size(), 2u);
  EXPECT_EQ(application.windows()[0], probe(delegate->subOverlay).panel.get());

  overlays::SubtitleOverlayPanelController& card = *delegate->subOverlay;
  // Puts a line on the card through its internals and not through show_subtitle. The text is set
  // before the style and layout steps, which have to work on the final content, and the panel is
  // ordered to the front last.
  probe(card).lastViRaw = "Xin chào";
  probe(card).applyCurrentLine("", probe(card).lastViRaw, "");
  probe(card).applyStyle();
  probe(card).relayout();
  probe(card).panel->orderFrontRegardless();
  // Activating first makes sure that the next call is a real change from active to inactive.
  application.activate(true);
  application.deactivate();
  EXPECT_TRUE(probe(card).panel->isVisible());
}

TEST_F(StudioDaemonCard, VideoBoundsCountForTheCardFrom200By120) {
  overlays::SubtitleOverlayPanelController& card = *delegate->subOverlay;
  // Gives the card bounds to lose, so that the empty result in the loop shows that too small a
  // video clears them.
  card.updateHostBounds(platform::Rect{0, 0, 800, 600});
  // Each rectangle misses just one limit by a single point, 199 against 200 in width and 119
  // against 120 in height. Being large enough in the other direction does not help.
  for (const auto& small :
       {std::optional<platform::Rect>{{0, 0, 199, 500}}, std::optional<platform::Rect>{{0, 0, 500, 119}},
        std::optional<platform::Rect>{}}) {
    delegate->onVideoBoundsChanged(small);
    EXPECT_EQ(card.hostBounds(), std::nullopt);
  }
  // Without host bounds the card may take 78 % of the screen's width, which is 1497.6 here.
  EXPECT_DOUBLE_EQ(probe(card).cardWidthMaxConstraint->constant(), 1920 * 0.78);

  const platform::Rect video{100, 100, 1000, 600};
  delegate->onVideoBoundsChanged(video);
  EXPECT_EQ(card.hostBounds(), video);
  EXPECT_DOUBLE_EQ(probe(card).cardWidthMaxConstraint->constant(), 880);
  const platform::Rect frame = probe(card).panel->frame();
  // The video starts at 100 and is 1000 wide, the card is 880 wide, so the left edge is 100 +
  // (1000 - 880) / 2 = 160.
  EXPECT_DOUBLE_EQ(frame.x, 160);  // centred on the video, 88 % of its width
  EXPECT_NEAR(frame.y, 196, 1e-9);
  EXPECT_DOUBLE_EQ(frame.width, 880);
}

// The card driven through the host's commands on virtual time.
struct VirtualTime {
  platform::VirtualClock clock;
};
// The clock sits in a base class listed before LaunchedStudio because bases are built in that
// order and before any member. As a member of this fixture it would not exist yet when
// LaunchedStudio receives it, and it would be destroyed too early.
class StudioDaemonLines : private VirtualTime, public ::testing::Test, protected LaunchedStudio {
 protected:
  StudioDaemonLines() : LaunchedStudio({testScreen(1440, 900)}, {}, clock) {}

  platform::FixedMetricTextEngine metrics;
  platform::ScopedTextEngine installed{metrics};
};

TEST_F(StudioDaemonLines, SubtitleCommandsReachTheCardAndDragModeReportsItsEnd) {
  StdoutCapture capture;
  runInput(
      "{\"cmd\":\"config_overlay\",\"scrollLines\":3}\n"
      "{\"cmd\":\"show_subtitle\",\"seq\":1,\"speaker\":\"Lan\",\"vi\":\"Một\",\"en\":\"One\"}\n"
      "{\"cmd\":\"show_subtitle\",\"seq\":1,\"speaker\":\"Minh\",\"vi\":\"Hai\"}\n"
      "{\"cmd\":\"show_subtitle\",\"seq\":2,\"speaker\":\"Chi\",\"vi\":\"Ba\",\"dragMode\":\"yes\"}\n"
      "{\"cmd\":\"clear_subtitle\"}\n"
      "{\"cmd\":\"set_drag_mode\",\"enabled\":true}\n"
      "{\"cmd\":\"hide_subtitle\"}\n"
      "{\"cmd\":\"no_such_command\"}\n");
  EXPECT_EQ(commandsRun, 8u) << "every command handed to the dispatcher counts";
  overlays::SubtitleOverlayPanelController& card = *delegate->subOverlay;
  // Minh's line replaced Lan's (same sequence number); "dragMode" of the wrong type is false.
  ASSERT_EQ(probe(card).scrollEntries.size(), 2u);
  EXPECT_EQ(probe(card).scrollEntries[0].vi, "Hai");
  EXPECT_EQ(probe(card).scrollEntries[1].vi, "Ba");
  // The last sequence number stays at 2 after clear_subtitle, and both entries are kept as well:
  // clearing marks the active line as cleared but does not empty the history.
  EXPECT_EQ(probe(card).lastSeq, 2);
  EXPECT_FALSE(probe(card).isSamplePreview);
  EXPECT_TRUE(probe(card).gameClearedActiveLine);
  EXPECT_TRUE(probe(card).isDragMode);
  EXPECT_TRUE(probe(card).panel->isVisible()) << "hide is ignored in drag mode";
  EXPECT_EQ(probe(card).hist2View->fullText(), "Minh: Hai");

  // Key code 53 is Escape on a Mac keyboard, the key that ends drag mode. The queue is run
  // afterwards so that work the key press left there is done before the checks.
  application.sendEvent(platform::Event::key(platform::EventType::keyDown, 53, "\x1b"));
  queue.runPending();
  EXPECT_FALSE(probe(card).isDragMode);
  EXPECT_EQ(capture.take(), "{\"event\":\"drag_exited\"}\n");

  // The same command that had no effect in drag mode now hides the panel.
  delegate->commandDispatcher("hide_subtitle", {{"cmd", "hide_subtitle"}});
  EXPECT_FALSE(probe(card).panel->isVisible());
}

TEST_F(StudioDaemonLines, TheSequenceNumberKeepsItsBits) {
  // The number is 2^64 - 1, the largest unsigned 64-bit value. Its bits read as a signed number
  // are -1, so it is neither rejected nor cut to the largest signed value.
  runInput("{\"cmd\":\"show_subtitle\",\"seq\":18446744073709551615,\"vi\":\"Một\"}\n");
  EXPECT_EQ(probe(delegate->subOverlay).lastSeq, -1);
}

class StudioDaemonWithoutScreens : public StudioDaemon {
 protected:
  // An empty list means no screen at all, so the window size comes from the fallback frame of 1440
  // x 1000.
  StudioDaemonWithoutScreens() : StudioDaemon({}) {}
};

TEST_F(StudioDaemonWithoutScreens, UsesTheDefaultFrame) {
  EXPECT_EQ(platform::size(delegate->mainWindow->contentRect()), (platform::Size{1340, 952}));
}

}  // namespace

// Runs what the reader submitted until `count` commands have run (at most 10 s of real time).
static bool runCommands(LaunchedStudio& studio, std::uint64_t count) {
  // The count is the total since launch, not the number of commands in the latest send. The loop
  // sleeps only when the queue had nothing to run, which gives the reader time to submit more.
  for (int i = 0; i < 10000 && studio.commandsRun < count; ++i) {
    if (studio.queue.runPending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return studio.commandsRun >= count;
}

TEST_F(StudioDaemonLines, PlayerCommandsOpenTuneAndCloseThePlayer) {
  video_region_test::ScopedRegionName region;
  StdoutCapture capture;
  player::Ps5PlayerWindowController& player = *delegate->ps5Player;
  // The input stays open after send, so the test can look at the player between two batches. With
  // runInput the end of the input would terminate the application first.
  send(
      "{\"cmd\":\"open_ps5_player\",\"sharpness\":5}\n"
      "{\"cmd\":\"set_player_sharpness\",\"level\":0.7}\n");
  ASSERT_TRUE(runCommands(*this, 2));
  ASSERT_NE(probe(player).window, nullptr);
  EXPECT_EQ(platform::standInEngine(*probe(player).webView).loadRequests().back().url->text,
            "http://127.0.0.1:9/ps5-player");
  // The later command decides, and its 0.7 is cut to 0; rounding would give 1.
  EXPECT_EQ(probe(player).currentSharpnessLevel, 0);
  EXPECT_TRUE(delegate->isPlayerWindowVisible);
  // The player's rectangle reaches the subtitle card as its host bounds.
  EXPECT_EQ(delegate->subOverlay->hostBounds(), player.videoScreenRect());

  send(
      "{\"cmd\":\"set_player_sharpness\"}\n{\"cmd\":\"close_ps5_player\"}\n{\"cmd\":\"close_ps5_player\"}\n");
  // Two commands from the first batch and three from this one make 5.
  ASSERT_TRUE(runCommands(*this, 5));
  EXPECT_EQ(probe(player).window, nullptr);
  EXPECT_EQ(probe(player).currentSharpnessLevel, 0);
  EXPECT_FALSE(delegate->isPlayerWindowVisible);
  EXPECT_FALSE(delegate->subOverlay->hostBounds().has_value());
  // The player was closed twice but is reported once: the second command finds no window and
  // writes nothing.
  EXPECT_EQ(capture.take(), "{\"event\":\"ps5_player_closed\"}\n");
}

TEST_F(StudioDaemonLines, ClosingTheStudioWindowClosesThePlayerWithoutAnEvent) {
  video_region_test::ScopedRegionName region;
  send("{\"cmd\":\"open_ps5_player\"}\n");
  ASSERT_TRUE(runCommands(*this, 1));
  ASSERT_NE(probe(delegate->ps5Player).window, nullptr);
  // Starts once the player is open, so only output from closing the Studio window could appear in
  // it.
  StdoutCapture capture;
  delegate->mainWindow->close();
  EXPECT_EQ(probe(delegate->ps5Player).window, nullptr);
  // The close event is held back only while the Studio window takes the player down with it; the
  // flag must not stay set afterwards.
  EXPECT_FALSE(probe(delegate->ps5Player).suppressCloseEvent);
  EXPECT_EQ(capture.take(), "");
}
