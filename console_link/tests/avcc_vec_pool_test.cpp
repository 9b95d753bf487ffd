/*
 * Lends buffers from a pool, gives them back, and reads pooledCount() and data pointers to see
 * which ones were kept. A lent buffer holds a shared reference to its pool, which is why the
 * static giveBack() needs nothing but the buffer.
 */
#include "console_link/bridge/avcc_vec_pool.h"

#include <gtest/gtest.h>

namespace {

using bridge::AvccVecPool;
using bridge::ConversionBuffer;

TEST(AvccVecPool, KeepsAtMostEightSmallBuffersAndReusesTheNewest) {
  auto pool = AvccVecPool::create();
  std::vector<std::unique_ptr<ConversionBuffer>> lent;
  for (int i = 0; i < 10; ++i) {
    lent.push_back(pool->take());
    lent.back()->bytes.assign(100 + i, 0xAB);
  }
  // Moving the unique_ptr leaves the vector's storage where it is, so seeing this address again
  // proves reuse, not a new allocation.
  const uint8_t* lastKept = lent[7]->bytes.data();
  for (auto& buffer : lent) AvccVecPool::giveBack(std::move(buffer));
  EXPECT_EQ(pool->pooledCount(), AvccVecPool::kMaxPooled);  // the ninth and tenth were freed

  auto again = pool->take();
  EXPECT_EQ(again->bytes.data(), lastKept);  // most recently pooled first, capacity kept
  EXPECT_TRUE(again->bytes.empty());
  EXPECT_EQ(again->pool, pool);
  EXPECT_EQ(pool->pooledCount(), AvccVecPool::kMaxPooled - 1);
  AvccVecPool::giveBack(std::move(again));
}

TEST(AvccVecPool, FreesBuffersAboveOneMebibyte) {
  auto pool = AvccVecPool::create();
  auto big = pool->take();
  // reserve() leaves the size at 0, so it is capacity that the limit measures.
  big->bytes.reserve(AvccVecPool::kMaxKeptCapacity + 1);
  auto exact = pool->take();
  exact->bytes.reserve(AvccVecPool::kMaxKeptCapacity);
  AvccVecPool::giveBack(std::move(big));
  EXPECT_EQ(pool->pooledCount(), 0u);
  AvccVecPool::giveBack(std::move(exact));
  EXPECT_EQ(pool->pooledCount(), 1u);
}

TEST(AvccVecPool, ALentBufferKeepsItsPoolAlive) {
  auto pool = AvccVecPool::create();
  std::weak_ptr<AvccVecPool> weak = pool;
  auto lent = pool->take();
  // From here the lent buffer holds the only strong reference.
  pool.reset();
  EXPECT_FALSE(weak.expired());
  AvccVecPool::giveBack(std::move(lent));  // the last reference: pool and buffer go
  EXPECT_TRUE(weak.expired());
}

}  // namespace
