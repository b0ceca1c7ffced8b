// A first-fit allocator with boundary tags over the caller's buffer.
//
// The manager's own record sits at the front of the buffer; the blocks follow it and an
// end marker closes the run. Every block starts with a header that holds its size and the
// size of the block before it, so a freed block merges with both neighbours at once. Free
// blocks are chained through their payloads. One mutex a manager serialises every change.
#include "platform/corvex_mem.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/android_log.h"
#include "platform/mapped_blocks.h"

namespace {

constexpr size_t kAlignment = 16;
constexpr size_t kUsedBit = 1;
constexpr uint32_t kArenaMagic = 0x434d454d;  // "CMEM"

struct BlockHeader {
  size_t size_and_used;  // whole block in bytes, header included; bit 0 set when in use
  size_t previous_size;  // 0 for the first block

  size_t size() const { return size_and_used & ~kUsedBit; }
  bool used() const { return (size_and_used & kUsedBit) != 0; }
};
static_assert(sizeof(BlockHeader) == kAlignment);

// Lives in the payload of a free block.
struct FreeLinks {
  BlockHeader* next;
  BlockHeader* previous;
};

// A free block must hold its links, so that is the smallest block.
constexpr size_t kMinBlock = sizeof(BlockHeader) + sizeof(FreeLinks);

constexpr size_t AlignUp(size_t value) { return (value + kAlignment - 1) & ~(kAlignment - 1); }

char* Bytes(BlockHeader* block) { return reinterpret_cast<char*>(block); }
FreeLinks* Links(BlockHeader* block) { return reinterpret_cast<FreeLinks*>(block + 1); }
BlockHeader* At(char* address) { return reinterpret_cast<BlockHeader*>(address); }
BlockHeader* Next(BlockHeader* block) { return At(Bytes(block) + block->size()); }
BlockHeader* Previous(BlockHeader* block) { return At(Bytes(block) - block->previous_size); }

class Arena {
 public:
  Arena(char* first, char* end_marker) : first_(At(first)), end_(At(end_marker)) {
    const size_t size = static_cast<size_t>(end_marker - first);
    *first_ = {size, 0};
    *end_ = {kUsedBit, size};
    Links(first_)->next = Links(first_)->previous = nullptr;
    free_head_ = first_;
  }

  bool Valid() const { return magic_ == kArenaMagic; }
  void Invalidate() { magic_ = 0; }

  void* Allocate(size_t size) {
    if (size > static_cast<size_t>(Bytes(end_) - Bytes(first_))) return nullptr;
    const size_t need = std::max(kMinBlock, AlignUp(size + sizeof(BlockHeader)));
    std::lock_guard lock(mutex_);
    for (BlockHeader* block = free_head_; block != nullptr; block = Links(block)->next) {
      if (block->size() < need) continue;
      Unlink(block);
      SplitOff(block, need);
      block->size_and_used |= kUsedBit;
      return block + 1;
    }
    return nullptr;
  }

  void Free(void* payload) {
    BlockHeader* block = static_cast<BlockHeader*>(payload) - 1;
    std::lock_guard lock(mutex_);
    if (!Owns(block)) {
      __android_log_print(ANDROID_LOG_ERROR, "corvex", "MMemFree: %p was not allocated here",
                          payload);
      return;
    }
    block->size_and_used &= ~kUsedBit;
    BlockHeader* next = Next(block);
    if (!next->used()) {
      Unlink(next);
      block->size_and_used += next->size();
    }
    if (block->previous_size != 0 && !Previous(block)->used()) {
      BlockHeader* previous = Previous(block);
      Unlink(previous);
      previous->size_and_used += block->size();
      block = previous;
    }
    Next(block)->previous_size = block->size();
    Push(block);
  }

 private:
  bool Owns(BlockHeader* block) const {
    const char* address = reinterpret_cast<const char*>(block);
    return address >= Bytes(first_) && address < Bytes(end_) &&
           (address - Bytes(first_)) % kAlignment == 0 && block->used();
  }

  // Keeps the first `need` bytes of a free block and returns the rest to the free list.
  void SplitOff(BlockHeader* block, size_t need) {
    const size_t size = block->size();
    if (size - need < kMinBlock) return;
    BlockHeader* rest = At(Bytes(block) + need);
    *rest = {size - need, need};
    block->size_and_used = need;
    Next(rest)->previous_size = rest->size();
    Push(rest);
  }

  void Push(BlockHeader* block) {
    Links(block)->previous = nullptr;
    Links(block)->next = free_head_;
    if (free_head_ != nullptr) Links(free_head_)->previous = block;
    free_head_ = block;
  }

  void Unlink(BlockHeader* block) {
    FreeLinks* links = Links(block);
    if (links->previous != nullptr)
      Links(links->previous)->next = links->next;
    else
      free_head_ = links->next;
    if (links->next != nullptr) Links(links->next)->previous = links->previous;
  }

  uint32_t magic_ = kArenaMagic;
  std::mutex mutex_;
  BlockHeader* const first_;
  BlockHeader* const end_;
  BlockHeader* free_head_ = nullptr;
};

// The heap's large blocks are mapped on their own, so that freeing one returns its pages at
// once; their sizes are kept here for the unmapping. While none is live, a free takes no lock.
struct MappedHeapBlocks {
  std::mutex lock;
  std::unordered_map<void*, size_t> sizes;
  std::atomic<size_t> live{0};
};

MappedHeapBlocks& TheMappedHeapBlocks() {
  static MappedHeapBlocks* const blocks = new MappedHeapBlocks;
  return *blocks;
}

void* HeapAllocate(size_t size) {
  if (size < dl::kMappedBlockBytes) return std::malloc(size == 0 ? 1 : size);
  void* block = dl::MapBlock(size);
  if (block == nullptr) return nullptr;
  MappedHeapBlocks& mapped = TheMappedHeapBlocks();
  const std::lock_guard<std::mutex> hold(mapped.lock);
  mapped.sizes.emplace(block, size);
  mapped.live.store(mapped.sizes.size(), std::memory_order_release);
  return block;
}

void HeapFree(void* block) {
  MappedHeapBlocks& mapped = TheMappedHeapBlocks();
  size_t size = 0;
  // A block being freed was allocated before, by this thread or with a hand-over that orders
  // it; a mapped one is therefore counted in `live` here.
  if (mapped.live.load(std::memory_order_acquire) != 0) {
    const std::lock_guard<std::mutex> hold(mapped.lock);
    const auto it = mapped.sizes.find(block);
    if (it != mapped.sizes.end()) {
      size = it->second;
      mapped.sizes.erase(it);
      mapped.live.store(mapped.sizes.size(), std::memory_order_release);
    }
  }
  if (size != 0)
    dl::UnmapBlock(block, size);
  else
    std::free(block);
}

Arena* ArenaOf(CorvexMemMgr manager) {
  Arena* arena = static_cast<Arena*>(manager);
  return arena != nullptr && arena->Valid() ? arena : nullptr;
}

}  // namespace

extern "C" {

CorvexMemMgr MMemMgrCreate(void* buffer, int64_t length) {
  if (buffer == nullptr || length <= 0) return nullptr;
  // Offsets from the start of the buffer; the start itself may have any alignment.
  const size_t misalignment = reinterpret_cast<uintptr_t>(buffer) % kAlignment;
  const size_t skip = misalignment == 0 ? 0 : kAlignment - misalignment;
  const size_t first = skip + AlignUp(sizeof(Arena));
  const size_t end = static_cast<size_t>(length) < skip
                         ? 0
                         : skip + ((static_cast<size_t>(length) - skip) & ~(kAlignment - 1));
  // Room for at least one block and the end marker.
  if (end < first + kMinBlock + sizeof(BlockHeader)) return nullptr;
  char* bytes = static_cast<char*>(buffer);
  return new (bytes + skip) Arena(bytes + first, bytes + end - sizeof(BlockHeader));
}

int32_t MMemMgrDestroy(CorvexMemMgr manager) {
  Arena* arena = ArenaOf(manager);
  if (arena == nullptr) return -1;
  arena->Invalidate();
  arena->~Arena();
  return 0;
}

void* MMemAlloc(CorvexMemMgr manager, int64_t size) {
  if (size < 0) return nullptr;
  if (manager == nullptr) {
    static_assert(alignof(std::max_align_t) >= kAlignment);
    return HeapAllocate(static_cast<size_t>(size));
  }
  Arena* arena = ArenaOf(manager);
  return arena != nullptr ? arena->Allocate(static_cast<size_t>(size)) : nullptr;
}

void MMemFree(CorvexMemMgr manager, void* block) {
  if (block == nullptr) return;
  if (manager == nullptr) {
    HeapFree(block);
    return;
  }
  if (Arena* arena = ArenaOf(manager)) arena->Free(block);
}

void MMemSet(void* block, int32_t value, int64_t size) {
  if (block != nullptr && size > 0) std::memset(block, value, static_cast<size_t>(size));
}

void MMemCpy(void* destination, const void* source, int64_t size) {
  if (destination != nullptr && source != nullptr && size > 0)
    std::memcpy(destination, source, static_cast<size_t>(size));
}

}  // extern "C"
