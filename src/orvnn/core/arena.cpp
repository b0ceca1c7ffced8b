/*
 * Hands out parts of one memory block as offsets, first fit, from a free list that grows down from
 * the block's end into the last free block. Typed objects, list arrays and I/O pairs all take and
 * return their storage through NetArenaAlloc and NetArenaFree. Allocations carry no size of their
 * own, so an owner must give back the size it asked for, and offset 0 stands for no storage. Pool
 * lists apply the same ascending pairs to ranges that they only account for and never touch. The
 * id queue and stack stay outside the arena.
 */
#include "orvnn/core/arena.h"

#include <cstring>

#include "orvnn/core/layer_desc.h"
#include "orvnn/core/tables.h"

namespace orvnn {
namespace {

constexpr uint32_t kPairBytes = sizeof(FreePair);

// RoundUp(13, 8) is 16. A size within 7 of the 32-bit limit wraps to 0 for a = 8, which
// NetArenaAlloc refuses like an empty request.
constexpr uint32_t RoundUp(uint32_t size, uint32_t a) { return (size + a - 1) / a * a; }

// A reference into the header, so callers that change it change the stored count.
uint32_t& PairCount(NetArena* net) { return net->header.free_pair_count; }

// Moves pairs [from, count) one slot towards lower addresses (index + 1).
void ShiftPairsDown(NetArena* net, uint32_t from) {
  // Runs from the end, so each pair is copied before its slot is overwritten. It writes slot
  // `count`, whose bytes the caller must already have taken from the last block.
  for (uint32_t i = PairCount(net); i > from; --i)
    *ArenaFreePair(net, i) = *ArenaFreePair(net, i - 1);
}

// Removes pair `at`: later pairs move one slot up, and the array's freed slot joins the
// last block.
void RemovePair(NetArena* net, uint32_t at) {
  uint32_t& count = PairCount(net);
  for (uint32_t i = at; i + 1 < count; ++i) *ArenaFreePair(net, i) = *ArenaFreePair(net, i + 1);
  --count;
  // Keeps the rule that the last free block ends exactly where the pair array begins.
  ArenaFreePair(net, count - 1)->size += kPairBytes;
}

}  // namespace

// Pair 0 sits in the final 8 bytes and pair 1 in the 8 before them. The index is not checked
// against the count, which ShiftPairsDown needs to reach the slot just past the list.
FreePair* ArenaFreePair(NetArena* net, uint32_t i) {
  return reinterpret_cast<FreePair*>(ArenaBytes(net) + net->header.arena_size -
                                     kPairBytes * (i + 1));
}

void ResetArenaFreeList(NetArena* net) {
  // Stored blobs carry one pair. A larger stored count would leave stale pairs below the
  // rewritten one and a block that overlaps them, so the list always restarts as one pair.
  NnModelHeader& h = net->header;
  h.free_pair_count = 1;
  *ArenaFreePair(net, 0) = {h.first_free, h.arena_size - kPairBytes - h.first_free};
}

// Takes the lowest block that is large enough and cuts from its low end. With the pair {64, 32}, a
// request for 20 needs 24, returns 64 and leaves {88, 8}. The memory is not cleared.
uint32_t NetArenaAlloc(NetArena* net, uint32_t size) {
  const uint32_t need = RoundUp(size, 8);
  if (need == 0) return 0;
  const uint32_t count = PairCount(net);
  for (uint32_t i = 0; i < count; ++i) {
    FreePair* pair = ArenaFreePair(net, i);
    if (pair->size < need) continue;
    const bool last = i + 1 == count;
    if (pair->size == need) {
      // The pair array borrows from and returns bytes to the last block, so that pair has to
      // survive.
      if (last) return 0;  // the last block must remain
      const uint32_t result = pair->offset;
      RemovePair(net, i);
      return result;
    }
    const uint32_t result = pair->offset;
    pair->offset += need;
    pair->size -= need;
    return result;
  }
  return 0;
}

// Pairs ascend and never touch, so the scan meets a block ending at `offset` before any block
// above it. `size` must round to the same value as at allocation, or neighbours will not line up.
void NetArenaFree(NetArena* net, uint32_t offset, uint32_t size) {
  const uint32_t need = RoundUp(size, 8);
  if (offset == 0 || need == 0) return;
  uint32_t& count = PairCount(net);
  for (uint32_t i = 0; i < count; ++i) {
    FreePair* pair = ArenaFreePair(net, i);
    if (pair->offset + pair->size == offset) {
      pair->size += need;
      if (i + 1 < count) {
        FreePair* next = ArenaFreePair(net, i + 1);
        // The freed range may close the gap between two blocks; joining them here keeps
        // neighbouring pairs from touching.
        if (next->offset == offset + need) {
          const bool next_is_last = i + 2 == count;
          pair->size += next->size;
          if (next_is_last) {
            // The growing pair becomes the last and takes the array's freed slot itself.
            --count;
            pair->size += kPairBytes;
          } else {
            RemovePair(net, i + 1);
          }
        }
      }
      return;
    }
    if (pair->offset >= offset) {
      if (pair->offset == offset + need) {
        pair->offset = offset;
        pair->size += need;
        return;
      }
      // A new pair needs 8 bytes of the last block; without them the space is lost.
      FreePair* last = ArenaFreePair(net, count - 1);
      if (last->size <= kPairBytes) return;
      // Shrinks the last block before the shift, as the longer array covers those bytes. With an
      // arena of 1000 bytes and one pair {200, 792}, freeing 10 bytes at 100 gives {100, 16} and
      // {200, 784}, which ends at 984, where pair 1 now lies.
      last->size -= kPairBytes;
      ShiftPairsDown(net, i);
      *ArenaFreePair(net, i) = {offset, need};
      // Raised only now, because ShiftPairsDown works from the old count.
      ++count;
      return;
    }
  }
}

// The entry gives both the size and the constructor; the first of layer, op and mem_env that is
// set decides which one runs.
uint32_t NetCreateObject(NetArena* net, uint32_t raw_type_id) {
  const ObjectTypeEntry* entry = FindObjectType(raw_type_id);
  if (entry == nullptr) return 0;
  const uint32_t offset = NetArenaAlloc(net, entry->ObjectSize());
  if (offset == 0) return 0;
  void* record = ArenaBytes(net) + offset;
  if (entry->layer != nullptr) {
    (void)entry->layer->init(net, record);
  } else if (entry->op != nullptr) {
    entry->op->construct(net, record);
  } else {
    entry->mem_env->construct(net, record);
  }
  return offset;
}

void NetDestroyObject(NetArena* net, uint32_t offset) {
  if (offset == 0) return;
  uint32_t* word = At<uint32_t>(net, offset);
  // The type is found again from the record itself, and before its destroy hook runs. An unknown
  // type leaves the storage allocated, since its size is not known.
  const ObjectTypeEntry* entry = LookupObjectDesc(net, word);
  if (entry == nullptr) return;
  void* record = word;
  if (entry->layer != nullptr && entry->layer->destroy != nullptr) {
    entry->layer->destroy(net, record);
  } else if (entry->op != nullptr && entry->op->destroy != nullptr) {
    entry->op->destroy(net, record);
  } else if (entry->mem_env != nullptr && entry->mem_env->destroy != nullptr) {
    entry->mem_env->destroy(net, record);
  }
  // Reached with or without a destroy hook, so the storage goes back either way.
  NetArenaFree(net, offset, entry->ObjectSize());
}

// ---- pool lists

namespace {

FreePair* PoolPairs(NetArena* net, const ArenaList& list) { return At<FreePair>(net, list.array); }

// Grows a list's array by half plus one; false when the arena is full.
bool GrowArray(NetArena* net, ArenaList* list, uint32_t entry_bytes) {
  // Capacities run 0, 1, 2, 4, 7, 11; the plus one lets an empty list grow.
  const uint32_t capacity = list->capacity + list->capacity / 2 + 1;
  // The old array is freed only after the copy, so the arena must hold both for a moment. On
  // failure the list is unchanged.
  const uint32_t array = NetArenaAlloc(net, capacity * entry_bytes);
  if (array == 0) return false;
  if (list->array != 0) {
    std::memcpy(ArenaBytes(net) + array, ArenaBytes(net) + list->array, list->count * entry_bytes);
    NetArenaFree(net, list->array, list->capacity * entry_bytes);
  }
  list->array = array;
  list->capacity = capacity;
  return true;
}

}  // namespace

void PoolListInit(NetArena* net, uint32_t list_offset, uint32_t first_offset, uint32_t size) {
  ArenaList* list = At<ArenaList>(net, list_offset);
  list->capacity = 2;
  list->count = 1;
  list->array = NetArenaAlloc(net, 2 * kPairBytes);
  if (list->array == 0) {
    // An empty list stays consistent: PoolListAlloc finds nothing, and PoolListFree can still grow
    // an array later.
    list->capacity = list->count = 0;
    return;
  }
  PoolPairs(net, *list)[0] = {first_offset, size};
}

uint32_t PoolListAlloc(NetArena* net, uint32_t list_offset, uint32_t size) {
  ArenaList* list = At<ArenaList>(net, list_offset);
  const uint32_t need = RoundUp(size, 4);
  FreePair* pairs = PoolPairs(net, *list);
  for (uint32_t i = 0; i < list->count; ++i) {
    if (pairs[i].size < need) continue;
    const uint32_t result = pairs[i].offset;
    // Unlike the arena, a pool may give away its last block whole, because its pairs are stored
    // elsewhere.
    if (pairs[i].size == need) {
      for (uint32_t j = i; j + 1 < list->count; ++j) pairs[j] = pairs[j + 1];
      --list->count;
    } else {
      pairs[i].offset += need;
      pairs[i].size -= need;
    }
    return result;
  }
  return 0;
}

// Finds the first pair at or above `offset`, then joins the range to whichever neighbours it
// touches. With {100, 20} and {140, 60}, freeing 20 at 120 leaves the single pair {100, 100}.
void PoolListFree(NetArena* net, uint32_t list_offset, uint32_t offset, uint32_t size) {
  ArenaList* list = At<ArenaList>(net, list_offset);
  const uint32_t need = RoundUp(size, 4);
  if (need == 0) return;
  FreePair* pairs = PoolPairs(net, *list);
  uint32_t i = 0;
  while (i < list->count && pairs[i].offset < offset) ++i;
  const bool joins_prev = i > 0 && pairs[i - 1].offset + pairs[i - 1].size == offset;
  const bool joins_next = i < list->count && pairs[i].offset == offset + need;
  if (joins_prev && joins_next) {
    pairs[i - 1].size += need + pairs[i].size;
    for (uint32_t j = i; j + 1 < list->count; ++j) pairs[j] = pairs[j + 1];
    --list->count;
  } else if (joins_prev) {
    pairs[i - 1].size += need;
  } else if (joins_next) {
    pairs[i].offset = offset;
    pairs[i].size += need;
  } else {
    if (list->count == list->capacity) {
      if (!GrowArray(net, list, kPairBytes)) return;
      // Growing moved the array, so the earlier pointer refers to freed storage.
      pairs = PoolPairs(net, *list);
    }
    for (uint32_t j = list->count; j > i; --j) pairs[j] = pairs[j - 1];
    pairs[i] = {offset, need};
    ++list->count;
  }
}

void PoolListDestroy(NetArena* net, uint32_t list_offset) {
  ArenaList* list = At<ArenaList>(net, list_offset);
  if (list == nullptr || list->array == 0) return;
  NetArenaFree(net, list->array, list->capacity * kPairBytes);
  // Makes a repeated call return early instead of freeing the array twice.
  list->array = 0;
}

// ---- lists and pairs

void ArenaList_Init(NetArena* net, ArenaList* list, uint32_t capacity) {
  list->count = 0;
  list->array = 0;
  if (capacity == 0) return;
  list->capacity = capacity;
  list->array = NetArenaAlloc(net, capacity * sizeof(uint32_t));
  if (list->array == 0) list->capacity = 0;
}

// Counts 4 bytes per entry. A pool list holds 8-byte pairs and must go through PoolListDestroy, or
// only half its array would return.
void ArenaList_Free(NetArena* net, ArenaList* list) {
  if (list->array != 0) NetArenaFree(net, list->array, list->capacity * sizeof(uint32_t));
  list->capacity = list->count = list->array = 0;
}

// Inserts before `position`, and at the end when it equals the count. A position past the end, a
// zero value or a full arena adds nothing, and the caller is not told.
void ArenaList_Append(NetArena* net, ArenaList* list, uint32_t position, uint32_t value) {
  if (position > list->count) return;
  if (list->count == list->capacity && !GrowArray(net, list, sizeof(uint32_t))) return;
  if (value == 0) return;
  uint32_t* data = ArenaListData(net, *list);
  for (uint32_t i = list->count; i > position; --i) data[i] = data[i - 1];
  data[position] = value;
  ++list->count;
}

bool ArenaList_Contains(const NetArena* net, const ArenaList* list, uint32_t value) {
  const uint32_t* data = ArenaListData(net, *list);
  for (uint32_t i = 0; i < list->count; ++i)
    if (data[i] == value) return true;
  return false;
}

// A single value is stored in the pair itself; from two upwards `value` is the offset of a zeroed
// array. Readers tell the two forms apart by `count`.
void IoPair_Init(NetArena* net, IoPair* pair, uint32_t count) {
  pair->value = 0;
  pair->count = count;
  if (count < 2) return;
  pair->value = NetArenaAlloc(net, count * sizeof(uint32_t));
  if (pair->value != 0) std::memset(ArenaBytes(net) + pair->value, 0, count * sizeof(uint32_t));
}

void IoPair_Free(NetArena* net, IoPair* pair) {
  // Pairs of fewer than two own no storage and keep their contents.
  if (pair->count < 2) return;
  if (pair->value != 0) NetArenaFree(net, pair->value, pair->count * sizeof(uint32_t));
  pair->value = pair->count = 0;
}

uint32_t IoPairGet(const NetArena* net, const IoPair& pair, uint32_t i) {
  if (i >= pair.count) return 0;
  if (pair.count == 1) return pair.value;
  return At<uint32_t>(net, pair.value)[i];
}

void IoPairSet(NetArena* net, IoPair& pair, uint32_t i, uint32_t value) {
  if (i >= pair.count) return;
  if (pair.count == 1) {
    pair.value = value;
  } else {
    At<uint32_t>(net, pair.value)[i] = value;
  }
}

// ---- containers over caller buffers

Status IdQueue_Init(IdQueue* queue, uint32_t* buffer, uint32_t capacity) {
  if (buffer == nullptr) return kNnBadArgument;
  *queue = {capacity, 0, buffer};
  return kNnOk;
}
// Leaves no buffer and a capacity of 0, so pushes fail until IdQueue_Init runs again.
void IdQueue_Reset(IdQueue* queue) { *queue = {}; }
Status IdQueue_Push(IdQueue* queue, uint32_t id) {
  if (queue->count == queue->capacity) return kNnBadArgument;
  queue->ids[queue->count++] = id;
  return kNnOk;
}
bool IdQueue_Contains(const IdQueue* queue, uint32_t id) {
  for (uint32_t i = 0; i < queue->count; ++i)
    if (queue->ids[i] == id) return true;
  return false;
}

Status IdStack_Init(IdStack* stack, uint32_t* buffer, uint32_t capacity) {
  if (buffer == nullptr) return kNnBadArgument;
  *stack = {capacity, -1, buffer};
  return kNnOk;
}
void IdStack_Reset(IdStack* stack) { *stack = {}; }
bool IdStack_IsEmpty(const IdStack* stack) { return stack->top == -1; }
Status IdStack_Push(IdStack* stack, uint32_t id) {
  // `top` is the index of the last id, so with capacity 3 the last push that succeeds moves it
  // from 1 to 2.
  if (stack->top + 1 >= static_cast<int32_t>(stack->capacity)) return kNnBadArgument;
  stack->ids[++stack->top] = id;
  return kNnOk;
}
Status IdStack_Pop(IdStack* stack) {
  if (IdStack_IsEmpty(stack)) return kNnBadArgument;
  stack->ids[stack->top--] = 0;
  return kNnOk;
}
// On an empty stack `out` is left unwritten, so the status must be checked first.
Status IdStack_Top(const IdStack* stack, uint32_t* out) {
  if (IdStack_IsEmpty(stack)) return kNnBadArgument;
  *out = stack->ids[stack->top];
  return kNnOk;
}

}  // namespace orvnn
