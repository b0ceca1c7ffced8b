// Area resize of interleaved 8-bit images of 1 to 4 channels. Shrinking averages the source
// pixels under each destination cell; growing in either direction interpolates with weights
// from the same cell geometry, so that an integer enlargement replicates pixels. Every
// conversion of a real value to an integer clamps and truncates.
#pragma once

#include <cstdint>

// ksize is the number of interpolation taps and is always 2. Working memory comes from the
// heap; when it cannot be had, nothing is written.
void MurvelImg_ResizeArea(const uint8_t* src, int32_t src_step, int32_t sw, int32_t sh,
                          uint8_t* dst, int32_t dst_step, int32_t dw, int32_t dh, int32_t channels,
                          int32_t ksize);
