// Bilinear resize of packed blue-green-red images with 8-bit fractional weights. The grid is
// corner-aligned with an inward margin of 0.01 pixel, so every right-hand neighbour lies inside
// the source. Results truncate; the caller's work buffer holds every table.
#pragma once

#include <cstdint>

// Work bytes a destination column.
inline constexpr int32_t kMurvelBilinearWorkPerColumn = 22;

// 0; -1 for a missing buffer; -2 when the work buffer is below 22 x dw bytes or the source
// is below 2 x 2. A destination
// with no rows or columns is a success that writes nothing.
int32_t MurvelImg_ResizeBgrBilinear(void* work, int32_t work_size, const uint8_t* src, int32_t sw,
                                    int32_t sh, int32_t spitch, uint8_t* dst, int32_t dw,
                                    int32_t dh, int32_t dpitch);
