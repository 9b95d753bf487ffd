// Everything the simulated console received, in arrival order: one record per UDP datagram and
// one per TCP receive (the bytes of one connection joined again by tcpStream()). Written on the
// loop thread, read from the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// Waits until done() holds, at most `timeout` (real time): done() is called without the mutex
// (it may take it), again whenever `changed` is notified and at least every 20 ms. True when it
// held. For roles that keep their records under a mutex and notify on every change.
bool waitForChange(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& done,
                   std::chrono::milliseconds timeout);

enum class Transport { Udp, Tcp };

struct Received {
  Transport transport;
  uint16_t localPort;       // the console's port it arrived on
  std::string peerAddress;  // the sender, numeric
  uint16_t peerPort;
  uint64_t connection;  // TCP: the accepted connection's number (from 1); UDP: 0
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point at;

  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

class Recorder {
 public:
  void add(Received record);
  void clear();

  std::vector<Received> all() const;
  // Records of one transport and local port.
  std::vector<Received> on(Transport transport, uint16_t localPort) const;
  // The bytes one TCP connection delivered, joined in order.
  std::vector<uint8_t> tcpStream(uint64_t connection) const;

  // Waits until `done` holds for the records so far, at most `timeout` (real time; for waiting
  // on the library's own threads, not on protocol time-outs). True when it held.
  bool waitFor(const std::function<bool(const std::vector<Received>&)>& done,
               std::chrono::milliseconds timeout) const;
  // Shorthand: waits for at least `count` records on transport/port.
  bool waitForCount(Transport transport, uint16_t localPort, size_t count,
                    std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> records_;
};

}  // namespace sim
