// Reliable-UDP datagrams parsed into their chain of messages, and the printed form of a message.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console_link/core/internet/rudp.h"
#include "console_link/tests/rudp_bytes.h"
#include "testing/console_sim/log_capture.h"

namespace core {
namespace {

using namespace rudp_bytes;

// Field values of one message copied out of the parser's structure, so an expected chain can be
// written as a plain table. The rows below fill the fields by position, so a change of order here
// silently changes what they mean.
struct Parsed {
  uint8_t subtype;
  uint16_t type, size;
  Bytes data;
  uint16_t remote_counter, sub_message_size;
};

// Follows sub_message from the outermost message to the null at the end, one entry per message.
// The data bytes are copied, so the result stays valid after rudp_message_free.
std::vector<Parsed> chain(const RudpMessage& message) {
  std::vector<Parsed> out;
  for (const RudpMessage* m = &message; m != nullptr; m = m->sub_message) {
    out.push_back({m->subtype, m->type, m->size, Bytes(m->data, m->data + m->data_size), m->remote_counter,
                   m->sub_message_size});
    // A message without data must say so in both fields. The range copied above is then null to
    // null, an empty vector.
    if (m->data == nullptr) {
      EXPECT_EQ(m->data_size, 0u);
    }
  }
  return out;
}

// EXPECT_EQ on two chains compares the vectors element by element through this operator.
bool operator==(const Parsed& a, const Parsed& b) {
  return a.subtype == b.subtype && a.type == b.type && a.size == b.size && a.data == b.data &&
         a.remote_counter == b.remote_counter && a.sub_message_size == b.sub_message_size;
}

// Lets a failed comparison print readable fields. The subtype is widened to int because a uint8_t
// would be streamed as a character.
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  os << "{subtype " << int(p.subtype) << ", type " << p.type << ", size " << p.size << ", " << p.data.size()
     << " data bytes, counter " << p.remote_counter << ", sub size " << p.sub_message_size << "}";
  return os;
}

TEST(RudpMessageParse, DatagramsIntoMessageChains) {
  // The first two data bytes hold the sender's counter, and the parser reports it plus one: 0x0005
  // here becomes 6, and 0x0009 below becomes 10.
  const Bytes ack_data = {0x00, 0x05, 0x00, 0x06, 0x00, 0x92};
  const Bytes ctrl_data = {0x00, 0x09, 'h', 'i'};
  struct Case {
    const char* name;
    Bytes datagram;
    std::vector<Parsed> expected;
  };
  // In each row the subtype is the high byte of the type, the size keeps its flag bits, and the
  // last number counts the bytes handed on to the next message. For the Ack row, 0xC00E means 14
  // bytes, 8 of header and 6 of data. Behind them lie 12 bytes of Ctrl Message and 3 stray ones,
  // hence 15. A remainder shorter than a header starts no message and is reported as 0.
  const Case cases[] = {
      {"header alone", header(0xC008, 0x2430), {{0x24, 0x2430, 0xC008, {}, 0, 0}}},
      {"one data byte: no counter", header(0xC009, 0x0230) + Bytes{7}, {{0x02, 0x0230, 0xC009, {7}, 0, 0}}},
      {"counter wraps",
       header(0xC00A, 0x0230) + Bytes{0xFF, 0xFF},
       {{0x02, 0x0230, 0xC00A, {0xFF, 0xFF}, 0, 0}}},
      {"Ack then Ctrl Message, trailing bytes ignored",
       header(0xC00E, 0x2430) + ack_data + header(0xC00C, 0x0230) + ctrl_data + Bytes{9, 9, 9},
       {{0x24, 0x2430, 0xC00E, ack_data, 6, 15}, {0x02, 0x0230, 0xC00C, ctrl_data, 10, 0}}},
      {"length beyond the datagram",
       header(0xC020, 0xA030) + Bytes{0, 1, 2, 3, 4},
       {{0xA0, 0xA030, 0xC020, {0, 1, 2, 3, 4}, 2, 0}}},
      {"flags are not part of the length",
       header(0x000C, 0x3630) + Bytes{0x12, 0x34, 5, 6},
       {{0x36, 0x3630, 0x000C, {0x12, 0x34, 5, 6}, 0x1235, 0}}},
      {"0xC008 has no data: what follows is the next message",
       header(0xC008, 0xC000) + header(0xC00A, 0xD000) + Bytes{0, 0},
       {{0xC0, 0xC000, 0xC008, {}, 0, 10}, {0xD0, 0xD000, 0xC00A, {0, 0}, 1, 0}}},
      {"a length under 8 also ends at its header",
       header(0xC004, 0xC000) + header(0xC008, 0x2430) + Bytes{1},
       {{0xC0, 0xC000, 0xC004, {}, 0, 9}, {0x24, 0x2430, 0xC008, {}, 0, 0}}},
      {"7 bytes after the last message are ignored",
       header(0xC008, 0xC000) + Bytes(7, 0xEE),
       {{0xC0, 0xC000, 0xC008, {}, 0, 0}}},
  };
  for (const Case& c : cases) {
    // Left uninitialised on purpose of the check: what chain() reads afterwards has to have been
    // written by the parser.
    RudpMessage message;
    ASSERT_EQ(rudp_message_parse(c.datagram.data(), c.datagram.size(), &message), ErrorCode::Success)
        << c.name;
    EXPECT_EQ(chain(message), c.expected) << c.name;
    rudp_message_free(&message);
    // Freeing also resets the pointers, so the emptied record no longer refers to released memory.
    EXPECT_EQ(message.data, nullptr);
    EXPECT_EQ(message.sub_message, nullptr);
  }

  RudpMessage message;
  // One byte short of the 8-byte header. Even on this failure the parser has to set data to null,
  // since the record was not initialised before the call.
  const Bytes seven = {0xC0, 0x08, 1, 2, 3, 4, 0x24};
  EXPECT_EQ(rudp_message_parse(seven.data(), seven.size(), &message), ErrorCode::InvalidData);
  EXPECT_EQ(message.data, nullptr);
}

// A datagram of many header-only messages parses without recursion and frees cleanly.
TEST(RudpMessageParse, LongChains) {
  Bytes datagram;
  // A size of 8 leaves no room for data, so the next header starts directly behind: 2000 messages
  // in 16000 bytes, each nested one level deeper than the last.
  for (int i = 0; i < 2000; i++) datagram = datagram + header(0xC008, 0x2430);
  RudpMessage message;
  ASSERT_EQ(rudp_message_parse(datagram.data(), datagram.size(), &message), ErrorCode::Success);
  EXPECT_EQ(chain(message).size(), 2000u);
  rudp_message_free(&message);
}

TEST(RudpMessagePrint, EveryMessageOfTheChainWithoutTheRegistKey) {
  sim::LogCapture logs;
  Log log{};
  log_init(&log, kLogAll, sim::LogCapture::callback, &logs);
  // Printing needs only the log, so a zeroed record does instead of rudp_init, and no socket or
  // resend thread is involved.
  Rudp rudp{};
  rudp.log = &log;
  const Bytes key = {0x5a, 0x3c, 0x99, 0x01, 0xfe, 0x42, 0x17, 0x88};
  const Bytes request = text("GET / HTTP/1.1\r\nRP-Registkey: 5a3c9901fe421788\r\nRp-Version: 1.0\r\n\r\n");
  // An unknown type comes first, then a Ctrl Message carrying the request. Its length is 8 bytes
  // of header, 2 of counter and the 67 of the request, 77 in all, which gives the size word
  // 0xC04D.
  const Bytes datagram = header(0xC00A, 0x1234) + Bytes{0, 1} +
                         header(static_cast<uint16_t>(0xC000 | (10 + request.size())), 0x0230) + Bytes{0, 2} +
                         request;
  RudpMessage message;
  ASSERT_EQ(rudp_message_parse(datagram.data(), datagram.size(), &message), ErrorCode::Success);
  rudp_print_message(&rudp, &message);
  rudp_message_free(&message);

  std::vector<std::string> texts;
  for (const sim::LogLine& line : logs.lines()) {
    EXPECT_EQ(line.level, kLogInfo) << line.text;
    texts.push_back(line.text);
  }
  // This has to stop the test when it fails, because the ten-line copy and texts[10] below would
  // reach past the end of a shorter list.
  ASSERT_GE(texts.size(), 16u);
  const std::vector<std::string> first(texts.begin(), texts.begin() + 10);
  // Nine lines for the first message and the banner that opens the second. The dump row pads 14
  // absent bytes with three columns each, 42 spaces, and then 14 more in the character column. The
  // counter bytes 00 01 are printed as 2.
  EXPECT_EQ(first, (std::vector<std::string>{
                       "-------------RUDP MESSAGE------------", "Unknown Message Type: 1234",
                       "Rudp Message Subtype: 0x12", "Rudp Message Size: c00a", "Rudp Message Data Size: 2",
                       "-----Rudp Message Data ---",
                       "offset 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f  0123456789abcdef",
                       "     0 00 01 " + std::string(42, ' ') + ".." + std::string(14, ' '),
                       "Rudp Message Remote Counter: 2", "-------------RUDP MESSAGE------------"}));
  EXPECT_EQ(texts[10], "Message Type: Ctrl Message");
  EXPECT_EQ(texts.back(), "Rudp Message Remote Counter: 3");
  EXPECT_TRUE(logs.contains("RP-Registkey"));  // the line stays, its value does not
  // Behind the counter and the request line, the key's digits sit at data offsets 32 to 47,
  // exactly one 16-byte row. A dump that kept them would show them unbroken, where this search
  // finds them.
  EXPECT_EQ(logs.lineWithText("5a3c9901"), "");
  EXPECT_EQ(logs.lineWithSecret(key), "");
  EXPECT_TRUE(logs.contains("Rp-Versi"));
}

TEST(RudpMessagePrint, TypeNames) {
  sim::LogCapture logs;
  Log log{};
  log_init(&log, kLogAll, sim::LogCapture::callback, &logs);
  Rudp rudp{};
  rudp.log = &log;
  // Names go by the whole type word. 0x0630 therefore counts as unknown here, although
  // rudp_send_recv accepts it as a Ctrl Message by its subtype.
  const std::pair<uint16_t, const char*> names[] = {
      {0x8030, "Message Type: Init Request"},
      {0xD000, "Message Type: Init Response"},
      {0x9030, "Message Type: Cookie Request"},
      {0xA030, "Message Type: Cookie Response"},
      {0x2030, "Message Type: Session Message"},
      {0x242E, "Message Type: Takion Switch Ack"},
      {0x2430, "Message Type: Ack"},
      {0x0230, "Message Type: Ctrl Message"},
      {0x022F, "Message Type: Unknown"},
      {0xC000, "Message Type: Finish"},
      {0x0630, "Unknown Message Type: 0630"},
  };
  for (const auto& [type, line] : names) {
    // Emptied for each type, so that the count of one below covers this call alone and index 0 is
    // its line.
    logs.clear();
    rudp_print_message_type(&rudp, type);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].text, line);
  }
}

}  // namespace
}  // namespace core
