// The daemon on a private X server as the user sees it: the Studio window managed by a window
// manager, the subtitle card readable off the screen and gone when hidden, the overlays above a
// game window that raises itself, translucency with and without a compositing manager, the region
// selector's dimmed snapshot, and the user's clicks, drags and keys reaching the overlays (or
// passing through them) as the host hears of them on standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include "testing/desktop/x_input.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
#include "testing/desktop/x_test_window.h"
#include "testing/desktop/x_window_tree.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"
// clang-format on

namespace {

using desktop_test::allWindows;
using desktop_test::cardinal;
using desktop_test::propertyText;

using desktop_test::ScreenImage;
using nlohmann::json;

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";
// Tall enough that the low part, where the card goes, lies below the centred Studio window.
constexpr int kWidth = 1920, kHeight = 1600;
constexpr std::uint32_t kBlue = 0x0000FF;
constexpr std::chrono::milliseconds kStartLimit = std::chrono::seconds(30);
// Where the card sits: low on the screen, below the centred Studio window.
const std::string kLowCard =
    R"({"cmd":"config_overlay","anchorX":0.5,"anchorY":0.985,"fontSize":40,"visualStyle":2,"bgOpacity":0.5})"
    "\n";

bool hasProperty(Display* display, ::Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool has = XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False,
                                      AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
                   type != None;
  if (data != nullptr) XFree(data);
  return has;
}

// How many pixels of the image are within 3 of the colour in each channel.
std::size_t countNear(const ScreenImage& image, std::uint32_t rgb) {
  return static_cast<std::size_t>(std::count_if(image.rgb.begin(), image.rgb.end(), [&](std::uint32_t pixel) {
    return desktop_test::colourNear(pixel, rgb, 3);
  }));
}

// The bounding box of the pixels that are not the colour; empty when all are.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
  int midX() const { return (left + right) / 2; }
  int midY() const { return (top + bottom) / 2; }
};
Box boxNotOf(const ScreenImage& image, std::uint32_t rgb) {
  Box box{image.x + image.width, image.y + image.height, image.x, image.y};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (desktop_test::colourNear(image.rgb[static_cast<std::size_t>(y) * image.width + x], rgb, 3))
        continue;
      box.left = std::min(box.left, image.x + x);
      box.top = std::min(box.top, image.y + y);
      box.right = std::max(box.right, image.x + x + 1);
      box.bottom = std::max(box.bottom, image.y + y + 1);
    }
  }
  return box;
}

class DesktopDaemonWindows : public ::testing::Test {
 protected:
  // A screen with a blue game window over all of it, and the daemon on it as the desktop.
  void start(desktop_test::XServerOptions options) {
    options.width = kWidth;
    options.height = kHeight;
    server_ = std::make_unique<desktop_test::XServer>(options);
    if (!server_->ok()) GTEST_SKIP() << server_->whyNot();
    game_ = std::make_unique<desktop_test::TestWindow>(x(), 0, 0, kWidth, kHeight, kBlue);
    test_support::SubprocessOptions run;
    run.environment["CORVEL_PLATFORM"] = "desktop";
    run.environment["DISPLAY"] = server_->name();
    run.unset = {"CORVEL_PLATFORM_SCENE"};
    daemon_ = std::make_unique<test_support::ChildProcess>(
        kProgram, std::vector<std::string>{"--daemon", "--studio-url", "http://127.0.0.1:9/"}, run);
    ASSERT_TRUE(daemon_->started());
    // Start-up under load can be slow; the deadline is generous.
    ::Window studio = 0;
    ASSERT_TRUE(desktop_test::pollUntil([&] { return (studio = studioWindow()) != 0; }, kStartLimit))
        << "no Studio window appeared";
    // Mapped is not yet drawn: until its pixels show, the window may still be raised over later ones.
    // (A window manager stacks and places it as it likes, and may keep a new window under the game.)
    if (options.windowManager) return;
    ASSERT_TRUE(desktop_test::pollUntil(
        [&] {
          XWindowAttributes attributes{};
          ::Window child = 0;
          int centreX = 0, centreY = 0;
          if (XGetWindowAttributes(x(), studio, &attributes) == 0 ||
              !XTranslateCoordinates(x(), studio, DefaultRootWindow(x()), attributes.width / 2,
                                     attributes.height / 2, &centreX, &centreY, &child))
            return false;
          const ScreenImage pixel = desktop_test::grabRoot(x(), centreX, centreY, 1, 1);
          return !pixel.rgb.empty() && !desktop_test::colourNear(pixel.rgb[0], kBlue, 3);
        },
        kStartLimit))
        << "the Studio window was never drawn";
  }

  // The overlay window on top of the stacking order: mapped, override-redirect and covering (x, y).
  bool panelOnTopAt(int atX, int atY) {
    const desktop_test::IgnoreXErrors ignore(x());
    ::Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x(), DefaultRootWindow(x()), &root, &up, &children, &count) == 0) return false;
    bool onTop = false;
    for (unsigned i = count; i-- > 0;) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(x(), children[i], &attributes) == 0 || attributes.map_state != IsViewable)
        continue;
      onTop = attributes.override_redirect && attributes.x <= atX && atX < attributes.x + attributes.width &&
              attributes.y <= atY && atY < attributes.y + attributes.height;
      break;
    }
    if (children != nullptr) XFree(children);
    return onTop;
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->send("{\"cmd\":\"quit\"}\n");
      const test_support::SubprocessResult result = daemon_->finish();
      EXPECT_EQ(result.status, 0) << result.err;
    }
  }

  Display* x() { return server_->display(); }

  // The Studio window: ours (by class and pid), viewable, with its title.
  ::Window studioWindow() {
    // Windows of other clients come and go while they are read.
    const desktop_test::IgnoreXErrors ignore(x());
    for (::Window window : allWindows(x())) {
      XClassHint hint{};
      if (XGetClassHint(x(), window, &hint) == 0) continue;
      const bool ours = std::string(hint.res_class) == "Tessavane";
      XFree(hint.res_name);
      XFree(hint.res_class);
      XWindowAttributes attributes{};
      if (ours && propertyText(x(), window, "_NET_WM_NAME") == "Tessavane - Realtime Game Translator" &&
          XGetWindowAttributes(x(), window, &attributes) != 0 && attributes.map_state == IsViewable) {
        return window;
      }
    }
    return 0;
  }

  // The next line the daemon writes (without its newline); empty when none comes in time.
  std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const std::string c = daemon_->read(1, std::max(left, std::chrono::milliseconds(1)));
      if (c.empty()) break;
      if (c == "\n") return line;
      line += c;
    }
    return line;
  }
  // Reads lines until one is the event named; its JSON, or null when none came.
  json readEvent(const std::string& name) {
    for (std::string line = readLine(); !line.empty(); line = readLine()) {
      const json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.value("event", "") == name) return event;
      others_.push_back(line);
    }
    return nullptr;
  }

  // The card over the game: the box of what is not blue in the screen's lowest part, once the card
  // (at least `minimum` pixels wide) shows there and has stopped changing.
  Box card(int minimum = 200) {
    Box box, last;
    desktop_test::pollUntil([&] {
      box = boxNotOf(desktop_test::grabRoot(x(), 0, kHeight - 200, kWidth, 200), kBlue);
      const bool settled = !box.empty() && box.right - box.left >= minimum && box.left == last.left &&
                           box.top == last.top && box.right == last.right && box.bottom == last.bottom;
      last = box;
      return settled;
    });
    return box;
  }

  bool lowPartIsBlue() {
    return desktop_test::pollUntil(
        [&] { return boxNotOf(desktop_test::grabRoot(x(), 0, kHeight - 200, kWidth, 200), kBlue).empty(); });
  }

  std::unique_ptr<desktop_test::XServer> server_;
  std::unique_ptr<desktop_test::TestWindow> game_;
  std::unique_ptr<test_support::ChildProcess> daemon_;
  std::vector<std::string> others_;
};

TEST_F(DesktopDaemonWindows, StudioIsManagedAndTheSubtitleIsReadOffTheScreenUntilHidden) {
  start({.windowManager = true});
  if (IsSkipped() || HasFatalFailure()) return;
  const ::Window studio = studioWindow();
  XClassHint hint{};
  ASSERT_NE(XGetClassHint(x(), studio, &hint), 0);
  EXPECT_STREQ(hint.res_name, "Tessavane");
  XFree(hint.res_name);
  XFree(hint.res_class);
  EXPECT_GT(cardinal(x(), studio, "_NET_WM_PID"), 1);
  // Managed: the window manager framed it (its parent is not the root) and marked its state.
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ASSERT_NE(XQueryTree(x(), studio, &root, &parent, &children, &count), 0);
  if (children != nullptr) XFree(children);
  EXPECT_NE(parent, root);
  EXPECT_TRUE(hasProperty(x(), studio, "WM_STATE"));

  ASSERT_TRUE(daemon_->send(kLowCard +
                            R"({"cmd":"show_subtitle","seq":1,"vi":"Chúng ta phải rời khỏi đây ngay"})"
                            "\n"));
  const Box shown = card();
  ASSERT_FALSE(shown.empty());
  // What the screen shows there, read by the recogniser (the program's own OCR mode).
  test_support::TempFolder folder;
  const std::string path = folder.file("card.png");
  const ScreenImage image =
      desktop_test::grabRoot(x(), shown.left, shown.top, shown.right - shown.left, shown.bottom - shown.top);
  ASSERT_TRUE(image.writePng(path));
  test_support::SubprocessOptions headless;
  headless.environment["CORVEL_PLATFORM"] = "headless";
  const test_support::SubprocessResult read =
      test_support::runSubprocess(kProgram, {"--ocr", path, "vi"}, headless);
  ASSERT_EQ(read.status, 0) << read.err;
  std::string text;
  for (const json& line : json::parse(read.out)) text += line.value("text", "") + " ";
  EXPECT_NE(text.find("rời khỏi đây"), std::string::npos) << text;

  ASSERT_TRUE(daemon_->send("{\"cmd\":\"hide_subtitle\"}\n"));
  EXPECT_TRUE(lowPartIsBlue());
}

TEST_F(DesktopDaemonWindows, TheCardStaysAboveAGameThatRaisesItselfAndClicksPassThroughIt) {
  start({});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(daemon_->send(kLowCard + R"({"cmd":"show_subtitle","seq":1,"vi":"Xin chào"})"
                                       "\n"));
  const Box shown = card(100);
  ASSERT_FALSE(shown.empty());
  for (int i = 0; i < 3; ++i) {
    game_->raise();
    EXPECT_FALSE(card(100).empty()) << "after the game raised itself " << i + 1 << " times";
  }
  desktop_test::XInput input(x());
  game_->take(ButtonPress);
  input.click(shown.midX(), shown.midY());
  int presses = 0;
  EXPECT_TRUE(desktop_test::pollUntil([&] {
    presses += game_->take(ButtonPress);
    return presses == 1;
  }));
}

TEST_F(DesktopDaemonWindows, HalfOpaqueCardBlendsUnderACompositorAndIsOpaqueWithout) {
  // The card's background: (10, 12, 18) at half opacity, over blue or (without per-pixel alpha)
  // over black.
  constexpr std::uint32_t kBlended = 0x050689, kOverBlack = 0x050609;
  for (bool compositor : {true, false}) {
    SCOPED_TRACE(compositor ? "with xcompmgr" : "without a compositor");
    daemon_.reset();
    start({.compositor = compositor});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(daemon_->send(kLowCard + R"({"cmd":"show_subtitle","seq":1,"vi":"Xin chào"})"
                                         "\n"));
    const Box shown = card(100);
    ASSERT_FALSE(shown.empty());
    const auto area = [&] {
      return desktop_test::grabRoot(x(), shown.left, shown.top, shown.right - shown.left,
                                    shown.bottom - shown.top);
    };
    const std::uint32_t wanted = compositor ? kBlended : kOverBlack;
    const std::uint32_t unwanted = compositor ? kOverBlack : kBlended;
    EXPECT_TRUE(desktop_test::pollUntil([&] { return countNear(area(), wanted) > 2000; }));
    EXPECT_LT(countNear(area(), unwanted), 50u);
    // Clear parts of the panel show the game.
    EXPECT_TRUE(desktop_test::waitForPixel(x(), 10, kHeight - 10, kBlue));
    EXPECT_TRUE(daemon_->send("{\"cmd\":\"quit\"}\n"));
    EXPECT_EQ(daemon_->finish().status, 0);
    daemon_.reset();
    game_.reset();
    server_.reset();
  }
}

TEST_F(DesktopDaemonWindows, TheRegionSelectorWithoutACompositorDimsASnapshotAndADragSelectsOnce) {
  start({});
  if (IsSkipped() || HasFatalFailure()) return;
  desktop_test::XInput input(x());
  ASSERT_TRUE(daemon_->send(R"({"cmd":"select_roi","purpose":"quick"})"
                            "\n"));
  // The game, dimmed by the selector's 42 % black: not blacked out.
  constexpr std::uint32_t kDimmedBlue = 0x000094;
  EXPECT_TRUE(desktop_test::waitForPixel(x(), 40, 40, kDimmedBlue, 3));
  ASSERT_TRUE(desktop_test::pollUntil([&] { return panelOnTopAt(480, 400); }))
      << "the selector is not on top";
  input.drag(480, 400, 960, 1200, 8);
  const json selected = readEvent("roi_selected");
  ASSERT_TRUE(selected.is_object()) << "no roi_selected";
  EXPECT_EQ(selected["purpose"], "quick");
  EXPECT_NEAR(selected["x"].get<double>(), 0.25, 0.01);
  EXPECT_NEAR(selected["y"].get<double>(), 0.25, 0.01);
  EXPECT_NEAR(selected["w"].get<double>(), 0.25, 0.01);
  EXPECT_NEAR(selected["h"].get<double>(), 0.5, 0.01);
  EXPECT_TRUE(desktop_test::waitForPixel(x(), 40, 40, kBlue));
  // The keyboard is free: keys typed into the game reach it, and another client can grab it.
  XSetInputFocus(x(), game_->id(), RevertToParent, CurrentTime);
  game_->take(KeyPress);
  input.tap(XK_a);
  int keys = 0;
  EXPECT_TRUE(desktop_test::pollUntil([&] {
    keys += game_->take(KeyPress);
    return keys == 1;
  }));
  EXPECT_EQ(XGrabKeyboard(x(), game_->id(), False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XUngrabKeyboard(x(), CurrentTime);
  XSync(x(), False);
  EXPECT_TRUE(daemon_->send("{\"cmd\":\"quit\"}\n"));
  const test_support::SubprocessResult result = daemon_->finish();
  daemon_.reset();
  EXPECT_EQ(result.out.find("roi_selected"), std::string::npos) << "a second selection: " << result.out;
}

TEST_F(DesktopDaemonWindows, DragModeReportsTheAnchorInScreenFractionsAndEscEndsItOnce) {
  start({});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(daemon_->send(kLowCard + R"({"cmd":"set_drag_mode","enabled":true})"
                                       "\n"));
  const Box shown = card(100);
  ASSERT_FALSE(shown.empty());
  desktop_test::XInput input(x());
  const int toX = shown.midX() - 300, toY = shown.midY() - 400;
  input.drag(shown.midX(), shown.midY(), toX, toY, 10);
  // Each step reports the anchor: the card's centre as a fraction of the screen's width, its bottom
  // as a fraction of its height from the top (at 0.985 before the drag, 400 pixels higher after).
  const double wantedX = static_cast<double>(toX) / kWidth, wantedY = 0.985 - 400.0 / kHeight;
  json last;
  for (json moved = readEvent("anchor_moved"); moved.is_object(); moved = readEvent("anchor_moved")) {
    last = moved;
    if (std::abs(last["x"].get<double>() - wantedX) < 0.02 &&
        std::abs(last["y"].get<double>() - wantedY) < 0.02)
      break;
  }
  ASSERT_TRUE(last.is_object()) << "no anchor_moved";
  EXPECT_NEAR(last["x"].get<double>(), wantedX, 0.02);
  EXPECT_NEAR(last["y"].get<double>(), wantedY, 0.02);

  XSetInputFocus(x(), game_->id(), RevertToParent, CurrentTime);
  XSync(x(), False);
  input.tap(XK_Escape);
  EXPECT_TRUE(readEvent("drag_exited").is_object());
  EXPECT_TRUE(daemon_->send("{\"cmd\":\"quit\"}\n"));
  const test_support::SubprocessResult result = daemon_->finish();
  daemon_.reset();
  EXPECT_EQ(result.out.find("drag_exited"), std::string::npos) << "a second exit: " << result.out;
}

TEST_F(DesktopDaemonWindows, EscTypedIntoTheGameDismissesTheMenuOverlayOnce) {
  start({});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(daemon_->send(
      R"({"cmd":"show_menu_overlay","boxes":[{"x":0.1,"y":0.1,"w":0.2,"h":0.05,"vi":"Chơi tiếp"}]})"
      "\n"));
  // The box shows near the screen's top left, above the Studio window.
  EXPECT_TRUE(desktop_test::pollUntil(
      [&] { return !boxNotOf(desktop_test::grabRoot(x(), 0, 0, kWidth / 3, 280), kBlue).empty(); }));
  XSetInputFocus(x(), game_->id(), RevertToParent, CurrentTime);
  XSync(x(), False);
  game_->take(KeyPress);
  desktop_test::XInput input(x());
  input.tap(XK_Escape);
  EXPECT_TRUE(readEvent("menu_overlay_dismissed").is_object());
  // The game had the key too.
  EXPECT_TRUE(desktop_test::pollUntil([&] { return game_->take(KeyPress) == 1; }));
  EXPECT_TRUE(daemon_->send("{\"cmd\":\"quit\"}\n"));
  const test_support::SubprocessResult result = daemon_->finish();
  daemon_.reset();
  EXPECT_EQ(result.out.find("menu_overlay_dismissed"), std::string::npos) << "twice: " << result.out;
}

}  // namespace
