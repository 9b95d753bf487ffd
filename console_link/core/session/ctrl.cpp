// The control channel's record, connect exchange, message framing and thread loop.
#include "console_link/core/session/ctrl.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console_link/core/base/base64.h"
#include "console_link/core/base/byte_order.h"
#include "console_link/core/base/http_message.h"
#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/socket_nonblock.h"
#include "console_link/core/base/socket_send.h"
#include "console_link/core/base/thread_start_hook.h"
#include "console_link/core/crypto/rp_version.h"
#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/internet/http_recv.h"
#include "console_link/core/internet/rudp.h"
#include "console_link/core/session/ctrl_messages.h"
#include "console_link/core/session/session.h"

namespace core {

namespace {

// Bounds both the request text and the console's answer in ctrl_connect. A request that would not
// fit is refused there rather than sent cut short.
constexpr size_t kRequestBufSize = 512;
constexpr size_t kServerTypeSize = 16;
// "Win10.0.0" with its terminating NUL.
constexpr char kOsType[] = "Win10.0.0";

// Targets are ordered numbers, so one comparison separates the families: 1000000 and up is PS5,
// 999999 and below is PS4.
bool is_ps5_target(int32_t target) { return target > 999999; }

// The two exact PS4 matches come first and use the /sce path. Other targets split into PS5 and the
// remaining PS4 ones, so an unknown value up to 999999 gets the /sie/ps4 path.
const char* ctrl_path(int32_t target) {
  if (target == kTargetPs4V8 || target == kTargetPs4V9) return "/sce/rp/session/ctrl";
  if (is_ps5_target(target)) return "/sie/ps5/rp/sess/ctrl";
  return "/sie/ps4/rp/sess/ctrl";
}

// Sets the session's control-channel-failed flag (and a quit reason when one is given), then
// signals the state condition. With `stop_wins`, a session being stopped gets Stopped instead.
// Called with the Ctrl mutex held or not; never with the state mutex.
void fail_session(Ctrl* ctrl, QuitReason reason, bool stop_wins = false) {
  // The state mutex is the inner lock here: callers may already hold the Ctrl mutex, so code that
  // holds the state mutex must not go on to take the Ctrl mutex.
  Session* session = ctrl->session;
  mutex_lock(&session->state_mutex);
  if (stop_wins && session->should_stop) reason = QuitReason::Stopped;
  // None leaves an earlier quit reason in place. ctrl_connect_socket relies on this: it only
  // raises the flag, and ctrl_thread_func supplies the reason once ctrl_connect has returned its
  // error.
  if (reason != QuitReason::None) session->quit_reason = reason;
  session->ctrl_failed = true;
  cond_signal(&session->state_cond);
  mutex_unlock(&session->state_mutex);
}

// The 8-byte frame header: payload size (big-endian 32 bits), type, two zero bytes.
void write_ctrl_header(uint8_t* header, uint16_t type, size_t payload_size) {
  // The size counts the payload alone, without these 8 bytes. A payload of 300 bytes (0x12c) gives
  // 00 00 01 2c. Shifting byte by byte makes the result independent of the host's byte order.
  header[0] = static_cast<uint8_t>(payload_size >> 24);
  header[1] = static_cast<uint8_t>(payload_size >> 16);
  header[2] = static_cast<uint8_t>(payload_size >> 8);
  header[3] = static_cast<uint8_t>(payload_size);
  header[4] = static_cast<uint8_t>(type >> 8);
  header[5] = static_cast<uint8_t>(type);
  header[6] = 0;
  header[7] = 0;
}

// Closes the channel for senders. Descriptor and connected flag change together under the send
// mutex, so a sender on another thread finishes first or finds the channel closed, and never
// writes to a closed descriptor. A second call does nothing more, and on the transport path, where
// sock stays -1, only the flag changes.
void close_socket(Ctrl* ctrl) {
  mutex_lock(&ctrl->send_mutex);
  if (ctrl->sock >= 0) close(ctrl->sock);
  ctrl->sock = -1;
  ctrl->connected = false;
  mutex_unlock(&ctrl->send_mutex);
}

// Frees a whole list, including the payloads the messages own. The next pointer is read before its
// node is freed, and a null list is accepted.
void free_queue(CtrlQueuedMessage* message) {
  while (message) {
    CtrlQueuedMessage* next = message->next;
    std::free(message->payload);
    std::free(message);
    message = next;
  }
}

// Connects a new socket to the session's selected address; called with the Ctrl mutex held,
// which is released around the connect.
ErrorCode ctrl_connect_socket(Ctrl* ctrl) {
  Session* session = ctrl->session;
  const addrinfo* selected = session->hostaddrinfo_selected;
  // The address is copied because the port is overwritten below and the session's own address
  // entry must stay as it is. The copy has to live until the connect has returned.
  auto* addr = static_cast<sockaddr_storage*>(std::calloc(1, sizeof(sockaddr_storage)));
  if (!addr) {
    log_printf(session->log, kLogError, "Ctrl failed to alloc sockaddr");
    return ErrorCode::Memory;
  }
  // Only IPv4 and IPv6 are let through, because the port is set through one of those two layouts.
  // The length check keeps the memcpy below inside the allocated sockaddr_storage.
  if (!selected || !selected->ai_addr ||
      (selected->ai_family != AF_INET && selected->ai_family != AF_INET6) ||
      selected->ai_addrlen > sizeof(sockaddr_storage)) {
    log_printf(session->log, kLogError, "Ctrl got invalid sockaddr");
    std::free(addr);
    return ErrorCode::InvalidData;
  }
  std::memcpy(addr, selected->ai_addr, selected->ai_addrlen);
  const socklen_t addr_len = selected->ai_addrlen;
  if (addr->ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(kCtrlPort);
  } else {
    reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = htons(kCtrlPort);
  }

  const int sock = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    log_printf(session->log, kLogError, "Session ctrl socket creation failed.");
    std::free(addr);
    fail_session(ctrl, QuitReason::None);
    return ErrorCode::Network;
  }
  // The socket stays non-blocking for its whole life. The loop depends on that too: it calls recv
  // with the Ctrl mutex held, and a blocking call there would hold up ctrl_stop.
  ErrorCode err = socket_set_nonblock(sock, true);
  if (err != ErrorCode::Success) {
    log_printf(session->log, kLogError, "Failed to set ctrl socket to non-blocking: %s",
               error_code_string(err));
    close(sock);
    std::free(addr);
    fail_session(ctrl, QuitReason::None);
    return err;
  }

  // ctrl_stop needs this mutex to set should_stop and signal the pipe that interrupts the connect.
  // Holding it here would make a stop wait for the full connect timeout.
  mutex_unlock(&ctrl->mutex);
  err = stop_pipe_connect(&ctrl->stop_pipe, sock, reinterpret_cast<const sockaddr*>(addr), addr_len,
                          ctrl->connect_timeout_ms);
  mutex_lock(&ctrl->mutex);
  std::free(addr);
  // A cancelled connect raises no failure here. ctrl_thread_func does so for the returned error
  // and turns the reason into Stopped if the session is being stopped.
  if (err == ErrorCode::Canceled) {
    if (ctrl->should_stop) {
      log_printf(session->log, kLogInfo, "Ctrl requested to stop while connecting");
    } else {
      log_printf(session->log, kLogError, "Ctrl notif pipe signaled without should_stop during connect");
    }
    close(sock);
    return err;
  }
  if (err != ErrorCode::Success) {
    log_printf(session->log, kLogError, "Ctrl connect failed: %s", error_code_string(err));
    close(sock);
    fail_session(ctrl, QuitReason::None);
    return err;
  }
  log_printf(session->log, kLogInfo, "Ctrl connected to %s:%d", session->hostname, kCtrlPort);
  // Until this point the descriptor is local, so the failure paths above close it themselves and
  // ctrl->sock stays -1. Publishing it under the send mutex pairs with close_socket and the
  // senders.
  mutex_lock(&ctrl->send_mutex);
  ctrl->sock = sock;
  mutex_unlock(&ctrl->send_mutex);
  return ErrorCode::Success;
}

// Encrypts `size` bytes at the next local counter value and writes their Base64 text into `out`.
ErrorCode encrypt_value(Ctrl* ctrl, const uint8_t* value, size_t size, char* out, size_t out_size) {
  uint8_t encrypted[32];
  // Checked before the counter is touched, so a value that is too large uses up no counter value.
  if (size > sizeof(encrypted)) return ErrorCode::BufTooSmall;
  mutex_lock(&ctrl->send_mutex);
  const ErrorCode err =
      rpcrypt_encrypt(&ctrl->session->rpcrypt, ctrl->cipher_local_counter++, value, encrypted, size);
  mutex_unlock(&ctrl->send_mutex);
  if (err != ErrorCode::Success) return err;
  return base64_encode(encrypted, size, out, out_size);
}

// What ctrl_connect needs from the console's HTTP answer, held as copies so that the parsed
// headers can be released. The server type is still encrypted when the parser stores it, and
// ctrl_connect decrypts it in place.
struct CtrlResponse {
  bool server_type_valid;
  uint8_t server_type[kServerTypeSize];
  bool prohibit;
  bool success;
};

// Walks the header list once, matching names without regard to case. If a header is repeated, the
// last one decides. A missing header leaves its field false, because the whole record is reset
// first.
void ctrl_response_parse(CtrlResponse* response, const HttpResponse* http) {
  *response = CtrlResponse{};
  response->success = http->code == 200;
  for (const HttpHeader* header = http->headers; header; header = header->next) {
    if (strcasecmp(header->key, "RP-Server-Type") == 0) {
      // One byte of room more than a valid value needs, so a longer one fails to fit.
      uint8_t decoded[kServerTypeSize + 1];
      size_t decoded_size = sizeof(decoded);
      // A valid value decodes to exactly 16 bytes. A shorter one fails the size comparison, and
      // one of 17 bytes fits the buffer but fails the same comparison.
      response->server_type_valid = base64_decode(header->value, std::strlen(header->value), decoded,
                                                  &decoded_size) == ErrorCode::Success &&
                                    decoded_size == kServerTypeSize;
      if (response->server_type_valid) std::memcpy(response->server_type, decoded, kServerTypeSize);
    } else if (strcasecmp(header->key, "RP-Prohibit") == 0) {
      char* end = nullptr;
      const long value = std::strtol(header->value, &end, 10);
      // Comparing end with the start tells "no digits" from a number: an empty or purely
      // alphabetic value counts as not prohibited, and so does 0. Only a parsed value of 1 sets
      // the flag.
      response->prohibit = end != header->value && value == 1;
    }
  }
}

// Sends the request text and receives the response header (the Ctrl mutex is released meanwhile).
ErrorCode send_request_and_receive(Ctrl* ctrl, const char* request, size_t request_size, char* buf,
                                   size_t buf_size, size_t* header_size, size_t* received_size,
                                   int* sys_error) {
  Session* session = ctrl->session;
  // Released so that ctrl_stop can get in while this thread waits for the answer. The stop pipe
  // passed to the receive call is what ends that wait early.
  mutex_unlock(&ctrl->mutex);
  mutex_lock(&ctrl->send_mutex);
  const ssize_t sent = send(ctrl->sock, request, request_size, MSG_NOSIGNAL);
  mutex_unlock(&ctrl->send_mutex);
  ErrorCode err = ErrorCode::Success;
  // The request goes out in a single send, so a partial send counts as a network failure instead
  // of being continued. No other message can mix with it, since ctrl_message_send refuses to send
  // until connected is set.
  if (sent < 0 || static_cast<size_t>(sent) != request_size) {
    log_printf(session->log, kLogError, "Failed to send ctrl request");
    err = ErrorCode::Network;
  } else {
    err = http_recv_http_header(ctrl->sock, buf, buf_size, header_size, received_size, &ctrl->stop_pipe,
                                ctrl->response_timeout_ms);
  }
  *sys_error = errno;
  mutex_lock(&ctrl->mutex);
  return err;
}

// The same over the transport: the request as one exchange whose answer's header lands in buf.
ErrorCode send_request_and_receive_rudp(Ctrl* ctrl, uint16_t* counter, const char* request,
                                        size_t request_size, char* buf, size_t buf_size, size_t* header_size,
                                        size_t* received_size) {
  Session* session = ctrl->session;
  // The exchange waits for the console, so the Ctrl mutex is released around it and taken again
  // before returning, as the caller expects. The counter is passed by pointer and is used again
  // for the acknowledgement in ctrl_connect.
  mutex_unlock(&ctrl->mutex);
  const ErrorCode err = http_recv_http_header_rudp(session->rudp, session->log, counter,
                                                   reinterpret_cast<const uint8_t*>(request), request_size,
                                                   buf, buf_size, header_size, received_size);
  mutex_lock(&ctrl->mutex);
  return err;
}

// Applies the console's server type: the video profile may be lowered when it asks for it.
void apply_server_type(Ctrl* ctrl, uint8_t server_type) {
  Session* session = ctrl->session;
  log_printf(session->log, kLogInfo, "Ctrl got Server Type: %u", server_type);
  // Types 0 and 1 restrict the video profile, while a higher one leaves it as the user chose it.
  // Type 1 only forces H264, and type 0 can lower the resolution as well.
  if (server_type > 1) return;
  mutex_lock(&session->state_mutex);
  ConnectVideoProfile* profile = &session->connect_video_profile;
  if (server_type == 0 && session->video_profile_auto_downgrade && profile->height == 1080) {
    log_printf(session->log, kLogInfo, "1080p was selected but server would not support it. Downgrading.");
    // The codec is carried over the preset call, which fills in the profile, so the codec check
    // below still judges the original choice. Example: type 0 with 1080p, 60 fps and H265 becomes
    // 720p at 60 fps here and then H264. Any frame rate other than 60 becomes 30.
    const Codec codec = profile->codec;
    video_profile_preset(profile, VideoResolutionPreset::P720, profile->max_fps == 60 ? 60 : 30);
    profile->codec = codec;
  }
  if (profile->codec != Codec::H264) {
    log_printf(session->log, kLogInfo,
               "A codec other than H264 was selected but server would not support it. Downgrading.");
    profile->codec = Codec::H264;
  }
  mutex_unlock(&session->state_mutex);
}

// The connect exchange on the local network; called with the Ctrl mutex held.
ErrorCode ctrl_connect(Ctrl* ctrl) {
  Session* session = ctrl->session;
  // Both cipher counters restart at zero for the exchange. The local one is shared with senders
  // and therefore guarded by the send mutex. The remote one is used only by the control thread.
  mutex_lock(&ctrl->send_mutex);
  ctrl->cipher_local_counter = 0;
  mutex_unlock(&ctrl->send_mutex);
  ctrl->cipher_remote_counter = 0;

  Rudp* rudp = session->rudp;
  uint16_t rudp_counter = 0;
  ErrorCode err;
  // A session with a transport object uses it for the whole channel and leaves ctrl->sock at -1.
  // Otherwise a TCP socket is opened. Later code makes the same choice by testing this pointer.
  if (rudp) {
    log_printf(session->log, kLogInfo, "CTRL - Starting RUDP session");
    RudpHandshakeStep failed_step;
    mutex_unlock(&ctrl->mutex);
    err = rudp_handshake(rudp, &rudp_counter, &failed_step);
    mutex_lock(&ctrl->mutex);
    if (err != ErrorCode::Success) {
      log_printf(session->log, kLogError,
                 failed_step == RudpHandshakeStep::Init ? "CTRL - Failed to init rudp"
                                                        : "CTRL - Failed to pass rudp cookie");
      return err;
    }
  } else {
    err = ctrl_connect_socket(ctrl);
    if (err != ErrorCode::Success) return err;
  }

  const int32_t target = session->target;
  const bool ps5 = is_ps5_target(target);
  char auth[64];
  char did[64];
  char os_type[64];
  char bitrate[32] = "";
  char streaming_type[32] = "";
  // The order of these calls is part of the protocol, because each one takes the next counter
  // value: 0 for the auth value, 1 for the device id, 2 for the OS type, 3 for the bitrate and 4
  // for the PS5 streaming type. Moving or adding a call shifts the values after it and those of
  // later messages.
  err = encrypt_value(ctrl, session->regist_key, kSessionKeySize, auth, sizeof(auth));
  if (err == ErrorCode::Success)
    err = encrypt_value(ctrl, session->device_id, kSessionDeviceIdSize, did, sizeof(did));
  if (err == ErrorCode::Success) {
    // sizeof includes the terminating NUL, so 10 bytes are encrypted, not 9.
    err = encrypt_value(ctrl, reinterpret_cast<const uint8_t*>(kOsType), sizeof(kOsType), os_type,
                        sizeof(os_type));
  }
  if (err == ErrorCode::Success && target >= kTargetPs4V10) {
    const uint8_t zero[4] = {};
    err = encrypt_value(ctrl, zero, sizeof(zero), bitrate, sizeof(bitrate));
  }
  if (err == ErrorCode::Success && ps5) {
    // Four bytes with the number in the first: 1 for H264, 2 for H265 and 3 for H265 HDR. The
    // Base64 text of four bytes is 8 characters, well inside the 32-byte field.
    uint8_t streaming[4] = {1, 0, 0, 0};
    if (session->connect_video_profile.codec == Codec::H265) streaming[0] = 2;
    if (session->connect_video_profile.codec == Codec::H265Hdr) streaming[0] = 3;
    err = encrypt_value(ctrl, streaming, sizeof(streaming), streaming_type, sizeof(streaming_type));
  }
  if (err != ErrorCode::Success) {
    close_socket(ctrl);
    return err;
  }

  const char* version = rp_version_string(target);
  char request[kRequestBufSize];
  // Optional headers are built from pieces that collapse to empty strings. With no bitrate, its
  // name, value and line end all vanish together, so no blank line appears early and ends the
  // header. The last \r\n in the format is the blank line that does end it.
  const int request_len = std::snprintf(
      request, sizeof(request),
      "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: remoteplay Windows\r\nConnection: keep-alive\r\n"
      "Content-Length: 0\r\nRP-Auth: %s\r\nRP-Version: %s\r\nRP-Did: %s\r\nRP-ControllerType: 3\r\n"
      "RP-ClientType: 11\r\nRP-OSType: %s\r\nRP-ConPath: 1\r\n%s%s%s%s%s%s%s\r\n",
      ctrl_path(target), session->hostname,
      rudp ? holepunch_session_console_ctrl_port(session->holepunch_session) : kCtrlPort, auth,
      version ? version : "", did, os_type, ps5 ? "RP-PadProcNo: 3\r\n" : "",
      bitrate[0] ? "RP-StartBitrate: " : "", bitrate, bitrate[0] ? "\r\n" : "",
      ps5 ? "RP-StreamingType: " : "", streaming_type, ps5 ? "\r\n" : "");
  // snprintf returns the length the full text would have had. A result of 512 or more therefore
  // means the text was cut and its closing blank line lost, so it must not be sent.
  if (request_len < 0 || static_cast<size_t>(request_len) >= sizeof(request)) {
    close_socket(ctrl);
    return ErrorCode::Unknown;
  }
  log_printf(session->log, kLogInfo, "Sending ctrl request");
  log_hexdump(session->log, kLogVerbose, reinterpret_cast<const uint8_t*>(request),
              static_cast<size_t>(request_len));

  char buf[kRequestBufSize];
  size_t header_size = 0;
  size_t received_size = 0;
  int sys_error = 0;
  if (rudp) {
    // A PS5 over the transport expects the messages one counter value further on.
    if (ps5) {
      // Example: a PS5 has used counter values 0 to 4 for the request. Skipping one here makes the
      // first message with a payload use 6, where on the local network it uses 5.
      mutex_lock(&ctrl->send_mutex);
      ctrl->cipher_local_counter++;
      mutex_unlock(&ctrl->send_mutex);
    }
    err = send_request_and_receive_rudp(ctrl, &rudp_counter, request, static_cast<size_t>(request_len), buf,
                                        sizeof(buf), &header_size, &received_size);
    // The retry sends the same text again. Its encrypted values were made once above, so a resend
    // uses no further counter values and the numbering of later messages does not depend on
    // whether it happened.
    if (err == ErrorCode::Timeout) {
      log_printf(session->log, kLogInfo, "Initial ctrl startup request timed out, resending ...");
      std::memset(buf, 0, sizeof(buf));
      err = send_request_and_receive_rudp(ctrl, &rudp_counter, request, static_cast<size_t>(request_len), buf,
                                          sizeof(buf), &header_size, &received_size);
    }
    sys_error = errno;
  } else {
    err = send_request_and_receive(ctrl, request, static_cast<size_t>(request_len), buf, sizeof(buf),
                                   &header_size, &received_size, &sys_error);
    if (err == ErrorCode::Timeout) {
      log_printf(session->log, kLogInfo, "Initial ctrl startup request timed out, resending ...");
      std::memset(buf, 0, sizeof(buf));
      // The retry over TCP uses a fresh connection, so a late answer to the first request cannot
      // be taken for the answer to the second.
      close_socket(ctrl);
      err = ctrl_connect_socket(ctrl);
      // Nothing needs closing here: close_socket has already set sock to -1, and
      // ctrl_connect_socket closes its own descriptor when it fails.
      if (err != ErrorCode::Success) return err;
      err = send_request_and_receive(ctrl, request, static_cast<size_t>(request_len), buf, sizeof(buf),
                                     &header_size, &received_size, &sys_error);
    }
  }
  if (err != ErrorCode::Success) {
    if (err == ErrorCode::Canceled) {
      log_printf(session->log, kLogInfo, "Ctrl canceled while receiving ctrl request response");
    } else {
      log_printf(session->log, kLogError, "Failed to receive ctrl request response: %s",
                 error_code_string(err));
      if (err == ErrorCode::Network) {
        log_printf(session->log, kLogError, "Ctrl request response network error: %s",
                   std::strerror(sys_error));
      }
    }
    close_socket(ctrl);
    return err;
  }

  // Over the transport the answer has to be acknowledged, using the counter that the exchange
  // above updated. The mutex is released for the send, as around the other transport calls.
  if (rudp) {
    mutex_unlock(&ctrl->mutex);
    err = rudp_send_ack_message(rudp, rudp_counter);
    mutex_lock(&ctrl->mutex);
    if (err != ErrorCode::Success) {
      log_printf(session->log, kLogError, "CTRL - Failed to send rudp ctrl request response ack message");
      mutex_lock(&session->state_mutex);
      session->quit_reason = QuitReason::SessionRequestUnknown;
      mutex_unlock(&session->state_mutex);
      return err;
    }
  }

  log_printf(session->log, kLogInfo, "Ctrl received http header as response");
  log_hexdump(session->log, kLogVerbose, reinterpret_cast<const uint8_t*>(buf), header_size);
  // Bytes behind the header are the first messages; keep them before parsing rewrites the header.
  const size_t behind = received_size - header_size;
  std::memcpy(ctrl->recv_buf, buf + header_size, behind);
  ctrl->recv_buf_size = behind;

  HttpResponse http{};
  err = http_response_parse(&http, buf, header_size);
  if (err != ErrorCode::Success) {
    log_printf(session->log, kLogError, "Failed to parse ctrl request response");
    close_socket(ctrl);
    return err;
  }
  log_printf(session->log, kLogInfo, "Ctrl received ctrl request http response");
  CtrlResponse response;
  // The result holds copies only, so the parsed header list can be released directly afterwards.
  ctrl_response_parse(&response, &http);
  http_response_fini(&http);
  if (!response.success) {
    log_printf(session->log, kLogError, "Ctrl http response was not successful. HTTP code was %d", http.code);
    close_socket(ctrl);
    return ErrorCode::Unknown;
  }

  // The && matters: a remote counter value is used only when the header held a well-formed value.
  // With it, the server type takes value 0 and the first message with a payload takes 1.
  if (response.server_type_valid &&
      rpcrypt_decrypt(&session->rpcrypt, ctrl->cipher_remote_counter++, response.server_type,
                      response.server_type, kServerTypeSize) != ErrorCode::Success) {
    log_printf(session->log, kLogError, "Ctrl failed to decrypt RP-Server-Type");
    response.server_type_valid = false;
  }
  // A missing or undecryptable server type is logged but does not end the connection. The video
  // profile then stays as it was.
  if (!response.server_type_valid) {
    log_printf(session->log, kLogError, "No valid Server Type in ctrl response");
  } else {
    apply_server_type(ctrl, response.server_type[0]);
  }
  mutex_lock(&ctrl->send_mutex);
  // Set last, because this flag is what lets ctrl_message_send use the counter and the channel.
  // Any earlier, a message from another thread could take a counter value meant for the request.
  ctrl->connected = true;
  mutex_unlock(&ctrl->send_mutex);
  // Reported after connected is set, so a callback that sends a control message is not refused.
  // The call releases the Ctrl mutex for its duration.
  if (response.prohibit) ctrl_report_content_blocked(ctrl, true);
  return ErrorCode::Success;
}

// Step 2 of the loop: handles every whole message in the receive buffer. False when the channel
// must end (a message that can never fit).
bool process_recv_buffer(Ctrl* ctrl) {
  Session* session = ctrl->session;
  // Fewer bytes than a header wait for the next receive. Example: 20 bytes holding a message with
  // a 4-byte payload give one 12-byte message. The 8 bytes left are a full header, so the loop
  // looks at them too.
  while (ctrl->recv_buf_size >= kCtrlHeaderSize) {
    const uint32_t payload_size = read_be32(ctrl->recv_buf);
    // In 64 bits, so a size near 2^32 cannot wrap to look complete.
    const uint64_t message_size = uint64_t{payload_size} + kCtrlHeaderSize;
    if (message_size > ctrl->recv_buf_size) {
      // An incomplete message that can still fit is left in place, and the loop goes on receiving.
      // One above the limit could never be completed, so the channel ends instead of waiting
      // forever.
      if (message_size <= kCtrlMessageMax) return true;
      log_printf(session->log, kLogError, "Ctrl buffer overflow!");
      fail_session(ctrl, QuitReason::CtrlUnknown);
      return false;
    }
    const uint16_t type = static_cast<uint16_t>((ctrl->recv_buf[4] << 8) | ctrl->recv_buf[5]);
    uint8_t* payload = ctrl->recv_buf + kCtrlHeaderSize;
    bool decrypted = true;
    // Only a message with a payload uses a counter value, matching the rule on the sending side.
    // The value is used even if decryption fails, so the next message is still decrypted with its
    // own number.
    if (payload_size > 0 && rpcrypt_decrypt(&session->rpcrypt, ctrl->cipher_remote_counter++, payload,
                                            payload, payload_size) != ErrorCode::Success) {
      log_printf(session->log, kLogError, "Failed to decrypt payload for Ctrl Message type %#x", type);
      decrypted = false;
    }
    if (decrypted) {
      log_printf(session->log, kLogVerbose, "Ctrl received message of type %#x, size %#llx", type,
                 static_cast<unsigned long long>(payload_size));
      // A session id is a secret: only its length is logged.
      if (type != kCtrlMsgSessionId) log_hexdump(session->log, kLogVerbose, payload, payload_size);
      // The payload points into the receive buffer and is overwritten by the memmove below, so a
      // handler that needs it longer must copy it.
      ctrl_message_received(ctrl, type, payload, payload_size);
    }
    // Runs for undecryptable messages too, so they are skipped and not parsed again. The two
    // ranges may overlap, which is why this is memmove and not memcpy.
    std::memmove(ctrl->recv_buf, ctrl->recv_buf + message_size, ctrl->recv_buf_size - message_size);
    ctrl->recv_buf_size -= message_size;
  }
  return true;
}

// Step 8: sends the queued messages, then a pending PIN. False when the thread must end.
bool send_pending(Ctrl* ctrl) {
  Session* session = ctrl->session;
  // The head is unlinked before the mutex is released, so ctrl_goto_bed can append meanwhile. The
  // queue is read afresh on each pass and picks up such additions. A message is freed whether or
  // not its send succeeded, so nothing is retried.
  while (CtrlQueuedMessage* message = ctrl->queue) {
    ctrl->queue = message->next;
    mutex_unlock(&ctrl->mutex);
    ctrl_message_send(ctrl, message->type, message->payload, message->payload_size);
    std::free(message->payload);
    std::free(message);
    mutex_lock(&ctrl->mutex);
  }
  if (ctrl->login_pin_pending) {
    log_printf(session->log, kLogInfo, "Ctrl received entered Login PIN, sending to console");
    // Ownership of the PIN buffer moves to this function before the mutex is released.
    // ctrl_set_login_pin may then store a new PIN during the send without freeing the one in use.
    uint8_t* pin = ctrl->login_pin;
    const size_t pin_size = ctrl->login_pin_size;
    ctrl->login_pin = nullptr;
    ctrl->login_pin_size = 0;
    ctrl->login_pin_pending = false;
    mutex_unlock(&ctrl->mutex);
    ctrl_message_send(ctrl, kCtrlMsgLoginPin, pin, pin_size);
    std::free(pin);
    // Stop is looked at only when no PIN was pending. With both set, the PIN goes out first. The
    // loop then skips its wait because should_stop is set, comes back here and ends.
    mutex_lock(&ctrl->mutex);
  } else if (ctrl->should_stop) {
    log_printf(session->log, kLogInfo, "Ctrl requested to stop");
    return false;
  }
  return true;
}

// Monotonic time, so changes to the system clock affect neither the heartbeat schedule nor the
// give-up limit.
uint64_t now_ms() { return time_now_monotonic_us() / 1000; }

// How long the loop may wait on the internet path: until the next heartbeat reply is due once the
// console has sent a heartbeat, else without limit.
uint64_t rudp_wait_ms(const Ctrl* ctrl) {
  // Zero stands for "no heartbeat seen yet", so there is no reply to schedule.
  if (ctrl->heartbeat_last_ms == 0) return kWaitForever;
  const uint64_t since = now_ms() - ctrl->heartbeat_last_ms;
  // An overdue reply gives a wait of 0. Without that case the unsigned subtraction would wrap to
  // an enormous wait.
  return since >= kCtrlHeartbeatReplyIntervalMs ? 0 : kCtrlHeartbeatReplyIntervalMs - since;
}

// Where a control message begins in the data of a message of this subtype.
size_t rudp_ctrl_offset(uint8_t subtype) {
  // The offset skips the fields in front of the control header. Subtypes 0x12, 0x26 and 0x36 have
  // an acknowledged counter in bytes 2 and 3, which rudp_handle_message reads separately.
  switch (subtype) {
    case 0x12:
      return 8;
    case 0x26:
      return 6;
    case 0x02:
    case 0x36:
      return 2;
    default:
      return 4;
  }
}

// The control message a datagram's message carries, appended to the receive buffer. One that
// does not fit what is left of the buffer is dropped unacknowledged, so the console sends it
// again rather than having it cut and lost.
void rudp_take_ctrl_message(Ctrl* ctrl, Rudp* rudp, const RudpMessage* message, size_t offset) {
  const Log* log = ctrl->session->log;
  // Data that ends at or before the offset carries nothing. Null and size 0 then make the whole
  // test below fail without reading a byte.
  const uint8_t* carried = message->data_size > offset ? message->data + offset : nullptr;
  const size_t carried_size = carried ? message->data_size - offset : 0;
  // The size in the control header must account for exactly the bytes carried. With offset 2 and
  // 14 bytes of data, 12 are carried, so the header must announce a payload of 4. The sum is made
  // in 64 bits so that a huge announced size cannot wrap and match.
  const bool whole =
      carried_size >= kCtrlHeaderSize && uint64_t{read_be32(carried)} + kCtrlHeaderSize == carried_size;
  // The buffer never holds more than its capacity, so the subtraction cannot wrap. This test has
  // to come before the acknowledgement, since an acknowledged message would not be sent again.
  if (whole && carried_size > kCtrlRecvBufSize - ctrl->recv_buf_size) {
    log_printf(log, kLogWarning,
               "Rudp ctrl message of %zu bytes does not fit the receive buffer, dropping it", carried_size);
    return;
  }
  mutex_unlock(&ctrl->mutex);
  rudp_send_ack_message(rudp, message->remote_counter);
  mutex_lock(&ctrl->mutex);
  // A datagram without one exact control message is still acknowledged but adds nothing to the
  // buffer. That also serves the empty copy made in rudp_handle_message.
  if (!whole) return;
  // The room checked before the mutex was released is still there, because only the control thread
  // adds to or removes from this buffer.
  std::memcpy(ctrl->recv_buf + ctrl->recv_buf_size, carried, carried_size);
  ctrl->recv_buf_size += carried_size;
}

// Handles one message of a received datagram. False when the channel must end (a Finish).
bool rudp_handle_message(Ctrl* ctrl, Rudp* rudp, const RudpMessage* message) {
  Session* session = ctrl->session;
  const Log* log = session->log;
  const uint8_t subtype = message->subtype;
  // The acknowledged counter sits in bytes 2 and 3, so at least 4 bytes are needed to read it. A
  // Finish (0xc0) is exempt because its handling reads no data.
  if (message->data_size <= 3 && subtype != 0xc0) {
    log_printf(log, kLogWarning, "Rudp ctrl frame too small, skipping it");
    rudp_print_message(rudp, message);
    return true;
  }
  // Big-endian, so bytes 01 2c mean counter 300. It is a lambda so that the bytes are read only in
  // the cases that have this field.
  const auto acknowledged = [&] { return static_cast<uint16_t>((message->data[2] << 8) | message->data[3]); };
  switch (subtype) {
    case 0x12:
    case 0x26:
    case 0x36:
      // These subtypes do two jobs: they confirm one of our own packets and may also carry a
      // control message. The fallthrough handles the second part the same way as a plain 0x02.
      rudp_ack_packet(rudp, acknowledged());
      [[fallthrough]];
    case 0x02:
      rudp_take_ctrl_message(ctrl, rudp, message, rudp_ctrl_offset(subtype));
      return true;
    case 0x24:
      rudp_ack_packet(rudp, acknowledged());
      return true;
    case 0xc0:
      log_printf(log, kLogInfo, "Received rudp finish message, stopping ctrl.");
      fail_session(ctrl, QuitReason::CtrlUnknown);
      return false;
    default:
      log_printf(log, kLogInfo, "Received message of unknown type: 0x%04x", message->type);
      // The default offset is 4 and a control header takes 8 bytes, so fewer than 12 bytes cannot
      // hold a control message.
      if (message->data_size < 12) {
        // Acknowledged, carrying nothing.
        RudpMessage empty = *message;
        empty.data_size = 0;
        rudp_take_ctrl_message(ctrl, rudp, &empty, 0);
        return true;
      }
      rudp_take_ctrl_message(ctrl, rudp, message, rudp_ctrl_offset(subtype));
      return true;
  }
}

// Step 6 on the internet path: one datagram. False when the thread must end. *failed_since_ms is
// when the current run of failed receives began, 0 while receives succeed.
bool rudp_receive(Ctrl* ctrl, Rudp* rudp, uint64_t* failed_since_ms) {
  Session* session = ctrl->session;
  const Log* log = session->log;
  RudpMessage message{};
  // The receive and the failure pause further down both run without the Ctrl mutex, so stops, PINs
  // and queued messages can be registered meanwhile.
  mutex_unlock(&ctrl->mutex);
  const ErrorCode err = rudp_recv_only(rudp, kRudpRecvBufferSize, &message);
  mutex_lock(&ctrl->mutex);
  if (err == ErrorCode::Success) {
    *failed_since_ms = 0;
    bool go_on = true;
    // A datagram can hold several messages, chained through sub_message. They are handled in order
    // and a Finish cuts the walk short. Control messages collect in the receive buffer, and
    // process_recv_buffer takes them out at the start of the next loop pass.
    for (const RudpMessage* m = &message; m && go_on; m = m->sub_message)
      go_on = rudp_handle_message(ctrl, rudp, m);
    // Freed only after the walk, as the chained messages are still being read until then. What
    // must outlive it has been copied into the receive buffer.
    rudp_message_free(&message);
    return go_on;
  }
  rudp_message_free(&message);
  // The first failure only starts the clock and returns at once. Later ones pause before the
  // retry, and once the run has lasted rudp_give_up_ms the channel fails. A single success sets
  // the clock back to 0.
  if (*failed_since_ms == 0) {
    log_printf(log, kLogWarning, "Failed to receive Rudp ctrl packet, skipping it");
    *failed_since_ms = now_ms();
    return true;
  }
  if (now_ms() - *failed_since_ms < ctrl->rudp_give_up_ms) {
    mutex_unlock(&ctrl->mutex);
    // A pause with no socket to watch (-1). Waiting on the notification pipe instead of sleeping
    // lets a stop, a PIN or a queued message end it early, and without the pause repeated failures
    // would spin.
    stop_pipe_select_single(&ctrl->notif_pipe, -1, false, kCtrlRudpRetryPauseMs);
    mutex_lock(&ctrl->mutex);
    return true;
  }
  log_printf(log, kLogError, "Failed to receive Rudp ctrl packets for %d ms, giving up",
             static_cast<int>(ctrl->rudp_give_up_ms));
  fail_session(ctrl, QuitReason::CtrlUnknown);
  return false;
}

// Runs until stop, closure or an error, entered and left with the Ctrl mutex held. Each pass
// empties the receive buffer, waits if no work is pending, sends a due heartbeat reply, and then
// either receives or sends what others have queued.
void ctrl_loop(Ctrl* ctrl) {
  Session* session = ctrl->session;
  Rudp* rudp = session->rudp;
  uint64_t failed_since_ms = 0;
  for (;;) {
    // Comes before any wait, because ctrl_connect may have left whole messages in the buffer.
    // Waiting first would leave them unhandled until the console sent something more.
    if (!process_recv_buffer(ctrl)) return;

    // Starting as Canceled makes pending work look like a notification: the wait is skipped and
    // control goes straight to send_pending.
    ErrorCode waited = ErrorCode::Canceled;
    if (!ctrl->should_stop && !ctrl->queue && !ctrl->login_pin_pending) {
      // Flags are checked and the pipe is reset under the mutex that ctrl_stop, ctrl_set_login_pin
      // and ctrl_goto_bed hold while they set their state and signal. A request is therefore
      // either seen by the check above or signals after the reset, so no wake-up is lost.
      stop_pipe_reset(&ctrl->notif_pipe);
      const uint64_t wait_ms = rudp ? rudp_wait_ms(ctrl) : kWaitForever;
      mutex_unlock(&ctrl->mutex);
      waited = rudp ? rudp_select(rudp, &ctrl->notif_pipe, wait_ms)
                    : stop_pipe_select_single(&ctrl->notif_pipe, ctrl->sock, false, kWaitForever);
      mutex_lock(&ctrl->mutex);
    }

    // Checked after each wait whatever its result, so steady incoming traffic cannot put off the
    // reply. Only the transport path replies on a timer here.
    if (rudp && ctrl->heartbeat_last_ms != 0 && !ctrl->should_stop &&
        now_ms() - ctrl->heartbeat_last_ms >= kCtrlHeartbeatReplyIntervalMs) {
      mutex_unlock(&ctrl->mutex);
      ctrl_message_send(ctrl, kCtrlMsgHeartbeatReply, nullptr, 0);
      mutex_lock(&ctrl->mutex);
      ctrl->heartbeat_last_ms = now_ms();
    }

    if (waited == ErrorCode::Success && rudp) {
      if (!rudp_receive(ctrl, rudp, &failed_since_ms)) return;
      continue;
    }
    if (waited == ErrorCode::Success) {
      uint8_t* free_part = ctrl->recv_buf + ctrl->recv_buf_size;
      // The room is never zero at this point. process_recv_buffer leaves either less than a header
      // or an unfinished message no larger than kCtrlMessageMax. A result of 0 can therefore only
      // mean that the peer closed the connection.
      const ssize_t received = recv(ctrl->sock, free_part, kCtrlMessageMax - ctrl->recv_buf_size, 0);
      if (received > 0) {
        log_printf(session->log, kLogInfo, "CTRL RECEIVED");
        log_hexdump(session->log, kLogInfo, free_part, static_cast<size_t>(received));
        ctrl->recv_buf_size += static_cast<size_t>(received);
        continue;
      }
      if (received == 0) return;  // the console closed the connection
      // None of these is a failure: the call was interrupted, or the readable state was gone by
      // the time of the read. The loop simply waits again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      log_printf(session->log, kLogError, "Ctrl failed to recv: %s", std::strerror(errno));
      fail_session(ctrl, QuitReason::CtrlUnknown);
      return;
    }
    // Only the transport path waits with a limit, and it ran out for the heartbeat reply, which
    // has already been sent above.
    if (waited == ErrorCode::Timeout) continue;
    if (waited == ErrorCode::Canceled) {
      if (!send_pending(ctrl)) return;
      continue;
    }
    log_printf(session->log, kLogError, "Ctrl select error: %s", error_code_string(waited));
    return;
  }
}

void* ctrl_thread_func(void* user) {
  auto* ctrl = static_cast<Ctrl*>(user);
  thread_run_start_hook(CoreThreadType::Ctrl);
  // The Ctrl mutex is held for the thread's whole run and released only around waits, network
  // calls and callbacks. Functions called from here must return with it held again.
  mutex_lock(&ctrl->mutex);
  if (ctrl_connect(ctrl) != ErrorCode::Success) {
    // Whatever failed, the session ends as one whose control channel could not connect, unless
    // the session is being stopped: a stop ends it as a stop at any point.
    fail_session(ctrl, QuitReason::CtrlConnectFailed, true);
    mutex_unlock(&ctrl->mutex);
    return nullptr;
  }
  log_printf(ctrl->session->log, kLogInfo, "Ctrl connected");
  ctrl_loop(ctrl);
  mutex_unlock(&ctrl->mutex);
  // Takes only the send mutex, so it waits for a send in progress on another thread. Later sends
  // then fail because connected is false.
  close_socket(ctrl);
  return nullptr;
}

}  // namespace

// Must succeed before any other function here is used on the object. If a step fails, the steps
// before it are undone, so there is nothing for ctrl_fini to release.
ErrorCode ctrl_init(Ctrl* ctrl, Session* session) {
  ErrorCode err = mutex_init(&ctrl->mutex, false);
  if (err != ErrorCode::Success) return err;
  err = mutex_init(&ctrl->send_mutex, false);
  if (err != ErrorCode::Success) {
    mutex_fini(&ctrl->mutex);
    return err;
  }
  mutex_lock(&ctrl->mutex);
  ctrl->session = session;
  ctrl->should_stop = false;
  ctrl->login_pin_pending = false;
  ctrl->login_pin = nullptr;
  ctrl->login_pin_size = 0;
  ctrl->queue = nullptr;
  ctrl->login_pin_requested = false;
  ctrl->display_armed = false;
  ctrl->content_blocked = false;
  ctrl->recv_buf_size = 0;
  ctrl->heartbeat_last_ms = 0;
  // -1 marks "no socket". close_socket and ctrl_fini test for it, so a zero here would make them
  // close descriptor 0.
  ctrl->sock = -1;
  ctrl->connected = false;
  ctrl->cipher_local_counter = 0;
  ctrl->cipher_remote_counter = 0;
  ctrl->connect_timeout_ms = kCtrlConnectTimeoutMs;
  ctrl->response_timeout_ms = kCtrlResponseTimeoutMs;
  ctrl->rudp_give_up_ms = kCtrlRudpGiveUpMs;
  mutex_unlock(&ctrl->mutex);

  err = stop_pipe_init(&ctrl->stop_pipe);
  if (err == ErrorCode::Success) {
    err = stop_pipe_init(&ctrl->notif_pipe);
    if (err == ErrorCode::Success) return ErrorCode::Success;
    stop_pipe_fini(&ctrl->stop_pipe);
  }
  mutex_fini(&ctrl->send_mutex);
  mutex_fini(&ctrl->mutex);
  return err;
}

// Destroys the pipes and mutexes the thread uses and takes no lock itself, so it may run only
// after ctrl_join has returned and no other thread can still call in. Queued messages and a PIN
// not yet sent are discarded.
void ctrl_fini(Ctrl* ctrl) {
  stop_pipe_fini(&ctrl->stop_pipe);
  stop_pipe_fini(&ctrl->notif_pipe);
  if (ctrl->sock >= 0) close(ctrl->sock);
  ctrl->sock = -1;
  free_queue(ctrl->queue);
  ctrl->queue = nullptr;
  std::free(ctrl->login_pin);
  ctrl->login_pin = nullptr;
  ctrl->login_pin_size = 0;
  mutex_fini(&ctrl->send_mutex);
  mutex_fini(&ctrl->mutex);
}

// The thread keeps using this pointer, so the object must stay at its address until ctrl_join.
// Failing to name the thread is not treated as an error.
ErrorCode ctrl_start(Ctrl* ctrl) {
  if (thread_create(&ctrl->thread, ctrl_thread_func, ctrl) != ErrorCode::Success) return ErrorCode::Thread;
  thread_set_name(&ctrl->thread, "Core Ctrl");
  return ErrorCode::Success;
}

// Only requests the stop and returns; ctrl_join waits for the thread to end.
void ctrl_stop(Ctrl* ctrl) {
  // No send holds the mutex, so it is taken at once, and the flag is set before any wait ends.
  mutex_lock(&ctrl->mutex);
  ctrl->should_stop = true;
  // Two pipes, because two kinds of wait have to end. This one interrupts the TCP connect, the
  // wait for the HTTP answer and blocked sends. The other wakes the loop, which resets it before
  // each wait.
  stop_pipe_stop(&ctrl->stop_pipe);
  stop_pipe_stop(&ctrl->notif_pipe);
  mutex_unlock(&ctrl->mutex);
}

ErrorCode ctrl_join(Ctrl* ctrl) { return thread_join(&ctrl->thread, nullptr); }

// Stores a copy, so the caller's bytes may go away at once. The control thread sends it later from
// send_pending.
void ctrl_set_login_pin(Ctrl* ctrl, const uint8_t* pin, size_t pin_size) {
  // At least one byte is requested, since malloc(0) may return null and an empty PIN would then
  // look like a failed allocation.
  auto* copy = static_cast<uint8_t*>(std::malloc(pin_size > 0 ? pin_size : 1));
  if (!copy) return;
  if (pin_size > 0) std::memcpy(copy, pin, pin_size);
  mutex_lock(&ctrl->mutex);
  // A PIN that has not been sent yet is replaced, so the latest entry wins. Freeing null is
  // harmless when there was none.
  std::free(ctrl->login_pin);
  ctrl->login_pin = copy;
  ctrl->login_pin_size = pin_size;
  ctrl->login_pin_pending = true;
  stop_pipe_stop(&ctrl->notif_pipe);
  mutex_unlock(&ctrl->mutex);
}

// Success means the message was queued, not that it was sent. The control thread sends and frees
// it in send_pending.
ErrorCode ctrl_goto_bed(Ctrl* ctrl) {
  // The zeroed allocation supplies a null payload, size 0 and a null next pointer, which make a
  // valid message without content at the end of the list.
  auto* message = static_cast<CtrlQueuedMessage*>(std::calloc(1, sizeof(CtrlQueuedMessage)));
  if (!message) return ErrorCode::Memory;
  message->type = kCtrlMsgGotoBed;
  mutex_lock(&ctrl->mutex);
  // Walking the address of each link treats an empty queue like any other: the new message goes
  // into ctrl->queue itself or into the last next field. Appending at the end keeps the sending
  // order.
  CtrlQueuedMessage** tail = &ctrl->queue;
  while (*tail) tail = &(*tail)->next;
  *tail = message;
  stop_pipe_stop(&ctrl->notif_pipe);
  mutex_unlock(&ctrl->mutex);
  return ErrorCode::Success;
}

namespace {

// Over the transport: header and cipher text as one control message. The login PIN is encrypted
// at the counter's low 16 bits minus one, which is what the console decrypts it with there; the
// counter still advances by one.
ErrorCode ctrl_message_send_rudp(Ctrl* ctrl, Rudp* rudp, uint16_t type, const uint8_t* payload,
                                 size_t payload_size) {
  const Log* log = ctrl->session->log;
  // Also keeps the addition below from overflowing.
  if (payload_size > kRudpMaxMessageSize) return ErrorCode::InvalidData;
  const size_t message_size = kCtrlHeaderSize + payload_size;
  auto* message = static_cast<uint8_t*>(std::malloc(message_size));
  if (!message) return ErrorCode::Memory;
  write_ctrl_header(message, type, payload_size);

  mutex_lock(&ctrl->send_mutex);
  ErrorCode err = ctrl->connected ? ErrorCode::Success : ErrorCode::Network;
  if (err == ErrorCode::Success && payload_size > 0) {
    // Example: with the counter at 7 the PIN is encrypted at 6, and at 0x10005 it is encrypted at
    // 4. Other types use the full counter unchanged.
    const uint64_t counter =
        type == kCtrlMsgLoginPin ? (ctrl->cipher_local_counter & 0xffff) - 1 : ctrl->cipher_local_counter;
    ctrl->cipher_local_counter++;
    // The cipher text is written directly behind the header, so header and payload leave as one
    // contiguous message.
    err = rpcrypt_encrypt(&ctrl->session->rpcrypt, counter, payload, message + kCtrlHeaderSize, payload_size);
    if (err != ErrorCode::Success) log_printf(log, kLogError, "Ctrl failed to encrypt payload");
  }
  if (err == ErrorCode::Success) {
    // Sent before the send mutex is released, so messages from different threads are handed to the
    // transport in the order of their counter values.
    err = rudp_send_ctrl_message(rudp, message, message_size);
    if (err != ErrorCode::Success) log_printf(log, kLogError, "Failed to send Ctrl Message");
  }
  mutex_unlock(&ctrl->send_mutex);
  std::free(message);
  return err;
}

}  // namespace

// Call it without the Ctrl mutex, as send_pending does. A TCP send can block until its timeout,
// and ctrl_stop needs that mutex to interrupt it.
ErrorCode ctrl_message_send(Ctrl* ctrl, uint16_t type, const uint8_t* payload, size_t payload_size) {
  const Log* log = ctrl->session->log;
  if (!payload && payload_size != 0) return ErrorCode::InvalidData;
  // The header's size field has 32 bits. A larger size would be cut and the console would misread
  // where the message ends.
  if (payload_size > UINT32_MAX) return ErrorCode::InvalidData;
  log_printf(log, kLogVerbose, "Ctrl sending message type %x, size %llx\n", type,
             static_cast<unsigned long long>(payload_size));
  // The login PIN is a secret: its bytes are never dumped.
  if (type != kCtrlMsgLoginPin && payload_size > 0) log_hexdump(log, kLogVerbose, payload, payload_size);

  Rudp* rudp = ctrl->session->rudp;
  if (rudp) return ctrl_message_send_rudp(ctrl, rudp, type, payload, payload_size);

  // The payload is encrypted into a buffer of its own because the caller's bytes are const. With
  // no payload it stays null, which the free at the end accepts.
  uint8_t* encrypted = nullptr;
  if (payload_size > 0) {
    encrypted = static_cast<uint8_t*>(std::malloc(payload_size));
    if (!encrypted) return ErrorCode::Memory;
  }
  uint8_t header[kCtrlHeaderSize];
  write_ctrl_header(header, type, payload_size);

  // One lock covers taking the counter value and both writes. Otherwise another thread could put
  // its message between this header and its payload, or send a higher counter value first.
  mutex_lock(&ctrl->send_mutex);
  // Before the connect exchange is done (or once the channel is closed) nothing may go out, and
  // no counter value is used.
  ErrorCode err = ctrl->connected ? ErrorCode::Success : ErrorCode::Network;
  // An empty message uses no counter value, the same rule process_recv_buffer follows for incoming
  // ones. Breaking it would put the two sides' counters out of step.
  if (err == ErrorCode::Success && payload_size > 0) {
    err = rpcrypt_encrypt(&ctrl->session->rpcrypt, ctrl->cipher_local_counter++, payload, encrypted,
                          payload_size);
    if (err != ErrorCode::Success) log_printf(log, kLogError, "Ctrl failed to encrypt payload");
  }
  if (err == ErrorCode::Success) {
    err = ctrl->sock < 0 ? ErrorCode::Network
                         : socket_send_all(ctrl->sock, header, sizeof(header), &ctrl->stop_pipe,
                                           kCtrlSendTimeoutMs, nullptr);
    if (err != ErrorCode::Success) {
      log_printf(log, kLogError, "Failed to send Ctrl Message Header");
    } else if (payload_size > 0) {
      err =
          socket_send_all(ctrl->sock, encrypted, payload_size, &ctrl->stop_pipe, kCtrlSendTimeoutMs, nullptr);
      if (err != ErrorCode::Success) log_printf(log, kLogError, "Failed to send Ctrl Message Payload");
    }
  }
  mutex_unlock(&ctrl->send_mutex);
  std::free(encrypted);
  return err;
}

}  // namespace core

namespace core {

// Must be called with the Ctrl mutex held and returns with it held. The mutex is released around
// the callback so that it can call functions such as ctrl_stop or ctrl_set_login_pin without
// deadlocking. Ctrl state may therefore have changed on return, and callers should read it again.
void ctrl_report_content_blocked(Ctrl* ctrl, bool blocked) {
  Session* session = ctrl->session;
  if (!session->content_blocked_cb) return;
  mutex_unlock(&ctrl->mutex);
  session->content_blocked_cb(session->content_blocked_cb_user, blocked);
  mutex_lock(&ctrl->mutex);
}

}  // namespace core
