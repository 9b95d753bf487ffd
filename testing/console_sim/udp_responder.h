// A UDP socket of the simulated console bound to address:port, read on the poll loop. Every
// datagram is recorded, then handed to the role's handler; answers go out through the role's
// fault hooks.
//
// One port for several roles (`SharedUdpSocket`): the console's end of a punched hole is one
// socket that first answers the hole's probes, then carries the network probe and then the stream
// connection (or, on the control hole, the probes and the reliable-UDP transport), as the client's
// one connected socket expects. Each role joins it as a `UdpResponder` with a claim; a datagram
// goes to the first member, in joining order, whose claim accepts it (an empty claim accepts
// everything), and is recorded once by that member. A member whose turn is over is retired: it
// takes nothing more and its sends are dropped. What nobody claims is recorded and kept in
// `unclaimed()`.
//
//   sim::SharedUdpSocket port(loop, recorder, "192.168.88.2", 0);        // binds a free port
//   sim::ConsoleProber prober(loop, recorder, port, options);            // claims probe messages
//   sim::SenkushaResponder probe(loop, recorder, port, senkusha);        // everything else …
//   sim::StreamConsole stream(loop, recorder, port, cipher, config);     // … once probe.peer().retire()
//
// Destroy the members before the shared socket.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"

namespace sim {

// A datagram the kernel refused to send.
struct UdpSendFailure {
  size_t length = 0;
  int error = 0;  // errno, EMSGSIZE for one larger than a don't-fragment path allows
};

class UdpResponder;

class SharedUdpSocket {
 public:
  // Whether a member takes a datagram; runs on the loop thread.
  using Claim = std::function<bool(const Received& datagram)>;

  // Binds address:port (0: a free port) and starts reading; throws std::system_error.
  SharedUdpSocket(PollLoop& loop, Recorder& recorder, const std::string& address, uint16_t port);
  ~SharedUdpSocket();  // stops reading and closes the socket; its members must be gone
  SharedUdpSocket(const SharedUdpSocket&) = delete;
  SharedUdpSocket& operator=(const SharedUdpSocket&) = delete;

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  // Datagrams no member claimed, in order.
  std::vector<Received> unclaimed() const;

 private:
  friend class UdpResponder;
  struct Member {
    UdpResponder* responder;
    Claim claim;
  };
  void join(UdpResponder* member, Claim claim);  // any thread
  void leave(UdpResponder* member);              // loop thread
  void onReadable();

  PollLoop& loop_;
  Recorder& recorder_;
  std::string address_;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::vector<Member> members_;  // loop thread only
  mutable std::mutex mutex_;
  std::vector<Received> unclaimed_;
};

class UdpResponder {
 public:
  // Runs on the loop thread for each datagram, after it has been recorded.
  using Handler = std::function<void(UdpResponder& socket, const Received& datagram)>;

  // Binds (port 0: a free port, then port() tells which) and starts reading; throws
  // std::system_error when the socket cannot be bound (port 987
  // needs the privilege to bind ports below 1024).
  UdpResponder(PollLoop& loop, Recorder& recorder, FaultHooks& faults, const std::string& address,
               uint16_t port, Handler handler);
  // Joins a shared socket instead: takes the datagrams `claim` accepts (empty: every datagram no
  // earlier member took) and sends from that socket.
  UdpResponder(PollLoop& loop, Recorder& recorder, FaultHooks& faults, SharedUdpSocket& shared,
               SharedUdpSocket::Claim claim, Handler handler);
  // Stops reading (or leaves the shared socket), cancels delayed answers, closes its own socket.
  ~UdpResponder();
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  uint16_t port() const { return port_; }
  // Its turn is over: from now on its handler sees nothing and its sends (delayed ones too) are
  // dropped; on a shared socket the next member takes what it would have claimed.
  void retire();
  bool retired() const { return retired_; }

  // Sets the IP don't-fragment flag (path MTU discovery "do") on the socket, or clears it: a
  // datagram larger than the route's MTU then fails to send with EMSGSIZE. Throws
  // std::system_error when the option cannot be set.
  void setDontFragment(bool on);
  // Sends that failed, in order.
  std::vector<UdpSendFailure> sendFailures() const;

  // Sends one answer to the sender of `to` (or to address:port) through the fault hooks.
  // macOffset: where the datagram keeps its MAC, for a BadMac fault.
  void reply(const Received& to, std::span<const uint8_t> bytes);
  void sendTo(const std::string& address, uint16_t port, std::span<const uint8_t> bytes,
              std::optional<size_t> macOffset = std::nullopt);

 private:
  friend class SharedUdpSocket;
  void onReadable();
  // Hands one datagram to the handler, records it, then sends what the handler answered.
  void take(Received record);
  // Sends at once, or, while a handler runs, after the datagram has been recorded: whoever sees
  // the answer then also finds the request in the recorder and in the role's state.
  void sendNow(const sockaddr_storage& to, socklen_t toLength, std::vector<uint8_t> bytes);
  // Sends at once, then whatever a Reorder fault held back.
  void sendAndRelease(const sockaddr_storage& to, socklen_t toLength, std::vector<uint8_t> bytes);
  struct Held {
    uint64_t id;
    sockaddr_storage to;
    socklen_t toLength;
    std::vector<uint8_t> bytes;
  };
  // Releases held datagrams: all of them, or only the one of a timer id.
  void release(std::optional<uint64_t> only);

  PollLoop& loop_;
  Recorder& recorder_;
  FaultHooks& faults_;
  Handler handler_;
  uint16_t port_;
  int fd_ = -1;
  SharedUdpSocket* shared_ = nullptr;  // the socket it joined (fd_ is that socket's then)
  std::atomic<bool> retired_ = false;
  std::set<uint64_t> pendingTimers_;  // loop thread only
  bool dispatching_ = false;          // loop thread only: a handler is running
  std::vector<std::function<void()>> deferred_;
  std::mutex heldMutex_;
  std::vector<Held> held_;  // Reorder faults waiting for the next datagram
  mutable std::mutex failuresMutex_;
  std::vector<UdpSendFailure> failures_;
};

}  // namespace sim
