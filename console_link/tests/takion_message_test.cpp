// Message packets the client sends, byte for byte: INIT, COOKIE, DATA chunks and fragments,
// DATA_ACK.
#include "console_link/core/takion/takion_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(TakionMessage, HandshakePackets) {
  // The 0xaa fill makes a byte that the formatter leaves unwritten show up, even where a zero is
  // expected.
  Bytes init(kTakionInitPacketSize, 0xaa);
  takion_format_init(init.data(), 0x11223344, 0x11223344);
  EXPECT_EQ(init,
            (Bytes{0,    0,    0,    0,    0,    0,    0,    0,   0, 0, 0, 0, 0,  // type, tag 0, MAC, key pos
                   1,    0,    0,    20,                                          // INIT, flags, chunk length
                   0x11, 0x22, 0x33, 0x44, 0,    1,    0x90, 0,                   // tag_local, a_rwnd 102400
                   0,    100,  0,    100,  0x11, 0x22, 0x33, 0x44}));             // streams, initial TSN

  uint8_t cookie[kTakionCookieLength];
  // Distinct bytes, so a shifted or reordered copy of the cookie would not compare equal.
  for (size_t i = 0; i < sizeof(cookie); i++) cookie[i] = static_cast<uint8_t>(0xc0 + i);
  Bytes packet(kTakionCookiePacketSize, 0xaa);
  takion_format_cookie(packet.data(), 0xdeadbeef, cookie);
  const uint8_t head[] = {0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 36};
  // Thirteen message header bytes plus the four of the chunk header; the chunk length 36 is those
  // 4 plus the 32 cookie bytes.
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 17), Bytes(head, head + sizeof(head)));
  EXPECT_EQ(Bytes(packet.begin() + 17, packet.end()), Bytes(cookie, cookie + sizeof(cookie)));
}

TEST(TakionMessage, DataChunksAndFragments) {
  Bytes whole(kTakionDataHeaderSize, 0xaa);
  ASSERT_EQ(
      takion_format_data_header(whole.data(), false, 0x01020304, 0x1'0000'0068, 1, 0xa0b0c0d0, 0x0102, 100),
      ErrorCode::Success);
  // The 13 counted beside the payload are the chunk header (4), the TSN, channel and two zero
  // bytes (8) and the data type (1).
  EXPECT_EQ(whole, (Bytes{0,    1,    2,    3,    4, 0, 0, 0, 0, 0, 0, 0, 0x68,  // key position: low 32 bits
                          0,    1,    0,    113,                                 // DATA, complete, 13 + 100
                          0xa0, 0xb0, 0xc0, 0xd0, 1, 2, 0, 0, 0}));

  Bytes fragment(kTakionDataFragmentHeaderSize, 0xaa);
  ASSERT_EQ(takion_format_data_header(fragment.data(), true, 0x01020304, 0, 0, 7, 9, 100),
            ErrorCode::Success);
  // A continuation has no data type byte, so its header is 25 bytes instead of 26 and the chunk
  // length is 12 + 100 = 112.
  EXPECT_EQ(fragment, (Bytes{0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 112, 0, 0, 0, 7, 0, 9, 0, 0}));

  // The chunk length is 16 bits: a payload that would overflow it is refused.
  EXPECT_EQ(takion_format_data_header(whole.data(), false, 0, 0, 1, 0, 0, 65535 - 13), ErrorCode::Success);
  // 13 + 65523 is 65536, one more than the field holds. The same payload passes as a fragment
  // below because 12 + 65523 is exactly 65535.
  EXPECT_EQ(takion_format_data_header(whole.data(), false, 0, 0, 1, 0, 0, 65535 - 12),
            ErrorCode::InvalidData);
  EXPECT_EQ(takion_format_data_header(whole.data(), true, 0, 0, 1, 0, 0, 65535 - 12), ErrorCode::Success);
}

TEST(TakionMessage, DataAck) {
  Bytes ack(kTakionDataAckPacketSize, 0xaa);
  takion_format_data_ack(ack.data(), 0x0a0b0c0d, 42, 0x55667788);
  // The key position 42 goes to offset 9 and the TSN to 17, followed by the same 102400 window
  // that INIT announces.
  EXPECT_EQ(ack, (Bytes{0, 0x0a, 0x0b, 0x0c, 0x0d, 0,    0, 0, 0,    0, 0, 0, 42, 3, 0,
                        0, 16,   0x55, 0x66, 0x77, 0x88, 0, 1, 0x90, 0, 0, 0, 0,  0}));
}

}  // namespace
}  // namespace core
