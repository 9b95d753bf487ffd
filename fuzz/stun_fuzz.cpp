// STUN answers and STUN server lists on arbitrary bytes. The first byte chooses the reader: a
// Binding answer (checked against a fixed transaction id, which the input may or may not carry),
// or an IPv4 or IPv6 server list. An accepted answer must give a terminated address text; a list
// never holds more than its ten entries, each with a host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console_link/core/base/log.h"
#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/internet/stun.h"
#include "console_link/core/internet/stun_server_list.h"

namespace {

void discard(uint32_t, const char* text, void*) { (void)std::strlen(text); }

constexpr uint8_t kTransactionId[core::kStunTransactionIdSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  core::Log log;
  core::log_init(&log, core::kLogAll, discard, nullptr);
  const uint8_t mode = data[0] % 3;
  data++;
  size--;
  if (mode == 0) {
    char address[core::kStunAddrSize];
    std::memset(address, 'x', sizeof address);
    uint16_t port = 0;
    if (core::stun_parse_binding_response(&log, data, size, kTransactionId, address, &port) &&
        !std::memchr(address, '\0', sizeof address))
      std::abort();
    return 0;
  }
  core::StunServer entries[core::kStunServerSlots] = {};
  size_t count = 0;
  core::stun_parse_server_list(&log, mode == 2, reinterpret_cast<const char*>(data), size, entries, &count);
  if (count > core::kStunServerSlots) std::abort();
  for (size_t i = 0; i < count; i++) {
    if (!entries[i].host || entries[i].host[0] == '\0') std::abort();
    std::free(entries[i].host);
  }
  return 0;
}
