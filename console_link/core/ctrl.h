// The control channel of a session. Its messages, queue and thread are added with the control
// channel itself; until then the record holds what session_init and session_fini need.
#pragma once

#include "console_link/core/error_code.h"

namespace core {

struct Session;

struct Ctrl {
  Session* session;
};

ErrorCode ctrl_init(Ctrl* ctrl, Session* session);
void ctrl_fini(Ctrl* ctrl);

}  // namespace core
