// The daemon on a private X server, chosen as the desktop by DISPLAY alone: its hot keys, pressed
// through XTest, come out as one "hotkey" event each whatever the lock keys and however long the
// key is held; a key another client holds leaves the others working; "update_hotkeys" lets the
// old grabs go.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>
// clang-format off
#include <X11/XKBlib.h>
#include "testing/desktop/x_input.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
#include "testing/test_support/subprocess.h"
// clang-format on

namespace {

const std::string kProgram = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";

std::string hotKeyLine(const std::string& key) { return "{\"event\":\"hotkey\",\"key\":\"" + key + "\"}\n"; }

struct Combination {
  std::string name;
  KeySym key;
  std::vector<KeySym> modifiers;
};

const Combination kOptionR{"alt_r", XK_r, {XK_Alt_L}};
const Combination kF8{"f8", XK_F8, {}};
const Combination kOptionD{"alt_d", XK_d, {XK_Alt_L}};

class DesktopDaemonHotKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << server_.whyNot();
    // Keys repeat 10 ms after they go down, every 5 ms, so a held key shows dozens of repeats.
    ASSERT_TRUE(XkbSetAutoRepeatRate(server_.display(), XkbUseCoreKbd, 10, 5));
    XSync(server_.display(), False);
  }

  // Starts the daemon with DISPLAY naming the test's server and nothing else choosing the backend,
  // and waits until it holds the grab of `lastKey` (its default hot keys are grabbed in order).
  void startDaemon(const Combination& lastKey) {
    test_support::SubprocessOptions options;
    options.environment["DISPLAY"] = server_.name();
    options.unset = {"CORVEL_PLATFORM", "CORVEL_PLATFORM_SCENE"};
    daemon_ = std::make_unique<test_support::ChildProcess>(
        kProgram, std::vector<std::string>{"--daemon", "--studio-url", "http://127.0.0.1:9/"}, options);
    ASSERT_TRUE(daemon_->started());
    const unsigned modifiers =
        lastKey.modifiers.empty() ? 0 : desktop_test::modifierMaskOf(server_.display(), lastKey.modifiers[0]);
    // Start-up under load can be slow; the deadline is generous.
    ASSERT_TRUE(desktop_test::pollUntil(
        [&] { return !desktop_test::keyGrabbable(server_.display(), lastKey.key, modifiers); },
        std::chrono::seconds(30)));
  }

  void press(const Combination& combination, bool hold) {
    for (KeySym modifier : combination.modifiers) input_.keyDown(modifier);
    input_.keyDown(combination.key);
    if (hold) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    input_.keyUp(combination.key);
    for (KeySym modifier : combination.modifiers) input_.keyUp(modifier);
  }

  // Reads the next event line, which must be the hot key's.
  void expectHotKey(const Combination& combination) {
    const std::string line = hotKeyLine(combination.name);
    EXPECT_EQ(daemon_->read(line.size()), line);
  }

  // Quits the daemon: nothing more than what was read may have come, and it ends cleanly.
  void quitWithNothingMore() {
    daemon_->send("{\"cmd\":\"quit\"}\n");
    const test_support::SubprocessResult result = daemon_->finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }

  desktop_test::XServer server_;
  desktop_test::XInput input_{server_.display()};
  std::unique_ptr<test_support::ChildProcess> daemon_;
};

TEST_F(DesktopDaemonHotKeys, EachDefaultKeyReportsOnceWithAnyLockAndWhenHeld) {
  startDaemon(kOptionD);
  const std::vector<KeySym> locks[] = {{}, {XK_Caps_Lock}, {XK_Num_Lock}, {XK_Caps_Lock, XK_Num_Lock}};
  for (const auto& lockKeys : locks) {
    for (KeySym lock : lockKeys) input_.toggleLock(lock);
    for (KeySym lock : lockKeys) ASSERT_TRUE(input_.lockOn(lock));
    for (const Combination& combination : {kOptionR, kF8, kOptionD}) {
      for (bool hold : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << combination.name << ", locks " << lockKeys.size() << ", held " << hold);
        press(combination, hold);
        expectHotKey(combination);
      }
    }
    for (KeySym lock : lockKeys) input_.toggleLock(lock);
  }
  // The key without its modifier is no hot key.
  input_.tap(XK_r);
  input_.tap(XK_d);
  quitWithNothingMore();
}

TEST_F(DesktopDaemonHotKeys, KeyHeldByAnotherClientLeavesTheOthersAndUpdatingFreesTheOldGrabs) {
  Display* display = server_.display();
  const unsigned alt = desktop_test::modifierMaskOf(display, XK_Alt_L);
  const unsigned numLock = desktop_test::modifierMaskOf(display, XK_Num_Lock);
  ASSERT_NE(alt, 0u);
  ASSERT_NE(numLock, 0u);
  // This client holds F8 before the daemon starts.
  const KeyCode f8 = XKeysymToKeycode(display, XK_F8);
  XGrabKey(display, f8, 0, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  startDaemon(kOptionD);
  press(kOptionR, false);
  press(kF8, false);
  press(kOptionD, false);
  expectHotKey(kOptionR);
  expectHotKey(kOptionD);
  XUngrabKey(display, f8, 0, DefaultRootWindow(display));
  XSync(display, False);

  // New bindings: F9 as the "f8" key. Every variant of the old grabs goes; F9 reports.
  daemon_->send("{\"cmd\":\"update_hotkeys\",\"bindings\":[{\"id\":2,\"keyCode\":101,\"modifiers\":0}]}\n");
  ASSERT_TRUE(desktop_test::pollUntil([&] { return !desktop_test::keyGrabbable(display, XK_F9, 0); }));
  for (unsigned locks : {0u, unsigned{LockMask}, numLock, LockMask | numLock}) {
    EXPECT_TRUE(desktop_test::keyGrabbable(display, XK_r, alt | locks)) << locks;
    EXPECT_TRUE(desktop_test::keyGrabbable(display, XK_d, alt | locks)) << locks;
    EXPECT_TRUE(desktop_test::keyGrabbable(display, XK_F8, locks)) << locks;
  }
  press(kOptionR, false);
  press(kF8, false);
  press({"f8", XK_F9, {}}, false);
  expectHotKey(kF8);
  quitWithNothingMore();
}

}  // namespace
