#include "platform/mapped_blocks.h"

#include <cstdint>

#if __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#include <sys/mman.h>
#include <unistd.h>
#define DL_HAVE_MMAP 1
#else
#include <new>
#define DL_HAVE_MMAP 0
#endif

namespace dl {

#if DL_HAVE_MMAP

namespace {
size_t MappedLength(size_t bytes) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}
}  // namespace

void* MapBlock(size_t bytes) {
  void* p = mmap(nullptr, MappedLength(bytes == 0 ? 1 : bytes), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void UnmapBlock(void* block, size_t bytes) {
  if (block != nullptr) munmap(block, MappedLength(bytes == 0 ? 1 : bytes));
}

void PreferLargePages(void* at, size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const uintptr_t start = reinterpret_cast<uintptr_t>(at);
  const uintptr_t begin = (start + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t end = (start + bytes) & ~(kLarge - 1);
  if (at != nullptr && end > begin) {
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)at;
  (void)bytes;
#endif
}

#else

void PreferLargePages(void*, size_t) {}

void* MapBlock(size_t bytes) { return ::operator new (bytes, std::align_val_t{64}, std::nothrow); }

void UnmapBlock(void* block, size_t) { ::operator delete (block, std::align_val_t{64}); }

#endif

}  // namespace dl
