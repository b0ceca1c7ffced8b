// The base library's memory services. On a phone they are libcorvex.so; here they are ours.
//
// A memory manager carves blocks out of a caller's buffer; a null manager allocates from the
// process heap. Every call is safe from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef void* CorvexMemMgr;

CorvexMemMgr MMemMgrCreate(void* buffer, int64_t length);
int32_t MMemMgrDestroy(CorvexMemMgr manager);

// A block of at least `size` bytes, 16-byte aligned, or null when the request cannot be met.
void* MMemAlloc(CorvexMemMgr manager, int64_t size);
void MMemFree(CorvexMemMgr manager, void* block);

void MMemSet(void* block, int32_t value, int64_t size);
void MMemCpy(void* destination, const void* source, int64_t size);

}  // extern "C"
