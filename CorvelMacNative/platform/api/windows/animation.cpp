/*
 * Supplies the clock queue for animations, evaluates their timing, and tracks open transactions on
 * a per-thread stack. Animation ends are noted on the innermost transaction; commit pops it,
 * passes its latest end to the parent, and schedules its completion for that time.
 */
#include "CorvelMacNative/platform/api/windows/animation.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform {

namespace {

MainQueue* currentAnimationQueue = nullptr;

struct OpenTransaction {
  bool disableActions = false;
  std::function<void()> completion;
  std::optional<MonotonicTime> lastEnd;
};

thread_local std::vector<OpenTransaction> openTransactions;

// Bezier coordinate for parameter s with control values a and b (end points 0 and 1).
double bezier(double s, double a, double b) {
  const double inv = 1 - s;
  return 3 * inv * inv * s * a + 3 * inv * s * s * b + s * s * s;
}

}  // namespace

MainQueue& animationQueue() {
  return currentAnimationQueue != nullptr ? *currentAnimationQueue : MainQueue::shared();
}

void setAnimationQueue(MainQueue* queue) { currentAnimationQueue = queue; }

double TimingFunction::progress(double t) const {
  t = std::clamp(t, 0.0, 1.0);
  if (t == 0 || t == 1) return t;
  // Solve x(s) = t by bisection (x is monotonic for control x values in 0..1), then y(s).
  double low = 0, high = 1, s = t;
  // Sixty halvings shrink the interval to about the limit of a double's precision, and the fixed
  // count guarantees that the loop ends.
  for (int i = 0; i < 60; ++i) {
    s = (low + high) / 2;
    if (bezier(s, c1x, c2x) < t) {
      low = s;
    } else {
      high = s;
    }
  }
  return bezier(s, c1y, c2y);
}

Duration BasicAnimation::activeDuration() const {
  // A repeat count below 1 still runs once. For example, 250 ms with repeatCount 3 and
  // autoreverses gives 250 x 3 x 2 = 1500 ms.
  const double repeats = std::max(repeatCount, 1.0) * (autoreverses ? 2.0 : 1.0);
  return Duration(static_cast<Duration::rep>(std::llround(static_cast<double>(duration.count()) * repeats)));
}

void Transaction::begin() { openTransactions.emplace_back(); }

void Transaction::commit() {
  if (openTransactions.empty()) return;
  OpenTransaction done = std::move(openTransactions.back());
  openTransactions.pop_back();
  // This must precede the early return below: a nested transaction without a completion still has
  // to delay its parent's.
  if (!openTransactions.empty() && done.lastEnd) {
    OpenTransaction& parent = openTransactions.back();
    parent.lastEnd = parent.lastEnd ? std::max(*parent.lastEnd, *done.lastEnd) : *done.lastEnd;
  }
  if (!done.completion) return;
  MainQueue& queue = animationQueue();
  // The stored end is a point in time, so it becomes a delay from now: an end at 10.25 s committed
  // at 10 s waits 250 ms.
  const Duration delay = done.lastEnd ? *done.lastEnd - queue.clock().now() : Duration::zero();
  queue.asyncAfter(delay, std::move(done.completion));
}

void Transaction::setDisableActions(bool disable) {
  if (!openTransactions.empty()) openTransactions.back().disableActions = disable;
}

bool Transaction::disableActions() {
  return !openTransactions.empty() && openTransactions.back().disableActions;
}

void Transaction::setCompletionBlock(std::function<void()> completion) {
  // A later call replaces the earlier block, and without an open transaction the block is dropped.
  if (!openTransactions.empty()) openTransactions.back().completion = std::move(completion);
}

bool Transaction::isOpen() { return !openTransactions.empty(); }

void Transaction::noteAnimationEnd(MonotonicTime end) {
  if (openTransactions.empty()) return;
  OpenTransaction& top = openTransactions.back();
  top.lastEnd = top.lastEnd ? std::max(*top.lastEnd, end) : end;
}

}  // namespace platform
