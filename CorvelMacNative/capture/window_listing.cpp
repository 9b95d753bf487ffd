/*
 * Builds the list of windows offered as capture targets and prints it as JSON. collectWindows
 * first notes which window numbers are on screen, then requests the shareable content and blocks
 * until the answer arrives or the wait runs out. The callback filters the content with fromContent
 * and hands the result over through a mutex-guarded ContentAnswer. When no content came,
 * appendFallback builds the entries from the window server's list under slightly different rules.
 * Both paths use the same on-screen set, so they agree on what counts as visible.
 */
#include "CorvelMacNative/capture/window_listing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/platform/api/runloop/semaphore.h"
#include "CorvelMacNative/platform/api/text/unicode_text.h"
#include "CorvelMacNative/shared/game_window.h"
#include "CorvelMacNative/shared/standard_streams.h"

namespace capture {

namespace {

using namespace std::chrono_literals;

constexpr platform::Duration kContentWait = 2500ms;

constexpr std::array<std::string_view, 10> kExcludedOwners = {
    "Window Server",  "Dock",        "Control Center", "Notification Center",     "Spotlight",
    "SystemUIServer", "loginwindow", "Wallpaper",      "universalAccessAuthWarn", "ScreenSaverEngine"};

// The match is exact, letter case included, unlike the one in isProductOwner.
bool isExcludedOwner(std::string_view owner) {
  return std::find(kExcludedOwners.begin(), kExcludedOwners.end(), owner) != kExcludedOwners.end();
}

// The product's own windows by owner name, letter case ignored.
bool isProductOwner(std::string_view owner) {
  const std::string lower = platform::lowercased(owner);
  return lower == "tessavane" || lower == "corvelmacnative";
}

// A window size in whole points; `round` rounds halves away from zero, otherwise truncates. Not a
// number counts as 0; sizes beyond 64 bits saturate.
std::int64_t wholePoints(double value, bool round) {
  // Slightly below 2^63 (about 9.22e18), so a value that passes both comparisons below fits the
  // cast, which would be undefined out of range.
  constexpr double limit = 9.2e18;
  if (!std::isfinite(value)) return std::isnan(value) ? 0 : (value > 0 ? INT64_MAX : INT64_MIN);
  const double whole = round ? std::round(value) : std::trunc(value);
  return whole >= limit ? INT64_MAX : whole <= -limit ? INT64_MIN : static_cast<std::int64_t>(whole);
}

// Window numbers now on screen. Without a list the set is empty, and the callers then treat every
// window as off-screen and hold it to the stricter rules.
std::set<std::uint32_t> onScreenNumbers(platform::WindowServer& server) {
  std::set<std::uint32_t> numbers;
  const auto list = server.copyWindowInfo(platform::WindowListOption::onScreenOnly, true);
  if (!list) return numbers;
  for (const platform::WindowInfo& info : *list) {
    if (!info.number) continue;
    const auto number = static_cast<std::uint32_t>(*info.number);
    if (number != 0) numbers.insert(number);
  }
  return numbers;
}

std::vector<WindowEntry> fromContent(const platform::ShareableContent& content, std::int32_t pid,
                                     const std::set<std::uint32_t>& onScreen) {
  // These starting limits apply only when the content lists no display; otherwise the first
  // display sets them.
  double limW = 1224, limH = 738;
  if (!content.displays.empty()) {
    limW = static_cast<double>(content.displays.front().width) * 0.85;
    limH = static_cast<double>(content.displays.front().height) * 0.82;
  }
  // The share of the display has a lower bound. A 1920 by 1080 display gives 1632 by 885 (885.6
  // truncated), while a 900 by 600 one gives 765 by 492, raised to 800 by 500.
  const std::int64_t minW = std::max<std::int64_t>(800, wholePoints(limW, false));
  const std::int64_t minH = std::max<std::int64_t>(500, wholePoints(limH, false));
  std::vector<WindowEntry> entries;
  std::set<std::uint32_t> seen;
  for (const platform::ShareableWindow& window : content.windows) {
    if (window.windowLayer != 0) continue;
    const std::uint32_t id = window.windowId;
    // The first layer-0 window with an id decides for that id: a later duplicate is dropped even
    // if the first one fails a test further down.
    if (id == 0 || !seen.insert(id).second) continue;
    // A window without an owning application counts as process 0 here and is dropped below for its
    // empty owner name.
    if ((window.owningApplication ? window.owningApplication->processId : 0) == pid) continue;
    const std::string owner = platform::trimWhitespaceAndNewlines(
        window.owningApplication ? window.owningApplication->applicationName : "");
    if (owner.empty() || isExcludedOwner(owner) || isProductOwner(owner)) continue;
    const std::string title = platform::trimWhitespaceAndNewlines(window.title.value_or(""));
    // Sizes are rounded here but truncated in appendFallback: a width of 179.5 becomes 180 and
    // passes the minimum here, but becomes 179 and fails there.
    const std::int64_t w = wholePoints(window.frame.width, true);
    const std::int64_t h = wholePoints(window.frame.height, true);
    if (w < 180 || h < 100) continue;
    const std::string lowerTitle = platform::lowercased(title);
    if (lowerTitle == "shared worker" || lowerTitle == "service worker") continue;
    const bool isOnScreen = onScreen.count(id) != 0;
    // Visible windows need no further test. A hidden one must be a game window of at least 320 by
    // 200, or have a title, reach the display-based minimum and not belong to the Finder.
    if (!isOnScreen) {
      const bool game = shared::isGameWindow(owner, title) && w >= 320 && h >= 200;
      const bool largeApp =
          !title.empty() && platform::lowercased(owner) != "finder" && w >= minW && h >= minH;
      if (!game && !largeApp) continue;
    }
    entries.push_back({id, owner, title, w, h, isOnScreen});
  }
  return entries;
}

// Appends entries from the window server's list. Owner and title are taken untrimmed, a window
// with no layer given is kept, and the limits for hidden windows are fixed numbers, since no
// display sizes are at hand here.
void appendFallback(platform::WindowServer& server, std::int32_t pid, const std::set<std::uint32_t>& onScreen,
                    std::vector<WindowEntry>& entries) {
  const auto list = server.copyWindowInfo(platform::WindowListOption::all, true);
  if (!list) return;
  std::set<std::uint32_t> seen;
  for (const platform::WindowInfo& info : *list) {
    if (info.ownerPid.value_or(0) == pid) continue;
    if (info.layer && *info.layer != 0) continue;
    if (!info.number) continue;
    const auto number = static_cast<std::uint32_t>(*info.number);
    if (number == 0 || !seen.insert(number).second) continue;
    const std::string owner = info.ownerName.value_or("");
    const std::string title = info.name.value_or("");
    // A missing bound counts as 0, which the size test below rejects.
    const std::int64_t w = info.bounds && info.bounds->width ? wholePoints(*info.bounds->width, false) : 0;
    const std::int64_t h = info.bounds && info.bounds->height ? wholePoints(*info.bounds->height, false) : 0;
    if (w < 180 || h < 100 || owner.empty() || isExcludedOwner(owner) || isProductOwner(owner)) continue;
    const bool isOnScreen = onScreen.count(number) != 0;
    // A hidden game window needs only the general 180 by 100 minimum here; other hidden windows
    // need a title and at least 640 by 360.
    if (!isOnScreen && !shared::isGameWindow(owner, title) && !(!title.empty() && w >= 640 && h >= 360))
      continue;
    entries.push_back({number, owner, title, w, h, isOnScreen});
  }
}

// What the content answer hands to the waiting thread; an answer after the wait has ended is
// dropped.
struct ContentAnswer {
  // The semaphore starts at 0, so the wait blocks until the callback signals.
  explicit ContentAnswer(platform::Clock& clock) : done(0, clock) {}
  platform::Semaphore done;
  std::mutex mutex;
  bool waitEnded = false;
  bool hasContent = false;
  std::vector<WindowEntry> entries;
};

}  // namespace

std::vector<WindowEntry> collectWindows(const CaptureServices& services) {
  const std::int32_t pid = services.processId;
  const std::set<std::uint32_t> onScreen = onScreenNumbers(services.windowServer);
  // Shared with the callback, which may run after this function has returned and must still find
  // the mutex and the semaphore alive.
  auto answer = std::make_shared<ContentAnswer>(services.clock);
  services.screenCapture.getShareableContent(
      true, false,
      [answer, pid, onScreen](std::shared_ptr<const platform::ShareableContent> content,
                              std::optional<platform::CaptureError>) {
        if (content) {
          // Filtering happens before the lock is taken, so the waiting thread is not held up by
          // it.
          std::vector<WindowEntry> entries = fromContent(*content, pid, onScreen);
          std::lock_guard lock(answer->mutex);
          if (!answer->waitEnded) {
            answer->hasContent = true;
            answer->entries = std::move(entries);
          }
        }
        // Signalled even without content, so a failed request goes to the fallback at once instead
        // of using up the whole wait.
        answer->done.signal();
      });
  // The result of the wait is not needed: hasContent, read under the lock, also catches an answer
  // that lands just after the timeout.
  answer->done.waitFor(kContentWait);
  std::vector<WindowEntry> entries;
  {
    std::lock_guard lock(answer->mutex);
    // Set under the same lock the callback takes, so a late answer cannot write to the entries
    // while they are moved out. Content that yields no entries still counts as an answer and gives
    // an empty list without the fallback.
    answer->waitEnded = true;
    if (answer->hasContent) return std::move(answer->entries);
  }
  appendFallback(services.windowServer, pid, onScreen, entries);
  return entries;
}

std::string windowListJson(const std::vector<WindowEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const WindowEntry& entry : entries) {
    // The library's default object type sorts its keys, so the output has them in alphabetical
    // order, not in the order written here.
    list.push_back({{"windowId", entry.windowId},
                    {"ownerName", entry.ownerName},
                    {"title", entry.title},
                    {"width", entry.width},
                    {"height", entry.height},
                    {"isOnScreen", entry.isOnScreen}});
  }
  try {
    // dump() throws on invalid UTF-8 by default, so a single bad name or title empties the whole
    // list.
    return list.dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

void listWindows(const CaptureServices& services) {
  shared::writeStdoutLine(windowListJson(collectWindows(services)));
}

}  // namespace capture
