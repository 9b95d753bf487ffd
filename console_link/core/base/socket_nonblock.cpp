// O_NONBLOCK on a descriptor.
#include "console_link/core/base/socket_nonblock.h"

#include <fcntl.h>

namespace core {

ErrorCode socket_set_nonblock(int socket, bool enable) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return ErrorCode::Unknown;
  // F_SETFL replaces the settable status flags together, so the ones read above are written back
  // with just this bit changed.
  const int wanted = enable ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (fcntl(socket, F_SETFL, wanted) < 0) return ErrorCode::Unknown;
  return ErrorCode::Success;
}

}  // namespace core
