// The main-queue hop: from a worker thread's async until the work starts on the thread that runs
// the queue, with that thread idle (asleep in its loop) before each hop, as a host command or a
// capture result arrives. The desktop's GLib source (GLib's loop woken by g_main_context_wakeup)
// against the headless loop (MainQueue::run, woken by its condition variable), in the same run.
// Reported: median and p95 hop in microseconds for each and the ratio of the medians and of the
// p95s (GLib over the headless loop).
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/desktop/glib_main_queue_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

// The hops measured in each loop, kept for the ratio the second benchmark reports.
std::vector<double> headlessHops;
std::vector<double> glibHops;

// Hops into a queue that `loop` runs on a thread of its own until `stop` is called.
template <typename Loop, typename Stop>
std::vector<double> measureHops(benchmark::State& state, platform::MainQueue& queue, Loop loop, Stop stop) {
  std::thread runner(loop);
  std::vector<double> hops;
  for (auto _ : state) {
    // Let the loop fall asleep again; not timed.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.ResumeTiming();
    std::atomic<bool> ran{false};
    Clock::time_point started{};
    const Clock::time_point posted = Clock::now();
    queue.async([&] {
      started = Clock::now();
      ran.store(true, std::memory_order_release);
    });
    while (!ran.load(std::memory_order_acquire)) {
    }
    hops.push_back(std::chrono::duration<double, std::micro>(started - posted).count());
  }
  stop();
  runner.join();
  state.counters["median_us"] = percentile(hops, 0.5);
  state.counters["p95_us"] = percentile(hops, 0.95);
  return hops;
}

void BM_HopHeadlessLoop(benchmark::State& state) {
  platform::MainQueue queue;
  headlessHops = measureHops(
      state, queue, [&] { queue.run(); }, [&] { queue.stop(); });
}
BENCHMARK(BM_HopHeadlessLoop)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_HopGlibDriver(benchmark::State& state) {
  platform::MainQueue queue;
  GMainContext* context = g_main_context_new();
  std::atomic<bool> stopping{false};
  {
    platform::desktop::GlibMainQueueDriver driver(queue, context);
    glibHops = measureHops(
        state, queue,
        [&] {
          g_main_context_push_thread_default(context);
          while (!stopping.load()) g_main_context_iteration(context, TRUE);
          g_main_context_pop_thread_default(context);
        },
        [&] {
          stopping.store(true);
          g_main_context_wakeup(context);
        });
  }
  g_main_context_unref(context);
  state.counters["ratio_median"] = percentile(glibHops, 0.5) / std::max(percentile(headlessHops, 0.5), 1e-9);
  state.counters["ratio_p95"] = percentile(glibHops, 0.95) / std::max(percentile(headlessHops, 0.95), 1e-9);
}
BENCHMARK(BM_HopGlibDriver)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
