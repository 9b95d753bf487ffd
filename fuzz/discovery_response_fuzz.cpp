// Console discovery answers: the SRCH answer parser on arbitrary text from an IPv4, IPv6 or
// unknown sender. Every text of the parsed host must lie in the answer buffer or the address buffer.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console_link/core/discovery/discovery.h"

namespace {

void checkText(const char* text, const std::vector<char>& buf, const char* addrBuf, size_t addrSize) {
  if (text == nullptr) return;
  const bool inBuf = text >= buf.data() && text < buf.data() + buf.size();
  const bool inAddr = text >= addrBuf && text < addrBuf + addrSize;
  if (!inBuf && !inAddr) std::abort();
  (void)std::strlen(text);  // must be terminated inside its buffer (AddressSanitizer checks)
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the sender's family and the address buffer's size.
  sockaddr_storage sender{};
  switch (data[0] % 3) {
    case 0: {
      auto* in = reinterpret_cast<sockaddr_in*>(&sender);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(0x7f000001);
      break;
    }
    case 1: {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sender);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      break;
    }
    default:
      sender.ss_family = AF_UNIX;
  }
  const size_t addrSize = (data[0] & 0x80) ? 4 : INET6_ADDRSTRLEN;
  char addrBuf[INET6_ADDRSTRLEN];

  std::vector<char> buf(data + 1, data + size);
  buf.push_back('\0');  // the answer is parsed as a terminated text, as the discovery thread reads it
  core::DiscoveryHost host;
  if (core::discovery_parse_response(&host, buf.data(), size - 1, reinterpret_cast<const sockaddr*>(&sender),
                                     addrBuf, addrSize) != core::ErrorCode::Success) {
    return 0;
  }
  for (const char* text :
       {host.host_addr, host.system_version, host.device_discovery_protocol_version, host.host_name,
        host.host_type, host.host_id, host.running_app_titleid, host.running_app_name}) {
    checkText(text, buf, addrBuf, addrSize);
  }
  (void)core::discovery_host_is_ps5(&host);
  return 0;
}
