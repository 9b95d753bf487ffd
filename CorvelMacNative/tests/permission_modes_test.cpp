/*
 * Checks the permission report and the two permission requests against a Permissions object that
 * records its calls and the prompts they raise, so a test can tell asking from prompting.
 */
#include "CorvelMacNative/capture/permission_modes.h"

#include <gtest/gtest.h>

#include "permission_states.h"

using platform::PermissionCall;
using platform::PermissionPrompt;
using platform::Permissions;

namespace {

TEST(PermissionModesTest, ReportAsksWithoutPrompting) {
  for (const PermissionState& state : kPermissionStates) {
    Permissions permissions({.screenRecording = state.screenRecording, .accessibility = state.accessibility});
    EXPECT_EQ(permissionReport(permissions), state.report);
    // Vector equality also fixes the order and rules out extra calls. The outer parentheses keep
    // the macro from splitting at the comma in the braces.
    EXPECT_EQ(permissions.calls(),
              (std::vector{PermissionCall::screenCapturePreflight, PermissionCall::accessibilityCheck}));
    EXPECT_TRUE(permissions.prompts().empty());
  }
}

TEST(PermissionModesTest, RequestsMakeOneCallEach) {
  Permissions permissions({.screenRecording = false, .accessibility = false});
  EXPECT_EQ(requestScreenPermission(permissions), 0);
  EXPECT_EQ(permissions.calls(), std::vector{PermissionCall::screenCaptureRequest});
  EXPECT_EQ(requestAccessibilityPermission(permissions), 0);
  // The record accumulates, so the first request is still listed here.
  EXPECT_EQ(permissions.calls(),
            (std::vector{PermissionCall::screenCaptureRequest, PermissionCall::accessibilityCheckPrompt}));
  EXPECT_EQ(permissions.prompts(),
            (std::vector{PermissionPrompt::screenRecording, PermissionPrompt::accessibility}));
}

}  // namespace
