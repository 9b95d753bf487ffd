// Host events: the daemon's reports to the host, one compact JSON object per line on standard
// output, e.g. {"event":"hotkey","key":"alt_d"}. Lines from different threads never interleave.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/overlays/overlay_geometry.h"

namespace commands {

// Writes `object` as one line and flushes standard output. An object the JSON writer refuses
// (not an object, a number that is not finite, text that is not valid UTF-8) writes nothing.
// Safe from any thread; the lock is held for the write and flush only.
void emitEvent(const nlohmann::json& object);

// The process-wide lock around every host-event line, made on first use.
std::mutex& stdoutLock();

// What the overlays report, as the host hears it.
// The subtitle card was dragged (or reset) to the anchor at fractions x, y of its target.
void emitAnchorMoved(double x, double y);
// Drag mode ended from the card itself (a key or its lock button).
void emitDragExited();
// The user dismissed the menu overlay or the quick popup.
void emitMenuOverlayDismissed();
void emitQuickPopupDismissed();
// A region was selected for `purpose`, as fractions of the frame it was drawn in (y from the top).
void emitRoiSelected(const std::string& purpose, const overlays::FractionRegion& region);

}  // namespace commands
