// Hot keys on a private X server, pressed through XTest: each combination reports once whatever
// the lock keys and however long it is held; a key another client holds is refused while the
// others still work; unregistering lets the key go.
#include "CorvelMacNative/platform/desktop/x11_hot_keys.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>
// clang-format off
#include <X11/XKBlib.h>
#include "testing/desktop/x_input.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
// clang-format on

namespace {

using platform::HotKeyIdentity;
using platform::desktop::X11HotKeyRegistry;

constexpr std::uint32_t kSignature = platform::fourCharCode("CRVL");
constexpr std::uint32_t kSentinelId = 99;
constexpr auto kHoldTime = std::chrono::milliseconds(150);

// The registry's presses, in order, and a sentinel key (F9) whose press marks that every earlier
// key has been handled.
class HotKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << server_.whyNot();
    registry_ =
        std::make_unique<X11HotKeyRegistry>(server_.name(), [](std::function<void()> work) { work(); });
    ASSERT_TRUE(registry_->connected());
    registry_->installHandler([this](const platform::HotKeyEvent& event) {
      std::lock_guard lock(mutex_);
      ids_.push_back(event.identity ? event.identity->id : 0);
      return 0;
    });
    ASSERT_EQ(registry_->registerHotKey(101, 0, {kSignature, kSentinelId}).status, platform::kHotKeyNoError);
  }

  // The ids reported since the last call, once the sentinel's press has come through.
  std::vector<std::uint32_t> reportedIds() {
    const std::size_t before = count(kSentinelId);
    input_.tap(XK_F9);
    EXPECT_TRUE(desktop_test::pollUntil([&] { return count(kSentinelId) > before; }));
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id : ids_) {
      if (id != kSentinelId) ids.push_back(id);
    }
    ids_.clear();
    return ids;
  }

  std::size_t count(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(ids_.begin(), ids_.end(), id));
  }

  // Whether this test's own client may grab the key with the modifiers.
  bool otherClientCanGrab(KeySym symbol, unsigned modifiers) {
    return desktop_test::keyGrabbable(server_.display(), symbol, modifiers);
  }

  desktop_test::XServer server_;
  desktop_test::XInput input_{server_.display()};
  std::unique_ptr<X11HotKeyRegistry> registry_;
  std::mutex mutex_;
  std::vector<std::uint32_t> ids_;
};

TEST_F(HotKeys, EachCombinationReportsOnceWithAnyLockAndWhenHeld) {
  // Keys repeat 10 ms after they go down, every 5 ms: a held key is a user's input, so the test
  // holds it for a while, which shows dozens of repeats (also on a loaded machine).
  ASSERT_TRUE(XkbSetAutoRepeatRate(server_.display(), XkbUseCoreKbd, 10, 5));
  XSync(server_.display(), False);
  ASSERT_EQ(registry_->registerHotKey(15, platform::kOptionKey, {kSignature, 1}).status,
            platform::kHotKeyNoError);
  ASSERT_EQ(registry_->registerHotKey(100, 0, {kSignature, 2}).status, platform::kHotKeyNoError);
  ASSERT_EQ(registry_->registerHotKey(2, platform::kOptionKey, {kSignature, 3}).status,
            platform::kHotKeyNoError);
  ASSERT_EQ(registry_->registerHotKey(2, platform::kCommandKey | platform::kShiftKey, {kSignature, 4}).status,
            platform::kHotKeyNoError);

  struct Combination {
    std::uint32_t id;
    KeySym key;
    std::vector<KeySym> modifiers;
  };
  const Combination combinations[] = {
      {1, XK_r, {XK_Alt_L}}, {2, XK_F8, {}}, {3, XK_d, {XK_Alt_L}}, {4, XK_d, {XK_Super_L, XK_Shift_L}}};
  const std::vector<KeySym> locks[] = {{}, {XK_Caps_Lock}, {XK_Num_Lock}, {XK_Caps_Lock, XK_Num_Lock}};
  for (const auto& lockKeys : locks) {
    for (KeySym lock : lockKeys) input_.toggleLock(lock);
    for (KeySym lock : lockKeys) ASSERT_TRUE(input_.lockOn(lock));
    for (const Combination& combination : combinations) {
      SCOPED_TRACE(testing::Message() << "id " << combination.id << ", locks " << lockKeys.size());
      // A tap.
      for (KeySym modifier : combination.modifiers) input_.keyDown(modifier);
      input_.tap(combination.key);
      for (KeySym modifier : combination.modifiers) input_.keyUp(modifier);
      EXPECT_EQ(reportedIds(), std::vector<std::uint32_t>{combination.id});
      // Held long enough for several repeats.
      for (KeySym modifier : combination.modifiers) input_.keyDown(modifier);
      input_.keyDown(combination.key);
      std::this_thread::sleep_for(kHoldTime);
      input_.keyUp(combination.key);
      for (KeySym modifier : combination.modifiers) input_.keyUp(modifier);
      EXPECT_EQ(reportedIds(), std::vector<std::uint32_t>{combination.id});
    }
    for (KeySym lock : lockKeys) input_.toggleLock(lock);
  }
  // Other modifiers than the registration's, or none, report nothing.
  input_.tap(XK_r);
  input_.tap(XK_r, {XK_Alt_L, XK_Shift_L});
  input_.tap(XK_F8, {XK_Control_L});
  input_.tap(XK_d, {XK_Super_L});
  EXPECT_EQ(reportedIds(), std::vector<std::uint32_t>{});
}

TEST_F(HotKeys, AKeyHeldByAnotherClientIsTakenAndTheOthersStillReport) {
  Display* display = server_.display();
  const Window root = DefaultRootWindow(display);
  // The other client holds F8 only with Num Lock on: the whole registration is refused, and none
  // of its variants stays grabbed.
  const unsigned numLock = desktop_test::modifierMaskOf(display, XK_Num_Lock);
  ASSERT_NE(numLock, 0u);
  XGrabKey(display, XKeysymToKeycode(display, XK_F8), numLock, root, False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);

  const auto refused = registry_->registerHotKey(100, 0, {kSignature, 2});
  EXPECT_EQ(refused.status, platform::kHotKeyExistsError);
  EXPECT_EQ(refused.ref, 0u);
  ASSERT_EQ(registry_->registerHotKey(15, platform::kOptionKey, {kSignature, 1}).status,
            platform::kHotKeyNoError);
  ASSERT_EQ(registry_->registerHotKey(2, platform::kOptionKey, {kSignature, 3}).status,
            platform::kHotKeyNoError);
  EXPECT_TRUE(otherClientCanGrab(XK_F8, 0));
  EXPECT_TRUE(otherClientCanGrab(XK_F8, LockMask));

  input_.tap(XK_r, {XK_Alt_L});
  input_.tap(XK_F8);
  input_.tap(XK_d, {XK_Alt_L});
  EXPECT_EQ(reportedIds(), (std::vector<std::uint32_t>{1, 3}));

  // Registered twice here is taken too.
  EXPECT_EQ(registry_->registerHotKey(15, platform::kOptionKey, {kSignature, 7}).status,
            platform::kHotKeyExistsError);
}

TEST_F(HotKeys, UnregisteringLetsEveryVariantGoAndReportsNothingMore) {
  const auto f8 = registry_->registerHotKey(100, 0, {kSignature, 2});
  ASSERT_EQ(f8.status, platform::kHotKeyNoError);
  const auto optionR = registry_->registerHotKey(15, platform::kOptionKey, {kSignature, 1});
  ASSERT_EQ(optionR.status, platform::kHotKeyNoError);
  Display* display = server_.display();
  const unsigned numLock = desktop_test::modifierMaskOf(display, XK_Num_Lock);
  EXPECT_FALSE(otherClientCanGrab(XK_F8, 0));
  EXPECT_FALSE(otherClientCanGrab(XK_F8, LockMask | numLock));

  EXPECT_EQ(registry_->unregisterHotKey(f8.ref), platform::kHotKeyNoError);
  EXPECT_EQ(registry_->unregisterHotKey(f8.ref), platform::kHotKeyInvalidReference);
  for (unsigned modifiers : {0u, unsigned{LockMask}, numLock, LockMask | numLock}) {
    EXPECT_TRUE(otherClientCanGrab(XK_F8, modifiers)) << modifiers;
  }
  // The other registration keeps its grab and reports; F8 no longer does.
  EXPECT_FALSE(otherClientCanGrab(XK_r, desktop_test::modifierMaskOf(display, XK_Alt_L)));
  input_.tap(XK_F8);
  input_.tap(XK_r, {XK_Alt_L});
  EXPECT_EQ(reportedIds(), std::vector<std::uint32_t>{1});
  // F8 can be registered again.
  EXPECT_EQ(registry_->registerHotKey(100, 0, {kSignature, 2}).status, platform::kHotKeyNoError);
}

TEST(HotKeysWithoutDisplay, EveryRegistrationIsRefused) {
  X11HotKeyRegistry registry("/nonexistent/socket:0", [](std::function<void()> work) { work(); });
  EXPECT_FALSE(registry.connected());
  EXPECT_EQ(registry.registerHotKey(100, 0, {kSignature, 2}).status, platform::kHotKeyExistsError);
  EXPECT_EQ(registry.unregisterHotKey(1), platform::kHotKeyInvalidReference);
}

}  // namespace
