// Two network namespaces of the test's own joined by a veth pair with a small link MTU: the near
// end (the client's side) 10.77.0.1/24, the far end (the console's side) 10.77.0.2/24. A socket
// with the don't-fragment flag set cannot send a datagram larger than the link MTU across it
// (the kernel fails the send with EMSGSIZE), so a path-MTU search meets a real limit.
//
//   std::string why;
//   auto network = test_support::VethNetwork::create(1280, &why);
//   if (!network) GTEST_SKIP() << why;
//   network->inFar([&] { console = std::make_unique<sim::SenkushaResponder>(loop, recorder,
//                                                                           network->farAddress()); });
//   network->inNear([&] { … the client connects to network->farAddress() … });
//
// A socket keeps the namespace it was made in, and a thread starts in the namespace of the thread
// that starts it, so whatever is made inside inNear / inFar stays there. The namespaces, the
// link and their addresses vanish when the object and the last socket in them are gone.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace test_support {

class VethNetwork {
 public:
  // Both namespaces and the link with this MTU (both ends); the calling thread stays where it
  // is. None, with why in `why`, where namespaces cannot be made here (no privilege).
  static std::unique_ptr<VethNetwork> create(unsigned mtu, std::string* why);
  ~VethNetwork();
  VethNetwork(const VethNetwork&) = delete;
  VethNetwork& operator=(const VethNetwork&) = delete;

  std::string nearAddress() const { return "10.77.0.1"; }
  std::string farAddress() const { return "10.77.0.2"; }
  unsigned mtu() const { return mtu_; }

  // Runs fn with the calling thread in that namespace, then moves it back to where it was.
  void inNear(const std::function<void()>& fn) const { inNamespace(nearFd_, fn); }
  void inFar(const std::function<void()>& fn) const { inNamespace(farFd_, fn); }

 private:
  VethNetwork() = default;
  void inNamespace(int fd, const std::function<void()>& fn) const;

  unsigned mtu_ = 0;
  int nearFd_ = -1;
  int farFd_ = -1;
};

}  // namespace test_support
