// Hex dumps of texts and datagrams that may carry the session request's "RP-Registkey" header.
// The header's value is left out of the dump, so the regist key never reaches a log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/log.h"

namespace core {

// log_hexdump of the data with the value of every "RP-Registkey:" line (key matched without
// regard to case) left out: the bytes after the colon and its blank up to the line end.
void log_hexdump_without_registkey(const Log* log, uint32_t level, const uint8_t* data, size_t length);

}  // namespace core
