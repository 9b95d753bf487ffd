#include "CorvelMacNative/daemon/commands/command_line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "CorvelMacNative/platform/api/text/utf8.h"
#include "common/video_region/region.h"

namespace commands {

using json = nlohmann::json;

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

namespace {

// The deepest nesting of arrays and objects in the text, counting brackets outside strings. For
// valid JSON this is the nesting of the value; text it misjudges fails to parse anyway.
int bracketDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

std::optional<CommandLine> parseCommandLine(std::string_view line) {
  const std::string text = replaceInvalidUtf8(line);
  // The depth is checked before parsing: the parser's own per-value callback would make it
  // rescan each container after every member, quadratic in a long list.
  if (bracketDepth(text) > kMaxCommandNesting) return std::nullopt;
  json object = json::parse(text, /*callback=*/nullptr, /*allow_exceptions=*/false);
  if (!object.is_object() || object.empty()) return std::nullopt;
  const auto cmd = object.find("cmd");
  if (cmd == object.end() || !cmd->is_string()) return std::nullopt;
  std::string name = cmd->get<std::string>();
  return CommandLine{std::move(name), std::move(object)};
}

void runCommandReader(int fd, platform::Queue& mainQueue, std::function<void(const CommandLine&)> dispatch,
                      std::function<void()> terminate) {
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
    if (count <= 0) break;
    std::string_view chunk(buffer, std::size_t(count));
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      if (!skipping) {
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

  video_region::removeVideoShmObjects();
  mainQueue.async(std::move(terminate));
}

}  // namespace commands
