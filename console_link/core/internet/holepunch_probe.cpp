/*
 * Probes the console's candidate addresses with UDP messages until one answers, then hands over a
 * socket connected to it. A Probing object carries one attempt: it sends one request to the
 * candidates, waits in rounds on a libevent loop and resends when a round ends. The loop's
 * callbacks only record which socket has data; the datagram is read and judged outside the loop.
 * Unlisted senders can join the list if their message carries this exchange's ids. After a match
 * the other sockets are closed and the console's remaining requests are answered. The session
 * holds no socket after a call.
 */
#include "console_link/core/internet/holepunch_probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console_link/core/base/log.h"
#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/random_bytes.h"
#include "console_link/core/base/socket_nonblock.h"
#include "console_link/core/base/stop_pipe.h"

namespace core {
namespace {

constexpr uint8_t kTypeRequest = 6;
constexpr uint8_t kTypeResponse = 7;
// The offsets leave 32 bytes for each hashed id, 4 to 35 and 36 to 67, and two bytes for each sid
// from 68 on.
constexpr size_t kHashedIdAOffset = 4;
constexpr size_t kHashedIdBOffset = 36;
constexpr size_t kSidAOffset = 68;
constexpr size_t kSidBOffset = 70;
constexpr size_t kRequestIdOffset = 75;
constexpr size_t kAddressOffset = 80;
// Requests from the extra sockets expire after two hops: far enough to open a mapping in a nearby
// NAT, too short to reach a distant console.
constexpr int kProbeTtl = 2;
constexpr int kNormalTtl = 64;

using ProbeMessage = uint8_t[kProbeMessageSize];

uint32_t message_type(const uint8_t* message) {
  // High byte first, so a request, whose first byte is 6 and whose next three are 0, reads as 6 <<
  // 24. The comparisons elsewhere therefore check all four bytes.
  return (uint32_t{message[0]} << 24) | (uint32_t{message[1]} << 16) | (uint32_t{message[2]} << 8) |
         message[3];
}

void put_sid(uint8_t* at, uint16_t sid) {
  // Network order: 0x1234 is stored as 0x12, 0x34.
  at[0] = static_cast<uint8_t>(sid >> 8);
  at[1] = static_cast<uint8_t>(sid);
}

uint16_t get_sid(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// Type, the two hashed ids and the two sids, the client's first.
void fill_header(const HolepunchSession* session, uint8_t type, ProbeMessage message) {
  // Zeroing covers the three bytes after the type, which take part in the type check, and the
  // address field, which a request leaves empty.
  std::memset(message, 0, kProbeMessageSize);
  message[0] = type;
  std::memcpy(message + kHashedIdAOffset, session->hashed_id_local, kHashedIdSize);
  std::memcpy(message + kHashedIdBOffset, session->hashed_id_console, kHashedIdSize);
  put_sid(message + kSidAOffset, session->sid_local);
  put_sid(message + kSidBOffset, session->sid_console);
}

// The field in which a message's ids differ from this exchange's, null when they match in either
// order (the sender may put its own ids first).
const char* ids_mismatch(const HolepunchSession* session, const uint8_t* message) {
  // The first id decides which order to expect. A message that starts with neither id is held
  // against the client-first order and so fails on its first field.
  const bool console_first =
      std::memcmp(message + kHashedIdAOffset, session->hashed_id_console, kHashedIdSize) == 0;
  const uint8_t* first_id = console_first ? session->hashed_id_console : session->hashed_id_local;
  const uint8_t* second_id = console_first ? session->hashed_id_local : session->hashed_id_console;
  const uint16_t first_sid = console_first ? session->sid_console : session->sid_local;
  const uint16_t second_sid = console_first ? session->sid_local : session->sid_console;
  if (std::memcmp(message + kHashedIdAOffset, first_id, kHashedIdSize) != 0) return "first hashed id";
  if (std::memcmp(message + kHashedIdBOffset, second_id, kHashedIdSize) != 0) return "second hashed id";
  if (get_sid(message + kSidAOffset) != first_sid) return "first sid";
  if (get_sid(message + kSidBOffset) != second_sid) return "second sid";
  return nullptr;
}

void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Builds the response to a request for the requester's candidate and sends it (to the address,
// or on the connected socket when there is none).
ErrorCode respond(HolepunchSession* session, const uint8_t* request, int sock, const Candidate* requester,
                  const sockaddr* address, socklen_t address_length) {
  const Log* log = session->log;
  ProbeMessage response;
  fill_header(session, kTypeResponse, response);
  // The echoed request id lets the requester match the answer to its request, as handle does on
  // this side.
  std::memcpy(response + kRequestIdOffset, request + kRequestIdOffset, kProbeRequestIdSize);
  uint8_t raw[sizeof(in6_addr)] = {};
  const int family = std::strchr(requester->addr, '.') ? AF_INET : AF_INET6;
  if (inet_pton(family, requester->addr, raw) != 1) {
    log_printf(log, kLogError, "%s: inet_pton failed with error: %s\n", "send_probe_response",
               std::strerror(errno ? errno : EINVAL));
    return ErrorCode::InvalidData;
  }
  // The address's first four bytes and the port, both in network order, masked with the sids.
  for (size_t i = 0; i < 4; i++) response[kAddressOffset + i] = raw[i] ^ response[kSidAOffset + i];
  // The port is masked with the first sid alone: port 0x2457 and sid 0x1234 give 0x36 and 0x63.
  response[kAddressOffset + 4] = static_cast<uint8_t>(requester->port >> 8) ^ response[kSidAOffset];
  response[kAddressOffset + 5] = static_cast<uint8_t>(requester->port) ^ response[kSidAOffset + 1];
  if (sendto(sock, response, sizeof response, MSG_NOSIGNAL, address, address_length) < 0) {
    log_printf(log, kLogError, "check_candidates: Sending confirmation failed for %s:%d with error: %s",
               requester->addr, requester->port, std::strerror(errno));
    return ErrorCode::Network;
  }
  log_printf(log, kLogInfo, "Sent response to %s:%d", requester->addr, requester->port);
  return ErrorCode::Success;
}

// Receives one datagram of at most 88 bytes; the result is its real size, so a longer one is
// seen as such rather than cut to fit.
ssize_t receive_probe(int sock, ProbeMessage message, sockaddr_storage* from, socklen_t* from_length) {
  if (from) *from_length = sizeof *from;
  // MSG_DONTWAIT keeps a call without waiting data from blocking, whatever mode the socket is in.
  return recvfrom(sock, message, kProbeMessageSize, MSG_TRUNC | MSG_DONTWAIT,
                  reinterpret_cast<sockaddr*>(from), from ? from_length : nullptr);
}

bool is_private_address(const char* text) {
  if (std::strchr(text, '.')) {
    // The closing dots in the prefixes matter: without its dot the first one would also match
    // 100.1.2.3.
    if (std::strncmp(text, "10.", 3) == 0 || std::strncmp(text, "192.168.", 8) == 0) return true;
    int second = 0;
    char dot = 0;
    return std::sscanf(text, "172.%d%c", &second, &dot) == 2 && dot == '.' && second >= 16 && second <= 31;
  }
  return (text[0] == 'f' || text[0] == 'F') &&
         (text[1] == 'c' || text[1] == 'C' || text[1] == 'd' || text[1] == 'D');
}

// One entry of the working list.
struct Target {
  Candidate candidate;
  sockaddr_storage address;  // family AF_UNSPEC when the candidate could not be resolved
  socklen_t address_length;
  int responses;
};

// One attempt from the first request to the selection, used for a single run. It takes over the
// session's sockets, so an early return can leave them to the destructor. It must not be copied or
// moved once the loop is set up, because the events hold a pointer to loop_.
class Probing {
 public:
  Probing(HolepunchSession* session, const Candidate* local_candidates)
      : session_(session), log_(session->log), local_candidates_(local_candidates) {}

  ~Probing() {
    // Events have to be freed before their base. num_events counts the created ones, so a setup
    // that broke off halfway is cleaned up as well.
    for (size_t i = 0; i < loop_.num_events; i++) event_free(loop_.events[i]);
    std::free(loop_.events);
    if (timer_) event_free(timer_);
    if (loop_.base) event_base_free(loop_.base);
    // Whatever was not handed over is closed.
    close_fd(&session_->ipv4_sock);
    close_fd(&session_->ipv6_sock);
    for (int& fd : extra_) close_fd(&fd);
  }

  ErrorCode run(const Candidate* console_candidates, size_t count, int* out_sock, Candidate* out_candidate);

 private:
  ErrorCode open_extra_sockets();
  ErrorCode send_first_requests(const Candidate* console_candidates, size_t count);
  void resend_requests();
  ErrorCode watch_sockets();
  // Waits up to wait_us for a socket to become readable (loop_ tells which).
  ErrorCode wait(uint64_t wait_us);
  // Clears the session's cancel flag when it is set; true then.
  bool canceled();
  bool is_extra(int fd) const;
  // Handles the datagram waiting on fd: Success to go on waiting, Unknown-or-other to fail, and
  // *selected true once a candidate answered.
  ErrorCode handle(int fd, bool* selected, size_t* selected_index);
  ErrorCode select(int fd, size_t index, int* out_sock, Candidate* out_candidate);
  // Yields -1 when that family has no socket, as for IPv6 after an offer made through STUN;
  // callers then skip the target.
  int socket_for(const sockaddr_storage& address) const {
    return address.ss_family == AF_INET6 ? session_->ipv6_sock : session_->ipv4_sock;
  }

  HolepunchSession* session_;
  const Log* log_;
  const Candidate* local_candidates_;
  // One request with one random id serves all targets, sockets and resends, so an answer to any of
  // them matches.
  ProbeMessage request_{};
  // The console's candidates in their given order, unresolved ones included, followed by the
  // derived ones.
  std::vector<Target> targets_;
  std::vector<int> extra_;
  size_t derived_ = 0;
  // Set once a request was answered during probing; select then accepts that no further one
  // arrives.
  bool console_request_answered_ = false;
  ProbeLoopState loop_{nullptr, nullptr, 0, 0, false, -1};
  event* timer_ = nullptr;
};

// Opens as many sockets as it can. A failed socket call ends the series, while a failure in a
// later step costs only that one socket. The result is Success even with none open, since the main
// sockets can still probe.
ErrorCode Probing::open_extra_sockets() {
  const int wanted = session_->random_allocation_extra_sockets;
  for (int i = 0; i < wanted; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
      log_printf(log_, kLogError,
                 "check_candidates: Creating ipv4 socket %d failed, stopping (opened %d sockets)", i,
                 static_cast<int>(extra_.size()));
      break;
    }
    const int one = 1;
    const int ttl = kProbeTtl;
    // Port 0 gives each socket a port of its own, and with it a separate NAT mapping that the
    // console may hit.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      log_printf(log_, kLogError, "check_candidates: setsockopt(SO_REUSEPORT) failed with error %s",
                 std::strerror(errno));
    } else if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
      log_printf(log_, kLogError, "check_candidates: setsockopt(IP_TTL) failed with error%s",
                 std::strerror(errno));
    } else if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      log_printf(log_, kLogError, "check_candidates: Binding ipv4 socket failed with error %s",
                 std::strerror(errno));
    } else if (socket_set_nonblock(fd, true) != ErrorCode::Success) {
      log_printf(log_, kLogError, "check_candidates: Failed to set ipv4 socket %d to non-blocking: %s", fd,
                 std::strerror(errno));
    } else {
      extra_.push_back(fd);
      continue;
    }
    close(fd);
  }
  log_printf(log_, kLogInfo, "check_candidates: Opened %d NAT probing sockets",
             static_cast<int>(extra_.size()));
  return ErrorCode::Success;
}

ErrorCode Probing::send_first_requests(const Candidate* console_candidates, size_t count) {
  if (count == 0) return ErrorCode::Network;
  // Reserving room for the derived entries too keeps the list from moving, so references into it
  // stay valid.
  targets_.reserve(count + kProbeMaxDerived);
  size_t sent = 0;
  for (size_t i = 0; i < count; i++) {
    Target target{};
    target.candidate = console_candidates[i];
    // The entry is listed before it is resolved; a family left at AF_UNSPEC tells resend_requests
    // to pass over it.
    target.address.ss_family = AF_UNSPEC;
    targets_.push_back(target);
    Target& t = targets_.back();
    const Candidate& c = t.candidate;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, "%u", c.port);
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(c.addr, port_text, &hints, &found);
    if (gai != 0 || !found) {
      log_printf(log_, kLogError, "check_candidates: getaddrinfo failed for %s:%d with error %s", c.addr,
                 c.port, gai_strerror(gai));
      continue;
    }
    std::memcpy(&t.address, found->ai_addr, found->ai_addrlen);
    t.address_length = found->ai_addrlen;
    freeaddrinfo(found);
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&t.address);
    if (t.address.ss_family != AF_INET && t.address.ss_family != AF_INET6) {
      log_printf(log_, kLogWarning, "Unsupported address family, skipping...");
      continue;
    }
    const int sock = socket_for(t.address);
    if (sock < 0) continue;
    if (sendto(sock, request_, sizeof request_, MSG_NOSIGNAL, to, t.address_length) < 0) {
      log_printf(log_, kLogWarning,
                 "check_candidates: Sending request failed for %s:%d (type %d) with error: %s", c.addr,
                 c.port, c.type, std::strerror(errno));
      // A target whose send failed stays listed and is tried again on each resend.
      continue;
    }
    sent++;
    // The extra sockets exist to create more NAT mappings, which a LOCAL candidate does not need.
    const bool external = c.type == kCandidateStatic || c.type == kCandidateStun;
    if (t.address.ss_family == AF_INET && external && session_->stun_random_allocation) {
      for (int& fd : extra_) {
        if (fd < 0) continue;
        if (sendto(fd, request_, sizeof request_, MSG_NOSIGNAL, to, t.address_length) < 0) {
          log_printf(log_, kLogWarning,
                     "check_candidates: Sending request for socket %d failed for %s:%d with error, closing "
                     "socket: %s",
                     fd, c.addr, c.port, std::strerror(errno));
          close_fd(&fd);
        }
      }
    }
  }
  // One request sent from a main socket is enough; sends from extra sockets do not count.
  return sent ? ErrorCode::Success : ErrorCode::Network;
}

// Covers derived targets too, as they sit in the same list, and uses the main sockets only.
// Failures are logged and left to the next round.
void Probing::resend_requests() {
  for (Target& t : targets_) {
    const Candidate& c = t.candidate;
    if (t.address.ss_family == AF_UNSPEC) continue;  // never resolved
    if (t.address.ss_family != AF_INET && t.address.ss_family != AF_INET6) {
      log_printf(log_, kLogError,
                 "check_candidates: Got an address with an unsupported address family %d, skipping ...",
                 t.address.ss_family);
      continue;
    }
    const int sock = socket_for(t.address);
    if (sock < 0) continue;
    if (sendto(sock, request_, sizeof request_, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&t.address),
               t.address_length) < 0)
      log_printf(log_, kLogError, "check_candidates: Sending request failed for %s:%d with error: %s", c.addr,
                 c.port, std::strerror(errno));
  }
}

void end_wait_cb(evutil_socket_t, short, void* state) {
  event_base_loopexit(static_cast<ProbeLoopState*>(state)->base, nullptr);
}

// Must follow send_first_requests, which may close extra sockets. Answers that arrive before the
// events exist wait in the socket buffers and are reported by the first wait.
ErrorCode Probing::watch_sockets() {
  std::vector<int> watched;
  if (session_->ipv4_sock >= 0) watched.push_back(session_->ipv4_sock);
  if (session_->ipv6_sock >= 0) watched.push_back(session_->ipv6_sock);
  for (int fd : extra_)
    if (fd >= 0) watched.push_back(fd);
  if (watched.empty()) return ErrorCode::Network;
  loop_.base = event_base_new();
  if (!loop_.base) return ErrorCode::Memory;
  loop_.events = static_cast<event**>(std::calloc(watched.size(), sizeof(event*)));
  if (!loop_.events) return ErrorCode::Memory;
  loop_.events_capacity = watched.size();
  for (int fd : watched) {
    // EV_PERSIST keeps the event registered after it fires, so one setup serves all rounds.
    event* ev = event_new(loop_.base, fd, EV_READ | EV_PERSIST, check_candidates_read_cb, &loop_);
    if (!ev) return ErrorCode::Memory;
    // Stored before event_add, so the destructor frees it even if adding fails.
    loop_.events[loop_.num_events++] = ev;
    if (event_add(ev, nullptr) != 0) return ErrorCode::Memory;
  }
  // The round's end is a timer of its own, re-armed by every wait, so that a wait ended early by
  // data leaves no stale deadline behind for the next one.
  timer_ = evtimer_new(loop_.base, end_wait_cb, &loop_);
  return timer_ ? ErrorCode::Success : ErrorCode::Memory;
}

// Returns Success both for data and for the end of the time; the caller tells them apart by
// loop_.data.
ErrorCode Probing::wait(uint64_t wait_us) {
  loop_.data = false;
  loop_.ready_fd = -1;
  // A wait of 1500000 microseconds becomes 1 second and 500000 microseconds; the second field must
  // stay below a million.
  const timeval until{static_cast<time_t>(wait_us / 1000000), static_cast<suseconds_t>(wait_us % 1000000)};
  if (evtimer_add(timer_, &until) != 0 || event_base_dispatch(loop_.base) < 0) {
    log_printf(log_, kLogError, "check_candidates: event_base_dispatch failed");
    return ErrorCode::Network;
  }
  evtimer_del(timer_);
  return ErrorCode::Success;
}

bool Probing::canceled() {
  const bool set = holepunch_session_take_cancel(session_);
  if (set) log_printf(log_, kLogInfo, "check_candidates: canceled");
  return set;
}

bool Probing::is_extra(int fd) const {
  for (int extra : extra_)
    if (extra >= 0 && extra == fd) return true;
  return false;
}

// Works in stages: read, name the sender, find or add its target, then act on the type. Bad data
// from a derived sender is ignored, while a wrong size or type from a listed candidate ends the
// probing.
ErrorCode Probing::handle(int fd, bool* selected, size_t* selected_index) {
  ProbeMessage message;
  sockaddr_storage from{};
  socklen_t from_length = 0;
  const ssize_t size = receive_probe(fd, message, &from, &from_length);
  // A failed read is no reason to stop; the round's end still limits the waiting.
  if (size < 0) {
    log_printf(log_, kLogError, "check_candidates: Receiving response failed with error: %s",
               std::strerror(errno));
    return ErrorCode::Success;
  }
  if (from.ss_family != AF_INET && from.ss_family != AF_INET6) {
    log_printf(log_, kLogError,
               "check_candidates: Got an address with an unsupported address family %d, skipping ...",
               from.ss_family);
    return ErrorCode::Success;
  }
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  const void* raw = nullptr;
  if (from.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
    raw = &in->sin_addr;
    port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
    raw = &in6->sin6_addr;
    port = ntohs(in6->sin6_port);
  }
  if (!inet_ntop(from.ss_family, raw, text, sizeof text)) {
    log_printf(log_, kLogError, "check_candidates: Couldn't retrieve address from recv address!");
    return ErrorCode::Success;
  }

  // Senders are matched by text and port, so a listed address must be written as inet_ntop writes
  // it. One in another form is not found, and its sender comes in as derived.
  size_t index = targets_.size();
  for (size_t i = 0; i < targets_.size(); i++) {
    const Candidate& c = targets_[i].candidate;
    if (c.port == port && std::strcmp(c.addr, text) == 0) {
      index = i;
      break;
    }
  }
  const bool known = index < targets_.size();
  const bool derived = !known || targets_[index].candidate.type == kCandidateDerived;
  if (derived) {
    // Only a sender that knows this exchange's ids is taken as a candidate.
    if (size != static_cast<ssize_t>(kProbeMessageSize)) {
      log_printf(log_, kLogInfo, "check_candidates: Ignoring %zd bytes from %s:%d (not a probe message)",
                 size, text, port);
      return ErrorCode::Success;
    }
    if (const char* field = ids_mismatch(session_, message)) {
      log_printf(log_, kLogError,
                 "check_candidates: Ignoring probe from %s:%d: its %s is not this exchange's", text, port,
                 field);
      return ErrorCode::Success;
    }
  }
  if (!known) {
    // derived_ caps the entries added this way; targets_ has room reserved for exactly that many.
    if (derived_ >= kProbeMaxDerived) {
      log_printf(log_, kLogInfo, "check_candidates: Received more than %d extra candidates skipping this one",
                 static_cast<int>(kProbeMaxDerived));
      return ErrorCode::Success;
    }
    Target target{};
    target.candidate.type = kCandidateDerived;
    std::snprintf(target.candidate.addr, sizeof target.candidate.addr, "%s", text);
    std::snprintf(target.candidate.addr_mapped, sizeof target.candidate.addr_mapped, "%s",
                  from.ss_family == AF_INET ? "0.0.0.0" : "0:0:0:0:0:0:0:0");
    target.candidate.port = port;
    target.candidate.port_mapped = 0;
    // The datagram's source address is kept as it is, so replies go back the way the message came.
    target.address = from;
    target.address_length = from_length;
    targets_.push_back(target);
    index = targets_.size() - 1;
    derived_++;
    log_printf(log_, kLogInfo, "check_candidates: Received new candidate at %s:%d", text, port);
  }
  log_printf(log_, kLogVerbose, "check_candidates: Received data from %s:%d", text, port);
  Target& target = targets_[index];

  if (size != static_cast<ssize_t>(kProbeMessageSize)) {
    log_printf(log_, kLogError, "check_candidates: Received response of unexpected size %zd from %s:%d", size,
               text, port);
    return ErrorCode::Network;
  }
  const uint32_t type = message_type(message);
  if (type == uint32_t{kTypeRequest} << 24) {
    log_printf(log_, kLogInfo, "Responding to request");
    const ErrorCode err =
        send_probe_response(session_, message, fd, &target.candidate,
                            reinterpret_cast<const sockaddr*>(&target.address), target.address_length);
    // A reply that cannot be sent ends the probing for a listed candidate; for a derived one the
    // request below is still tried.
    if (err != ErrorCode::Success && !derived) return err;
    // The sender reached this very socket, so a request goes back from it. A derived sender was
    // not among the first targets, and an extra socket's first request may have expired on the
    // way.
    if ((session_->stun_random_allocation || derived) && target.responses == 0) {
      if (sendto(fd, request_, sizeof request_, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&target.address), target.address_length) < 0) {
        log_printf(log_, kLogError, "check_candidates: Sending request failed for %s:%d with error: %s", text,
                   port, std::strerror(errno));
        return ErrorCode::Network;
      }
    }
    console_request_answered_ = true;
    return ErrorCode::Success;
  }
  if (type == uint32_t{kTypeResponse} << 24) {
    // An answer counts only with the id of request_; others are logged and ignored without ending
    // the probing.
    if (std::memcmp(message + kRequestIdOffset, request_ + kRequestIdOffset, kProbeRequestIdSize) != 0) {
      log_printf(log_, kLogError, "check_candidates: Received response with unexpected request ID from %s:%d",
                 text, port);
      log_printf(log_, kLogError, "check_candidates: Request ID expected:");
      log_hexdump(log_, kLogError, request_ + kRequestIdOffset, kProbeRequestIdSize);
      log_printf(log_, kLogError, "check_candidates: Request ID received:");
      log_hexdump(log_, kLogError, message + kRequestIdOffset, kProbeRequestIdSize);
      log_printf(log_, kLogError, "check_candidates: Full response received:");
      log_hexdump(log_, kLogError, message, sizeof message);
      return ErrorCode::Success;
    }
    target.responses++;
    log_printf(log_, kLogVerbose, "Received response %d", target.responses);
    *selected = true;
    *selected_index = index;
    return ErrorCode::Success;
  }
  log_printf(log_, kLogError, "check_candidates: Received response of unexpected type %u from %s:%d", type,
             text, port);
  log_hexdump(log_, kLogError, message, sizeof message);
  return derived ? ErrorCode::Success : ErrorCode::Unknown;
}

// Connects the socket to the target, closes the rest and lets the console finish its own probing.
// Probing does not resume if one of these steps fails.
ErrorCode Probing::select(int fd, size_t index, int* out_sock, Candidate* out_candidate) {
  Target& target = targets_[index];
  const Candidate& c = target.candidate;
  // Connecting restricts the socket to datagrams from this peer and lets later sends omit the
  // address.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.address_length) != 0) {
    log_printf(log_, kLogError, "check_candidates: Connecting socket failed for %s:%d with error %s", c.addr,
               c.port, std::strerror(errno));
    return ErrorCode::Network;
  }
  log_printf(log_, kLogVerbose, "Selected Candidate");
  print_candidate(log_, &c);
  // The selected socket leaves the sets that the destructor closes; every other one is closed.
  int selected = fd;
  // Cleared without closing, and ahead of the close calls below, which would otherwise close the
  // chosen socket.
  if (session_->ipv4_sock == fd) session_->ipv4_sock = -1;
  if (session_->ipv6_sock == fd) session_->ipv6_sock = -1;
  for (int& extra : extra_)
    if (extra == fd) extra = -1;
  close_fd(&session_->ipv4_sock);
  close_fd(&session_->ipv6_sock);
  for (int& extra : extra_) close_fd(&extra);

  const ErrorCode err = answer_console_requests(session_, selected, &c);
  // Timeout means that no request came in the quiet period. That is accepted if one was answered
  // during probing; otherwise the console has not been seen asking, and the selection fails.
  if (err != ErrorCode::Success && !(err == ErrorCode::Timeout && console_request_answered_)) {
    // The destructor no longer knows this socket, so it is closed here.
    close(selected);
    return err;
  }

  Candidate chosen = c;
  const bool near = c.type == kCandidateLocal || (c.type == kCandidateDerived && is_private_address(c.addr));
  const Candidate& local = local_candidates_[near ? 0 : 1];
  std::snprintf(chosen.addr_mapped, sizeof chosen.addr_mapped, "%s", local.addr);
  chosen.port_mapped = local.port;
  *out_candidate = chosen;
  *out_sock = selected;
  return ErrorCode::Success;
}

// Ends with a selection, a cancel, an error, or HostUnreach once kProbeMaxResends resends are used
// up and one more round has passed.
ErrorCode Probing::run(const Candidate* console_candidates, size_t count, int* out_sock,
                       Candidate* out_candidate) {
  fill_header(session_, kTypeRequest, request_);
  ErrorCode err = random_bytes(request_ + kRequestIdOffset, kProbeRequestIdSize);
  if (err != ErrorCode::Success) return err;
  if (session_->stun_random_allocation) open_extra_sockets();
  if ((err = send_first_requests(console_candidates, count)) != ErrorCode::Success) return err;
  if ((err = watch_sockets()) != ErrorCode::Success) return err;

  // Rounds have a fixed length: datagrams that complete nothing do not lengthen one, so junk
  // traffic cannot keep the probing from its resend limit, and a cancel is seen within a round.
  const uint64_t round_us = uint64_t{session_->probe_round_ms} * 1000;
  uint64_t round_end_us = time_now_monotonic_us() + round_us;
  int resends = 0;
  for (;;) {
    if (canceled()) return ErrorCode::Canceled;
    const uint64_t now_us = time_now_monotonic_us();
    if (now_us >= round_end_us) {
      if (resends >= kProbeMaxResends) {
        log_printf(log_, kLogError, "check_candidates: Waiting for candidate responses timed out");
        return ErrorCode::HostUnreach;
      }
      resends++;
      log_printf(log_, kLogInfo,
                 "check_candidates: Resending requests to all candidates TRY %d... waiting for 1st response",
                 resends);
      resend_requests();
      // The new round counts from the time read before resending, so the sends are part of it.
      round_end_us = now_us + round_us;
      continue;
    }
    if ((err = wait(round_end_us - now_us)) != ErrorCode::Success) return err;
    // No data means the timer fired; the next pass normally finds the round over and resends or
    // gives up.
    if (!loop_.data) continue;
    const int fd = loop_.ready_fd;
    const bool watched = fd >= 0 && (fd == session_->ipv4_sock || fd == session_->ipv6_sock || is_extra(fd));
    if (!watched) {
      log_printf(log_, kLogError, "check_candidates: Waiting loop returned but no socket has data!");
      return ErrorCode::Unknown;
    }
    // The hop limit is raised before handle runs, because its answer and its request leave through
    // this socket and have to reach the console.
    if (is_extra(fd)) {
      // A probe came through: this socket's mapping exists, its packets may now travel far.
      const int ttl = kNormalTtl;
      if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
        log_printf(log_, kLogError, "setsockopt(IP_TTL) failed with error%s", std::strerror(errno));
        return ErrorCode::Unknown;
      }
    }
    bool selected = false;
    size_t index = 0;
    if ((err = handle(fd, &selected, &index)) != ErrorCode::Success) return err;
    if (selected) return select(fd, index, out_sock, out_candidate);
  }
}

}  // namespace

// With several sockets readable in one pass, the last callback's descriptor stays recorded. The
// other datagrams remain in their sockets and show up in the next wait.
void check_candidates_read_cb(evutil_socket_t fd, short, void* state) {
  auto* loop = static_cast<ProbeLoopState*>(state);
  loop->ready_fd = fd;
  loop->data = true;
  event_base_loopexit(loop->base, nullptr);
}

ErrorCode send_probe_response(HolepunchSession* session, const uint8_t* request, int sock,
                              const Candidate* requester, const sockaddr* address, socklen_t address_length) {
  return respond(session, request, sock, requester, address, address_length);
}

// On Success *out_sock is a connected socket that the caller has to close; on failure it stays -1.
// Leaving the function runs Probing's destructor, which closes what the session still holds.
ErrorCode check_candidates(HolepunchSession* session, const Candidate* local_candidates,
                           const Candidate* console_candidates, size_t num_console_candidates, int* out_sock,
                           Candidate* out_candidate) {
  *out_sock = -1;
  Probing probing(session, local_candidates);
  return probing.run(console_candidates, num_console_candidates, out_sock, out_candidate);
}

// Answers requests on the connected socket until it has been quiet for probe_quiet_ms. Success
// needs at least one answered request; silence without one is Timeout. Each datagram restarts the
// quiet period.
ErrorCode answer_console_requests(HolepunchSession* session, int sock, const Candidate* candidate) {
  const Log* log = session->log;
  bool answered = false;
  ErrorCode err = stop_pipe_select_single(&session->socket_stop_pipe, sock, false, session->probe_quiet_ms);
  if (err != ErrorCode::Success) return err;
  for (;;) {
    ProbeMessage message;
    const ssize_t size = receive_probe(sock, message, nullptr, nullptr);
    // A connected UDP socket can report the failure of an earlier send here, for instance a
    // refused port; that does not end the phase.
    if (size < 0) {
      log_printf(log, kLogError, "check_candidates: Receiving response from %s:%d failed with error: %s",
                 candidate->addr, candidate->port, std::strerror(errno));
    } else if (size != static_cast<ssize_t>(kProbeMessageSize)) {
      log_printf(log, kLogError, "check_candidates: Received request of unexpected size %zd from %s:%d", size,
                 candidate->addr, candidate->port);
      return ErrorCode::Network;
    } else {
      const uint32_t type = message_type(message);
      if (type == uint32_t{kTypeRequest} << 24) {
        // No address is given, since the socket is already connected to the candidate.
        if ((err = respond(session, message, sock, candidate, nullptr, 0)) != ErrorCode::Success) return err;
        answered = true;
      } else if (type == uint32_t{kTypeResponse} << 24) {
        // An extra response does not set answered, so it cannot turn silence into success.
        log_printf(log, kLogInfo, "Received an extra response, ignoring....");
      } else {
        log_printf(log, kLogError, "check_candidates: Received response of unexpected type %u from %s:%d",
                   type, candidate->addr, candidate->port);
        log_hexdump(log, kLogError, message, sizeof message);
        return ErrorCode::Unknown;
      }
    }
    err = stop_pipe_select_single(&session->socket_stop_pipe, sock, false, session->probe_quiet_ms);
    if (err == ErrorCode::Timeout && answered) return ErrorCode::Success;
    if (err != ErrorCode::Success) return err;
  }
}

}  // namespace core
