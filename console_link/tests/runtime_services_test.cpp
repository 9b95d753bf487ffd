// Library start, random bytes, the monotonic clock, aligned allocation and the non-blocking switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "console_link/core/base/aligned_alloc.h"
#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/base/random_bytes.h"
#include "console_link/core/base/socket_nonblock.h"
#include "console_link/core/session/lib_init.h"

namespace {

using core::ErrorCode;

// Only the returned code is checked; no arithmetic is run here.
TEST(RuntimeServices, LibInitStartsTheFieldArithmetic) { EXPECT_EQ(core::lib_init(), ErrorCode::Success); }

TEST(RuntimeServices, RandomBytesFillTheWholeBuffer) {
  // Two 4 KiB draws: every byte position changes in at least one of several draws, and no two
  // draws are equal.
  std::vector<uint8_t> first(4096, 0), second(4096, 0);
  ASSERT_EQ(core::random_bytes(first.data(), first.size()), ErrorCode::Success);
  ASSERT_EQ(core::random_bytes(second.data(), second.size()), ErrorCode::Success);
  EXPECT_NE(first, second);
  std::vector<uint8_t> seen(4096, 0);
  for (int draw = 0; draw < 8; ++draw) {
    std::vector<uint8_t> bytes(4096, 0);
    ASSERT_EQ(core::random_bytes(bytes.data(), bytes.size()), ErrorCode::Success);
    // OR keeps each bit that was ever set, so a position ends at zero only if all eight draws gave
    // zero there: 2^-64 per byte, about 2^-52 over the 4096 positions.
    for (size_t i = 0; i < bytes.size(); ++i) seen[i] |= bytes[i];
  }
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_NE(seen[i], 0) << "byte " << i << " never written";
  // A null pointer is accepted when the length is zero.
  EXPECT_EQ(core::random_bytes(nullptr, 0), ErrorCode::Success);

  uint32_t a = 0, b = 0;
  ASSERT_EQ(core::random_u32(&a), ErrorCode::Success);
  ASSERT_EQ(core::random_u32(&b), ErrorCode::Success);
  EXPECT_NE(a, b);  // equal with probability 2^-32
}

TEST(RuntimeServices, MonotonicClockInMicroseconds) {
  timespec before{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  const uint64_t now = core::time_now_monotonic_us();
  // Dividing rounds down (1999 ns becomes 1 us), so the earlier reading cannot come out above a
  // later one from the same clock.
  const uint64_t before_us = static_cast<uint64_t>(before.tv_sec) * 1000000u + before.tv_nsec / 1000;
  EXPECT_GE(now, before_us);
  // Ten seconds tolerates a stalled machine, yet a result in nanoseconds would normally overshoot
  // it.
  EXPECT_LT(now - before_us, 10u * 1000000u);
  usleep(2000);
  // There is no upper bound, because usleep may oversleep.
  EXPECT_GE(core::time_now_monotonic_us() - now, 2000u);
}

TEST(RuntimeServices, AlignedAllocation) {
  for (size_t alignment : {sizeof(void*), size_t{16}, size_t{64}, size_t{4096}}) {
    // 1000 is not a multiple of 16, 64 or 4096, so the size need not be a multiple of the
    // alignment.
    void* p = core::mem_aligned_alloc(alignment, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment;
    // Touches the last requested byte.
    static_cast<uint8_t*>(p)[999] = 1;
    core::mem_aligned_free(p);
  }
  // 24 is a multiple of a pointer's size, so only the power-of-two rule can refuse it.
  EXPECT_EQ(core::mem_aligned_alloc(24, 100), nullptr);  // not a power of two
  EXPECT_EQ(core::mem_aligned_alloc(2, 100), nullptr);   // below a pointer's size
  core::mem_aligned_free(nullptr);
}

TEST(RuntimeServices, NonBlockingSwitch) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(core::socket_set_nonblock(fds[0], true), ErrorCode::Success);
  EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(core::socket_set_nonblock(fds[0], false), ErrorCode::Success);
  EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  close(fds[0]);
  close(fds[1]);
  // Nothing here opens a descriptor after the closes, so the number stays invalid and the call
  // must report failure.
  EXPECT_EQ(core::socket_set_nonblock(fds[0], true), ErrorCode::Unknown);
}

}  // namespace
