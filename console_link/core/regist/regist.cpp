// The registration thread and the local-network exchange: UDP search, TCP request, answer.
#include "console_link/core/regist/regist.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/http_message.h"
#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/random_bytes.h"
#include "console_link/core/base/socket_nonblock.h"
#include "console_link/core/base/socket_send.h"
#include "console_link/core/base/thread_start_hook.h"
#include "console_link/core/crypto/rp_version.h"
#include "console_link/core/internet/http_recv.h"
#include "console_link/core/internet/rudp.h"
#include "console_link/core/regist/regist_request.h"
#include "console_link/core/regist/regist_response.h"

namespace core {
namespace {

// Header and content of the answer share one buffer of this size: a header of 300 bytes leaves
// 1200 for the content.
constexpr size_t kAnswerMax = 1500;
// A longer datagram is cut to this length on receipt, which does no harm because only its first
// kSearchTagSize bytes are compared.
constexpr size_t kSearchAnswerMax = 255;
constexpr size_t kSearchTagSize = 4;
constexpr size_t kAddressBufferSize = sizeof(sockaddr_storage);

uint64_t now_ms() { return time_now_monotonic_us() / 1000; }

// What is left of timeout_ms counted from start_ms; 0 once it has passed.
uint64_t remaining_ms(uint64_t start_ms, uint64_t timeout_ms) {
  const uint64_t elapsed = now_ms() - start_ms;
  // With a time-out of 5000 and 1200 elapsed, 3800 is left. Comparing first keeps the unsigned
  // subtraction from wrapping once the time is over.
  return elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
}

// Any family other than AF_INET is written as IPv6, so the caller must have sorted out other
// families first, as open_search_socket does.
void set_port(sockaddr_storage* addr, uint16_t port) {
  if (addr->ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = htons(port);
  }
}

// The address as text; empty for other families.
void address_text(const sockaddr_storage* addr, char* out, size_t out_size) {
  out[0] = '\0';
  const void* source = nullptr;
  if (addr->ss_family == AF_INET) source = &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
  if (addr->ss_family == AF_INET6) source = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  // Emptied again on failure, so the caller can print the buffer whatever happened.
  if (source == nullptr || !inet_ntop(addr->ss_family, source, out, static_cast<socklen_t>(out_size)))
    out[0] = '\0';
}

// Opens the search socket for the first usable resolved address.
int open_search_socket(Regist* regist, const addrinfo* addrinfos, sockaddr_storage* destination,
                       socklen_t* destination_length) {
  // Each failure closes its socket and moves on to the next address; -1 means that the list is
  // used up. The destination is rewritten for each candidate, so it is meaningful only together
  // with a returned socket.
  for (const addrinfo* ai = addrinfos; ai != nullptr; ai = ai->ai_next) {
    // The length check keeps the memcpy below inside sockaddr_storage.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > kAddressBufferSize)
      continue;
    std::memset(destination, 0, sizeof *destination);
    std::memcpy(destination, ai->ai_addr, ai->ai_addrlen);
    *destination_length = ai->ai_addrlen;
    // The addresses were resolved without a service name, so they carry no usable port until this
    // call.
    set_port(destination, kRegistPort);

    const int sock = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0) {
      log_printf(regist->log, kLogError, "Regist failed to create socket for search");
      continue;
    }
    // A broadcast search leaves the socket unconnected: the console answers from its own address,
    // and a UDP socket connected to the broadcast address would not receive that. A search for a
    // single host connects instead, so that the system drops datagrams from other senders and can
    // report a refusal as ECONNREFUSED.
    if (regist->info.broadcast) {
      const int enable = 1;
      if (ai->ai_family == AF_INET &&
          setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable) != 0) {
        log_printf(regist->log, kLogError, "Regist failed to setsockopt SO_BROADCAST");
        close(sock);
        continue;
      }
      // All zero apart from the family, which binds to every local interface on a port picked by
      // the system.
      sockaddr_storage any{};
      any.ss_family = static_cast<sa_family_t>(ai->ai_family);
      const socklen_t any_length = ai->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (bind(sock, reinterpret_cast<const sockaddr*>(&any), any_length) != 0) {
        log_printf(regist->log, kLogError, "Regist failed to bind socket, trying next address...");
        close(sock);
        continue;
      }
    } else if (connect(sock, reinterpret_cast<const sockaddr*>(destination), *destination_length) != 0) {
      log_printf(regist->log, kLogError, "Regist connect failed, error: %s. Trying next address...",
                 strerror(errno));
      close(sock);
      continue;
    }
    return sock;
  }
  return -1;
}

// Sends the search datagram and waits for the console's answer; its sender becomes the address of
// the request.
ErrorCode regist_search(Regist* regist, const addrinfo* addrinfos, sockaddr_storage* answer_addr,
                        socklen_t* answer_addr_length) {
  log_printf(regist->log, kLogInfo, "Regist starting search");
  sockaddr_storage destination;
  socklen_t destination_length = 0;
  const int sock = open_search_socket(regist, addrinfos, &destination, &destination_length);
  if (sock < 0) {
    log_printf(regist->log, kLogInfo, "Regist connect failed: tried all addresses");
    log_printf(regist->log, kLogError, "Regist eventually failed to connect for search");
    return ErrorCode::Network;
  }

  // One test picks both the request and the expected answer, so the two always belong together: a
  // target of 1000000 sends "SRC3" and waits for "RES3", while 999999 sends "SRC2" and waits for
  // "RES2".
  const bool ps5 = regist->info.target > 999999;
  // The closing zero is part of the datagram: sizeof request sends 5 bytes, not 4.
  const char request[5] = {'S', 'R', 'C', ps5 ? '3' : '2', '\0'};
  const char* expected = ps5 ? "RES3" : "RES2";
  log_printf(regist->log, kLogInfo, "Regist sending search packet");
  const ssize_t sent = regist->info.broadcast
                           ? sendto(sock, request, sizeof request, MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&destination), destination_length)
                           : send(sock, request, sizeof request, MSG_NOSIGNAL);
  if (sent < 0) {
    log_printf(regist->log, kLogError, "Regist failed to send search: %s", strerror(errno));
    close(sock);
    return ErrorCode::Network;
  }

  // Taken once, before the loop, so datagrams that do not match use up the time-out instead of
  // restarting it. With 3000 ms allowed and a stray datagram after 1000, the next wait lasts at
  // most 2000.
  const uint64_t start = now_ms();
  uint8_t buf[kSearchAnswerMax + 1];
  for (;;) {
    const uint64_t left = remaining_ms(start, regist->timeout_ms);
    const ErrorCode waited =
        left == 0 ? ErrorCode::Timeout : stop_pipe_select_single(&regist->stop_pipe, sock, false, left);
    if (waited == ErrorCode::Timeout) {
      log_printf(regist->log, kLogError, "Regist timed out waiting for search response");
      close(sock);
      return ErrorCode::Timeout;
    }
    // Passed on unchanged, so that a cancellation reaches the thread function as Canceled and is
    // not reported as a failure.
    if (waited != ErrorCode::Success) {
      close(sock);
      return waited;
    }

    sockaddr_storage sender{};
    socklen_t sender_length = sizeof sender;
    const ssize_t got =
        recvfrom(sock, buf, kSearchAnswerMax, 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (got < 0) {
      // Neither error means that the socket has failed; the loop works out the time left and waits
      // again.
      if (errno == EINTR || errno == EAGAIN) continue;
      // Saved because the logging call may change errno before the comparison below.
      const int error = errno;
      log_printf(regist->log, kLogError, "Regist failed to receive search response: %s", strerror(error));
      // On a connected UDP socket this is how the system reports that the host answered with "port
      // unreachable".
      if (error == ECONNREFUSED) {
        log_printf(
            regist->log, kLogError,
            "The console refused the registration search, keep its Link Device (PS5) or Add Device (PS4) "
            "screen with the code open while registering");
      }
      close(sock);
      return ErrorCode::Network;
    }
    if (got == 0) {
      log_printf(regist->log, kLogError, "Regist failed to receive search response");
      close(sock);
      return ErrorCode::Network;
    }
    log_printf(regist->log, kLogVerbose, "Regist received packet: %zd >= %zu", got, kSearchTagSize);
    log_hexdump(regist->log, kLogVerbose, buf, static_cast<size_t>(got));
    // Other traffic on the port is passed over and does not end the search. The length is tested
    // first, so a datagram of 3 bytes is never compared against bytes it did not bring.
    if (static_cast<size_t>(got) < kSearchTagSize || std::memcmp(buf, expected, kSearchTagSize) != 0)
      continue;

    char text[INET6_ADDRSTRLEN];
    address_text(&sender, text, sizeof text);
    log_printf(regist->log, kLogInfo, "Regist received search response from %s", text);
    // The search socket is finished with. The sender is handed on whole, port included, and
    // regist_connect uses it unchanged as the TCP destination.
    close(sock);
    *answer_addr = sender;
    *answer_addr_length = sender_length;
    return ErrorCode::Success;
  }
}

// *sock_out is written only on success. The failure paths close the socket here, so the caller has
// nothing to close after an error.
ErrorCode regist_connect(Regist* regist, const sockaddr_storage* addr, socklen_t addr_length, int* sock_out) {
  const int sock = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) return ErrorCode::Network;
  // A blocking connect would heed neither the stop pipe nor the time-out.
  if (socket_set_nonblock(sock, true) != ErrorCode::Success) {
    log_printf(regist->log, kLogError, "Regist failed to set request socket non-blocking: %s",
               strerror(errno));
    close(sock);
    return ErrorCode::Unknown;
  }
  const ErrorCode err = stop_pipe_connect(&regist->stop_pipe, sock, reinterpret_cast<const sockaddr*>(addr),
                                          addr_length, regist->timeout_ms);
  if (err == ErrorCode::Canceled) {
    log_printf(regist->log, kLogInfo, "Regist canceled while connecting request socket");
    close(sock);
    return err;
  }
  if (err != ErrorCode::Success) {
    log_printf(regist->log, kLogError, "Regist connect failed: %s", error_code_string(err));
    close(sock);
    return err;
  }
  *sock_out = sock;
  return ErrorCode::Success;
}

// Sends all bytes, each wait for writability bounded by what is left of the time-out. *sys_error
// keeps the system's error of a failed send.
ErrorCode regist_send_all(Regist* regist, int sock, const uint8_t* data, size_t length, int* sys_error) {
  return socket_send_all(sock, data, length, &regist->stop_pipe, regist->timeout_ms, sys_error);
}

// Receives the rest of the answer's content until `needed` bytes are in buf.
ErrorCode regist_recv_content(Regist* regist, int sock, char* buf, size_t* received, size_t needed) {
  const uint64_t start = now_ms();
  // Reading the header may already have brought in part of the content. With a header of 200
  // bytes, a content of 100 and 240 bytes received, needed is 300 and the first recv asks for at
  // most 60.
  while (*received < needed) {
    const uint64_t left = remaining_ms(start, regist->timeout_ms);
    const ErrorCode waited =
        left == 0 ? ErrorCode::Timeout : stop_pipe_select_single(&regist->stop_pipe, sock, false, left);
    if (waited == ErrorCode::Timeout) {
      log_printf(regist->log, kLogError, "Regist timed out receiving response content");
      return waited;
    }
    if (waited != ErrorCode::Success) return waited;
    // Asking for no more than the missing bytes keeps the write below needed, which the caller has
    // checked against the buffer's size.
    const ssize_t n = recv(sock, buf + *received, needed - *received, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Zero means that the console closed the connection before the content was complete, which
    // counts as a failure. The retry test above looks at errno only for negative results, since
    // recv does not set it otherwise.
    if (n <= 0) {
      log_printf(regist->log, kLogError, "Regist failed to receive response content");
      return ErrorCode::Network;
    }
    *received += static_cast<size_t>(n);
  }
  return ErrorCode::Success;
}

// Receives, decrypts and parses the console's answer: on the connection (local path), or as the
// reply to the request sent over the transport (internet path, rudp set), whose exchange is then
// closed with Ack -> Finish.
ErrorCode regist_recv_response(Regist* regist, RegisteredHost* host, int sock, const RpCrypt* crypt,
                               Rudp* rudp, uint16_t* remote_counter, const uint8_t* request,
                               size_t request_size) {
  char buf[kAnswerMax];
  size_t header_size = 0;
  size_t received = 0;
  // On the internet path this call is also given the request, because request and answer form one
  // exchange there. On the local path the request has already been sent and only the answer is
  // read.
  ErrorCode err = rudp != nullptr
                      ? http_recv_http_header_rudp(rudp, regist->log, remote_counter, request, request_size,
                                                   buf, sizeof buf, &header_size, &received)
                      : http_recv_http_header(sock, buf, sizeof buf, &header_size, &received,
                                              &regist->stop_pipe, regist->timeout_ms);
  if (err == ErrorCode::Canceled) return err;
  if (err != ErrorCode::Success) {
    log_printf(regist->log, kLogError, "Regist failed to receive response HTTP header");
    return err;
  }
  // A failure here is only a warning, because the answer is already in buf. The test of rudp comes
  // first: the local path passes a null remote_counter, which must not be dereferenced.
  if (rudp != nullptr && rudp_finish(rudp, *remote_counter) != ErrorCode::Success)
    log_printf(regist->log, kLogWarning, "REGIST - Failed to finish rudp, continuing...");
  log_printf(regist->log, kLogVerbose, "Regist response HTTP header:");
  log_hexdump(regist->log, kLogVerbose, reinterpret_cast<const uint8_t*>(buf), header_size);

  HttpResponse response;
  err = http_response_parse(&response, buf, header_size);
  if (err != ErrorCode::Success) {
    log_printf(regist->log, kLogError, "Regist failed to pare response HTTP header");
    return err;
  }

  // The first occurrence of a key is visited last.
  const char* content_length_text = nullptr;
  const char* app_reason = nullptr;
  // The loop runs to the end and lets later matches overwrite earlier ones, so the value kept is
  // the one that came first in the answer. Stopping at the first match would keep the last one.
  for (const HttpHeader* header = response.headers; header != nullptr; header = header->next) {
    if (strcmp(header->key, "Content-Length") == 0) content_length_text = header->value;
    if (strcmp(header->key, "RP-Application-Reason") == 0) app_reason = header->value;
  }
  if (response.code != 200) {
    log_printf(regist->log, kLogError, "Regist received HTTP code %d", response.code);
    if (app_reason != nullptr) {
      // Read as hexadecimal with or without a "0x" prefix: "ff" and "0xff" both give 255.
      const auto reason = static_cast<uint32_t>(strtoul(app_reason, nullptr, 16));
      log_printf(regist->log, kLogError, "Reported Application Reason: %#x (%s)", reason,
                 app_reason_string(reason));
    }
    http_response_fini(&response);
    return ErrorCode::Unknown;
  }
  // Converted before http_response_fini, because the text belongs to the header list that is
  // released there. Base 0 also accepts a hexadecimal length: "0x40" gives 64.
  const unsigned long long content_length =
      content_length_text != nullptr ? strtoull(content_length_text, nullptr, 0) : 0;
  http_response_fini(&response);
  // A missing header, text that is not a number and a literal 0 all arrive here as 0.
  if (content_length == 0) {
    log_printf(regist->log, kLogError, "Regist response does not contain or contains invalid Content-Length");
    return ErrorCode::InvalidResponse;
  }
  // Checked before the addition below, so that a huge length, such as the maximum strtoull gives
  // on overflow, cannot wrap needed. With a header of 300 bytes, 1200 passes and 1201 is refused.
  if (content_length > sizeof buf - header_size) {
    log_printf(regist->log, kLogError, "Regist response content too big");
    return ErrorCode::BufTooSmall;
  }

  const size_t needed = header_size + static_cast<size_t>(content_length);
  if (rudp != nullptr) {
    // The whole answer came in one reply.
    if (received < needed) {
      log_printf(regist->log, kLogError, "Received %zu which is less than content + header of size %zu",
                 received, needed);
      OPENSSL_cleanse(buf, sizeof buf);
      return ErrorCode::Network;
    }
  } else {
    err = regist_recv_content(regist, sock, buf, &received, needed);
    if (err != ErrorCode::Success) return err;
  }

  // The content is the console's secrets in the clear once decrypted: only its size is logged and
  // the buffer is wiped before it goes out of scope.
  char* content = buf + header_size;
  const size_t content_size = static_cast<size_t>(content_length);
  // The content is decrypted over its own input, so there is no second buffer to wipe.
  err = rpcrypt_decrypt(crypt, 0, reinterpret_cast<const uint8_t*>(content),
                        reinterpret_cast<uint8_t*>(content), content_size);
  if (err == ErrorCode::Success) {
    log_printf(regist->log, kLogInfo, "Regist response payload (decrypted): %zu bytes", content_size);
    err = regist_parse_response(host, regist->info.target, content, content_size, regist->log);
    if (err != ErrorCode::Success)
      log_printf(regist->log, kLogError, "Regist failed to parse response payload");
  }
  // Success, a failed decryption and a failed parse all pass through here. A return added between
  // the decryption and this line would leave the clear text on the stack.
  OPENSSL_cleanse(buf, sizeof buf);
  return err;
}

// The local path: search, pause, connect, request, answer.
ErrorCode regist_exchange_local(Regist* regist, const uint8_t* header, size_t header_size,
                                const uint8_t* payload, size_t payload_size, const RpCrypt* crypt,
                                RegisteredHost* host) {
  addrinfo hints{};
  // A colon cannot occur in a host name or a dotted address, so it marks an IPv6 literal.
  // Everything else is looked up as IPv4, which means that a name with only IPv6 records does not
  // resolve here.
  hints.ai_family = strchr(regist->info.host, ':') != nullptr ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* addrinfos = nullptr;
  if (getaddrinfo(regist->info.host, nullptr, &hints, &addrinfos) != 0) {
    log_printf(regist->log, kLogError, "Regist failed to getaddrinfo on %s", regist->info.host);
    return ErrorCode::ParseAddr;
  }

  sockaddr_storage request_addr{};
  socklen_t request_addr_length = 0;
  ErrorCode err = regist_search(regist, addrinfos, &request_addr, &request_addr_length);
  // The list can go now: open_search_socket copied the address it used, and the answer's address
  // has storage of its own.
  freeaddrinfo(addrinfos);
  if (err != ErrorCode::Success) {
    if (err != ErrorCode::Canceled) log_printf(regist->log, kLogError, "Regist search failed");
    return err;
  }

  // Give the console a moment between its answer and the connection.
  err = stop_pipe_select_single(&regist->stop_pipe, -1, false, kRegistSearchPauseMs);
  // Without a socket to watch, only the stop pipe can end this wait early. Timeout is therefore
  // the good outcome, meaning that the pause ran its full length, and anything else is treated as
  // a cancellation.
  if (err != ErrorCode::Timeout) return ErrorCode::Canceled;

  int sock = -1;
  err = regist_connect(regist, &request_addr, request_addr_length, &sock);
  if (err != ErrorCode::Success) {
    if (err != ErrorCode::Canceled)
      log_printf(regist->log, kLogError, "Regist eventually failed to connect for request");
    return err;
  }

  log_printf(regist->log, kLogInfo, "Regist connected to %s, sending request", regist->info.host);
  // If this is still 0 after a failed send, no system error was reported, and the messages below
  // fall back to the text of the ErrorCode.
  int sys_error = 0;
  err = regist_send_all(regist, sock, header, header_size, &sys_error);
  if (err == ErrorCode::Canceled) {
    log_printf(regist->log, kLogInfo, "Regist canceled while sending request header");
  } else if (err != ErrorCode::Success) {
    log_printf(regist->log, kLogError, "Regist failed to send request header: %s",
               sys_error != 0 ? strerror(sys_error) : error_code_string(err));
  } else {
    // Sent only once the header has gone out whole. This second send starts with the full time-out
    // again.
    err = regist_send_all(regist, sock, payload, payload_size, &sys_error);
    if (err == ErrorCode::Canceled) {
      log_printf(regist->log, kLogInfo, "Regist canceled while sending payload");
    } else if (err != ErrorCode::Success) {
      log_printf(regist->log, kLogError, "Regist failed to send payload: %s",
                 sys_error != 0 ? strerror(sys_error) : error_code_string(err));
    }
  }
  if (err == ErrorCode::Success) {
    log_printf(regist->log, kLogInfo, "Regist waiting for response");
    // The null rudp makes the receiver read from sock, and the counter and the request are then
    // left unused.
    err = regist_recv_response(regist, host, sock, crypt, nullptr, nullptr, nullptr, 0);
  }
  // Success, failure and cancellation after the connect all come through here, so the socket is
  // closed exactly once.
  close(sock);
  return err;
}

// The internet path: init and cookie exchange over the hole-punched connection's reliable-UDP
// transport, then the request (header and body in one message) and the answer.
ErrorCode regist_exchange_rudp(Regist* regist, const uint8_t* header, size_t header_size,
                               const uint8_t* payload, size_t payload_size, const RpCrypt* crypt,
                               RegisteredHost* host) {
  // regist_start has already refused a null transport for this path. It belongs to the caller and
  // is not released here.
  Rudp* rudp = regist->info.rudp;
  log_printf(regist->log, kLogInfo, "REGIST - Starting RUDP session");
  uint16_t remote_counter = 0;
  RudpHandshakeStep failed_step;
  ErrorCode err = rudp_handshake(rudp, &remote_counter, &failed_step);
  if (err != ErrorCode::Success) {
    log_printf(regist->log, kLogError,
               failed_step == RudpHandshakeStep::Init ? "REGIST - Failed to init rudp"
                                                      : "REGIST - Failed to pass rudp cookie");
    return err;
  }

  const size_t request_size = header_size + payload_size;
  auto* request = static_cast<uint8_t*>(malloc(request_size));
  if (request == nullptr) return ErrorCode::Memory;
  std::memcpy(request, header, header_size);
  std::memcpy(request + header_size, payload, payload_size);
  err = regist_recv_response(regist, host, -1, crypt, rudp, &remote_counter, request, request_size);
  // Wiped whatever the outcome, because free does not clear the copy of the payload in this block.
  OPENSSL_cleanse(request, request_size);
  free(request);
  return err;
}

// The steps form one chain that leaves its result in err, so every outcome ends in the same wiping
// and in a single callback. The payload has to be formatted before the header, which needs its
// size. Formatting it also prepares crypt, with which the answer is decrypted later.
void* regist_thread_func(void* user) {
  thread_run_start_hook(CoreThreadType::Regist);
  auto* regist = static_cast<Regist*>(user);

  uint8_t ambassador[kRegistAmbassadorSize];
  RpCrypt crypt{};
  uint8_t payload[kRegistPayloadMax];
  size_t payload_size = 0;
  char header[kRegistHeaderMax];
  size_t header_size = 0;
  RegisteredHost host{};
  ErrorCode err;

  if (random_bytes(ambassador, sizeof ambassador) != ErrorCode::Success) {
    log_printf(regist->log, kLogError, "Regist failed to generate random ambassador");
    err = ErrorCode::Unknown;
  } else if (regist_format_payload(&regist->info, ambassador, &crypt, payload, &payload_size) !=
             ErrorCode::Success) {
    log_printf(regist->log, kLogError, "Regist failed to format payload");
    err = ErrorCode::Unknown;
  } else if (regist_format_header(&regist->info, payload_size, header, &header_size) != ErrorCode::Success) {
    log_printf(regist->log, kLogError, "Regist failed to format request");
    err = ErrorCode::Unknown;
  } else {
    // Only the header is dumped; the payload stays out of the log.
    log_printf(regist->log, kLogVerbose, "Regist formatted request header:");
    log_hexdump(regist->log, kLogVerbose, reinterpret_cast<const uint8_t*>(header), header_size);
    const auto* header_bytes = reinterpret_cast<const uint8_t*>(header);
    // This is the same test that regist_start used to decide whether host or rudp had to be
    // present, so the chosen path finds its field set. Changing one test means changing the other.
    err =
        regist->info.holepunch_regist_info != nullptr
            ? regist_exchange_rudp(regist, header_bytes, header_size, payload, payload_size, &crypt, &host)
            : regist_exchange_local(regist, header_bytes, header_size, payload, payload_size, &crypt, &host);
    if (err == ErrorCode::Success) {
      log_printf(regist->log, kLogInfo, "Regist successfully received response");
    } else if (err != ErrorCode::Canceled) {
      log_printf(regist->log, kLogError, "Regist eventually failed");
    }
  }
  // None of the three is needed once the answer has been decrypted, so they are gone before the
  // callback runs. OPENSSL_cleanse is used because a plain memset of variables about to die may be
  // optimised away.
  OPENSSL_cleanse(ambassador, sizeof ambassador);
  OPENSSL_cleanse(&crypt, sizeof crypt);
  OPENSSL_cleanse(payload, sizeof payload);

  RegistEvent event{};
  if (err == ErrorCode::Success) {
    // Set after the answer has been parsed, so the caller's own value is the one reported.
    host.console_pin = regist->info.console_pin;
    event.type = RegistEventType::Succeeded;
    // Points at a local variable that is wiped as soon as the callback returns, so the callback
    // must copy whatever it wants to keep.
    event.registered_host = &host;
  } else if (err == ErrorCode::Canceled) {
    log_printf(regist->log, kLogInfo, "Regist canceled");
    event.type = RegistEventType::Canceled;
  } else {
    event.type = RegistEventType::Failed;
  }
  // Runs on the registration thread. The callback may call regist_stop, but not regist_fini, which
  // would make the thread join itself.
  if (regist->cb) regist->cb(&event, regist->cb_user);
  OPENSSL_cleanse(&host, sizeof host);
  return nullptr;
}

// Null comes back both for a null text and for a failed allocation, so callers look at the source
// pointer to tell the two apart.
char* copy_text(const char* text) {
  if (text == nullptr) return nullptr;
  return strdup(text);
}

// May only see copies made by regist_start, or null. It copes with a start that failed between the
// two copies, and the final wipe also clears both pointers, so they cannot be freed twice.
void free_copies(Regist* regist) {
  free(const_cast<char*>(regist->info.host));
  if (regist->info.psn_online_id != nullptr) {
    char* online_id = const_cast<char*>(regist->info.psn_online_id);
    OPENSSL_cleanse(online_id, strlen(online_id));
    free(online_id);
  }
  OPENSSL_cleanse(&regist->info, sizeof regist->info);
}

}  // namespace

// The structure needs no earlier initialisation. Running is cleared first, so regist_stop and
// regist_fini do nothing after a failed start. The thread keeps the pointer it is given, so the
// structure must neither move nor go away until regist_fini has returned.
ErrorCode regist_start(Regist* regist, const Log* log, const RegistInfo* info, RegistEventCallback cb,
                       void* cb_user, uint64_t timeout_ms) {
  regist->running = false;
  regist->log = log;
  // A shallow copy: until the two strings are nulled below they are still the caller's, and
  // free_copies would release them. The transport and the hole-punching record stay borrowed, so
  // they must outlive the thread.
  regist->info = *info;
  regist->info.host = nullptr;
  regist->info.psn_online_id = nullptr;
  regist->cb = cb;
  regist->cb_user = cb_user;
  regist->timeout_ms = timeout_ms;

  const bool local = info->holepunch_regist_info == nullptr;
  if ((local && info->host == nullptr) || (!local && info->rudp == nullptr)) {
    free_copies(regist);
    return ErrorCode::InvalidData;
  }
  // The host is copied for the local path alone. The online id is optional, so its source is
  // tested first: only a failed copy of an id that was given counts as a lack of memory.
  if ((local && (regist->info.host = copy_text(info->host)) == nullptr) ||
      (info->psn_online_id != nullptr &&
       (regist->info.psn_online_id = copy_text(info->psn_online_id)) == nullptr)) {
    free_copies(regist);
    return ErrorCode::Memory;
  }

  ErrorCode err = stop_pipe_init(&regist->stop_pipe);
  if (err != ErrorCode::Success) {
    free_copies(regist);
    return err;
  }
  // Running before the thread starts: the thread itself may stop the registration (from a callback).
  regist->running = true;
  err = thread_create(&regist->thread, regist_thread_func, regist);
  if (err != ErrorCode::Success) {
    regist->running = false;
    // No thread exists at this point, so the pipe and the copies can be released without a join.
    stop_pipe_fini(&regist->stop_pipe);
    free_copies(regist);
    return err;
  }
  thread_set_name(&regist->thread, "Core Regist");
  return ErrorCode::Success;
}

// Only signals and does not wait for the thread. The search, the pause, the connect and the
// transfers of the local path are all given this pipe, and a wait ended by it leads to the
// Canceled event.
void regist_stop(Regist* regist) {
  if (regist->running) stop_pipe_stop(&regist->stop_pipe);
}

// The join comes first because the thread uses the pipe and the copied strings until it returns.
// Nothing here asks it to stop: without an earlier regist_stop this blocks until the exchange ends
// by itself. A second call finds running cleared and returns at once.
void regist_fini(Regist* regist) {
  if (!regist->running) return;
  thread_join(&regist->thread, nullptr);
  regist->running = false;
  stop_pipe_fini(&regist->stop_pipe);
  free_copies(regist);
}

}  // namespace core
