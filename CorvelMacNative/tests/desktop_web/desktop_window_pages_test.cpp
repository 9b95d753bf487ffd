// Pages in the program's own windows on the desktop: a window's web view shows at its view's frame
// in the native window and follows the window's resizes, and keys typed while the page has the
// keyboard focus go to the local monitors and key equivalents first, the rest to the page. A page
// without background over other views is composed with the window's picture: its opaque parts
// over those views, their colour through its clear rest, the user's clicks and keys reaching it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// clang-format off
#include <gdk/gdkx.h>
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/desktop/desktop_window_system.h"
#include "CorvelMacNative/platform/desktop/x11_screens.h"
#include "CorvelMacNative/tests/desktop_web/web_test_fixture.h"
#include "testing/desktop/x_input.h"
// clang-format on

namespace {

using platform::Event;
using platform::Rect;
using web_test::pumpUntil;

platform::desktop::DesktopWindowSystem* installedSystem = nullptr;

// Takes "k" as a key equivalent, whatever the modifiers.
class KeyEquivalentView final : public platform::View {
 public:
  KeyEquivalentView() : View(Rect{0, 0, 1, 1}) {}
  bool performKeyEquivalent(const Event& event) override {
    offered.push_back(event.charactersIgnoringModifiers);
    return event.charactersIgnoringModifiers == "k";
  }
  std::vector<std::string> offered;
};

class DesktopWindowPages : public web_test::WebFixture {
 protected:
  void SetUp() override {
    web_test::WebFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    system_ = std::make_unique<platform::desktop::DesktopWindowSystem>(gdk_);
    installedSystem = system_.get();
    platform::BackendRoles roles = platform::backendRoles();
    roles.windowSystem = []() -> platform::WindowSystem& { return *installedSystem; };
    platform::installBackendRoles(roles);
    app_ = std::make_unique<platform::Application>(platform::MainQueue::shared(),
                                                   platform::desktop::readScreens(server_->display()));
  }
  void TearDown() override {
    page_.reset();
    window_.reset();
    app_.reset();
    system_.reset();
    installedSystem = nullptr;
    web_test::WebFixture::TearDown();
  }

  // A titled, resizable window at (x, y) from the screen's bottom left whose content is a page.
  void showPage(const std::string& html, Rect content) {
    local_.serve("/", html);
    window_ = std::make_unique<platform::Window>(*app_, content,
                                                 platform::style::titled | platform::style::resizable);
    page_ = std::make_shared<platform::WebView>(Rect{0, 0, content.width, content.height},
                                                platform::WebViewConfiguration{});
    page_->autoresizingMask = platform::autoresizing::widthSizable | platform::autoresizing::heightSizable;
    window_->contentView()->addSubview(page_);
    ASSERT_TRUE(loadAndWait(*page_, local_.url("/")));
    window_->makeKeyAndOrderFront();
    settle();
  }

  // What the program's loop does after main-queue work: the window's native side looks again.
  void settle() {
    if (window_ && window_->peer()) window_->peer()->settingsChanged();
  }

  // The root position of a point of the window's content (top-left origin).
  bool contentOrigin(int& x, int& y) {
    const unsigned long id = system_->xWindowOf(*window_);
    if (id == 0) return false;
    ::Window child = 0;
    return XTranslateCoordinates(server_->display(), id, DefaultRootWindow(server_->display()), 0, 0, &x, &y,
                                 &child) != 0;
  }

  bool contentShows(int x, int y, std::uint32_t rgb) {
    return WebFixture::contentShows(
        [&](int& originX, int& originY) {
          settle();
          return contentOrigin(originX, originY);
        },
        x, y, rgb);
  }

  std::unique_ptr<platform::desktop::DesktopWindowSystem> system_;
  std::unique_ptr<platform::Application> app_;
  std::unique_ptr<platform::Window> window_;
  std::shared_ptr<platform::WebView> page_;
};

TEST_F(DesktopWindowPages, APageShowsAtItsViewsFrameAndFollowsTheWindowsResize) {
  showPage("<!doctype html><body style='margin:0;background:#d02020'></body>", Rect{100, 100, 400, 300});
  EXPECT_TRUE(contentShows(5, 5, 0xD02020));
  EXPECT_TRUE(contentShows(395, 295, 0xD02020));

  window_->setFrame(window_->frameRectForContentRect(Rect{100, 100, 600, 450}));
  EXPECT_TRUE(contentShows(595, 445, 0xD02020));
  EXPECT_TRUE(contentShows(300, 5, 0xD02020));

  // Smaller again: the page's size never holds the window at its old size.
  window_->setFrame(window_->frameRectForContentRect(Rect{100, 100, 200, 150}));
  EXPECT_TRUE(pumpUntil([&] {
    settle();
    XWindowAttributes attributes{};
    return XGetWindowAttributes(server_->display(), system_->xWindowOf(*window_), &attributes) != 0 &&
           attributes.width == 200 && attributes.height == 150;
  }));
  EXPECT_TRUE(contentShows(195, 145, 0xD02020));
}

TEST_F(DesktopWindowPages, KeysGoToLocalMonitorsAndKeyEquivalentsBeforeThePage) {
  showPage(
      "<!doctype html><body style='margin:0;background:#2040d0'><script>"
      "var keys = []; document.addEventListener('keydown', e => keys.push(e.key));"
      "</script></body>",
      Rect{100, 100, 400, 300});
  auto equivalents = std::make_shared<KeyEquivalentView>();
  window_->contentView()->addSubview(equivalents);
  std::vector<std::string> monitored;
  app_->addLocalMonitor(platform::eventMask(platform::EventType::keyDown),
                        [&](const Event& event) -> std::optional<Event> {
                          monitored.push_back(event.characters);
                          if (event.characters == "q") return std::nullopt;
                          return event;
                        });
  ASSERT_TRUE(contentShows(200, 150, 0x2040D0));

  // The user clicks into the page, which takes the keyboard focus.
  int originX = 0, originY = 0;
  ASSERT_TRUE(contentOrigin(originX, originY));
  desktop_test::XInput input(server_->display());
  input.click(originX + 200, originY + 150);
  ASSERT_TRUE(pumpUntil([&] {
    GtkWidget* focus =
        gtk_window_get_focus(GTK_WINDOW(gtk_widget_get_toplevel(platform::desktop::webKitWidget(*page_))));
    return focus == platform::desktop::webKitWidget(*page_) &&
           gtk_window_has_toplevel_focus(GTK_WINDOW(gtk_widget_get_toplevel(focus)));
  }));

  for (KeySym key : {XK_q, XK_k, XK_a, XK_b}) input.tap(key);
  ASSERT_TRUE(pumpUntil([&] { return evaluate(*page_, "keys.length") == 2; }));
  EXPECT_EQ(evaluate(*page_, "keys.join(',')"), "a,b");
  EXPECT_EQ(monitored, (std::vector<std::string>{"q", "k", "a", "b"}));
  EXPECT_EQ(equivalents->offered, (std::vector<std::string>{"k", "a", "b"}));
}

TEST_F(DesktopWindowPages, APageOverOtherViewsIsComposedAboveThemAndTakesTheClicksAndKeys) {
  local_.serve("/",
               "<!doctype html><body style='margin:0;background:transparent'>"
               "<div id=box style='position:fixed;left:0;top:0;width:100px;height:60px;background:#20c040'>"
               "</div><script>"
               "var clicks = [], keys = [];"
               "box.addEventListener('click', e => clicks.push(e.clientX + ',' + e.clientY));"
               "document.addEventListener('keydown', e => keys.push(e.key));"
               "</script></body>");
  const Rect content{100, 100, 400, 300};
  window_ = std::make_unique<platform::Window>(*app_, content, platform::style::titled);
  auto below = std::make_shared<platform::View>(Rect{0, 0, 400, 300});
  below->wantsLayer = true;
  below->layer().backgroundColor = platform::Color{0, 0, 1, 1};
  window_->contentView()->addSubview(below);
  // The page's frame: x 50, top 40 (y from the bottom: 300 - 40 - 200 = 60).
  page_ = std::make_shared<platform::WebView>(Rect{50, 60, 300, 200}, platform::WebViewConfiguration{});
  page_->drawsBackground = false;
  window_->contentView()->addSubview(page_);
  window_->makeKeyAndOrderFront();
  settle();
  ASSERT_TRUE(loadAndWait(*page_, local_.url("/")));

  EXPECT_TRUE(contentShows(60, 50, 0x20C040));    // the page's box
  EXPECT_TRUE(contentShows(250, 200, 0x0000FF));  // the page's clear rest
  EXPECT_TRUE(contentShows(10, 10, 0x0000FF));    // outside the page

  int originX = 0, originY = 0;
  ASSERT_TRUE(contentOrigin(originX, originY));
  desktop_test::XInput input(server_->display());
  input.click(originX + 70, originY + 60);
  ASSERT_TRUE(pumpUntil([&] { return evaluate(*page_, "clicks.length") == 1; }));
  EXPECT_EQ(evaluate(*page_, "clicks[0]"), "20,20");
  input.tap(XK_x);
  EXPECT_TRUE(pumpUntil([&] { return evaluate(*page_, "keys.join(',')") == "x"; }));
}

}  // namespace
