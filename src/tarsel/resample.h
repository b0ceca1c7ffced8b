// Whole-factor reduction of an image into small 8-bit planes, one value per f x f block, by a
// kernel chosen by pixel format and factor: RAW Bayer frames give a display-curve luma (and
// green or colour-sum planes), YUV images their reduced luma and chroma.
#pragma once

#include <cstdint>

#include "tarsel/tarsel.h"

namespace dl::tarsel {

struct TarselResampleParam;

// Depth and pattern code (100 RGGB, 102 GRBG, 103 GBRG, 101 BGGR) of a RAW code; both left as
// they are for any other code.
void tarsel_raw_format_info(uint32_t format, int32_t* depth, int32_t* pattern);

// `rect` is {left, top, right, bottom} with right and bottom inclusive, null for the whole
// source; it is cut to multiples of 2f. 2 for f < 1; nothing is done (0) for f > 8, a format
// outside the kernels' table, and RAW sources at factors 1, 3, 5, 6 and 7, which have no
// meaningful kernel. The destination must hold the output. `black` is read by the factor-8
// RAW kernel only; `extra` and `mode` are not read.
int32_t tarsel_resample(const PixdOffscreen& src, const PixdOffscreen& dst,
                        const PixdOffscreen* extra, const OrvRect* rect, int32_t f,
                        const TarselResampleParam& params, uint32_t mode, uint32_t black);

}  // namespace dl::tarsel
