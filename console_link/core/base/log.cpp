// Log lines: formatting, the default printer and the hex dump.
#include "console_link/core/base/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace core {
namespace {

constexpr size_t kStackLineSize = 256;

// A null log has no mask, so every level passes.
bool level_enabled(const Log* log, uint32_t level) {
  return log == nullptr || (log->level_mask & level) != 0;
}

void emit(const Log* log, uint32_t level, const char* text) {
  if (log == nullptr) {
    log_default_print(level, text, nullptr);
  } else if (log->callback == nullptr) {
    log_default_print(level, text, log->user);
  } else {
    log->callback(level, text, log->user);
  }
}

// Writes all iovecs to standard output; one system call unless the kernel takes less.
void write_all(iovec* iov, int count) {
  // Advances through the caller's array and changes it. If 6 bytes of "[I] ", "hello" and the
  // newline are taken, the first entry is passed, 2 bytes remain, and the second restarts at
  // "llo".
  while (count > 0) {
    ssize_t written = writev(STDOUT_FILENO, iov, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard output is gone; the line is lost
    }
    auto left = static_cast<size_t>(written);
    // With >=, entries of length 0 are passed too, so an empty text cannot stall the loop.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

}  // namespace

void log_init(Log* log, uint32_t level_mask, LogCallback callback, void* user) {
  log->level_mask = level_mask;
  log->callback = callback;
  log->user = user;
}

void log_printf(const Log* log, uint32_t level, const char* format, ...) {
  if (!level_enabled(log, level)) return;

  char stack_buf[kStackLineSize];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args; a second pass over the same arguments needs its own copy.
  va_copy(again, args);
  const int length = vsnprintf(stack_buf, sizeof stack_buf, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }

  char* heap_buf = nullptr;
  const char* text = stack_buf;
  // vsnprintf returns the full length without the NUL, even when it cut the text. 255 characters
  // still fit the stack buffer; 256 need a heap buffer of 257.
  if (static_cast<size_t>(length) >= kStackLineSize) {
    const size_t size = static_cast<size_t>(length) + 1;
    heap_buf = static_cast<char*>(malloc(size));
    if (heap_buf == nullptr || vsnprintf(heap_buf, size, format, again) < 0) {
      va_end(again);
      free(heap_buf);
      return;
    }
    text = heap_buf;
  }
  va_end(again);

  emit(log, level, text);
  // Null when the stack buffer was enough, which free ignores. The text dies here, so a callback
  // must copy what it wants to keep.
  free(heap_buf);
}

void log_default_print(uint32_t level, const char* text, void*) {
  // Stays '?' without colour for a value that is not exactly one known level, such as a
  // combination of bits.
  char letter = '?';
  const char* colour = nullptr;
  switch (level) {
    case kLogError:
      letter = 'E';
      colour = "31";
      break;
    case kLogWarning:
      letter = 'W';
      colour = "33";
      break;
    case kLogInfo:
      letter = 'I';
      break;
    case kLogVerbose:
      letter = 'V';
      break;
    case kLogDebug:
      letter = 'D';
      colour = "34";
      break;
    default:
      break;
  }

  // Longest prefix: "\033[38;5;31m[E] \033[0m" (18 bytes).
  char prefix[32];
  const int prefix_length = colour != nullptr
                                ? snprintf(prefix, sizeof prefix, "\033[38;5;%sm[%c] \033[0m", colour, letter)
                                : snprintf(prefix, sizeof prefix, "[%c] ", letter);
  if (prefix_length < 0) return;

  // Prefix, text and newline in one write, so lines of different threads never interleave.
  char newline = '\n';
  // The cast only satisfies iov_base, as writev does not modify the text. A null text has length 0
  // and prints as prefix and newline.
  iovec iov[3] = {
      {prefix, static_cast<size_t>(prefix_length)},
      {const_cast<char*>(text), text != nullptr ? strlen(text) : 0},
      {&newline, 1},
  };
  write_all(iov, 3);
}

void log_hexdump(const Log* log, uint32_t level, const uint8_t* data, size_t length) {
  // log_printf tests the mask for each line as well; testing here avoids building rows that would
  // be dropped.
  if (!level_enabled(log, level)) return;

  static constexpr char kDigits[] = "0123456789abcdef";
  log_printf(log, level, "offset 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f  0123456789abcdef");
  for (size_t offset = 0; offset < length; offset += 16) {
    char hex[16 * 3 + 1];
    char chars[16 + 1];
    for (size_t i = 0; i < 16; ++i) {
      // offset is below length inside the loop, so the subtraction cannot wrap. With 20 bytes, the
      // row at offset 16 has 4 left, and its other 12 cells become blanks that keep the character
      // column aligned.
      if (i < length - offset) {
        const uint8_t byte = data[offset + i];
        // High half first: 0x4a becomes "4a", with 'J' in the character column.
        hex[i * 3] = kDigits[byte >> 4];
        hex[i * 3 + 1] = kDigits[byte & 0x0f];
        hex[i * 3 + 2] = ' ';
        chars[i] = byte >= 33 && byte <= 126 ? static_cast<char>(byte) : '.';
      } else {
        hex[i * 3] = hex[i * 3 + 1] = hex[i * 3 + 2] = ' ';
        chars[i] = ' ';
      }
    }
    hex[16 * 3] = '\0';
    chars[16] = '\0';
    log_printf(log, level, "%6zx %s%s", offset, hex, chars);
  }
}

}  // namespace core
