/*
 * Sends bytes straight to the standard descriptors without stdio buffering; the stdout forms share
 * one helper that writes the whole block, while the stderr line makes a single attempt.
 */
#include "CorvelMacNative/shared/standard_streams.h"

#include <unistd.h>

#include <string>

#include "CorvelMacNative/platform/api/system/fd_write.h"
#include "CorvelMacNative/platform/api/text/utf8.h"

namespace shared {

void writeStderrLine(std::string_view text) {
  if (!platform::isValidUtf8(text)) return;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

bool writeAllToStdout(const void* bytes, std::size_t length) {
  return platform::writeAllToFd(STDOUT_FILENO, bytes, length);
}

bool writeAllToStdout(const void* head, std::size_t headLength, const void* body, std::size_t bodyLength) {
  return platform::writeAllToFd(STDOUT_FILENO, head, headLength, body, bodyLength);
}

bool writeStdoutLine(std::string_view text) {
  // The line feed is joined to the text so that both go out in one call; an empty text still
  // writes a bare line feed.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  return writeAllToStdout(line.data(), line.size());
}

}  // namespace shared
