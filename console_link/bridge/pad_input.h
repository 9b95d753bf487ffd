#pragma once
// The host's pad state (`PadInput`) as the core's controller record, with the host's button
// numbering mapped onto the core's.

#include "console_link/core/stream/controller_state.h"
#include "console_link/include/console_link.h"

namespace bridge {

// The core's button bits for host bits 0 to 15; host bits 16 to 31 are dropped.
uint32_t remapPadButtons(uint32_t hostButtons);

// The idle controller state with the pad's buttons, triggers and sticks.
core::ControllerState controllerStateFromPad(const PadInput& pad);

}  // namespace bridge
