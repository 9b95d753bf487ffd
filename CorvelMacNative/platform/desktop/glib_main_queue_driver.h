// Drives the main queue from GLib's main loop on the desktop: a GLib source woken from any thread
// when work is added, ready again when the next delayed item falls due, running at most 64 items
// per dispatch so GTK's own events keep flowing under a flood of work. It may recurse, so queued
// work also runs inside GTK's modal loops (dialogs), as on the platform.
#pragma once

#include <cstddef>
#include <functional>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace platform {
class MainQueue;
}

namespace platform::desktop {

class GlibMainQueueDriver {
 public:
  static constexpr std::size_t kItemsPerDispatch = 64;

  // Attaches to `context` (null: GLib's default context) and installs the queue's wake hook.
  // `afterWork`, when given, is called after each dispatch that ran an item (the window system
  // then looks at what the work changed).
  explicit GlibMainQueueDriver(MainQueue& queue, GMainContext* context = nullptr,
                               std::function<void()> afterWork = {});
  // Removes the wake hook, then the source.
  ~GlibMainQueueDriver();
  GlibMainQueueDriver(const GlibMainQueueDriver&) = delete;
  GlibMainQueueDriver& operator=(const GlibMainQueueDriver&) = delete;

 private:
  MainQueue& queue_;
  std::function<void()> afterWork_;
  GMainContext* context_;
  GSource* source_;
};

}  // namespace platform::desktop
