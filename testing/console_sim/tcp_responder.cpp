/*
 * Accepts clients, collects their bytes and hands them to the handler, with each socket driven by
 * poll events. An answer passes the fault decision, is appended to the connection's output and
 * leaves through flush(), which keeps the rest for the next POLLOUT when the kernel takes only
 * part. While a handler runs, flushes and closes are queued and run after the receive is recorded,
 * so the connection outlives the handler call. Callbacks carry a connection's id, not a pointer,
 * and look it up again, because it may have been closed in between.
 */
#include "testing/console_sim/tcp_responder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "testing/console_sim/socket_address.h"

namespace sim {

void TcpConnection::answer(std::vector<uint8_t> bytes, bool closeAfter) {
  // A silenced connection swallows closeAfter as well, so it stays open without a reply.
  if (silent_) return;
  TcpResponder& owner = *owner_;
  // The hooks get a view of the bytes before anything is queued, so each answer, not each write to
  // the socket, gets one decision.
  const Fault fault = faults_->decide(Outgoing{owner.port_, bytes});
  switch (fault.kind) {
    case FaultKind::None:
      owner.send(*this, std::move(bytes), closeAfter);
      break;
    case FaultKind::Drop:
      owner.afterDispatch([&owner, id = id_] { owner.closeConnection(id); });
      break;
    case FaultKind::Silent:
      silent_ = true;
      break;
    case FaultKind::Duplicate: {
      std::vector<uint8_t> twice = bytes;
      twice.insert(twice.end(), bytes.begin(), bytes.end());
      owner.send(*this, std::move(twice), closeAfter);
      break;
    }
    case FaultKind::Corrupt:
    case FaultKind::Truncate:
    case FaultKind::Empty:
    case FaultKind::BadMac:
    case FaultKind::Reorder:  // one stream has nothing to reorder against: sent as is
      FaultHooks::alter(fault, bytes, std::nullopt);
      owner.send(*this, std::move(bytes), closeAfter);
      break;
    case FaultKind::Delay: {
      const uint64_t id = id_;
      // The timer's id is known only once after() has returned, yet the callback needs it to
      // remove itself from pendingTimers_; the shared cell carries it there.
      auto timer = std::make_shared<uint64_t>(0);
      *timer =
          owner.loop_.after(fault.delay, [&owner, id, bytes = std::move(bytes), closeAfter, timer]() mutable {
            owner.pendingTimers_.erase(*timer);
            auto it = owner.connections_.find(id);
            if (it != owner.connections_.end()) owner.send(*it->second, std::move(bytes), closeAfter);
          });
      owner.pendingTimers_.insert(*timer);
      break;
    }
  }
}

void TcpConnection::close() {
  owner_->afterDispatch([owner = owner_, id = id_] { owner->closeConnection(id); });
}

// An empty send only sets the close flag, and flush() closes as soon as the output is empty. It
// bypasses answer(), so a silenced connection is closed too.
void TcpConnection::finish() { owner_->send(*this, {}, true); }

TcpResponder::TcpResponder(PollLoop& loop, Recorder& recorder, FaultHooks& faults, const std::string& address,
                           uint16_t port, Handler handler)
    : loop_(loop), recorder_(recorder), faults_(faults), handler_(std::move(handler)), port_(port) {
  listenFd_ = bindSocket(address, port, SOCK_STREAM);
  if (listen(listenFd_, 16) != 0) {
    // close() may overwrite errno, so it is saved first. The destructor does not run when a
    // constructor throws, hence the close by hand.
    int error = errno;
    ::close(listenFd_);
    throw std::system_error(error, std::generic_category(),
                            "listen tcp " + address + ":" + std::to_string(port));
  }
  loop_.watch(listenFd_, POLLIN, [this](short) { onAccept(); });
}

TcpResponder::~TcpResponder() {
  loop_.runSync([this] {
    loop_.unwatch(listenFd_);
    // Delayed answers hold a reference to this responder, so they must be cancelled before it
    // goes.
    for (uint64_t id : pendingTimers_) loop_.cancel(id);
    pendingTimers_.clear();
    while (!connections_.empty()) closeConnection(connections_.begin()->first);
    if (fillerFd_ >= 0) ::close(fillerFd_);
    fillerFd_ = -1;
  });
  ::close(listenFd_);
}

// Ids start at 1 and go up by one per accept: after three connections nextId_ is 4. Being atomic,
// it can be read off the loop thread.
size_t TcpResponder::acceptedCount() const { return nextId_ - 1; }

bool TcpResponder::withConnection(uint64_t id, const std::function<void(TcpConnection&)>& action) {
  bool found = false;
  loop_.runSync([&] {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    // Set before the action, so the result stays true even if the action closes the connection.
    found = true;
    action(*it->second);
  });
  return found;
}

void TcpResponder::setAccepting(bool accepting) {
  loop_.runSync([&] {
    if (!accepting && fillerFd_ < 0) {
      // Without this, onAccept() would take the filler out of the backlog and make room for a
      // client.
      loop_.unwatch(listenFd_);
      // A backlog of 0 holds one established connection; ours takes that place.
      listen(listenFd_, 0);
      sockaddr_storage self{};
      socklen_t length = sizeof self;
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&self), &length);
      fillerFd_ = socket(self.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fillerFd_ >= 0) {
        connect(fillerFd_, reinterpret_cast<sockaddr*>(&self), length);
        // The non-blocking connect may still be in progress; waiting for POLLOUT, at most one
        // second, lets the filler take its place before this returns.
        pollfd p{fillerFd_, POLLOUT, 0};
        poll(&p, 1, 1000);  // loopback completes the handshake at once
      }
    } else if (accepting && fillerFd_ >= 0) {
      ::close(fillerFd_);  // accepted below and closed as a client that left
      fillerFd_ = -1;
      listen(listenFd_, 16);
      loop_.watch(listenFd_, POLLIN, [this](short) { onAccept(); });
      onAccept();
    }
  });
}

void TcpResponder::onAccept() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int fd =
        accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Ends the loop once the backlog is drained, which needs a non-blocking listener.
    if (fd < 0) return;
    auto c = std::make_unique<TcpConnection>();
    c->owner_ = this;
    c->faults_ = &faults_;
    c->fd_ = fd;
    c->id_ = nextId_++;
    numericAddress(peer, &c->peerAddress_, &c->peerPort_);
    const uint64_t id = c->id_;
    connections_[id] = std::move(c);
    loop_.watch(fd, POLLIN, [this, id](short revents) { onConnection(id, revents); });
  }
}

void TcpResponder::onConnection(uint64_t id, short revents) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  TcpConnection& c = *it->second;
  if (revents & POLLOUT) {
    flush(c);
    // flush() may have destroyed the connection, leaving `c` dangling.
    if (connections_.find(id) == connections_.end()) return;
  }
  // After the end of input another recv would return 0 again and call the handler a second time.
  if (!(revents & (POLLIN | POLLHUP | POLLERR)) || c.peerClosed_) return;
  uint8_t buffer[16384];
  ssize_t n = recv(c.fd_, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  std::optional<Received> record;
  if (n > 0) {
    record = Received{Transport::Tcp,
                      port_,
                      c.peerAddress_,
                      c.peerPort_,
                      c.id_,
                      std::vector<uint8_t>(buffer, buffer + n),
                      std::chrono::steady_clock::now()};
    c.input_.insert(c.input_.end(), buffer, buffer + n);
  } else {
    // Closed or reset by the client: tell the handler once, then wait only to send.
    c.peerClosed_ = true;
    // POLLIN is dropped because a socket at end of stream stays readable and would wake the loop
    // over and over.
    loop_.watch(c.fd_, c.output_.empty() ? 0 : POLLOUT, [this, id](short r) { onConnection(id, r); });
  }
  dispatching_ = true;
  if (handler_) handler_(c);
  dispatching_ = false;
  if (record) recorder_.add(std::move(*record));
  std::vector<std::function<void()>> actions;
  // dispatching_ is already false, so anything these actions pass to afterDispatch() runs at once
  // and does not grow the list being walked.
  actions.swap(deferred_);
  for (auto& action : actions) action();
  // The handler may have closed the connection; a peer that left with nothing pending is done.
  it = connections_.find(id);
  if (it != connections_.end() && it->second->peerClosed_ && it->second->output_.empty() && n <= 0) {
    closeConnection(id);
  }
}

void TcpResponder::send(TcpConnection& c, std::vector<uint8_t> bytes, bool closeAfter) {
  c.output_.insert(c.output_.end(), bytes.begin(), bytes.end());
  // The flag is sticky: a later answer without closeAfter does not revoke a close already asked
  // for.
  c.closeAfterFlush_ = c.closeAfterFlush_ || closeAfter;
  afterDispatch([this, id = c.id_] {
    auto it = connections_.find(id);
    if (it != connections_.end()) flush(*it->second);
  });
}

void TcpResponder::afterDispatch(std::function<void()> action) {
  // dispatching_ belongs to the loop thread: ask which thread this is before reading it.
  if (loop_.onLoopThread() && dispatching_) {
    deferred_.push_back(std::move(action));
  } else {
    action();
  }
}

void TcpResponder::flush(TcpConnection& c) {
  while (!c.output_.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(c.fd_, c.output_.data(), c.output_.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {  // the client is gone: nothing more can be said
      closeConnection(c.id_);
      return;
    }
    c.output_.erase(c.output_.begin(), c.output_.begin() + n);
  }
  const uint64_t id = c.id_;
  if (c.output_.empty() && c.closeAfterFlush_) {
    closeConnection(id);
    return;
  }
  // POLLOUT is asked for only while output remains, since an idle socket is nearly always writable
  // and poll would never sleep.
  short events = (c.peerClosed_ ? 0 : POLLIN) | (c.output_.empty() ? 0 : POLLOUT);
  loop_.watch(c.fd_, events, [this, id](short r) { onConnection(id, r); });
}

void TcpResponder::closeConnection(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // Unwatched before the close, because the system may give the same descriptor number to the next
  // socket.
  loop_.unwatch(it->second->fd_);
  ::close(it->second->fd_);
  connections_.erase(it);
}

}  // namespace sim
