// Test fixture around one frame processor: GF(2^8) set up, the processor's log captured, and
// frames fed packet by packet and flushed into a byte vector.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "console_link/core/session/lib_init.h"
#include "console_link/core/stream/frame_processor.h"
#include "testing/console_sim/log_capture.h"

namespace core::test {

class FrameProcessorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_init(), ErrorCode::Success);
    log_init(&log, kLogAll, sim::LogCapture::callback, &logs);
    frame_processor_init(&fp, &log);
  }
  void TearDown() override { frame_processor_fini(&fp); }

  // Allocates the frame from the first packet, then puts every packet.
  void feed_packets(const std::vector<TakionAvPacket>& packets) {
    for (size_t i = 0; i < packets.size(); i++) {
      if (i == 0) {
        ASSERT_EQ(frame_processor_alloc_frame(&fp, &packets[i]), ErrorCode::Success);
      }
      ASSERT_EQ(frame_processor_put_unit(&fp, &packets[i]), ErrorCode::Success) << packets[i].unit_index;
    }
  }
  FrameProcessorFlushResult flush(std::vector<uint8_t>* out) {
    uint8_t* frame = nullptr;
    size_t size = 0;
    const FrameProcessorFlushResult result = frame_processor_flush(&fp, &frame, &size);
    if (frame != nullptr) out->assign(frame, frame + size);
    return result;
  }

  sim::LogCapture logs;
  Log log{};
  FrameProcessor fp{};
};

}  // namespace core::test
