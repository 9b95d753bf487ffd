// The queue between the core's video callback and the decode thread: order, the 50 ms wait, the
// overflow flush that keeps codec headers, buffer reuse, and one producer against one consumer.
#include "console_link/bridge/encoded_frame_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using bridge::EncodedFrame;
using bridge::EncodedFrameQueue;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// HEVC: a codec header (VPS, SPS, PPS) and a picture whose payload carries `tag`.
const Bytes kHeader = {0,    0,    0,    1, 0x40, 0x01, 0x0C, 0,    0,    0,   1,
                       0x42, 0x01, 0x01, 0, 0,    0,    1,    0x44, 0x01, 0xC1};
Bytes picture(uint8_t tag, size_t size = 16) {
  Bytes unit = {0, 0, 0, 1, 0x02, 0x01};
  unit.resize(size, tag);
  return unit;
}

bool push(EncodedFrameQueue& queue, const Bytes& unit, int64_t arrivalUs = 0) {
  return queue.push(unit.data(), unit.size(), arrivalUs);
}

std::vector<Bytes> drain(EncodedFrameQueue& queue) {
  const std::atomic<bool> running = true;
  std::vector<Bytes> units;
  while (auto frame = queue.waitPop(running, 0ms)) units.push_back(frame->bytes);
  return units;
}

TEST(EncodedFrameQueue, FramesLeaveInOrderWithTheirArrivalTimes) {
  EncodedFrameQueue queue(true);
  ASSERT_TRUE(push(queue, picture(1), 100));
  ASSERT_TRUE(push(queue, picture(2), 200));
  const std::atomic<bool> running = true;
  std::optional<EncodedFrame> first = queue.waitPop(running, 50ms);
  std::optional<EncodedFrame> second = queue.waitPop(running, 50ms);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, picture(1));
  EXPECT_EQ(first->arrivalUs, 100);
  EXPECT_EQ(second->bytes, picture(2));
  EXPECT_EQ(second->arrivalUs, 200);
  EXPECT_FALSE(queue.waitPop(running, 50ms)) << "an empty queue yields nothing once the wait runs out";
}

TEST(EncodedFrameQueue, NothingIsTakenOnceRunningIsCleared) {
  EncodedFrameQueue queue(true);
  ASSERT_TRUE(push(queue, picture(1)));
  const std::atomic<bool> stopped = false;
  EXPECT_FALSE(queue.waitPop(stopped, 10s)) << "returns at once and leaves the frame";
  EXPECT_EQ(queue.size(), 1u);
}

TEST(EncodedFrameQueue, TheTwentyFifthFrameEmptiesTheQueueAndIsRefused) {
  EncodedFrameQueue queue(true);
  for (uint8_t i = 0; i < 24; ++i) ASSERT_TRUE(push(queue, picture(i)));
  EXPECT_FALSE(push(queue, picture(24)));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.pooled(), 24u) << "the flushed buffers are kept for reuse";
  EXPECT_TRUE(push(queue, picture(25))) << "the next frame starts a new backlog";
  EXPECT_EQ(drain(queue), std::vector<Bytes>{picture(25)});
}

TEST(EncodedFrameQueue, CodecHeadersSurviveAnOverflow) {
  {
    SCOPED_TRACE("a queued header stays, ahead of the next backlog");
    EncodedFrameQueue queue(true);
    ASSERT_TRUE(push(queue, kHeader));
    for (uint8_t i = 0; i < 23; ++i) ASSERT_TRUE(push(queue, picture(i)));
    EXPECT_FALSE(push(queue, picture(99)));
    ASSERT_TRUE(push(queue, picture(100)));
    EXPECT_EQ(drain(queue), (std::vector<Bytes>{kHeader, picture(100)}));
  }
  {
    SCOPED_TRACE("a header arriving at a full queue is queued after the flush");
    EncodedFrameQueue queue(true);
    for (uint8_t i = 0; i < 24; ++i) ASSERT_TRUE(push(queue, picture(i)));
    EXPECT_TRUE(push(queue, kHeader));
    EXPECT_EQ(drain(queue), std::vector<Bytes>{kHeader});
  }
  {
    SCOPED_TRACE("H.264 headers by their own types");
    EncodedFrameQueue queue(false);
    const Bytes header = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0x3C};
    const Bytes slice = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
    ASSERT_TRUE(push(queue, header));
    for (int i = 0; i < 23; ++i) ASSERT_TRUE(push(queue, slice));
    EXPECT_FALSE(push(queue, slice));
    EXPECT_EQ(drain(queue), std::vector<Bytes>{header});
  }
}

TEST(EncodedFrameQueue, RecycledBuffersAreReusedAndThePoolIsBounded) {
  EncodedFrameQueue queue(true);
  ASSERT_TRUE(push(queue, picture(1, 4096)));
  const std::atomic<bool> running = true;
  std::optional<EncodedFrame> frame = queue.waitPop(running, 0ms);
  ASSERT_TRUE(frame);
  const uint8_t* storage = frame->bytes.data();
  queue.recycle(std::move(frame->bytes));
  ASSERT_TRUE(push(queue, picture(2, 1000)));
  frame = queue.waitPop(running, 0ms);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes.data(), storage) << "a smaller frame goes into the pooled buffer";
  EXPECT_EQ(frame->bytes, picture(2, 1000));

  for (int i = 0; i < 30; ++i) queue.recycle(Bytes(8));
  EXPECT_EQ(queue.pooled(), EncodedFrameQueue::kPoolCapacity);
}

TEST(EncodedFrameQueue, OneProducerAndOneConsumer) {
  EncodedFrameQueue queue(true);
  std::atomic<bool> running = true;
  std::vector<Bytes> taken;
  std::thread consumer([&] {
    while (running.load()) {
      if (auto frame = queue.waitPop(running, 50ms)) {
        taken.push_back(frame->bytes);
        queue.recycle(std::move(frame->bytes));
      }
    }
  });
  std::vector<Bytes> accepted;
  for (int i = 0; i < 2000; ++i) {
    const Bytes unit = picture(uint8_t(i), 16 + size_t(i % 300));
    if (push(queue, unit)) accepted.push_back(unit);
    if (i % 64 == 0) std::this_thread::yield();
  }
  while (queue.size() != 0) std::this_thread::sleep_for(1ms);
  const Bytes last = picture(0xEE, 64);
  ASSERT_TRUE(push(queue, last));
  accepted.push_back(last);
  while (queue.size() != 0) std::this_thread::sleep_for(1ms);
  running = false;
  queue.wakeAll();
  consumer.join();
  // Every accepted frame is taken unless a later overflow flushed it; order is kept.
  size_t next = 0;
  for (const Bytes& unit : taken) {
    while (next < accepted.size() && accepted[next] != unit) ++next;
    ASSERT_LT(next, accepted.size()) << "a frame was taken out of order or was never accepted";
    ++next;
  }
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), last);
}

}  // namespace
