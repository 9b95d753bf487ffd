// The queue between the core's video callback and the decode thread: order, the 50 ms wait, the
// overflow flush that keeps codec headers, buffer reuse, and one producer against one consumer.
#include "console_link/bridge/encoded_frame_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "console_link/bridge/annexb_access_unit.h"

namespace {

using bridge::EncodedFrame;
using bridge::EncodedFrameQueue;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// HEVC: a codec header (VPS, SPS, PPS) and a picture whose payload carries `tag`.
const Bytes kHeader = {0,    0,    0,    1, 0x40, 0x01, 0x0C, 0,    0,    0,   1,
                       0x42, 0x01, 0x01, 0, 0,    0,    1,    0x44, 0x01, 0xC1};
// The six fixed bytes are a start code and a two-byte NAL header of type 1 (0x02 >> 1), an
// ordinary picture. The tag fills the rest, ten bytes at the default size. A size below six would
// cut the header off.
Bytes picture(uint8_t tag, size_t size = 16) {
  Bytes unit = {0, 0, 0, 1, 0x02, 0x01};
  unit.resize(size, tag);
  return unit;
}

// Returns the queue's own verdict: false means this unit was refused.
bool push(EncodedFrameQueue& queue, const Bytes& unit, int64_t arrivalUs = 0) {
  return queue.push(unit.data(), unit.size(), arrivalUs);
}

std::vector<Bytes> drain(EncodedFrameQueue& queue) {
  // The flag must be true, since waitPop takes nothing once it is cleared. With a wait of zero the
  // loop ends at the first empty result.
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
  // The long wait makes a mistake visible: checking the flag only after waiting would hold the
  // test up for ten seconds.
  EXPECT_FALSE(queue.waitPop(stopped, 10s)) << "returns at once and leaves the frame";
  EXPECT_EQ(queue.size(), 1u);
}

TEST(EncodedFrameQueue, TheTwentyFifthFrameEmptiesTheQueueAndIsRefused) {
  EncodedFrameQueue queue(true);
  // These 24 frames fill the queue without a refusal. The next picture triggers the flush and is
  // itself dropped, so one overflow loses 25 frames.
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
    // The header and 23 pictures make 24 entries, so picture 99 finds the queue full. It is
    // refused and the 23 pictures go, but the header stays in front.
    for (uint8_t i = 0; i < 23; ++i) ASSERT_TRUE(push(queue, picture(i)));
    EXPECT_FALSE(push(queue, picture(99)));
    ASSERT_TRUE(push(queue, picture(100)));
    EXPECT_EQ(drain(queue), (std::vector<Bytes>{kHeader, picture(100)}));
  }
  {
    SCOPED_TRACE("a header arriving at a full queue is queued after the flush");
    EncodedFrameQueue queue(true);
    for (uint8_t i = 0; i < 24; ++i) ASSERT_TRUE(push(queue, picture(i)));
    // A picture would be refused at this point; a header is accepted, because later pictures
    // cannot be decoded without it.
    EXPECT_TRUE(push(queue, kHeader));
    EXPECT_EQ(drain(queue), std::vector<Bytes>{kHeader});
  }
  {
    SCOPED_TRACE("H.264 headers by their own types");
    EncodedFrameQueue queue(false);
    // H.264 keeps the type in the low five bits: 0x67 is 7 (SPS) and 0x68 is 8 (PPS), while the
    // slice's 0x41 is 1. Reading these bytes by HEVC rules would give other types, so the queue
    // must know its codec.
    const Bytes header = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0x3C};
    const Bytes slice = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
    ASSERT_TRUE(push(queue, header));
    for (int i = 0; i < 23; ++i) ASSERT_TRUE(push(queue, slice));
    EXPECT_FALSE(push(queue, slice));
    EXPECT_EQ(drain(queue), std::vector<Bytes>{header});
  }
}

// Headers with no reader: each flush keeps only the newest header of each parameter-set kind, so
// the queue stays bounded and a picture still gets in; the decoder then holds the newest sets.
TEST(EncodedFrameQueue, HeadersWithNoReaderStayBoundedAndThePictureGetsTheNewestSets) {
  // An HEVC parameter set (32 VPS, 33 SPS, 34 PPS) carrying a version, without its start code
  // (its stop bit keeps the version's zero bytes from being taken for trailing ones).
  auto set = [](unsigned type, uint32_t version) {
    // HEVC keeps the type in the bits above the lowest, so 33 becomes 0x42. The version takes
    // three bytes, high byte first: 100000 is stored as 01 86 A0.
    return Bytes{static_cast<uint8_t>(type << 1),     0x01,
                 static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 8),
                 static_cast<uint8_t>(version),       0x80};
  };
  auto unit = [](std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const Bytes& nal : nals) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
  };
  constexpr uint32_t kHeaders = 100000;
  struct Case {
    const char* name;
    std::function<Bytes(uint32_t)> header;  // the i-th header
    // The versions that must be left at the end. In turns, odd i sends a PPS and even i an SPS, so
    // the last SPS is number 100000 and the last PPS is 99999.
    uint32_t newestSps;
    uint32_t newestPps;
  };
  const Case cases[] = {
      {"SPS and PPS together",
       [&](uint32_t i) {
         return unit({set(33, i), set(34, i)});
       },
       kHeaders, kHeaders},
      {"SPS and PPS in turns", [&](uint32_t i) { return unit({set(i % 2 ? 34 : 33, i)}); }, kHeaders,
       kHeaders - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedFrameQueue queue(true);
    // The VPS is sent just this once. It has to outlive every later flush, although the newer
    // headers bring only SPS and PPS.
    ASSERT_TRUE(push(queue, unit({set(32, 0), set(33, 0), set(34, 0)})));
    for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(push(queue, picture(i)));
    size_t longest = 0;
    for (uint32_t i = 1; i <= kHeaders; ++i) {
      // Headers are never refused, not even when the queue is full.
      ASSERT_TRUE(push(queue, c.header(i))) << i;
      longest = std::max(longest, queue.size());
    }
    EXPECT_LE(longest, EncodedFrameQueue::kCapacity);
    // If the first push meets a full queue, it flushes and is refused, and the second goes in. If
    // the first is accepted, the second is not tried, so the picture is queued exactly once.
    ASSERT_TRUE(push(queue, picture(200)) || push(queue, picture(200)));  // a full queue refuses one

    // Feed the queue to what a decoder keeps of parameter sets until the picture comes.
    bridge::ParameterSets stored;
    std::vector<Bytes> units = drain(queue);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(units.back(), picture(200));
    for (const Bytes& queued : units) {
      std::vector<uint8_t> out;
      const bridge::AccessUnitScan scan = bridge::convertAccessUnit(true, queued, stored, out);
      // Comparing addresses singles out the last unit, so it must be the only one with a picture
      // in it.
      EXPECT_EQ(scan.pictureUnits > 0, &queued == &units.back()) << "no older picture survives";
      for (size_t kind = 0; kind < 3; ++kind) {
        // Later units overwrite earlier ones, so the sets left in stored depend on the order of
        // the queue.
        if (scan.changedSets[kind])
          stored[kind].assign(scan.changedSets[kind]->begin(), scan.changedSets[kind]->end());
      }
    }
    EXPECT_EQ(stored[bridge::kVps], set(32, 0));
    EXPECT_EQ(stored[bridge::kSps], set(33, c.newestSps));
    EXPECT_EQ(stored[bridge::kPps], set(34, c.newestPps));
  }
}

TEST(EncodedFrameQueue, RecycledBuffersAreReusedAndThePoolIsBounded) {
  EncodedFrameQueue queue(true);
  ASSERT_TRUE(push(queue, picture(1, 4096)));
  const std::atomic<bool> running = true;
  std::optional<EncodedFrame> frame = queue.waitPop(running, 0ms);
  ASSERT_TRUE(frame);
  // Moving a vector hands over its storage without copying, so this address still identifies the
  // buffer after recycle.
  const uint8_t* storage = frame->bytes.data();
  queue.recycle(std::move(frame->bytes));
  ASSERT_TRUE(push(queue, picture(2, 1000)));
  frame = queue.waitPop(running, 0ms);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes.data(), storage) << "a smaller frame goes into the pooled buffer";
  EXPECT_EQ(frame->bytes, picture(2, 1000));

  // Buffers given back beyond the pool's limit are dropped, which keeps memory bounded.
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
    // The tag repeats every 256 frames and the size every 300, so a pair recurs only after 19200.
    // All 2000 units therefore differ, and the order check below cannot match the wrong one.
    const Bytes unit = picture(uint8_t(i), 16 + size_t(i % 300));
    if (push(queue, unit)) accepted.push_back(unit);
    if (i % 64 == 0) std::this_thread::yield();
  }
  while (queue.size() != 0) std::this_thread::sleep_for(1ms);
  const Bytes last = picture(0xEE, 64);
  // The queue has just been emptied, so this frame cannot be refused, and no later push can flush
  // it. It must therefore be the last one taken.
  ASSERT_TRUE(push(queue, last));
  accepted.push_back(last);
  while (queue.size() != 0) std::this_thread::sleep_for(1ms);
  running = false;
  // Wakes a consumer that is still waiting, so that it sees the cleared flag without sitting out
  // its 50 ms.
  queue.wakeAll();
  consumer.join();
  // Every accepted frame is taken unless a later overflow flushed it; order is kept.
  size_t next = 0;
  // Walks both lists once and skips accepted frames that were flushed. The position never moves
  // back, so a frame out of order or taken twice runs off the end and fails.
  for (const Bytes& unit : taken) {
    while (next < accepted.size() && accepted[next] != unit) ++next;
    ASSERT_LT(next, accepted.size()) << "a frame was taken out of order or was never accepted";
    ++next;
  }
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), last);
}

}  // namespace
