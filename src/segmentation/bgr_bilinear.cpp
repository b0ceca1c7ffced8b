/*
 * Resizes a packed three-channel image by blending two neighbours across and two rows down, both
 * with weights in 1/256. Column positions are worked out once into the caller's buffer. Each
 * destination row then needs two horizontally blended source rows, which are kept in the same
 * buffer and reused while successive rows fall between the same pair. Nothing is allocated and no
 * state survives the call.
 */
#include "segmentation/bgr_bilinear.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// One destination column's two neighbours and the weight of the right one, in 1/256.
struct ColumnTap {
  uint16_t left, right, weight, left_weight;
};
static_assert(sizeof(ColumnTap) == 8);

// Sampling position of index i over a step computed as the device does, in single precision.
float Step(int32_t source_extent, int32_t destination_extent) {
  // Index 6 of 7 over 4 source pixels lands at 2.99: left neighbour 2, right neighbour 3, weight
  // 253. A destination extent of 1 would divide by zero, so the callers handle it first.
  return (static_cast<float>(source_extent - 1) + -0.01f) /
         static_cast<float>(destination_extent - 1);
}

void FillColumnTaps(ColumnTap* taps, int32_t sw, int32_t dw) {
  if (dw == 1) {
    taps[0] = {0, 1, 0, 256};
    return;
  }
  const float step = Step(sw, dw);
  for (int32_t i = 0; i < dw; ++i) {
    const float fx = step * static_cast<float>(i);
    // The cap keeps x0 + 1 inside the row should rounding carry fx up to the last column.
    const auto x0 = static_cast<int32_t>(std::min(fx, static_cast<float>(sw - 2)));
    const auto weight = static_cast<int32_t>((fx - static_cast<float>(x0)) * 256.0f);
    taps[i] = {static_cast<uint16_t>(x0), static_cast<uint16_t>(x0 + 1),
               static_cast<uint16_t>(weight), static_cast<uint16_t>(256 - weight)};
  }
}

void MurvelImg_BilinearRowGather(const uint8_t* row, const ColumnTap* taps, int32_t dw,
                                 uint16_t* out) {
  for (int32_t i = 0; i < dw; ++i) {
    const uint8_t* left = row + 3 * taps[i].left;
    const uint8_t* right = row + 3 * taps[i].right;
    // The two weights total 256, so the largest result, 256 * 255 = 65280, fits 16 bits.
    for (int32_t c = 0; c < 3; ++c)
      out[3 * i + c] =
          static_cast<uint16_t>(taps[i].left_weight * left[c] + taps[i].weight * right[c]);
  }
}

}  // namespace

int32_t MurvelImg_ResizeBgrBilinear(void* work, int32_t work_size, const uint8_t* src, int32_t sw,
                                    int32_t sh, int32_t spitch, uint8_t* dst, int32_t dw,
                                    int32_t dh, int32_t dpitch) {
  if (work == nullptr || src == nullptr || dst == nullptr) return -1;
  if (int64_t{work_size} < int64_t{kMurvelBilinearWorkPerColumn} * dw) return -2;
  if (dw < 1 || dh < 1) return 0;
  // Both neighbours of a sample must exist.
  if (sw < 2 || sh < 2) return -2;
  // Work layout: the column taps, then two rows of horizontally interpolated values.
  auto* taps = static_cast<ColumnTap*>(work);
  // Taps take 8 bytes a column and the two rows 12, so 20 of the 22 bytes demanded are used.
  uint16_t* upper = reinterpret_cast<uint16_t*>(taps + dw);
  uint16_t* lower = upper + 3 * dw;
  FillColumnTaps(taps, sw, dw);

  const float step_y = dh == 1 ? 0.0f : Step(sh, dh);
  int32_t held_upper = -1, held_lower = -1;
  for (int32_t j = 0; j < dh; ++j) {
    const float fy = step_y * static_cast<float>(j);
    const auto y0 = static_cast<int32_t>(fy);
    const int32_t y1 = y0 + 1;
    const auto wy = static_cast<uint32_t>((fy - static_cast<float>(y0)) * 256.0f);
    // Each needed source row is interpolated once.
    if (y0 != held_upper || y1 != held_lower) {
      // One source row further down, the old lower row becomes the upper one, and only the new
      // lower row has to be computed.
      if (y0 == held_lower) {
        std::swap(upper, lower);
      } else {
        MurvelImg_BilinearRowGather(src + int64_t{y0} * spitch, taps, dw, upper);
      }
      MurvelImg_BilinearRowGather(src + int64_t{y1} * spitch, taps, dw, lower);
      held_upper = y0, held_lower = y1;
    }
    uint8_t* out = dst + int64_t{j} * dpitch;
    for (int32_t k = 0; k < 3 * dw; ++k)
      out[k] = static_cast<uint8_t>((upper[k] * (256 - wy) + lower[k] * wy) >> 16);
  }
  return 0;
}
