// The session-manager web requests of a hole-punching session: posting a session message,
// reading the list of remote-play sessions (diagnostic) and leaving the web session.
//
// Each request is one blocking libcurl transfer on the calling thread over HTTPS only, with the
// peer's certificate and host name always verified (against the creator's CA file when the
// record names one), sharing the record's share handle and bounded by its web time-out. The
// header lines carry the service's credentials and are never logged; logged bodies leave the
// account ids out. A request URL longer than 127 characters is never requested.
#pragma once

#include <cstddef>

#include "console_link/core/base/error_code.h"
#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/internet/session_message.h"

namespace core {

inline constexpr size_t kWebUrlMaxLength = 127;
// Answers are small JSON texts; a larger one fails the transfer.
inline constexpr size_t kWebResponseMaxSize = 8u << 20;

struct WebResponseBuffer {
  char* data;   // owned (malloc), NUL-terminated after the received bytes
  size_t size;  // received bytes
};

// Posts the message (short form when asked) in its envelope to the web session. Success; 21 when
// the service answered with an HTTP error status; 6 for any other transfer failure or a URL that
// is too long; 4 without an easy handle; the serialiser's failure when the text cannot be made.
ErrorCode http_send_session_message(HolepunchSession* session, const SessionMessage* message,
                                    bool short_form);

// Reads the list of remote-play sessions ("?view=v1.0" when asked) and logs it; the outcome is
// only logged.
void http_check_session(HolepunchSession* session, bool view);

// Deletes the client's membership of the web session; false on any failure.
bool delete_session(HolepunchSession* session);

// libcurl's write callback: appends the bytes to the WebResponseBuffer; 0 (failing the transfer)
// when the buffer cannot grow or would pass kWebResponseMaxSize.
size_t curl_write_cb(char* data, size_t size, size_t count, void* user);

}  // namespace core
