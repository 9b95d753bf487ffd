// Test support for the Takion connection.
//
// TakionEventLog records a connection's events. BareTakion is a Takion record in the connected
// state without its thread, for tests that drive the send operations and takion_handle_packet
// directly: the socket is a UDP socket on 127.0.0.1 connected to a second one (the console's
// end, `console()`), the data queue starts at the console's tag and the send buffer runs and is
// enabled.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "console_link/core/takion/takion.h"
#include "console_link/core/takion/takion_packet.h"
#include "console_link/core/takion/takion_receive.h"

namespace test_support {

struct RecordedEvent {
  core::TakionEventType type;
  uint32_t data_type = 0;
  uint32_t seq_num = 0;        // DATA_ACK events
  std::vector<uint8_t> bytes;  // data payload, or the AV packet's payload
  uint16_t packet_index = 0;
  bool is_video = false;
  bool is_haptics = false;
  uint64_t key_pos = 0;                      // AV events
  std::chrono::steady_clock::time_point at;  // when it was reported
};

// Records a connection's events with copies of what they point to; waitFor blocks the test
// until the takion thread has reported what it waits for. `onEvent`, when set before the
// connection starts, runs first for each event on the takion thread (for owners that act there).
class TakionEventLog {
 public:
  static void callback(core::TakionEvent* event, void* user) {
    auto* self = static_cast<TakionEventLog*>(user);
    if (self->onEvent) self->onEvent(*event);
    RecordedEvent recorded;
    recorded.type = event->type;
    recorded.at = std::chrono::steady_clock::now();
    switch (event->type) {
      case core::TakionEventType::Data:
        recorded.data_type = event->data.data_type;
        recorded.bytes.assign(event->data.buf, event->data.buf + event->data.buf_size);
        break;
      case core::TakionEventType::DataAck:
        recorded.seq_num = event->data_ack.seq_num;
        break;
      case core::TakionEventType::Av:
        recorded.packet_index = event->av->packet_index;
        recorded.is_video = event->av->is_video;
        recorded.is_haptics = event->av->is_haptics;
        recorded.key_pos = event->av->key_pos;
        recorded.bytes.assign(event->av->data, event->av->data + event->av->data_size);
        break;
      default:
        break;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(std::move(recorded));
    self->changed_.notify_all();
  }

  // Everything recorded since the last take.
  std::vector<RecordedEvent> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedEvent> taken(events_.begin() + static_cast<long>(taken_), events_.end());
    taken_ = events_.size();
    return taken;
  }
  // Every event so far.
  std::vector<RecordedEvent> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t count(core::TakionEventType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const RecordedEvent& e : events_) n += e.type == type ? 1 : 0;
    return n;
  }
  // Waits until done(all events) holds; real time.
  bool waitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }
  bool waitForCount(core::TakionEventType type, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return waitFor(
        [&](const std::vector<RecordedEvent>& events) {
          size_t seen = 0;
          for (const RecordedEvent& e : events) seen += e.type == type ? 1 : 0;
          return seen >= n;
        },
        timeout);
  }

  std::function<void(const core::TakionEvent&)> onEvent;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  size_t taken_ = 0;
};

// Connect information as the stream connection gives it for a console at `to` (crypt flag and
// close-socket flag set), reporting events to cb with user.
inline core::TakionConnectInfo crypt_connect_info(const core::Log* log, const sockaddr_in& to,
                                                  core::TakionCallback cb, void* user, uint8_t version) {
  core::TakionConnectInfo info{};
  info.log = log;
  info.sa = reinterpret_cast<const sockaddr*>(&to);
  info.sa_len = sizeof(to);
  info.cb = cb;
  info.cb_user = user;
  info.enable_crypt = true;
  info.protocol_version = version;
  info.close_socket = true;
  return info;
}

// DATA chunks the connection's send buffer holds (0 outside the connected state).
inline size_t send_buffer_held(core::Takion* takion) {
  core::mutex_lock(&takion->send_buffer_mutex);
  size_t count = 0;
  if (takion->send_buffer_enabled) {
    core::mutex_lock(&takion->send_buffer.mutex);
    count = takion->send_buffer.packets_count;
    core::mutex_unlock(&takion->send_buffer.mutex);
  }
  core::mutex_unlock(&takion->send_buffer_mutex);
  return count;
}

struct BareTakionOptions {
  uint8_t version = 12;
  bool enable_crypt = false;
  uint32_t stream_flags = 0;
  uint32_t tag_local = 0x11111111;
  uint32_t tag_remote = 0x22222222;
  const core::Log* log = nullptr;
  uint64_t resend_ms = core::kTakionSendBufferResendMs;
  uint64_t check_ms = core::kTakionSendBufferCheckMs;
};

class BareTakion {
 public:
  explicit BareTakion(const BareTakionOptions& options = {}) {
    using namespace core;
    console_ = bound_socket(&console_addr_);
    takion.sock = bound_socket(&local_addr_);
    if (connect(takion.sock, reinterpret_cast<sockaddr*>(&console_addr_), sizeof(console_addr_)) != 0 ||
        connect(console_, reinterpret_cast<sockaddr*>(&local_addr_), sizeof(local_addr_)) != 0) {
      throw std::runtime_error("loopback sockets");
    }
    // Room for bursts of datagrams the test reads later.
    const int rcvbuf = 4 << 20;
    setsockopt(console_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    log_init(&quiet_, kLogError, nullptr, nullptr);
    takion.log = options.log != nullptr ? options.log : &quiet_;
    takion.version = options.version;
    takion.stream_flags = options.stream_flags;
    takion.enable_crypt = options.enable_crypt;
    takion.av_parser = takion_av_parser(options.version);
    takion.tag_local = options.tag_local;
    takion.tag_remote = options.tag_remote;
    takion.seq_num_local = options.tag_local;
    takion.a_rwnd = kTakionARwnd;
    takion.cb = TakionEventLog::callback;
    takion.cb_user = &events;
    takion.close_socket = true;
    key_state_init(&takion.key_state);
    mutex_init(&takion.gkcrypt_local_mutex, true);
    mutex_init(&takion.seq_num_local_mutex, false);
    mutex_init(&takion.send_buffer_mutex, false);
    if (takion_receive_init(&takion) != ErrorCode::Success ||
        takion_send_buffer_init(&takion.send_buffer, &takion, kTakionSendBufferCapacity, options.resend_ms,
                                options.check_ms) != ErrorCode::Success) {
      throw std::runtime_error("takion receive state");
    }
    takion.send_buffer_enabled = true;
  }

  ~BareTakion() {
    using namespace core;
    takion.send_buffer_enabled = false;
    takion_send_buffer_fini(&takion.send_buffer);
    takion_receive_fini(&takion);
    mutex_fini(&takion.send_buffer_mutex);
    mutex_fini(&takion.seq_num_local_mutex);
    mutex_fini(&takion.gkcrypt_local_mutex);
    close(takion.sock);
    close(console_);
  }
  BareTakion(const BareTakion&) = delete;
  BareTakion& operator=(const BareTakion&) = delete;

  // The console's end of the association.
  int console() const { return console_; }

  // The next datagram at the console's end within timeout_ms; empty when none came.
  std::vector<uint8_t> receive(int timeout_ms = 1000) {
    pollfd pfd{console_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) != 1) return {};
    uint8_t buf[2048];
    const ssize_t got = recv(console_, buf, sizeof(buf), 0);
    return got > 0 ? std::vector<uint8_t>(buf, buf + got) : std::vector<uint8_t>();
  }

  // Hands a copy of the datagram to takion_handle_packet, as the thread does.
  void handle(const std::vector<uint8_t>& datagram) {
    auto* buf = static_cast<uint8_t*>(malloc(datagram.empty() ? 1 : datagram.size()));
    std::copy(datagram.begin(), datagram.end(), buf);
    core::takion_handle_packet(&takion, buf, datagram.size());
  }

  size_t held() { return send_buffer_held(&takion); }

  std::vector<RecordedEvent> take_events() { return events.take(); }

  TakionEventLog events;
  core::Takion takion{};

 private:
  static int bound_socket(sockaddr_in* addr) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    *addr = {};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(*addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof(*addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(addr), &length) != 0) {
      throw std::runtime_error("loopback socket");
    }
    return fd;
  }

  core::Log quiet_{};
  int console_ = -1;
  sockaddr_in console_addr_{};
  sockaddr_in local_addr_{};
};

}  // namespace test_support
