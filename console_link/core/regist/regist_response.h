// The console's decrypted registration answer: header lines that carry its MAC, nickname, keys and
// access-point data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/registered_host.h"

namespace core {

// Parses the lines of buf (length bytes, parsed in place) into *host for the target (PS5 key
// names above 999999, PS4 names otherwise). Values are never logged, only the names of the
// fields found. InvalidResponse when the regist key, the RP key or the MAC is missing or invalid;
// the parser's failure when the text is not header lines.
ErrorCode regist_parse_response(RegisteredHost* host, int32_t target, char* buf, size_t length,
                                const Log* log);

}  // namespace core
