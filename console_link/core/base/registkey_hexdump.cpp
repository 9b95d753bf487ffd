// Hex dumps with the regist key left out.
#include "console_link/core/base/registkey_hexdump.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace core {
namespace {

constexpr char kRegistkeyKey[] = "RP-Registkey:";
// Without the terminating NUL, which never occurs in the data as part of the header.
constexpr size_t kRegistkeyKeySize = sizeof kRegistkeyKey - 1;

bool line_end(uint8_t byte) { return byte == '\r' || byte == '\n'; }

}  // namespace

void log_hexdump_without_registkey(const Log* log, uint32_t level, const uint8_t* data, size_t length) {
  if (log != nullptr && (log->level_mask & level) == 0) return;
  // Each step writes at most as many bytes as it reads, so length bytes are enough. An empty input
  // asks for 1 byte, since malloc(0) may return null and would look like a failure.
  auto* copy = static_cast<uint8_t*>(malloc(length > 0 ? length : 1));
  if (copy == nullptr) return;  // no dump rather than one with the key
  size_t out = 0;
  size_t i = 0;
  while (i < length) {
    // The length test comes first: the data has no terminator to stop the comparison at its end.
    if (length - i >= kRegistkeyKeySize &&
        strncasecmp(reinterpret_cast<const char*>(data + i), kRegistkeyKey, kRegistkeyKeySize) == 0) {
      std::memcpy(copy + out, data + i, kRegistkeyKeySize);
      out += kRegistkeyKeySize;
      i += kRegistkeyKeySize;
      if (i < length && data[i] == ' ') copy[out++] = data[i++];
      while (i < length && !line_end(data[i])) i++;
      // The line end is still unread, so the next round copies it and the dump keeps its line
      // breaks.
      continue;
    }
    copy[out++] = data[i++];
  }
  log_hexdump(log, level, copy, out);
  free(copy);
}

}  // namespace core
