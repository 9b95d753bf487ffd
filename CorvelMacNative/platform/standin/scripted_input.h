// Input that the scene file scripts for one run of the program: key-downs and mouse drags in
// screen points, each sent once the program has run a given number of host commands, so that a
// test driving the program through its standard input needs no timing.
//
//   "scriptedInput": [
//     {"afterCommands": 5, "drag": {"from": {"x": 200, "y": 150}, "to": {"x": 200, "y": 450},
//                                   "steps": 4}},
//     {"afterCommands": 5, "keyDown": {"keyCode": 53, "characters": "\u001b", "modifiers": 0,
//                                      "otherApplication": false}}
//   ]
//
// A drag is a mouse-down at "from", "steps" drag events along the straight line to "to" (at
// least 1, 4 when absent) and a mouse-up there; it goes to the window under "from" as the user's
// pointer would. A key-down goes to this application (its local monitors, then its key window),
// or with "otherApplication" to the application that has the keyboard, where only global
// monitors see it. Steps due at the same count are sent in the order written; "afterCommands" 0
// sends once the program has launched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/drawing/geometry.h"

namespace platform {

class Application;

struct ScriptedInputStep {
  enum class Kind { keyDown, drag };

  std::uint64_t afterCommands = 0;
  Kind kind = Kind::keyDown;
  // Key-down.
  std::uint16_t keyCode = 0;
  std::string characters;
  std::uint64_t modifiers = 0;
  bool otherApplication = false;
  // Drag.
  Point from;
  Point to;
  int steps = 4;
};

// The steps of the scene document's "scriptedInput", in the order written; none when absent.
// A malformed entry throws SceneError naming it ("scriptedInput[2].keyDown.keyCode: ...").
std::vector<ScriptedInputStep> parseScriptedInput(const nlohmann::json& document);

class ScriptedInput final : public PacedInput {
 public:
  ScriptedInput(Application& application, std::vector<ScriptedInputStep> steps);

  // The program has run `commandsRun` host commands: sends every step due by then that has not
  // been sent, in order. Main thread.
  void commandsRan(std::uint64_t commandsRun) override;
  bool isFinished() const { return next_ == steps_.size(); }

 private:
  void send(const ScriptedInputStep& step);

  Application& application_;
  std::vector<ScriptedInputStep> steps_;  // by due count, then as written
  std::size_t next_ = 0;
};

}  // namespace platform
