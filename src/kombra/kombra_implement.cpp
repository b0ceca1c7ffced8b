// The merge's sequence of stages and its timing lines.
#include <opencv2/core.hpp>

#include "common/qj_runtime.h"
#include "kombra/kombra_context.h"

namespace kombra {
namespace {

// The printed time is the running total since kombra_prepare cleared tickacc, not the length of
// one stage: stages of 5 ms and 7 ms print 5 and 12.
void end_stage(kombra_context* ctx, const char* label) {
  const int64_t now = cv::getTickCount();
  ctx->tickacc += now - ctx->tickstart;
  if (ctx->verbose & 2)
    qj::printf(qj::kInfo, "│ ├─%d %9.3f %s\n", ctx->stageno,
               static_cast<double>(ctx->tickacc) * 1000 / cv::getTickFrequency(), label);
  // The clock is read again so that the time spent printing is charged to no stage.
  ctx->tickstart = cv::getTickCount();
  ++ctx->stageno;
}

}  // namespace

// Compacts the per-frame arrays in place. Frame 0, the reference, stays whatever done[0] holds,
// and as kept never exceeds f, no entry is overwritten before it has been moved. With count 4 and
// done = {0, 1, 0, 1}, frame 3 moves to slot 2 and count becomes 3.
void keep_completed_frames(kombra_context* ctx, const std::vector<uint8_t>& done) {
  int kept = 1;
  for (int f = 1; f < ctx->count; ++f) {
    if (!done[f]) continue;
    if (kept != f) {
      ctx->planes[kept] = ctx->planes[f];
      ctx->luma[kept] = ctx->luma[f];
      ctx->homographies[kept] = ctx->homographies[f];
      ctx->matches[kept] = ctx->matches[f];
      if (static_cast<int>(ctx->weights.size()) > f) ctx->weights[kept] = ctx->weights[f];
    }
    ++kept;
  }
  ctx->count = kept;
  ctx->planes.resize(kept);
  ctx->luma.resize(kept);
  ctx->homographies.resize(kept);
  ctx->matches.resize(kept);
  if (static_cast<int>(ctx->weights.size()) > kept) ctx->weights.resize(kept);
}

void kombra_ctx_free(kombra_context* ctx) { *ctx = kombra_context{}; }

void kombra_implement(kombra_context* ctx) {
  kombra_prepare(ctx);
  end_stage(ctx, "prepare");
  kombra_luminary(ctx);
  end_stage(ctx, "luminary");
  kombra_select_reference(ctx);
  end_stage(ctx, "idxref");
  kombra_homography_stage(ctx);
  end_stage(ctx, "homography");
  kombra_match_stage(ctx);
  end_stage(ctx, "match");
  kombra_weight_stage(ctx);
  end_stage(ctx, "weight");
  kombra_fusion_stage(ctx);
  end_stage(ctx, "fusion");
  kombra_summary(ctx);
  end_stage(ctx, "summary");
  kombra_normalize(ctx);
  end_stage(ctx, "normalize");
  // Normalize reads accum[0], so the buffers can go only after it.
  ctx->accum.clear();
}

}  // namespace kombra
