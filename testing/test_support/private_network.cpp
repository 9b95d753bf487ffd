/*
 * Moves the calling thread into an empty network namespace and configures it through ioctls on one
 * datagram socket. The socket must be opened after unshare to belong to the new namespace, and
 * loopback must be up before a route can use it.
 */
#include "testing/test_support/private_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {

std::string enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + strerror(errno);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that IFF_UP is added to them rather than replacing them.
  ioctl(fd, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
    close(fd);
    return std::string("loopback up: ") + strerror(errno);
  }
  rtentry route{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  dst->sin_family = AF_INET;
  dst->sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // A mask of all ones makes this a route to the single host 255.255.255.255.
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  mask->sin_family = AF_INET;
  mask->sin_addr.s_addr = htonl(INADDR_BROADCAST);
  route.rt_flags = RTF_UP | RTF_HOST;
  char device[] = "lo";
  route.rt_dev = device;
  const int added = ioctl(fd, SIOCADDRT, &route);
  // Kept because close may change errno before the message is built.
  const int error = errno;
  close(fd);
  return added == 0 ? std::string() : std::string("broadcast route: ") + strerror(error);
}

}  // namespace test_support
