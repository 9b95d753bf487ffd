// Test support for the audio receiver: an AV packet made as the console makes it, parsed as the
// Takion thread parses it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "console_link/core/takion/key_state.h"
#include "console_link/core/takion/takion_av_packet.h"
#include "testing/console_sim/takion_wire.h"

namespace test_support {

// The packet as version 9 or 12 lays it out, parsed; the test fails when the parser refuses it.
inline core::TakionAvPacket parse_av_datagram(uint8_t version, const sim::takion::AvPacket& av,
                                              std::vector<uint8_t>& datagram) {
  datagram = sim::takion::avDatagram(version, av, 0);
  core::KeyState key_state;
  core::key_state_init(&key_state);
  core::TakionAvPacket packet{};
  EXPECT_EQ(
      core::takion_parse_av_header(version == 12, &packet, &key_state, datagram.data(), datagram.size()),
      core::ErrorCode::Success);
  return packet;
}

}  // namespace test_support
