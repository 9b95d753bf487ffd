// Test support: a subtitle card on its own application and virtual clock, measured with fixed
// text metrics, on a 1440 x 900 screen unless told otherwise.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/commands/host_event.h"
#include "CorvelMacNative/overlays/subtitle_card.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/tests/overlay_probes.h"

class SubtitleCardFixture : public ::testing::Test {
 protected:
  explicit SubtitleCardFixture(
      std::vector<platform::Display> screens = {{1, "Screen", {0, 0, 1440, 900}, {0, 0, 1440, 900}, 1}})
      : app(queue, std::move(screens)), card(overlays::SubtitleOverlayPanelController::make(app)) {
    // The card's reports go to the host's event writer, as the daemon connects them.
    card->onAnchorMoved = commands::emitAnchorMoved;
    card->onDragExited = commands::emitDragExited;
  }

  platform::FixedMetricTextEngine metrics;
  platform::ScopedTextEngine installed{metrics};
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  platform::Application app;
  std::shared_ptr<overlays::SubtitleOverlayPanelController> card;
};
