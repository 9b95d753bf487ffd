/*
 * Walks the system's interface list and stops at the first entry that passes every filter, copying
 * its IPv4 address as text into the candidate.
 */
#include "console_link/core/internet/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace core {

void get_client_addr_local(HolepunchSession* session, Candidate* candidate) {
  const Log* log = session->log;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    log_printf(log, kLogError, "Couldn't get local address");
    return;
  }
  for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
    // An interface can be listed without an address, and the family check below would then read
    // through null.
    if (!entry->ifa_addr) continue;
    if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_RUNNING) ||
        (entry->ifa_flags & IFF_LOOPBACK))
      continue;
    // The cast to sockaddr_in holds only for this family.
    if (entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // Written into a copy first, so a failed conversion leaves the candidate as it was.
    char text[sizeof candidate->addr];
    if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) {
      log_printf(log, kLogError, "%s: inet_ntop failed with error: %s\n", entry->ifa_name, strerror(errno));
      continue;
    }
    std::memcpy(candidate->addr, text, sizeof text);
    // The entries belong to the list, so it is released only after the last use of one, on this
    // path and on the fall-through below.
    freeifaddrs(interfaces);
    return;
  }
  log_printf(log, kLogError, "Couldn't find a valid external address!");
  freeifaddrs(interfaces);
}

}  // namespace core
