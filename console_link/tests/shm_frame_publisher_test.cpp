// The library's region writer: names, opening an existing region, NV12 and BGRA layouts, slot
// choice, wakes and letting go.
#include "console_link/bridge/shm_frame_publisher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/video_region/format.h"
#include "console_link/platform/pixel_buffer.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using bridge::ShmFramePublisher;
using linkplatform::PixelBuffer;
using namespace video_region_test;

// An NV12 picture whose luma byte (x, y) is x + 3y and chroma byte (i, y) is i + 5y + 128 (mod 256).
std::unique_ptr<PixelBuffer> nv12Picture(size_t width, size_t height, size_t alignment = 64,
                                         uint32_t format = linkplatform::kPixelFormat420v) {
  // With an alignment above 1 the rows may be padded, so the loops below step by each plane's
  // bytes per row, not by its width.
  auto buffer = PixelBuffer::create(width, height, format, alignment);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x)
      buffer->baseAddressOfPlane(0)[y * buffer->bytesPerRowOfPlane(0) + x] = uint8_t(x + 3 * y);
  }
  for (size_t y = 0; y < buffer->heightOfPlane(1); ++y) {
    // The chroma plane's width counts Cb/Cr pairs, hence two bytes for each. A picture 1917 wide
    // has 959 pairs, so 1918 bytes in a row.
    for (size_t i = 0; i < buffer->widthOfPlane(1) * 2; ++i) {
      // Starting at 128 while luma starts at 0 makes swapped planes differ from the first byte,
      // and the step of 5 per row exposes a wrong stride.
      buffer->baseAddressOfPlane(1)[y * buffer->bytesPerRowOfPlane(1) + i] = uint8_t(i + 5 * y + 128);
    }
  }
  return buffer;
}

// Whether slot `slot` holds the picture in the published layout.
bool slotHoldsPicture(const RawRegion& raw, int slot, const PixelBuffer& picture) {
  // The layout is read from the region, as a reader of the frame would do. Slot geometry holds
  // width, height and stride at 0, 4 and 8; slot format holds the format, colour flags, chroma
  // offset and chroma stride at 0, 4, 8 and 12.
  const uint32_t stride = raw.u32(offset::slotGeometry(slot) + 8);
  const uint32_t uvOffset = raw.u32(offset::slotFormat(slot) + 8);
  const uint32_t uvStride = raw.u32(offset::slotFormat(slot) + 12);
  const uint8_t* base = raw.slot(slot);
  for (size_t y = 0; y < picture.height(); ++y) {
    // Each side advances by its own stride, and only the visible width is compared, so the content
    // of the padding does not matter.
    if (std::memcmp(base + y * stride, picture.baseAddressOfPlane(0) + y * picture.bytesPerRowOfPlane(0),
                    picture.width()) != 0) {
      return false;
    }
  }
  for (size_t y = 0; y < picture.heightOfPlane(1); ++y) {
    // The chroma offset counts from the start of the slot, not from the end of the luma rows.
    if (std::memcmp(base + uvOffset + y * uvStride,
                    picture.baseAddressOfPlane(1) + y * picture.bytesPerRowOfPlane(1),
                    picture.widthOfPlane(1) * 2) != 0) {
      return false;
    }
  }
  return true;
}

TEST(ShmFramePublisherNames, RefusedNamesPublishNothing) {
  // One name has a second slash, one is 32 characters long and one lacks the leading slash.
  for (const std::string& bad :
       {std::string("/tv_v/second"), "/tvp" + std::string(28, 'x'), std::string("no_slash")}) {
    SCOPED_TRACE(bad);
    // Removes a region left by an earlier run, which would otherwise make the check that none
    // exists fail.
    shm_unlink(bad.c_str());
    ScopedEnv env("CORVEL_VIDEO_SHM_PATH", bad);
    std::string reported;
    // Each report gets a newline appended, so counting newlines below counts the reports.
    ShmFramePublisher publisher([&](const std::string& message) { reported += message + "\n"; });
    auto picture = nv12Picture(16, 16);
    publisher.publishNv12(picture.get(), 3, 0);
    // The second attempt fails for the same reason and must not be reported again.
    publisher.publishNv12(picture.get(), 3, 0);
    EXPECT_LT(shm_open(bad.c_str(), O_RDONLY, 0), 0);
    EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;  // said once
  }
}

TEST(ShmFramePublisherNames, UnsetOrEmptyNamesUseTheProcessDefaults) {
  EXPECT_EQ(bridge::defaultRegionName(), "/tv_v_" + std::to_string(getpid()));
  EXPECT_EQ(bridge::defaultWakeSocketPath(), "/tmp/tv_w_" + std::to_string(getpid()) + ".sock");
  // Null stands for a variable that is not set, the other value for one that is set but empty;
  // both have to lead to the default name.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    ScopedRegionName cleanup(bridge::defaultRegionName());
    std::optional<ScopedEnv> empty;
    if (value) {
      empty.emplace("CORVEL_VIDEO_SHM_PATH", value);
    } else {
      ::unsetenv("CORVEL_VIDEO_SHM_PATH");
    }
    // A receiver at the default wake path.
    const std::string path = bridge::defaultWakeSocketPath();
    // bind fails if the path already exists, for instance after a run that was cut short.
    unlink(path.c_str());
    // Non-blocking, so a missing wake makes recv fail at once instead of hanging the test.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Bound before anything is published, because a datagram sent to a path without a socket is
    // not kept for a later receiver.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    {
      ShmFramePublisher publisher;
      auto picture = nv12Picture(16, 16);
      publisher.publishNv12(picture.get(), 3, 0);
    }
    // The publisher is already gone here: the region outlives it and stays readable under its
    // name.
    RawRegion raw(bridge::defaultRegionName());
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw.u64(offset::publishSeq), 1u);
    char byte = 0;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 0x01);
    ::close(fd);
    // Closing a Unix socket leaves its path in the file system, and the next round binds the same
    // one.
    unlink(path.c_str());
  }
}

TEST(ShmFramePublisherOpen, ExistingRegionIsReinitialisedAndContinued) {
  ScopedRegionName name;
  auto picture = nv12Picture(64, 16);
  {
    // Two frames are published and the writer goes away, so the region is left with a sequence
    // number of 2.
    ShmFramePublisher first;
    first.publishNv12(picture.get(), 3, 0);
    first.publishNv12(picture.get(), 3, 0);
  }
  RawRegion raw(name.name());
  ASSERT_TRUE(raw.ok());
  const uint32_t latest = raw.u32(offset::latestSlot);
  // raw maps the same memory that the second publisher will open, so this wrong version and the
  // marker set next are what it finds.
  raw.set<uint32_t>(offset::version, 9);
  raw.set<int32_t>(offset::writingSlot, int32_t((latest + 1) % 4));  // left by a writer that died mid-frame

  // A picture that is not published still opens the region, which resets the writer's marker.
  ShmFramePublisher second;
  uint8_t pixel[4] = {};
  // Each plane is given as address, width, height and stride. The missing chroma address makes the
  // picture unusable.
  const linkplatform::PixelBufferPlane short_[] = {{pixel, 1, 1, 4}, {nullptr, 1, 1, 2}};
  auto unusable = PixelBuffer::wrap(1, 1, linkplatform::kPixelFormat420v, short_);
  second.publishNv12(unusable.get(), 3, 0);
  // Reopening repairs the version and the marker but keeps the sequence number and the pixels, so
  // a reader can go on showing the last frame.
  EXPECT_EQ(raw.u32(offset::version), 2u);
  EXPECT_EQ(raw.at<int32_t>(offset::writingSlot), -1);
  EXPECT_EQ(raw.u64(offset::publishSeq), 2u);
  EXPECT_TRUE(slotHoldsPicture(raw, int(latest), *picture));

  second.publishNv12(picture.get(), 3, 0);
  // Counting continues from the earlier writer's 2 instead of starting again at 1, and the slot
  // carries the same number as the region.
  EXPECT_EQ(raw.u64(offset::publishSeq), 3u);
  EXPECT_EQ(raw.u64(offset::slotSeq(int(raw.u32(offset::latestSlot)))), 3u);
}

TEST(ShmFramePublisherLayout, Nv12PlanesLandAtPaddedStrides) {
  // The stride is the width rounded up to a multiple of 64, and chroma starts right after the luma
  // rows. For 1918 x 1080 the stride is 1920 and the chroma offset 1920 x 1080 = 2,073,600; a
  // width of 1 still takes 64.
  struct Case {
    size_t width, height, sourceAlignment;
    uint32_t format, colorFlags;
    uint32_t stride, uvOffset;
  } cases[] = {
      {1920, 1080, 64, linkplatform::kPixelFormat420v, 0, 1920, 2'073'600},   // one block copy per plane
      {1918, 1080, 1, linkplatform::kPixelFormat420v, 2, 1920, 2'073'600},    // rows of 1918 bytes
      {1917, 1081, 1, linkplatform::kPixelFormat420f, 3, 1920, 1920 * 1081},  // odd: 541 chroma rows of 1918
      {1, 1, 1, linkplatform::kPixelFormat420f, 1, 64, 64},
      {3840, 2160, 128, linkplatform::kPixelFormat420v, 0, 3840, 3840 * 2160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    ScopedRegionName name;
    ShmFramePublisher publisher;
    auto picture = nv12Picture(c.width, c.height, c.sourceAlignment, c.format);
    publisher.publishNv12(picture.get(), 3, c.colorFlags);
    RawRegion raw(name.name());
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw.u64(offset::publishSeq), 1u);
    const int slot = int(raw.u32(offset::latestSlot));
    EXPECT_EQ(raw.u32(offset::slotGeometry(slot)), c.width);
    EXPECT_EQ(raw.u32(offset::slotGeometry(slot) + 4), c.height);
    EXPECT_EQ(raw.u32(offset::slotGeometry(slot) + 8), c.stride);
    // Both NV12 variants, 420v and 420f, are published as format 1.
    EXPECT_EQ(raw.u32(offset::slotFormat(slot)), 1u);
    EXPECT_EQ(raw.u32(offset::slotFormat(slot) + 4), c.colorFlags);
    EXPECT_EQ(raw.u32(offset::slotFormat(slot) + 8), c.uvOffset);
    // Chroma rows use the luma stride, also for odd widths: 1918 chroma bytes for a width of 1917
    // still fit in 1920.
    EXPECT_EQ(raw.u32(offset::slotFormat(slot) + 12), c.stride);
    // The region's header repeats the geometry of the latest slot, so both copies have to agree.
    EXPECT_EQ(raw.u32(offset::latestWidth), c.width);
    EXPECT_EQ(raw.u32(offset::latestHeight), c.height);
    EXPECT_EQ(raw.u32(offset::latestBytesPerRow), c.stride);
    // The mode is the second argument of publishNv12.
    EXPECT_EQ(raw.u32(offset::sourceMode), 3u);
    // -1 means that no slot is being written, so the marker has to be cleared once the frame is
    // complete.
    EXPECT_EQ(raw.at<int32_t>(offset::writingSlot), -1);
    EXPECT_TRUE(slotHoldsPicture(raw, slot, *picture));
  }
}

TEST(ShmFramePublisherLayout, BgraPicturesArePublishedWithAZeroFormat) {
  ScopedRegionName name;
  ShmFramePublisher publisher;
  auto picture = PixelBuffer::create(100, 3, linkplatform::kPixelFormatBGRA, 1);
  // An alignment of 1 leaves the rows unpadded at 400 bytes, so the picture can be filled as one
  // run. Taken modulo 256, the rows start at 0, 144 and 32, which tells them apart.
  for (size_t i = 0; i < 100 * 3 * 4; ++i) picture->baseAddress()[i] = uint8_t(i);
  // The same call accepts BGRA. The colour flags passed here are 3, yet the slot's format fields
  // below all have to be 0.
  publisher.publishNv12(picture.get(), 3, 3);
  RawRegion raw(name.name());
  const int slot = int(raw.u32(offset::latestSlot));
  // 100 pixels of 4 bytes make 400, and the next multiple of 64 is 448.
  EXPECT_EQ(raw.u32(offset::slotGeometry(slot) + 8), 448u);
  for (uint64_t field = 0; field < 16; field += 4) EXPECT_EQ(raw.u32(offset::slotFormat(slot) + field), 0u);
  for (size_t y = 0; y < 3; ++y)
    EXPECT_EQ(std::memcmp(raw.slot(slot) + y * 448, picture->baseAddress() + y * 400, 400), 0);
}

TEST(ShmFramePublisherLayout, UnusableOrOversizedPicturesAreDroppedWithoutAWake) {
  ScopedRegionName name;
  WakeReceiver receiver;
  ShmFramePublisher publisher;
  std::vector<uint8_t> bytes(64 * 64);
  using Plane = linkplatform::PixelBufferPlane;
  // Builds pictures with freely chosen plane descriptions, so each case below can break a single
  // rule. Strides are in bytes, while chroma widths are in pairs.
  auto wrapNv12 = [&](size_t width, size_t height, Plane luma, Plane chroma) {
    const Plane planes[] = {luma, chroma};
    return PixelBuffer::wrap(width, height, linkplatform::kPixelFormat420v, planes);
  };
  uint8_t* b = bytes.data();
  std::vector<std::unique_ptr<PixelBuffer>> pictures;
  pictures.push_back(wrapNv12(5, 4, {b, 5, 4, 5}, {nullptr, 3, 2, 6}));  // no chroma plane
  pictures.push_back(wrapNv12(5, 4, {b, 5, 4, 4}, {b + 32, 3, 2, 6}));   // luma stride below width
  pictures.push_back(wrapNv12(5, 4, {b, 5, 4, 5}, {b + 32, 3, 2, 5}));   // chroma short of the even width
  pictures.push_back(wrapNv12(5, 4, {b, 5, 3, 5}, {b + 32, 3, 2, 6}));   // too few luma rows
  pictures.push_back(wrapNv12(5, 5, {b, 5, 5, 5}, {b + 32, 3, 2, 6}));   // too few chroma rows
  pictures.push_back(wrapNv12(0, 4, {b, 0, 4, 5}, {b + 32, 0, 2, 6}));   // empty
  const Plane bgra[] = {{b, 16, 4, 63}};
  pictures.push_back(
      PixelBuffer::wrap(16, 4, linkplatform::kPixelFormatBGRA, bgra));  // stride below 4 x width
  // The row of 15,364 bytes is padded to 15,424, which over 2160 rows makes 33,315,840 bytes.
  pictures.push_back(
      PixelBuffer::create(3841, 2160, linkplatform::kPixelFormatBGRA));  // stride 15,424: too large
  // 7680 x 2882 bytes of luma plus 7680 x 1441 of chroma; the width is already a multiple of 64,
  // so no padding is added.
  pictures.push_back(PixelBuffer::create(7680, 2882, linkplatform::kPixelFormat420v));  // 33,200,640 bytes
  // A null picture is dropped like the others, so callers need not check for it.
  pictures.push_back(nullptr);
  for (const auto& picture : pictures) publisher.publishNv12(picture.get(), 3, 0);

  RawRegion raw(name.name());
  ASSERT_TRUE(raw.ok());  // opened, but nothing published
  EXPECT_EQ(raw.u64(offset::publishSeq), 0u);
  // The calls passed mode 3, but it is stored only together with a published frame.
  EXPECT_EQ(raw.u32(offset::sourceMode), 0u);
  EXPECT_TRUE(receiver.drain().empty());
  for (const auto& picture : pictures) {
    if (picture) {
      EXPECT_EQ(picture->lockCount(), 0);  // every lock undone
    }
  }

  // The even-width chroma row of an odd picture is enough.
  auto odd = wrapNv12(5, 4, {b, 5, 4, 5}, {b + 32, 3, 2, 6});
  // This differs from the first refused picture only in having a chroma address, so that alone
  // caused the refusal. Its 6-byte chroma rows are the width of 5 rounded up to even.
  publisher.publishNv12(odd.get(), 3, 0);
  EXPECT_EQ(raw.u64(offset::publishSeq), 1u);
}

TEST(ShmFramePublisherSlots, FreshPinsAreAvoidedAndStaleOnesIgnored) {
  // With slot 2 as the latest, the writer tries 3, then 0, then 1. Fresh pins on 3 and 0 leave 1;
  // pins that are 250 ms old or carry no time are ignored, which gives 3. If all three are freshly
  // pinned, it takes 3 anyway rather than drop the frame.
  struct Case {
    uint32_t pins;
    int64_t age;  // < 0: time stamp 0
    uint32_t expected;
  } cases[] = {
      {(1u << 3) | 1u, 100, 1},
      {(1u << 3) | 1u, 250, 3},
      {(1u << 3) | 1u, -1, 3},
      {(1u << 3) | 1u | 2u, 0, 3},  // all three candidates pinned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pins " << c.pins << " age " << c.age);
    ScopedRegionName name;
    ShmFramePublisher publisher;
    auto picture = nv12Picture(32, 8);
    // The first frame creates and initialises the region, so the reader's fields can be set
    // afterwards without being reset.
    publisher.publishNv12(picture.get(), 3, 0);
    RawRegion raw(name.name());
    // Fixes the starting point, so the expected slots do not depend on where the first frame went.
    raw.set<uint32_t>(offset::latestSlot, 2);
    raw.set<uint32_t>(offset::readerPinMask, c.pins);
    raw.set<int64_t>(offset::pinMaskTimeMs, c.age < 0 ? 0 : video_region::wallClockMs() - c.age);
    publisher.publishNv12(picture.get(), 3, 0);
    EXPECT_EQ(raw.u32(offset::latestSlot), c.expected);
    EXPECT_EQ(raw.u32(offset::readerPinMask), c.pins);  // the reader's fields are never written
  }
}

TEST(ShmFramePublisherWake, OneByteOfOnePerFrameUnlessThePathIsTooLong) {
  {
    ScopedRegionName name;
    // Created before the first frame, so that no wake is missed.
    WakeReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    ShmFramePublisher publisher;
    auto picture = nv12Picture(32, 8);
    for (int i = 0; i < 4; ++i) publisher.publishNv12(picture.get(), 3, 0);
    // Four separate one-byte messages: wakes are not merged even when nobody has read the earlier
    // ones.
    EXPECT_EQ(receiver.drain(), (std::vector<std::string>(4, "\x01")));
  }
  {
    ScopedRegionName name;
    ScopedEnv wake("CORVEL_VIDEO_WAKE_SOCK", "/tmp/" + std::string(99, 'w'));  // 104 bytes
    ShmFramePublisher publisher;
    auto picture = nv12Picture(32, 8);
    publisher.publishNv12(picture.get(), 3, 0);
    RawRegion raw(name.name());
    EXPECT_EQ(raw.u64(offset::publishSeq), 1u);  // published, just not announced
  }
}

TEST(ShmFramePublisherClose, ResetsOnlyItsOwnModeAndWakesOnlyThen) {
  // Closing resets the mode only if the region still holds the mode being closed. With 3 in the
  // region, closing 3 gives 0 and one wake; closing 3 while it holds 1, or closing 0 while it
  // holds 3, changes nothing and wakes nobody.
  struct Case {
    uint32_t regionMode, closeMode, after;
    size_t wakes;
  } cases[] = {{3, 3, 0, 1}, {1, 3, 1, 0}, {3, 0, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "region " << c.regionMode << " close " << c.closeMode);
    ScopedRegionName name;
    WakeReceiver receiver;
    ShmFramePublisher publisher;
    auto picture = nv12Picture(32, 8);
    publisher.publishNv12(picture.get(), 3, 0);
    // Discards the wake of the frame just published, so the count below covers the close alone.
    receiver.drain();
    RawRegion raw(name.name());
    // Stands in for another source having taken over the region in the meantime.
    raw.set<uint32_t>(offset::sourceMode, c.regionMode);
    publisher.close(c.closeMode);
    EXPECT_EQ(raw.u32(offset::sourceMode), c.after);
    EXPECT_EQ(receiver.drain().size(), c.wakes);
    EXPECT_EQ(raw.u64(offset::publishSeq), 1u);
    // Closed, not finished: the next frame opens the region and the socket again.
    publisher.publishNv12(picture.get(), 3, 0);
    EXPECT_EQ(raw.u64(offset::publishSeq), 2u);
    EXPECT_EQ(receiver.drain().size(), 1u);
  }
}

TEST(ShmFramePublisherConcurrency, DecoderThreadsPublishingAtOnceLoseNoFrame) {
  ScopedRegionName name;
  ShmFramePublisher publisher;
  constexpr int kThreads = 4, kFrames = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&publisher] {
      // Each thread has its own picture, so the publisher and its region are all that the threads
      // share.
      auto picture = nv12Picture(320, 180);
      for (int i = 0; i < kFrames; ++i) publisher.publishNv12(picture.get(), 3, 0);
    });
  }
  // All writers have to be finished before the counters are read, or the totals could still
  // change.
  for (std::thread& thread : threads) thread.join();
  RawRegion raw(name.name());
  // 4 threads with 50 frames each make 200. Two unsynchronised increments could overwrite each
  // other and leave a smaller number.
  EXPECT_EQ(raw.u64(offset::publishSeq), uint64_t(kThreads * kFrames));
  // The latest slot has to carry number 200 as well, so the slot index and the sequence number
  // come from the same final frame.
  EXPECT_EQ(raw.u64(offset::slotSeq(int(raw.u32(offset::latestSlot)))), uint64_t(kThreads * kFrames));
}

}  // namespace
