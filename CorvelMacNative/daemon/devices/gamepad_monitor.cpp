/*
 * Turns controller callbacks and timer ticks into host events. Starting and every connect or
 * disconnect post refreshControllers to the serial queue, which installs the value handlers and
 * the timer; both then lead to sampleGamepads. A sample picks one controller, converts its values
 * to a Reading, looks for the stick-button chord and reports the state only if it differs enough
 * from the last one sent. The last-sent fields have no lock, because only work on that queue
 * touches them.
 */
#include "CorvelMacNative/daemon/devices/gamepad_monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/daemon/commands/host_event.h"
#include "CorvelMacNative/platform/api/runloop/repeating_timer.h"

namespace devices {

namespace {

constexpr auto kSafetyInterval = std::chrono::milliseconds(200);
constexpr auto kChordInterval = std::chrono::milliseconds(650);
// This and kActiveStick decide only which controller counts as in use, not what is reported: a
// trigger at 10 is idle, at 11 active.
constexpr int kActiveTrigger = 10;
constexpr int kActiveStick = 2500;
constexpr int kStickCloseness = 15;

// One controller's state as it would be reported.
struct Reading {
  std::uint32_t buttons = 0;
  float l2Raw = 0;  // before limiting to 0..255
  float r2Raw = 0;
  std::uint8_t l2 = 0;
  std::uint8_t r2 = 0;
  std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;

  bool isActive() const {
    return buttons != 0 || l2Raw > kActiveTrigger || r2Raw > kActiveTrigger || std::abs(lx) > kActiveStick ||
           std::abs(ly) > kActiveStick || std::abs(rx) > kActiveStick || std::abs(ry) > kActiveStick;
  }
};

std::uint8_t limitTrigger(float value) {
  // Written as a negated test so that a value that is not a number also gives 0; casting one to an
  // integer would be undefined.
  if (!(value > 0)) return 0;
  return static_cast<std::uint8_t>(std::min(value, 255.0f));
}

Reading readingOf(platform::GamepadKind kind, const platform::ExtendedGamepadValues& v) {
  namespace bit = gamepad_button;
  Reading reading;
  const auto set = [&](bool pressed, std::uint32_t mask) {
    if (pressed) reading.buttons |= mask;
  };
  set(v.buttonA, bit::a);
  set(v.buttonB, bit::b);
  set(v.buttonX, bit::x);
  set(v.buttonY, bit::y);
  set(v.dpadLeft, bit::dpadLeft);
  set(v.dpadRight, bit::dpadRight);
  set(v.dpadUp, bit::dpadUp);
  set(v.dpadDown, bit::dpadDown);
  set(v.leftShoulder, bit::leftShoulder);
  set(v.rightShoulder, bit::rightShoulder);
  set(v.buttonMenu, bit::menu);
  set(v.buttonOptions.value_or(false), bit::options);
  set(v.buttonHome.value_or(false), bit::home);
  // Only the console pads have a touchpad button.
  set(kind != platform::GamepadKind::other && v.touchpadButton.value_or(false), bit::touchpad);
  set(v.leftThumbstickButton.value_or(false), bit::l3);
  set(v.rightThumbstickButton.value_or(false), bit::r3);
  // Rounded to whole steps: a trigger at 0.5 gives 127.5, which becomes 128.
  reading.l2Raw = std::round(v.leftTrigger * 255.0f);
  reading.r2Raw = std::round(v.rightTrigger * 255.0f);
  reading.l2 = limitTrigger(reading.l2Raw);
  reading.r2 = limitTrigger(reading.r2Raw);
  reading.lx = scaleStick(v.leftThumbstickX, false);
  reading.ly = scaleStick(v.leftThumbstickY, true);
  reading.rx = scaleStick(v.rightThumbstickX, false);
  reading.ry = scaleStick(v.rightThumbstickY, true);
  return reading;
}

// Equal, or both non-zero and at most 15 apart: leaving or reaching 0 is always a change.
bool isClose(std::int16_t value, std::int16_t last) {
  // Examples: 1000 and 1015 are close, 1000 and 1016 are not, and neither are 5 and 0, so a stick
  // coming to rest is reported as exactly 0.
  if (value == last) return true;
  return value != 0 && last != 0 && std::abs(value - last) <= kStickCloseness;
}

}  // namespace

std::int16_t scaleStick(float value, bool invert) {
  const float magnitude = std::fabs(value);
  if (!(magnitude > 0.05f)) return 0;  // the dead zone (and a value that is not a number)
  // Subtracting the dead zone makes the output grow from 0 at its edge instead of jumping: 0.525
  // becomes about 0.5, reported near 16384. The minimum caps magnitudes above 1.
  float scaled = std::min((magnitude - 0.05f) / 0.95f, 1.0f);
  if (value < 0) scaled = -scaled;
  if (invert) scaled = -scaled;
  return static_cast<std::int16_t>(std::clamp(std::round(scaled * 32767.0f), -32768.0f, 32767.0f));
}

// The part of the monitor that queued work uses. It must be owned by a shared_ptr, since callbacks
// take weak references to it and hold a strong one only while they run. The fields from
// safetyTimer down belong to the gamepad queue.
struct MacGamepadMonitor::State : std::enable_shared_from_this<State> {
  State(platform::GameControllers& controllers, const std::shared_ptr<platform::SerialQueue>& queue)
      : controllers(controllers), clock(queue->clock()), queue(queue) {}

  platform::GameControllers& controllers;
  platform::Clock& clock;
  std::weak_ptr<platform::SerialQueue> queue;

  std::optional<platform::RepeatingTimer> safetyTimer;
  bool lastWasL3R3 = false;
  std::optional<platform::MonotonicTime> lastL3R3At;  // absent: the distant past
  std::uint32_t lastButtons = 0;
  std::uint8_t lastL2 = 0, lastR2 = 0;
  std::int16_t lastLx = 0, lastLy = 0, lastRx = 0, lastRy = 0;
  // False until the first report, so the first reading is sent even when it is all zero.
  bool hasSentState = false;

  // Work for the gamepad queue that does nothing once the monitor is gone.
  std::function<void()> weakly(void (State::*operation)()) {
    return [weak = weak_from_this(), operation] {
      if (const auto self = weak.lock()) ((*self).*operation)();
    };
  }

  void post(void (State::*operation)()) {
    if (const auto target = queue.lock()) target->async(weakly(operation));
  }

  void refreshControllers() {
    const auto target = queue.lock();
    if (!target) return;
    const auto controllerList = controllers.controllers();
    if (!controllerList.empty()) {
      for (const auto& controller : controllerList) {
        // Set before the value handler, so that its callbacks arrive on the queue that owns the
        // fields above.
        controller->setHandlerQueue(target);
        if (controller->extendedGamepad()) controller->setValueChangedHandler(weakly(&State::sampleGamepads));
      }
      // A running timer is kept, so another controller connecting does not restart its interval.
      if (!safetyTimer) safetyTimer.emplace(*target, kSafetyInterval, weakly(&State::sampleGamepads));
    } else {
      safetyTimer.reset();
    }
    // Reports the present state without waiting for a callback. After the last disconnect the
    // timer is gone, so this call is what reaches releaseAll.
    sampleGamepads();
  }

  void sampleGamepads() {
    std::optional<Reading> chosen;
    // The first active controller in list order wins; with none active, the first that has a
    // profile is used. If the first pad is idle and the second has a button down, the second is
    // chosen; once it is let go, the first pad's idle reading clears the button at the host.
    for (const auto& controller : controllers.controllers()) {
      const auto values = controller->extendedGamepad();
      if (!values) continue;
      const Reading reading = readingOf(controller->kind(), *values);
      if (reading.isActive()) {
        chosen = reading;
        break;
      }
      if (!chosen) chosen = reading;
    }
    if (!chosen) {
      // No controller, or none with a profile: the host must not keep the last input held.
      releaseAll();
      return;
    }
    const Reading& r = *chosen;

    const bool chord = (r.buttons & gamepad_button::l3) && (r.buttons & gamepad_button::r3);
    // Only the moment both become pressed counts, so holding them does not repeat the event.
    if (chord && !lastWasL3R3) {
      // Monotonic time: a wall clock set back would hold back every chord until it caught up.
      const platform::MonotonicTime now = clock.now();
      // A chord that comes too early does not move lastL3R3At. With presses at 0, 400 and 700 ms,
      // the one at 400 is dropped and the one at 700, measured from 0, is sent.
      if (!lastL3R3At || now - *lastL3R3At >= kChordInterval) {
        lastL3R3At = now;
        commands::emitEvent({{"event", "controller_l3_r3"}});
      }
    }
    lastWasL3R3 = chord;

    // Compared with the last reported values, not the last sample, so slow drift adds up until it
    // is sent. Buttons and triggers must match exactly.
    if (hasSentState && r.buttons == lastButtons && r.l2 == lastL2 && r.r2 == lastR2 &&
        isClose(r.lx, lastLx) && isClose(r.ly, lastLy) && isClose(r.rx, lastRx) && isClose(r.ry, lastRy)) {
      return;
    }
    report(r);
  }

  // Sends one all-zero state unless the last one was all zero already.
  void releaseAll() {
    const bool allZero = lastButtons == 0 && lastL2 == 0 && lastR2 == 0 && lastLx == 0 && lastLy == 0 &&
                         lastRx == 0 && lastRy == 0;
    if (hasSentState && !allZero) report(Reading{});
    // Lets a chord after reconnecting count as a new press; lastL3R3At stays, so the interval
    // still applies.
    lastWasL3R3 = false;
  }

  void report(const Reading& r) {
    lastButtons = r.buttons;
    lastL2 = r.l2;
    lastR2 = r.r2;
    lastLx = r.lx;
    lastLy = r.ly;
    lastRx = r.rx;
    lastRy = r.ry;
    hasSentState = true;
    commands::emitEvent({{"event", "controller_state"},
                         {"buttons", r.buttons},
                         {"l2", r.l2},
                         {"r2", r.r2},
                         {"lx", r.lx},
                         {"ly", r.ly},
                         {"rx", r.rx},
                         {"ry", r.ry}});
  }
};

MacGamepadMonitor::MacGamepadMonitor(platform::GameControllers& controllers, platform::Clock& clock)
    : gamepadQueue(std::make_shared<platform::SerialQueue>("gamepad", clock)),
      controllers_(controllers),
      state_(std::make_shared<State>(controllers, gamepadQueue)) {}

MacGamepadMonitor::~MacGamepadMonitor() {
  // Observers go first, so that later notifications cannot post a refresh that starts the timer
  // again after it is stopped below.
  for (const auto id : observers_) controllers_.removeObserver(id);
  // Controllers may keep the queue; what they hand it later finds the monitor gone.
  gamepadQueue->sync([state = state_] { state->safetyTimer.reset(); });
}

void MacGamepadMonitor::start() {
  controllers_.setShouldMonitorBackgroundEvents(true);
  const std::weak_ptr<State> weak = state_;
  for (const auto notification :
       {platform::ControllerNotification::didConnect, platform::ControllerNotification::didDisconnect}) {
    // Each call adds another pair of observers, which is why start must run once.
    observers_.push_back(controllers_.addObserver(notification, [weak] {
      if (const auto state = weak.lock()) state->post(&State::refreshControllers);
    }));
  }
  // Posted after the observers are in place, so a controller that connects in between is not
  // missed.
  state_->post(&State::refreshControllers);
}

void MacGamepadMonitor::controllersChanged() { state_->post(&State::refreshControllers); }

bool MacGamepadMonitor::hasSafetyTimer() const {
  bool running = false;
  // Reads the timer on its own queue; capturing the local by reference works because sync waits
  // for the block to finish.
  gamepadQueue->sync([&] { running = state_->safetyTimer.has_value(); });
  return running;
}

}  // namespace devices
