// The network arena's allocator, the pool lists that manage other address spaces with their
// bookkeeping inside the arena, growable lists, I/O pairs, typed objects, and two small
// containers over caller buffers. Nothing here uses the process heap or locks.
#pragma once

#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"

namespace orvnn {

// Rounded up to 8. 0 when no block is large enough (the last block never goes whole).
uint32_t NetArenaAlloc(NetArena* net, uint32_t size);
void NetArenaFree(NetArena* net, uint32_t offset, uint32_t size);

// Free pair i of the arena (pair 0 has the lowest offset, at the very end of the block).
FreePair* ArenaFreePair(NetArena* net, uint32_t i);
// Makes the whole space from `first_free` up to one pair at the end a single free block. The
// caller has checked that first_free lies between the header and that pair.
void ResetArenaFreeList(NetArena* net);

// Creates an object of the raw type id (descriptor size, constructor run); 0 when the id is
// unknown or the arena is full.
uint32_t NetCreateObject(NetArena* net, uint32_t raw_type_id);
void NetDestroyObject(NetArena* net, uint32_t offset);

// Pool lists: an ArenaList (at `list`) of FreePair entries, ascending, non-touching.
void PoolListInit(NetArena* net, uint32_t list, uint32_t first_offset, uint32_t size);
// Rounded up to 4; 0 when nothing fits.
uint32_t PoolListAlloc(NetArena* net, uint32_t list, uint32_t size);
void PoolListFree(NetArena* net, uint32_t list, uint32_t offset, uint32_t size);
void PoolListDestroy(NetArena* net, uint32_t list);

void ArenaList_Init(NetArena* net, ArenaList* list, uint32_t capacity);
void ArenaList_Free(NetArena* net, ArenaList* list);
void ArenaList_Append(NetArena* net, ArenaList* list, uint32_t position, uint32_t value);
bool ArenaList_Contains(const NetArena* net, const ArenaList* list, uint32_t value);
inline uint32_t* ArenaListData(NetArena* net, const ArenaList& list) {
  return At<uint32_t>(net, list.array);
}
inline const uint32_t* ArenaListData(const NetArena* net, const ArenaList& list) {
  return At<uint32_t>(net, list.array);
}

void IoPair_Init(NetArena* net, IoPair* pair, uint32_t count);
void IoPair_Free(NetArena* net, IoPair* pair);
// Element i of the pair (i < count).
uint32_t IoPairGet(const NetArena* net, const IoPair& pair, uint32_t i);
void IoPairSet(NetArena* net, IoPair& pair, uint32_t i, uint32_t value);

// Ids in insertion order over a caller's buffer.
struct IdQueue {
  uint32_t capacity;
  uint32_t count;
  uint32_t* ids;
};
[[nodiscard]] Status IdQueue_Init(IdQueue* queue, uint32_t* buffer, uint32_t capacity);
void IdQueue_Reset(IdQueue* queue);
[[nodiscard]] Status IdQueue_Push(IdQueue* queue, uint32_t id);
bool IdQueue_Contains(const IdQueue* queue, uint32_t id);

struct IdStack {
  uint32_t capacity;
  int32_t top;  // -1 when empty
  uint32_t* ids;
};
[[nodiscard]] Status IdStack_Init(IdStack* stack, uint32_t* buffer, uint32_t capacity);
void IdStack_Reset(IdStack* stack);
bool IdStack_IsEmpty(const IdStack* stack);
[[nodiscard]] Status IdStack_Push(IdStack* stack, uint32_t id);
[[nodiscard]] Status IdStack_Pop(IdStack* stack);
[[nodiscard]] Status IdStack_Top(const IdStack* stack, uint32_t* out);

}  // namespace orvnn
