// The client's own IPv4 address on its local network, for the LOCAL candidate of a connection
// offer.
#pragma once

#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/internet/session_message.h"

namespace core {

// Writes the first IPv4 address of an interface that is up and running and not the loopback,
// in the system's listing order, into the candidate's address. On failure the address stays as
// it was and the reason is logged through the session's log.
void get_client_addr_local(HolepunchSession* session, Candidate* candidate);

}  // namespace core
