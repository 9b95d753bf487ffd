// The main queue driven by GLib's main loop: work from other threads runs in order, delayed work
// when due, and queued work runs inside a modal dialog's own loop.
#include "CorvelMacNative/platform/desktop/glib_main_queue_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/api/runloop/main_queue.h"
// The dialog draws its text: Fontconfig's and Pango's caches live as long as the process.
#include "testing/test_support/font_leak_suppressions.h"
// clang-format off
#include <gtk/gtk.h>
#include "CorvelMacNative/platform/desktop/gtk_surface_window.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
// clang-format on

namespace {

using platform::MainQueue;
using platform::desktop::GlibMainQueueDriver;

// Iterates GLib's default context until the condition holds (ten seconds at most).
bool iterateUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(GlibMainQueueDriver, WorkFromOtherThreadsRunsInOrderAndDelayedWorkWhenDue) {
  MainQueue queue;
  GlibMainQueueDriver driver(queue);
  std::vector<int> order;
  std::mutex mutex;
  std::atomic<int> done{0};
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        queue.async([&, t, i] {
          EXPECT_TRUE(queue.isCurrent());
          std::lock_guard lock(mutex);
          order.push_back(t * kEach + i);
          ++done;
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(iterateUntil([&] { return done.load() == kThreads * kEach; }));
  // Each thread's items ran in the order it added them.
  std::vector<int> last(kThreads, -1);
  for (int value : order) {
    EXPECT_GT(value, last[static_cast<std::size_t>(value / kEach)]);
    last[static_cast<std::size_t>(value / kEach)] = value;
  }

  // At most 64 items per dispatch: one iteration of the loop runs 64 of 100 queued items.
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) queue.async([&] { ++ran; });
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran.load(), 64);
  ASSERT_TRUE(iterateUntil([&] { return ran.load() == 100; }));

  // Delayed work, added from another thread, wakes the loop when it falls due and not before.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ranAt{};
  std::thread([&] {
    queue.asyncAfter(std::chrono::milliseconds(80), [&] { ranAt = std::chrono::steady_clock::now(); });
  }).join();
  ASSERT_TRUE(iterateUntil([&] { return ranAt != std::chrono::steady_clock::time_point{}; }));
  EXPECT_GE(ranAt - start, std::chrono::milliseconds(80));
}

TEST(GlibMainQueueDriver, QueuedWorkRunsInsideAModalDialog) {
  desktop_test::XServer server;
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  GdkDisplay* display = platform::desktop::openGtkDisplay(server.name());
  ASSERT_NE(display, nullptr);
  MainQueue queue;
  GlibMainQueueDriver driver(queue);
  std::vector<std::string> steps;
  gint answer = 0;
  queue.async([&] {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "Tessavane");
    // Another thread adds work while the dialog runs its own loop; that work answers the dialog.
    std::thread([&queue, &steps, dialog] {
      queue.async([&steps, dialog] {
        steps.push_back("inside the dialog");
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      });
    }).detach();
    // Without recursion the answer would never come: the dialog then gives up after five seconds.
    const guint giveUp = g_timeout_add_seconds(
        5,
        [](gpointer shown) {
          gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
          return G_SOURCE_REMOVE;
        },
        dialog);
    answer = gtk_dialog_run(GTK_DIALOG(dialog));
    if (answer != GTK_RESPONSE_CANCEL) g_source_remove(giveUp);
    steps.push_back("dialog answered");
    gtk_widget_destroy(dialog);
  });
  ASSERT_TRUE(iterateUntil([&] { return steps.size() == 2; }));
  EXPECT_EQ(steps, (std::vector<std::string>{"inside the dialog", "dialog answered"}));
  EXPECT_EQ(answer, GTK_RESPONSE_ACCEPT);
  gdk_display_close(display);
}

}  // namespace
