// Which navigations and responses the Studio page may make inside its window. The main frame
// stays on the loopback Studio; other sites leave for the user's default browser; sub-frames may
// show only the listed embed hosts; the window never downloads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

enum class StudioNavigation {
  allow,
  cancel,
  openInBrowser,  // hand the address to the user's default browser, then cancel
};

// What the rules need of a navigation's address: nothing when the request has none.
struct NavigationTarget {
  std::string scheme;  // as written
  std::string host;    // as written; empty when the address has none
  bool isAboutBlank = false;
};

// `mainFrameOrNewWindow`: the navigation targets the main frame or no frame at all.
StudioNavigation studioNavigationDecision(const std::optional<NavigationTarget>& target,
                                          bool mainFrameOrNewWindow);

// Only http and https addresses are handed to the system's browser.
bool opensInBrowser(std::string_view scheme);

struct StudioResponse {
  bool isHttp = true;
  std::optional<std::string> contentDisposition;
  bool isForMainFrame = true;
  std::string mimeType;
};
// True: allow; false: cancel.
bool studioResponseAllowed(const StudioResponse& response);

// The sub-frame hosts (exact names) and host suffixes (each beginning with ".") set at build time.
const std::vector<std::string>& allowedSubFrameHosts();
const std::vector<std::string>& allowedSubFrameHostSuffixes();

}  // namespace studio
