// Local contrast of a RAW Bayer frame, tile by tile on four threads: each quad's departure from
// its neighbourhood sets a boost, stronger in the dark and in the image centre, with which each
// sample's difference from its same-colour neighbours is added back. Works at 12 bits.
#pragma once

#include <cstdint>

#include "dusklite_types.h"
#include "platform/corvex_mem.h"

// 0, 2 for a refused layout (sides under 128, over 5000 tiles, a white level above 4095, a
// destination of another code or size), 3 for a non-RAW code, 4 when memory runs out, 0x2001
// when a worker cannot be started.
int32_t tarsel_raw_tone(CorvexMemMgr mem, PixdOffscreen* source, PixdOffscreen* destination,
                        int32_t strength, int32_t base_strength, int32_t knee, const float gains[4],
                        const int32_t black_levels[4], const uint32_t white_levels[4],
                        int32_t boost_strength, int32_t boost_level, int32_t unused,
                        int32_t shadow_strength, int32_t region, float unused_scale);
