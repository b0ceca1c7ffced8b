/*
 * Shrinks or enlarges an interleaved 8-bit image by one of three methods, chosen from the two
 * source-to-destination ratios. Whole ratios average plain blocks, and other reductions turn both
 * axes into weight lists and sum rows of floats. An image that grows in at least one direction
 * goes through a two-tap fixed-point blend. The entry point turns away null images and empty
 * extents and builds one geometry record; the methods rely on that and do not check again. No
 * state outlives the call.
 */
#include "segmentation/area_resize.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// For ratios of 1 and more, neighbouring doubles lie at least this far apart, so the strict
// comparison in the entry point lets through only an exactly whole ratio.
constexpr double kEpsilon = 2.220446049250313e-16;
constexpr int32_t kCoefficientOne = 2048;  // bilinear weights in 1/2048

// Fractions are dropped, not rounded: 1.75 becomes 1. Clamping first keeps the cast within a byte.
uint8_t ClampTruncate(float value) {
  return static_cast<uint8_t>(std::min(std::max(value, 0.0f), 255.0f));
}

int32_t ClampCoefficient(float value) {
  return static_cast<int32_t>(std::min(std::max(value, -32768.0f), 32767.0f));
}

struct Geometry {
  const uint8_t* src;
  int64_t src_step;
  int32_t sw, sh;
  uint8_t* dst;
  int64_t dst_step;
  int32_t dw, dh, channels;
  // Source pixels per destination pixel, so a value above 1 means shrinking.
  double scale_x, scale_y;
};

// One destination row of a 2 x 2 reduction: the rounded mean of each square.
void MurvelImg_Halve2x2Row(const uint8_t* upper, const uint8_t* lower, int32_t dw, int32_t k,
                           uint8_t* out) {
  for (int32_t x = 0; x < dw; ++x)
    for (int32_t ch = 0; ch < k; ++ch) {
      const int64_t a = int64_t{2} * x * k + ch, b = a + k;
      out[x * k + ch] = static_cast<uint8_t>((upper[a] + upper[b] + lower[a] + lower[b] + 2) >> 2);
    }
}

void MurvelImg_ResizeAreaInteger(const Geometry& g, int32_t kx, int32_t ky) {
  const int32_t k = g.channels;
  // Two-channel images take the loop below instead, which truncates: a 2 x 2 sum of 7 gives 1
  // there and, with the rounding 2 added, 2 here.
  if (kx == 2 && ky == 2 && (k == 1 || k == 3 || k == 4)) {
    for (int32_t y = 0; y < g.dh; ++y) {
      const uint8_t* upper = g.src + int64_t{2} * y * g.src_step;
      MurvelImg_Halve2x2Row(upper, upper + g.src_step, g.dw, k, g.dst + y * g.dst_step);
    }
    return;
  }
  const float inverse = 1.0f / static_cast<float>(kx * ky);
  for (int32_t y = 0; y < g.dh; ++y) {
    uint8_t* out = g.dst + y * g.dst_step;
    for (int32_t x = 0; x < g.dw; ++x)
      for (int32_t ch = 0; ch < k; ++ch) {
        int32_t sum = 0;
        for (int32_t dy = 0; dy < ky; ++dy) {
          const uint8_t* row = g.src + (int64_t{y} * ky + dy) * g.src_step;
          for (int32_t dx = 0; dx < kx; ++dx) sum += row[(int64_t{x} * kx + dx) * k + ch];
        }
        out[x * k + ch] = ClampTruncate(static_cast<float>(sum) * inverse);
      }
  }
}

struct AreaEntry {
  int32_t source, destination;
  float weight;
};

std::vector<AreaEntry> MurvelImg_AreaWeightTable(int32_t n, int32_t m, double s, int32_t k) {
  std::vector<AreaEntry> table;
  for (int32_t d = 0; d < m; ++d) {
    const double f1 = d * s, f2 = f1 + s;
    const double cell = std::min(s, n - f1);
    const auto s2 = static_cast<int32_t>(std::min(std::floor(f2), static_cast<double>(n - 1)));
    const auto s1 = std::min(static_cast<int32_t>(std::ceil(f1)), s2);
    // A partly covered pixel counts only above a thousandth of its width, so rounding noise in d *
    // s adds no stray entry.
    if (s1 - f1 > 1e-3)
      table.push_back({(s1 - 1) * k, d * k, static_cast<float>((s1 - f1) / cell)});
    for (auto i = static_cast<int32_t>(std::ceil(f1)); i < s2; ++i)
      table.push_back({i * k, d * k, static_cast<float>(1.0 / cell)});
    if (f2 - s2 > 1e-3)
      table.push_back(
          {s2 * k, d * k, static_cast<float>(std::min(std::min(f2 - s2, 1.0), cell) / cell)});
  }
  return table;
}

// Relies on the entries of one destination row being adjacent in the list. A source row that
// straddles two destination rows has two entries and is reduced horizontally for each.
void MurvelImg_ResizeAreaWeighted(const Geometry& g) {
  const int32_t width = g.dw * g.channels;
  const std::vector<AreaEntry> columns =
      MurvelImg_AreaWeightTable(g.sw, g.dw, g.scale_x, g.channels);
  const std::vector<AreaEntry> rows = MurvelImg_AreaWeightTable(g.sh, g.dh, g.scale_y, 1);
  std::vector<float> buf(width), sum(width, 0.0f);
  auto write = [&](int32_t y) {
    uint8_t* out = g.dst + y * g.dst_step;
    for (int32_t i = 0; i < width; ++i) out[i] = ClampTruncate(sum[i]);
  };
  int32_t previous = rows.empty() ? 0 : rows.front().destination;
  for (const AreaEntry& r : rows) {
    std::fill(buf.begin(), buf.end(), 0.0f);
    const uint8_t* row = g.src + int64_t{r.source} * g.src_step;
    for (const AreaEntry& c : columns)
      for (int32_t ch = 0; ch < g.channels; ++ch)
        buf[c.destination + ch] = buf[c.destination + ch] + c.weight * row[c.source + ch];
    // A new destination means the previous row is complete. It is written, and sum is then
    // overwritten rather than added to, which discards the finished row; the last row is written
    // after the loop.
    if (r.destination != previous) {
      write(previous);
      for (int32_t i = 0; i < width; ++i) sum[i] = r.weight * buf[i];
    } else {
      for (int32_t i = 0; i < width; ++i) sum[i] = sum[i] + r.weight * buf[i];
    }
    previous = r.destination;
  }
  if (!rows.empty()) write(previous);
}

// One axis of the enlarging path: the first source index and the two coefficients.
struct LinearTap {
  int32_t source, a0, a1;
};

// A cell wholly inside source pixel s yields f <= 0 and puts the full weight on that pixel. Going
// from 2 to 3, index 1 has s = 0 and f = 2 - 1 * 1.5 = 0.5, so both weights are 1024. Each weight
// truncates on its own, so a pair can sum to 2047: f = 1/3 gives 1365 and 682.
LinearTap Linear(int32_t d, int32_t source_extent, int32_t destination_extent, double scale) {
  const auto s = static_cast<int32_t>(std::floor(d * scale));
  auto f = static_cast<float>((d + 1) -
                              (s + 1) * (static_cast<double>(destination_extent) / source_extent));
  f = f <= 0 ? 0.0f : f - std::floor(f);
  return {s, ClampCoefficient((1.0f - f) * kCoefficientOne), ClampCoefficient(f * kCoefficientOne)};
}

// The horizontal values of one source row; a column at the right edge copies the last sample.
void MurvelImg_LinearRowPass(const uint8_t* row, const std::vector<LinearTap>& columns,
                             const std::vector<bool>& edge, int32_t k, int32_t* out) {
  for (size_t x = 0; x < columns.size(); ++x) {
    const LinearTap& t = columns[x];
    for (int32_t ch = 0; ch < k; ++ch)
      out[x * k + ch] = edge[x]
                            ? row[t.source * k + ch] * kCoefficientOne
                            : row[t.source * k + ch] * t.a0 + row[(t.source + 1) * k + ch] * t.a1;
  }
}

// One destination row from the horizontal values of its two source rows.
void MurvelImg_LinearColumnPass(const int32_t* h0, const int32_t* h1, int32_t b0, int32_t b1,
                                int32_t width, uint8_t* out) {
  // The shifts of 4, 16 and 2 remove the two factors of 2048, 22 bits in all, and the added 2
  // rounds. A full-weight 255 goes through 522240, 32640 and 1020 back to 255.
  for (int32_t i = 0; i < width; ++i)
    out[i] =
        static_cast<uint8_t>(((((h0[i] >> 4) * b0) >> 16) + (((h1[i] >> 4) * b1) >> 16) + 2) >> 2);
}

void MurvelImg_ResizeLinearRows(const Geometry& g) {
  const int32_t k = g.channels, width = g.dw * k;
  // Columns at the right edge copy the last sample.
  std::vector<LinearTap> columns(g.dw);
  std::vector<bool> edge(g.dw);
  for (int32_t x = 0; x < g.dw; ++x) {
    columns[x] = Linear(x, g.sw, g.dw, g.scale_x);
    edge[x] = columns[x].source + 1 >= g.sw;
    if (edge[x]) columns[x] = {g.sw - 1, kCoefficientOne, 0};
  }
  auto horizontal = [&](int32_t y, std::vector<int32_t>& out) {
    MurvelImg_LinearRowPass(g.src + int64_t{y} * g.src_step, columns, edge, k, out.data());
  };
  std::vector<int32_t> h0(width), h1(width);
  int32_t held0 = -1, held1 = -1;
  for (int32_t y = 0; y < g.dh; ++y) {
    const LinearTap t = Linear(y, g.sh, g.dh, g.scale_y);
    const int32_t b0 = t.a0, b1 = t.a1;
    const int32_t y0 = std::min(t.source, g.sh - 1), y1 = std::min(t.source + 1, g.sh - 1);
    if (y0 != held0) {
      // One source row further down, the old second row becomes the first, so the buffers trade
      // places. h1 then holds outdated values, which is why held1 is reset.
      if (y0 == held1) {
        h0.swap(h1);
      } else {
        horizontal(y0, h0);
      }
      held0 = y0;
      held1 = -1;
    }
    if (y1 != held1) {
      horizontal(y1, h1);
      held1 = y1;
    }
    MurvelImg_LinearColumnPass(h0.data(), h1.data(), b0, b1, width, g.dst + y * g.dst_step);
  }
}

}  // namespace

void MurvelImg_ResizeArea(const uint8_t* src, int32_t src_step, int32_t sw, int32_t sh,
                          uint8_t* dst, int32_t dst_step, int32_t dw, int32_t dh, int32_t channels,
                          int32_t ksize) {
  if (src == nullptr || dst == nullptr || sw < 1 || sh < 1 || dw < 1 || dh < 1) return;
  const Geometry g{src,
                   src_step,
                   sw,
                   sh,
                   dst,
                   dst_step,
                   dw,
                   dh,
                   channels,
                   1.0 / (static_cast<double>(dw) / sw),
                   1.0 / (static_cast<double>(dh) / sh)};
  // Averaging needs both directions to shrink or stay. A 100 x 100 image made 50 x 200 is blended
  // in both directions instead. Equal sizes give ratios of 1 and end as a plain copy.
  if (g.scale_x >= 1 && g.scale_y >= 1) {
    const double ix = std::round(g.scale_x), iy = std::round(g.scale_y);
    if (std::fabs(g.scale_x - ix) < kEpsilon && std::fabs(g.scale_y - iy) < kEpsilon) {
      MurvelImg_ResizeAreaInteger(g, static_cast<int32_t>(ix), static_cast<int32_t>(iy));
    } else {
      MurvelImg_ResizeAreaWeighted(g);
    }
    return;
  }
  MurvelImg_ResizeLinearRows(g);
}
