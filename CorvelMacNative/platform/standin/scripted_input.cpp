/*
 * Replays keyboard and drag input from a scene document at set points in a program's run.
 * parseScriptedInput checks the whole list and throws SceneError, naming the path of the bad
 * entry, before any step exists to run. ScriptedInput then sorts the steps by their command count
 * and, as commandsRan reports a growing total, sends those that have come due to the Application.
 */
#include "CorvelMacNative/platform/standin/scripted_input.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/event.h"
#include "CorvelMacNative/platform/standin/scene.h"

namespace platform {
namespace {

// A whole number from 0 to `max`; the fallback when absent.
std::uint64_t wholeNumber(const nlohmann::json& object, const char* key, double fallback, double max,
                          const std::string& path) {
  // The test is written as a negated whole so that NaN, which fails every comparison, is rejected
  // too. Checking before the cast matters, since converting a negative or too large double to an
  // integer is undefined.
  const double value = sceneNumber(object, key, fallback, path);
  if (!(value >= 0 && value <= max && value == std::floor(value))) {
    throw SceneError(path + "." + key + ": expected a whole number from 0 to " +
                     std::to_string(static_cast<std::uint64_t>(max)));
  }
  return static_cast<std::uint64_t>(value);
}

// The point itself is required, but a coordinate left out counts as 0: {"x": 5} gives (5, 0).
Point point(const nlohmann::json& object, const char* key, const std::string& path) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_object())
    throw SceneError(path + "." + key + ": expected {\"x\", \"y\"}");
  const std::string inner = path + "." + key;
  const Point p{sceneNumber(*found, "x", 0, inner), sceneNumber(*found, "y", 0, inner)};
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) throw SceneError(inner + ": expected finite numbers");
  return p;
}

}  // namespace

std::vector<ScriptedInputStep> parseScriptedInput(const nlohmann::json& document) {
  std::vector<ScriptedInputStep> steps;
  const auto list = document.find("scriptedInput");
  // An absent or null list means no input, while any other non-list is an error.
  if (list == document.end() || list->is_null()) return steps;
  if (!list->is_array()) throw SceneError("scriptedInput: expected a list");
  for (std::size_t index = 0; index < list->size(); ++index) {
    const nlohmann::json& entry = (*list)[index];
    const std::string path = "scriptedInput[" + std::to_string(index) + "]";
    if (!entry.is_object()) throw SceneError(path + ": expected an object");
    ScriptedInputStep step;
    // Counts up to 2^53 are exact in a JSON number.
    step.afterCommands = wholeNumber(entry, "afterCommands", 0, 9007199254740992.0, path);
    const bool isKey = entry.contains("keyDown");
    const bool isDrag = entry.contains("drag");
    // Equal flags mean both kinds or neither, so exactly one passes. This also guarantees that the
    // key looked up below exists, which operator[] on a const JSON object requires.
    if (isKey == isDrag) throw SceneError(path + ": expected either \"keyDown\" or \"drag\"");
    if (isKey) {
      const nlohmann::json& key = entry["keyDown"];
      const std::string inner = path + ".keyDown";
      if (!key.is_object()) throw SceneError(inner + ": expected an object");
      if (!key.contains("keyCode")) throw SceneError(inner + ".keyCode: missing");
      step.kind = ScriptedInputStep::Kind::keyDown;
      // The limit of 65535 makes the narrowing lossless.
      step.keyCode = static_cast<std::uint16_t>(wholeNumber(key, "keyCode", 0, 65535, inner));
      step.characters = sceneText(key, "characters", "", inner);
      step.modifiers = wholeNumber(key, "modifiers", 0, 4294967295.0, inner);
      step.otherApplication = sceneBool(key, "otherApplication", false, inner);
    } else {
      const nlohmann::json& drag = entry["drag"];
      const std::string inner = path + ".drag";
      if (!drag.is_object()) throw SceneError(inner + ": expected an object");
      step.kind = ScriptedInputStep::Kind::drag;
      step.from = point(drag, "from", inner);
      step.to = point(drag, "to", inner);
      step.steps = static_cast<int>(wholeNumber(drag, "steps", 4, 10000, inner));
      // wholeNumber accepts 0, so a drag without steps has to be refused here.
      if (step.steps < 1) throw SceneError(inner + ".steps: expected at least 1");
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

ScriptedInput::ScriptedInput(Application& application, std::vector<ScriptedInputStep> steps)
    : application_(application), steps_(std::move(steps)) {
  // Stable, so steps due at the same count keep their order in the scene file. commandsRan depends
  // on this sorting, as it stops at the first step not yet due.
  std::stable_sort(steps_.begin(), steps_.end(), [](const ScriptedInputStep& a, const ScriptedInputStep& b) {
    return a.afterCommands < b.afterCommands;
  });
}

// Takes the running total, not an increment. With steps due at 0, 3 and 5, a call with 3 sends the
// first two and a later call with 4 sends nothing. Counts may be skipped: a jump from 3 to 9 still
// sends the step due at 5.
void ScriptedInput::commandsRan(std::uint64_t commandsRun) {
  // The position moves before sending, so a step is sent once even if sending leads back here.
  while (next_ < steps_.size() && steps_[next_].afterCommands <= commandsRun) {
    // The reference stays valid during sending because steps_ is not changed after construction.
    const ScriptedInputStep& step = steps_[next_++];
    send(step);
  }
}

void ScriptedInput::send(const ScriptedInputStep& step) {
  if (step.kind == ScriptedInputStep::Kind::drag) {
    // The Application produces the drag's events itself, so no Event is built for this kind.
    application_.drag(step.from, step.to, step.steps);
    return;
  }
  Event event = Event::key(EventType::keyDown, step.keyCode, step.characters, step.modifiers);
  // The same key event goes by one of two routes, depending on whether the scene says another
  // application receives it.
  if (step.otherApplication) {
    application_.sendEventToOtherApplication(event);
  } else {
    application_.sendEvent(std::move(event));
  }
}

}  // namespace platform
