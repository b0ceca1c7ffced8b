#include "OrvOpencv/mf/lens_shading.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "OrvOpencv/mf/cell_gains.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

namespace dl {
namespace {

// Bilinear weights are Q8: the two nodes of an output sample sum to 256.
constexpr uint32_t kWeightOne = 256;

struct AxisNode {
  uint16_t lower;
  uint16_t upper;
  uint16_t w_lower;
  uint16_t w_upper;
};

// Output sample k of n reads nodes around p = (m - 1) / n (k + 0.5) of a table axis of m.
std::vector<AxisNode> InterpolationAxis(int n, int m) {
  std::vector<AxisNode> axis(static_cast<size_t>(std::max(n, 0)));
  const double scale = static_cast<double>(m - 1) / n;
  for (int k = 0; k < n; ++k) {
    const double p = scale * (k + 0.5);
    const int i = static_cast<int>(std::floor(p));
    int lower = std::max(i, 0);
    int w = i < 0 ? static_cast<int>(kWeightOne) : static_cast<int>((i - p + 1) * kWeightOne);
    if (lower >= m) {
      lower = m - 1;
      w = 0;
    }
    // An upper node past the table only ever has weight 0; read the last node instead.
    const int upper = std::min(lower + 1, m - 1);
    axis[k] = {static_cast<uint16_t>(lower), static_cast<uint16_t>(upper), static_cast<uint16_t>(w),
               static_cast<uint16_t>(kWeightOne - w)};
  }
  return axis;
}

// One row of a grid blended between its two nodes: wr0 g[r] + wr1 g[r + 1] for every node.
void BlendGridRows(const uint16_t* grid, int width, const AxisNode& row, uint32_t* out) {
  const uint16_t* a = grid + row.lower * width;
  const uint16_t* b = grid + row.upper * width;
  for (int i = 0; i < width; ++i) out[i] = row.w_lower * a[i] + row.w_upper * b[i];
}

uint16_t BlendColumns(const uint32_t* blended, const AxisNode& col) {
  return static_cast<uint16_t>(
      (col.w_lower * blended[col.lower] + col.w_upper * blended[col.upper]) >> 16);
}

void FillConstantMap(cv::Mat& map, const std::array<float, 4>& multiplier) {
  uint16_t k[4];
  for (int q = 0; q < 4; ++q)
    k[q] = cv::saturate_cast<uint16_t>(std::lround(1024.0 * multiplier[q] + 0.5));
  ParallelStripes(map.rows / 2, map.total(), map.rows / 256, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y)
      for (int half = 0; half < 2; ++half) {
        uint16_t* row = map.ptr<uint16_t>(2 * y + half);
        for (int x = 0; x < map.cols; ++x) row[x] = k[2 * half + (x & 1)];
      }
  });
}

}  // namespace

void lsc_resize(const LscTable& table, cv::Mat& map, int pattern, const float wb_gains[3]) {
  const std::array<float, 4> multiplier = PositionGains(wb_gains, pattern);
  if (table.enable_lsc == 0) {
    FillConstantMap(map, multiplier);
    return;
  }
  const int ws = table.lsc_w, hs = table.lsc_h;
  {
    const int Ws = ws, Hs = hs;  // as the check reports them
    DL_ASSERT(Ws * Hs <= 1024);  // kLscMaxNodes
  }

  // Node gains of each cell position, Q10.
  const int nodes = ws * hs;
  std::vector<uint16_t> grid(4 * static_cast<size_t>(nodes));
  for (int q = 0; q < 4; ++q) {
    const int plane = IsBayerPattern(pattern) ? static_cast<int>(kCellColours[pattern][q]) : q;
    // Saturating, as the host's table may hold any float: gains of 32 and more are 32, so
    // that the map reads alike as signed and unsigned 16 bits; below 0 (and not a number) 0.
    for (int t = 0; t < nodes; ++t) {
      const float q10 = 1024.0f * table.flscTable[plane][t] * multiplier[q];
      grid[q * nodes + t] = static_cast<uint16_t>(q10 > 0.0f ? std::min(q10, 32767.0f) : 0.0f);
    }
  }

  const int h2 = map.rows / 2, w2 = map.cols / 2;
  const std::vector<AxisNode> rows = InterpolationAxis(h2, hs);
  const std::vector<AxisNode> cols = InterpolationAxis(w2, ws);
  ParallelRows(h2, static_cast<int64_t>(h2) * w2, kPixelsPerStripe, [&](const cv::Range& range) {
    std::vector<uint32_t> blended(4 * static_cast<size_t>(ws));
    for (int y = range.start; y < range.end; ++y) {
      for (int q = 0; q < 4; ++q)
        BlendGridRows(grid.data() + q * nodes, ws, rows[y], blended.data() + q * ws);
      uint16_t* top = map.ptr<uint16_t>(2 * y);
      uint16_t* bottom = map.ptr<uint16_t>(2 * y + 1);
      for (int x = 0; x < w2; ++x) {
        top[2 * x] = BlendColumns(blended.data(), cols[x]);
        top[2 * x + 1] = BlendColumns(blended.data() + ws, cols[x]);
        bottom[2 * x] = BlendColumns(blended.data() + 2 * ws, cols[x]);
        bottom[2 * x + 1] = BlendColumns(blended.data() + 3 * ws, cols[x]);
      }
    }
  });
}

void split_color_lum_shading(LscTable& table, cv::Mat& lum_map, const float wb_gains[3],
                             float target) {
  const int h = table.lsc_h, w = table.lsc_w;
  DL_ASSERT(h > 0 && w > 0);
  lum_map.create(h, w, CV_16SC1);
  const int nodes = w * h;
  const float channel_gain[4] = {wb_gains[0], wb_gains[1], wb_gains[1], wb_gains[2]};
  for (int p = 0; p < 4; ++p)
    for (int t = 0; t < nodes; ++t) table.flscTable[p][t] *= channel_gain[p];

  int m = 0;
  for (int p = 1; p < 4; ++p)
    if (table.flscTable[p][0] < table.flscTable[m][0]) m = p;

  int16_t* out = lum_map.ptr<int16_t>();
  for (int t = 0; t < nodes; ++t) {
    const float lum = table.flscTable[m][t];
    for (int p = 0; p < 4; ++p)
      if (p != m) table.flscTable[p][t] = table.flscTable[p][t] / lum * target;
    out[t] = cv::saturate_cast<int16_t>(std::lround(lum * 1024.0f));
    table.flscTable[m][t] = target;
  }
}

void lumshading_resize(const cv::Mat& small, cv::Mat& full) {
  const int src_w = small.cols, src_h = small.rows;
  DL_ASSERT(src_w * src_h <= 1024);  // kLscMaxNodes
  // The small map is contiguous in rows of src_w.
  const cv::Mat grid = small.isContinuous() ? small : small.clone();
  const auto* g = grid.ptr<uint16_t>();
  const std::vector<AxisNode> rows = InterpolationAxis(full.rows, src_h);
  const std::vector<AxisNode> cols = InterpolationAxis(full.cols, src_w);
  ParallelRows(full.rows, full.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    std::vector<uint32_t> blended(static_cast<size_t>(src_w));
    for (int y = range.start; y < range.end; ++y) {
      BlendGridRows(g, src_w, rows[y], blended.data());
      uint16_t* out = full.ptr<uint16_t>(y);
      for (int x = 0; x < full.cols; ++x) out[x] = BlendColumns(blended.data(), cols[x]);
    }
  });
}

void lens_shading_correct(ODL_RAWImage& frame, const cv::Mat& map) {
  const int32_t white = (1 << frame.depth) - 1;
  // Q10 stretch of each position's range above black to the white level.
  uint32_t k[4];
  for (int q = 0; q < 4; ++q) {
    const int32_t range = white - frame.lBlackLevel[q];
    const int32_t stretch = range > 0 ? (white * 1024) / range : 0;
    // Saturating: any gain that stretches one code above black past white is as large as any
    // other (2^31 in Q10 does), and a float beyond the integer range must not be converted.
    const float q10 = std::clamp(frame.ispGain * static_cast<float>(stretch) + 0.5f, 0.0f, 2.1e9f);
    k[q] = static_cast<uint32_t>(q10);
  }

  const int width = frame.i32Width;
  const int64_t pixels = static_cast<int64_t>(width) * frame.i32Height;
  ParallelRows(frame.i32Height / 2, pixels, kPixelsPerWideStripe, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y)
      for (int half = 0; half < 2; ++half) {
        const int r = 2 * y + half;
        uint16_t* s = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(frame.data) +
                                                  static_cast<size_t>(r) * frame.step);
        const int16_t* g = map.ptr<int16_t>(r);
        const int32_t b[2] = {frame.lBlackLevel[2 * half], frame.lBlackLevel[2 * half + 1]};
        const uint64_t kq[2] = {k[2 * half], k[2 * half + 1]};
        for (int x = 0; x < width; ++x) {
          const int p = x & 1;
          // 64 bits: a sample above a negative black level times the largest gain passes 2^31.
          const int64_t above = std::max<int64_t>(int64_t{s[x]} - b[p], 0);
          const int64_t shaded = std::max<int64_t>(above * g[x], 0) >> 10;
          s[x] = static_cast<uint16_t>(
              std::min<uint64_t>((static_cast<uint64_t>(shaded) * kq[p]) >> 10, white));
        }
      }
  });
}

}  // namespace dl
