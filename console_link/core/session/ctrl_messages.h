// The control thread's handling of the console's messages (inside the control channel only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/session/ctrl.h"

namespace core {

// Handles one decrypted message; called by the control thread with the Ctrl mutex held, which
// is released around every callback and every send.
void ctrl_message_received(Ctrl* ctrl, uint16_t type, uint8_t* payload, size_t payload_size);

// Calls the session's content-blocked callback (when set) without the Ctrl mutex; called with it.
void ctrl_report_content_blocked(Ctrl* ctrl, bool blocked);

}  // namespace core
