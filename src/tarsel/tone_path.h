// The guided tone path of the merged frame and its plane helpers.
#pragma once

#include <cstdint>

#include "tarsel/handle.h"

namespace dl::tarsel {

// Copies src into dst at (1, 1), repeating one row and column before it and the last ones
// after; both planes have a pitch equal to their width.
void tarsel_pad_plane(const uint16_t* src, int sw, int sh, uint16_t* dst, int dw, int dh);
// Bilinear enlargement by 2^s (s >= 1), rows within the rectangle (whole plane when null).
void tarsel_upscale_plane(uint16_t* dst, int dw, int dh, int dp, const uint16_t* src, int sw,
                          int sh, int sp, const OrvRect* rect, int s);
void tarsel_upscale_row(uint16_t* dst, int x0, int x1, int sy, int fy, const uint16_t* src, int sw,
                        int sp, int s);

// Tone-maps the merged frame in place: 14-bit samples in, 10-bit out. The output must carry a
// 10-bit RAW code and a pitch of twice its width (2 otherwise); 4 when out of memory.
[[nodiscard]] int32_t GuidedTonePath(CorvexMemMgr mem, const TarselHandle& h, PixdOffscreen& out,
                                     TarselProcessOptions& options);

}  // namespace dl::tarsel
