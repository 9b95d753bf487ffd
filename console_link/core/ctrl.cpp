/*
 * Links a control record to its session and clears that link again.
 */
#include "console_link/core/ctrl.h"

namespace core {

ErrorCode ctrl_init(Ctrl* ctrl, Session* session) {
  ctrl->session = session;
  return ErrorCode::Success;
}

void ctrl_fini(Ctrl* ctrl) { ctrl->session = nullptr; }

}  // namespace core
