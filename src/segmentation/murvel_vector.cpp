#include "segmentation/murvel_vector.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint64_t kInitialRoom = 256;
}

MurvelVector* MurvelVector_Create(uint64_t element_size) {
  auto* vector = static_cast<MurvelVector*>(std::malloc(sizeof(MurvelVector)));
  if (vector == nullptr) return nullptr;
  vector->pStorage = static_cast<uint8_t*>(std::malloc(kInitialRoom * element_size));
  if (vector->pStorage == nullptr) {
    std::free(vector);
    return nullptr;
  }
  vector->u64Count = 0;
  vector->u64Capacity = kInitialRoom;
  vector->u64ElementSize = element_size;
  return vector;
}

void MurvelVector_Destroy(MurvelVector* vector) {
  if (vector == nullptr) return;
  std::free(vector->pStorage);
  std::free(vector);
}

uint64_t MurvelVector_Size(const MurvelVector* vector) { return vector->u64Count; }

int32_t MurvelVector_PushBack(MurvelVector* vector, const void* element) {
  if (vector->u64Count == vector->u64Capacity) {
    void* grown = std::realloc(vector->pStorage, 2 * vector->u64Capacity * vector->u64ElementSize);
    if (grown == nullptr) return 1;
    vector->pStorage = static_cast<uint8_t*>(grown);
    vector->u64Capacity *= 2;
  }
  std::memcpy(vector->pStorage + vector->u64Count * vector->u64ElementSize, element,
              vector->u64ElementSize);
  ++vector->u64Count;
  return 0;
}

int32_t MurvelVector_Get(const MurvelVector* vector, uint64_t index, void* out) {
  if (index >= vector->u64Count) {
    std::fputs("index out vector range", stdout);
    return 1;
  }
  std::memcpy(out, vector->pStorage + index * vector->u64ElementSize, vector->u64ElementSize);
  return 0;
}

int32_t MurvelVector_Set(MurvelVector* vector, uint64_t index, const void* in) {
  if (index >= vector->u64Count) {
    std::puts("index out vector range");
    return 1;
  }
  std::memcpy(vector->pStorage + index * vector->u64ElementSize, in, vector->u64ElementSize);
  return 0;
}
