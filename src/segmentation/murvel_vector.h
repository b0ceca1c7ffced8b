// A growable array of fixed-size elements on the heap: room for 256 at first, doubling when
// full.
#pragma once

#include <cstdint>

struct MurvelVector {
  uint8_t* pStorage;
  uint64_t u64Count;
  uint64_t u64Capacity;
  uint64_t u64ElementSize;
};

// Null when an allocation fails.
MurvelVector* MurvelVector_Create(uint64_t element_size);
void MurvelVector_Destroy(MurvelVector* vector);
uint64_t MurvelVector_Size(const MurvelVector* vector);
// 1 when the room cannot grow; the vector is then unchanged.
int32_t MurvelVector_PushBack(MurvelVector* vector, const void* element);
// 1 for an index not below the count.
int32_t MurvelVector_Get(const MurvelVector* vector, uint64_t index, void* out);
int32_t MurvelVector_Set(MurvelVector* vector, uint64_t index, const void* in);
