// Network namespaces of a test's own, linked only to each other by veth pairs, for tests that
// need real routers, NATs and servers on addresses that are not the machine's.
//
// Every namespace is named "corvel-<pid>-<n>-<role>" and removed with the lab (namespaces left
// by a test process that died are removed by the next lab). None is linked to the machine's own
// namespace, none has a default route, and fence() puts into each an nftables rule that drops
// every packet addressed outside the lab's own addresses (loopback, the addresses given to the
// lab, IPv6 link-local and link-scope multicast), so nothing reaches the machine's network.
//
//   if (std::string why = test_support::NetworkLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
//   test_support::NetworkLab lab;
//   auto& a = lab.add("client");
//   auto& b = lab.add("server");
//   lab.link(a, "eth0", "10.1.0.2/24", b, "eth0", "10.1.0.1/24");
//   lab.fence();
//   auto server = b.spawn({"some-daemon", "--listen", "10.1.0.1"}, logFile);
//   a.enter([&] { … sockets made here live in the client namespace … });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/test_support/subprocess.h"

namespace test_support {

class NetworkNamespace {
 public:
  NetworkNamespace(const std::string& name);  // creates it with its loopback up; throws std::runtime_error
  ~NetworkNamespace();                        // ends its programs, then removes it
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs a command inside and waits for it; throws std::runtime_error (with its output) when it
  // fails and `check` is set.
  SubprocessResult run(const std::vector<std::string>& command, bool check = true) const;
  // Starts a long-running program inside with its output going to logFile; it is killed when the
  // returned object goes (or with the namespace).
  std::shared_ptr<ChildProcess> spawn(const std::vector<std::string>& command, const std::string& logFile);
  // Runs fn on a thread of its own that has entered the namespace, and waits for it. Sockets made
  // there (and threads started there) belong to the namespace. Exceptions are passed on.
  void enter(const std::function<void()>& fn) const;
  // Waits until something listens on address:port (tcp or udp) inside; false after the time.
  bool waitListening(const std::string& protocol, const std::string& address, uint16_t port,
                     int timeoutMs = 10000) const;

 private:
  std::string name_;
  std::vector<std::shared_ptr<ChildProcess>> programs_;
};

class NetworkLab {
 public:
  // Empty when namespaces, veth pairs and nftables can be used here; else why not.
  static std::string unavailable();

  NetworkLab();
  ~NetworkLab();
  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;

  NetworkNamespace& add(const std::string& role);
  // A veth pair between a and b, both ends up, with the addresses (CIDR, IPv4 or IPv6; empty:
  // none) on them.
  void link(NetworkNamespace& a, const std::string& ifA, const std::string& addressA, NetworkNamespace& b,
            const std::string& ifB, const std::string& addressB);
  // A further address (CIDR) on an interface.
  void addAddress(NetworkNamespace& ns, const std::string& interface, const std::string& cidr);
  // A route to destination (CIDR) through a gateway address.
  void route(NetworkNamespace& ns, const std::string& destination, const std::string& via);
  // Installs (again) the fence in every namespace, for the addresses given so far.
  void fence();
  // A named nftables counter of the packets ns sends to a UDP port, and its value.
  void countUdpTo(NetworkNamespace& ns, const std::string& counter, uint16_t port);
  uint64_t counted(NetworkNamespace& ns, const std::string& counter) const;

 private:
  std::string prefix_;
  std::vector<std::unique_ptr<NetworkNamespace>> namespaces_;
  std::vector<std::string> ipv4_;  // every IPv4 address (without prefix length) given to the lab
  std::vector<std::string> ipv6_;
};

}  // namespace test_support
