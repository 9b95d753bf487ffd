// The connection offer of a hole punching: a pair of UDP sockets (IPv4 and IPv6 on one local
// port) and the OFFER listing the addresses at which the console may reach them: the client's
// address on its own network, the external address that the gateway or STUN reports and, when
// the NAT changes ports, a series of guessed external ports.
#pragma once

#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/internet/holepunch_session.h"

namespace core {

inline constexpr int32_t kSequentialGuesses = 8;
inline constexpr uint8_t kOfferNatType = 2;

// Gateway status values the offer knows (set by the session's creator).
inline constexpr int32_t kGatewayStatusInterfaces = 1;
inline constexpr int32_t kGatewayStatusUse = 2;
inline constexpr int32_t kGatewayStatusInterfacesToo = 4;

// Prepares the sockets and leaves the OFFER and the two pending local candidates (LOCAL and the
// list's first) in the session; the first call's port is the control port, later ones the data
// port. An earlier offer not punched yet is replaced, its sockets closed. Success; Unknown when a socket
// cannot be prepared or no external address is known; Memory. A failure leaves no pending offer and no open
// socket of this offer.
ErrorCode holepunch_session_create_offer(HolepunchSession* session);

}  // namespace core
