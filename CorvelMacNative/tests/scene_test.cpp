/*
 * Turns small JSON texts into scenes and checks the displays, permissions and system version that
 * result. parseScene gives back either a scene or an error text, so the tests look at the scene
 * before reading from it and show the error when it is absent. Missing keys take defaults, while a
 * present key with a bad value rejects the whole text. The permission test works separately on
 * Permissions, which starts from two flags and records calls and prompts in order.
 */
#include "CorvelMacNative/platform/standin/scene.h"

#include <gtest/gtest.h>

#include "CorvelMacNative/platform/api/system/permissions.h"

using platform::OsVersion;
using platform::parseScene;
using platform::PermissionCall;
using platform::PermissionPrompt;
using platform::Permissions;
using platform::Rect;

namespace {

TEST(SceneTest, DefaultsWhenKeysAreAbsent) {
  // The second text has a key that none of the checked settings come from, so it must give the
  // same defaults as an empty object.
  for (const char* text : {"{}", R"({"windows": [{"title": "kept for later roles"}]})"}) {
    const auto result = parseScene(text);
    ASSERT_TRUE(result.scene) << result.error;
    const auto& scene = *result.scene;
    ASSERT_EQ(scene.displays.size(), 1u);
    EXPECT_EQ(scene.displays[0].frame, (Rect{0, 0, 1920, 1080}));
    EXPECT_TRUE(scene.permissions.screenRecording);
    EXPECT_TRUE(scene.permissions.accessibility);
    EXPECT_EQ(scene.osVersion, (OsVersion{14, 0, 0}));
  }
  // The window entry is a bare number, yet parsing succeeds: the list is kept in the document as
  // written and its entries are not validated.
  EXPECT_EQ(parseScene(R"({"windows": [1]})").scene->document["windows"][0], 1);
  EXPECT_EQ(platform::defaultScene().displays.size(), 1u);
}

TEST(SceneTest, ReadsDisplaysPermissionsAndVersion) {
  // Each display leaves something out. The first has no id and receives 1, and the second has no
  // visible frame and receives its full frame. The permissions object names one permission, and
  // the other keeps its default of true.
  const auto result = parseScene(R"({
        "osVersion": "13.6.1",
        "displays": [
            {"frame": {"x": 0, "y": 0, "width": 1512, "height": 982}, "scale": 2, "name": "Built-in",
             "visibleFrame": {"x": 0, "y": 0, "width": 1512, "height": 944}},
            {"id": 7, "frame": {"x": 1512, "y": 0, "width": 2560, "height": 1440}}
        ],
        "permissions": {"screenRecording": false}
    })");
  ASSERT_TRUE(result.scene) << result.error;
  const auto& scene = *result.scene;
  EXPECT_EQ(scene.osVersion, (OsVersion{13, 6, 1}));
  ASSERT_EQ(scene.displays.size(), 2u);
  EXPECT_EQ(scene.displays[0].id, 1u);
  EXPECT_EQ(scene.displays[0].name, "Built-in");
  EXPECT_EQ(scene.displays[0].scale, 2);
  EXPECT_EQ(scene.displays[0].visibleFrame, (Rect{0, 0, 1512, 944}));
  EXPECT_EQ(scene.displays[1].id, 7u);
  EXPECT_EQ(scene.displays[1].visibleFrame, scene.displays[1].frame);
  EXPECT_FALSE(scene.permissions.screenRecording);
  EXPECT_TRUE(scene.permissions.accessibility);

  // A version may also be an object, in which missing parts count as 0.
  EXPECT_EQ(parseScene(R"({"osVersion": {"major": 15}})").scene->osVersion, (OsVersion{15, 0, 0}));
  // An empty list is respected and gives a scene without displays, unlike an absent key, which
  // gives one default display.
  EXPECT_TRUE(parseScene(R"({"displays": []})").scene->displays.empty());
}

TEST(SceneTest, ErrorsNameWhatIsWrong) {
  // Messages are compared in full. They begin with the path to the offending value, including the
  // list index, as in displays[0].frame.width. The version rows show that a text with a
  // non-numeric part or with four parts is refused, and that 14.5 is no whole number.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{", "not valid JSON"},
      {"[]", "expected a JSON object at the top"},
      {R"({"displays": {}})", "displays: expected a list"},
      {R"({"displays": [{}]})", "displays[0].frame: missing"},
      {R"({"displays": [{"frame": {"width": "wide", "height": 1}}]})",
       "displays[0].frame.width: expected a number"},
      {R"({"displays": [{"frame": {"width": 0, "height": 1}}]})",
       "displays[0].frame: width and height must be positive"},
      {R"({"displays": [{"id": -1, "frame": {"width": 1, "height": 1}}]})",
       "displays[0].id: expected an unsigned 32-bit whole number"},
      {R"({"displays": [{"scale": 0, "frame": {"width": 1, "height": 1}}]})",
       "displays[0].scale: must be positive"},
      {R"({"permissions": {"accessibility": "yes"}})", "permissions.accessibility: expected true or false"},
      {R"({"osVersion": "14.x"})", "osVersion: expected a text such as \"14.2\""},
      {R"({"osVersion": "1.2.3.4"})", "osVersion: expected a text such as \"14.2\""},
      {R"({"osVersion": {"major": 14.5}})", "osVersion.major: expected a whole number from 0 to 1000"},
  };
  for (const auto& c : cases) {
    const auto result = parseScene(c.text);
    EXPECT_FALSE(result.scene) << c.text;
    EXPECT_EQ(result.error, c.error) << c.text;
  }
  // The part after the colon is the system's own wording for a missing file.
  EXPECT_EQ(platform::loadSceneFile("/nonexistent/scene.json").error,
            "cannot open: No such file or directory");
}

TEST(PermissionsTest, ChecksNeverPromptAndRequestsPromptOnlyWhenMissing) {
  // Both permissions start out missing. The first three calls just look, so they return false and
  // leave the prompt list empty.
  Permissions missing({.screenRecording = false, .accessibility = false});
  EXPECT_FALSE(missing.preflightScreenCaptureAccess());
  EXPECT_FALSE(missing.isProcessTrusted());
  EXPECT_FALSE(missing.isProcessTrustedWithOptions(false));
  EXPECT_TRUE(missing.prompts().empty());
  // Asking adds a prompt but grants nothing by itself, so both requests still return false.
  EXPECT_FALSE(missing.requestScreenCaptureAccess());
  EXPECT_FALSE(missing.isProcessTrustedWithOptions(true));
  EXPECT_EQ(missing.prompts(),
            (std::vector{PermissionPrompt::screenRecording, PermissionPrompt::accessibility}));
  // All five calls are recorded in order, including those that did not prompt. The plain trust
  // check and the one with prompting off count as the same kind of call.
  EXPECT_EQ(missing.calls(),
            (std::vector{PermissionCall::screenCapturePreflight, PermissionCall::accessibilityCheck,
                         PermissionCall::accessibilityCheck, PermissionCall::screenCaptureRequest,
                         PermissionCall::accessibilityCheckPrompt}));

  Permissions granted({.screenRecording = true, .accessibility = true});
  // With the permission already held, the same two requests return true and no prompt is recorded.
  EXPECT_TRUE(granted.requestScreenCaptureAccess());
  EXPECT_TRUE(granted.isProcessTrustedWithOptions(true));
  EXPECT_TRUE(granted.prompts().empty());
}

}  // namespace
