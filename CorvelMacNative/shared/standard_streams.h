// Plain writes to the process's standard streams, used by the command-line modes.
#pragma once

#include <cstddef>
#include <string_view>

namespace shared {

// One line on standard error: the text and a line feed in a single write. Text that is not
// valid UTF-8 writes nothing. Failures are not reported.
void writeStderrLine(std::string_view text);

// Writes the whole block to file descriptor 1, retrying after EINTR. False when standard output
// is closed or fails (with SIGPIPE ignored; otherwise that signal ends the process first).
bool writeAllToStdout(const void* bytes, std::size_t length);
// The same for a header and the block that follows it, written as one without joining them first.
bool writeAllToStdout(const void* head, std::size_t headLength, const void* body, std::size_t bodyLength);

// One line on standard output (the text and a line feed) through writeAllToStdout; for the
// command-line modes' JSON results. Takes no lock.
bool writeStdoutLine(std::string_view text);

}  // namespace shared
