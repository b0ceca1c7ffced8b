// Blocks mapped from the system on their own, so that freeing one gives its pages back at once.
//
// The C library's heap keeps freed memory for later requests, and may serve even large blocks
// from its arenas; a stage's freed frames then stay in the process under the next stages'
// peaks. The library takes its own large blocks here instead. Where the system has no
// anonymous mappings, the blocks come from the heap.
#pragma once

#include <cstddef>

namespace dl {

// Blocks from this size up are worth a mapping of their own.
inline constexpr size_t kMappedBlockBytes = size_t{1} << 20;

// A block of `bytes`, aligned to a page (to 64 bytes from the heap), or null when refused.
void* MapBlock(size_t bytes);
// Gives back a block of MapBlock(bytes); null is ignored.
void UnmapBlock(void* block, size_t bytes);

// Asks that the whole large pages inside [at, at + bytes) be backed by large pages when they are
// first touched, where the system offers them. For a block that is written whole soon after it
// is had: it then costs a fault per large page instead of one per page, and no more memory.
void PreferLargePages(void* at, size_t bytes);

}  // namespace dl
