// Layer animations and transactions. An animation is recorded on its layer under a key with its
// begin time on the animation queue's clock; the layer's presentation values are evaluated from
// it whenever they are read, so a test advancing virtual time sees the animation progress.
// Property changes take effect at once: implicit animations are not modelled, and a transaction
// only carries its "actions disabled" flag and its completion.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "CorvelMacNative/platform/api/runloop/main_queue.h"

namespace platform {

// The queue whose clock times animations and on which transaction completions run: the
// application's main queue while an Application exists, else the process's main queue.
MainQueue& animationQueue();
void setAnimationQueue(MainQueue* queue);

// A cubic Bezier curve from (0, 0) to (1, 1) with two control points, mapping elapsed fraction
// of time to progress.
struct TimingFunction {
  double c1x = 0, c1y = 0, c2x = 1, c2y = 1;

  static constexpr TimingFunction linear() { return {0, 0, 1, 1}; }
  static constexpr TimingFunction easeIn() { return {0.42, 0, 1, 1}; }
  static constexpr TimingFunction easeOut() { return {0, 0, 0.58, 1}; }
  static constexpr TimingFunction easeInEaseOut() { return {0.42, 0, 0.58, 1}; }
  static constexpr TimingFunction systemDefault() { return {0.25, 0.1, 0.25, 1}; }

  // Progress for a time fraction t in 0..1 (clamped).
  double progress(double t) const;
  friend bool operator==(const TimingFunction&, const TimingFunction&) = default;
};

// An animation of one numeric key path: "opacity", "cornerRadius", "borderWidth", "position.x",
// "position.y", "transform.translation.x", "transform.translation.y", "transform.scale",
// "transform.scale.x", "transform.scale.y", "transform.rotation.z". A missing from or to value
// stands for the layer's own value of the key path.
struct BasicAnimation {
  std::string keyPath;
  std::optional<double> fromValue;
  std::optional<double> toValue;
  Duration duration = std::chrono::milliseconds(250);
  TimingFunction timing = TimingFunction::linear();
  double repeatCount = 0;  // 0 and 1 both run once
  bool autoreverses = false;
  bool removedOnCompletion = true;
  bool fillsForwards = false;  // keeps the end value once finished (with removedOnCompletion false)
  // Set by Layer::addAnimation to the animation clock's time when it is not given.
  std::optional<MonotonicTime> beginTime;

  static BasicAnimation of(std::string keyPath, std::optional<double> from, std::optional<double> to,
                           Duration duration, TimingFunction timing = TimingFunction::linear()) {
    BasicAnimation a;
    a.keyPath = std::move(keyPath);
    a.fromValue = from;
    a.toValue = to;
    a.duration = duration;
    a.timing = timing;
    return a;
  }

  // Total active time (duration x repeats x 2 when autoreversing).
  Duration activeDuration() const;
};

// Groups layer changes. begin and commit nest; the completion of a transaction runs on the
// animation queue once every animation added inside it (and inside transactions nested in it)
// has run its course, or on the next turn of the queue when none was added.
class Transaction {
 public:
  static void begin();
  static void commit();
  static void setDisableActions(bool disable);
  static bool disableActions();
  static void setCompletionBlock(std::function<void()> completion);
  // Whether a transaction is open on this thread.
  static bool isOpen();

  // Called by layers: an animation ending at `end` was added.
  static void noteAnimationEnd(MonotonicTime end);
};

// begin on construction, commit on destruction.
class ScopedTransaction {
 public:
  explicit ScopedTransaction(bool disableActions = false) {
    Transaction::begin();
    Transaction::setDisableActions(disableActions);
  }
  ~ScopedTransaction() { Transaction::commit(); }
  ScopedTransaction(const ScopedTransaction&) = delete;
  ScopedTransaction& operator=(const ScopedTransaction&) = delete;
};

}  // namespace platform
