// "--list-windows": the windows the user may choose as a capture target, as one compact JSON
// array on one line of standard output. The list comes from the shareable content when that
// answers within 2.5 s, else from the window server's list; both leave out system furniture,
// tiny windows, the program's own windows, and off-screen windows unless they look like a game or
// a large titled application window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CorvelMacNative/capture/capture_services.h"

namespace capture {

struct WindowEntry {
  std::uint32_t windowId = 0;
  std::string ownerName;
  std::string title;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool isOnScreen = false;
  friend bool operator==(const WindowEntry&, const WindowEntry&) = default;
};

// The entries, in the order the source lists the windows.
std::vector<WindowEntry> collectWindows(const CaptureServices& services);

// The entries as a compact JSON array ("windowId", "ownerName", "title", "width", "height",
// "isOnScreen"); "[]" when they cannot be written as JSON (text that is not UTF-8).
std::string windowListJson(const std::vector<WindowEntry>& entries);

// Prints the list and a line feed.
void listWindows(const CaptureServices& services);

}  // namespace capture
