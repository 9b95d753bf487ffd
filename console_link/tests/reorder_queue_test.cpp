// Reorder queue: window behaviour at the edges, both drop strategies, and a randomized run where
// every entry must come out exactly once (pulled or dropped).
#include "console_link/core/takion/reorder_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <vector>

namespace core {
namespace {

// Drives the reorder queue through a small wrapper and checks what comes out by pull and what by
// the drop callback. The window starts at begin and spans count numbers, gaps included, and
// numbers are compared in serial order, so 0 follows 65535. The single tests fix one edge each
// with hand-picked numbers. The randomized run at the end follows every entry by its id until it
// has left the queue.
struct Dropped {
  uint64_t seq_num;
  intptr_t id;
};

// A queue whose drop callback records what it was given; entries are small integers cast to
// pointers.
class Queue {
 public:
  // size_exp is the power of two of the slot count: 4 gives 16 slots, 8 gives 256. Any width other
  // than 16 selects the 32-bit numbers.
  Queue(int width, uint64_t size_exp, uint64_t begin, ReorderQueueDropStrategy strategy) {
    ErrorCode err = width == 16 ? reorder_queue_init_16(&q, size_exp, static_cast<uint16_t>(begin))
                                : reorder_queue_init_32(&q, size_exp, static_cast<uint32_t>(begin));
    EXPECT_EQ(err, ErrorCode::Success);
    q.drop_strategy = strategy;
    q.drop_cb = [](uint64_t seq_num, void* entry, void* user) {
      static_cast<Queue*>(user)->dropped.push_back({seq_num, reinterpret_cast<intptr_t>(entry)});
    };
    // The queue keeps the address of this wrapper, so a Queue must not be copied or moved once
    // built.
    q.drop_cb_user = this;
  }
  ~Queue() {
    // Ending the queue reports the leftover entries through drop_cb. That works here because the
    // members, dropped among them, are destroyed after this body.
    if (q.slots != nullptr) reorder_queue_fini(&q);
  }

  // A push reports nothing directly; a refused entry shows up in dropped.
  void push(uint64_t seq_num, intptr_t id) { reorder_queue_push(&q, seq_num, reinterpret_cast<void*>(id)); }
  // The pulled (seq_num, id), or nothing.
  std::optional<std::pair<uint64_t, intptr_t>> pull() {
    uint64_t seq_num = 0;
    void* entry = nullptr;
    if (!reorder_queue_pull(&q, &seq_num, &entry)) return std::nullopt;
    return std::make_pair(seq_num, reinterpret_cast<intptr_t>(entry));
  }

  ReorderQueue q{};
  std::vector<Dropped> dropped;
};

TEST(ReorderQueue, SerialOrderIsUndecidedAtHalfTheSpace) {
  EXPECT_TRUE(seq_num_16_after(0, 65535));
  EXPECT_TRUE(seq_num_16_before(65535, 0));
  // 32768 is exactly half of 65536, equally far in both directions, so neither "after" nor
  // "before" holds.
  EXPECT_FALSE(seq_num_16_after(32768, 0));
  EXPECT_FALSE(seq_num_16_before(32768, 0));
  EXPECT_FALSE(seq_num_16_after(7, 7));
  // Across the wrap, 5 lies 21 steps after 0xfffffff0.
  EXPECT_TRUE(seq_num_32_after(5, 0xfffffff0u));
  EXPECT_FALSE(seq_num_32_after(0x80000000u, 0));
  EXPECT_FALSE(seq_num_32_before(0x80000000u, 0));
}

TEST(ReorderQueue, SixteenBitWindowWrapsAroundZero) {
  Queue queue(16, 4, 65535, ReorderQueueDropStrategy::End);
  queue.push(0, 1);
  queue.push(65535, 2);
  EXPECT_EQ(queue.pull(), std::make_pair(uint64_t{65535}, intptr_t{2}));
  EXPECT_EQ(queue.pull(), std::make_pair(uint64_t{0}, intptr_t{1}));
  EXPECT_EQ(queue.pull(), std::nullopt);
  EXPECT_EQ(queue.q.begin, 1u);
  EXPECT_TRUE(queue.dropped.empty());
}

TEST(ReorderQueue, RefusingStrategyDropsWhatDoesNotFit) {
  Queue queue(32, 4, 100, ReorderQueueDropStrategy::End);
  // With 16 slots from 100 the window reaches up to 115. This one entry stretches count to 16
  // although 15 of the slots are empty, and 116 is the first number that does not fit.
  queue.push(115, 1);
  queue.push(116, 2);
  ASSERT_EQ(queue.dropped.size(), 1u);
  EXPECT_EQ(queue.dropped[0].seq_num, 116u);
  EXPECT_EQ(queue.dropped[0].id, 2);
  EXPECT_EQ(queue.q.count, 16u);
}

TEST(ReorderQueue, DiscardingStrategyMakesRoomFromTheFront) {
  Queue queue(16, 8, 0, ReorderQueueDropStrategy::Begin);
  queue.push(0, 10);
  queue.push(5, 15);
  // 256 slots ending at 258 must begin at 258 - 255 = 3. So 0 is dropped, 1 and 2 were empty and
  // cause no callback, and 5 stays.
  queue.push(258, 20);
  ASSERT_EQ(queue.dropped.size(), 1u);
  EXPECT_EQ(queue.dropped[0].seq_num, 0u);
  EXPECT_EQ(queue.dropped[0].id, 10);
  EXPECT_EQ(queue.q.begin, 3u);

  uint64_t seq_num = 0;
  void* entry = nullptr;
  // The index counts from begin: 3 + 2 = 5, and 3 + 255 = 258 in the last slot.
  ASSERT_TRUE(reorder_queue_peek(&queue.q, 2, &seq_num, &entry));
  EXPECT_EQ(seq_num, 5u);
  ASSERT_TRUE(reorder_queue_peek(&queue.q, 255, &seq_num, &entry));
  EXPECT_EQ(seq_num, 258u);
  EXPECT_EQ(reinterpret_cast<intptr_t>(entry), 20);
}

TEST(ReorderQueue, DiscardingStrategyRestartsFarAhead) {
  Queue queue(16, 8, 10, ReorderQueueDropStrategy::Begin);
  queue.push(10, 1);
  queue.push(12, 2);
  queue.push(30000, 3);  // beyond the window: everything before goes
  // Entries 10 and 12 are reported; the empty slot for 11 is not.
  EXPECT_EQ(queue.dropped.size(), 2u);
  EXPECT_EQ(queue.q.begin, 30000u);
  EXPECT_EQ(queue.pull(), std::make_pair(uint64_t{30000}, intptr_t{3}));

  // An empty window may restart exactly half the space away.
  Queue half(16, 8, 100, ReorderQueueDropStrategy::Begin);
  half.push(100 + 32768, 4);
  EXPECT_TRUE(half.dropped.empty());
  EXPECT_EQ(half.pull(), std::make_pair(uint64_t{100 + 32768}, intptr_t{4}));
  // The refusing strategy does not.
  Queue refuse(16, 8, 100, ReorderQueueDropStrategy::End);
  refuse.push(100 + 32768, 5);
  EXPECT_EQ(refuse.dropped.size(), 1u);
}

TEST(ReorderQueue, DuplicatesAndOldEntriesAreDropped) {
  Queue queue(16, 4, 50, ReorderQueueDropStrategy::End);
  queue.push(52, 1);
  // The newcomer is dropped and the stored entry keeps its slot, as the peek below confirms. 49
  // lies before begin and is dropped as too old.
  queue.push(52, 2);
  queue.push(49, 3);
  ASSERT_EQ(queue.dropped.size(), 2u);
  EXPECT_EQ(queue.dropped[0].id, 2);
  EXPECT_EQ(queue.dropped[1].id, 3);
  uint64_t seq_num = 0;
  void* entry = nullptr;
  ASSERT_TRUE(reorder_queue_peek(&queue.q, 2, &seq_num, &entry));
  EXPECT_EQ(reinterpret_cast<intptr_t>(entry), 1);
}

TEST(ReorderQueue, GapAtTheFrontBlocksPull) {
  Queue queue(16, 4, 0, ReorderQueueDropStrategy::End);
  queue.push(1, 1);
  queue.push(2, 2);
  EXPECT_EQ(queue.pull(), std::nullopt);
  queue.push(0, 3);
  EXPECT_EQ(queue.pull(), std::make_pair(uint64_t{0}, intptr_t{3}));
  EXPECT_EQ(queue.pull(), std::make_pair(uint64_t{1}, intptr_t{1}));
}

TEST(ReorderQueue, DroppingTheLastEntryShrinksTheWindow) {
  Queue queue(16, 4, 0, ReorderQueueDropStrategy::End);
  queue.push(1, 1);
  queue.push(5, 2);
  // Numbers 0 to 5 are in the window, though two of them are filled. Dropping 5 cuts it back to
  // just past entry 1, and dropping 1 leaves nothing, so count goes 6, 2, 0 while begin stays put.
  ASSERT_EQ(queue.q.count, 6u);
  reorder_queue_drop(&queue.q, 5);
  EXPECT_EQ(queue.q.count, 2u);
  ASSERT_EQ(queue.dropped.size(), 1u);
  EXPECT_EQ(queue.dropped[0].id, 2);
  reorder_queue_drop(&queue.q, 1);
  EXPECT_EQ(queue.q.count, 0u);
  EXPECT_EQ(queue.q.begin, 0u);
  reorder_queue_drop(&queue.q, 0);  // outside the window: nothing
  EXPECT_EQ(queue.dropped.size(), 2u);
}

TEST(ReorderQueue, FiniHandsBackWhatIsLeftInOrder) {
  std::vector<Dropped> dropped;
  {
    Queue queue(16, 4, 65534, ReorderQueueDropStrategy::End);
    queue.push(1, 3);
    queue.push(65535, 2);
    // The wrapper's own vector dies with it at the end of this block, so the records are sent to
    // the outer one. The expected order is serial, 65535 before 1, which is neither push order nor
    // numeric order.
    queue.q.drop_cb_user = &dropped;
    queue.q.drop_cb = [](uint64_t seq_num, void* entry, void* user) {
      static_cast<std::vector<Dropped>*>(user)->push_back({seq_num, reinterpret_cast<intptr_t>(entry)});
    };
  }
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].seq_num, 65535u);
  EXPECT_EQ(dropped[1].seq_num, 1u);
}

TEST(ReorderQueue, RejectsWindowsTooLargeForSerialOrder) {
  ReorderQueue q{};
  // 2^15 slots would be half of the 16-bit space, the distance at which serial order is undecided.
  EXPECT_EQ(reorder_queue_init_16(&q, 15, 0), ErrorCode::InvalidData);
}

// Random pushes, pulls and drops across the 16-bit wrap: every entry is pulled or dropped exactly
// once, pulls come out in serial order with the number they were pushed at, and the window never
// exceeds its slots.
TEST(ReorderQueue, RandomizedEveryEntryLeavesExactlyOnce) {
  for (auto strategy : {ReorderQueueDropStrategy::End, ReorderQueueDropStrategy::Begin}) {
    // Fixed seeds make each strategy's run repeatable.
    std::mt19937 rng(strategy == ReorderQueueDropStrategy::End ? 1 : 2);
    std::map<intptr_t, int> seen;  // id -> times it left the queue
    std::map<intptr_t, uint64_t> pushed_at;
    std::optional<uint64_t> last_pulled;
    {
      Queue queue(16, 5, 65000, strategy);
      uint64_t next = 65000;
      intptr_t id = 1;
      for (int step = 0; step < 20000; step++) {
        const int op = static_cast<int>(rng() % 10);
        if (op < 6) {
          // Mostly near the expected number; sometimes old, far ahead or a repeat.
          const int jitter = static_cast<int>(rng() % 48) - 8;
          // The jitter runs from -8 to 39 against 32 slots, so numbers fall before, inside and
          // beyond the window. The mask wraps negative sums: next 2 with jitter -8 gives 65530.
          // The rare extra 20000 stays below half the space, so it still counts as ahead.
          const uint64_t seq_num =
              (next + static_cast<uint64_t>(jitter) + (rng() % 50 == 0 ? 20000 : 0)) & 0xffff;
          pushed_at[id] = seq_num;
          queue.push(seq_num, id++);
          // About 12000 pushes advance next by about 4000, enough to carry it from 65000 past
          // 65535.
          if (rng() % 3 == 0) next = (next + 1) & 0xffff;
        } else if (op < 9) {
          if (auto pulled = queue.pull()) {
            EXPECT_EQ(pulled->first, pushed_at[pulled->second]);
            if (last_pulled) {
              EXPECT_TRUE(seq_num_16_after(pulled->first, *last_pulled));
            }
            last_pulled = pulled->first;
            seen[pulled->second]++;
          }
        } else {
          // Arguments go up to 39 with 32 slots, so drops outside the window are tried as well.
          reorder_queue_drop(&queue.q, rng() % 40);
        }
        ASSERT_LE(queue.q.count, reorder_queue_slot_count(&queue.q));
        for (const Dropped& d : queue.dropped) {
          EXPECT_EQ(d.seq_num, pushed_at[d.id]);
          seen[d.id]++;
        }
        // Cleared after each step, or the next step would count the same drops again.
        queue.dropped.clear();
      }
      // What is still queued is counted straight into seen when the block ends, because
      // queue.dropped is gone by then.
      queue.q.drop_cb_user = &seen;
      queue.q.drop_cb = [](uint64_t, void* entry, void* user) {
        (*static_cast<std::map<intptr_t, int>*>(user))[reinterpret_cast<intptr_t>(entry)]++;
      };
    }
    // Equal sizes show that no pushed id is missing; the loop below shows that none left twice.
    EXPECT_EQ(seen.size(), pushed_at.size());
    for (const auto& [entry, times] : seen) ASSERT_EQ(times, 1) << "entry " << entry;
  }
}

}  // namespace
}  // namespace core
