#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/drawing/image_file.h"
#include "CorvelMacNative/platform/api/drawing/png_writer.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/layer.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/web_view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/standin/screen_renderer.h"
#include "testing/test_support/font_leak_suppressions.h"
#include "testing/test_support/temp_folder.h"

using namespace std::chrono_literals;
using namespace platform;

namespace {

struct Rgba {
  int r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

Rgba at(const Bitmap& bitmap, int x, int y) {
  const std::uint8_t* p = bitmap.row(y) + 4 * x;
  return {p[2], p[1], p[0], p[3]};
}

constexpr Color kRed{1, 0, 0, 1};
constexpr Color kBlue{0, 0, 1, 1};

// A view that fills a 10 x 10 square at its origin in its own coordinates.
struct SquareView : View {
  using View::View;
  void draw(GraphicsContext& context, const Rect&) override {
    context.setFillColor(kRed);
    context.fillRect({0, 0, 10, 10});
  }
};

struct RenderTest : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
  Application app{queue, {Display{1, "Main", {0, 0, 400, 300}, {0, 0, 400, 300}, 1}}};
};

TEST_F(RenderTest, SublayersSitByTheirParentsOrientation) {
  Layer root;
  root.setBounds({0, 0, 100, 100});
  root.backgroundColor = kBlue;
  auto child = std::make_shared<Layer>();
  child->setFrame({10, 10, 20, 20});
  child->backgroundColor = kRed;
  root.addSublayer(child);

  auto upward = renderLayer(root);
  ASSERT_TRUE(upward);
  EXPECT_EQ(at(*upward, 15, 85), (Rgba{255, 0, 0, 255}));  // y grows upward: near the bottom
  EXPECT_EQ(at(*upward, 15, 15), (Rgba{0, 0, 255, 255}));

  root.geometryFlipped = true;
  auto downward = renderLayer(root, 2);  // and at two pixels per point
  ASSERT_TRUE(downward);
  EXPECT_EQ(downward->width, 200);
  EXPECT_EQ(at(*downward, 30, 30), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(*downward, 30, 170), (Rgba{0, 0, 255, 255}));

  child->hidden = true;
  EXPECT_EQ(at(*renderLayer(root), 15, 15), (Rgba{0, 0, 255, 255}));
}

TEST_F(RenderTest, OpacityTransformsGradientsBordersAndAnimationsShow) {
  Layer root;
  root.setBounds({0, 0, 100, 100});
  root.geometryFlipped = true;
  auto faded = std::make_shared<Layer>();
  faded->setFrame({0, 0, 10, 10});
  faded->backgroundColor = kRed;
  faded->opacity = 0.5;
  auto moved = std::make_shared<Layer>();
  moved->setFrame({0, 50, 10, 10});
  moved->backgroundColor = kRed;
  moved->setTransform(Transform3D::translation(40, 0));
  auto gradient = std::make_shared<GradientLayer>();
  gradient->setFrame({50, 0, 50, 40});
  gradient->colors = {kRed, kBlue};  // from the bottom (start y 0) to the top, unflipped
  auto bordered = std::make_shared<Layer>();
  bordered->setFrame({20, 70, 20, 20});
  bordered->borderColor = kBlue;
  bordered->borderWidth = 2;
  for (auto& l : {faded, moved, std::static_pointer_cast<Layer>(gradient), bordered}) root.addSublayer(l);

  auto image = renderLayer(root);
  ASSERT_TRUE(image);
  EXPECT_NEAR(at(*image, 5, 5).a, 128, 1);
  EXPECT_EQ(at(*image, 45, 55), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(*image, 5, 55).a, 0);
  EXPECT_GT(at(*image, 75, 38).r, 200);  // red at the gradient's bottom
  EXPECT_GT(at(*image, 75, 1).b, 200);   // blue at its top
  EXPECT_EQ(at(*image, 21, 80), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(at(*image, 30, 80).a, 0);

  // A shadow falls below its layer (downward on screen).
  bordered->shadowOpacity = 1;
  bordered->shadowRadius = 0;
  bordered->shadowOffset = {0, -5};
  image = renderLayer(root);
  EXPECT_EQ(at(*image, 21, 93), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(at(*image, 21, 80), (Rgba{0, 0, 255, 255}));

  // A running animation is drawn at its current value.
  faded->addAnimation(BasicAnimation::of("opacity", 0.0, 1.0, 100ms), "fade");
  clock.advance(25ms);
  EXPECT_NEAR(at(*renderLayer(root), 5, 5).a, 64, 2);
  moved->addAnimation(BasicAnimation::of("transform.translation.x", 0.0, 40.0, 100ms), "slide");
  EXPECT_EQ(at(*renderLayer(root), 5, 55).a, 255);
}

// A red 100 x 100 layer at the top left of a 200 x 200 root, under a perspective whose w is
// 1 + wPerPoint * x.
auto renderPerspectivePlane(double wPerPoint, double scale) {
  Layer root;
  root.setBounds({0, 0, 200, 200});
  root.geometryFlipped = true;
  auto plane = std::make_shared<Layer>();
  plane->setAnchorPoint({0, 0});
  plane->setPosition({0, 0});
  plane->setBounds({0, 0, 100, 100});
  plane->backgroundColor = kRed;
  Transform3D t;
  t.m[0][3] = wPerPoint;
  plane->setTransform(t);
  root.addSublayer(plane);
  return renderLayer(root, scale);
}

TEST_F(RenderTest, PerspectiveTransformsWarpTheLayerOntoItsQuadrilateral) {
  auto image = renderPerspectivePlane(0.005, 2);  // the far side shrinks to two thirds
  ASSERT_TRUE(image);
  const auto alphaAt = [&](double x, double y) { return at(*image, int(x * 2), int(y * 2)).a; };
  EXPECT_EQ(alphaAt(5, 95), 255);
  EXPECT_EQ(alphaAt(60, 60), 255);
  EXPECT_EQ(alphaAt(60, 90), 0);  // below the shrunken bottom edge
  EXPECT_EQ(alphaAt(90, 10), 0);  // right of the far side at x 66.7
  EXPECT_EQ(alphaAt(150, 150), 0);
}

TEST_F(RenderTest, PerspectiveLayerReachingFarBeyondTheImageStillDrawsItsNearPart) {
  auto image = renderPerspectivePlane(-(1 - 1e-9) / 100, 1);  // the far side lies some 1e11 points away
  ASSERT_TRUE(image);
  EXPECT_EQ(at(*image, 5, 50).a, 255);
  EXPECT_EQ(at(*image, 150, 150).a, 255);  // the near part stretches towards the far side
}

TEST_F(RenderTest, WindowsDrawTitleBarBackgroundAndViewsAndScreensPlaceThem) {
  Window studio(app, {20, 20, 200, 100}, style::titled | style::closable);
  studio.title = "Tessavane - Realtime Game Translator";
  studio.backgroundColor = Color{0.027, 0.027, 0.031, 1};
  auto square = std::make_shared<SquareView>(Rect{0, 0, 50, 50});
  studio.contentView()->addSubview(square);
  auto web = std::make_shared<WebView>(Rect{100, 0, 100, 100}, WebViewConfiguration{});
  web->drawsBackground = false;  // the window's colour shows through
  studio.contentView()->addSubview(web);
  studio.makeKeyAndOrderFront();

  auto window = renderWindow(studio);
  ASSERT_TRUE(window);
  ASSERT_EQ(window->height, 128);
  EXPECT_EQ(at(*window, 2, 2), (Rgba{227, 227, 230, 255}));  // title bar
  EXPECT_EQ(at(*window, 150, 60), (Rgba{6, 6, 7, 255}));     // background behind the web view
  EXPECT_EQ(at(*window, 5, 124), (Rgba{255, 0, 0, 255}));    // the view's square, bottom left
  int titleInk = 0;
  for (int x = 0; x < 200; ++x) titleInk += at(*window, x, 14).r < 150;
  EXPECT_GT(titleInk, 5);  // the title's letters

  Panel overlay(app, {300, 250, 50, 50}, style::nonactivatingPanel);
  overlay.opaque = false;
  overlay.contentView()->layer().backgroundColor = kBlue;
  overlay.orderFrontRegardless();
  auto screen = renderScreen(app, app.screens()[0]);
  ASSERT_TRUE(screen);
  EXPECT_EQ(at(*screen, 25, 300 - 20 - 5), (Rgba{255, 0, 0, 255}));  // window at (20, 20) from the bottom
  EXPECT_EQ(at(*screen, 325, 25), (Rgba{0, 0, 255, 255}));           // the panel at the top right
  EXPECT_EQ(at(*screen, 390, 150).a, 255);                           // desktop elsewhere

  overlay.orderOut();
  EXPECT_NE(at(*renderScreen(app, app.screens()[0]), 325, 25), (Rgba{0, 0, 255, 255}));
}

// A backend whose window manager draws the title bar paints each window's content alone: the
// same pixels as the window below its title bar, whatever height the title bar has.
TEST_F(RenderTest, ContentRenderIsTheWindowBelowItsTitleBar) {
  Window studio(app, {20, 20, 200, 100}, style::titled | style::closable);
  studio.backgroundColor = Color{0.027, 0.027, 0.031, 1};
  studio.contentView()->addSubview(std::make_shared<SquareView>(Rect{0, 0, 50, 50}));
  studio.makeKeyAndOrderFront();
  for (const double titleBar : {kTitleBarHeight, 40.0, 0.0}) {
    studio.setTitleBarHeight(titleBar);
    EXPECT_EQ(studio.contentRect(), (Rect{20, 20, 200, 100})) << titleBar;
    EXPECT_EQ(studio.frame(), (Rect{20, 20, 200, 100 + titleBar})) << titleBar;
    const auto whole = renderWindow(studio, 2);
    const auto content = renderWindowContent(studio, 2);
    ASSERT_TRUE(whole && content) << titleBar;
    ASSERT_EQ(content->width, 400);
    ASSERT_EQ(content->height, 200);
    ASSERT_EQ(whole->height, 200 + 2 * titleBar);
    for (int y = 0; y < content->height; ++y) {
      const int wholeRow = y + static_cast<int>(2 * titleBar);
      ASSERT_TRUE(std::equal(content->row(y), content->row(y) + content->bytesPerRow(), whole->row(wholeRow)))
          << "row " << y << " with a title bar of " << titleBar;
    }
    EXPECT_EQ(at(*content, 5, 195), (Rgba{255, 0, 0, 255}));  // the square, bottom left
    EXPECT_EQ(at(*content, 300, 2), (Rgba{6, 6, 7, 255}));    // background where the title bar was
  }
}

TEST_F(RenderTest, PngFilesKeepThePixels) {
  Bitmap image = *makeBitmap(3, 2);
  fillRect(image, 0, 0, 1, 1, 0, 0, 255, 255);  // opaque red
  fillRect(image, 1, 0, 1, 1, 0, 64, 0, 128);   // half-transparent green, premultiplied
  test_support::TempFolder folder;
  ASSERT_TRUE(writePngFile(image.view(), folder.file("shot.png")));
  const auto back = readImageFile(folder.file("shot.png"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, image.pixels);
  EXPECT_FALSE(encodePng(BitmapView{}).has_value());
  EXPECT_FALSE(writePngFile(image.view(), folder.file("missing/shot.png")));
}

}  // namespace
