#include "CorvelMacNative/daemon/commands/host_event.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "CorvelMacNative/platform/api/runloop/once.h"

namespace commands {

namespace {

// Whether every number in `value` is finite; the JSON writer would print others as null.
bool allNumbersFinite(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (!allNumbersFinite(element)) return false;
    }
  }
  return true;
}

}  // namespace

std::mutex& stdoutLock() {
  // Made on first use by the thread-safe one-time initialiser; never destroyed, since
  // emitters may still run while the process exits.
  static platform::Once once;
  static std::mutex* lock = nullptr;
  once.call([] { lock = new std::mutex; });
  return *lock;
}

void emitEvent(const nlohmann::json& object) {
  if (!object.is_object() || !allNumbersFinite(object)) return;
  std::string line;
  try {
    line = object.dump();  // compact; throws on text that is not valid UTF-8
  } catch (const nlohmann::json::exception&) {
    return;
  }
  line.push_back('\n');
  std::lock_guard guard(stdoutLock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void emitAnchorMoved(double x, double y) { emitEvent({{"event", "anchor_moved"}, {"x", x}, {"y", y}}); }

void emitDragExited() { emitEvent({{"event", "drag_exited"}}); }

void emitMenuOverlayDismissed() { emitEvent({{"event", "menu_overlay_dismissed"}}); }

void emitQuickPopupDismissed() { emitEvent({{"event", "quick_popup_dismissed"}}); }

void emitRoiSelected(const std::string& purpose, const overlays::FractionRegion& region) {
  emitEvent({{"event", "roi_selected"},
             {"purpose", purpose},
             {"x", region.x},
             {"y", region.y},
             {"w", region.w},
             {"h", region.h}});
}

}  // namespace commands
