// A UDP socket of the simulated console bound to address:port, read on the poll loop. Every
// datagram is recorded, then handed to the role's handler; answers go out through the role's
// fault hooks.
#pragma once

#include <netinet/in.h>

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

class UdpResponder {
 public:
  // Runs on the loop thread for each datagram, after it has been recorded.
  using Handler = std::function<void(UdpResponder& socket, const Received& datagram)>;

  // Binds (port 0: a free port, then port() tells which) and starts reading; throws
  // std::system_error when the socket cannot be bound (port 987
  // needs the privilege to bind ports below 1024).
  UdpResponder(PollLoop& loop, Recorder& recorder, FaultHooks& faults, const std::string& address,
               uint16_t port, Handler handler);
  ~UdpResponder();  // stops reading, cancels delayed answers, closes the socket
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  uint16_t port() const { return port_; }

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
  void onReadable();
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
  std::set<uint64_t> pendingTimers_;  // loop thread only
  bool dispatching_ = false;          // loop thread only: a handler is running
  std::vector<std::function<void()>> deferred_;
  std::mutex heldMutex_;
  std::vector<Held> held_;  // Reorder faults waiting for the next datagram
  mutable std::mutex failuresMutex_;
  std::vector<UdpSendFailure> failures_;
};

}  // namespace sim
