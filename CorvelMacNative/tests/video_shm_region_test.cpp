// The region's opening rules, the writer side of the camera stream and the wake datagram.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "common/video_region/mapping.h"
#include "common/video_region/region.h"
#include "common/video_region/writer.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using video_region::BgraPixels;
using video_region::CorvelVideoShmRegion;
using namespace video_region_test;

bool objectExists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

int64_t objectSize(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  struct stat info {};
  const int64_t size = fd >= 0 && fstat(fd, &info) == 0 ? info.st_size : -1;
  if (fd >= 0) ::close(fd);
  return size;
}

// Creates the object the way a foreign process might, before the code under test opens it.
void precreate(const std::string& name, mode_t mode, off_t size) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, mode), 0);
  if (size > 0) {
    ASSERT_EQ(ftruncate(fd, size), 0);
  }
  ::close(fd);
}

// A BGRA image whose pixel (x, y) is (x, y, seed, 0xFF) modulo 256, with `stride` bytes per row.
struct TestImage {
  int64_t width, height, stride;
  std::vector<uint8_t> bytes;
  TestImage(int64_t w, int64_t h, int64_t s, uint8_t seed = 7)
      : width(w), height(h), stride(s), bytes(size_t(s * h)) {
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        uint8_t* p = &bytes[size_t(y * s + x * 4)];
        p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = seed, p[3] = 0xFF;
      }
    }
  }
  BgraPixels pixels() const { return {bytes.data(), width, height, stride}; }
  // True when the slot holds this image at the given destination stride.
  bool matches(const uint8_t* slot, int64_t slotStride) const {
    for (int64_t y = 0; y < height; ++y) {
      if (std::memcmp(slot + y * slotStride, &bytes[size_t(y * stride)], size_t(width * 4)) != 0)
        return false;
    }
    return true;
  }
};

// A region name of exactly `length` bytes that no other process uses: shared memory names are
// machine-wide, and other runs of this test may be under way at the same time.
std::string nameOfLength(size_t length, char fill) {
  std::string name = "/tvn_" + std::to_string(::getpid()) + "_";
  name.resize(length, fill);
  return name;
}

TEST(VideoShmRegionNames, OnlyAcceptedNamesAreMappedAndRefusalsAreSilent) {
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {nameOfLength(31, 'a'), true},
      {nameOfLength(32, 'b'), false},
      {"tvn_no_slash", false},
      {"/tvn/second", false},
      {"", false},  // empty counts as unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shm_unlink(c.name.c_str());
    ScopedEnv env("CORVEL_VIDEO_SHM_PATH", c.name);
    {
      CorvelVideoShmRegion region;
      TestImage image(4, 4, 16);
      testing::internal::CaptureStderr();
      region.publishBgra(image.pixels(), 1);
      EXPECT_EQ(region.mapIfNeeded() != nullptr, c.accepted);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a refused name is silent
    }
    if (c.accepted) {
      RawRegion raw(c.name);
      ASSERT_TRUE(raw.ok());
      EXPECT_EQ(raw.u64(offset::publishSeq), 1u);
      shm_unlink(c.name.c_str());
    }
  }
}

TEST(VideoShmRegionNames, WithoutTheVariableNothingIsMappedOrPublished) {
  ::unsetenv("CORVEL_VIDEO_SHM_PATH");
  CorvelVideoShmRegion region;
  TestImage image(4, 4, 16);
  region.publishBgra(image.pixels(), 1);
  EXPECT_EQ(region.mapIfNeeded(), nullptr);
  EXPECT_EQ(region.pinLatestFrame(0, false, false), std::nullopt);
}

TEST(VideoShmRegionOpen, NewObjectIsCreatedPrivateSizedAndMarked) {
  ScopedRegionName name;
  CorvelVideoShmRegion region;
  ASSERT_NE(region.mapIfNeeded(), nullptr);

  const int fd = shm_open(name.name().c_str(), O_RDONLY, 0);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  ::close(fd);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(uint64_t(info.st_size), kRegionBytes);
  // Reserved, not sparse: a full tmpfs fails at opening instead of on first touch.
  EXPECT_GE(uint64_t(info.st_blocks) * 512, kRegionBytes);

  RawRegion raw(name.name());
  ASSERT_TRUE(raw.ok());
  const uint8_t magic[] = {0x4D, 0x56, 0x56, 0x54};
  EXPECT_EQ(std::memcmp(raw.base(), magic, 4), 0);
  EXPECT_EQ(raw.u32(offset::version), 2u);
  EXPECT_EQ(raw.at<int32_t>(offset::writingSlot), -1);
  EXPECT_EQ(raw.u64(offset::publishSeq), 0u);
  EXPECT_EQ(raw.u32(offset::sourceMode), 0u);
}

TEST(VideoShmRegionOpen, ExistingObjectsAreEnlargedOrUsedUnchanged) {
  struct Case {
    off_t size;
    int64_t expected;
  } cases[] = {{4096, int64_t(kRegionBytes)}, {off_t(kRegionBytes + 8192), int64_t(kRegionBytes + 8192)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ScopedRegionName name;
    precreate(name.name(), 0600, c.size);
    CorvelVideoShmRegion region;
    ASSERT_NE(region.mapIfNeeded(), nullptr);
    EXPECT_EQ(objectSize(name.name()), c.expected);
  }
}

TEST(VideoShmRegionOpen, ObjectWithWrongModeOrOwnerIsRefusedWithOneClearError) {
  {
    ScopedRegionName name;
    precreate(name.name(), 0666, 0);
    CorvelVideoShmRegion region;
    testing::internal::CaptureStderr();
    EXPECT_EQ(region.mapIfNeeded(), nullptr);
    EXPECT_EQ(region.mapIfNeeded(), nullptr);  // retried, but not reported again
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find(name.name()), std::string::npos) << error;
    EXPECT_NE(error.find("mode 0666"), std::string::npos) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_EQ(objectSize(name.name()), 0);  // neither sized nor written
  }
  {
    ScopedRegionName name;
    precreate(name.name(), 0600, 0);
    const int fd = shm_open(name.name().c_str(), O_RDWR, 0);
    const bool chowned = fchown(fd, geteuid() + 4242, getegid()) == 0;
    ::close(fd);
    if (!chowned) GTEST_SKIP() << "changing the owner needs privileges";
    CorvelVideoShmRegion region;
    testing::internal::CaptureStderr();
    EXPECT_EQ(region.mapIfNeeded(), nullptr);
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("uid " + std::to_string(geteuid() + 4242)), std::string::npos) << error;
  }
}

TEST(VideoShmRegionOpen, SecondOpenerKeepsFramesAndSequence) {
  ScopedRegionName name;
  TestImage image(64, 8, 256);
  CorvelVideoShmRegion writer;
  writer.publishBgra(image.pixels(), 1);
  writer.publishBgra(image.pixels(), 1);
  RawRegion raw(name.name());
  ASSERT_TRUE(raw.ok());
  const uint32_t latest = raw.u32(offset::latestSlot);
  raw.set<uint32_t>(offset::version, 7);
  raw.set<int32_t>(offset::writingSlot, 0);  // as if a writer were filling slot 0

  CorvelVideoShmRegion reader;
  ASSERT_NE(reader.mapIfNeeded(), nullptr);
  EXPECT_EQ(raw.u32(offset::version), 2u);
  EXPECT_EQ(raw.u64(offset::publishSeq), 2u);
  EXPECT_EQ(raw.u32(offset::latestSlot), latest);
  EXPECT_EQ(raw.u32(offset::sourceMode), 1u);
  EXPECT_EQ(raw.at<int32_t>(offset::writingSlot), 0);  // a reader leaves the writer's marker alone
  EXPECT_TRUE(image.matches(raw.slot(int(latest)), 256));
}

TEST(VideoShmRegionWriter, StridesArePaddedAndOversizedFramesDropped) {
  struct Case {
    int64_t width, height, sourceStride;
    bool published;
    uint32_t stride;
  } cases[] = {
      {3840, 2160, 15360, true, 15360},  // fills a slot exactly, one block copy
      {3841, 2160, 15364, false, 0},     // needs stride 15,424: too large
      {100, 3, 400, true, 448},          // row by row into the padded stride
      {100, 3, 512, true, 448},          // a wider source stride
      {1, 1, 4, true, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " source stride " << c.sourceStride);
    ScopedRegionName name;
    CorvelVideoShmRegion region;
    ASSERT_NE(region.mapIfNeeded(), nullptr);
    RawRegion raw(name.name());
    TestImage image(c.width, c.height, c.sourceStride);
    region.publishBgra(image.pixels(), 1);
    if (!c.published) {
      EXPECT_EQ(raw.u64(offset::publishSeq), 0u);
      EXPECT_EQ(raw.u32(offset::sourceMode), 0u);
      EXPECT_EQ(raw.at<int32_t>(offset::writingSlot), -1);
      continue;
    }
    const int slot = int(raw.u32(offset::latestSlot));
    EXPECT_EQ(slot, 1);  // a fresh region's latest slot is 0, never written into
    EXPECT_EQ(raw.u32(offset::slotGeometry(slot)), uint32_t(c.width));
    EXPECT_EQ(raw.u32(offset::slotGeometry(slot) + 4), uint32_t(c.height));
    EXPECT_EQ(raw.u32(offset::slotGeometry(slot) + 8), c.stride);
    EXPECT_EQ(raw.u32(offset::latestBytesPerRow), c.stride);
    EXPECT_TRUE(image.matches(raw.slot(slot), c.stride));
  }
}

// `size` bytes that end right before an inaccessible page, so reading one byte too far faults.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    pages_ = (size + page - 1) / page * page + page;
    void* mapping = mmap(nullptr, pages_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    mapping_ = static_cast<uint8_t*>(mapping);
    mprotect(mapping_ + pages_ - page, page, PROT_NONE);
    data_ = mapping_ + pages_ - page - size;
  }
  ~GuardedBytes() {
    if (mapping_) munmap(mapping_, pages_);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* mapping_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t pages_ = 0;
};

// A source whose stride equals the padded one is copied in one block, but its last row may end
// after the row's pixels: nothing past them is read.
TEST(VideoShmRegionWriter, SourceIsNotReadPastItsLastRowsPixels) {
  ScopedRegionName name;
  CorvelVideoShmRegion region;
  uint8_t* base = region.mapIfNeeded();
  ASSERT_NE(base, nullptr);
  RawRegion raw(name.name());

  // BGRA, 10 x 3 at a source stride of 64: the last row holds 40 bytes.
  GuardedBytes bgra(2 * 64 + 40);
  ASSERT_NE(bgra.data(), nullptr);
  for (size_t i = 0; i < 2 * 64 + 40; ++i) bgra.data()[i] = uint8_t(i * 7);
  region.publishBgra({bgra.data(), 10, 3, 64}, 1);
  ASSERT_EQ(raw.u64(offset::publishSeq), 1u);
  const uint8_t* slot = raw.slot(int(raw.u32(offset::latestSlot)));
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(std::memcmp(slot + row * 64, bgra.data() + row * 64, 40), 0) << row;

  // NV12, 10 x 3 at strides of 64: the last luma row holds 10 bytes, the last chroma row 10.
  GuardedBytes luma(2 * 64 + 10), chroma(64 + 10);
  ASSERT_NE(luma.data(), nullptr);
  ASSERT_NE(chroma.data(), nullptr);
  std::memset(luma.data(), 0x31, 2 * 64 + 10);
  std::memset(chroma.data(), 0x82, 64 + 10);
  video_region::SourceFrame nv12;
  nv12.pixelFormat = video_region::kPixelFormatNv12;
  nv12.width = 10;
  nv12.height = 3;
  nv12.image = {luma.data(), 64};
  nv12.chroma = {chroma.data(), 64};
  ASSERT_TRUE(video_region::publishFrame(base, nv12, 3, video_region::wallClockMs()));
  const int nv12Slot = int(raw.u32(offset::latestSlot));
  const uint8_t* planes = raw.slot(nv12Slot);
  EXPECT_EQ(planes[2 * 64 + 9], 0x31);
  EXPECT_EQ(planes[raw.u32(offset::slotFormat(nv12Slot) + 8) + 64 + 9], 0x82);
}

TEST(VideoShmRegionWriter, RefusesEmptyAndShortStrideFrames) {
  ScopedRegionName name;
  CorvelVideoShmRegion region;
  ASSERT_NE(region.mapIfNeeded(), nullptr);
  RawRegion raw(name.name());
  std::vector<uint8_t> bytes(4096);
  const BgraPixels bad[] = {
      {bytes.data(), 0, 4, 64}, {bytes.data(), 4, 0, 64},  {bytes.data(), 16, 4, 63},
      {nullptr, 4, 4, 64},      {bytes.data(), 4, 4, -16}, {bytes.data(), INT64_MAX / 2, 1, INT64_MAX},
  };
  for (const BgraPixels& pixels : bad) region.publishBgra(pixels, 1);
  EXPECT_EQ(raw.u64(offset::publishSeq), 0u);
  EXPECT_EQ(raw.u32(offset::sourceMode), 0u);
}

TEST(VideoShmRegionWriter, PublishWritesTheWholeRecordAndContinuesTheSequence) {
  ScopedRegionName name;
  CorvelVideoShmRegion region;
  ASSERT_NE(region.mapIfNeeded(), nullptr);
  RawRegion raw(name.name());
  raw.set<uint64_t>(offset::publishSeq, 41);  // left by an earlier writer
  for (int i = 0; i < 4; ++i) raw.set<uint32_t>(offset::slotFormat(i) + 8, 0xDEAD);  // stale NV12 offsets
  raw.set<uint32_t>(offset::requestedSharpness, 2);

  TestImage image(10, 2, 40);
  std::vector<int> slots;
  for (int frame = 0; frame < 6; ++frame) {
    const int64_t before = video_region::wallClockMs();
    region.publishBgra(image.pixels(), 1);
    const int64_t after = video_region::wallClockMs();
    const int slot = int(raw.u32(offset::latestSlot));
    if (!slots.empty()) {
      EXPECT_NE(slot, slots.back());  // never the previous frame's slot
    }
    slots.push_back(slot);
    EXPECT_EQ(raw.u64(offset::publishSeq), 42u + frame);
    EXPECT_EQ(raw.u64(offset::slotSeq(slot)), 42u + frame);
    for (uint64_t field = 0; field < 16; field += 4) EXPECT_EQ(raw.u32(offset::slotFormat(slot) + field), 0u);
    EXPECT_EQ(raw.u32(offset::latestWidth), 10u);
    EXPECT_EQ(raw.u32(offset::latestHeight), 2u);
    EXPECT_EQ(raw.u32(offset::latestBytesPerRow), 64u);
    EXPECT_GE(raw.i64(offset::publishTimeMs), before);
    EXPECT_LE(raw.i64(offset::publishTimeMs), after);
    EXPECT_EQ(raw.u32(offset::sourceMode), 1u);
    EXPECT_EQ(raw.at<int32_t>(offset::writingSlot), -1);
  }
  EXPECT_EQ(raw.u32(offset::requestedSharpness), 2u);  // the reader's field is never written
  EXPECT_EQ(raw.u32(offset::readerPinMask), 0u);
}

TEST(VideoShmRegionWriter, ChooseWriteSlotHonoursOnlyFreshPins) {
  const int64_t now = 1'700'000'000'000;
  struct Case {
    uint32_t latest, pins;
    int64_t pinTime;
    int expected;
  } cases[] = {
      {2, 1u << 3, now - 50, 0},
      {2, (1u << 3) | 1u | 2u, now - 50, 3},  // all three candidates pinned
      {2, 1u << 3, now - 250, 3},             // stale pins protect nothing
      {2, 1u << 3, 0, 3},                     // never written or cleared
      {2, (1u << 3) | 1u, now - 100, 1},
      {2, 1u << 3, now - 200, 0},  // 200 ms old still counts
      {2, 1u << 3, now - 201, 3},
      {2, 1u << 3, now + 30, 0},  // a reader clock slightly ahead
      {3, 1u << 0, now, 1},       // wraps around
      {6, 0, 0, 3},               // only the low bits of a bad latest slot matter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "latest " << c.latest << " pins " << c.pins << " at "
                                    << c.pinTime - now);
    video_region::VideoShmHeader header{};
    header.latestSlot = c.latest;
    header.readerPinMask = c.pins;
    header.pinMaskTimeMs = c.pinTime;
    EXPECT_EQ(video_region::chooseWriteSlot(header, now), c.expected);
  }
}

TEST(VideoShmRegionWriter, PublishAvoidsFreshlyPinnedSlots) {
  ScopedRegionName name;
  CorvelVideoShmRegion region;
  ASSERT_NE(region.mapIfNeeded(), nullptr);
  RawRegion raw(name.name());
  raw.set<uint32_t>(offset::latestSlot, 2);
  raw.set<uint32_t>(offset::readerPinMask, (1u << 3) | 1u);
  raw.set<int64_t>(offset::pinMaskTimeMs, video_region::wallClockMs());
  TestImage image(8, 8, 32);
  region.publishBgra(image.pixels(), 1);
  EXPECT_EQ(raw.u32(offset::latestSlot), 1u);
}

// The reader's side of the race between the writer's two looks at the pins: the header page is
// made read-only, so the writer's first store to the header (marking the slot it chose, which
// comes between its first look and its second) stops here. The reader then pins that very slot,
// fresh, and lets the store go on.
struct PinBetweenTheWritersReads {
  static inline uint8_t* header = nullptr;
  static inline std::size_t pageSize = 0;
  static inline uint32_t pins = 0;
  static inline int64_t pinTimeMs = 0;
  static inline int stops = 0;
  static inline struct sigaction previous {};

  static void onFault(int signal, siginfo_t* info, void* context) {
    auto* address = static_cast<uint8_t*>(info->si_addr);
    if (header == nullptr || address < header || address >= header + pageSize) {
      // Not this test's trap: let the previous handler have it.
      ::sigaction(SIGSEGV, &previous, nullptr);
      (void)signal, (void)context;
      return;
    }
    ::mprotect(header, pageSize, PROT_READ | PROT_WRITE);
    auto* fields = video_region::headerAt(header);
    __atomic_store_n(&fields->readerPinMask, pins, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fields->pinMaskTimeMs, pinTimeMs, __ATOMIC_SEQ_CST);
    ++stops;
  }
};

TEST(VideoShmRegionWriter, APinPlacedBetweenTheWritersTwoReadsMovesItToAnotherSlot) {
  ScopedRegionName name;
  const video_region::MapResult mapped =
      video_region::mapVideoShmRegion(name.name(), video_region::MapRole::Writer);
  ASSERT_NE(mapped.base, nullptr) << mapped.error;
  uint8_t* base = mapped.base;
  video_region::VideoShmHeader& header = *video_region::headerAt(base);
  const int64_t now = video_region::wallClockMs();
  header.latestSlot = 2;
  header.readerPinMask = 1u << 2;  // the reader shows the latest slot
  header.pinMaskTimeMs = now;
  ASSERT_EQ(video_region::chooseWriteSlot(header, now), 3);

  using Trap = PinBetweenTheWritersReads;
  Trap::header = base;
  Trap::pageSize = std::size_t(::sysconf(_SC_PAGESIZE));
  Trap::pins = (1u << 2) | (1u << 3);  // and now the writer's choice as well
  Trap::pinTimeMs = now;
  Trap::stops = 0;
  struct sigaction trap {};
  trap.sa_sigaction = &Trap::onFault;
  trap.sa_flags = SA_SIGINFO;
  sigemptyset(&trap.sa_mask);
  ASSERT_EQ(::sigaction(SIGSEGV, &trap, &Trap::previous), 0);
  ASSERT_EQ(::mprotect(base, Trap::pageSize, PROT_READ), 0);

  TestImage image(8, 8, 32);
  video_region::SourceFrame frame;
  frame.width = 8;
  frame.height = 8;
  frame.image = {image.bytes.data(), 32};
  const bool published = video_region::publishFrame(base, frame, 1, now);

  ::mprotect(base, Trap::pageSize, PROT_READ | PROT_WRITE);
  ::sigaction(SIGSEGV, &Trap::previous, nullptr);
  Trap::header = nullptr;
  EXPECT_TRUE(published);
  EXPECT_EQ(Trap::stops, 1);
  EXPECT_EQ(header.latestSlot, 0u) << "the first slot neither shown nor pinned";
  EXPECT_EQ(header.slotSeq[3], 0u) << "the pinned slot was not written";
  EXPECT_EQ(header.writingSlot, -1);
  EXPECT_TRUE(image.matches(video_region::slotAt(base, 0), 64));
  video_region::unmapVideoShmRegion(base);
}

TEST(VideoShmRegionWake, OneDatagramPerFrameAndOnStop) {
  ScopedRegionName name;
  WakeReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  CorvelVideoShmRegion region;
  TestImage image(8, 8, 32);
  for (int i = 0; i < 3; ++i) region.publishBgra(image.pixels(), 1);
  EXPECT_EQ(receiver.drain(), (std::vector<std::string>(3, "\x01")));

  TestImage tooLarge(3841, 2160, 3841 * 4);
  region.publishBgra(tooLarge.pixels(), 1);
  EXPECT_TRUE(receiver.drain().empty());

  region.close(1);
  EXPECT_EQ(receiver.drain(), (std::vector<std::string>(1, "\x01")));
  RawRegion raw(name.name());
  EXPECT_EQ(raw.u32(offset::sourceMode), 0u);
}

TEST(VideoShmRegionWake, PathLengthLimitIsThe103BytesOfASocketAddress) {
  for (size_t length : {size_t(103), size_t(104)}) {
    SCOPED_TRACE(length);
    const test_support::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    ASSERT_LT(folder.path().size() + 1, length);
    const std::string path = folder.file(std::string(length - folder.path().size() - 1, 'w'));
    ASSERT_EQ(path.size(), length);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    {
      ScopedEnv wake("CORVEL_VIDEO_WAKE_SOCK", path);
      EXPECT_EQ(video_region::videoWakeSocketPath().has_value(), length <= 103);
      ScopedRegionName name;
      CorvelVideoShmRegion region;
      TestImage image(8, 8, 32);
      region.publishBgra(image.pixels(), 1);
      char byte = 0;
      EXPECT_EQ(recv(fd, &byte, 1, 0) == 1, length <= 103);
      RawRegion raw(name.name());
      EXPECT_EQ(raw.u64(offset::publishSeq), 1u);  // published either way
    }
    ::close(fd);
  }
}

TEST(VideoShmRegionClose, ResetsOnlyItsOwnSourceMode) {
  ScopedRegionName name;
  WakeReceiver receiver;
  CorvelVideoShmRegion region;
  TestImage image(8, 8, 32);
  region.publishBgra(image.pixels(), 1);
  receiver.drain();
  RawRegion raw(name.name());
  raw.set<uint32_t>(offset::sourceMode, 3);  // the console writer took over

  region.close(1);
  EXPECT_EQ(raw.u32(offset::sourceMode), 3u);
  EXPECT_TRUE(receiver.drain().empty());

  // Closing unmaps; the next use maps again and finds the frames in place.
  ASSERT_NE(region.mapIfNeeded(), nullptr);
  region.close(0);
  EXPECT_EQ(raw.u32(offset::sourceMode), 3u);
  EXPECT_EQ(raw.u64(offset::publishSeq), 1u);
  EXPECT_TRUE(objectExists(name.name()));  // nothing unlinked
}

TEST(VideoShmRegionRemove, RemovesTheRegionAndOnlyASocketAtTheWakePath) {
  {
    ScopedRegionName name;
    WakeReceiver receiver;
    CorvelVideoShmRegion region;
    ASSERT_NE(region.mapIfNeeded(), nullptr);
    video_region::removeVideoShmObjects();
    EXPECT_FALSE(objectExists(name.name()));
    EXPECT_NE(access(receiver.path().c_str(), F_OK), 0);
    EXPECT_NE(region.mapIfNeeded(), nullptr);  // the existing mapping stays usable
  }
  const test_support::TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string file = folder.file("not-a-socket");
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  {
    ScopedEnv wake("CORVEL_VIDEO_WAKE_SOCK", file);
    video_region::removeVideoShmObjects();
  }
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
}

}  // namespace
