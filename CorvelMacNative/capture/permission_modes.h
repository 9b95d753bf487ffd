// The permission modes of the command line: the report of both permissions, which never
// prompts, and the two requests, which make the system ask the user.
#pragma once

#include <string>

#include "CorvelMacNative/platform/api/system/permissions.h"

// {"screenRecording":<bool>,"accessibility":<bool>} in compact JSON.
std::string permissionReport(platform::Permissions& permissions);

// "--check-permissions": prints the report and a line feed on standard output; status 0.
int checkPermissions(platform::Permissions& permissions);
// "--request-screen-permission": asks for screen-recording access; prints nothing; status 0.
int requestScreenPermission(platform::Permissions& permissions);
// "--request-ax-permission": asks for accessibility trust; prints nothing; status 0.
int requestAccessibilityPermission(platform::Permissions& permissions);
