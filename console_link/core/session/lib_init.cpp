// Process-wide start of the core.
#include "console_link/core/session/lib_init.h"

#include <jerasure/galois.h>

#include <cerrno>

#include "console_link/core/internet/holepunch_session.h"

namespace core {

ErrorCode lib_init() {
  // Forward error correction works on GF(2^8).
  const int result = galois_init_default_field(8);
  if (result != 0) return result == ENOMEM ? ErrorCode::Memory : ErrorCode::Unknown;
  // The internet path's process-wide state.
  return holepunch_global_init();
}

}  // namespace core
