#include "platform/corvex_mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/mapped_blocks.h"
#include "support/resident_set.h"

namespace {

constexpr int64_t kBufferBytes = 1 << 20;

class ManagedBuffer : public testing::Test {
 protected:
  void SetUp() override {
    buffer_.resize(kBufferBytes);
    manager_ = MMemMgrCreate(buffer_.data(), kBufferBytes);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(MMemMgrDestroy(manager_), 0); }

  bool InBuffer(const void* block, int64_t size) const {
    const auto* p = static_cast<const unsigned char*>(block);
    return p >= buffer_.data() && p + size <= buffer_.data() + buffer_.size();
  }

  // The largest single block the manager can give, found by bisection.
  int64_t LargestBlock() {
    int64_t low = 0, high = kBufferBytes + 1;  // low fits, high does not
    while (high - low > 1) {
      const int64_t mid = (low + high) / 2;
      void* block = MMemAlloc(manager_, mid);
      if (block != nullptr) {
        MMemFree(manager_, block);
        low = mid;
      } else {
        high = mid;
      }
    }
    return low;
  }

  std::vector<unsigned char> buffer_;
  CorvexMemMgr manager_ = nullptr;
};

struct Live {
  unsigned char* block;
  int64_t size;
  unsigned char tag;
};

bool Intact(const Live& live) {
  return std::all_of(live.block, live.block + live.size,
                     [&](unsigned char b) { return b == live.tag; });
}

// Each thread fills its blocks with its own tag and checks them before release: a block that
// another thread was also given shows the other tag.
TEST_F(ManagedBuffer, RandomUseFromThreadsNeverOverlaps) {
  constexpr int kThreads = 4;
  std::vector<int> corrupted(kThreads, 0), outside(kThreads, 0), misaligned(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t + 1);
      std::vector<Live> live;
      for (int step = 0; step < 4000; ++step) {
        const bool release = !live.empty() && (live.size() >= 40 || random() % 2 == 0);
        if (release) {
          const size_t i = random() % live.size();
          corrupted[t] += !Intact(live[i]);
          MMemFree(manager_, live[i].block);
          live[i] = live.back();
          live.pop_back();
          continue;
        }
        const int64_t size = 1 + random() % 5000;
        auto* block = static_cast<unsigned char*>(MMemAlloc(manager_, size));
        if (block == nullptr) continue;  // full for now
        outside[t] += !InBuffer(block, size);
        misaligned[t] += reinterpret_cast<uintptr_t>(block) % 16 != 0;
        const unsigned char tag = static_cast<unsigned char>(t * 60 + step % 60 + 1);
        std::memset(block, tag, size);
        live.push_back({block, size, tag});
      }
      for (const Live& l : live) {
        corrupted[t] += !Intact(l);
        MMemFree(manager_, l.block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(corrupted[t], 0) << "thread " << t;
    EXPECT_EQ(outside[t], 0) << "thread " << t;
    EXPECT_EQ(misaligned[t], 0) << "thread " << t;
  }
}

TEST_F(ManagedBuffer, FreedSpaceMergesBackIntoOneBlock) {
  const int64_t fresh = LargestBlock();
  EXPECT_GT(fresh, kBufferBytes * 99 / 100);

  // Fill with small blocks, release them in a scrambled order, and the whole run is back.
  std::vector<void*> blocks;
  while (void* block = MMemAlloc(manager_, 1000)) blocks.push_back(block);
  EXPECT_GT(static_cast<int64_t>(blocks.size()) * 1000, kBufferBytes * 9 / 10);
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
  for (void* block : blocks) MMemFree(manager_, block);
  EXPECT_EQ(LargestBlock(), fresh);

  // A freed hole is handed out again.
  void* a = MMemAlloc(manager_, 4096);
  void* b = MMemAlloc(manager_, 4096);
  MMemFree(manager_, a);
  EXPECT_EQ(MMemAlloc(manager_, 4000), a);
  MMemFree(manager_, a);
  MMemFree(manager_, b);
}

TEST_F(ManagedBuffer, FullManagerReturnsNull) {
  EXPECT_EQ(MMemAlloc(manager_, kBufferBytes), nullptr);
  EXPECT_EQ(MMemAlloc(manager_, -1), nullptr);
  std::vector<void*> blocks;
  while (void* block = MMemAlloc(manager_, 64 * 1024)) blocks.push_back(block);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(MMemAlloc(manager_, 64 * 1024), nullptr);
  MMemFree(manager_, blocks.back());
  blocks.pop_back();
  EXPECT_NE(blocks.emplace_back(MMemAlloc(manager_, 64 * 1024)), nullptr);
  for (void* block : blocks) MMemFree(manager_, block);
}

TEST_F(ManagedBuffer, ForeignAndRepeatedFreesAreIgnored) {
  void* block = MMemAlloc(manager_, 100);
  int outside = 0;
  MMemFree(manager_, &outside);
  MMemFree(manager_, block);
  MMemFree(manager_, block);
  MMemFree(manager_, nullptr);
  // Still one whole run: nothing was released twice.
  std::vector<void*> blocks;
  while (void* b = MMemAlloc(manager_, 256 * 1024)) blocks.push_back(b);
  EXPECT_EQ(blocks.size(), 3u);
  for (void* b : blocks) MMemFree(manager_, b);
}

TEST(CorvexMem, CreateRefusesBuffersItCannotUse) {
  alignas(16) unsigned char tiny[64];
  EXPECT_EQ(MMemMgrCreate(nullptr, 4096), nullptr);
  EXPECT_EQ(MMemMgrCreate(tiny, sizeof tiny), nullptr);
  EXPECT_EQ(MMemMgrCreate(tiny, -5), nullptr);
  EXPECT_NE(MMemMgrDestroy(nullptr), 0);

  // An odd start and length still give aligned blocks inside the buffer.
  std::vector<unsigned char> buffer(10000);
  CorvexMemMgr manager = MMemMgrCreate(buffer.data() + 3, 9001);
  ASSERT_NE(manager, nullptr);
  auto* block = static_cast<unsigned char*>(MMemAlloc(manager, 1));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  EXPECT_GE(block, buffer.data() + 3);
  EXPECT_LT(block, buffer.data() + 9004);
  EXPECT_EQ(MMemMgrDestroy(manager), 0);
}

TEST(CorvexMem, NullManagerUsesTheHeapFromThreads) {
  std::vector<std::thread> threads;
  std::vector<int> faults(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        auto* block = static_cast<unsigned char*>(MMemAlloc(nullptr, 1 + i % 300));
        faults[t] += block == nullptr || reinterpret_cast<uintptr_t>(block) % 16 != 0;
        if (block != nullptr) MMemSet(block, t, 1 + i % 300);
        MMemFree(nullptr, block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int f : faults) EXPECT_EQ(f, 0);
  void* empty = MMemAlloc(nullptr, 0);
  EXPECT_NE(empty, nullptr) << "an empty request is not out of memory";
  MMemFree(nullptr, empty);
}

// Large heap blocks, mapped on their own, beside small ones from several threads: each is usable
// whole and aligned, and none is freed twice or into the wrong place.
TEST(CorvexMem, NullManagerLargeAndSmallBlocksFromThreads) {
  std::vector<std::thread> threads;
  std::vector<int> faults(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const int64_t size = i % 3 == 0 ? int64_t{dl::kMappedBlockBytes} + 4096 * i : 64 + i;
        auto* block = static_cast<unsigned char*>(MMemAlloc(nullptr, size));
        faults[t] += block == nullptr || reinterpret_cast<uintptr_t>(block) % 16 != 0;
        if (block == nullptr) continue;
        MMemSet(block, t + i, size);
        faults[t] += block[0] != static_cast<unsigned char>(t + i) ||
                     block[size - 1] != static_cast<unsigned char>(t + i);
        MMemFree(nullptr, block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int f : faults) EXPECT_EQ(f, 0);
}

// A freed large block leaves the resident set at once, even after the C library has been given
// a large block back (which on some systems makes it keep later large blocks in its heap).
TEST(CorvexMem, NullManagerLargeBlocksLeaveTheResidentSetWhenFreed) {
  if (dl::test::ResidentBytes() < 0) GTEST_SKIP() << "no resident-set figure on this system";
  std::free(std::calloc(30 << 20, 1));
  for (const int64_t size : {int64_t{dl::kMappedBlockBytes}, int64_t{6} << 20, int64_t{23} << 20}) {
    SCOPED_TRACE(size);
    void* block = MMemAlloc(nullptr, size);
    ASSERT_NE(block, nullptr);
    MMemSet(block, 1, size);
    const int64_t held = dl::test::ResidentBytes();
    MMemFree(nullptr, block);
    EXPECT_GE(held - dl::test::ResidentBytes(), size * 9 / 10);
  }
}

TEST(CorvexMem, SetAndCopy) {
  unsigned char a[8], b[8];
  MMemSet(a, 0x1ab, sizeof a);  // the byte value, as memset takes it
  MMemCpy(b, a, sizeof b);
  for (unsigned char c : b) EXPECT_EQ(c, 0xab);
}

}  // namespace
