// The quick translation popup: its size from the screen and the text, its place inside the
// visible frame, scrolling from the top, the user's close, copying, and what it looks like.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/commands/host_event.h"
#include "CorvelMacNative/overlays/quick_popup.h"
#include "CorvelMacNative/platform/api/drawing/png_writer.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/system/pasteboard.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/platform/standin/screen_renderer.h"
#include "CorvelMacNative/tests/overlay_probes.h"
#include "CorvelMacNative/tests/stdout_capture.h"
#include "testing/test_support/font_leak_suppressions.h"

namespace {

using namespace std::chrono_literals;
using overlays::QuickRoiPopupPanelController;
using platform::Display;
using platform::Rect;

// The whole line with its newline, so tests can compare captured output exactly and count
// dismissals by joining copies of it.
constexpr const char* kDismissed = "{\"event\":\"quick_popup_dismissed\"}\n";

// The full frame and the visible frame are passed separately because placement and width follow
// the visible one. With y growing upwards, a visible height of 875 in a 900-point screen leaves 25
// points out at the top.
Display screen(std::uint32_t id, const Rect& frame, const Rect& visible) {
  return {id, "Screen", frame, visible, 1};
}

// Each test gets a fresh clock, queue, application and popup. Declaration order matters: the queue
// reads the clock, the application uses the queue and the popup is made from the application, so
// destruction in reverse order drops the popup first.
class QuickPopupTest : public ::testing::Test {
 protected:
  platform::FixedMetricTextEngine metrics;  // 15-point text: 9 points a character, 18 a line
  // Installs the fixed metrics for the life of the fixture, which makes the exact heights below
  // independent of the machine's fonts.
  platform::ScopedTextEngine installed{metrics};
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  platform::Application app{queue, {screen(1, {0, 0, 1440, 900}, {0, 0, 1440, 875})}};
  std::shared_ptr<QuickRoiPopupPanelController> popup = QuickRoiPopupPanelController::make(app);

  // Dismissals go to the host's event writer, as the daemon connects them.
  QuickPopupTest() { popup->onDismissed = commands::emitQuickPopupDismissed; }
};

TEST_F(QuickPopupTest, PanelTakesTheMouseHasAShadowAndStaysOutOfCaptures) {
  const platform::Panel& panel = *probe(popup).panel;
  // Checked before any show: this is the frame the panel is built with, and show replaces it with
  // a measured size and place.
  EXPECT_EQ(panel.frame(), (Rect{120, 200, 460, 170}));
  EXPECT_EQ(panel.styleMask(), 128u);
  EXPECT_EQ(panel.collectionBehavior, 321u);
  EXPECT_EQ(panel.level, 1000);
  EXPECT_TRUE(panel.hasShadow);
  EXPECT_FALSE(panel.ignoresMouseEvents);
  EXPECT_FALSE(panel.opaque);
  EXPECT_FALSE(panel.canBecomeKeyWindow());
  EXPECT_EQ(panel.sharingType, platform::SharingType::none);
  EXPECT_EQ(probe(popup).badgeLabel->text(), "Dịch nhanh");
  EXPECT_EQ(probe(popup).copyBtn->title, "Sao chép");
  EXPECT_EQ(probe(popup).escHint->text(), "ESC");
  EXPECT_EQ(probe(popup).closeBtn->title, "✕");
  EXPECT_EQ(probe(popup).effectView->material, platform::VisualEffectMaterial::hudWindow);
  EXPECT_TRUE(probe(popup).docView->isFlipped());
  EXPECT_EQ(probe(popup).scrollView->documentView(), probe(popup).docView);
}

TEST_F(QuickPopupTest, WidthFollowsTheVisibleFrameAndHeightTheText) {
  struct Case {
    double visibleWidth;
    double width;
  };
  // Width is 0.34 of the visible width held between 340 and 520: 1440 gives 489.6, 2000 would give
  // 680 and is cut to 520, 800 would give 272 and is raised to 340. One popup serves all three
  // cases, so each show must read the current screens again.
  for (const Case& c : {Case{1440, 489.6}, Case{2000, 520}, Case{800, 340}}) {
    SCOPED_TRACE(c.visibleWidth);
    app.setScreens({screen(1, {0, 0, c.visibleWidth, 1000}, {0, 0, c.visibleWidth, 975})});
    popup->show("Xin chào", 0.5, 0.5);
    EXPECT_DOUBLE_EQ(probe(popup).panel->frame().width, c.width);
  }
  // Back to 1440 wide, since the wrapping worked out below depends on a card 489.6 wide.
  app.setScreens({screen(1, {0, 0, 1440, 900}, {0, 0, 1440, 875})});

  // Blank text: an empty card of the least height, and nothing to copy.
  platform::Pasteboard::general().setString("before");
  // Trimming leaves nothing, so the height falls to its floor of 108. A copy must then leave both
  // the pasteboard and the button title alone.
  popup->show(" \n\t ", 0.5, 0.5);
  EXPECT_EQ(probe(popup).currentTranslatedVi, "");
  EXPECT_EQ(probe(popup).panel->frame().height, 108);
  popup->copyClicked();
  EXPECT_EQ(platform::Pasteboard::general().string(), "before");
  EXPECT_EQ(probe(popup).copyBtn->title, "Sao chép");

  // Four lines of 18 points with 5 between them: 87, plus 74.
  popup->show(std::string(4 * 45, 'x'), 0.5, 0.5);  // 45 characters fit 453.6 - 36
  // At 9 points a character, 417.6 points hold 46 characters, so 180 characters need four lines: 4
  // x 18 + 3 x 5 = 87, and the card is 161 high.
  EXPECT_EQ(probe(popup).panel->frame().height, 87 + 74);
}

TEST_F(QuickPopupTest, LongTextStopsAt440AndEveryShowStartsFromTheTop) {
  std::string text;
  // About 1040 characters, at least 23 lines at this width. That is over 520 points of text, well
  // beyond what a 440-point card can hold, so the text has to scroll.
  for (int i = 0; i < 80; ++i) text += "dòng chữ dài ";
  popup->show(text, 0.5, 0.5);
  EXPECT_EQ(probe(popup).panel->frame().height, 440);
  const platform::ClipView& clip = *probe(popup).scrollView->contentView();
  // The scroll view sits 51 below the top and 14 above the bottom, 18 and 14 from the sides.
  EXPECT_EQ(probe(popup).scrollView->frame(), (Rect{18, 14, 489.6 - 32, 440 - 51 - 14}));
  EXPECT_EQ(probe(popup).docView->frame().width, 489.6 - 32);
  // Scrolling needs a document taller than the clip view; without this the wheel step below would
  // prove nothing.
  EXPECT_GT(probe(popup).docView->frame().height, clip.frame().height);
  EXPECT_EQ(probe(popup).viLabel->frame().width, 489.6 - 32 - 4);
  EXPECT_EQ(clip.boundsOrigin(), (platform::Point{0, 0}));

  platform::Event wheel = platform::Event::mouse(platform::EventType::scrollWheel, {});
  // A negative delta moves the clip origin down the flipped document, so -5 gives y = 5.
  wheel.deltaY = -5;
  probe(popup).scrollView->scrollWheel(wheel);
  EXPECT_EQ(clip.boundsOrigin(), (platform::Point{0, 5}));
  popup->show(text + "thêm", 0.5, 0.5);
  EXPECT_EQ(clip.boundsOrigin(), (platform::Point{0, 0}));
  // The scroll view must be told of the jump to the top as well as the clip view, or the two would
  // disagree about the position.
  EXPECT_EQ(probe(popup).scrollView->reflectedOrigin(), (platform::Point{0, 0}));
}

TEST_F(QuickPopupTest, TheCardStaysSixteenPointsInsideTheScreenHoldingTheTarget) {
  app.setScreens({screen(1, {0, 0, 1440, 900}, {0, 0, 1440, 875}),
                  screen(2, {1440, -100, 1920, 1080}, {1440, -60, 1920, 1000})});
  popup->preferScreen(Rect{1440, -100, 1920, 1080});
  popup->show("Xin chào", 1, 1);
  const double w = 520;  // 0.34 x 1920 is more than the widest card
  // The bottom-right target would push the card off the screen, so the margin decides both axes: x
  // = 3360 - 520 - 16 = 2824 and y = -60 + 16 = -44. The visible frame is used, not the full frame
  // that starts at -100.
  EXPECT_EQ(probe(popup).panel->frame(), (Rect{1440 + 1920 - w - 16, -60 + 16, w, 108}));
  popup->show("Xin chào", 0, 0);  // the top-left corner: 12 below it, then inside the top margin
  // The visible top is 940, so the highest allowed origin is 940 - 16 - 108 = 816, and x is held
  // at 1456.
  EXPECT_EQ(probe(popup).panel->frame(), (Rect{1440 + 16, -60 + 1000 - 108 - 16, w, 108}));

  // Host bounds win over the preferred screen; the card hangs 12 points below the anchor.
  popup->updateHostBounds(Rect{100, 100, 800, 450});
  popup->show("Xin chào", 0.5, 0.5);
  // The middle of the host bounds is (500, 325), which becomes the card's left edge and, less 12,
  // its top: y = 205. The width returns to 489.6 because the bounds lie on the first screen.
  EXPECT_EQ(probe(popup).panel->frame(), (Rect{500, 325 - 108 - 12, 489.6, 108}));
  EXPECT_TRUE(probe(popup).panel->isVisible());
  EXPECT_TRUE(probe(popup).isVisible);
  EXPECT_FALSE(app.isActive()) << "shown without activating";
}

TEST_F(QuickPopupTest, TheUsersCloseReportsOnceAndTheHostsHideNever) {
  StdoutCapture out;
  popup->show("Xin chào", 0.5, 0.5);
  // Layout has to run before the button's rectangle is read, as the click is aimed at its centre.
  probe(popup).contentView->layoutSubtreeIfNeeded();
  const Rect close = probe(popup).closeBtn->convertRectToWindow(probe(popup).closeBtn->bounds());
  const Rect frame = probe(popup).panel->frame();
  // The rectangle is in window coordinates, so the panel's origin is added to get a screen point.
  app.click({frame.x + platform::midX(close), frame.y + platform::midY(close)});
  EXPECT_FALSE(probe(popup).panel->isVisible());
  popup->closeClicked();  // a second close of the hidden card
  // Peeking leaves the captured text in place, so this first dismissal is counted again in the
  // total at the end.
  EXPECT_EQ(out.peek(), kDismissed);

  for (std::uint16_t key : {53, 36}) {  // Esc and Return, handed to the content view
    popup->show("Xin chào", 0.5, 0.5);
    // The panel cannot become the key window, so the test passes the event straight to the content
    // view. A true result means the key was handled.
    EXPECT_TRUE(
        probe(popup).contentView->keyDown(platform::Event::key(platform::EventType::keyDown, key, "")));
    EXPECT_FALSE(probe(popup).isVisible);
  }
  popup->show("Xin chào", 0.5, 0.5);
  popup->hide(/*notify=*/false);
  // Asking for a notice on a card that is already hidden reports nothing. The total is therefore
  // three: the click, Esc and Return.
  popup->hide(/*notify=*/true);
  EXPECT_EQ(out.take(), std::string(kDismissed) + kDismissed + kDismissed);
}

TEST_F(QuickPopupTest, CopyPutsTheTextOnThePasteboardAndTheTitleComesBackAfterTheFirstClick) {
  popup->show("  Tiếp tục trò chơi \n", 0.5, 0.5);
  popup->copyClicked();
  EXPECT_EQ(platform::Pasteboard::general().string(), "Tiếp tục trò chơi");
  EXPECT_EQ(probe(popup).copyBtn->title, "Đã chép");
  EXPECT_EQ(probe(popup).copyBtn->contentTintColor, (platform::Color{0.204, 0.827, 0.6, 1}));
  queue.runFor(700ms);
  // The second click at 700 ms must not restart the timer: the title is still changed at 1399 ms
  // and returns at 1400 ms.
  popup->copyClicked();
  queue.runFor(699ms);
  EXPECT_EQ(probe(popup).copyBtn->title, "Đã chép");
  queue.runFor(1ms);
  EXPECT_EQ(probe(popup).copyBtn->title, "Sao chép") << "1.4 s after the first click";
  EXPECT_EQ(probe(popup).copyBtn->contentTintColor, (platform::Color{0.706, 0.722, 0.769, 1}));

  popup->copyClicked();
  popup->show("Khác", 0.5, 0.5);
  EXPECT_EQ(probe(popup).copyBtn->title, "Sao chép") << "a show resets the button at once";
  std::weak_ptr<QuickRoiPopupPanelController> weak = popup;
  popup->copyClicked();
  // Drops the fixture's reference while the title reset is still queued. Running the queue past
  // 1.4 s then checks that the late callback copes with a popup that has gone.
  popup.reset();
  queue.runFor(2s);  // the reset finds no popup
  EXPECT_TRUE(weak.expired());
}

// Uses no fixture, so the fixed metrics are not installed here and the text is drawn by the
// default engine.
TEST(QuickPopupLook, DrawsTheCardWithItsHeaderAndText) {
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  platform::Application app{queue, {screen(1, {0, 0, 900, 400}, {0, 0, 900, 400})}};
  auto popup = QuickRoiPopupPanelController::make(app);
  popup->show(
      "Hãy theo tôi, chúng ta phải rời khỏi thành phố trước khi trời tối. Đường phía bắc vẫn còn an toàn.",
      0.1, 0.1);
  const auto image = platform::renderScreen(app, app.screens().front());
  ASSERT_TRUE(image.has_value());
  ASSERT_TRUE(platform::writePngFile(image->view(), CORVEL_BINARY_DIR "/CorvelMacNative/quick_popup.png"));
  // The translucent backdrop darkens the desktop inside the card; the text is near white.
  const Rect f = probe(popup).panel->frame();
  // Screen y grows upwards but image rows run downwards, so the card's top edge is flipped against
  // the 400-point height.
  const int top = static_cast<int>(400 - platform::maxY(f));
  int light = 0;
  // The loops cover just the scroll area, using its insets of 51, 14, 18 and 14, so light pixels
  // in the header cannot satisfy the check.
  for (int y = top + 51; y < top + static_cast<int>(f.height) - 14; ++y) {
    for (int x = static_cast<int>(f.x) + 18; x < static_cast<int>(platform::maxX(f)) - 14; ++x) {
      const std::uint8_t* p = image->row(y) + 4 * x;
      // All three colour bytes must be bright, which makes the test independent of their order and
      // passes over tinted pixels.
      light += p[0] > 220 && p[1] > 220 && p[2] > 220;
    }
  }
  EXPECT_GT(light, 300);
}

}  // namespace
