// The core's log: a caller-owned record with a level mask and a callback, a default printer to
// standard output and a hex dump.
//
// Every core object logs through a Log it was given. A null Log still logs: its lines go to
// log_default_print. log_printf only reads the record, so one Log may serve several threads at
// once (its callback must then be safe to call concurrently).
#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

// Levels: one bit each. A line carries one level; a mask is any combination.
enum LogLevel : uint32_t {
  kLogError = 1,
  kLogWarning = 2,
  kLogInfo = 4,
  kLogVerbose = 8,
  kLogDebug = 16,
  kLogAll = 31,
};

// Receives one line: its level, the text without a trailing newline (valid only during the
// call) and the Log's user pointer.
using LogCallback = void (*)(uint32_t level, const char* text, void* user);

struct Log {
  uint32_t level_mask;   // LogLevel bits that are emitted
  LogCallback callback;  // null: log_default_print
  void* user;
};

// Fills the three fields; nothing else.
void log_init(Log* log, uint32_t level_mask, LogCallback callback, void* user);

// Formats one line and hands it to the Log's callback (or the default printer). A line whose
// level is masked off costs only the mask test; lines shorter than 256 bytes need no allocation.
// A line that cannot be formatted or allocated is dropped.
void log_printf(const Log* log, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The default LogCallback: writes "[L] text\n" to standard output in one write, the bracketed
// prefix coloured for errors (31), warnings (33) and debug lines (34). user is ignored.
void log_default_print(uint32_t level, const char* text, void* user);

// Logs data as a table: a header line, then one line per 16 bytes with the offset, the bytes in
// hexadecimal and as characters (33..126 as themselves, "." otherwise).
void log_hexdump(const Log* log, uint32_t level, const uint8_t* data, size_t length);

}  // namespace core
