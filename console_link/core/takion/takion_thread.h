// The takion thread: the handshake, then the receive loop until a receive fails or the connection
// is stopped. Started by takion_connect.
#pragma once

namespace core {

// arg is the Takion; the result is always null.
void* takion_thread(void* arg);

}  // namespace core
