/*
 * Ties a MainQueue to a GMainContext through one custom GSource. The loop asks prepare, then check
 * after its poll, whether an item is due, and dispatch runs a bounded batch; items left over are
 * still due, so the next prepare reports ready again. The wake hook covers work added while the
 * loop sleeps: waking the context makes it run prepare afresh and take a new timeout.
 */
#include "CorvelMacNative/platform/desktop/glib_main_queue_driver.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "CorvelMacNative/platform/api/runloop/main_queue.h"

namespace platform::desktop {

namespace {

// GLib allocates this block by size and passes it back as a GSource pointer, so source must stay
// first. No constructor runs on it, hence the plain pointers.
struct QueueSource {
  GSource source;
  MainQueue* queue;
  const std::function<void()>* afterWork;
};

// Milliseconds until the next item falls due: 0 when one is due, -1 when none waits.
gint timeoutFor(MainQueue& queue) {
  const std::optional<MonotonicTime> next = queue.nextDue();
  if (!next) return -1;
  const auto now = queue.clock().now();
  if (*next <= now) return 0;
  // Rounded up, so the source is not woken a little early and left with nothing due.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  // A wait of 1.2 ms has become 2 here; one too long for gint is cut, and the loop merely asks
  // again.
  return static_cast<gint>(std::min<std::int64_t>(wait, G_MAXINT));
}

gboolean prepare(GSource* source, gint* timeout) {
  *timeout = timeoutFor(*reinterpret_cast<QueueSource*>(source)->queue);
  return *timeout == 0;
}

gboolean check(GSource* source) { return timeoutFor(*reinterpret_cast<QueueSource*>(source)->queue) == 0; }

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  const QueueSource& queueSource = *reinterpret_cast<QueueSource*>(source);
  const MainQueue::DueRun run = queueSource.queue->runDue(GlibMainQueueDriver::kItemsPerDispatch);
  if (run.ran > 0 && *queueSource.afterWork) (*queueSource.afterWork)();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kFuncs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

}  // namespace

GlibMainQueueDriver::GlibMainQueueDriver(MainQueue& queue, GMainContext* context,
                                         std::function<void()> afterWork)
    : queue_(queue),
      afterWork_(std::move(afterWork)),
      context_(context != nullptr ? g_main_context_ref(context)
                                  : g_main_context_ref(g_main_context_default())) {
  source_ = g_source_new(&kFuncs, sizeof(QueueSource));
  // Filled in before the attach, after which the loop may call prepare.
  reinterpret_cast<QueueSource*>(source_)->queue = &queue;
  reinterpret_cast<QueueSource*>(source_)->afterWork = &afterWork_;
  g_source_set_can_recurse(source_, TRUE);
  g_source_set_name(source_, "main queue");
  g_source_attach(source_, context_);
  GMainContext* wakeContext = context_;
  queue_.setWakeHook([wakeContext] { g_main_context_wakeup(wakeContext); });
}

GlibMainQueueDriver::~GlibMainQueueDriver() {
  // The hook holds a bare context pointer, so it goes before the unref below.
  queue_.setWakeHook(nullptr);
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_context_unref(context_);
}

}  // namespace platform::desktop
