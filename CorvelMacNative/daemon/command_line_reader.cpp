/*
 * Reads newline-separated JSON commands from a descriptor and passes them to the main queue.
 * runCommandReader collects bytes into lines, parseCommandLine repairs the text and checks its
 * shape, and a valid command becomes one queued call of the dispatch function. When input ends,
 * the shared memory objects are removed before termination is queued, behind the commands already
 * submitted.
 */
#include "CorvelMacNative/daemon/command_line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "CorvelMacNative/capture/corvel_video_shm_region.h"
#include "CorvelMacNative/platform/text/utf8.h"

namespace shell {

using json = nlohmann::json;

// A positive length is a valid sequence to copy; otherwise its negation is the number of bytes
// that one replacement character stands for. The loop relies on a nonzero length to advance.
std::string replaceInvalidUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const int length = platform::utf8SequenceLength(bytes);
    if (length > 0) {
      text.append(bytes.substr(0, std::size_t(length)));
      bytes.remove_prefix(std::size_t(length));
    } else {
      text.append("\xEF\xBF\xBD");
      bytes.remove_prefix(std::size_t(-length));
    }
  }
  return text;
}

std::optional<CommandLine> parseCommandLine(std::string_view line) {
  // The parser itself does not recurse; a value nested too deep is discarded as it is read
  // (so it costs no memory) and the whole line is dropped afterwards.
  bool tooDeep = false;
  const auto limitNesting = [&tooDeep](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // The outermost container arrives with depth 0, so exactly kMaxCommandNesting levels are
    // accepted.
    if (opens && depth >= kMaxCommandNesting) tooDeep = true;
    return !tooDeep;
  };
  // With exceptions off, a syntax error gives a discarded value, which fails the object test
  // below.
  json object = json::parse(replaceInvalidUtf8(line), limitNesting, /*allow_exceptions=*/false);
  if (tooDeep || !object.is_object() || object.empty()) return std::nullopt;
  const auto cmd = object.find("cmd");
  if (cmd == object.end() || !cmd->is_string()) return std::nullopt;
  std::string name = cmd->get<std::string>();
  return CommandLine{std::move(name), std::move(object)};
}

void runCommandReader(int fd, platform::Queue& mainQueue, std::function<void(const CommandLine&)> dispatch,
                      std::function<void()> terminate) {
  // Queued items share ownership of the function, so it stays alive for those that run after the
  // reader has returned.
  auto sharedDispatch = std::make_shared<std::function<void(const CommandLine&)>>(std::move(dispatch));
  auto submit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto command = parseCommandLine(line);
    if (!command) return;
    mainQueue.async([sharedDispatch, command = std::move(*command)] { (*sharedDispatch)(command); });
  };

  std::string pending;
  bool skipping = false;  // inside a line that grew past the limit
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // A read error other than an interruption ends the loop just as end of input does.
    if (count <= 0) break;
    std::string_view chunk(buffer, std::size_t(count));
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      if (!skipping) {
        // Tested before appending, so the buffer does not grow past the limit, even for a line
        // spread over many reads.
        if (pending.size() + piece.size() > kMaxCommandLineBytes) {
          pending.clear();
          skipping = true;
        } else {
          pending.append(piece);
        }
      }
      if (newline == std::string_view::npos) break;
      if (!skipping) submit(pending);
      pending.clear();
      skipping = false;
      chunk.remove_prefix(newline + 1);
    }
  }
  // A last line without a line feed still counts.
  if (!skipping && !pending.empty()) submit(pending);

  capture::removeVideoShmObjects();
  mainQueue.async(std::move(terminate));
}

}  // namespace shell
