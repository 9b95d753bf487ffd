/*
 * Plays a scene's "gamepads" list against a controller model as a series of delayed steps. The
 * first observer added starts the timeline, which reads each entry into a ScenePad and checks it
 * whole before queueing anything for it. A pad then gets a connect step, a step for each state
 * and, if asked for, a disconnect step, all sharing one slot that holds the connected controller.
 * An entry that throws SceneError while being read is skipped, and the entries after it still
 * play.
 */
#include "CorvelMacNative/platform/standin/game_controllers_scene.h"

#include <array>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/standin/scene.h"

namespace platform {

namespace {

using json = nlohmann::json;
using Values = ExtendedGamepadValues;

constexpr std::array<std::pair<std::string_view, bool Values::*>, 11> kButtons{{
    {"buttonA", &Values::buttonA},
    {"buttonB", &Values::buttonB},
    {"buttonX", &Values::buttonX},
    {"buttonY", &Values::buttonY},
    {"dpadLeft", &Values::dpadLeft},
    {"dpadRight", &Values::dpadRight},
    {"dpadUp", &Values::dpadUp},
    {"dpadDown", &Values::dpadDown},
    {"leftShoulder", &Values::leftShoulder},
    {"rightShoulder", &Values::rightShoulder},
    {"buttonMenu", &Values::buttonMenu},
}};

// These fields are optional: an empty one means the controller has no such button, which differs
// from a button that is there but not pressed.
constexpr std::array<std::pair<std::string_view, std::optional<bool> Values::*>, 5> kOptionalButtons{{
    {"buttonOptions", &Values::buttonOptions},
    {"buttonHome", &Values::buttonHome},
    {"leftThumbstickButton", &Values::leftThumbstickButton},
    {"rightThumbstickButton", &Values::rightThumbstickButton},
    {"touchpadButton", &Values::touchpadButton},
}};

// The longest delay accepted: 24 hours in milliseconds.
constexpr double kMaxDelayMs = 86400000.0;
const std::string kPath = "gamepads";

struct SceneState {
  Duration after{};
  Values values;
};

struct ScenePad {
  GamepadKind kind = GamepadKind::other;
  bool hasProfile = true;
  // The values with nothing touched and the lacked buttons emptied; each state starts from a copy
  // of them.
  Values resting;
  Duration connectAfter{};
  // Empty means the controller stays connected, while zero means a disconnect without delay.
  std::optional<Duration> disconnectAfter;
  std::vector<SceneState> states;
};

Duration delayOf(const json& object, const char* key, double fallback) {
  const double ms = sceneNumber(object, key, fallback, kPath);
  // Written as a negated range check so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(ms >= 0 && ms <= kMaxDelayMs)) throw SceneError(kPath + "." + key + ": out of range");
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

std::vector<std::string> names(const json& object, const char* key) {
  std::vector<std::string> result;
  const auto found = object.find(key);
  // A missing or null list counts as empty; a value of another type is an error.
  if (found == object.end() || found->is_null()) return result;
  if (!found->is_array()) throw SceneError(kPath + "." + key + ": expected a list of names");
  for (const json& name : *found) {
    if (!name.is_string()) throw SceneError(kPath + "." + key + ": expected a list of names");
    result.push_back(name.get<std::string>());
  }
  return result;
}

float number(const json& object, const char* key, double low, double high) {
  const double value = sceneNumber(object, key, 0, kPath);
  if (!(value >= low && value <= high)) throw SceneError(kPath + "." + key + ": out of range");
  return static_cast<float>(value);
}

void readStick(const json& state, const char* key, float& x, float& y) {
  const auto found = state.find(key);
  // A stick left out keeps x and y as the caller set them, which in readState() are the resting
  // values.
  if (found == state.end() || found->is_null()) return;
  if (!found->is_object()) throw SceneError(kPath + "." + key + ": expected {\"x\", \"y\"}");
  x = number(*found, "x", -1, 1);
  y = number(*found, "y", -1, 1);
}

Values readState(const json& state, const Values& resting) {
  if (!state.is_object()) throw SceneError(kPath + ".states: expected objects");
  // Starting from the resting values and not from the previous state makes each state whole: a
  // button pressed in one state goes back to its resting value in the next unless it is named
  // again.
  Values values = resting;
  for (const std::string& name : names(state, "pressed")) {
    bool known = false;
    for (const auto& [button, field] : kButtons) {
      if (button == name) values.*field = known = true;
    }
    for (const auto& [button, field] : kOptionalButtons) {
      // The test on the field asks whether the button exists, not whether it is pressed. With
      // "buttonHome" in both "lacks" and "pressed", the field is empty, known stays false and the
      // whole entry is refused.
      if (button == name && values.*field) values.*field = known = true;
    }
    if (!known) throw SceneError(kPath + ".pressed: no such button: " + name);
  }
  readStick(state, "leftThumbstick", values.leftThumbstickX, values.leftThumbstickY);
  readStick(state, "rightThumbstick", values.rightThumbstickX, values.rightThumbstickY);
  values.leftTrigger = number(state, "leftTrigger", 0, 1);
  values.rightTrigger = number(state, "rightTrigger", 0, 1);
  return values;
}

ScenePad readPad(const json& entry) {
  if (!entry.is_object()) throw SceneError(kPath + ": expected objects");
  ScenePad pad;
  const std::string kind = sceneText(entry, "kind", "other", kPath);
  if (kind == "dualSense") {
    pad.kind = GamepadKind::dualSense;
  } else if (kind == "dualShock") {
    pad.kind = GamepadKind::dualShock;
  } else if (kind != "other") {
    throw SceneError(kPath + ".kind: expected dualSense, dualShock or other");
  }
  pad.hasProfile = sceneBool(entry, "extendedGamepad", true, kPath);
  pad.resting = restingValues(pad.kind);
  // The lacked buttons are emptied before the states are read, because readState() copies
  // pad.resting.
  for (const std::string& name : names(entry, "lacks")) {
    bool known = false;
    for (const auto& [button, field] : kOptionalButtons) {
      if (button == name) pad.resting.*field = std::nullopt, known = true;
    }
    if (!known) throw SceneError(kPath + ".lacks: no such optional button: " + name);
  }
  pad.connectAfter = delayOf(entry, "connectAfterMs", 0);
  // The key is looked for first because delayOf() is given 0 as its fallback, which would turn an
  // absent key into an immediate disconnect.
  if (entry.contains("disconnectAfterMs") && !entry["disconnectAfterMs"].is_null()) {
    pad.disconnectAfter = delayOf(entry, "disconnectAfterMs", 0);
  }
  const auto states = entry.find("states");
  if (states != entry.end() && !states->is_null()) {
    if (!states->is_array()) throw SceneError(kPath + ".states: expected a list");
    for (const json& state : *states) {
      pad.states.push_back({delayOf(state, "afterMs", 0), readState(state, pad.resting)});
    }
  }
  return pad;
}

}  // namespace

SceneGameControllers::SceneGameControllers(nlohmann::json gamepads, Queue& queue)
    : gamepads_(std::move(gamepads)), queue_(queue) {}

GameControllers::ObserverId SceneGameControllers::addObserver(ControllerNotification notification,
                                                              std::function<void()> callback) {
  const ObserverId id = model_.addObserver(notification, std::move(callback));
  // The observer is registered before the timeline starts, so it is in place when a connect step
  // without delay runs. Observers added later do not start the timeline again.
  std::call_once(started_, [this] { startTimeline(); });
  return id;
}

void SceneGameControllers::startTimeline() {
  if (!gamepads_.is_array()) return;
  for (const json& entry : gamepads_) {
    ScenePad pad;
    try {
      pad = readPad(entry);
    } catch (const SceneError&) {
      continue;
    }
    // The connected controller, shared by the pad's steps, which all run on the queue.
    auto connected = std::make_shared<std::shared_ptr<ModelGameController>>();
    // The connect and disconnect steps use `this`, so this object has to outlive the steps still
    // on the queue.
    queue_.asyncAfter(pad.connectAfter, [this, connected, kind = pad.kind, hasProfile = pad.hasProfile,
                                         resting = pad.resting] {
      *connected = model_.connect(kind, hasProfile ? std::optional<Values>(resting) : std::nullopt);
    });
    for (const SceneState& state : pad.states) {
      // Delays count from the start of the timeline, not from the connection: with connectAfterMs
      // 500, a state at 100 finds the slot empty and changes nothing.
      queue_.asyncAfter(state.after, [connected, values = state.values] {
        if (*connected) (*connected)->setValues(values);
      });
    }
    if (pad.disconnectAfter) {
      queue_.asyncAfter(*pad.disconnectAfter, [this, connected] {
        if (*connected) model_.disconnect(*connected);
        // Emptying the shared slot makes states due after the disconnect do nothing.
        connected->reset();
      });
    }
  }
}

}  // namespace platform
