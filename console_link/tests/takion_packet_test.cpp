// Takion packet layouts: key position consumed per packet, the congestion report's bytes, and
// which bytes a packet's MAC covers.
#include "console_link/core/takion/takion_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "console_link/core/takion/gkcrypt.h"
#include "console_link/core/takion/takion_packet_mac.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(TakionPacket, KeyPositionConsumedIsLengthPlusRemainder) {
  struct Case {
    uint64_t counted_length;
    uint64_t consumed;
  };
  const Case cases[] = {
      {100, 104},  // DATA chunk payload
      {16, 16},
      {15, 30},
      {kTakionDataAckPacketSize, 42},  // DATA_ACK
      {kTakionCongestionSize, 30},     // congestion report
      {37 + 4, 50},                    // feedback state, version 9: datagram length plus 4
      {40 + 4, 56},                    // feedback state, version 12
      {0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(takion_key_pos_consumed(c.counted_length), c.consumed) << c.counted_length;
}

TEST(TakionPacket, CongestionReportBytes) {
  uint8_t buf[kTakionCongestionSize];
  memset(buf, 0xaa, sizeof(buf));
  takion_format_congestion(buf, {0, 950, 50}, 0x1234567890);
  const uint8_t expected[] = {5, 0, 0, 0x03, 0xb6, 0x00, 0x32, 0, 0, 0, 0, 0x34, 0x56, 0x78, 0x90};
  EXPECT_EQ(0, memcmp(buf, expected, sizeof(expected)));
}

class PacketMac : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint8_t handshake_key[16] = {7};
    const uint8_t secret[32] = {9};
    ASSERT_EQ(gkcrypt_init(&gk, nullptr, 0, 2, handshake_key, secret), ErrorCode::Success);
  }
  void TearDown() override { gkcrypt_fini(&gk); }

  // The MAC of buf at key_pos; buf itself is left with the computed MAC in place.
  Bytes mac(Bytes& buf, uint64_t key_pos) {
    Bytes computed(4), received(4);
    EXPECT_EQ(
        takion_compute_packet_mac(&gk, buf.data(), buf.size(), key_pos, computed.data(), received.data()),
        ErrorCode::Success);
    return computed;
  }

  GKCrypt gk{};
};

// A DATA_ACK message packet and a small video packet with non-zero MAC and key position fields.
Bytes message_packet(uint32_t key_pos_field) {
  Bytes buf(kTakionDataAckPacketSize, 0);
  buf[13] = 3;
  buf[16] = 16;
  for (size_t i = 17; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i);
  memset(buf.data() + 5, 0x5a, 4);
  write_be32(buf.data() + 9, key_pos_field);
  return buf;
}

Bytes av_packet(uint32_t key_pos_field) {
  Bytes buf(40, 0x33);
  buf[0] = 2;
  memset(buf.data() + 10, 0x5a, 4);
  write_be32(buf.data() + 14, key_pos_field);
  return buf;
}

TEST_F(PacketMac, MessageMacIgnoresItsKeyPositionField) {
  Bytes a = message_packet(0x1000), b = message_packet(0x2000);
  EXPECT_EQ(mac(a, 0x1000), mac(b, 0x1000));
  Bytes c = message_packet(0x1000);
  EXPECT_NE(mac(c, 0x1000), mac(c, 0x1010));
  // The field is restored and the MAC written in place: equal to a GMAC with both fields zeroed.
  Bytes zeroed = message_packet(0);
  memset(zeroed.data() + 5, 0, 4);
  uint8_t expected[4];
  ASSERT_EQ(gkcrypt_gmac(&gk, 0x1000, zeroed.data(), zeroed.size(), expected), ErrorCode::Success);
  Bytes d = message_packet(0x1000);
  mac(d, 0x1000);
  EXPECT_EQ(read_be32(d.data() + 9), 0x1000u);
  EXPECT_EQ(0, memcmp(d.data() + 5, expected, 4));
}

TEST_F(PacketMac, AvAndCongestionMacs) {
  Bytes a = av_packet(0x1000), b = av_packet(0x2000);
  EXPECT_NE(mac(a, 0x1000), mac(b, 0x1000));

  uint8_t x[kTakionCongestionSize], y[kTakionCongestionSize];
  takion_format_congestion(x, {0, 10, 1}, 30);
  takion_format_congestion(y, {0, 10, 1}, 60);
  Bytes cx(x, x + sizeof(x)), cy(y, y + sizeof(y));
  EXPECT_EQ(mac(cx, 30), mac(cy, 30));
  EXPECT_EQ(read_be32(cy.data() + 11), 60u);
}

TEST_F(PacketMac, VerificationSeesTheReceivedMac) {
  Bytes sent = av_packet(0x40);
  Bytes tag = mac(sent, 0x40);
  Bytes received(4), computed(4);
  ASSERT_EQ(takion_compute_packet_mac(&gk, sent.data(), sent.size(), 0x40, computed.data(), received.data()),
            ErrorCode::Success);
  EXPECT_EQ(received, tag);
  EXPECT_EQ(computed, tag);
  sent[30] ^= 1;  // a corrupted byte changes the computed MAC
  ASSERT_EQ(takion_compute_packet_mac(&gk, sent.data(), sent.size(), 0x40, computed.data(), received.data()),
            ErrorCode::Success);
  EXPECT_EQ(received, tag);
  EXPECT_NE(computed, tag);
}

TEST_F(PacketMac, WithoutCipherTheMacIsZero) {
  Bytes buf = av_packet(0x40);
  Bytes received(4), computed(4, 0xff);
  ASSERT_EQ(
      takion_compute_packet_mac(nullptr, buf.data(), buf.size(), 0x40, computed.data(), received.data()),
      ErrorCode::Success);
  EXPECT_EQ(received, Bytes(4, 0x5a));
  EXPECT_EQ(computed, Bytes(4, 0));
  EXPECT_EQ(read_be32(buf.data() + 10), 0u);
}

TEST_F(PacketMac, RejectsUnknownTypesAndShortDatagrams) {
  struct Case {
    uint8_t byte0;
    size_t size;
    ErrorCode result;
  };
  const Case cases[] = {
      {0, 0, ErrorCode::BufTooSmall},  {0, 12, ErrorCode::BufTooSmall}, {0, 13, ErrorCode::Success},
      {2, 17, ErrorCode::BufTooSmall}, {3, 18, ErrorCode::Success},     {0x12, 18, ErrorCode::Success},
      {5, 14, ErrorCode::BufTooSmall}, {5, 15, ErrorCode::Success},     {1, 40, ErrorCode::InvalidData},
      {4, 40, ErrorCode::InvalidData}, {6, 40, ErrorCode::InvalidData}, {0x0f, 40, ErrorCode::InvalidData},
  };
  for (const Case& c : cases) {
    // Exactly sized, so the sanitizers catch any access beyond it.
    auto buf = std::make_unique<uint8_t[]>(c.size);
    if (c.size > 0) {
      memset(buf.get(), 0, c.size);
      buf[0] = c.byte0;
    }
    EXPECT_EQ(takion_compute_packet_mac(&gk, buf.get(), c.size, 0, nullptr, nullptr), c.result)
        << int(c.byte0) << " size " << c.size;
  }
}

}  // namespace
}  // namespace core
