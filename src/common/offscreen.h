// Offscreen images with storage of their own: the descriptor in one block and every plane,
// one after the other, in a second block, laid out by the pixel-array format.
#pragma once

#include <cstdint>

#include "dusklite_types.h"
#include "platform/corvex_mem.h"

extern "C" {

inline constexpr int32_t kPixdUnsupportedFormat = 3;
inline constexpr int32_t kPixdOutOfMemory = 4;

// Allocates through the manager (the heap when it is null). Returns 0 with *image set, or
// kPixdUnsupportedFormat or kPixdOutOfMemory with *image null and nothing left allocated.
// The planes are not cleared.
int32_t PixdOffscreenCreate(PixdOffscreen** image, int32_t width, int32_t height, uint32_t format,
                            CorvexMemMgr manager);

// Frees the image made by PixdOffscreenCreate on the same manager and nulls *image; a null
// image does nothing.
void PixdOffscreenFree(PixdOffscreen** image, CorvexMemMgr manager);

}  // extern "C"
