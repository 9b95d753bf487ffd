/*
 * Fetches two text lists over HTTPS and turns them into server entries held by the session.
 * get_stun_servers empties both arrays and then handles the IPv4 list and the IPv6 list in turn,
 * stopping at the first error. fetch_list hands over a body only when the transfer succeeded;
 * stun_parse_server_list cuts that body into lines, and split_line and read_port take each line
 * apart. An entry is stored only once its host and its port have both been read. The hosts are
 * malloc'd strings owned by the arrays, so the arrays must be released with free_entries before
 * they are refilled.
 */
#include "console_link/core/internet/stun_server_list.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "console_link/core/internet/holepunch_web.h"
#include "console_link/core/internet/stun.h"

namespace core {

namespace {

// Walks all slots, not just the first *count, so unused slots must hold a null host, which free
// accepts. Resetting each entry makes a repeated call harmless.
void free_entries(StunServer* entries, size_t* count) {
  for (size_t i = 0; i < kStunServerSlots; i++) {
    std::free(entries[i].host);
    entries[i] = StunServer{};
  }
  *count = 0;
}

// The port piece of a line: leading decimal digits, kept to 16 bits; false when there are none.
bool read_port(std::string_view piece, uint16_t* port) {
  size_t digits = 0;
  unsigned long value = 0;
  while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') {
    value = value * 10 + static_cast<unsigned long>(piece[digits] - '0');
    // A number past 32 bits sticks at this value, which the cast below turns into 65535. Smaller
    // numbers lose their upper bits there: "70000" becomes 4464.
    if (value > 0xffffffffUL) value = 0xffffffffUL;
    digits++;
  }
  // Text after the digits does not matter, so a line ending in a carriage return still works:
  // "3478\r" gives 3478.
  if (digits == 0) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Splits one line into host and port piece; Success, or the warning's code after logging it.
ErrorCode split_line(const Log* log, bool ipv6, std::string_view line, std::string_view* host,
                     std::string_view* port_piece) {
  if (ipv6) {
    // For "[a::b]:99" the bracket is at 5, so the host is the 4 characters from 1 and the port
    // piece starts at 7. The caller has already checked for the leading "[", which keeps close - 1
    // from wrapping. A line ending at the bracket gets an empty port piece, because substr throws
    // when its start lies past the end.
    const size_t close = line.find(']');
    *host = close == std::string_view::npos ? std::string_view() : line.substr(1, close - 1);
    // The port follows "]" and its colon.
    *port_piece = close == std::string_view::npos || close + 2 > line.size() ? std::string_view()
                                                                             : line.substr(close + 2);
  } else {
    // The host ends at the first colon and the port piece at the second: "name:3478:x" gives
    // "name" and "3478". Without a colon the whole line becomes the host, and the empty port piece
    // is refused later by read_port.
    const size_t colon = line.find(':');
    *host = line.substr(0, colon);
    if (colon == std::string_view::npos) {
      *port_piece = std::string_view();
    } else {
      const std::string_view rest = line.substr(colon + 1);
      *port_piece = rest.substr(0, rest.find(':'));
    }
  }
  // A host holding a NUL byte has no text that names it: it counts as no host at all, rather
  // than as the empty or shortened text its copy would give.
  if (host->empty() || host->find('\0') != std::string_view::npos) {
    log_printf(log, kLogWarning, "Problem reading stun server list host");
    return ErrorCode::InvalidData;
  }
  return ErrorCode::Success;
}

// One list's download into *body; logs its own failures.
ErrorCode fetch_list(const Log* log, const StunSettings& settings, bool ipv6, std::string* body) {
  const std::string& url = ipv6 ? settings.ipv6_list_url : settings.ipv4_list_url;
  // A one-byte heap block to begin with, so an answer without a body still leaves a pointer that
  // assign can take with size 0. If calloc fails, curl_easy_init is not called and both failures
  // share one exit.
  WebResponseBuffer buffer{static_cast<char*>(std::calloc(1, 1)), 0};
  CURL* curl = buffer.data ? curl_easy_init() : nullptr;
  if (!curl) {
    std::free(buffer.data);
    log_printf(log, kLogError, "Curl could not init");
    return ErrorCode::Memory;
  }
  // curl_easy_setopt is variadic and reads each value with the type its option expects. The auto
  // parameter keeps those types: 1L stays a long and &buffer a pointer.
  const auto set = [&](CURLoption option, const char* name, auto value) {
    const CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK)
      log_printf(log, kLogWarning, "get_stun_servers: CURL setopt %s failed with CURL error %s", name,
                 curl_easy_strerror(code));
  };
  set(CURLOPT_FAILONERROR, "CURLOPT_FAILONERROR", 1L);
  set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT", static_cast<long>(settings.list_timeout_ms));
  set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", curl_write_cb);
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &buffer);
  // HTTPS only, the peer and its name always verified.
  set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "https");
  set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
  set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
  if (!settings.list_ca_file.empty()) set(CURLOPT_CAINFO, "CURLOPT_CAINFO", settings.list_ca_file.c_str());

  const CURLcode code = curl_easy_perform(curl);
  ErrorCode result = ErrorCode::Success;
  // CURLOPT_FAILONERROR makes statuses from 400 up end here, so a 404 gives HttpNonOk while a
  // failed name lookup gives Network.
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    log_printf(log, kLogError,
               ipv6 ? "Getting IPV6 stun servers from %s failed with HTTP code %ld"
                    : "Getting stun servers from %s failed with HTTP code %ld",
               url.c_str(), status);
    log_printf(log, kLogVerbose, "Response Body: %.*s.", static_cast<int>(buffer.size), buffer.data);
    result = ErrorCode::HttpNonOk;
  } else if (code != CURLE_OK) {
    log_printf(log, kLogError,
               ipv6 ? "Getting IPV6 stun servers from %s failed with CURL error %s"
                    : "Getting stun servers from %s failed with CURL error %s",
               url.c_str(), curl_easy_strerror(code));
    result = ErrorCode::Network;
  } else {
    // Copied by size, so NUL bytes in the download reach the parser.
    body->assign(buffer.data, buffer.size);
  }
  curl_easy_cleanup(curl);
  std::free(buffer.data);
  return result;
}

}  // namespace

ErrorCode stun_parse_server_list(const Log* log, bool ipv6, const char* body, size_t size,
                                 StunServer* entries, size_t* count) {
  std::string_view text(body, size);
  while (!text.empty() && *count < kStunServerSlots) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The rest is cut off before any check, so each continue below moves on to the next line. A
    // last line without a newline leaves the text empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    if (!ipv6 && line.size() > kStunListLineMax) {
      log_printf(log, kLogWarning, "get_stun_servers: STUN host line too long (%zu bytes), skipping",
                 line.size());
      continue;
    }
    // The line is not empty here, so line[0] exists and size() - 1 cannot wrap. Counting the
    // bracket, a line of 47 bytes is still accepted.
    if (ipv6 && (line[0] != '[' || line.size() - 1 > kStunListIpv6RestMax)) {
      log_printf(log, kLogWarning, "get_stun_servers: IPv6 STUN line malformed or too long, skipping");
      continue;
    }
    std::string_view host, port_piece;
    const ErrorCode err = split_line(log, ipv6, line, &host, &port_piece);
    if (err != ErrorCode::Success) return err;
    // The host is a piece of the downloaded bytes with no terminator of its own: copy exactly
    // its bytes rather than let a string function look past them.
    char* copy = static_cast<char*>(std::malloc(host.size() + 1));
    if (copy) {
      std::memcpy(copy, host.data(), host.size());
      copy[host.size()] = '\0';
    }
    if (!copy) {
      log_printf(log, kLogWarning, "Problem allocating memory for stun server list host");
      return ErrorCode::Memory;
    }
    uint16_t port = 0;
    if (!read_port(port_piece, &port)) {
      // The copy is not in the array yet, so free_entries would not find it.
      std::free(copy);
      log_printf(log, kLogWarning, "Problem reading stun server list port");
      return ErrorCode::InvalidData;
    }
    // From here on the slot owns the copy.
    entries[*count] = StunServer{copy, port};
    (*count)++;
  }
  return ErrorCode::Success;
}

ErrorCode get_stun_servers(HolepunchSession* session) {
  const Log* log = session->log;
  free_entries(session->stun_servers_ipv4, &session->num_stun_servers_ipv4);
  free_entries(session->stun_servers_ipv6, &session->num_stun_servers_ipv6);
  // One snapshot serves both downloads, so a stun_set_settings call between them cannot mix two
  // settings.
  const StunSettings settings = stun_settings();

  std::string body;
  ErrorCode err = fetch_list(log, settings, false, &body);
  // Both arrays are empty when this returns. A failed IPv6 download further down leaves the IPv4
  // entries in place, so an error from this function does not mean that there are no servers.
  if (err != ErrorCode::Success) return err;
  err = stun_parse_server_list(log, false, body.data(), body.size(), session->stun_servers_ipv4,
                               &session->num_stun_servers_ipv4);
  if (err != ErrorCode::Success) return err;

  body.clear();
  err = fetch_list(log, settings, true, &body);
  if (err != ErrorCode::Success) return err;
  return stun_parse_server_list(log, true, body.data(), body.size(), session->stun_servers_ipv6,
                                &session->num_stun_servers_ipv6);
}

}  // namespace core
