// System-wide hot keys: the defaults, replacement by the host's list, and the reported events.
#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/commands/host_commands.h"
#include "CorvelMacNative/daemon/devices/system_hot_keys.h"
#include "CorvelMacNative/platform/standin/hot_keys_stand_in.h"
#include "CorvelMacNative/tests/stdout_capture.h"

namespace {

using platform::kOptionKey;

class SystemHotKeys : public ::testing::Test {
 protected:
  SystemHotKeys() {
    devices::installHotKeyHandler(registry);
    devices::registerHotKeys(refs, devices::defaultHotKeyBindings(), registry);
  }

  // What pressing each combination in turn writes to standard output.
  std::string pressAll(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> combinations) {
    StdoutCapture capture;
    for (const auto& [keyCode, modifiers] : combinations) registry.press(keyCode, modifiers);
    return capture.take();
  }

  platform::StandInHotKeyRegistry registry;
  std::vector<platform::HotKeyRef> refs;
};

TEST_F(SystemHotKeys, DefaultsReportTheirNames) {
  EXPECT_EQ(refs.size(), 3u);
  EXPECT_EQ(pressAll({{15, kOptionKey}, {100, 0}, {2, kOptionKey}, {15, 0}, {2, platform::kCommandKey}}),
            "{\"event\":\"hotkey\",\"key\":\"alt_r\"}\n"
            "{\"event\":\"hotkey\",\"key\":\"f8\"}\n"
            "{\"event\":\"hotkey\",\"key\":\"alt_d\"}\n");
  for (const auto& entry : registry.registered()) EXPECT_EQ(entry.identity.signature, 0x4352564Cu);  // "CRVL"
}

TEST_F(SystemHotKeys, UpdateReplacesTheWholeSet) {
  devices::registerHotKeys(refs, {{2, 100, 0}}, registry);
  EXPECT_EQ(registry.registered().size(), 1u);
  EXPECT_EQ(pressAll({{15, kOptionKey}, {2, kOptionKey}, {100, 0}}),
            "{\"event\":\"hotkey\",\"key\":\"f8\"}\n");

  // An id outside 1..3 registers but reports nothing; two bindings of id 1 both report alt_r.
  devices::registerHotKeys(refs, {{7, 5, 0}, {1, 11, kOptionKey}, {1, 12, kOptionKey}}, registry);
  EXPECT_EQ(refs.size(), 3u);
  EXPECT_EQ(pressAll({{5, 0}, {11, kOptionKey}, {12, kOptionKey}, {100, 0}}),
            "{\"event\":\"hotkey\",\"key\":\"alt_r\"}\n{\"event\":\"hotkey\",\"key\":\"alt_r\"}\n");

  devices::registerHotKeys(refs, {}, registry);
  EXPECT_TRUE(refs.empty());
  EXPECT_TRUE(registry.registered().empty());
}

TEST_F(SystemHotKeys, TakenCombinationIsLeftOutAndTheOthersRegister) {
  registry.markTaken(100, 0);
  devices::registerHotKeys(refs, devices::defaultHotKeyBindings(), registry);
  EXPECT_EQ(refs.size(), 2u);
  EXPECT_EQ(pressAll({{100, 0}, {2, kOptionKey}}), "{\"event\":\"hotkey\",\"key\":\"alt_d\"}\n");
}

TEST_F(SystemHotKeys, ACombinationRegistersOnceAndReportsOnce) {
  // The second binding of Option-R is refused as already registered; its neighbour still is.
  devices::registerHotKeys(refs, {{1, 15, kOptionKey}, {3, 15, kOptionKey}, {2, 100, 0}}, registry);
  EXPECT_EQ(refs.size(), 2u);
  EXPECT_EQ(pressAll({{15, kOptionKey}, {100, 0}}),
            "{\"event\":\"hotkey\",\"key\":\"alt_r\"}\n{\"event\":\"hotkey\",\"key\":\"f8\"}\n");
  // Replacing the set frees the combination for the new list.
  devices::registerHotKeys(refs, {{3, 15, kOptionKey}}, registry);
  EXPECT_EQ(pressAll({{15, kOptionKey}}), "{\"event\":\"hotkey\",\"key\":\"alt_d\"}\n");
}

TEST_F(SystemHotKeys, MalformedBindingListsFromTheHost) {
  // A binding without "modifiers" is skipped while its neighbours register.
  const auto bindings = commands::hotKeyBindingsFromObjects(nlohmann::json::parse(
      R"([{"id":1,"keyCode":15,"modifiers":2048},{"id":2,"keyCode":100},{"id":3,"keyCode":2,"modifiers":2048}])"));
  devices::registerHotKeys(refs, bindings, registry);
  EXPECT_EQ(pressAll({{15, kOptionKey}, {100, 0}, {2, kOptionKey}}),
            "{\"event\":\"hotkey\",\"key\":\"alt_r\"}\n{\"event\":\"hotkey\",\"key\":\"alt_d\"}\n");
}

TEST_F(SystemHotKeys, UnreadablePressWritesNothingAndIsHandled) {
  StdoutCapture capture;
  registry.pressUnreadable();
  EXPECT_EQ(devices::handleHotKeyEvent({}), 0);
  EXPECT_EQ(devices::handleHotKeyEvent({platform::HotKeyIdentity{devices::kHotKeySignature, 9}}), 0);
  EXPECT_EQ(capture.take(), "");
}

}  // namespace
