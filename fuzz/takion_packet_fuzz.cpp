// Received Takion datagrams as the receive path sees them: the MAC check (with and without a
// cipher instance) and the AV header parsers of every protocol version.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "console_link/core/takion/gkcrypt.h"
#include "console_link/core/takion/key_state.h"
#include "console_link/core/takion/takion_av_packet.h"
#include "console_link/core/takion/takion_packet_mac.h"

using namespace core;

namespace {

GKCrypt* remote_cipher() {
  static GKCrypt gkcrypt = [] {
    GKCrypt g{};
    const uint8_t handshake_key[16] = {1};
    const uint8_t secret[32] = {2};
    gkcrypt_init(&g, nullptr, 0, 3, handshake_key, secret);
    return g;
  }();
  return &gkcrypt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized copy, so any access beyond the datagram is caught.
  std::vector<uint8_t> buf(data, data + size);
  uint8_t computed[4];
  uint8_t received[4];
  takion_compute_packet_mac(nullptr, buf.data(), buf.size(), 0, computed, received);
  KeyState key_state;
  key_state_init(&key_state);
  if (size >= 18) key_state_commit(&key_state, uint64_t{data[size - 1]} << 32);
  takion_compute_packet_mac(remote_cipher(), buf.data(), buf.size(), key_state.prev, computed, received);

  TakionAvPacket packet;
  for (int version = 0; version < 3; version++) {
    ErrorCode err = version == 0
                        ? takion_parse_av_header_v7(&packet, &key_state, buf.data(), buf.size())
                        : takion_parse_av_header(version == 2, &packet, &key_state, buf.data(), buf.size());
    if (err == ErrorCode::Success && packet.data_size > 0) {
      // Touch the payload the way the receivers do: first and last byte.
      volatile uint8_t first = packet.data[0];
      volatile uint8_t last = packet.data[packet.data_size - 1];
      (void)first;
      (void)last;
      // Decrypting it stays inside the datagram too.
      gkcrypt_xor(remote_cipher(), packet.key_pos + 16, const_cast<uint8_t*>(packet.data), packet.data_size);
    }
  }
  return 0;
}
