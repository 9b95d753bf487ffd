/*
 * Reads datagrams on the poll loop, passes them to a handler and sends the answers, which a fault
 * decision may drop, alter, double, delay or reorder. Incoming data runs from receiveDatagram
 * through take to the handler and recorder; with a shared socket, SharedUdpSocket::onReadable
 * first picks the member. Outgoing data runs from sendTo through the fault switch to sendNow, the
 * one place that calls sendto. Timers, membership and the deferred queue belong to the loop
 * thread, so other threads reach them through runSync, while held datagrams and failures have
 * their own mutexes.
 */
#include "testing/console_sim/udp_responder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "testing/console_sim/socket_address.h"

namespace sim {
namespace {

// The next datagram waiting on fd, recorded as arriving on port; none once it is drained (other
// errors, ICMP feedback, are not the console's concern).
std::optional<Received> receiveDatagram(int fd, uint16_t port) {
  // Larger than any UDP payload, so nothing is cut short. A result of 0 is a real, empty datagram
  // and is recorded like the others.
  uint8_t buffer[65536];
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0) return std::nullopt;
  Received record{Transport::Udp,
                  port,
                  {},
                  0,
                  0,
                  std::vector<uint8_t>(buffer, buffer + n),
                  std::chrono::steady_clock::now()};
  numericAddress(from, &record.peerAddress, &record.peerPort);
  return record;
}

// A UDP socket bound to address:*port; a port of 0 becomes the one the system chose.
int bindUdp(const std::string& address, uint16_t* port) {
  const int fd = bindSocket(address, *port, SOCK_DGRAM);
  if (*port == 0) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    std::string text;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
      numericAddress(bound, &text, port);
  }
  return fd;
}

}  // namespace

UdpResponder::UdpResponder(PollLoop& loop, Recorder& recorder, FaultHooks& faults, const std::string& address,
                           uint16_t port, Handler handler)
    : loop_(loop), recorder_(recorder), faults_(faults), handler_(std::move(handler)), port_(port) {
  fd_ = bindUdp(address, &port_);
  // Registered last, because the callback reads fd_ and port_, which bindUdp has just set.
  loop_.watch(fd_, POLLIN, [this](short) { onReadable(); });
}

UdpResponder::UdpResponder(PollLoop& loop, Recorder& recorder, FaultHooks& faults, SharedUdpSocket& shared,
                           SharedUdpSocket::Claim claim, Handler handler)
    : loop_(loop),
      recorder_(recorder),
      faults_(faults),
      handler_(std::move(handler)),
      port_(shared.port()),
      fd_(shared.fd_),
      shared_(&shared) {
  shared.join(this, std::move(claim));
}

UdpResponder::~UdpResponder() {
  // Cleaning up on the loop thread means no callback of this object is running meanwhile. The
  // callbacks capture this, so none may remain afterwards; the descriptor is closed only once the
  // loop has stopped watching it. A shared descriptor stays open for its owner to close.
  loop_.runSync([this] {
    if (shared_)
      shared_->leave(this);
    else
      loop_.unwatch(fd_);
    for (uint64_t id : pendingTimers_) loop_.cancel(id);
    pendingTimers_.clear();
  });
  if (!shared_) close(fd_);
}

void UdpResponder::retire() {
  // The flag is set before the held datagrams are cleared. Timers are left to run out: a Reorder
  // timer then finds no entry with its id, and a Delay timer is stopped by the check in sendNow.
  retired_ = true;
  std::lock_guard lock(heldMutex_);
  held_.clear();
}

void UdpResponder::setDontFragment(bool on) {
  // The option level and name depend on the address family, so the socket is asked for its own. On
  // a shared socket the setting affects all members, since they use one descriptor.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  int result;
  if (local.ss_family == AF_INET6) {
    const int value = on ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT;
    result = setsockopt(fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &value, sizeof value);
  } else {
    const int value = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    result = setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value);
  }
  if (result != 0) throw std::system_error(errno, std::generic_category(), "don't-fragment flag");
}

std::vector<UdpSendFailure> UdpResponder::sendFailures() const {
  std::lock_guard lock(failuresMutex_);
  return failures_;
}

void UdpResponder::onReadable() {
  while (std::optional<Received> record = receiveDatagram(fd_, port_)) take(std::move(*record));
}

void UdpResponder::take(Received record) {
  dispatching_ = true;
  // A retired responder with its own socket still reads and records; just the handler is skipped.
  // The handler gets a reference to a record that is moved into the recorder next, so it must copy
  // what it wants to keep.
  if (handler_ && !retired_) handler_(*this, record);
  dispatching_ = false;
  recorder_.add(std::move(record));
  // With dispatching_ false again, these calls go out instead of being appended to the vector
  // being walked. Retirement is checked at this point, so a handler that answers and then retires
  // itself loses that answer.
  for (auto& send : deferred_) send();
  deferred_.clear();
}

void UdpResponder::reply(const Received& to, std::span<const uint8_t> bytes) {
  sendTo(to.peerAddress, to.peerPort, bytes);
}

void UdpResponder::sendTo(const std::string& address, uint16_t port, std::span<const uint8_t> bytes,
                          std::optional<size_t> macOffset) {
  sockaddr_storage to{};
  socklen_t toLength = 0;
  // An address that does not parse returns before decide is called, so the fault hooks never see
  // that datagram.
  if (!parseNumericAddress(address, port, &to, &toLength)) return;
  const Fault fault = faults_.decide(Outgoing{port_, bytes, macOffset});
  // The copy gives alter something to change and lets the timers below outlive the caller's bytes.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  switch (fault.kind) {
    case FaultKind::None:
      sendAndRelease(to, toLength, copy);
      break;
    case FaultKind::Drop:
    case FaultKind::Silent:
      break;
    // Held datagrams go out between the two copies: with H held and D duplicated, the order is D,
    // H, D.
    case FaultKind::Duplicate:
      sendAndRelease(to, toLength, copy);
      sendNow(to, toLength, copy);
      break;
    case FaultKind::Corrupt:
    case FaultKind::Truncate:
    case FaultKind::Empty:
    case FaultKind::BadMac:
      FaultHooks::alter(fault, copy, macOffset);
      sendAndRelease(to, toLength, copy);
      break;
    case FaultKind::Delay:
      // The callback needs its own timer id, which is known only after loop_.after returns, so
      // both share it through a pointer. Scheduling on the loop thread keeps the timer from firing
      // before the id is stored and inserted. The datagram goes out through sendNow, so it does
      // not release held ones.
      loop_.runSync([&] {
        auto id = std::make_shared<uint64_t>(0);
        *id = loop_.after(fault.delay, [this, to, toLength, copy, id] {
          pendingTimers_.erase(*id);
          sendNow(to, toLength, copy);
        });
        pendingTimers_.insert(*id);
      });
      break;
    case FaultKind::Reorder:
      // Held until the next datagram has gone out; a timer sends it when none follows.
      loop_.runSync([&] {
        auto id = std::make_shared<uint64_t>(0);
        *id = loop_.after(fault.delay.count() > 0 ? fault.delay : std::chrono::milliseconds(50), [this, id] {
          pendingTimers_.erase(*id);
          release(*id);
        });
        pendingTimers_.insert(*id);
        std::lock_guard lock(heldMutex_);
        // Stored under the timer's id. If a later send releases the entry first, the timer still
        // fires but finds nothing, so the datagram goes out once.
        held_.push_back(Held{*id, to, toLength, copy});
      });
      break;
  }
}

void UdpResponder::sendAndRelease(const sockaddr_storage& to, socklen_t toLength,
                                  std::vector<uint8_t> bytes) {
  sendNow(to, toLength, std::move(bytes));
  release(std::nullopt);
}

// Moves the due entries out under the lock and sends them after unlocking, in the order they were
// held, so heldMutex_ is not kept across a system call.
void UdpResponder::release(std::optional<uint64_t> only) {
  std::vector<Held> due;
  {
    std::lock_guard lock(heldMutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (!only || it->id == *only) {
        due.push_back(std::move(*it));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Held& held : due) sendNow(held.to, held.toLength, std::move(held.bytes));
}

void UdpResponder::sendNow(const sockaddr_storage& to, socklen_t toLength, std::vector<uint8_t> bytes) {
  // dispatching_ belongs to the loop thread: ask which thread this is before reading it.
  if (loop_.onLoopThread() && dispatching_) {
    // Held datagrams released during a handler pass through here too, so they queue behind the
    // answer that released them and the order survives the deferral.
    deferred_.push_back([this, to, toLength, bytes = std::move(bytes)]() mutable {
      sendNow(to, toLength, std::move(bytes));
    });
    return;
  }
  if (retired_) return;
  // A lost answer is what UDP allows; the recorder and the client's own checks show it.
  if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), toLength) < 0) {
    // Saved first, since taking the lock or growing the vector could overwrite errno.
    const int error = errno;
    std::lock_guard lock(failuresMutex_);
    failures_.push_back(UdpSendFailure{bytes.size(), error});
  }
}

// ---- SharedUdpSocket ----

SharedUdpSocket::SharedUdpSocket(PollLoop& loop, Recorder& recorder, const std::string& address,
                                 uint16_t port)
    : loop_(loop), recorder_(recorder), address_(address), port_(port) {
  fd_ = bindUdp(address, &port_);
  loop_.watch(fd_, POLLIN, [this](short) { onReadable(); });
}

SharedUdpSocket::~SharedUdpSocket() {
  loop_.runSync([this] { loop_.unwatch(fd_); });
  close(fd_);
}

std::vector<Received> SharedUdpSocket::unclaimed() const {
  std::lock_guard lock(mutex_);
  return unclaimed_;
}

void SharedUdpSocket::join(UdpResponder* member, Claim claim) {
  // Appending on the loop thread keeps onReadable from walking members_ while it changes. The
  // position decides priority: an empty claim hides every member that joins later until its owner
  // retires.
  loop_.runSync([&] { members_.push_back(Member{member, std::move(claim)}); });
}

void SharedUdpSocket::leave(UdpResponder* member) {
  // Does not switch threads itself; ~UdpResponder calls it from inside runSync.
  std::erase_if(members_, [&](const Member& m) { return m.responder == member; });
}

void SharedUdpSocket::onReadable() {
  while (std::optional<Received> datagram = receiveDatagram(fd_, port_)) {
    Received& record = *datagram;
    UdpResponder* taker = nullptr;
    for (const Member& member : members_) {
      // Checked for each datagram, so a member that retires while handling one is already passed
      // over for the next in the same read loop.
      if (member.responder->retired()) continue;
      if (!member.claim || member.claim(record)) {
        taker = member.responder;
        break;
      }
    }
    if (taker) {
      taker->take(std::move(record));
    } else {
      // The recorder gets a copy because the record itself is moved into unclaimed_, which other
      // threads may read under the mutex.
      recorder_.add(record);
      std::lock_guard lock(mutex_);
      unclaimed_.push_back(std::move(record));
    }
  }
}

}  // namespace sim
