// Test support: the host events a gamepad run writes, and the "controller_state" and
// "controller_l3_r3" objects to compare them with.
#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/tests/stdout_capture.h"

namespace gamepad_test {

using Events = std::vector<nlohmann::json>;

inline nlohmann::json state(std::uint32_t buttons, int l2 = 0, int r2 = 0, int lx = 0, int ly = 0, int rx = 0,
                            int ry = 0) {
  return {{"event", "controller_state"},
          {"buttons", buttons},
          {"l2", l2},
          {"r2", r2},
          {"lx", lx},
          {"ly", ly},
          {"rx", rx},
          {"ry", ry}};
}

inline nlohmann::json chord() { return {{"event", "controller_l3_r3"}}; }

// The event lines written to standard output while `action` runs.
inline Events eventsOf(const std::function<void()>& action) {
  StdoutCapture capture;
  action();
  std::istringstream lines(capture.take());
  Events events;
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

}  // namespace gamepad_test
