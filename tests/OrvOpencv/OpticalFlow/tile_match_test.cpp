/*
 * Checks the tile matcher on synthetic frames whose shift is known. A matcher is built once from a
 * reference frame, then matches other frames into a grid of whole-pixel offsets that the caller
 * allocates. The caller also keeps the scratch memory and the search sign, passing the sign
 * returned by one call into the next.
 */
#include <gtest/gtest.h>

#include "OrvOpencv/OpticalFlow/tile_match.h"
#include "texture.h"

namespace dl::flow {
namespace {

// Scaling the 8-bit texture by 4 gives samples from 0 to 1020, which fill the 10-bit range.
cv::Mat Texture10(int rows, int cols, uint64_t seed = 5) {
  cv::Mat m;
  testing::Texture8(rows, cols, seed).convertTo(m, CV_16U, 4);
  return m;
}

// One (x, y) pair of 32-bit integers per tile; the size must come from the matcher that will fill
// it.
cv::Mat Offsets(const TileMatcher& t) { return cv::Mat(t.grid_rows(), t.grid_cols(), CV_32SC2); }

TEST(TileMatch, LevelsAndTiles) {
  EXPECT_EQ(TileMatcher::LevelCount(1500), 3);
  EXPECT_EQ(TileMatcher::LevelCount(750), 2);
  EXPECT_EQ(TileMatcher::LevelCount(256), 1);
  // Below 256 a single level is kept rather than none.
  EXPECT_EQ(TileMatcher::LevelCount(128), 1);
  TileMatcher t(cv::Mat(1500, 2000, CV_16U, cv::Scalar(0)), {.tilesize = 64});
  ASSERT_EQ(t.levels().size(), 3u);
  EXPECT_EQ(t.levels()[1].tile, 32);
  EXPECT_EQ(t.levels()[2].tile, 16);
  EXPECT_EQ(t.levels()[2].radius, 10);
  EXPECT_EQ(t.levels()[0].radius, 3);
  TileMatcher s(cv::Mat(1000, 1200, CV_16U, cv::Scalar(0)), {.tilesize = 32});
  EXPECT_EQ(s.levels()[1].tile, 16);
  EXPECT_EQ(s.grid_rows(), 124);
  EXPECT_EQ(s.grid_cols(), 149);
}

TEST(TileMatch, FindsAShiftOnEveryVariant) {
  const cv::Mat ref = Texture10(600, 800);
  struct Case {
    int dx, dy;
  };
  for (const TileMatchOptions o :
       {TileMatchOptions{16, WideTileCost::kAbsolute, CoarseNeighbours::kLevelColumns},
        TileMatchOptions{32, WideTileCost::kAbsolute, CoarseNeighbours::kLevelColumns},
        TileMatchOptions{64, WideTileCost::kAbsolute, CoarseNeighbours::kLevelColumns},
        TileMatchOptions{64, WideTileCost::kSquared, CoarseNeighbours::kFinestStride},
        TileMatchOptions{16, WideTileCost::kSquared, CoarseNeighbours::kFinestStride}})
    for (const Case c : {Case{0, 0}, Case{5, -3}, Case{-14, 9}}) {
      SCOPED_TRACE(::testing::Message()
                   << "tile " << o.tilesize << " shift " << c.dx << ", " << c.dy);
      const TileMatcher t(ref, o);
      const cv::Mat frame = testing::Shifted(ref, c.dx, c.dy);
      cv::Mat off = Offsets(t);
      TileMatchScratch scratch;
      t.MatchFrame(frame, off, t.FirstSign(), scratch);
      int wrong = 0;
      // Three tiles on each side are left out: the shifted frame has mirrored content along its
      // border, so the true offset need not win there.
      for (int r = 3; r < t.grid_rows() - 3; ++r)
        for (int col = 3; col < t.grid_cols() - 3; ++col)
          wrong += off.at<cv::Vec2i>(r, col) != cv::Vec2i(c.dx, c.dy);
      EXPECT_EQ(wrong, 0);
    }
}

TEST(TileMatch, SignCarriesBetweenFrames) {
  const cv::Mat ref = Texture10(600, 800);  // two levels
  const TileMatcher t(ref, {.tilesize = 32});
  ASSERT_EQ(t.levels().size(), 2u);
  cv::Mat off = Offsets(t);
  TileMatchScratch scratch;
  const int s1 = t.MatchFrame(ref, off, t.FirstSign(), scratch);
  // Identical frames still flip the sign from call to call, while the offsets stay zero.
  EXPECT_EQ(s1, -1);
  EXPECT_EQ(t.MatchFrame(ref, off, s1, scratch), +1);
  // countNonZero takes a single channel, so the pairs are first viewed as plain integers.
  EXPECT_EQ(cv::countNonZero(off.reshape(1)), 0);
}

}  // namespace
}  // namespace dl::flow
