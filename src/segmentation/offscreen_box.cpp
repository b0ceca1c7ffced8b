#include "segmentation/offscreen_box.h"

#include <algorithm>
#include <vector>

#include "segmentation/image_turns.h"

namespace {

// Cells wider than this take the exact quotient; narrower ones the single-precision
// reciprocal, which differs from it by one for some sums of large cells.
constexpr int64_t kGroupedWidthRatio = 16;

// Cell boundaries of one axis: cell i covers [edge[i], edge[i + 1]).
std::vector<int64_t> CellEdges(int32_t source, int32_t destination) {
  std::vector<int64_t> edges(static_cast<size_t>(destination) + 1);
  const double ratio = static_cast<double>(source) / destination;
  for (int32_t i = 0; i <= destination; ++i) edges[i] = static_cast<int64_t>(i * ratio) + 1;
  edges[destination] = std::min<int64_t>(edges[destination], source);
  return edges;
}

// The column and row boundaries of the cells of a reduction: cell (i, j) covers the source
// columns x[i] to x[i + 1] - 1 and rows y[j] to y[j + 1] - 1.
struct BoxCellTable {
  BoxCellTable(const PixdOffscreen& src, const PixdOffscreen& dst)
      : x(CellEdges(src.i32Width, dst.i32Width)), y(CellEdges(src.i32Height, dst.i32Height)) {}
  std::vector<int64_t> x, y;
};

// A cell that holds no index takes the nearest one inside the source.
std::pair<int64_t, int64_t> NonEmpty(int64_t first, int64_t end, int64_t extent) {
  if (first < end) return {first, end};
  const int64_t nearest = std::min(first, extent - 1);
  return {nearest, nearest + 1};
}

uint8_t Mean(uint64_t sum, uint64_t count, bool reciprocal) {
  if (!reciprocal) return static_cast<uint8_t>(sum / count);
  const auto inverse = static_cast<float>(1.0 / static_cast<double>(count));
  const auto value = static_cast<int64_t>(static_cast<float>(sum) * inverse);
  return static_cast<uint8_t>(std::min<int64_t>(value, 255));
}

}  // namespace

int32_t MurvelImg_ResizeTwoPlaneBox(const PixdOffscreen* src, PixdOffscreen* dst) {
  if (src == nullptr || dst == nullptr) return kMurvelImgMissing;
  if (src->u32PixelArrayFormat != kMurvelFormatNv21 || dst->i32Height >= src->i32Height ||
      dst->i32Width >= src->i32Width || dst->u32PixelArrayFormat != kMurvelFormatNv21)
    return kMurvelImgUnsuitable;
  const int32_t sw = src->i32Width, sh = src->i32Height, dw = dst->i32Width, dh = dst->i32Height;
  if (dw < 1 || dh < 1) return kMurvelImgOk;
  const BoxCellTable cells(*src, *dst);
  const std::vector<int64_t>&x = cells.x, &y = cells.y;
  const bool grouped = int64_t{sw} <= kGroupedWidthRatio * dw;
  const int32_t grouped_columns = grouped ? dw / 8 * 8 : 0;
  const int64_t chroma_rows = sh / 2;
  for (int32_t j = 0; j < dh; ++j) {
    uint8_t* luma = dst->ppu8Plane[0] + int64_t{j} * dst->pi32Pitch[0];
    for (int32_t i = 0; i < dw; ++i) {
      uint64_t sum = 0;
      for (int64_t r = y[j]; r < y[j + 1]; ++r) {
        const uint8_t* row = src->ppu8Plane[0] + r * src->pi32Pitch[0];
        for (int64_t c = x[i]; c < x[i + 1]; ++c) sum += row[c];
      }
      luma[i] = Mean(sum, static_cast<uint64_t>((y[j + 1] - y[j]) * (x[i + 1] - x[i])),
                     i < grouped_columns);
    }
    if (j % 2 != 0) continue;
    // Chroma of a row pair comes from the chroma rows of its upper row's cells.
    const auto [r0, r1] = NonEmpty(y[j] >> 1, y[j + 1] >> 1, chroma_rows);
    uint8_t* chroma = dst->ppu8Plane[1] + int64_t{j / 2} * dst->pi32Pitch[1];
    for (int32_t k = 0; 2 * k + 1 < dw; ++k) {
      const auto [q0, q1] = NonEmpty(x[2 * k] & ~int64_t{1}, x[2 * k + 2] & ~int64_t{1}, sw);
      uint64_t first = 0, second = 0, pairs = 0;
      for (int64_t r = r0; r < r1; ++r) {
        const uint8_t* row = src->ppu8Plane[1] + r * src->pi32Pitch[1];
        for (int64_t q = q0 & ~int64_t{1}; q < q1; q += 2, ++pairs) {
          first += row[q];
          second += row[q + 1];
        }
      }
      const bool reciprocal = 2 * k < grouped_columns;
      chroma[2 * k] = Mean(first, pairs, reciprocal);
      chroma[2 * k + 1] = Mean(second, pairs, reciprocal);
    }
  }
  return kMurvelImgOk;
}

int32_t MurvelImg_ResizeBgrBox(const PixdOffscreen* src, PixdOffscreen* dst) {
  if (dst->i32Width > src->i32Width) return kMurvelImgUnsuitable;
  const int32_t sw = src->i32Width, sh = src->i32Height, dw = dst->i32Width, dh = dst->i32Height;
  if (dw < 1 || dh < 1 || sw < 1 || sh < 1) return kMurvelImgOk;
  const BoxCellTable cells(*src, *dst);
  const std::vector<int64_t>&x = cells.x, &y = cells.y;
  for (int32_t j = 0; j < dh; ++j) {
    const auto [r0, r1] = NonEmpty(y[j], y[j + 1], sh);
    uint8_t* out = dst->ppu8Plane[0] + int64_t{j} * dst->pi32Pitch[0];
    for (int32_t i = 0; i < dw; ++i) {
      const auto [c0, c1] = NonEmpty(x[i], x[i + 1], sw);
      uint64_t sum[3] = {};
      for (int64_t r = r0; r < r1; ++r) {
        const uint8_t* row = src->ppu8Plane[0] + r * src->pi32Pitch[0];
        for (int64_t c = c0; c < c1; ++c)
          for (int ch = 0; ch < 3; ++ch) sum[ch] += row[3 * c + ch];
      }
      const auto n = static_cast<uint64_t>((r1 - r0) * (c1 - c0));
      for (int ch = 0; ch < 3; ++ch) out[3 * i + ch] = static_cast<uint8_t>(sum[ch] / n);
    }
  }
  return kMurvelImgOk;
}
