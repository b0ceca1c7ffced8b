/*
 * Finds where each patch of a grid over the reference lies in the frame. The constructor fixes the
 * level table and the reference pyramid once; MatchFrame then goes from the coarsest level down,
 * with Search refining each tile's offset, Propagate passing cheap offsets between tiles and
 * upsample_field handing them to the next level. The pyramid levels share one field and one cost
 * array in the scratch, laid out with the finest level's columns. On each level Search must run
 * before Propagate, because it fills the costs that Propagate compares against.
 */
#include "OrvOpencv/OpticalFlow/tile_match.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/engine_log.h"

namespace dl::flow {
namespace {

constexpr uint32_t kNoCost = std::numeric_limits<uint32_t>::max();
constexpr int kFineRadius = 3;
// The coarsest level starts from zero offsets, so it looks further: with three levels, 10 samples
// there span 40 on level 0.
constexpr int kCoarsestRadius = 10;
constexpr int kMinLevelSide = 256;

// Sum over a T x T block; rows of 16-bit samples read as signed.
template <int T, bool kAbsolute>
uint32_t BlockCost(const int16_t* a, ptrdiff_t a_step, const int16_t* b, ptrdiff_t b_step) {
  uint32_t sum = 0;
  for (int y = 0; y < T; ++y, a += a_step, b += b_step) {
    uint32_t row = 0;
    for (int x = 0; x < T; ++x) {
      // The difference wraps to 16 bits: 30000 - (-30000) = 60000 becomes -5536. Its square is at
      // most 2^30 and fits an int, but the sum is exact only while the squares total less than
      // 2^32, on a 16 x 16 block a root mean square difference below 4096.
      const int32_t d = static_cast<int16_t>(static_cast<uint16_t>(a[x] - b[x]));
      row += kAbsolute ? static_cast<uint32_t>(std::abs(d)) : static_cast<uint32_t>(d * d);
    }
    sum += row;
  }
  return sum;
}

using CostFn = uint32_t (*)(const int16_t*, ptrdiff_t, const int16_t*, ptrdiff_t);

CostFn CostFor(int tile, WideTileCost wide) {
  switch (tile) {
    case 8:
      return BlockCost<8, false>;
    case 16:
      return BlockCost<16, false>;
    case 32:
      return BlockCost<32, false>;
    case 64:
      // The absolute sum over 64 x 64 samples is at most 4096 * 32768 = 2^27, well within 32 bits.
      return wide == WideTileCost::kAbsolute ? BlockCost<64, true> : BlockCost<64, false>;
    default:
      return nullptr;
  }
}

// One level's view of a block grid: where a tile's reference block sits, its storage.
struct GridView {
  const cv::Mat* ref;
  const cv::Mat* frame;
  int tile;          // block side
  int step;          // block origin spacing
  int rows, cols;    // tiles of the level
  int stride;        // storage entries per row
  int index_cols;    // columns of the neighbour numbering
  int count;         // bound of the neighbour numbering
  cv::Vec2i* field;  // offsets
  uint32_t* cost;
  CostFn fn;
  int max_x, max_y;  // last valid block origin

  cv::Vec2i& Field(int r, int c) const { return field[r * stride + c]; }
  uint32_t& Cost(int r, int c) const { return cost[r * stride + c]; }
  // (x, y) is the block's origin in the frame, not an offset. Nothing is checked here, so callers
  // keep it within 0..max_x and 0..max_y.
  uint32_t CostAt(int r, int c, int x, int y) const {
    const auto* a = ref->ptr<int16_t>(r * step) + c * step;
    const auto* b = frame->ptr<int16_t>(y) + x;
    return fn(a, ref->step1(), b, frame->step1());
  }
};

void Search(const GridView& g, int radius) {
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) {
      cv::Vec2i& f = g.Field(r, c);
      const int bx = c * g.step, by = r * g.step;
      // The window's centre is taken before the loop, because f refers to the stored offset and
      // changes whenever a cheaper block turns up. A block at 32 with offset 4 and radius 3 tries
      // x = 33 to 39.
      const int x0 = bx + f[0], y0 = by + f[1];
      uint32_t best = kNoCost;
      for (int y = std::max(y0 - radius, 0); y <= std::min(y0 + radius, g.max_y); ++y)
        for (int x = std::max(x0 - radius, 0); x <= std::min(x0 + radius, g.max_x); ++x) {
          const uint32_t cost = g.CostAt(r, c, x, y);
          if (cost < best) {
            best = cost;
            f = {x - bx, y - by};
          }
        }
      // When the window lies wholly outside the valid origins, the offset is unchanged and the
      // cost is kNoCost, so a neighbour's valid offset can still replace it.
      g.Cost(r, c) = best;
    }
}

// With s = +1 the scan runs forward and tries the three tiles above and the one to the left; s =
// -1 mirrors both. Updates take effect at once, so a good offset can travel across the whole grid
// in a single pass.
void Propagate(const GridView& g, int s) {
  const int n_tiles = g.rows * g.cols;
  for (int k = 0; k < n_tiles; ++k) {
    const int n = s > 0 ? k : n_tiles - 1 - k;
    const int r = n / g.cols, c = n % g.cols;
    const int bx = c * g.step, by = r * g.step;
    // Numbered as the level's neighbour rule says.
    const int idx = r * g.index_cols + c;
    const int candidates[4] = {idx - s * g.index_cols - s, idx - s * g.index_cols,
                               idx - s * g.index_cols + s, idx - s};
    for (const int m : candidates) {
      // Only the number is bounded, not the column: with 5 columns, tile 5 at the start of row 1
      // takes tile 4, the end of row 0, as its left neighbour.
      if (m < 0 || m >= g.count) continue;
      const cv::Vec2i o = g.field[(m / g.index_cols) * g.stride + m % g.index_cols];
      const int x = bx + o[0], y = by + o[1];
      // A neighbour's offset that would push this block over the frame's edge is dropped, not
      // clipped.
      if (x < 0 || x > g.max_x || y < 0 || y > g.max_y) continue;
      const uint32_t cost = g.CostAt(r, c, x, y);
      if (cost < g.Cost(r, c)) {
        g.Field(r, c) = o;
        g.Cost(r, c) = cost;
      }
    }
  }
}

// The pyramid's tiles and the level-0 grid search and propagate alike.
void search_tiles(const GridView& g, int radius) { Search(g, radius); }
void propagate_tiles(const GridView& g, int s) { Propagate(g, s); }
void search_grid(const GridView& g, int radius) { Search(g, radius); }
void propagate_grid(const GridView& g, int s) { Propagate(g, s); }

void upsample_field(cv::Mat& field, int finest_cols, const MatchLevel& from, const MatchLevel& to) {
  auto* f = field.ptr<cv::Vec2i>();
  // A tile that halves along with the plane covers the same area on both levels, so the tile grids
  // coincide and only the offsets double.
  if (from.tile != to.tile) {
    for (int r = 0; r < from.trows; ++r)
      for (int c = 0; c < from.tcols; ++c) f[r * finest_cols + c] *= 2;
    return;
  }
  // Here each tile has up to four children in the same array. Going backwards writes only to
  // entries already read; a forward scan would overwrite tile (0, 1) with a child of (0, 0) before
  // using it.
  for (int r = from.trows - 1; r >= 0; --r)
    for (int c = from.tcols - 1; c >= 0; --c) {
      const cv::Vec2i v = f[r * finest_cols + c] * 2;
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          if (2 * r + i < to.trows && 2 * c + j < to.tcols)
            f[(2 * r + i) * finest_cols + 2 * c + j] = v;
    }
}

}  // namespace

uint32_t PatchCost16(const cv::Mat& a, int ax, int ay, const cv::Mat& b, int bx, int by) {
  return BlockCost<kGridPatch, false>(a.ptr<int16_t>(ay) + ax, a.step1(), b.ptr<int16_t>(by) + bx,
                                      b.step1());
}

int TileMatcher::LevelCount(int shorter) {
  // A shorter side of 1080 gives floor(2.08) + 1 = 3 levels and 512 gives 2; 255 gives 0, which is
  // raised to 1.
  const double levels = std::floor(std::log2(static_cast<double>(shorter) / kMinLevelSide)) + 1;
  return std::max(1, static_cast<int>(levels));
}

TileMatcher::TileMatcher(const cv::Mat& reference, const TileMatchOptions& options)
    : options_(options) {
  DL_ASSERT(reference.depth() == CV_16U || reference.depth() == CV_16S);
  if (options.tilesize != 16 && options.tilesize != 32 && options.tilesize != 64)
    error_fail("TileMatcher", __FILE__, __LINE__, "wrong tilesize");
  const int L = LevelCount(std::min(reference.rows, reference.cols));
  levels_.resize(L);
  for (int k = 0; k < L; ++k) {
    MatchLevel& lv = levels_[k];
    if (k == 0) {
      lv.rows = reference.rows;
      lv.cols = reference.cols;
      lv.radius = kFineRadius;
      lv.tile = options.tilesize;
    } else {
      const MatchLevel& up = levels_[k - 1];
      lv.rows = up.rows / 2;
      lv.cols = up.cols / 2;
      const bool coarsest = k == L - 1;
      lv.radius = coarsest ? kCoarsestRadius : kFineRadius;
      // With three levels, a tilesize of 32 gives 32, 16, 8, while 16 gives 16, 16, 8, so only the
      // second splits tiles on the way down.
      lv.tile = std::max(coarsest ? 8 : 16, up.tile / 2);
    }
    lv.trows = lv.rows / lv.tile;
    lv.tcols = lv.cols / lv.tile;
    lv.tiles = lv.trows * lv.tcols;
  }
  // The last patch must fit: 1080 rows give 134 patches, the last one covering rows 1064 to 1079.
  grid_rows_ = std::max(0, reference.rows / kGridStep - 1);
  grid_cols_ = std::max(0, reference.cols / kGridStep - 1);
  BuildPyramid(reference, ref_pyramid_, ref_buffer_);
}

void TileMatcher::BuildPyramid(const cv::Mat& plane, std::vector<cv::Mat>& pyramid,
                               cv::Mat& buffer) const {
  int total = 0;
  for (size_t k = 1; k < levels_.size(); ++k) total += levels_[k].rows * levels_[k].cols;
  const int type = CV_MAKETYPE(plane.depth(), 1);
  if (buffer.rows != 1 || buffer.cols != std::max(total, 1) || buffer.type() != type)
    buffer.create(1, std::max(total, 1), type);
  pyramid.resize(levels_.size());
  // This shares the plane's samples instead of copying them, so the reference must not be modified
  // while the matcher is in use.
  pyramid[0] = plane;
  auto* next = buffer.ptr<uint16_t>();
  for (size_t k = 1; k < levels_.size(); ++k) {
    const MatchLevel& lv = levels_[k];
    // The level is a header over the shared buffer. The explicit size in pyrDown matches it, so
    // the result lands there; its default would round up, turning 135 rows into 68 instead of 67.
    pyramid[k] = cv::Mat(lv.rows, lv.cols, type, next);
    cv::pyrDown(pyramid[k - 1], pyramid[k], cv::Size(lv.cols, lv.rows), cv::BORDER_REFLECT_101);
    next += static_cast<size_t>(lv.rows) * lv.cols;
  }
}

int TileMatcher::MatchFrame(const cv::Mat& frame, cv::Mat& offsets, int first_sign,
                            TileMatchScratch& scratch) const {
  DL_ASSERT(frame.size() == ref_pyramid_[0].size() && frame.type() == ref_pyramid_[0].type());
  DL_ASSERT(offsets.rows == grid_rows_ && offsets.cols == grid_cols_ && offsets.type() == CV_32SC2);
  BuildPyramid(frame, scratch.pyramid, scratch.pyramid_buffer);
  const MatchLevel& finest = levels_[0];
  const int fine_rows = std::max(finest.trows, 1), fine_cols = std::max(finest.tcols, 1);
  scratch.tile_field.create(fine_rows, fine_cols, CV_32SC2);
  scratch.tile_cost.create(fine_rows, fine_cols, CV_32S);
  // The scratch still holds the last frame's offsets. Zeros are the coarsest level's starting
  // estimate and that of odd tiles which have no parent.
  scratch.tile_field.setTo(cv::Scalar::all(0));
  scratch.tile_cost.setTo(cv::Scalar::all(0));

  const auto level_view = [&](int k) {
    const MatchLevel& lv = levels_[k];
    const bool own = options_.neighbours == CoarseNeighbours::kLevelColumns;
    GridView g{&ref_pyramid_[k],
               &scratch.pyramid[k],
               lv.tile,
               lv.tile,
               lv.trows,
               lv.tcols,
               fine_cols,
               own ? std::max(lv.tcols, 1) : fine_cols,
               lv.tiles,
               scratch.tile_field.ptr<cv::Vec2i>(),
               scratch.tile_cost.ptr<uint32_t>(),
               CostFor(lv.tile, options_.wide_cost),
               lv.cols - lv.tile,
               lv.rows - lv.tile};
    if (g.fn == nullptr) error_fail("MatchFrame", __FILE__, __LINE__, "wrong tilesize");
    return g;
  };

  // Three levels started with -1 run -1 +1, then +1 -1, then -1 +1 on the finest level, and -1 is
  // returned.
  int s = first_sign;
  for (int k = static_cast<int>(levels_.size()) - 1; k >= 1; --k) {
    const GridView g = level_view(k);
    search_tiles(g, levels_[k].radius);
    propagate_tiles(g, s);
    s = -s;
    propagate_tiles(g, s);
    upsample_field(scratch.tile_field, fine_cols, levels_[k], levels_[k - 1]);
  }
  const GridView fine = level_view(0);
  search_tiles(fine, finest.radius);
  propagate_tiles(fine, s);
  propagate_tiles(fine, -s);

  // Spread the finest tiles onto the patches that lie wholly inside them.
  offsets.setTo(cv::Scalar::all(0));
  // A 32-sample tile has q = 4, and its patches at 0, 8 and 16 fit inside. The one at 24 straddles
  // the next tile and keeps offset zero until the grid passes.
  const int q = finest.tile / kGridStep;
  for (int r = 0; r < finest.trows; ++r)
    for (int c = 0; c < finest.tcols; ++c) {
      const cv::Vec2i o = scratch.tile_field.at<cv::Vec2i>(r, c);
      for (int i = 0; i <= q - 2; ++i)
        for (int j = 0; j <= q - 2; ++j)
          if (q * r + i < grid_rows_ && q * c + j < grid_cols_)
            offsets.at<cv::Vec2i>(q * r + i, q * c + j) = o;
    }

  if (grid_rows_ == 0 || grid_cols_ == 0) return s;
  scratch.grid_cost.create(grid_rows_, grid_cols_, CV_32S);
  const int grid_stride = static_cast<int>(offsets.step1() / 2);
  GridView grid{&ref_pyramid_[0],
                &scratch.pyramid[0],
                kGridPatch,
                kGridStep,
                grid_rows_,
                grid_cols_,
                grid_stride,
                grid_cols_,
                grid_rows_ * grid_cols_,
                offsets.ptr<cv::Vec2i>(),
                nullptr,
                BlockCost<kGridPatch, false>,
                frame.cols - kGridPatch,
                frame.rows - kGridPatch};
  // The field and the cost array are both indexed with grid_stride, so neither may have row
  // padding; with one row the stride does not matter.
  DL_ASSERT(scratch.grid_cost.isContinuous() && (grid_stride == grid_cols_ || grid_rows_ == 1));
  grid.cost = scratch.grid_cost.ptr<uint32_t>();
  // Radius 0 moves nothing; it only computes the cost of each spread offset, which the passes
  // below need for comparison.
  search_grid(grid, 0);
  propagate_grid(grid, -1);
  propagate_grid(grid, +1);
  search_grid(grid, 1);
  return s;
}

}  // namespace dl::flow
