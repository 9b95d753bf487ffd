// The daemon's standard-input reader: one JSON object per line, {"cmd": name, ...arguments}.
// Lines are read on the reader's own thread, parsed there and handed to the main queue in
// reading order; malformed lines are dropped without a word.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/platform/api/runloop/queue.h"

namespace commands {

struct CommandLine {
  std::string name;
  nlohmann::json object;  // the whole line, "cmd" included
};

// Longest line kept; a longer one is skipped up to its line feed.
constexpr std::size_t kMaxCommandLineBytes = std::size_t(64) << 20;

// Deepest nesting of arrays and objects kept, the line's own object counting as 1. Commands
// nest a few levels; a deeper line is dropped, since copying or walking such a value recurses
// once per level and would exhaust the stack.
constexpr int kMaxCommandNesting = 64;

// Invalid UTF-8 sequences each become U+FFFD.
std::string replaceInvalidUtf8(std::string_view bytes);

// A line without its terminator: the command when it is a JSON object with a string "cmd",
// nested no deeper than kMaxCommandNesting.
std::optional<CommandLine> parseCommandLine(std::string_view line);

// Reads `fd` until its end. Each command is submitted to `mainQueue` as one work item that calls
// `dispatch`; at the end of input the region name and the wake socket path are removed on the
// calling thread and `terminate` is submitted to `mainQueue`. Returns after that.
void runCommandReader(int fd, platform::Queue& mainQueue, std::function<void(const CommandLine&)> dispatch,
                      std::function<void()> terminate);

}  // namespace commands
