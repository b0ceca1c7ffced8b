// The nearest-neighbour scaler of 8-bit planes. On a phone this is FastCV's fcvScaleu8.
#pragma once

#include <cstdint>

extern "C" {

typedef enum { FASTCV_INTERPOLATION_TYPE_NEAREST_NEIGHBOR = 0 } fcvInterpolationType;

// Scales a src_width x src_height plane into dst_width x dst_height; strides in bytes.
// Returns 0 on success, non-zero for bad arguments.
int fcvScaleu8(const uint8_t* src, uint32_t src_width, uint32_t src_height, uint32_t src_stride,
               uint8_t* dst, uint32_t dst_width, uint32_t dst_height, uint32_t dst_stride,
               fcvInterpolationType interpolation);

}  // extern "C"
