// Two-valued 8-bit masks (0 clear, 255 set) of thumbnail size: shrink and grow passes over the
// 4-neighbourhood, a run-based connected-component labeller with one record per blob, and the
// blob operations built on it. Planes are continuous (row step = cols).
#pragma once

#include "platform/corvex_mem.h"

#include <cstddef>
#include <cstdint>

namespace dl {

struct BlobRecord {
  int32_t count;           // pixels of the blob
  int32_t index;           // blob number - 1
  int32_t x0, y0, x1, y1;  // inclusive bounding box, region coordinates
  int32_t unused[12];
};
static_assert(sizeof(BlobRecord) == 72 && offsetof(BlobRecord, x0) == 8);

struct BlobTable {
  BlobRecord* blobs = nullptr;
  int16_t* labels = nullptr;  // 0 outside blobs, else the blob number
  int32_t x0 = 0, y0 = 0;
  int32_t width = 0, height = 0;
  int32_t stride = 0;
  int32_t count = 0;  // blobs of the last labelling; -1 or -2 when memory ran out
  int32_t capacity = 0;
};

// Connectivity of the labeller.
inline constexpr int kConnect8 = 8, kConnect4 = 4;
inline constexpr uint8_t kMaskSet = 255;

// Returns 0, or -1 when the records or the label image cannot be allocated.
int BlobTable_Alloc(CorvexMemMgr mem, BlobTable* table, int x0, int y0, int width, int height,
                    int stride, int capacity);
void BlobTable_Free(CorvexMemMgr mem, BlobTable* table);

// Labels the pixels equal to `foreground`. Labels run out at capacity - 1 blobs' worth of new
// runs; later new runs stay unlabelled. Returns count.
int label_blobs(CorvexMemMgr mem, BlobTable* table, const uint8_t* mask, int connectivity,
                int foreground, int relabel);
void remove_small_blobs(const BlobTable* table, uint8_t* mask, int cols, int step, int min_area);
// Sets every 4-connected clear region of at most largest_hole pixels. Returns 0, 2 for no table.
int fill_small_holes(CorvexMemMgr mem, const BlobTable* table, uint8_t* mask, int largest_hole);
// Adds to the strong mask the weak blobs that touch a strong blob, grown by 2.
void grow_blobs(const BlobTable* strong, uint8_t* mask, int cols, int rows, const BlobTable* weak,
                uint8_t* scratch, int size_check);

void mask_shrink(uint8_t* plane, int step, int cols, int rows, int passes);
void mask_grow(uint8_t* plane, int step, int cols, int rows, int passes);

}  // namespace dl
