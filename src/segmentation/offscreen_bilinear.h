// Bilinear resize of 8-bit planes and two-plane 4:2:0 images on a centre-aligned grid with
// 8-bit fractional weights: an equal size is an exact copy, edges repeat. Chroma pairs are
// taken from the nearest source pair. Results truncate; the caller's work buffer holds every
// table.
#pragma once

#include <cstdint>

#include "dusklite_types.h"

inline constexpr int32_t kMurvelGrayWorkPerColumn = 10;
inline constexpr int32_t kMurvelTwoPlaneWorkPerColumn = 18;

// 0; -1 for a missing buffer; -2 for a work buffer below 10 x dw bytes.
int32_t MurvelImg_ResizeGrayBilinear(void* work, int32_t work_size, const uint8_t* src, int32_t sw,
                                     int32_t sh, int32_t spitch, uint8_t* dst, int32_t dw,
                                     int32_t dh, int32_t dpitch);

// Luma by bilinear interpolation, chroma pairs from the pair holding the first tap of each
// even pixel of each even row. 0; -1 for a missing buffer or plane; -2 for a destination of odd
// width or height or narrower than 16 columns, or a work buffer below 18 x dw bytes. Chroma
// rows are addressed with each image's plane-1 pitch.
int32_t MurvelImg_ResizeTwoPlaneBilinear(void* work, int32_t work_size, const PixdOffscreen* src,
                                         PixdOffscreen* dst);
