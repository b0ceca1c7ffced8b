#include "segmentation/offscreen_bilinear.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr int32_t kMinTwoPlaneWidth = 16;

// The two taps of one destination index and the weight of the second, in 1/256.
struct Tap {
  uint16_t first, second, weight;
};

Tap GridTap(int32_t s, int32_t d, int32_t i) {
  const float scale = static_cast<float>(s) / static_cast<float>(d);
  const float m = scale * (static_cast<float>(i) + 0.5f);
  const float f = m - 0.5f;
  const auto t0 = static_cast<int32_t>(std::max(f, 0.0f));
  const auto t1 = static_cast<int32_t>(std::min(m + 0.5f, static_cast<float>(s - 1)));
  const auto w = static_cast<int32_t>(std::fabs(f - static_cast<float>(t0)) * 256.0f);
  return {static_cast<uint16_t>(t0), static_cast<uint16_t>(t1), static_cast<uint16_t>(w)};
}

// The horizontal pass of one source row: every column's two taps, weighted.
void MurvelImg_BilinearRowGray(const uint8_t* row, uint16_t* out, int32_t count, const Tap* taps) {
  for (int32_t i = 0; i < count; ++i) {
    const Tap& t = taps[i];
    out[i] = static_cast<uint16_t>((256 - t.weight) * row[t.first] + t.weight * row[t.second]);
  }
}

// Horizontal values of source rows, each computed once while consecutive destination rows
// need it.
class RowCache {
 public:
  RowCache(const Tap* columns, int32_t dw, uint16_t* rows)
      : columns_(columns), dw_(dw), upper_(rows), lower_(rows + dw) {}

  void Load(const uint8_t* plane, int32_t pitch, int32_t y0, int32_t y1) {
    if (y0 == held_upper_ && y1 == held_lower_) return;
    if (y0 == held_lower_) {
      std::swap(upper_, lower_);
    } else {
      MurvelImg_BilinearRowGray(plane + int64_t{y0} * pitch, upper_, dw_, columns_);
    }
    MurvelImg_BilinearRowGray(plane + int64_t{y1} * pitch, lower_, dw_, columns_);
    held_upper_ = y0, held_lower_ = y1;
  }

  void Vertical(uint32_t wy, uint8_t* out) const {
    for (int32_t i = 0; i < dw_; ++i)
      out[i] = static_cast<uint8_t>((upper_[i] * (256 - wy) + lower_[i] * wy) >> 16);
  }

 private:
  const Tap* columns_;
  int32_t dw_;
  uint16_t* upper_;
  uint16_t* lower_;
  int32_t held_upper_ = 65535, held_lower_ = 65535;
};

// Work layout: the column taps (6 bytes a column), then two rows of horizontal values.
Tap* ColumnTaps(void* work, int32_t sw, int32_t dw) {
  auto* taps = static_cast<Tap*>(work);
  for (int32_t i = 0; i < dw; ++i) taps[i] = GridTap(sw, dw, i);
  return taps;
}

// Nearest chroma: destination pair k copies the pair holding the first tap of column 2k.
void MurvelImg_ChromaRowGather(const uint8_t* row, uint8_t* out, int32_t pairs, const Tap* taps) {
  for (int32_t k = 0; k < pairs; ++k) {
    const int32_t q = taps[2 * k].first & ~1;
    out[2 * k] = row[q];
    out[2 * k + 1] = row[q + 1];
  }
}

void LumaRow(RowCache& cache, const PixdOffscreen* src, PixdOffscreen* dst, int32_t j) {
  const Tap row = GridTap(src->i32Height, dst->i32Height, j);
  cache.Load(src->ppu8Plane[0], src->pi32Pitch[0], row.first, row.second);
  cache.Vertical(row.weight, dst->ppu8Plane[0] + int64_t{j} * dst->pi32Pitch[0]);
}

}  // namespace

int32_t MurvelImg_ResizeGrayBilinear(void* work, int32_t work_size, const uint8_t* src, int32_t sw,
                                     int32_t sh, int32_t spitch, uint8_t* dst, int32_t dw,
                                     int32_t dh, int32_t dpitch) {
  if (work == nullptr || src == nullptr || dst == nullptr) return -1;
  if (int64_t{work_size} < int64_t{kMurvelGrayWorkPerColumn} * dw) return -2;
  if (dw < 1 || dh < 1) return 0;
  Tap* columns = ColumnTaps(work, sw, dw);
  RowCache cache(columns, dw, reinterpret_cast<uint16_t*>(columns + dw));
  for (int32_t j = 0; j < dh; ++j) {
    const Tap row = GridTap(sh, dh, j);
    cache.Load(src, spitch, row.first, row.second);
    cache.Vertical(row.weight, dst + int64_t{j} * dpitch);
  }
  return 0;
}

int32_t MurvelImg_ResizeTwoPlaneBilinear(void* work, int32_t work_size, const PixdOffscreen* src,
                                         PixdOffscreen* dst) {
  if (work == nullptr || src == nullptr || dst == nullptr || src->ppu8Plane[0] == nullptr ||
      src->ppu8Plane[1] == nullptr || dst->ppu8Plane[0] == nullptr || dst->ppu8Plane[1] == nullptr)
    return -1;
  const int32_t dw = dst->i32Width, dh = dst->i32Height;
  if (dw % 2 != 0) return -2;
  if (int64_t{work_size} < int64_t{kMurvelTwoPlaneWorkPerColumn} * dw) return -2;
  if (dh < 1) return 0;
  // Rows come in pairs and whole chroma pairs are written.
  if (dw < kMinTwoPlaneWidth || dh % 2 != 0) return -2;
  Tap* columns = ColumnTaps(work, src->i32Width, dw);
  RowCache cache(columns, dw, reinterpret_cast<uint16_t*>(columns + dw));
  for (int32_t j = 0; j < dh; j += 2) {
    LumaRow(cache, src, dst, j);
    const int32_t y0 = GridTap(src->i32Height, dh, j).first;
    const uint8_t* chroma = src->ppu8Plane[1] + int64_t{y0 >> 1} * src->pi32Pitch[1];
    uint8_t* out = dst->ppu8Plane[1] + int64_t{j / 2} * dst->pi32Pitch[1];
    MurvelImg_ChromaRowGather(chroma, out, dw / 2, columns);
    LumaRow(cache, src, dst, j + 1);
  }
  return 0;
}
