// Reliable-UDP datagrams from the console: parsing into the message chain, printing and freeing,
// on arbitrary bytes. Every message of the chain must hold data that came from the datagram, and
// the data and headers together never exceed it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console_link/core/base/log.h"
#include "console_link/core/internet/rudp.h"

namespace {

void discard(uint32_t, const char* text, void*) { (void)std::strlen(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::Log log;
  core::log_init(&log, core::kLogAll, discard, nullptr);
  core::Rudp rudp{};
  rudp.log = &log;
  core::RudpMessage message;
  const core::ErrorCode err = core::rudp_message_parse(data, size, &message);
  if (err == core::ErrorCode::Success) {
    size_t used = 0;
    for (const core::RudpMessage* m = &message; m != nullptr; m = m->sub_message) {
      used += core::kRudpHeaderSize + m->data_size;
      if (used > size) std::abort();
      if (m->data_size > 0 && std::memcmp(m->data, data + used - m->data_size, m->data_size) != 0)
        std::abort();
      if (m->sub_message != nullptr && m->sub_message_size != size - used && size - used <= UINT16_MAX)
        std::abort();
    }
    core::rudp_print_message(&rudp, &message);
  } else if (size >= core::kRudpHeaderSize || message.data != nullptr || message.sub_message != nullptr) {
    std::abort();
  }
  core::rudp_message_free(&message);
  return 0;
}
