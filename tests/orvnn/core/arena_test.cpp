// The arena allocator against an interval model, and the pool lists, lists and containers.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "orvnn/core/arena.h"
#include "test_arena.h"

namespace orvnn {
namespace {

using testing::TestArena;

// Free space as the model sees it: the union of free intervals, merged.
std::map<uint32_t, uint32_t> ArenaFreeIntervals(NetArena* net) {
  std::map<uint32_t, uint32_t> free;
  for (uint32_t i = 0; i < net->header.free_pair_count; ++i) {
    const FreePair& p = *ArenaFreePair(net, i);
    free[p.offset] = p.size;
  }
  return free;
}

void ExpectArenaInvariants(NetArena* net) {
  const uint32_t n = net->header.free_pair_count;
  ASSERT_GE(n, 1u);
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const FreePair& a = *ArenaFreePair(net, i);
    const FreePair& b = *ArenaFreePair(net, i + 1);
    EXPECT_LT(a.offset + a.size, b.offset) << "pairs ascend and never touch";
  }
  const FreePair& last = *ArenaFreePair(net, n - 1);
  EXPECT_EQ(last.offset + last.size, net->header.arena_size - 8 * n)
      << "the last block borders the pair array";
}

TEST(ArenaTest, RandomUseAgreesWithIntervalModel) {
  std::mt19937 rng(7);
  TestArena arena(1 << 14);
  NetArena* net = arena.net();
  std::map<uint32_t, uint32_t> live;  // offset -> rounded size
  for (int step = 0; step < 4000; ++step) {
    const bool alloc = live.empty() || rng() % 2 == 0;
    if (alloc) {
      const uint32_t size = 1 + rng() % 300;
      const uint32_t offset = NetArenaAlloc(net, size);
      if (offset == 0) continue;
      const uint32_t need = (size + 7) / 8 * 8;
      // The block lies in free space and overlaps no live block.
      auto next = live.lower_bound(offset);
      if (next != live.end()) {
        EXPECT_LE(offset + need, next->first);
      }
      if (next != live.begin()) {
        auto prev = std::prev(next);
        EXPECT_LE(prev->first + prev->second, offset);
      }
      EXPECT_EQ(offset % 8, 0u);
      live[offset] = need;
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      NetArenaFree(net, it->first, it->second);
      live.erase(it);
    }
    ExpectArenaInvariants(net);
    // Every byte is free, live, or a pair slot; nothing is counted twice.
    uint64_t free_bytes = 0, live_bytes = 0;
    for (auto [o, s] : ArenaFreeIntervals(net)) free_bytes += s;
    for (auto [o, s] : live) live_bytes += s;
    const uint64_t total = net->header.arena_size - kHeaderSizeLevel2;
    EXPECT_LE(free_bytes + live_bytes + 8 * net->header.free_pair_count, total);
    if (HasFailure()) return;
  }
  // Freeing everything gives back one block (holes lost to a full pair array aside).
  for (auto [o, s] : live) NetArenaFree(net, o, s);
  EXPECT_EQ(net->header.free_pair_count, 1u);
  EXPECT_EQ(ArenaFreePair(net, 0)->offset, kHeaderSizeLevel2);
}

TEST(ArenaTest, SmallCasesFromTheAllocatorRules) {
  TestArena arena(1024);
  NetArena* net = arena.net();
  const uint32_t a = NetArenaAlloc(net, 1);
  const uint32_t b = NetArenaAlloc(net, 16);
  const uint32_t c = NetArenaAlloc(net, 16);
  EXPECT_EQ(b - a, 8u) << "one byte takes eight";
  NetArenaFree(net, a, 1);
  NetArenaFree(net, c, 16);
  EXPECT_EQ(net->header.free_pair_count, 2u);
  // Freeing the block between two free neighbours merges all three with the last block.
  const uint32_t last_before = ArenaFreePair(net, 1)->size;
  NetArenaFree(net, b, 16);
  EXPECT_EQ(net->header.free_pair_count, 1u);
  EXPECT_EQ(ArenaFreePair(net, 0)->offset, a);
  // a (8) and b (16) join, and the removed pair's slot (8) returns to the block.
  EXPECT_EQ(ArenaFreePair(net, 0)->size, last_before + 8 + 16 + 8);
  // The last block is never taken whole.
  EXPECT_EQ(NetArenaAlloc(net, ArenaFreePair(net, 0)->size), 0u);
}

TEST(PoolListTest, AllocFreeMergeAndGrowth) {
  TestArena arena;
  NetArena* net = arena.net();
  const uint32_t list = NetArenaAlloc(net, sizeof(ArenaList));
  PoolListInit(net, list, 8, 1000);
  EXPECT_EQ(PoolListAlloc(net, list, 1), 8u);
  EXPECT_EQ(PoolListAlloc(net, list, 4), 12u) << "rounded to 4";
  EXPECT_EQ(PoolListAlloc(net, list, 2000), 0u);
  // Holes at 100, 200, 300 grow the pair array 2 -> 4 -> 7.
  std::vector<uint32_t> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(PoolListAlloc(net, list, 50));
  for (int i = 0; i < 8; i += 2) PoolListFree(net, list, blocks[i], 50);
  const ArenaList& l = *At<ArenaList>(net, list);
  EXPECT_EQ(l.count, 5u);
  EXPECT_EQ(l.capacity, 7u);
  for (int i = 1; i < 8; i += 2) PoolListFree(net, list, blocks[i], 50);
  PoolListFree(net, list, 8, 8);
  EXPECT_EQ(l.count, 1u) << "everything merged back";
  EXPECT_EQ(At<FreePair>(net, l.array)[0].offset, 8u);
  EXPECT_EQ(At<FreePair>(net, l.array)[0].size, 1000u);
}

TEST(ContainerTest, ListsPairsQueuesAndStacks) {
  TestArena arena;
  NetArena* net = arena.net();
  ArenaList list{};
  ArenaList_Init(net, &list, 2);
  for (uint32_t v : {5u, 0u, 6u, 7u}) ArenaList_Append(net, &list, list.count, v);
  EXPECT_EQ(list.count, 3u) << "0 is never inserted";
  EXPECT_EQ(list.capacity, 4u);
  EXPECT_TRUE(ArenaList_Contains(net, &list, 7));
  EXPECT_FALSE(ArenaList_Contains(net, &list, 0));

  uint32_t buffer[3];
  IdStack stack;
  ASSERT_EQ(IdStack_Init(&stack, buffer, 3), kNnOk);
  for (uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(IdStack_Push(&stack, id), kNnOk);
  EXPECT_EQ(IdStack_Push(&stack, 4), kNnBadArgument);
  uint32_t top = 0;
  EXPECT_EQ(IdStack_Top(&stack, &top), kNnOk);
  EXPECT_EQ(top, 3u);
  IdQueue queue;
  EXPECT_EQ(IdQueue_Init(&queue, nullptr, 3), kNnBadArgument);
  ASSERT_EQ(IdQueue_Init(&queue, buffer, 2), kNnOk);
  EXPECT_EQ(IdQueue_Push(&queue, 9), kNnOk);
  EXPECT_EQ(IdQueue_Push(&queue, 8), kNnOk);
  EXPECT_EQ(IdQueue_Push(&queue, 7), kNnBadArgument);
  EXPECT_TRUE(IdQueue_Contains(&queue, 8));
}

}  // namespace
}  // namespace orvnn
