// Reliable-UDP messages: parsing a datagram into its chain of messages, releasing and printing it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console_link/core/base/registkey_hexdump.h"
#include "console_link/core/internet/rudp.h"

namespace core {
namespace {

// Big-endian read of two bytes that the caller has checked to exist: C0 0C gives 0xC00C.
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

const char* rudp_packet_type_name(uint16_t type) {
  // The enum has a fixed uint16_t underlying type, so the cast is defined for any value off the
  // wire; an unlisted one matches no case and reaches the null return.
  switch (static_cast<RudpPacketType>(type)) {
    case RudpPacketType::InitRequest:
      return "Init Request";
    case RudpPacketType::InitResponse:
      return "Init Response";
    case RudpPacketType::CookieRequest:
      return "Cookie Request";
    case RudpPacketType::CookieResponse:
      return "Cookie Response";
    case RudpPacketType::SessionMessage:
      return "Session Message";
    case RudpPacketType::TakionSwitchAck:
      return "Takion Switch Ack";
    case RudpPacketType::Ack:
      return "Ack";
    case RudpPacketType::CtrlMessage:
      return "Ctrl Message";
    case RudpPacketType::Unknown:
      return "Unknown";
    case RudpPacketType::Finish:
      return "Finish";
  }
  return nullptr;
}

// Each message is parsed in turn into the record the previous one links to, so a datagram of
// many small messages costs no recursion.
ErrorCode rudp_message_parse(const uint8_t* datagram, size_t size, RudpMessage* message) {
  *message = {};
  if (datagram == nullptr || size < kRudpHeaderSize) return ErrorCode::InvalidData;
  RudpMessage* current = message;
  size_t pos = 0;
  for (;;) {
    const uint8_t* header = datagram + pos;
    current->size = get_u16(header);
    current->type = get_u16(header + 6);
    current->subtype = header[6];
    // Cannot wrap: the entry check, and later the check on rest, guarantee a full header at pos.
    // With 20 bytes whose first size word is 0xC00C, left is 12, length 12, data_size 4 and rest
    // 8, so the next header is read at pos 12, where left becomes 0.
    const size_t left = size - pos - kRudpHeaderSize;
    const size_t length = current->size & kRudpMaxMessageSize;
    size_t data_size = 0;
    // A length of 8 or less gives a message without data. The position still moves on by the 8
    // header bytes, so the loop ends for every input.
    if (length > kRudpHeaderSize) {
      // A length beyond the datagram yields the data that is there.
      data_size = length - kRudpHeaderSize < left ? length - kRudpHeaderSize : left;
      if (data_size > 0) {
        current->data = static_cast<uint8_t*>(malloc(data_size));
        if (current->data == nullptr) return ErrorCode::Memory;
        std::memcpy(current->data, header + kRudpHeaderSize, data_size);
        current->data_size = data_size;
        // The sum is cut to 16 bits, so a counter of 0xFFFF gives 0.
        if (data_size >= 2) current->remote_counter = static_cast<uint16_t>(get_u16(current->data) + 1);
      }
    }
    const size_t rest = left - data_size;
    // 1 to 7 bytes after the last message are ignored.
    if (rest < kRudpHeaderSize) return ErrorCode::Success;
    auto* next = static_cast<RudpMessage*>(calloc(1, sizeof(RudpMessage)));
    if (next == nullptr) return ErrorCode::Memory;
    // Linked while still zeroed, so a failed allocation for its data leaves a chain that
    // rudp_message_free can walk.
    current->sub_message = next;
    current->sub_message_size = static_cast<uint16_t>(rest > UINT16_MAX ? UINT16_MAX : rest);
    pos += kRudpHeaderSize + data_size;
    current = next;
  }
}

// The top record's pointers are cleared, which makes a second call do nothing; its type, size and
// counter fields keep their values.
void rudp_message_free(RudpMessage* message) {
  if (message == nullptr) return;
  free(message->data);
  message->data = nullptr;
  message->data_size = 0;
  RudpMessage* next = message->sub_message;
  message->sub_message = nullptr;
  while (next != nullptr) {
    // The link has to be read before the record that holds it is freed.
    RudpMessage* after = next->sub_message;
    free(next->data);
    free(next);
    next = after;
  }
}

void rudp_print_message_type(const Rudp* rudp, uint16_t type) {
  const Log* log = rudp != nullptr ? rudp->log : nullptr;
  if (const char* name = rudp_packet_type_name(type)) {
    log_printf(log, kLogInfo, "Message Type: %s", name);
  } else {
    log_printf(log, kLogInfo, "Unknown Message Type: %04x", type);
  }
}

void rudp_print_message(const Rudp* rudp, const RudpMessage* message) {
  const Log* log = rudp != nullptr ? rudp->log : nullptr;
  // Walks the chain in datagram order, one block of lines for each message.
  for (const RudpMessage* m = message; m != nullptr; m = m->sub_message) {
    log_printf(log, kLogInfo, "-------------RUDP MESSAGE------------");
    rudp_print_message_type(rudp, m->type);
    log_printf(log, kLogInfo, "Rudp Message Subtype: 0x%02x", m->subtype);
    log_printf(log, kLogInfo, "Rudp Message Size: %02x", m->size);
    log_printf(log, kLogInfo, "Rudp Message Data Size: %zu", m->data_size);
    log_printf(log, kLogInfo, "-----Rudp Message Data ---");
    if (m->data != nullptr) log_hexdump_without_registkey(log, kLogInfo, m->data, m->data_size);
    log_printf(log, kLogInfo, "Rudp Message Remote Counter: %u", m->remote_counter);
  }
}

}  // namespace core
