// A writer process publishing as fast as it can against a reader process that pins frames on one
// thread and checks and releases them on another, for about two seconds. Every row of every frame
// carries the frame's sequence number, so a frame changed while pinned shows as a mixed frame.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/video_region/region.h"
#include "common/video_region/writer.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using video_region::AcquiredVideoFrame;
using video_region::CorvelVideoShmRegion;
using Clock = std::chrono::steady_clock;

// Runs at least this long, and longer (up to kMaxRunTime) until enough frames were checked, so a
// heavily loaded machine still gives the test something to look at.
constexpr auto kRunTime = std::chrono::seconds(2);
constexpr auto kMaxRunTime = std::chrono::seconds(10);
constexpr uint64_t kEnoughFrames = 20;
// The writer honours a reader's pins for 200 ms after the reader's last pin change. A frame held
// for less than this was protected for its whole check; one held longer (a starved checker on a
// loaded machine) may legitimately have been overwritten and proves nothing either way.
constexpr auto kPinSurelyFresh = std::chrono::milliseconds(180);

struct PinnedFrame {
  video_region::PinnedVideoFrame frame;
  Clock::time_point pinnedAt;
};

void fillWithSeq(std::vector<uint64_t>& words, uint64_t seq) { std::fill(words.begin(), words.end(), seq); }

// Alternates BGRA frames (through the camera writer) and NV12 frames (through the shared writer
// code the console library uses), of two sizes, until the time is up.
// Runs until the reader closes its end of `stop`.
int runWriter(int stop) {
  CorvelVideoShmRegion region;
  uint8_t* base = region.mapIfNeeded();
  if (!base) return 2;
  video_region::VideoShmHeader& header = *video_region::headerAt(base);
  std::vector<uint64_t> bgra(640 * 360 / 2);     // 640 x 360 x 4 bytes
  std::vector<uint64_t> luma(1280 * 720 / 8);    // 1280 x 720
  std::vector<uint64_t> chroma(1280 * 360 / 8);  // 360 rows of 640 Cb/Cr pairs
  for (uint64_t frame = 0;; ++frame) {
    pollfd stopped{stop, POLLIN, 0};
    if (poll(&stopped, 1, 0) != 0) break;
    const uint64_t seq = video_region::load(header.publishSeq) + 1;  // the only writer
    if (frame % 2 == 0) {
      fillWithSeq(bgra, seq);
      region.publishBgra({reinterpret_cast<const uint8_t*>(bgra.data()), 640, 360, 640 * 4}, 1);
    } else {
      fillWithSeq(luma, seq);
      fillWithSeq(chroma, seq);
      video_region::SourceFrame nv12;
      nv12.pixelFormat = video_region::kPixelFormatNv12;
      nv12.width = 1280;
      nv12.height = 720;
      nv12.image = {reinterpret_cast<const uint8_t*>(luma.data()), 1280};
      nv12.chroma = {reinterpret_cast<const uint8_t*>(chroma.data()), 1280};
      if (!video_region::publishFrame(base, nv12, 3, video_region::wallClockMs())) return 3;
    }
  }
  return 0;
}

// Whether every row of the pinned frame holds only the frame's sequence number.
bool rowsCarrySeq(const AcquiredVideoFrame& frame) {
  auto rowsMatch = [&](int64_t offset, int64_t rows, int64_t stride, int64_t rowBytes) {
    for (int64_t row = 0; row < rows; ++row) {
      const uint8_t* bytes = frame.slotAddress + offset + row * stride;
      for (int64_t at = 0; at + 8 <= rowBytes; at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        if (word != frame.seq) return false;
      }
    }
    return true;
  };
  if (frame.pixelFormat == video_region::kPixelFormatNv12) {
    return frame.width == 1280 && rowsMatch(0, frame.height, frame.bytesPerRow, frame.width) &&
           rowsMatch(frame.uvOffset, (frame.height + 1) / 2, frame.uvStride, frame.width);
  }
  return frame.width == 640 && rowsMatch(0, frame.height, frame.bytesPerRow, frame.width * 4);
}

TEST(VideoShmStress, ReaderNeverSeesAMixedFrameWhilePinned) {
  video_region_test::ScopedRegionName name;
  {
    CorvelVideoShmRegion creator;  // create it before the two processes race to
    ASSERT_NE(creator.mapIfNeeded(), nullptr);
  }
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const Clock::time_point start = Clock::now();
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(stop[1]);
    _exit(runWriter(stop[0]));
  }
  close(stop[0]);

  CorvelVideoShmRegion reader;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<PinnedFrame> pinned;  // handed from the pinning thread to the checker
  int held = 0;                    // pins not yet released
  bool done = false;
  uint64_t checked = 0, mixed = 0, outOfOrder = 0, heldTooLong = 0;

  std::thread checker([&] {
    uint64_t lastSeq = 0;
    for (;;) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return done || !pinned.empty(); });
      if (pinned.empty()) return;
      PinnedFrame entry = std::move(pinned.front());
      pinned.pop_front();
      lock.unlock();
      const AcquiredVideoFrame& frame = *entry.frame;
      const bool intact = rowsCarrySeq(frame);
      const bool fresh = Clock::now() - entry.pinnedAt < kPinSurelyFresh;
      if (frame.seq < lastSeq) ++outOfOrder;
      lastSeq = frame.seq;
      entry.frame.release();
      lock.lock();
      held -= 1;
      if (fresh) {
        checked += 1;
        mixed += intact ? 0 : 1;
      } else {
        heldTooLong += 1;
      }
      changed.notify_all();
    }
  });

  uint64_t lastSeq = 0;
  auto keepGoing = [&] {
    const auto elapsed = Clock::now() - start;
    if (elapsed < kRunTime) return true;
    std::lock_guard lock(mutex);
    return checked < kEnoughFrames && elapsed < kMaxRunTime;
  };
  for (uint64_t attempt = 0; keepGoing(); ++attempt) {
    {
      std::unique_lock lock(mutex);
      // Two pins at most, as the player holds: with the latest slot the writer keeps a free one.
      changed.wait(lock, [&] { return held < 2; });
    }
    const Clock::time_point pinnedAt = Clock::now();
    std::optional<video_region::PinnedVideoFrame> frame =
        reader.pinLatestFrame(lastSeq, false, attempt % 3 == 0);
    if (!frame) continue;
    lastSeq = (*frame)->seq;
    std::lock_guard lock(mutex);
    held += 1;
    pinned.push_back({std::move(*frame), pinnedAt});
    changed.notify_all();
  }
  {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
  checker.join();
  close(stop[1]);

  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  EXPECT_EQ(mixed, 0u) << "of " << checked << " frames (" << heldTooLong << " held too long to count)";
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_GT(checked, 0u);  // thousands when idle; a heavily loaded machine checks only a few
  EXPECT_GT(reader.readStatus().publishSeq, checked);
  EXPECT_EQ(video_region_test::RawRegion(name.name()).u32(video_region_test::offset::readerPinMask), 0u);
}

}  // namespace
