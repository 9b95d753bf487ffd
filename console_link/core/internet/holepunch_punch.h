// The hole-punching exchange: opens the control or the data connection to the console through
// the NATs on both sides, trading session messages through the web service (the console's OFFER
// and the client's acknowledgement, the client's OFFER and the console's acknowledgement, the
// two ACCEPTs) with the candidate probing between them.
#pragma once

#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/internet/session_message.h"

namespace core {

// Runs one exchange after holepunch_session_create_offer of the same port type. On success the
// connected socket is the session's control or data socket, the console address (and for the
// control connection its port) is set, and the port type's OFFER_RECEIVED and ESTABLISHED bits
// are on. Unknown when a precondition is missing (the control connection needs customData1, the
// data connection the control connection, both a pending offer); InvalidData for an OFFER
// without a connection request; Canceled when canceled or terminated by the console; Timeout
// when a wait ran out; otherwise the failing step's code. The pending offer is gone afterwards.
ErrorCode holepunch_session_punch_holes(HolepunchSession* session, HolepunchPortType type);

// Sends the full-form ACCEPT with the selected candidate as its only candidate.
ErrorCode send_accept(HolepunchSession* session, uint16_t req_id, const Candidate* selected);

}  // namespace core
