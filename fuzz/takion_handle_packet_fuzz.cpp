// Received Takion datagrams through the whole receive dispatch of a connected record: MAC checks,
// postponed AV packets, the AV reorder queue, DATA chunks in TSN order with their
// acknowledgements, and DATA_ACKs against the send buffer.
//
// Input: one byte of set-up (protocol version, crypt flag, stream flags, whether the remote
// cipher is there from the start or arrives half-way), then datagrams, each behind a 16-bit
// big-endian length.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console_link/core/takion/gkcrypt.h"
#include "console_link/core/takion/takion.h"
#include "console_link/core/takion/takion_receive.h"

using namespace core;

namespace {

// Reads every byte an event points to, so a pointer past the datagram is caught.
void touch(TakionEvent* event, void*) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (event->type == TakionEventType::Data) {
    data = event->data.buf;
    size = event->data.buf_size;
  } else if (event->type == TakionEventType::Av) {
    data = event->av->data;
    size = event->av->data_size;
  }
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < size; i++) sum = static_cast<uint8_t>(sum + data[i]);
}

struct Connection {
  Connection() {
    const uint8_t handshake_key[16] = {1};
    const uint8_t secret[32] = {2};
    gkcrypt_init(&remote, nullptr, 0, 3, handshake_key, secret);
    log_init(&quiet, 0, nullptr, nullptr);
    int fds[2];
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds);
    takion.sock = fds[0];
    far = fds[1];
    takion.log = &quiet;
    takion.cb = touch;
    takion.tag_local = 0x11111111;
    takion.tag_remote = 0x22222222;
    mutex_init(&takion.gkcrypt_local_mutex, true);
    mutex_init(&takion.seq_num_local_mutex, false);
    mutex_init(&takion.send_buffer_mutex, false);
    takion_send_buffer_init(&takion.send_buffer, &takion, kTakionSendBufferCapacity);
    takion.send_buffer_enabled = true;
  }
  // A fresh receive state for each input.
  void reset(uint8_t setup) {
    static const uint8_t kVersions[] = {7, 9, 12, 12};
    takion_receive_fini(&takion);
    takion.version = kVersions[setup & 3];
    takion.av_parser = takion_av_parser(takion.version);
    takion.enable_crypt = (setup & 4) != 0;
    takion.stream_flags = (setup >> 3) & 3;
    takion.gkcrypt_remote = (setup & 0x20) != 0 ? &remote : nullptr;
    takion.remote_crypt_seen = takion.gkcrypt_remote != nullptr;
    takion.av_reorder_timer_us = 0;
    key_state_init(&takion.key_state);
    takion_receive_init(&takion);
    // Whatever the acknowledgements left on the far side.
    uint8_t drain[64];
    while (recv(far, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
    }
  }

  Log quiet{};
  GKCrypt remote{};
  Takion takion{};
  int far = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Connection connection;
  if (size == 0) return 0;
  const uint8_t setup = data[0];
  connection.reset(setup);
  Takion* takion = &connection.takion;
  const bool install_half_way = (setup & 0x40) != 0;
  size_t at = 1;
  for (int n = 0; at + 2 <= size; n++) {
    size_t length = (size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    // An exactly sized copy, as the thread hands over.
    auto* buf = static_cast<uint8_t*>(malloc(length > 0 ? length : 1));
    if (length > 0) memcpy(buf, data + at, length);
    at += length;
    takion_handle_packet(takion, buf, length);
    if (install_half_way && n == 4 && takion->gkcrypt_remote.load() == nullptr) {
      takion->gkcrypt_remote = &connection.remote;
      takion_reverify_data_queue(takion);
      takion_flush_postponed_packets(takion);
    }
  }
  if (takion->av_queue_created) takion_flush_av_queue(takion);
  return 0;
}
