// The non-blocking switch for sockets, used before every connect that must be cancellable.
#pragma once

#include "console_link/core/base/error_code.h"

namespace core {

// Sets (enable true) or clears O_NONBLOCK on the descriptor; Unknown when reading or writing
// its status flags fails.
ErrorCode socket_set_nonblock(int socket, bool enable);

}  // namespace core
