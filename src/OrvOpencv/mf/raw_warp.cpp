/*
 * Turns a homography into displacement maps and moves 16-bit Bayer frames by them. get_homo_offset
 * fills thumbnail-sized offsets, which convert2Maps makes into absolute positions for an ordinary
 * remap, or warp_raw_frame reduces to one displacement per block for warp_rawimage. That function
 * walks the output in rows of 2 x 2 cells: where the four surrounding blocks agree, CellRow copies
 * a run of cells, and elsewhere it blends four displaced source cells.
 */
#include "OrvOpencv/mf/raw_warp.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

namespace dl {
namespace {

// Cells of 2 pixels across a block.
constexpr int kCellsPerBlock = kWarpBlock / 2;

struct CellWeights {
  int ul, ur, ll, lr;
};

// Weights of the four neighbour blocks for a cell at (i, j) cells from the centre of the
// upper-left one; they sum to 64.
constexpr std::array<std::array<CellWeights, kCellsPerBlock>, kCellsPerBlock> MakeWeights() {
  std::array<std::array<CellWeights, kCellsPerBlock>, kCellsPerBlock> w{};
  for (int i = 0; i < kCellsPerBlock; ++i)
    for (int j = 0; j < kCellsPerBlock; ++j) {
      const auto nearest = [](double v) { return static_cast<int>(v + 0.5); };
      // At i = j = 0 the products 56.25, 3.75 and 0.25 round to 56, 4 and 0, and the lower-left
      // weight takes the remaining 4. Taking the remainder instead of rounding a fourth product
      // keeps the sum at exactly 64, which CopyRun relies on.
      const int ul = nearest((7.5 - i) * (7.5 - j));
      const int ur = nearest((7.5 - i) * (j + 0.5));
      const int lr = nearest((i + 0.5) * (j + 0.5));
      w[i][j] = {ul, ur, 64 - ul - ur - lr, lr};
    }
  return w;
}
constexpr auto kWeights = MakeWeights();

// The even number of full-resolution pixels nearest to four times a thumbnail offset.
int32_t BlockOffset(float v) { return 2 * static_cast<int32_t>(std::lround(2.0 * v)); }

// Block columns of the two horizontal neighbours of each pixel column, and j.
struct ColumnTaps {
  std::vector<int> left, right, j;
};

ColumnTaps MakeColumnTaps(int cols, int thumb_w) {
  // Columns that the loop below doesn't reach, right of the last block's centre, keep the last
  // block on both sides.
  ColumnTaps t{std::vector<int>(cols, thumb_w - 1), std::vector<int>(cols, thumb_w - 1),
               std::vector<int>(cols, 0)};
  for (int x = 0; x < std::min(cols, kCellsPerBlock); ++x) t.left[x] = t.right[x] = 0;
  int s = 0;
  // Each pass covers the pixels from one block centre to the next: column 30 falls in the pass s =
  // 16, so it lies between blocks 1 and 2, with j = (30 - 8) / 2 % 8 = 3.
  for (; s < cols - 24; s += kWarpBlock)
    for (int x = s + 8; x < s + 24 && x < cols; ++x) {
      t.left[x] = s / kWarpBlock;
      t.right[x] = std::min(s / kWarpBlock + 1, thumb_w - 1);
    }
  for (int x = 0; x < cols; ++x) t.j[x] = x >= 8 ? ((x - 8) / 2) % kCellsPerBlock : 0;
  // Columns 0..7 take j from their place in the first block's second half.
  for (int x = 0; x < std::min(cols, 8); ++x) t.j[x] = (x / 2 + 4) % kCellsPerBlock;
  return t;
}

// One row of cells of the mesh warp, between its upper and lower block rows.
struct CellRow {
  // The row holds references and raw pointers, so the images, taps and displacement maps must
  // outlive it.
  const cv::Mat& src;
  cv::Mat& out;
  const ColumnTaps& taps;
  int cy, i;
  const int32_t *ux, *uy, *lx, *ly;

  // The order is upper left, upper right, lower left, lower right; Blend lists its weights in the
  // same order.
  struct Shift {
    int dx[4], dy[4];
  };
  // Taps are stored per pixel column, and both columns of a cell have the same entries, so the
  // even one is looked up.
  Shift At(int cx) const {
    const int bl = taps.left[2 * cx], br = taps.right[2 * cx];
    return {{ux[bl], ux[br], lx[bl], lx[br]}, {uy[bl], uy[br], ly[bl], ly[br]}};
  }
  // Whether the four blocks of cell cx have one displacement.
  bool Agree(int cx) const {
    const Shift s = At(cx);
    return s.dx[0] == s.dx[1] && s.dx[0] == s.dx[2] && s.dx[0] == s.dx[3] && s.dy[0] == s.dy[1] &&
           s.dy[0] == s.dy[2] && s.dy[0] == s.dy[3];
  }
  // The four-block blend of cell cx; returns the next cell.
  int Blend(int cx) const {
    const Shift s = At(cx);
    const CellWeights& w = kWeights[i][taps.j[2 * cx]];
    const int wk[4] = {w.ul, w.ur, w.ll, w.lr};
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) {
        // Starting at 32 rounds the division by 64: samples 100, 200, 100, 100 with weights 56, 4,
        // 4, 0 sum to 6832, which gives 106.
        int sum = 32;
        for (int k = 0; k < 4; ++k) sum += wk[k] * Source(cx, s.dx[k], s.dy[k], a, b);
        out.ptr<int16_t>(2 * cy + a)[2 * cx + b] = static_cast<int16_t>(sum >> 6);
      }
    return cx + 1;
  }
  // Weights that sum to 64 over one sample give that sample: the cells from cx on that share
  // one displacement are copied. Returns the next cell.
  int CopyRun(int cx) const {
    // The caller must have checked that cell cx agrees, because only its first displacement is
    // used from here on.
    const Shift s = At(cx);
    int end = cx + 1;
    while (end < out.cols / 2 && Agree(end) && At(end).dx[0] == s.dx[0] && At(end).dy[0] == s.dy[0])
      ++end;
    const int first = 2 * cx + s.dx[0], last = 2 * (end - 1) + s.dx[0];
    for (int a = 0; a < 2; ++a) {
      int16_t* o = out.ptr<int16_t>(2 * cy + a);
      // When the first and last source cells are both inside the row, no column needs clamping and
      // the run is one block of memory, 4 bytes per cell. Otherwise every sample goes through the
      // clamp in Source.
      if (first >= 0 && last <= src.cols - 2) {
        std::memcpy(o + 2 * cx, &Row(s.dy[0], a)[first], 4 * static_cast<size_t>(end - cx));
        continue;
      }
      for (int c = cx; c < end; ++c)
        for (int b = 0; b < 2; ++b) o[2 * c + b] = Source(c, s.dx[0], s.dy[0], a, b);
    }
    return end;
  }
  const int16_t* Row(int dy, int a) const {
    // The cell's origin is clamped, not the sample's row, so a still selects the same row of the
    // Bayer cell: an origin of -4 becomes 0, and a = 1 reads row 1. Source does the same for
    // columns.
    return src.ptr<int16_t>(std::clamp(2 * cy + dy, 0, src.rows - 2) + a);
  }
  int16_t Source(int cx, int dx, int dy, int a, int b) const {
    return Row(dy, a)[std::clamp(2 * cx + dx, 0, src.cols - 2) + b];
  }
};

}  // namespace

void get_homo_offset(const std::vector<double>& homo, cv::Mat& offsetX, cv::Mat& offsetY) {
  DL_ASSERT((!homo.empty()) && homo.size() >= 9);
  // CV_32FC1, spelled as the image library's macros expand.
  DL_ASSERT(offsetX.type() == ((5) | ((1 - 1) << 3)));
  DL_ASSERT(offsetY.type() == ((5) | ((1 - 1) << 3)));
  const double* h = homo.data();
  for (int y = 0; y < offsetX.rows; ++y) {
    float* ox = offsetX.ptr<float>(y);
    float* oy = offsetY.ptr<float>(y);
    for (int x = 0; x < offsetX.cols; ++x) {
      const float w = static_cast<float>(1.0 / (h[6] * x + h[7] * y + h[8]));
      // Written as a negation so that a NaN is skipped too.
      if (!(w > 0)) continue;
      // Subtracting the pixel's own position leaves a displacement, so the identity matrix gives
      // 0.
      ox[x] = static_cast<float>(w * (h[0] * x + h[1] * y + h[2]) - x);
      oy[x] = static_cast<float>(w * (h[3] * x + h[4] * y + h[5]) - y);
    }
  }
}

void convert2Maps(const cv::Mat& offsetX, const cv::Mat& offsetY, cv::Mat& map_x, cv::Mat& map_y) {
  DL_ASSERT(offsetX.type() == ((5) | ((1 - 1) << 3)));
  map_x.create(offsetX.size(), CV_32FC1);
  map_y.create(offsetX.size(), CV_32FC1);
  const int rows = offsetX.rows, cols = offsetX.cols;
  ParallelRows(rows, int64_t{rows} * cols, kPixelsPerStripe, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const float* ox = offsetX.ptr<float>(y);
      const float* oy = offsetY.ptr<float>(y);
      float* mx = map_x.ptr<float>(y);
      float* my = map_y.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        // Column 0 with an offset of -2.5 samples column 0, so the remap never needs pixels
        // outside the image.
        mx[x] = std::clamp(static_cast<float>(x) + ox[x], 0.0f, static_cast<float>(cols - 1));
        my[x] = std::clamp(static_cast<float>(y) + oy[x], 0.0f, static_cast<float>(rows - 1));
      }
    }
  });
}

void warp_raw_frame(const cv::Mat& src, cv::Mat& out, const cv::Mat& offsetX,
                    const cv::Mat& offsetY) {
  const int tw = src.cols / kWarpBlock, th = src.rows / kWarpBlock;
  cv::Mat small_x, small_y;
  // Resizing changes how many offsets there are, not their unit: they are still thumbnail pixels,
  // which BlockOffset converts.
  cv::resize(offsetX, small_x, cv::Size(tw, th), 0, 0, cv::INTER_LINEAR);
  cv::resize(offsetY, small_y, cv::Size(tw, th), 0, 0, cv::INTER_LINEAR);
  cv::Mat bx(th, tw, CV_32SC1), by(th, tw, CV_32SC1);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x) {
      // An offset of 0.8 is 3.2 frame pixels and becomes 4.
      bx.at<int32_t>(y, x) = BlockOffset(small_x.at<float>(y, x));
      by.at<int32_t>(y, x) = BlockOffset(small_y.at<float>(y, x));
    }
  warp_rawimage(src, out, bx, by);
}

void warp_rawimage(const cv::Mat& src, cv::Mat& out, const cv::Mat& offsetX,
                   const cv::Mat& offsetY) {
  const int rows = src.rows, cols = src.cols;
  const int thumb_w = cols / kWarpBlock, thumb_h = rows / kWarpBlock;
  DL_ASSERT(offsetX.cols == thumb_w && offsetX.rows == thumb_h);
  DL_ASSERT(offsetY.cols == thumb_w && offsetY.rows == thumb_h);
  // `out` must not share memory with `src`: displaced reads would pick up samples that were
  // already overwritten.
  out.create(rows, cols, src.type());
  const ColumnTaps taps = MakeColumnTaps(cols, thumb_w);
  for (int cy = 0; cy < rows / 2; ++cy) {
    // Block centres lie 4 cells into a block, so cell row 12 is the centre of block row 1, with i
    // = 0.
    const int upper = cy < 4 ? 0 : std::min((cy - 4) / 8, thumb_h - 1);
    const CellRow row{src,
                      out,
                      taps,
                      cy,
                      (cy + 4) % kCellsPerBlock,
                      offsetX.ptr<int32_t>(upper),
                      offsetY.ptr<int32_t>(upper),
                      offsetX.ptr<int32_t>(std::min(upper + 1, thumb_h - 1)),
                      offsetY.ptr<int32_t>(std::min(upper + 1, thumb_h - 1))};
    for (int cx = 0; cx < cols / 2;) cx = row.Agree(cx) ? row.CopyRun(cx) : row.Blend(cx);
  }
}

}  // namespace dl
