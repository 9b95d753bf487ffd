/*
 * Learns the external address and port of a caller's socket from STUN servers, and estimates how
 * far the external port moves from one request to the next. A single exchange resolves a server,
 * sends a Binding request, waits for one datagram and hands it to the response parser, which
 * decodes the mapped address. The allocation test repeats that exchange over one socket for up to
 * four answers, whose order and addresses decide the increment. A socket of -1 is the signal
 * running through these functions: a failed send or timeout setting closes it, and the loops over
 * servers then stop. Settings and the built-in table are shared behind a mutex and handed out as
 * copies, so no network wait holds it.
 */
#include "console_link/core/internet/stun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "console_link/core/base/byte_order.h"
#include "console_link/core/base/error_code.h"
#include "console_link/core/base/random_bytes.h"
#include "console_link/core/internet/stun_server_list.h"

namespace core {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// Message type (2 bytes), attribute length (2), magic cookie (4) and transaction id (12).
constexpr size_t kHeaderSize = 20;
constexpr uint8_t kFamilyIpv4 = 1;
constexpr uint8_t kFamilyIpv6 = 2;
// Four answers give three successive port steps, enough for a majority when one step is disturbed.
// It sizes the answer array, so both collecting loops must stop at it.
constexpr size_t kMaxAnswers = 4;

// The setting and the built-in table's current order, under a lock of their own: the
// internet-path mutex may be held by a session's creator around a whole offer.
std::mutex g_settings_mutex;
// Filled during dynamic initialisation, so static initialisers in other source files must not
// count on it being ready.
StunSettings g_settings = stun_default_settings();

// Storing -1 makes a second call harmless and tells the callers' loops that no further server can
// be asked over this socket.
void close_socket(int* sock) {
  if (*sock >= 0) close(*sock);
  *sock = -1;
}

// The mapped address attribute's value (length checked by the caller against the datagram).
bool decode_mapped_address(const Log* log, const uint8_t* value, uint16_t length, bool xored,
                           const uint8_t* header, char address[kStunAddrSize], uint16_t* port) {
  // The shortest value is 8 bytes: one unused, the family, a 2-byte port and a 4-byte IPv4
  // address. The check must precede the reads of the family and port below.
  if (length <= 7) {
    log_printf(log, kLogError, "remote/stun: Received STUN mapped address with invalid length %u", length);
    return false;
  }
  const uint8_t family = value[1];
  uint16_t mapped_port = read_be16(value + 2);
  // The port is masked with the cookie's upper 16 bits, 0x2112: a received 0x3326 stands for port
  // 0x1234, since 0x3326 ^ 0x2112 = 0x1234.
  if (xored) mapped_port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
  if (family == kFamilyIpv4) {
    if (length != 8) {
      log_printf(log, kLogError, "remote/stun: Received STUN_MAPPED_ADDR_FAMILY_IPV4 with invalid data!");
      log_printf(log, kLogError, "remote/stun: Expected atribute length: 8. Received attribute length %u",
                 length);
      return false;
    }
    uint8_t bytes[4];
    // XOR-MAPPED-ADDRESS: the address XORed with the magic cookie (header bytes 4..7).
    for (size_t i = 0; i < sizeof bytes; i++)
      bytes[i] = static_cast<uint8_t>(value[4 + i] ^ (xored ? header[4 + i] : 0));
    if (!inet_ntop(AF_INET, bytes, address, kStunAddrSize)) return false;
  } else if (family == kFamilyIpv6) {
    if (length != 20) {
      log_printf(log, kLogError, "remote/stun: Received STUN_MAPPED_ADDR_FAMILY_IPV6 with invalid data!");
      log_printf(log, kLogError, "remote/stun: Expected atribute length: 20. Received attribute length %hd",
                 static_cast<short>(length));
      return false;
    }
    // The mask is header bytes 4 to 19, the cookie followed directly by the transaction id, so
    // header must point at a full 20-byte header.
    uint8_t bytes[16];
    // XOR-MAPPED-ADDRESS: the address XORed with the magic cookie and the transaction id.
    for (size_t i = 0; i < sizeof bytes; i++)
      bytes[i] = static_cast<uint8_t>(value[4 + i] ^ (xored ? header[4 + i] : 0));
    if (!inet_ntop(AF_INET6, bytes, address, kStunAddrSize)) return false;
  } else {
    log_printf(log, kLogError, "remote/stun: Received STUN response with invalid address family: %d", family);
    return false;
  }
  *port = mapped_port;
  return true;
}

// One Binding exchange with host:port over *sock (see stun_get_external_address).
bool stun_exchange(const Log* log, const char* host, uint16_t port, char address[kStunAddrSize],
                   uint16_t* mapped_port, int* sock, uint32_t timeout_ms) {
  addrinfo hints{};
  // Restricts the lookup to IPv4 servers; only the first resolved address is tried.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* resolved = nullptr;
  const std::string service = std::to_string(port);
  const int gai = getaddrinfo(host, service.c_str(), &hints, &resolved);
  if (gai != 0 || !resolved) {
    log_printf(log, kLogError, "remote/stun: Failed to resolve STUN server '%s', error was %s", host,
               gai_strerror(gai));
    if (resolved) freeaddrinfo(resolved);
    // The socket stays open here, because a name that does not resolve says nothing about it and
    // the next server can still be asked.
    return false;
  }

  // The attribute length is 0, as the request is a bare header. The last four listed bytes are the
  // magic cookie in network order; the rest is zero until the transaction id is drawn.
  uint8_t request[kHeaderSize] = {kBindingRequest >> 8, kBindingRequest & 0xff, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  uint8_t* transaction_id = request + 8;
  // A fresh id for each request lets the parser tell this request's answer from a late answer to
  // an earlier one on the same socket.
  if (random_bytes(transaction_id, kStunTransactionIdSize) != ErrorCode::Success) {
    log_printf(log, kLogError, "remote/stun: Failed to make a STUN transaction ID");
    freeaddrinfo(resolved);
    return false;
  }
  const ssize_t sent =
      sendto(*sock, request, sizeof request, MSG_NOSIGNAL, resolved->ai_addr, resolved->ai_addrlen);
  freeaddrinfo(resolved);
  if (sent < static_cast<ssize_t>(sizeof request)) {
    log_printf(log, kLogError, "remote/stun: Failed to send STUN request, error was %s", strerror(errno));
    // A failed or short send gives the socket up for good: the caller sees -1 through its own
    // pointer and must not use or close the old descriptor.
    close_socket(sock);
    return false;
  }

  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500,000 us. A timeout
  // of 0 would make the receive below wait without limit. The option stays set on the socket after
  // the exchange.
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  if (setsockopt(*sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    log_printf(log, kLogError, "remote/stun: Failed to set socket timeout, error was %s", strerror(errno));
    close_socket(sock);
    return false;
  }

  uint8_t response[kStunResponseMaxSize];
  ssize_t received;
  // A signal may interrupt the wait; the receive is then restarted, with the full timeout running
  // again.
  do {
    received = recvfrom(*sock, response, sizeof response, 0, nullptr, nullptr);
  } while (received < 0 && errno == EINTR);
  // A timeout also ends up here. The socket is kept open, so the next server is asked from the
  // same local port and the answers stay comparable.
  if (received < 0) {
    log_printf(log, kLogError, "remote/stun: Failed to receive STUN response, error was %s", strerror(errno));
    return false;
  }
  return stun_parse_binding_response(log, response, static_cast<size_t>(received), transaction_id, address,
                                     mapped_port);
}

// One server's view of the socket. The index in the answers array gives the order in which the
// answers were obtained, which the increment arithmetic depends on.
struct Answer {
  char address[kStunAddrSize];
  uint16_t port;
};

// Asks one server for the answers list; a failure costs a warning and the next server is asked.
void ask_for_answer(const Log* log, const char* host, uint16_t port, Answer* answers, size_t* count,
                    int* sock, uint32_t timeout_ms) {
  // The slot is claimed only on success, so a failed server leaves no gap and the next one reuses
  // it. The caller must ensure that *count is below kMaxAnswers.
  Answer& answer = answers[*count];
  if (stun_exchange(log, host, port, answer.address, &answer.port, sock, timeout_ms)) {
    log_printf(log, kLogVerbose, "Got response from STUN server %s:%d", host, port);
    (*count)++;
  } else {
    log_printf(log, kLogWarning,
               "Failed to get external address from %s:%d, retrying with another STUN server...", host, port);
  }
}

// Two estimates of the increment: the first counts unless it is 0 and the second differs.
int32_t two_way_check(const Log* log, int32_t first, int32_t second, bool* random_allocation) {
  // The flag is only ever raised, never cleared, so the caller has to initialise it. On
  // disagreement a first step of 0 yields to the second: 0 and 3 give 3, while 2 and 5 give 2.
  if (second == first) return first;
  *random_allocation = true;
  const int32_t increment = first == 0 ? second : first;
  log_printf(
      log, kLogWarning,
      "Got different allocation increment calculations from different ports.\nIncrement0: %d, Increment1: %d",
      increment, second);
  return increment;
}

// Four answers from one address: the three successive steps, each modulo 65,536.
int32_t three_way_check(const Log* log, const Answer* a, bool* random_allocation) {
  // The 16-bit cast carries a step across the port wrap: 65,534 to 1 gives 3. A falling port
  // therefore yields a large positive step: 40,002 to 40,000 gives 65,534.
  const int32_t d1 = static_cast<uint16_t>(a[1].port - a[0].port);
  const int32_t d2 = static_cast<uint16_t>(a[2].port - a[1].port);
  const int32_t d3 = static_cast<uint16_t>(a[3].port - a[2].port);
  if (d1 == d2 && d2 == d3) {
    log_printf(log, kLogVerbose, "Got 3 idential allocation increment calculations out of 3,\nIncrement %d",
               d1);
    return d1;
  }
  if (d1 == d2 || d1 == d3 || d2 == d3) {
    log_printf(
        log, kLogVerbose,
        "Got 2 idential allocation increment calculations out of 3 from different ports.\nIncrement 0: %d, "
        "Increment 1: %d, Increment 2: %d",
        d1, d2, d3);
    // Picks the value that occurs twice: steps 5, 2, 2 give d2 = 2, while 2, 5, 2 and 2, 2, 5 both
    // give d1 = 2. One deviating step does not raise the random flag.
    return d2 == d3 && d1 != d2 ? d2 : d1;
  }
  *random_allocation = true;
  log_printf(
      log, kLogWarning,
      "Got different allocation increment calculations from different ports.\nIncrement 0: %d, Increment 1: "
      "%d, Increment 2: %d",
      d1, d2, d3);
  // With three different steps the first is used unless it is 0; d2 cannot be 0 as well, because
  // the two would then have matched above.
  return a[1].port != a[0].port ? d1 : d2;
}

// The answers sharing the address of the first equal pair, in the order (0,1), (0,2), (0,3),
// (1,2), (1,3), (2,3); none when all addresses differ.
std::vector<size_t> same_address_group(const Answer* a, size_t n) {
  for (size_t i = 0; i < n; i++) {
    for (size_t j = i + 1; j < n; j++) {
      // With two pairs of equal addresses only the pair found first counts: for A, B, A, B the
      // group is {0, 2} and the answers from B are ignored.
      if (std::strcmp(a[i].address, a[j].address) != 0) continue;
      std::vector<size_t> group;
      for (size_t k = i; k < n; k++)
        if (std::strcmp(a[i].address, a[k].address) == 0) group.push_back(k);
      return group;
    }
  }
  return {};
}

// Evaluates 1 to 4 answers: the returned port and the increment (see the table in the header's
// operation); the address is always the last answer's.
void evaluate_answers(const Log* log, const Answer* a, size_t n, uint16_t* port, int32_t* increment,
                      bool* random_allocation) {
  // Widened to signed 32 bits so that differences may be negative and extrapolated ports may leave
  // the 16-bit range; the cast at the end wraps the port back.
  const auto p = [&](size_t i) { return static_cast<int32_t>(a[i].port); };
  const std::vector<size_t> group = same_address_group(a, n);
  // Spreads the difference over the requests between the two answers: ports 40,000 at index 0 and
  // 40,009 at index 3 give 9 / 3 = 3. The division truncates toward zero. Call it only when the
  // group has at least two members.
  const auto pair_increment = [&] {
    const int32_t i = static_cast<int32_t>(group[0]), j = static_cast<int32_t>(group[1]);
    return (p(group[1]) - p(group[0])) / (j - i);
  };
  int32_t inc = 0;
  // Relies on n being at least 1, which the caller checks. The port used when no increment can be
  // found, and also whenever there are four answers.
  int32_t returned = p(n - 1);
  switch (n) {
    case 1:
      log_printf(log, kLogWarning, "Only 1 STUN server responded for packet allocation calculation.");
      log_printf(log, kLogWarning,
                 "Couldn't determine packet allocation because not enough STUN servers responded.");
      break;
    case 2:
      log_printf(log, kLogWarning, "Only 2 STUN servers responded for packet allocation calculation.");
      if (!group.empty()) {
        inc = p(1) - p(0);
        // Projects the port to where a fourth answer would have been, two steps on: 40,000 and
        // 40,002 give an increment of 2 and port 40,006. With three answers a single step is
        // added, and with four none.
        returned = p(1) + 2 * inc;
      } else {
        log_printf(log, kLogWarning, "Got different addresses between 2 responses, using 2nd one...");
        log_printf(
            log, kLogWarning,
            "Couldn't determine packet allocation because not enough STUN servers responded with the same "
            "address defaulting to 0.");
      }
      break;
    case 3:
      log_printf(log, kLogWarning, "Only 3 STUN servers responded for packet allocation calculation.");
      if (group.size() == 3) {
        log_printf(log, kLogWarning,
                   "Calculating packet allocation based on 3 responses with the same address");
        inc = two_way_check(log, p(1) - p(0), p(2) - p(1), random_allocation);
        returned = p(2) + inc;
      } else if (group.size() == 2) {
        log_printf(log, kLogWarning,
                   "Calculating packet allocation based on 2 responses with the same address");
        inc = pair_increment();
        returned = p(2) + inc;
      } else {
        log_printf(log, kLogWarning, "Got 3 different addresses between 3 responses, using 3rd one...");
        log_printf(
            log, kLogWarning,
            "Couldn't determine packet allocation because not enough STUN servers responded with the same "
            "address.");
      }
      break;
    default:
      // Reached with exactly four answers, as the caller collects no more than kMaxAnswers.
      if (group.size() == 4) {
        log_printf(log, kLogInfo, "Calculating packet allocation based on 4 responses with the same address");
        inc = three_way_check(log, a, random_allocation);
      } else if (group.size() == 3) {
        log_printf(log, kLogWarning,
                   "Calculating packet allocation based on 3 responses with the same address");
        // The indices matter, since a missing member still used up one request: the step across
        // that gap is halved. The step between neighbouring answers goes first because
        // two_way_check prefers its first argument. For {0, 1, 3} with ports 100, 102 and 106,
        // first is 2 and second is (106 - 102) / 2 = 2, so they agree.
        int32_t first, second;
        if (group[0] == 0 && group[1] == 1 && group[2] == 2) {
          first = p(1) - p(0), second = p(2) - p(1);
        } else if (group[0] == 0 && group[1] == 1) {  // {0, 1, 3}
          first = p(1) - p(0), second = (p(3) - p(1)) / 2;
        } else if (group[0] == 0) {  // {0, 2, 3}
          // Here the gap lies at the start, so the last two answers supply the direct step and the
          // first two the halved one.
          first = p(3) - p(2), second = (p(2) - p(0)) / 2;
        } else {  // {1, 2, 3}
          first = p(3) - p(2), second = p(2) - p(1);
        }
        inc = two_way_check(log, first, second, random_allocation);
      } else if (group.size() == 2) {
        log_printf(log, kLogWarning,
                   "Calculating packet allocation based on 2 responses with the same address");
        inc = pair_increment();
      } else {
        log_printf(log, kLogWarning, "Got 4 different addresses between 4 responses, using 4th one...");
        log_printf(
            log, kLogWarning,
            "Couldn't determine packet allocation because not enough STUN servers responded with the same "
            "address.");
      }
      break;
  }
  *port = static_cast<uint16_t>(returned);
  *increment = inc;
}

}  // namespace

StunSettings stun_default_settings() {
  StunSettings settings;
  // The shuffle leaves entry 0 in place, so this server is the first of the built-in ones to be
  // asked for as long as these defaults are in force.
  settings.builtin_servers.push_back({"stun.stunprotocol.org", 3478});
  for (const char* host : {"stun.l.google.com", "stun1.l.google.com", "stun2.l.google.com",
                           "stun3.l.google.com", "stun4.l.google.com"}) {
    settings.builtin_servers.push_back({host, 19302});
    settings.builtin_servers.push_back({host, 19305});
  }
  settings.ipv4_list_url =
      "https://raw.githubusercontent.com/pradt2/always-online-stun/master/valid_ipv4s.txt";
  settings.ipv6_list_url =
      "https://raw.githubusercontent.com/pradt2/always-online-stun/master/valid_ipv6s.txt";
  settings.response_timeout_ms = kStunResponseTimeoutMs;
  settings.list_timeout_ms = kStunListTimeoutMs;
  return settings;
}

// Replaces the built-in table too, and with it the order left by earlier shuffles. Exchanges
// already running keep the timeout and table copy they started with.
void stun_set_settings(const StunSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_settings = settings;
}

StunSettings stun_settings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_settings;
}

// Shuffles the stored table in place, so each call continues from the previous order, and returns
// a copy that the caller can walk without the lock. The lower bound of 2 keeps the modulus at 1 or
// more: for i = 2 the partner is entry 1, for i = 10 one of entries 1 to 9. An empty table is
// returned empty.
std::vector<StunHost> stun_builtin_servers_shuffled() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  std::vector<StunHost>& table = g_settings.builtin_servers;
  // Entry i swaps with one of the entries 1 .. i-1; entry 0 never moves.
  for (size_t i = table.size() > 0 ? table.size() - 1 : 0; i >= 2; i--) {
    uint32_t random = 0;
    if (random_u32(&random) != ErrorCode::Success) break;  // the order so far is as good as any
    std::swap(table[i], table[1 + random % (i - 1)]);
  }
  return table;
}

// Accepts only a success response whose length, cookie and transaction id all fit, then takes the
// first mapped address attribute. *port is written only on success.
bool stun_parse_binding_response(const Log* log, const uint8_t* data, size_t size,
                                 const uint8_t transaction_id[kStunTransactionIdSize],
                                 char address[kStunAddrSize], uint16_t* port) {
  if (size < kHeaderSize) {
    log_printf(log, kLogError, "remote/stun: Received message is too small");
    return false;
  }
  if (read_be16(data) != kBindingSuccess) {
    log_printf(log, kLogError, "remote/stun: Received STUN response with invalid message type");
    return false;
  }
  // The length field excludes the header. The datagram must match it exactly, so trailing bytes
  // are refused just like missing ones.
  const size_t expected = kHeaderSize + read_be16(data + 2);
  if (size != expected) {
    log_printf(log, kLogError,
               "remote/stun: Received STUN response with invalid length: %zd received, %zu expected",
               static_cast<ssize_t>(size), expected);
    return false;
  }
  if (read_be32(data + 4) != kStunMagicCookie) {
    log_printf(log, kLogError, "remote/stun: Received STUN response with invalid magic cookie");
    return false;
  }
  if (std::memcmp(data + 8, transaction_id, kStunTransactionIdSize) != 0) {
    log_printf(log, kLogError, "remote/stun: Received STUN response with invalid transaction ID");
    return false;
  }
  // A response without attributes ends here; the walk below reads an attribute's type and length
  // before any other check.
  if (size < kHeaderSize + 4) return false;

  // Remaining lengths are signed: a padded attribute may reach past the datagram's end, which
  // ends the walk.
  size_t offset = kHeaderSize;
  // On each pass at least 4 bytes remain at offset, guaranteed first by the size check above and
  // then by the check before offset advances.
  for (;;) {
    const ptrdiff_t remaining = static_cast<ptrdiff_t>(size - offset);
    const uint16_t type = read_be16(data + offset);
    const uint16_t length = read_be16(data + offset + 2);
    if (length > remaining - 4) {
      log_printf(log, kLogError, "remote/stun: Received STUN response with invalid data");
      return false;
    }
    // Whichever of the two attributes comes first decides the result, even if decoding it fails; a
    // later one is not consulted.
    if (type == kAttrXorMappedAddress || type == kAttrMappedAddress)
      return decode_mapped_address(log, data + offset + 4, length, type == kAttrXorMappedAddress, data,
                                   address, port);
    // Values are padded to a multiple of 4: length 5 takes 4 + 8 = 12 bytes. If only 9 remained,
    // the difference would be -3, which the signed comparison below treats as the end.
    const ptrdiff_t skipped = 4 + ((static_cast<ptrdiff_t>(length) + 3) & ~ptrdiff_t{3});
    if (remaining - skipped < 4) return false;
    offset += static_cast<size_t>(skipped);
  }
}

// Makes a single attempt with no fallback server. The socket may come back as -1 when this fails.
bool stun_get_external_address(const Log* log, const StunServer* server, char address[kStunAddrSize],
                               uint16_t* port, int* sock) {
  return stun_exchange(log, server->host, server->port, address, port, sock,
                       stun_settings().response_timeout_ms);
}

// Asks the given servers first and the built-in table for whatever is still lacking. One answer is
// enough for success, though the increment is then 0. Success does not imply an open socket: if a
// send fails after two answers, those two are evaluated and *sock is -1. The result parameters are
// untouched when no server answers.
bool stun_port_allocation_test(const Log* log, char address[kStunAddrSize], uint16_t* port,
                               int32_t* increment, bool* random_allocation, const StunServer* servers,
                               size_t server_count, int* sock) {
  const uint32_t timeout_ms = stun_settings().response_timeout_ms;
  Answer answers[kMaxAnswers];
  size_t count = 0;
  for (size_t i = 0; i < server_count && count < kMaxAnswers && *sock >= 0; i++)
    ask_for_answer(log, servers[i].host, servers[i].port, answers, &count, sock, timeout_ms);
  if (count < kMaxAnswers) {
    // Works on a copy, since the exchanges below may each block for the whole timeout and must not
    // hold the settings lock.
    const std::vector<StunHost> table = stun_builtin_servers_shuffled();
    for (size_t i = 0; i < table.size() && count < kMaxAnswers && *sock >= 0; i++)
      ask_for_answer(log, table[i].host.c_str(), table[i].port, answers, &count, sock, timeout_ms);
  }
  if (count == 0) {
    log_printf(log, kLogError, "Failed to get external address from any STUN server.");
    return false;
  }
  evaluate_answers(log, answers, count, port, increment, random_allocation);
  // The address is the last answer's even when the increment came from a group that does not
  // include it.
  std::memcpy(address, answers[count - 1].address, kStunAddrSize);
  return true;
}

// Has two modes: while the session holds no measured increment it runs the whole allocation test,
// otherwise it takes the first server's answer as it is, without projecting the port forward.
bool get_client_addr_remote_stun(HolepunchSession* session, char address[kStunAddrSize], uint16_t* port,
                                 int* sock) {
  const Log* log = session->log;
  static constexpr char kFailed[] = "get_client_addr_remote_stun: Failed to get external address";
  // -1 marks an increment not yet measured. A failed test leaves it so, and the next call tries
  // the measurement again.
  if (session->stun_allocation_increment == -1) {
    // An error is only a warning, because the built-in table can still supply the answers.
    const ErrorCode err = get_stun_servers(session);
    if (err != ErrorCode::Success)
      log_printf(log, kLogWarning, "Getting stun servers returned error %s", error_code_string(err));
    if (!stun_port_allocation_test(log, address, port, &session->stun_allocation_increment,
                                   &session->stun_random_allocation, session->stun_servers_ipv4,
                                   session->num_stun_servers_ipv4, sock)) {
      log_printf(log, kLogError, "%s", kFailed);
      return false;
    }
    return true;
  }

  const uint32_t timeout_ms = stun_settings().response_timeout_ms;
  const auto ask = [&](const char* host, uint16_t server_port) {
    if (stun_exchange(log, host, server_port, address, port, sock, timeout_ms)) return true;
    log_printf(log, kLogWarning,
               "Failed to get external address from %s:%d, retrying with another STUN server...", host,
               server_port);
    return false;
  };
  // The socket is checked before each server because the previous attempt may have closed it;
  // further requests would then be pointless.
  for (size_t i = 0; i < session->num_stun_servers_ipv4; i++) {
    if (*sock < 0) {
      log_printf(log, kLogError, "%s", kFailed);
      return false;
    }
    if (ask(session->stun_servers_ipv4[i].host, session->stun_servers_ipv4[i].port)) return true;
  }
  // The loop walks a returned copy that lives until the loop ends, so other threads can change the
  // settings meanwhile.
  for (const StunHost& server : stun_builtin_servers_shuffled()) {
    if (*sock < 0) {
      log_printf(log, kLogError, "%s", kFailed);
      return false;
    }
    if (ask(server.host.c_str(), server.port)) return true;
  }
  log_printf(log, kLogError, "Failed to get external address from any STUN server.");
  log_printf(log, kLogError, "%s", kFailed);
  return false;
}

}  // namespace core
