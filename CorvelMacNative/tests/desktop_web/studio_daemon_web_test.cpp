// The daemon on a private X server (with a window manager) as the desktop, its Studio page served
// on 127.0.0.1 and a foreign origin on 127.0.0.2, in a temporary HOME whose default browser and
// file opener record what they are given. The page acts when the host's "open_roi_calibrator"
// calls its openRoiCalibratorModal, and tells the page server each time it was called, so a later
// call shows that the page stayed.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CorvelMacNative/tests/desktop_web/fake_desktop_handlers.h"
#include "CorvelMacNative/tests/desktop_web/our_windows.h"
#include "testing/desktop/page_server.h"
#include "testing/desktop/x_input.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
#include "testing/test_support/subprocess.h"

namespace {

using web_test::logLines;
using web_test::ourManagedWindows;

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";

class StudioDaemonWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << server_.whyNot();
    ASSERT_TRUE(local_.ok() && foreign_.ok());
    foreign_.serve("/away", "<!doctype html><p>away</p>");
    desktop_test::PageAnswer attachment{
        200, "text/plain", {{"Content-Disposition", "attachment; filename=a.txt"}}, "file body"};
    local_.serve("/attachment", attachment);
    local_.serve("/called", "ok");
  }

  // The Studio page: `action` is what openRoiCalibratorModal does at its first call, once it has
  // told the server which call this is ("/called-<run>-1", "/called-<run>-2", ..., each daemon
  // started being a run of its own).
  void startDaemon(const std::string& action) {
    ++run_;
    const std::string run = std::to_string(run_);
    local_.serve("/",
                 "<!doctype html><html><body style='background:#3080f0'><script>"
                 "var calls = 0;"
                 "function openRoiCalibratorModal() { calls += 1; const first = calls === 1;"
                 "fetch('/called-" +
                     run + "-' + calls).finally(() => { if (first) {" + action +
                     " } }); }"
                     "fetch('/loaded-" +
                     run +
                     "');"
                     "</script></body></html>");
    test_support::SubprocessOptions options = web_test::desktopDaemonOptions(handlers_, server_.name());
    daemon_ = std::make_unique<test_support::ChildProcess>(
        kProgram, std::vector<std::string>{"--daemon", "--studio-url", local_.url("/")}, options);
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(desktop_test::pollUntil(
        [&] { return local_.wasRequested("/loaded-" + std::to_string(run_)); }, std::chrono::seconds(20)));
  }

  void callPage() { ASSERT_TRUE(daemon_->send("{\"cmd\":\"open_roi_calibrator\"}\n")); }
  bool pageCalled(int n) {
    return desktop_test::pollUntil(
        [&] { return local_.wasRequested("/called-" + std::to_string(run_) + "-" + std::to_string(n)); },
        std::chrono::seconds(10));
  }
  // Whether the page answers calls after its first: asked again every two seconds, since a call
  // made while a refused navigation settles may lose its report (its fetch cancelled).
  bool pageAnswersAgain() {
    const std::string prefix = "/called-" + std::to_string(run_) + "-";
    return desktop_test::pollUntil(
        [&] {
          callPage();
          return desktop_test::pollUntil(
              [&] {
                for (const std::string& path : local_.requested()) {
                  if (path.rfind(prefix, 0) == 0 && path != prefix + "1") return true;
                }
                return false;
              },
              std::chrono::seconds(2));
        },
        std::chrono::seconds(20));
  }

  // The next line the daemon writes.
  std::string readLine() {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      const std::string byte = daemon_->read(1, std::chrono::seconds(20));
      if (byte.empty()) break;
      line += byte;
    }
    return line;
  }

  void quit() {
    daemon_->send("{\"cmd\":\"quit\"}\n");
    const test_support::SubprocessResult result = daemon_->finish();
    EXPECT_EQ(result.status, 0) << result.err;
  }

  desktop_test::XServer server_{{.windowManager = true}};
  web_test::FakeDesktopHandlers handlers_;
  desktop_test::PageServer local_{"127.0.0.1"};
  desktop_test::PageServer foreign_{"127.0.0.2"};
  std::unique_ptr<test_support::ChildProcess> daemon_;
  int run_ = 0;
};

TEST_F(StudioDaemonWeb, PageNavigationsLeavingTheStudioGoToTheBrowserOrNowhereAndThePageStays) {
  struct Case {
    std::string name;
    std::string action;
    std::vector<std::string> browserGets;
  };
  const std::string away = foreign_.url("/away");
  const std::vector<Case> cases = {
      {"link to another origin", "location.href = '" + away + "';", {away}},
      {"window.open", "window.open('" + away + "');", {away}},
      {"file: in the main frame", "location.href = 'file:///etc/hostname';", {}},
      {"data: in the main frame", "location.href = 'data:text/html,<p>data</p>';", {}},
      {"an attachment", "location.href = '/attachment';", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(handlers_.browserLog);
    startDaemon(c.action);
    callPage();
    ASSERT_TRUE(pageCalled(1));
    if (!c.browserGets.empty()) {
      EXPECT_EQ(logLines(handlers_.browserLog, c.browserGets.size()), c.browserGets);
    }
    // The page is still the Studio's: it answers later calls; no window of ours came besides.
    EXPECT_TRUE(pageAnswersAgain());
    EXPECT_TRUE(desktop_test::pollUntil([&] { return ourManagedWindows(server_.display()).size() == 1; }));
    quit();
    EXPECT_EQ(logLines(handlers_.browserLog, 0), c.browserGets);
    EXPECT_FALSE(foreign_.wasRequested("/away"));
    // Nothing was downloaded anywhere in HOME.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(handlers_.home.path())) {
      EXPECT_NE(entry.path().filename(), "a.txt") << entry.path();
    }
  }
}

TEST_F(StudioDaemonWeb, ThePagesColourShowsInTheStudioWindow) {
  startDaemon("");
  Display* x = server_.display();
  std::uint32_t seen = 0;
  // Across the window's content, corners included: the page fills it.
  const bool shown = desktop_test::pollUntil(
      [&] {
        const std::vector<::Window> ours = ourManagedWindows(x);
        if (ours.size() != 1) return false;
        XWindowAttributes attributes{};
        ::Window child = 0;
        int left = 0, top = 0;
        if (XGetWindowAttributes(x, ours[0], &attributes) == 0 ||
            XTranslateCoordinates(x, ours[0], DefaultRootWindow(x), 0, 0, &left, &top, &child) == 0) {
          return false;
        }
        for (const auto& [dx, dy] : {std::pair{2, 2}, std::pair{attributes.width / 2, attributes.height / 2},
                                     std::pair{attributes.width - 3, attributes.height - 3}}) {
          seen = desktop_test::grabRoot(x, left + dx, top + dy, 1, 1).at(left + dx, top + dy);
          if (!desktop_test::colourNear(seen, 0x3080F0, 3)) return false;
        }
        return true;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(shown) << std::hex << seen;
  quit();
}

TEST_F(StudioDaemonWeb, OpenPathOpensFilesAndNeverReadsAPathAsAnAddress) {
  const std::string file = handlers_.home.file("notes.txt");
  web_test::writeFile(file, "notes");
  startDaemon("");
  ASSERT_TRUE(daemon_->send("{\"cmd\":\"open_path\",\"path\":\"\"}\n"));
  ASSERT_TRUE(daemon_->send("{\"cmd\":\"open_path\",\"path\":\"http://127.0.0.1/x\"}\n"));
  ASSERT_TRUE(daemon_->send("{\"cmd\":\"open_path\",\"path\":\"" + file + "\"}\n"));
  EXPECT_EQ(logLines(handlers_.openerLog, 1), std::vector<std::string>{file});
  quit();
  EXPECT_EQ(logLines(handlers_.browserLog, 0), std::vector<std::string>{});
  EXPECT_EQ(logLines(handlers_.openerLog, 0), std::vector<std::string>{file});
}

TEST_F(StudioDaemonWeb, SaveFilePanelReportsTheTypedNameOnReturnAndCancelsOnEscape) {
  startDaemon("");
  desktop_test::XInput input(server_.display());
  const std::string folder = handlers_.home.path();
  const std::string command =
      "{\"cmd\":\"save_file_panel\",\"reqId\":7,\"defaultName\":\"export.txt\","
      "\"directory\":\"" +
      folder + "\"}\n";
  // Typing waits until the panel ("Lưu tệp", the default title) has the keyboard.
  Display* x = server_.display();
  const Atom nameAtom = XInternAtom(x, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  // Whether the panel has the keyboard now (or, with `shown` false, no longer has it).
  const auto panelFocused = [&](bool shown = true) {
    return desktop_test::pollUntil([&] {
      const desktop_test::IgnoreXErrors ignore(x);
      ::Window focus = 0;
      int revert = 0;
      XGetInputFocus(x, &focus, &revert);
      if (focus == None || focus == PointerRoot) return false;
      // GTK gives the focus to a child of its toplevel: the name is on an ancestor.
      std::string name;
      for (::Window at = focus; at != None && name.empty();) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, at, nameAtom, 0, 256, False, utf8, &type, &format, &count, &after, &data) ==
                Success &&
            data != nullptr) {
          name.assign(reinterpret_cast<char*>(data), count);
          XFree(data);
        }
        ::Window root = None, parent = None;
        ::Window* children = nullptr;
        unsigned int childCount = 0;
        if (!XQueryTree(x, at, &root, &parent, &children, &childCount)) break;
        if (children != nullptr) XFree(children);
        at = parent == root ? None : parent;
      }
      return (name == "Lưu tệp") == shown;
    });
  };

  ASSERT_TRUE(daemon_->send(command));
  ASSERT_TRUE(panelFocused());
  input.tap(XK_a, {XK_Control_L});
  for (KeySym key : {XK_s, XK_a, XK_v, XK_e, XK_d, XK_period, XK_t, XK_x, XK_t}) input.tap(key);
  input.tap(XK_Return);
  const nlohmann::json done = nlohmann::json::parse(readLine(), nullptr, false);
  EXPECT_EQ(done, (nlohmann::json{{"event", "save_file_panel_done"},
                                  {"reqId", 7},
                                  {"path", folder + "/saved.txt"},
                                  {"cancelled", false}}));

  ASSERT_TRUE(panelFocused(false));
  ASSERT_TRUE(daemon_->send(command));
  ASSERT_TRUE(panelFocused());
  input.tap(XK_Escape);
  const nlohmann::json cancelled = nlohmann::json::parse(readLine(), nullptr, false);
  EXPECT_EQ(
      cancelled,
      (nlohmann::json{{"event", "save_file_panel_done"}, {"reqId", 7}, {"path", ""}, {"cancelled", true}}));
  EXPECT_FALSE(std::filesystem::exists(folder + "/saved.txt"));
  quit();
}

}  // namespace
