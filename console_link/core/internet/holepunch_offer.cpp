/*
 * Builds a connection offer in one pass over the session: it drops what an unsent offer left,
 * opens the socket pair, finds the local and external addresses and turns them into a candidate
 * list. The external address comes from the gateway if it maps the port and tells its address,
 * otherwise from STUN over the same IPv4 socket. The port that STUN saw decides which guesses lead
 * the list. Sockets, ports and mapping flags change in the session along the way, while the
 * finished offer and the pending candidates are stored only after the last step that can fail.
 */
#include "console_link/core/internet/holepunch_offer.h"

#include <miniupnpc/miniupnpc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console_link/core/base/socket_nonblock.h"
#include "console_link/core/internet/local_address.h"
#include "console_link/core/internet/stun.h"
#include "console_link/core/internet/upnp.h"

namespace core {

namespace {

constexpr char kAnyMapped[] = "0.0.0.0";

void close_socket(int* sock) {
  // 0 is a valid descriptor, so -1 marks a closed field and a second call does nothing.
  if (*sock >= 0) close(*sock);
  *sock = -1;
}

void close_sockets(HolepunchSession* session) {
  close_socket(&session->ipv4_sock);
  close_socket(&session->ipv6_sock);
}

// Address texts are at most 45 characters and NUL-terminated.
void copy_address(char* to, const char* from) {
  // Longer texts are cut to leave room for the terminator; the target must hold kCandidateAddrSize
  // bytes.
  const size_t length = strnlen(from, kCandidateAddrSize - 1);
  std::memcpy(to, from, length);
  to[length] = '\0';
}

// Steps of socket preparation: the IPv4 socket on a port of the system's choice and the IPv6
// socket on the same port. Both are closed on any failure.
ErrorCode open_sockets(HolepunchSession* session, uint16_t* local_port) {
  const Log* log = session->log;
  const int one = 1;
  const auto fail = [&](const char* format) {
    // errno is read before the sockets are closed, since close may change it.
    log_printf(log, kLogError, format, strerror(errno));
    close_sockets(session);
    return ErrorCode::Unknown;
  };

  session->ipv4_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (session->ipv4_sock < 0) {
    log_printf(log, kLogError, "holepunch_session_create_offer: Creating ipv4 socket failed");
    close_sockets(session);
    return ErrorCode::Unknown;
  }
  if (setsockopt(session->ipv4_sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail(
        "holepunch_session_create_offer: setsockopt(SO_REUSEPORT) for ipv4 socket failed with error %s");
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(session->ipv4_sock, reinterpret_cast<const sockaddr*>(&any4), sizeof any4) != 0)
    return fail("holepunch_session_create_offer: Binding ipv4 socket failed with error %s");
  socklen_t length = sizeof any4;
  // bind was given port 0, so the port the system picked has to be read back before IPv6 and the
  // offer can use it.
  if (getsockname(session->ipv4_sock, reinterpret_cast<sockaddr*>(&any4), &length) != 0)
    return fail("holepunch_session_create_offer: Getting ipv4 socket name failed with error %s");
  *local_port = ntohs(any4.sin_port);

  session->ipv6_sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (session->ipv6_sock < 0)
    return fail("holepunch_session_create_offer: Creating ipv6 socket failed with error %s");
  if (setsockopt(session->ipv6_sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail(
        "holepunch_session_create_offer: setsockopt(SO_REUSEPORT) for ipv6 socket failed with error %s");
  // IPv6 only: a dual-stack socket sharing the port could take the IPv4 socket's answers.
  if (setsockopt(session->ipv6_sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return fail(
        "holepunch_session_create_offer: setsockopt(IPV6_V6ONLY) for ipv6 socket failed with error %s");
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(*local_port);
  if (bind(session->ipv6_sock, reinterpret_cast<const sockaddr*>(&any6), sizeof any6) != 0)
    return fail("holepunch_session_create_offer: Binding ipv6 socket failed with error %s");
  return ErrorCode::Success;
}

// Random guess i around p0: offsets 0, +1, -1, +2, -2, ... brought back into the port range.
uint16_t random_guess_port(uint16_t p0, int64_t i) {
  // With p0 = 40000, guesses 0 to 4 are 40000, 40001, 39999, 40002 and 39998.
  const int64_t offset = i % 2 == 1 ? (i + 1) / 2 : -(i / 2);
  int64_t p = p0 + offset;
  // A port below 1024 continues near the top and one above 65535 from 49152 on: 1023 becomes
  // 65534, and 65536 becomes 114688, which the modulo below turns into 49152.
  if (p < 1024)
    p += 64511;
  else if (p > 65535)
    p += 49152;
  return static_cast<uint16_t>(((p % 65536) + 65536) % 65536);
}

// The sequential guess after the previous port q.
int64_t sequential_guess_port(int64_t q, int32_t increment) {
  const int64_t p = q + increment;
  // A step from 1025 or higher to 1023 or lower wraps to the top: 1025 with -2 gives 1023 and then
  // 65534. From a lower port the series may go down to 1 first.
  if (q >= 1025 && p <= 1023) return p + 64511;
  if (p < 1) return p + 65535;
  // Upward the wrap skips the low ports: 65535 with +1 gives 65536 and then 1025.
  if (p > 65535) return p - 64511;
  return p;
}

// What precedes STATIC and LOCAL in the candidate list.
enum class Leading { None, Stun, RandomGuesses, SequentialGuesses };

}  // namespace

// The socket fields must hold -1 or open descriptors on entry, because both are closed before new
// ones are opened.
ErrorCode holepunch_session_create_offer(HolepunchSession* session) {
  const Log* log = session->log;
  if (session->pending_offer) {
    log_printf(
        log, kLogWarning,
        "Overwriting previously unsent offer message. Make sure you're punching the control hole before "
        "the data hole!");
    session_message_free(session->pending_offer);
    session->pending_offer = nullptr;
  }
  if (session->pending_local_candidates) {
    log_printf(
        log, kLogWarning,
        "Overwriting previously unused message. Make sure you're punching the control hole before the data "
        "hole!");
    std::free(session->pending_local_candidates);
    session->pending_local_candidates = nullptr;
  }

  // An unsent offer's sockets go with it; the new ones take their fields.
  close_sockets(session);
  uint16_t local_port = 0;
  ErrorCode err = open_sockets(session, &local_port);
  if (err != ErrorCode::Success) return err;

  // The offer takes the counter's value before the increment, cut to 16 bits. The number is used
  // up even if a later step fails.
  const uint16_t req_id = static_cast<uint16_t>(session->local_req_id++);
  // A control port that is still 0 marks the first call. Later calls overwrite only the data port
  // and its flag.
  const bool control = session->local_port_ctrl == 0;
  if (control) {
    session->local_port_ctrl = local_port;
    session->upnp_mapped_ctrl = false;
  } else {
    session->local_port_data = local_port;
    session->upnp_mapped_data = false;
  }
  const auto fail = [&](ErrorCode code) {
    close_sockets(session);
    return code;
  };

  Candidate local{};
  local.type = kCandidateLocal;
  copy_address(local.addr_mapped, kAnyMapped);
  local.port = local_port;
  Candidate external{};
  external.type = kCandidateStatic;

  bool gateway_done = false;
  if (session->gateway_status == kGatewayStatusInterfaces ||
      session->gateway_status == kGatewayStatusInterfacesToo) {
    get_client_addr_local(session, &local);
  } else if (session->gateway_status == kGatewayStatusUse) {
    copy_address(local.addr, session->gateway_lan_addr);
    // The same port number is passed for both sides of the mapping, which is why STATIC can carry
    // local_port below.
    const bool mapped = session->gateway_urls && session->gateway_data &&
                        upnp_add_udp_port_mapping(log, session->gateway_urls, session->gateway_data,
                                                  session->gateway_lan_addr, local_port, local_port);
    if (!mapped) {
      log_printf(log, kLogError, "holepunch_session_create_offer: Adding upnp port mapping failed");
    } else {
      log_printf(log, kLogInfo, "holepunch_session_create_offer: Added local UPNP port mapping to port %u",
                 local_port);
      (control ? session->upnp_mapped_ctrl : session->upnp_mapped_data) = true;
      char gateway_address[kCandidateAddrSize] = {};
      if (upnp_get_external_ip(log, session->gateway_urls->controlURL, session->gateway_data,
                               gateway_address)) {
        copy_address(external.addr, gateway_address);
        // Only a mapping together with a known external address makes STUN needless. With a
        // mapping alone, the mapped flag stays set and STUN supplies the address.
        gateway_done = true;
      }
      copy_address(session->local_addr, local.addr);
    }
  }

  Leading leading = Leading::None;
  uint16_t stun_port = 0;
  int32_t guesses = 0;
  if (!gateway_done) {
    copy_address(session->local_addr, local.addr);
    char stun_address[kStunAddrSize] = {};
    // STUN has to ask through the socket that is being offered, because a NAT assigns the external
    // port per local port. It gets the field's address and can close the socket, which is checked
    // below.
    const bool answered = get_client_addr_remote_stun(session, stun_address, &stun_port, &session->ipv4_sock);
    if (!answered) {
      log_printf(log, kLogError, "holepunch_session_create_offer: Could not get remote address from STUN");
    } else {
      copy_address(external.addr, stun_address);
      // With an increment, the next mapping is expected away from stun_port, so guesses lead the
      // list. Without one, only a port that differs from the local one needs a candidate of its
      // own, as STATIC already carries the local port.
      if (session->stun_allocation_increment != 0) {
        if (session->stun_random_allocation) {
          log_printf(log, kLogInfo, "Initiating random allocation guesses with %d guesses",
                     session->random_allocation_guesses);
          leading = Leading::RandomGuesses;
        } else {
          leading = Leading::SequentialGuesses;
        }
      } else if (stun_port != local_port) {
        if (session->port_rewrite_detection) {
          log_printf(
              log, kLogInfo,
              "holepunch_session_create_offer: Port rewriting NAT detected (local_port %u != stun_port %u "
              "with increment 0), forcing random allocation with %d guesses",
              local_port, stun_port, session->random_allocation_guesses);
          // The session keeps this choice: probing reads stun_random_allocation to open its extra
          // sockets and to send requests through them.
          session->stun_random_allocation = true;
          session->stun_allocation_increment = 1;
          leading = Leading::RandomGuesses;
        } else {
          leading = Leading::Stun;
        }
      }
    }

    if (session->ipv4_sock < 0) {
      log_printf(log, kLogError, "holepunch_session_create_offer: STUN caused socket to close due to error");
      return fail(ErrorCode::Unknown);
    }
    // A zero timeval switches the receive time-out off.
    const timeval no_timeout{};
    if (setsockopt(session->ipv4_sock, SOL_SOCKET, SO_RCVTIMEO, &no_timeout, sizeof no_timeout) != 0) {
      log_printf(log, kLogError,
                 "holepunch_session_create_offer: Failed to unset socket timeout, error was %s",
                 strerror(errno));
      return fail(ErrorCode::Unknown);
    }
    log_printf(
        log, kLogInfo,
        "holepunch_session_create_offer: IPV6 NOT supported by your PlayStation console. Skipping IPV6 "
        "connection");
    // IPv6 is dropped only on this path; after a gateway answer the socket stays open and is made
    // non-blocking below. With the field at -1, probing passes over IPv6 candidates.
    close_socket(&session->ipv6_sock);
    if (!answered) {
      log_printf(log, kLogError, "holepunch_session_create_offer: Could not get remote address");
      return fail(ErrorCode::Unknown);
    }
  }

  err = socket_set_nonblock(session->ipv4_sock, true);
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError,
               "holepunch_session_create_offer: Failed to set ipv4 socket to non-blocking: %s",
               error_code_string(err));
    return fail(ErrorCode::Unknown);
  }
  if (session->ipv6_sock >= 0) {
    err = socket_set_nonblock(session->ipv6_sock, true);
    if (err != ErrorCode::Success) {
      log_printf(log, kLogError,
                 "holepunch_session_create_offer: Failed to set ipv6 socket to non-blocking: %s",
                 error_code_string(err));
      return fail(ErrorCode::Unknown);
    }
  }
  copy_address(external.addr_mapped, kAnyMapped);
  external.port = local_port;
  external.port_mapped = 0;

  switch (leading) {
    case Leading::None:
      break;
    case Leading::Stun:
      guesses = 1;
      break;
    case Leading::RandomGuesses:
      // A negative setting counts as 0, which keeps the sum below from turning into a huge size.
      // STATIC then leads the list.
      guesses = session->random_allocation_guesses > 0 ? session->random_allocation_guesses : 0;
      break;
    case Leading::SequentialGuesses:
      guesses = kSequentialGuesses;
      break;
  }
  const size_t count = static_cast<size_t>(guesses) + 2;
  auto* candidates = static_cast<Candidate*>(std::calloc(count, sizeof(Candidate)));
  auto* request = static_cast<ConnectionRequest*>(std::calloc(1, sizeof(ConnectionRequest)));
  auto* message = static_cast<SessionMessage*>(std::calloc(1, sizeof(SessionMessage)));
  auto* pending = static_cast<Candidate*>(std::calloc(2, sizeof(Candidate)));
  // All four blocks are requested before any is linked, so a failure needs only plain frees, and
  // free accepts null.
  if (!candidates || !request || !message || !pending) {
    std::free(candidates);
    std::free(request);
    std::free(message);
    std::free(pending);
    return fail(ErrorCode::Memory);
  }

  // Guesses and the STUN candidate carry the external address and a port of their own.
  int64_t previous = stun_port;
  for (int32_t i = 0; i < guesses; i++) {
    Candidate& guess = candidates[i];
    guess.type = kCandidateStun;
    copy_address(guess.addr, external.addr);
    copy_address(guess.addr_mapped, kAnyMapped);
    if (leading == Leading::Stun) {
      guess.port = stun_port;
    } else if (leading == Leading::RandomGuesses) {
      guess.port = random_guess_port(stun_port, i);
    } else {
      // Each guess builds on the last one after its wrap. A STUN port of 40000 with increment 2
      // yields 40002, 40004 and so on up to 40016; unlike the random series, this one starts after
      // the STUN port.
      previous = sequential_guess_port(previous, session->stun_allocation_increment);
      guess.port = static_cast<uint16_t>(previous);
    }
  }
  // STATIC and LOCAL sit at the end, so index 0 is a guess whenever there is one and STATIC
  // otherwise. The pending pair below takes its second entry from there.
  candidates[guesses] = external;
  candidates[guesses + 1] = local;

  request->sid = session->sid_local;
  request->peer_sid = session->sid_console;
  request->nat_type = kOfferNatType;
  std::memcpy(request->local_hashed_id, session->hashed_id_local, sizeof request->local_hashed_id);
  request->candidates = candidates;
  request->num_candidates = count;
  message->action = kSessionMessageActionOffer;
  message->req_id = req_id;
  message->error = 0;
  message->conn_request = request;

  pending[0] = local;
  pending[1] = candidates[0];
  // From here the session holds the message with its request and candidate list and, separately,
  // the pending pair, which consists of copies.
  session->pending_local_candidates = pending;
  session->pending_offer = message;
  return ErrorCode::Success;
}

}  // namespace core
