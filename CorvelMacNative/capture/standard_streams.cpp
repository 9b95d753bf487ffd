#include "CorvelMacNative/capture/standard_streams.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "CorvelMacNative/platform/utf8.h"

void writeStderrLine(std::string_view text) {
    if (!platform::isValidUtf8(text)) return;
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

bool writeAllToStdout(const void* bytes, std::size_t length) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    std::size_t remaining = length;
    while (remaining > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, next, remaining);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        next += written;
        remaining -= static_cast<std::size_t>(written);
    }
    return true;
}

bool writeStdoutLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    return writeAllToStdout(line.data(), line.size());
}
