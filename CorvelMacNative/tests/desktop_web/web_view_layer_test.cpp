// Web views placed as native children of a window's GTK window: where the page shows on the root
// for a web view inside nested views of the model (whose coordinates grow upward), following
// frame changes, hiding and removal; a page that draws no background shows on the window's colour.
#include "CorvelMacNative/platform/desktop/web/web_view_layer.h"

#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/tests/desktop_web/web_test_fixture.h"

namespace {

using web_test::pumpUntil;

class WebViewLayer : public web_test::WebFixture {
 protected:
  void SetUp() override {
    web_test::WebFixture::SetUp();
    if (IsSkipped()) return;
    app_ = std::make_unique<platform::Application>(platform::MainQueue::shared());
    window_ = std::make_unique<platform::Window>(*app_, platform::Rect{0, 0, 400, 300}, 0);
    native_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(native_), 400, 300);
    gtk_window_move(GTK_WINDOW(native_), 50, 50);
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(native_), fixed_);
    gtk_widget_show_all(native_);
    windows_.push_back(native_);
    layer_ = std::make_unique<platform::desktop::WebViewLayer>(fixed_);
  }
  void TearDown() override {
    layer_.reset();
    web_test::WebFixture::TearDown();
    window_.reset();
    app_.reset();
  }

  // The root pixel at a point of the window's content (top-left origin), once it is `rgb`.
  bool contentShows(int x, int y, std::uint32_t rgb) {
    return WebFixture::contentShows(
        [&](int& originX, int& originY) {
          gdk_window_get_origin(gtk_widget_get_window(fixed_), &originX, &originY);
          return true;
        },
        x, y, rgb);
  }

  std::unique_ptr<platform::Application> app_;
  std::unique_ptr<platform::Window> window_;
  GtkWidget* native_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  std::unique_ptr<platform::desktop::WebViewLayer> layer_;
};

TEST_F(WebViewLayer, APageShowsAtItsViewsFrameAndFollowsItUntilHiddenOrRemoved) {
  local_.serve("/", "<!doctype html><body style='margin:0;background:#ff0000'></body>");
  // A box at (20, 30) from the content's bottom left, the web view at (10, 10) inside it.
  auto box = std::make_shared<platform::View>(platform::Rect{20, 30, 300, 200});
  window_->contentView()->addSubview(box);
  auto view =
      std::make_shared<platform::WebView>(platform::Rect{10, 10, 200, 100}, platform::WebViewConfiguration{});
  box->addSubview(view);
  views_.push_back(view);
  ASSERT_TRUE(loadAndWait(*view, local_.url("/")));
  layer_->sync(*window_);
  EXPECT_EQ(layer_->placed(), 1u);
  // Top-left origin: x = 30, y = 300 - (40 + 100) = 160.
  EXPECT_TRUE(contentShows(35, 165, 0xFF0000));
  EXPECT_TRUE(contentShows(225, 255, 0xFF0000));

  view->setFrame({10, 60, 200, 100});  // 50 points up: y = 110
  layer_->sync(*window_);
  EXPECT_TRUE(contentShows(35, 115, 0xFF0000));

  box->setHidden(true);
  layer_->sync(*window_);
  EXPECT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(platform::desktop::webKitWidget(*view)); }));
  box->setHidden(false);
  view->removeFromSuperview();
  layer_->sync(*window_);
  EXPECT_EQ(layer_->placed(), 0u);
  EXPECT_EQ(gtk_widget_get_parent(platform::desktop::webKitWidget(*view)), nullptr);
}

TEST_F(WebViewLayer, APageWithoutBackgroundShowsOnTheWindowsColour) {
  window_->backgroundColor = platform::Color{0, 0.5, 0, 1};
  local_.serve("/", "<!doctype html><body style='margin:0;background:transparent'></body>");
  auto view =
      std::make_shared<platform::WebView>(platform::Rect{0, 0, 400, 300}, platform::WebViewConfiguration{});
  view->drawsBackground = false;
  window_->contentView()->addSubview(view);
  views_.push_back(view);
  layer_->sync(*window_);
  ASSERT_TRUE(loadAndWait(*view, local_.url("/")));
  EXPECT_TRUE(contentShows(200, 150, 0x008000));
}

}  // namespace
