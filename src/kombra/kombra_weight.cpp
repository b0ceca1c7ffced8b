// Weight stage: per block and frame, a Wiener-type factor sigma^2 / (sigma^2 + mismatch), the
// noise growing with brightness and towards the corners. Dark blocks may take the position
// that the frame's homography predicts. Displacements become absolute positions here.
#include <opencv2/core.hpp>

#include <cmath>

#include "OrvOpencv/OpticalFlow/tile_match.h"
#include "kombra/kombra_context.h"
#include "kombra/kombra_loop.h"

namespace kombra {
namespace {

using dl::flow::PatchCost16;

struct WeightModel {
  int lrows, lcols;
  float cy, cx, radial, lnoisea, lnoiseb, dark;
};

WeightModel model_of(const kombra_context& ctx) {
  WeightModel m;
  m.lrows = ctx.luma[0].rows;
  m.lcols = ctx.luma[0].cols;
  m.cy = static_cast<float>(m.lrows - 1) * 0.5f;
  m.cx = static_cast<float>(m.lcols - 1) * 0.5f;
  // Dividing by the squared distance from centre to corner makes the noise factor in
  // kombra_weigh_frame 1 at the centre and 1 + bdlarge at pixel (0, 0).
  m.radial = ctx.bdlarge / (m.cy * m.cy + m.cx * m.cx);
  const float g = static_cast<float>(ctx.lummax) / 1023;
  const float s = ctx.csvar * g * g;
  m.lnoisea = ctx.noisea * s;
  m.lnoiseb = ctx.noiseb * s;
  m.dark = static_cast<float>(ctx.lummax) * 0.02f;
  return m;
}

// Keeps the mean of each 16 x 16 reference block in weights[0]. kombra_weigh_frame reads it for
// the dark test and the noise, so this must finish before the parallel loop starts.
void kombra_tile_means(kombra_context* ctx) {
  const cv::Mat& pos = ctx->matches[0];
  cv::Mat& w = ctx->weights[0];
  for (int r = 0; r < pos.rows; ++r)
    for (int c = 0; c < pos.cols; ++c) {
      const cv::Vec2i p = pos.at<cv::Vec2i>(r, c);
      const cv::Mat block = ctx->luma[0](cv::Rect(p[0], p[1], 16, 16));
      w.at<float>(r, c) = static_cast<float>(cv::sum(block)[0] / 256);
    }
}

// Turns matches[f] from displacements into positions in place, so a second pass over the same
// frame would misread them. It writes only the matches and weights of frame f, which lets frames
// run in parallel.
void kombra_weigh_frame(kombra_context* ctx, const WeightModel& m, int f) {
  const auto& h = ctx->homographies[f];
  const cv::Mat& ref = ctx->luma[0];
  const cv::Mat& img = ctx->luma[f];
  cv::Mat& mt = ctx->matches[f];
  for (int r = 0; r < mt.rows; ++r)
    for (int c = 0; c < mt.cols; ++c) {
      const cv::Vec2i p = ctx->matches[0].at<cv::Vec2i>(r, c);
      const int x = p[0], y = p[1];
      const cv::Vec2i d = mt.at<cv::Vec2i>(r, c);
      int u = x + d[0], v = y + d[1];
      double e = PatchCost16(ref, x, y, img, u, v);
      const float mean = ctx->weights[0].at<float>(r, c);
      if (h[8] > 0.5 && mean <= m.dark) {
        const double xc = x + 8, yc = y + 8;
        const double q = 1 / (h[6] * xc + h[7] * yc + h[8]);
        const double hx = q * (h[0] * xc + h[1] * yc + h[2]);
        const double hy = q * (h[3] * xc + h[4] * yc + h[5]);
        const long xh = x + std::lrint(hx - xc), yh = y + std::lrint(hy - yc);
        // The unsigned casts turn a negative coordinate into a huge one, so one comparison per
        // axis keeps the whole 16 x 16 block inside the image.
        if (static_cast<unsigned long>(xh) <= static_cast<unsigned long>(m.lcols - 16) &&
            static_cast<unsigned long>(yh) <= static_cast<unsigned long>(m.lrows - 16)) {
          const double eh = PatchCost16(ref, x, y, img, static_cast<int>(xh), static_cast<int>(yh));
          // The predicted position wins even when it matches somewhat worse: with e = 100, a cost
          // of 149 is taken and 150 is not.
          if (eh < 1.5 * e) {
            e = eh;
            u = static_cast<int>(xh);
            v = static_cast<int>(yh);
          }
        }
      }
      const float dy = static_cast<float>(y) - m.cy, dx = static_cast<float>(x) - m.cx;
      const float var = (mean * m.lnoisea + m.lnoiseb) * ((dy * dy + dx * dx) * m.radial + 1);
      // e / 256 is the cost per pixel of the block. No mismatch gives 1; var = 4 with a mismatch
      // of 12 gives 0.25.
      ctx->weights[f].at<float>(r, c) = var / (var + static_cast<float>(e / 256));
      mt.at<cv::Vec2i>(r, c) = {u, v};
    }
}

}  // namespace

void kombra_weight_stage(kombra_context* ctx) {
  const int count = ctx->count;
  ctx->weights.resize(count);
  for (cv::Mat& w : ctx->weights) w.create(ctx->matches[0].rows, ctx->matches[0].cols, CV_32F);
  const WeightModel m = model_of(*ctx);
  kombra_tile_means(ctx);
  // Bytes, not bool: vector<bool> packs flags into shared words, on which concurrent frames would
  // race.
  std::vector<uint8_t> weighed(count, 0);
  const int64_t dead = ctx->tickdead;
  parallel_loop(1, count, -1, [&](std::atomic<int>& counter, int end) {
    claim_each(counter, end, [&](int f) {
      kombra_weigh_frame(ctx, m, f);
      weighed[f] = 1;
      // The deadline is tested after the frame is flagged, so a frame once begun is weighed in
      // full.
      return cv::getTickCount() <= dead;
    });
  });
  keep_completed_frames(ctx, weighed);
}

}  // namespace kombra
