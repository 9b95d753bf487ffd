// A TCP listener of the simulated console on address:port, with its accepted connections, all on
// the poll loop. Every receive is recorded, then the role's handler sees the connection with the
// bytes it has not consumed yet; its answer goes out through the role's fault hooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"

namespace sim {

class TcpResponder;

// One accepted connection, as the handler sees it (valid during the handler call).
class TcpConnection {
 public:
  uint64_t id() const { return id_; }  // matches Received::connection
  const std::string& peerAddress() const { return peerAddress_; }
  uint16_t peerPort() const { return peerPort_; }

  // Bytes received and not consumed yet; the handler erases what it has used.
  std::vector<uint8_t>& input() { return input_; }
  // True once the client has shut down its side (no more input will come).
  bool peerClosed() const { return peerClosed_; }

  // Sends one answer through the fault hooks; with closeAfter the connection is closed once the
  // answer is out (as a console closes after answering a "Connection: close" request).
  // The connection may be gone when this returns (closed, or dropped by a fault): the handler
  // must not touch it afterwards.
  void answer(std::vector<uint8_t> bytes, bool closeAfter);
  // Closes at once; unsent answer bytes are dropped. The connection is gone afterwards.
  void close();
  // Closes once the answers given so far are out (no fault is asked about the close).
  void finish();
  // Answers of this connection go through `faults` from now on instead of the responder's (a
  // port shared by several roles gives each connection the hooks of the role that took it).
  void useFaults(FaultHooks& faults) { faults_ = &faults; }

 private:
  friend class TcpResponder;
  TcpResponder* owner_ = nullptr;
  FaultHooks* faults_ = nullptr;  // the owner's unless useFaults() chose others
  int fd_ = -1;
  uint64_t id_ = 0;
  std::string peerAddress_;
  uint16_t peerPort_ = 0;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  bool peerClosed_ = false;
  bool closeAfterFlush_ = false;
  bool silent_ = false;  // a Silent fault: nothing more is sent
};

class TcpResponder {
 public:
  // Runs on the loop thread after every receive (and once more when the peer closes).
  using Handler = std::function<void(TcpConnection& connection)>;

  // Listens and starts accepting; throws std::system_error when the port cannot be bound.
  TcpResponder(PollLoop& loop, Recorder& recorder, FaultHooks& faults, const std::string& address,
               uint16_t port, Handler handler);
  ~TcpResponder();  // closes the listener and every connection, cancels delayed answers
  TcpResponder(const TcpResponder&) = delete;
  TcpResponder& operator=(const TcpResponder&) = delete;

  uint16_t port() const { return port_; }
  size_t acceptedCount() const;  // connections accepted so far

  // Runs action on the loop thread with the connection of that id and waits for it; false when
  // the connection is gone (closed by either side). From the loop thread it runs at once.
  bool withConnection(uint64_t id, const std::function<void(TcpConnection&)>& action);

  // Accepting (on by default). Off: the listener stops accepting and its listen backlog is filled
  // by a connection of the responder's own, so a client's connect gets no answer at all (its SYNs
  // are dropped) until accepting is switched on again.
  void setAccepting(bool accepting);

 private:
  friend class TcpConnection;
  void onAccept();
  void onConnection(uint64_t id, short revents);
  void send(TcpConnection& c, std::vector<uint8_t> bytes, bool closeAfter);  // after the fault decision
  void flush(TcpConnection& c);
  void closeConnection(uint64_t id);
  // Runs now, or, while a handler runs, after the receive has been recorded: whoever sees the
  // answer (or the close) then also finds the request in the recorder and in the role's state.
  void afterDispatch(std::function<void()> action);

  PollLoop& loop_;
  Recorder& recorder_;
  FaultHooks& faults_;
  Handler handler_;
  uint16_t port_;
  int listenFd_ = -1;
  int fillerFd_ = -1;  // loop thread only: the connection that fills the backlog
  std::atomic<uint64_t> nextId_{1};
  std::map<uint64_t, std::unique_ptr<TcpConnection>> connections_;  // loop thread only
  std::set<uint64_t> pendingTimers_;                                // loop thread only
  bool dispatching_ = false;                                        // loop thread only
  std::vector<std::function<void()>> deferred_;
};

}  // namespace sim
