// The discarding log sink.
#include "console_link/bridge/discard_core_log.h"

namespace bridge {

void discardCoreLog(uint32_t, const char*, void*) {}

}  // namespace bridge
