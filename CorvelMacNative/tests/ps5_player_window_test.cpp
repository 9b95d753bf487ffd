// The console player window: its video rectangle, keys, page channel, full screen and HUD
// layout, opening, reopening and closing, and the player page address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "CorvelMacNative/daemon/player/player_page_scripts.h"
#include "CorvelMacNative/platform/standin/web_engine_stand_in.h"
#include "CorvelMacNative/tests/player_fixture.h"

namespace {

using namespace platform;
using player::playerPageAddress;

// The tests drive a real window controller with key events, page messages and window changes, then
// read the outcome from its private state, the scripts its page received and the callbacks the
// fixture recorded. Work posted to the main queue waits until a test drains it, as settle and
// runPending do, so a check placed before the drain sees the state in between. A frame goes from
// publish into the shared region, a forced tick makes the render loop draw it, and settle delivers
// the layout and bounds changes that follow. Computed video rectangles are compared within kNear,
// view frames exactly.
constexpr double kNear = 0.01;

class PlayerWindow : public PlayerFixture {
 protected:
  // Draws one frame of the given size, so that the stage knows the picture's size.
  void showFrame(int width, int height) {
    // No wake is sent, so the forced tick below is what makes the loop pick the frame up, without
    // ticking a display link or moving virtual time.
    publish(width, height);
    player->renderLoop().requestForcedTick();
    settle();
  }
  // Usable only while the player is open: a close leaves the controller's window null, and tests
  // then look at probe(player).window instead.
  Window& window() { return *probe(player).window; }
  Rect content() { return window().contentRect(); }
  // The reference leads into the page's own growing record. Tests save its size before an action
  // to see what the action added, and copy the list when they need a fixed one.
  const std::vector<std::string>& scripts() const {
    return platform::standInEngine(*probe(player).webView).evaluatedScripts();
  }
  // Posts on the channel as the player page's main frame does.
  bool post(const nlohmann::json& body) { return post(body, pageFrame(kPage)); }
  // Returns whether a handler took the message. It is false when the page was set up without the
  // channel, as happens when native video is off.
  bool post(const nlohmann::json& body, const FrameInfo& frame) {
    return platform::standInEngine(*probe(player).webView)
        .postScriptMessage(player::kPlayerChannelName, body, frame);
  }
  // The channel judges a sender by the two things set here, its address and whether it is the main
  // frame.
  static FrameInfo pageFrame(const std::string& address, bool mainFrame = true) {
    FrameInfo frame;
    frame.isMainFrame = mainFrame;
    frame.request.url = Url::parse(address);
    return frame;
  }
};

TEST_F(PlayerWindow, OpensCentredWithTheHudPageAboveAHiddenStage) {
  open();
  EXPECT_EQ(window().title, "Tessavane • Chơi PS5 trực tiếp");
  EXPECT_EQ(content().width, 1280);
  EXPECT_EQ(content().height, 760);
  EXPECT_TRUE(window().isKeyWindow());
  EXPECT_EQ(application.activationCount(), 0);  // the application is not activated
  ASSERT_NE(probe(player).metalStageView, nullptr);
  EXPECT_TRUE(probe(player).metalStageView->isHidden());
  // The page lies above the stage and covers the window until a frame is shown.
  const auto& views = probe(player).containerView->subviews();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0], probe(player).metalStageView);
  EXPECT_EQ(views[1], probe(player).webView);
  EXPECT_EQ(probe(player).webView->frame(), (Rect{0, 0, 1280, 760}));
  // The page lies over the stage, so a background of its own would hide the picture whenever the
  // expanded HUD covers the window.
  EXPECT_FALSE(probe(player).webView->drawsBackground);
  EXPECT_EQ(platform::standInEngine(*probe(player).webView).loadRequests().back().url->text, kPage);
  EXPECT_EQ(probe(player).webView->configuration().userContentController->userScripts().at(0).source,
            "window.__corvelNativeVideo = true; document.documentElement.classList.add('native-metal');");
  EXPECT_TRUE(
      probe(player).webView->configuration().userContentController->hasScriptMessageHandler("corvelPlayer"));
  ASSERT_FALSE(bounds.empty());
  EXPECT_TRUE(bounds.back().has_value());
  // This state follows the window being visible, not the picture: it is already true although no
  // frame has come and the stage is hidden.
  EXPECT_EQ(live.back(), true);
  EXPECT_EQ(activities.active().size(), 1u);
}

TEST_F(PlayerWindow, VideoRectangleFitsThePictureBelowTheHudStrip) {
  open();
  const Rect c = content();
  // 16:9 before any frame.
  auto rect = player->videoScreenRect();
  ASSERT_TRUE(rect);
  // The strip takes 42 of the 760 points, which leaves 718. At 16:9 that gives a width of 718 * 16
  // / 9 = 1276.44, and the spare 3.56 points are split into margins of 1.78. Since y grows upwards
  // and the strip is at the top, the picture starts at the bottom edge of the content.
  EXPECT_NEAR(rect->width, 1276.44, kNear);
  EXPECT_NEAR(rect->height, 718, kNear);
  EXPECT_NEAR(rect->x - c.x, 1.78, kNear);
  EXPECT_EQ(rect->y, c.y);

  showFrame(192, 108);
  rect = player->videoScreenRect();
  EXPECT_NEAR(rect->width, 1276.44, kNear);

  showFrame(144, 108);  // 4:3
  rect = player->videoScreenRect();
  // The height stays 718, so the width is 718 * 4 / 3 = 957.33 and each side margin is (1280 -
  // 957.33) / 2 = 161.33.
  EXPECT_NEAR(rect->width, 957.33, kNear);
  EXPECT_NEAR(rect->x - c.x, 161.33, kNear);

  // The picture goes away: back to 16:9.
  raw->set<std::uint32_t>(video_region_test::offset::sourceMode, 0);
  // Neither a wake nor a screen refresh follows the reset, so the loop has to find it by its own
  // periodic check. 600 ms is long enough for one to fall due.
  advance(std::chrono::milliseconds(600));
  EXPECT_NEAR(player->videoScreenRect()->width, 1276.44, kNear);
}

TEST_F(PlayerWindow, VideoRectangleNeedsRoomAndASeenWindow) {
  open();
  // Without this the window's minimum size could keep the small sizes below from taking effect.
  window().minSize = {};
  struct Case {
    Size content;
    std::optional<Size> expected;
  };
  // At 640 by 400 the area under the strip is 358 high, which limits the width to 636.44. A width
  // of 199 is too narrow however tall the window is. The height limit lies between 161 and 162:
  // 161 - 42 = 119 gives no rectangle, while 162 - 42 = 120 gives 213.33 by 120.
  for (const Case& c : {Case{{640, 400}, Size{636.44, 358}}, Case{{199, 500}, std::nullopt},
                        Case{{640, 161}, std::nullopt}, Case{{640, 162}, Size{213.33, 120}}}) {
    window().setContentSize(c.content);
    const auto rect = player->videoScreenRect();
    ASSERT_EQ(rect.has_value(), c.expected.has_value()) << c.content.width << "x" << c.content.height;
    if (rect) {
      EXPECT_NEAR(rect->width, c.expected->width, kNear);
      EXPECT_NEAR(rect->height, c.expected->height, kNear);
    }
  }
  window().setContentSize({1280, 760});
  window().miniaturize();
  EXPECT_FALSE(player->videoScreenRect());
  EXPECT_FALSE(bounds.back().has_value());  // minimising reports no rectangle
  EXPECT_EQ(live.back(), false);
  // A minimised window has no rectangle, so the call must restore the window before it can return
  // one. Unlike opening, it also activates the application, hence the count of 1 below.
  EXPECT_TRUE(player->bringToFrontAndReportVideoBounds().has_value());
  EXPECT_FALSE(window().isMiniaturized());
  EXPECT_EQ(application.activationCount(), 1);
}

// The overlays follow the video through the bounds the player reports to them: after a move, a
// resize, a move to another screen (which also retargets the display link) and, while live, a
// new picture size or source.
TEST_F(PlayerWindow, TheReportedBoundsFollowTheWindowAndThePicture) {
  // Version 14 drives frames with a window's display link and version 13 with a CVDisplayLink.
  // Each handles a change of screen in its own way, so all steps run on both.
  for (const OsVersion os : {OsVersion{14, 0, 0}, OsVersion{13, 0, 0}}) {
    SCOPED_TRACE(os.major);
    application.setScreens(
        {testScreen(1920, 1080), Display{2, "Side", {1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 1}});
    makePlayer(os);
    open();
    // 64 by 36 is 16:9, the shape the first three steps expect.
    showFrame(64, 36);
    ASSERT_TRUE(probe(player).isShowingLiveMetal);
    // The check inside does not stop the test, so the empty list is handled again to avoid calling
    // back() on it.
    const auto reported = [&] {
      EXPECT_FALSE(bounds.empty());
      return bounds.empty() ? std::nullopt : bounds.back();
    };
    const auto before = reported();
    ASSERT_TRUE(before);
    EXPECT_EQ(before, player->videoScreenRect());

    struct Step {
      const char* what;
      std::function<void()> change;
      std::function<Rect(const Rect& content)> expected;  // from the new content rectangle
    };
    const auto sixteenByNine = [](const Rect& c) {
      // The 16:9 picture fills the width above the 42-point strip when that is the tighter side.
      const double area = c.height - 42;
      // A picture limited by the width is centred in the height, and one limited by the height is
      // centred in the width. At 1280 by 760 the area is 718 high and 1280 / 718 = 1.783 exceeds
      // 1.778, so the second form applies. At 960 by 582 the area is 960 by 540, exactly 16:9, and
      // both forms give the same rectangle.
      return c.width / area <= 16.0 / 9
                 ? Rect{c.x, c.y + (area - c.width * 9 / 16) / 2, c.width, c.width * 9 / 16}
                 : Rect{c.x + (c.width - area * 16 / 9) / 2, c.y, area * 16 / 9, area};
    };
    const Step steps[] = {
        {"moved",
         [&] {
           window().setFrameOrigin({window().frame().x + 37, window().frame().y + 21});
         },
         sixteenByNine},
        {"resized",
         [&] {
           window().setContentSize({960, 582});
         },
         sixteenByNine},
        {"another screen",
         [&] {
           // The second screen begins at x = 1920, so at 2100 the 960-point-wide window lies
           // wholly on it.
           window().setFrameOrigin({2100, 200});
         },
         sixteenByNine},
        {"a 4:3 picture", [&] { showFrame(144, 108); },
         [](const Rect& c) {
           const double area = c.height - 42;
           return Rect{c.x + (c.width - area * 4 / 3) / 2, c.y, area * 4 / 3, area};
         }},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      // The count proves that the step itself caused a report. Matching values alone could come
      // from an earlier one.
      const std::size_t count = bounds.size();
      step.change();
      settle();
      ASSERT_GT(bounds.size(), count);
      const auto rect = reported();
      ASSERT_TRUE(rect);
      const Rect expected = step.expected(content());
      EXPECT_NEAR(rect->x, expected.x, kNear);
      EXPECT_NEAR(rect->y, expected.y, kNear);
      EXPECT_NEAR(rect->width, expected.width, kNear);
      EXPECT_NEAR(rect->height, expected.height, kNear);
    }
    // Another source with the same size is reported too.
    const std::size_t count = bounds.size();
    // The size is that of the last step, so the rectangle does not change and only the higher
    // count shows that the new source was reported.
    publish(144, 108, /*wake=*/false, 128, video_region::kSourceCamera);
    player->renderLoop().requestForcedTick();
    settle();
    ASSERT_GT(bounds.size(), count);
    EXPECT_EQ(bounds.back(), player->videoScreenRect());

    // The move to the side screen retargeted the display link.
    if (os.major >= 14) {
      ASSERT_FALSE(links.windowLinks().empty());
      const auto link = links.windowLinks().back();
      // The rate of 30 is a marker: reading 60 after the move back shows that the change of screen
      // configured the link again. It is set on the display-link thread, and drainRunLoop waits
      // until that has happened before the window moves.
      player->renderLoop().displayLinkThread().cfRunLoop()->perform([link] {
        link->setPreferredFrameRateRange({30, 30, 30});
      });
      drainRunLoop();
      window().setFrameOrigin({100, 100});  // back to the first screen
      settle();
      drainRunLoop();
      EXPECT_EQ(link->preferredFrameRateRange().preferred, 60);
    } else {
      ASSERT_FALSE(links.cvLinks().empty());
      const auto link = links.cvLinks().back();
      // The third step left the window on the side screen, so the link must already be on display
      // 2. The move back must bring it to display 1.
      EXPECT_EQ(link->currentDisplay(), 2u);
      window().setFrameOrigin({100, 100});
      settle();
      EXPECT_EQ(link->currentDisplay(), 1u);
    }
    player->closePlayer(true);
    settle();
    // As in TearDown, the GPU finishes before the player is destroyed. Clearing the bounds
    // afterwards keeps the next version from taking this one's last rectangle for its own.
    if (gpu.device()) gpu.device()->waitUntilIdle();
    player.reset();
    bounds.clear();
  }
}

TEST_F(PlayerWindow, KeysBecomePlayerShortcutsOnlyWithoutModifiers) {
  open();
  struct Case {
    std::uint16_t keyCode;
    std::string characters;
    std::uint64_t modifiers;
    const char* action;  // null: passed on
  };
  // Caps Lock does not count as a modifier, and the capital letter it produces still matches. With
  // Command, Shift, Option or Control the key is passed on, so system and page shortcuts keep
  // working.
  const Case cases[] = {
      {49, " ", 0, "toggle_translate"},
      {46, "m", 0, "toggle_mute"},
      {46, "M", modifier::capsLock, "toggle_mute"},
      {12, "q", 0, "toggle_quality"},
      {49, " ", modifier::command, nullptr},
      {46, "m", modifier::shift, nullptr},
      {12, "q", modifier::option, nullptr},
      {46, "m", modifier::control, nullptr},
      {0, "a", 0, nullptr},
      {53, "\x1b", 0, nullptr},  // Esc, neither expanded nor in full screen
  };
  for (const Case& c : cases) {
    application.clearUnhandledEvents();
    const std::size_t before = scripts().size();
    application.sendEvent(Event::key(EventType::keyDown, c.keyCode, c.characters, c.modifiers));
    if (c.action) {
      // The script is there as soon as sendEvent returns, with no drain of the queue, and a
      // handled key must not also appear among the unhandled events.
      ASSERT_EQ(scripts().size(), before + 1) << c.characters;
      EXPECT_EQ(scripts().back(), player::playerKeyScript(c.action));
      EXPECT_TRUE(application.unhandledEvents().empty());
    } else {
      EXPECT_EQ(scripts().size(), before) << c.keyCode;
      EXPECT_EQ(application.unhandledEvents().size(), 1u) << c.keyCode;
    }
  }
  EXPECT_EQ(player::playerKeyScript("toggle_mute"),
            "if (typeof window.__handlePlayerKey === 'function') window.__handlePlayerKey('toggle_mute');");

  // A held Space calls the page once; its repeats are swallowed.
  const std::size_t before = scripts().size();
  application.clearUnhandledEvents();
  application.sendEvent(Event::key(EventType::keyDown, 49, " "));
  application.sendEvent(Event::key(EventType::keyDown, 49, " ", 0, /*isARepeat=*/true));
  application.sendEvent(Event::key(EventType::keyDown, 49, " ", 0, /*isARepeat=*/true));
  EXPECT_EQ(scripts().size(), before + 1);
  EXPECT_TRUE(application.unhandledEvents().empty());

  // With the HUD expanded Space goes on to the page as a normal key.
  post({{"cmd", "setHudExpanded"}, {"expanded", true}});
  application.sendEvent(Event::key(EventType::keyDown, 49, " "));
  EXPECT_EQ(scripts().size(), before + 1);
  // The list was cleared before the held Space and the swallowed repeats added nothing, so the
  // single entry is this press.
  EXPECT_EQ(application.unhandledEvents().size(), 1u);
  // Esc then closes the page's popover and collapses the HUD.
  application.sendEvent(Event::key(EventType::keyDown, 53, "\x1b"));
  EXPECT_EQ(scripts().back(), "if (typeof closeStreamPop === 'function') closeStreamPop();");
  EXPECT_FALSE(probe(player).hudExpanded);
}

TEST_F(PlayerWindow, F11TogglesFullScreenWithAnyModifierAndEscLeavesIt) {
  open();
  application.sendEvent(Event::key(EventType::keyDown, 103, "", modifier::command));
  // The change to full screen completes on the main queue. Before the drain the flag is still set,
  // and the overlays have been told to hide from the start of the change.
  EXPECT_TRUE(probe(player).isTransitioningFullscreen);
  EXPECT_EQ(suppressed.back(), true);
  queue.runPending();
  ASSERT_TRUE(window().isFullScreen());
  EXPECT_FALSE(probe(player).isTransitioningFullscreen);
  // A copy, because counting needs a list that stays put. The page must hear of the change exactly
  // once.
  const std::vector<std::string> all = scripts();
  EXPECT_EQ(std::count(all.begin(), all.end(),
                       "if (window.__onNativeFullscreen) window.__onNativeFullscreen(true);"),
            1);
  // In full screen the picture has the whole content height.
  EXPECT_NEAR(player->videoScreenRect()->height, 1080, kNear);

  application.sendEvent(Event::key(EventType::keyDown, 103, "", 0, /*isARepeat=*/true));  // repeat: nothing
  queue.runPending();
  EXPECT_TRUE(window().isFullScreen());
  application.sendEvent(Event::key(EventType::keyDown, 53, "\x1b"));
  queue.runPending();
  EXPECT_FALSE(window().isFullScreen());
  EXPECT_EQ(scripts().back(), "if (window.__onNativeFullscreen) window.__onNativeFullscreen(false);");
}

TEST_F(PlayerWindow, PageMessagesDriveSharpnessTitleFullScreenAndHud) {
  open();
  struct Sharpness {
    nlohmann::json level;
    std::int64_t expected;
  };
  // Levels are limited to 0 through 2 and fractions are cut off, so 1.9 becomes 1. The limit has
  // to come before the conversion to an integer, since 1e300 fits in no integer type. The largest
  // unsigned 64-bit value must not pass through a signed type either: it would turn into -1 and
  // end at 0 instead of 2.
  for (const Sharpness& c :
       {Sharpness{5, 2}, Sharpness{-1, 0}, Sharpness{1.0, 1}, Sharpness{1e300, 2}, Sharpness{-1e300, 0},
        Sharpness{1.9, 1}, Sharpness{18446744073709551615ull, 2}}) {
    post({{"cmd", "setSharpness"}, {"level", c.level}});
    EXPECT_EQ(probe(player).currentSharpnessLevel, c.expected) << c.level.dump();
    // The level also goes into the shared region, where the writer can read it. It is there when
    // post returns, without a drain.
    EXPECT_EQ(raw->u32(video_region_test::offset::requestedSharpness), std::uint32_t(c.expected));
  }
  // NaN, a missing or a non-numeric level change nothing.
  for (const nlohmann::json& body :
       {nlohmann::json{{"cmd", "setSharpness"}, {"level", std::numeric_limits<double>::quiet_NaN()}},
        nlohmann::json{{"cmd", "setSharpness"}}, nlohmann::json{{"cmd", "setSharpness"}, {"level", "2"}}}) {
    post(body);
    // The last case above left the level at 2, so a bad value that fell back to 0 would show here.
    EXPECT_EQ(probe(player).currentSharpnessLevel, 2);
  }

  post({{"cmd", "setTitle"}, {"title", "Ghost of Yotei"}});
  post({{"cmd", "setTitle"}, {"title", ""}});
  post({{"cmd", "setTitle"}});
  EXPECT_EQ(window().title, "Ghost of Yotei");

  post({{"cmd", "exitFullscreen"}});  // outside full screen: nothing at all
  EXPECT_TRUE(popovers.empty());
  EXPECT_FALSE(window().isInFullScreenTransition());

  post({{"cmd", "setPopoverOpen"}, {"open", true}});
  // Text is not taken as true: it reads as false and is reported as a closed popover.
  post({{"cmd", "setPopoverOpen"}, {"open", "yes"}});
  EXPECT_EQ(popovers, (std::vector<bool>{true, false}));

  // Malformed messages are ignored.
  for (const nlohmann::json& body : {nlohmann::json::array(), nlohmann::json{{"cmd", 3}},
                                     nlohmann::json{{"x", 1}}, nlohmann::json{{"cmd", "launchMissiles"}}}) {
    post(body);
  }
  EXPECT_EQ(popovers.size(), 2u);

  post({{"cmd", "toggleFullscreen"}});
  // Toggling full screen reports the popover as closed at once, before the change itself has run
  // on the main queue.
  EXPECT_EQ(popovers.back(), false);
  queue.runPending();
  EXPECT_TRUE(window().isFullScreen());
  post({{"cmd", "exitFullscreen"}});
  queue.runPending();
  EXPECT_FALSE(window().isFullScreen());
  // Two reports came from setPopoverOpen and one from each of the two full-screen changes.
  EXPECT_EQ(popovers.size(), 4u);
}

TEST_F(PlayerWindow, ExpandedHudCoversTheLivePictureAndSetsTheFullScreenInset) {
  open();
  publish(64, 36);
  player->renderLoop().requestForcedTick();
  settle();
  ASSERT_TRUE(probe(player).isShowingLiveMetal);
  EXPECT_EQ(probe(player).webView->frame(), (Rect{0, 718, 1280, 42}));  // the strip
  EXPECT_EQ(probe(player).metalStageView->frame(), (Rect{0, 0, 1280, 718}));

  // The number 1 counts as true here, so the page need not send a strict boolean.
  post({{"cmd", "setHudExpanded"}, {"expanded", 1}});
  EXPECT_TRUE(probe(player).hudExpanded);
  EXPECT_EQ(probe(player).webView->frame(), (Rect{0, 0, 1280, 760}));
  // In a window the strip lies above the picture and covers none of it, so the overlays need no
  // inset.
  EXPECT_EQ(insets.back(), 0);
  post({{"cmd", "setHudExpanded"}});  // without the key: collapses
  EXPECT_FALSE(probe(player).hudExpanded);
  EXPECT_EQ(probe(player).webView->frame(), (Rect{0, 718, 1280, 42}));

  post({{"cmd", "toggleFullscreen"}});
  queue.runPending();
  settle();
  ASSERT_TRUE(window().isFullScreen());
  EXPECT_TRUE(probe(player).webView->isHidden());  // hidden in full screen
  post({{"cmd", "setHudExpanded"}, {"expanded", true}});
  // In full screen the picture uses the whole height, so the expanded HUD covers its top 42 points
  // and the overlays must move down by that much.
  EXPECT_EQ(insets.back(), 42);
  EXPECT_FALSE(probe(player).webView->isHidden());
  EXPECT_EQ(probe(player).webView->frame(), probe(player).containerView->bounds());
}

TEST_F(PlayerWindow, OnlyThePlayerPagesMainFrameDrivesTheChannel) {
  open("http://127.0.0.1:8787/ps5-player?x=1#f");
  // These four must be refused: a sub-frame even at the right address, another site, another port
  // on the same host, and a frame with no address. Each tries to set its own title, so the check
  // below would name the one that got through.
  post({{"cmd", "setTitle"}, {"title", "sub-frame"}}, pageFrame(kPage, /*mainFrame=*/false));
  post({{"cmd", "setTitle"}, {"title", "other site"}}, pageFrame("https://example.com/ps5-player"));
  post({{"cmd", "setTitle"}, {"title", "other port"}}, pageFrame("http://127.0.0.1:8788/ps5-player"));
  post({{"cmd", "setTitle"}, {"title", "no address"}}, FrameInfo{});
  EXPECT_EQ(window().title, "Tessavane • Chơi PS5 trực tiếp");
  // The scheme matches in any letter case and the path plays no part, so a page elsewhere on the
  // same host and port may use the channel.
  post({{"cmd", "setTitle"}, {"title", "player page"}}, pageFrame("HTTP://127.0.0.1:8787/other"));
  EXPECT_EQ(window().title, "player page");
}

TEST_F(PlayerWindow, WithoutNativeVideoThePageFillsTheWindowAndHasNoChannel) {
  ::unsetenv("CORVEL_VIDEO_SHM_PATH");
  // The choice between native video and the page alone is made while opening, so the variable has
  // to be gone before this call.
  open();
  EXPECT_EQ(probe(player).metalStageView, nullptr);
  EXPECT_FALSE(
      probe(player).webView->configuration().userContentController->hasScriptMessageHandler("corvelPlayer"));
  EXPECT_TRUE(probe(player).webView->configuration().userContentController->userScripts().empty());
  // With no stage beneath it, the page paints its own background.
  EXPECT_TRUE(probe(player).webView->drawsBackground);
  EXPECT_FALSE(post({{"cmd", "setTitle"}, {"title", "x"}}));
  EXPECT_TRUE(activities.calls().empty());  // no render loop
  // The rectangle does not depend on the stage: it is still the 16:9 default below the 42-point
  // strip.
  EXPECT_NEAR(player->videoScreenRect()->width, 1276.44, kNear);
}

TEST_F(PlayerWindow, ACloseIsReportedUnlessSuppressedAndTheFlagDoesNotCarryOver) {
  makePlayer();
  // If this call left the suppress flag set, the user's close below would go unreported and the
  // count would stay 0.
  player->closePlayer(true);  // no window: nothing, and no flag left behind
  open();
  window().performClose();  // the user
  settle();
  EXPECT_EQ(closedByUser, 1);
  EXPECT_EQ(probe(player).window, nullptr);
  // Closing resets what the overlays follow: no rectangle, no inset, no suppression and no live
  // state.
  EXPECT_FALSE(bounds.back().has_value());
  EXPECT_EQ(insets.back(), 0);
  EXPECT_EQ(suppressed.back(), false);
  EXPECT_EQ(live.back(), false);

  open();
  player->closePlayer(true);  // the Studio window went away
  settle();
  EXPECT_EQ(closedByUser, 1);
  open();
  player->closePlayer(false);  // the host's close
  settle();
  // The host's unsuppressed close is reported like the user's. It also shows that the suppression
  // of the close before it ended with that close.
  EXPECT_EQ(closedByUser, 2);
}

TEST_F(PlayerWindow, ReopeningReloadsThePageKeepsTheFrameAndSendsStatisticsAtOnce) {
  open();
  publish(64, 36);
  player->renderLoop().requestForcedTick();
  settle();
  // Away from the centred position, so that a reopen which placed the window anew would change the
  // frame.
  window().setFrameOrigin({100, 100});
  const Rect frame = window().frame();
  platform::standInEngine(*probe(player).webView).completeLoad();
  settle();
  // Counted after the first load has completed, because a finished load sends statistics by
  // itself.
  const std::size_t sent = statsSent().size();
  const std::size_t loads = platform::standInEngine(*probe(player).webView).loadRequests().size();

  player->open(*Url::parse(kPage));
  settle();
  EXPECT_EQ(platform::standInEngine(*probe(player).webView).loadRequests().size(), loads + 1);
  EXPECT_EQ(window().frame(), frame);
  platform::standInEngine(*probe(player).webView).completeLoad();  // the new page finished loading
  settle();
  // The new document knows nothing of the earlier figures, so they are sent once when it finishes
  // loading, with no new frame and no wait for the next rate report.
  ASSERT_EQ(statsSent().size(), sent + 1);
  EXPECT_EQ(statsSent().back(), "true, 64, 36, 0, 3");
}

TEST_F(PlayerWindow, ClosingEndsTheActivityRemovesTheWakePathAndUnmaps) {
  // Taken before the player opens, so that the later counts show the player's own mapping alone.
  const int othersMappings = regionMappings();  // the test's writer and raw view
  open();
  EXPECT_GE(player->renderLoop().wakeRxFd(), 0);
  EXPECT_EQ(activities.calls().at(0),
            "begin 0x1FF00FFFFFF Tessavane 60 FPS PS5 Remote Play Metal Presentation");
  publish(64, 36);
  player->renderLoop().requestForcedTick();
  settle();
  // The player holds exactly one mapping, however many of its parts use the region.
  ASSERT_EQ(regionMappings(), othersMappings + 1);
  player->closePlayer(false);
  settle();
  // A frame still being drawn may hold its pin and the mapping until its command buffer completes,
  // so the pin and mapping checks below must come after this wait.
  if (gpu.device()) gpu.device()->waitUntilIdle();
  EXPECT_TRUE(activities.active().empty());
  EXPECT_NE(::access(wakePath.c_str(), F_OK), 0);
  EXPECT_EQ(pinMask(), 0u);
  EXPECT_EQ(player->renderLoop().wakeRxFd(), -1);
  EXPECT_EQ(regionMappings(), othersMappings);
}

TEST(PlayerPageAddress, ReplacesThePathAndKeepsTheRest) {
  struct Case {
    const char* studio;
    const char* expected;
  };
  // The whole path is replaced, whether it is missing or has several parts and a trailing slash.
  // Query, fragment, user name, port and the brackets of an IPv6 host stay as they were.
  for (const Case& c : {Case{"http://127.0.0.1:8787/app?x=1#f", "http://127.0.0.1:8787/ps5-player?x=1#f"},
                        Case{"http://localhost:3000", "http://localhost:3000/ps5-player"},
                        Case{"https://user@[::1]:9/a/b/", "https://user@[::1]:9/ps5-player"}}) {
    const auto address = playerPageAddress(*Url::parse(c.studio));
    ASSERT_TRUE(address) << c.studio;
    EXPECT_EQ(address->text, c.expected);
  }
}

}  // namespace
