// Keys typed into another client's window reach the global key monitor, described as the
// platform's key events are, while the window still receives them.
#include "CorvelMacNative/platform/desktop/x11_raw_key_monitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "CorvelMacNative/platform/api/windows/event.h"
// clang-format off
#include "testing/desktop/x_input.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
#include "testing/desktop/x_test_window.h"
// clang-format on

namespace {

using platform::desktop::RawKey;
namespace modifier = platform::modifier;

class RawKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << server_.whyNot();
    window_ = std::make_unique<desktop_test::TestWindow>(server_.display(), 0, 0, 200, 200, 0x808080);
    XSetInputFocus(server_.display(), window_->id(), RevertToParent, CurrentTime);
    monitor_ = std::make_unique<platform::desktop::X11RawKeyMonitor>(
        server_.name(),
        [this](const RawKey& key) {
          std::lock_guard lock(mutex_);
          keys_.push_back(key);
        },
        [](std::function<void()> work) { work(); });
    ASSERT_TRUE(monitor_->running());
  }

  // The key-down events once `count` events in all have come.
  std::vector<RawKey> downs(std::size_t count) {
    EXPECT_TRUE(desktop_test::pollUntil([&] {
      std::lock_guard lock(mutex_);
      return keys_.size() >= count;
    }));
    std::lock_guard lock(mutex_);
    std::vector<RawKey> result;
    for (const RawKey& key : keys_) {
      if (key.down) result.push_back(key);
    }
    keys_.clear();
    return result;
  }

  desktop_test::XServer server_;
  desktop_test::XInput input_{server_.display()};
  std::unique_ptr<desktop_test::TestWindow> window_;
  std::unique_ptr<platform::desktop::X11RawKeyMonitor> monitor_;
  std::mutex mutex_;
  std::vector<RawKey> keys_;
};

TEST_F(RawKeys, KeysTypedIntoAnotherWindowAreDescribedAndStillReachIt) {
  input_.tap(XK_Escape);
  auto keys = downs(2);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].keyCode, 53);
  EXPECT_EQ(keys[0].characters, "\x1b");
  EXPECT_EQ(keys[0].modifierFlags, 0u);
  EXPECT_FALSE(keys[0].isARepeat);
  EXPECT_EQ(window_->take(KeyPress), 1);

  // Modifiers as the platform's flags; Shift changes the characters but not the plain ones.
  input_.tap(XK_r, {XK_Alt_L});
  input_.tap(XK_d, {XK_Shift_L});
  input_.tap(XK_F8, {XK_Super_L, XK_Control_L});
  keys = downs(14);
  ASSERT_EQ(keys.size(), 7u);
  EXPECT_EQ(keys[1].keyCode, 15);
  EXPECT_EQ(keys[1].characters, "r");
  EXPECT_EQ(keys[1].modifierFlags, modifier::option);
  EXPECT_EQ(keys[3].keyCode, 2);
  EXPECT_EQ(keys[3].characters, "D");
  EXPECT_EQ(keys[3].charactersIgnoringModifiers, "d");
  EXPECT_EQ(keys[3].modifierFlags, modifier::shift);
  EXPECT_EQ(keys[6].keyCode, 100);
  EXPECT_EQ(keys[6].characters, "\xEF\x9C\x8B");  // the F8 function-key character, U+F70B
  EXPECT_EQ(keys[6].modifierFlags, modifier::command | modifier::control);
  EXPECT_EQ(window_->take(KeyPress), 7);
}

}  // namespace
