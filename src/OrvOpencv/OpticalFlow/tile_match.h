// Coarse-to-fine block matching of 16-bit planes against a reference plane.
//
// On Gaussian pyramids of both planes, every level searches a small window around the estimate
// carried down from the coarser level, tile by tile, and then lets each tile try the offsets of
// its already visited neighbours, once in each scan direction; tiles shrink towards the coarse
// levels. The finest tiles are spread onto a grid of 16 x 16 patches at a step of 8 samples,
// which is settled by the same neighbour passes and a search of radius 1.
//
// Costs are sums of squared differences of the samples read as signed 16-bit values, in 32-bit
// unsigned arithmetic; a candidate replaces the best only when strictly cheaper.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace dl::flow {

// The merges differ in how 64-sample tiles are compared and in which coarse tiles are
// neighbours; everything else is shared.
enum class WideTileCost {
  kAbsolute,  // sum of absolute differences
  kSquared,
};
enum class CoarseNeighbours {
  kLevelColumns,  // a coarse level's tiles are numbered with its own column count
  kFinestStride,  // numbered with the finest level's column count, bounded by its own tile count
};

struct TileMatchOptions {
  int tilesize = 32;  // finest tile: 16, 32 or 64
  WideTileCost wide_cost = WideTileCost::kAbsolute;
  CoarseNeighbours neighbours = CoarseNeighbours::kLevelColumns;
};

struct MatchLevel {
  int rows, cols, radius, tile, trows, tcols, tiles;
};

// Step of the output grid, and side of its patches.
inline constexpr int kGridStep = 8;
inline constexpr int kGridPatch = 16;

// Per-thread working storage of MatchFrame; reused from frame to frame.
struct TileMatchScratch {
  std::vector<cv::Mat> pyramid;
  cv::Mat pyramid_buffer;
  cv::Mat tile_field;  // CV_32SC2, finest tile grid
  cv::Mat tile_cost;   // CV_32S, same shape
  cv::Mat grid_cost;   // CV_32S, output grid
};

// Cost of the 16 x 16 patch of `a` at (ax, ay) against that of `b` at (bx, by).
uint32_t PatchCost16(const cv::Mat& a, int ax, int ay, const cv::Mat& b, int bx, int by);

class TileMatcher {
 public:
  // `reference`: CV_16UC1 or CV_16SC1, continuous rows not required. Planes whose shorter side
  // is below 256 are matched on one level.
  TileMatcher(const cv::Mat& reference, const TileMatchOptions& options);

  int grid_rows() const { return grid_rows_; }
  int grid_cols() const { return grid_cols_; }
  const std::vector<MatchLevel>& levels() const { return levels_; }

  // The sign a frame starts with when it does not continue from another frame.
  int FirstSign() const { return levels_.size() % 2 == 0 ? +1 : -1; }

  // Matches `frame` (the reference's size and type) and writes, per grid patch, the offset
  // (dx, dy) of its best match into `offsets` (grid_rows x grid_cols, CV_32SC2, allocated by
  // the caller). Each coarse level runs its neighbour passes in the order s, -s and hands -s
  // on; the finest level runs s, -s. Returns the sign of the finest level's first pass.
  int MatchFrame(const cv::Mat& frame, cv::Mat& offsets, int first_sign,
                 TileMatchScratch& scratch) const;

  // The number of levels a plane of min(rows, cols) = `shorter` gets; at least 1.
  static int LevelCount(int shorter);

 private:
  void BuildPyramid(const cv::Mat& plane, std::vector<cv::Mat>& pyramid, cv::Mat& buffer) const;

  TileMatchOptions options_;
  std::vector<MatchLevel> levels_;
  std::vector<cv::Mat> ref_pyramid_;
  cv::Mat ref_buffer_;
  int grid_rows_ = 0, grid_cols_ = 0;
};

}  // namespace dl::flow
