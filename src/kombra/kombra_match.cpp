// Match stage: every non-reference frame's luminance is matched block by block against the
// reference's with the shared coarse-to-fine tile matcher.
#include <opencv2/core.hpp>

#include "OrvOpencv/OpticalFlow/tile_match.h"
#include "kombra/kombra_context.h"
#include "kombra/kombra_loop.h"

namespace kombra {

void kombra_match_stage(kombra_context* ctx) {
  const dl::flow::TileMatcher matcher(ctx->luma[0],
                                      {.tilesize = ctx->tilesize,
                                       .wide_cost = dl::flow::WideTileCost::kSquared,
                                       .neighbours = dl::flow::CoarseNeighbours::kFinestStride});
  const int count = ctx->count, grows = matcher.grid_rows(), gcols = matcher.grid_cols();

  // All frames' grids are row bands of one allocation; band 0 holds the block positions.
  cv::Mat all(count * grows, gcols, CV_32SC2);
  ctx->matches.resize(count);
  for (int f = count - 1; f >= 0; --f) ctx->matches[f] = all.rowRange(f * grows, (f + 1) * grows);
  for (int r = 0; r < grows; ++r)
    for (int c = 0; c < gcols; ++c)
      ctx->matches[0].at<cv::Vec2i>(r, c) = {dl::flow::kGridStep * c, dl::flow::kGridStep * r};

  std::vector<uint8_t> matched(count, 0);
  const int64_t dead = ctx->tickdead;
  parallel_loop(1, count, -1, [&](std::atomic<int>& counter, int end) {
    dl::flow::TileMatchScratch scratch;
    claim_each(counter, end, [&](int f) {
      // Every frame starts from the same sign, so that no frame's result depends on which
      // frames the same worker matched before it.
      (void)matcher.MatchFrame(ctx->luma[f], ctx->matches[f], matcher.FirstSign(), scratch);
      matched[f] = 1;
      return cv::getTickCount() <= dead;
    });
  });
  keep_completed_frames(ctx, matched);
}

}  // namespace kombra
