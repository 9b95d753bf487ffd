/*
 * Connects two fresh network namespaces by a veth pair and runs test code inside either of them.
 * create() moves the calling thread through the new namespaces, sends a hand-built netlink request
 * for the pair, sets addresses with ioctls, waits for carrier and brings the thread home. The
 * object then holds one descriptor per namespace, which inNamespace() uses to enter and leave.
 * Setup failures come back as text in *why with a null result, but a thread that cannot return
 * home causes an exception.
 */
#include "testing/test_support/veth_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

namespace test_support {
namespace {

// Fixed names are enough, since each end is created in a namespace of its own that is new.
constexpr const char* kNearName = "tvnear";
constexpr const char* kFarName = "tvfar";

std::string failure(const char* what, int error) { return std::string(what) + ": " + strerror(error); }

// The network namespace belongs to a thread, so this goes through thread-self; /proc/self would
// give the main thread's. The caller closes the descriptor, which is -1 on failure.
int currentNamespace() { return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

// A netlink request built attribute by attribute, nests included.
class NetlinkRequest {
 public:
  NetlinkRequest(uint16_t type, uint16_t flags) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer on success too; without it the recv in run() would wait
    // for a message that never comes.
    header.nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
    header.nlmsg_seq = 1;
    append(&header, sizeof header);
  }

  void append(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + length);
    // Netlink items start on 4-byte boundaries, so zero bytes fill the gap.
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
  }
  void attribute(uint16_t type, const void* data, size_t length) {
    rtattr attr{};
    attr.rta_type = type;
    // The length covers header and value but not the padding: "tvnear" with its terminator is 7
    // bytes, so rta_len is 11 while 12 bytes are stored.
    attr.rta_len = static_cast<uint16_t>(RTA_LENGTH(length));
    append(&attr, sizeof attr);
    append(data, length);
  }
  void text(uint16_t type, const char* value) { attribute(type, value, strlen(value) + 1); }
  void u32(uint16_t type, uint32_t value) { attribute(type, &value, sizeof value); }
  // Opens a nested attribute; close it with end(the returned offset).
  size_t begin(uint16_t type) {
    // An offset rather than a pointer, because later appends may move the vector's storage.
    const size_t at = bytes_.size();
    rtattr attr{};
    attr.rta_type = type;
    append(&attr, sizeof attr);
    return at;
  }
  void end(size_t at) {
    auto* attr = reinterpret_cast<rtattr*>(bytes_.data() + at);
    // The nest's length is everything appended since begin(), so this has to run after its last
    // child and before anything that belongs outside it.
    attr->rta_len = static_cast<uint16_t>(bytes_.size() - at);
  }

  // Sends the request and reads the kernel's acknowledgement: 0 or the errno it reports.
  int run() {
    reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = static_cast<uint32_t>(bytes_.size());
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Stays in place when the answer is something other than an acknowledgement.
    int result = EPROTO;
    if (sendto(fd, bytes_.data(), bytes_.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0) {
      result = errno;
    } else {
      alignas(nlmsghdr) uint8_t answer[4096];
      const ssize_t got = recv(fd, answer, sizeof answer, 0);
      const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
      if (got < 0)
        result = errno;
      else if (NLMSG_OK(header, static_cast<size_t>(got)) && header->nlmsg_type == NLMSG_ERROR)
        result = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    }
    close(fd);
    return result;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// The veth pair: the near end here, the far end in the namespace of farFd; both with this MTU.
int createVethPair(unsigned mtu, int farFd) {
  // With NLM_F_EXCL an interface name that is already taken is reported as an error instead of
  // changing that interface.
  NetlinkRequest request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  request.append(&link, sizeof link);
  request.text(IFLA_IFNAME, kNearName);
  request.u32(IFLA_MTU, mtu);
  const size_t info = request.begin(IFLA_LINKINFO);
  request.text(IFLA_INFO_KIND, "veth");
  const size_t data = request.begin(IFLA_INFO_DATA);
  const size_t peer = request.begin(VETH_INFO_PEER);
  // The peer nest holds a link header of its own, followed by attributes, just like the outer
  // message.
  request.append(&link, sizeof link);
  request.text(IFLA_IFNAME, kFarName);
  request.u32(IFLA_MTU, mtu);
  // Creates the far end directly in the other namespace; the near end lands in the calling
  // thread's.
  request.u32(IFLA_NET_NS_FD, static_cast<uint32_t>(farFd));
  request.end(peer);
  request.end(data);
  request.end(info);
  return request.run();
}

// Gives the interface its address (/24) and brings it and the loopback up, in the calling
// thread's namespace.
std::string configure(const char* name, const char* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket", errno);
  std::string problem;
  ifreq request{};
  strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, address, &in->sin_addr);
  if (ioctl(fd, SIOCSIFADDR, &request) != 0) problem = failure("address", errno);
  // ifreq keeps address and netmask in the same union, so the pointer serves for both. The address
  // is set first because a netmask needs an address to apply to.
  inet_pton(AF_INET, "255.255.255.0", &in->sin_addr);
  if (problem.empty() && ioctl(fd, SIOCSIFNETMASK, &request) != 0) problem = failure("netmask", errno);
  for (const char* up : {name, "lo"}) {
    ifreq flags{};
    strncpy(flags.ifr_name, up, IFNAMSIZ - 1);
    if (problem.empty() && ioctl(fd, SIOCGIFFLAGS, &flags) != 0) problem = failure("interface flags", errno);
    // The current flags are read first and written back with IFF_UP added, so the others stay as
    // they were.
    flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP);
    if (problem.empty() && ioctl(fd, SIOCSIFFLAGS, &flags) != 0) problem = failure("interface up", errno);
  }
  close(fd);
  return problem;
}

// Waits up to 3 s for the interface to have carrier, in the calling thread's namespace: a veth end
// drops what is sent through it until both ends are up and the link is running.
std::string waitForCarrier(const char* name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket", errno);
  // Starts out as the timeout message and is cleared only once the link runs. 300 tries with 10 ms
  // pauses make the 3 s.
  std::string problem = std::string("no carrier on ") + name;
  for (int tries = 0; tries < 300; ++tries) {
    ifreq flags{};
    strncpy(flags.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &flags) != 0) {
      problem = failure("interface flags", errno);
      break;
    }
    if (flags.ifr_flags & IFF_RUNNING) {
      problem.clear();
      break;
    }
    usleep(10000);
  }
  close(fd);
  return problem;
}

}  // namespace

std::unique_ptr<VethNetwork> VethNetwork::create(unsigned mtu, std::string* why) {
  std::unique_ptr<VethNetwork> network(new VethNetwork());
  network->mtu_ = mtu;
  const int home = currentNamespace();
  if (home < 0) {
    *why = failure("own network namespace", errno);
    return nullptr;
  }
  // From here on no step returns early: each runs only while problem is empty, so a failure still
  // reaches the return to the home namespace below.
  std::string problem;
  // Two fresh namespaces, made one after the other by this thread; it returns home at the end.
  for (int* fd : {&network->farFd_, &network->nearFd_}) {
    // The far namespace is made first, which leaves the thread in the near one, where the pair is
    // created and the near end configured. Without the needed privilege unshare fails, and the
    // caller gets the reason.
    if (unshare(CLONE_NEWNET) != 0) {
      problem = failure("unshare", errno);
      break;
    }
    *fd = currentNamespace();
  }
  if (problem.empty()) {
    if (const int error = createVethPair(mtu, network->farFd_)) problem = failure("veth pair", error);
  }
  if (problem.empty()) problem = configure(kNearName, network->nearAddress().c_str());
  if (problem.empty()) {
    if (setns(network->farFd_, CLONE_NEWNET) != 0)
      problem = failure("setns", errno);
    else
      problem = configure(kFarName, network->farAddress().c_str());
  }
  // Carrier needs both ends up, so waiting starts only after the second configure(). The far end
  // is checked first because the thread is already there.
  if (problem.empty()) problem = waitForCarrier(kFarName);
  if (problem.empty()) {
    if (setns(network->nearFd_, CLONE_NEWNET) != 0)
      problem = failure("setns", errno);
    else
      problem = waitForCarrier(kNearName);
  }
  if (setns(home, CLONE_NEWNET) != 0) {
    // A thread stranded in a test namespace would send everything after this there.
    close(home);
    throw std::runtime_error(failure("returning to the test's network namespace", errno));
  }
  close(home);
  if (!problem.empty()) {
    *why = problem;
    // Destroying network on this path closes the namespace descriptors it holds.
    return nullptr;
  }
  return network;
}

// A namespace, with its end of the pair, lasts until nothing refers to it, so a socket still open
// in it keeps it alive.
VethNetwork::~VethNetwork() {
  if (nearFd_ >= 0) close(nearFd_);
  if (farFd_ >= 0) close(farFd_);
}

void VethNetwork::inNamespace(int fd, const std::function<void()>& fn) const {
  const int home = currentNamespace();
  if (home < 0 || setns(fd, CLONE_NEWNET) != 0) {
    // Saved first, since close() may change errno.
    const int error = errno;
    if (home >= 0) close(home);
    throw std::runtime_error(failure("entering the test's network namespace", error));
  }
  // An exception from fn is held until the thread is home again, so that it cannot leave the
  // caller in the test's namespace. If the return fails as well, that error is thrown in its
  // place.
  std::exception_ptr thrown;
  try {
    fn();
  } catch (...) {
    thrown = std::current_exception();
  }
  const int error = setns(home, CLONE_NEWNET) == 0 ? 0 : errno;
  close(home);
  if (error != 0) throw std::runtime_error(failure("returning to the test's network namespace", error));
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace test_support
