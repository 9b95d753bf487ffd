/*
 * Decides, without touching any window, whether a navigation or response stays in the Studio
 * window, is dropped, or goes to the user's browser. A navigation is judged first by the frame it
 * targets, then by host and scheme; sub-frames also consult host lists fixed at build time. Those
 * lists are split and lower-cased on first use and kept for the life of the process. Responses are
 * judged separately, by their headers and MIME type.
 */
#include "CorvelMacNative/daemon/studio/studio_navigation_policy.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#ifndef CORVEL_STUDIO_FRAME_HOSTS
#error "CORVEL_STUDIO_FRAME_HOSTS is set by the daemon's build"
#endif
#ifndef CORVEL_STUDIO_FRAME_HOST_SUFFIXES
#error "CORVEL_STUDIO_FRAME_HOST_SUFFIXES is set by the daemon's build"
#endif

namespace studio {
namespace {

std::string lowerCased(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 would be as a signed char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Empty items are dropped but spaces are kept, so "A,,b" gives "a" and "b", while "a, b" gives "a"
// and " b".
std::vector<std::string> commaSeparated(std::string_view list) {
  std::vector<std::string> items;
  std::stringstream stream{std::string(list)};
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) items.push_back(lowerCased(item));
  }
  return items;
}

bool allowedSubFrameHost(std::string_view host) {
  const std::string lower = lowerCased(host);
  const auto& hosts = allowedSubFrameHosts();
  if (std::find(hosts.begin(), hosts.end(), lower) != hosts.end()) return true;
  // With its leading dot, a suffix such as ".site.test" admits "x.site.test" but not "site.test",
  // which needs an entry in the exact list.
  return std::any_of(allowedSubFrameHostSuffixes().begin(), allowedSubFrameHostSuffixes().end(),
                     [&](const std::string& suffix) { return lower.ends_with(suffix); });
}

StudioNavigation leave(const NavigationTarget& target) {
  return opensInBrowser(target.scheme) ? StudioNavigation::openInBrowser : StudioNavigation::cancel;
}

}  // namespace

const std::vector<std::string>& allowedSubFrameHosts() {
  static const std::vector<std::string> hosts = commaSeparated(CORVEL_STUDIO_FRAME_HOSTS);
  return hosts;
}

const std::vector<std::string>& allowedSubFrameHostSuffixes() {
  static const std::vector<std::string> suffixes = commaSeparated(CORVEL_STUDIO_FRAME_HOST_SUFFIXES);
  return suffixes;
}

bool opensInBrowser(std::string_view scheme) {
  const std::string lower = lowerCased(scheme);
  return lower == "http" || lower == "https";
}

StudioNavigation studioNavigationDecision(const std::optional<NavigationTarget>& target,
                                          bool mainFrameOrNewWindow) {
  if (!target) return StudioNavigation::allow;
  if (mainFrameOrNewWindow) {
    // The main frame shows only web pages of the Studio (and the empty page); file:, data:
    // and other addresses without a host never load there.
    if (target->host.empty())
      return target->isAboutBlank ? StudioNavigation::allow : StudioNavigation::cancel;
    // The scheme is tested before the loopback names, so a loopback host under another scheme is
    // cancelled too.
    if (!opensInBrowser(target->scheme)) return StudioNavigation::cancel;
    if (target->host == "127.0.0.1" || target->host == "localhost") return StudioNavigation::allow;
    return StudioNavigation::openInBrowser;
  }
  // Unlike the main frame, a sub-frame may load any address without a host, such as a data:
  // address.
  if (target->host.empty()) return StudioNavigation::allow;
  if (target->host == "127.0.0.1" || target->host == "localhost") return StudioNavigation::allow;
  return allowedSubFrameHost(target->host) ? StudioNavigation::allow : leave(*target);
}

bool studioResponseAllowed(const StudioResponse& response) {
  if (!response.isHttp) return true;
  // This runs before the main-frame test, so an attachment is refused in sub-frames as well.
  if (response.contentDisposition &&
      lowerCased(*response.contentDisposition).find("attachment") != std::string::npos) {
    return false;
  }
  // A main-frame response without a MIME type is allowed; "application/xhtml+xml" passes the test
  // below and "application/pdf" does not.
  if (response.isForMainFrame && !response.mimeType.empty()) {
    return lowerCased(response.mimeType).find("html") != std::string::npos;
  }
  return true;
}

}  // namespace studio
