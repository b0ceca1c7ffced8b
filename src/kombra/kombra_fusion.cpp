// Fusion stage: every block of the 8-step grid is merged over the frames, each frame pulled
// towards the reference where it differs by more than the expected noise, then windowed into
// one of four accumulator groups whose blocks do not overlap. The sample-domain variant uses
// one factor per block and frame, the DCT-domain variant one per coefficient; both take the
// smallest factor over the four colour planes.
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdlib>

#include "kombra/kombra_context.h"
#include "kombra/kombra_loop.h"

namespace kombra {
namespace {

constexpr int kBlock = 16;
constexpr int kSamples = kBlock * kBlock;
// Blocks per claim of the fusion's counter, at least.
constexpr int kMinChunk = 100;

using Block = float[kSamples];

struct Fusion {
  kombra_context* ctx;
  int count, gcols;
  float pnoisea, pnoiseb;
};

// Reads a 16 x 16 block as f32, and the sum of its samples clipped at 0.
int load_block(const cv::Mat& plane, int x, int y, float* out) {
  int sum = 0;
  for (int i = 0; i < kBlock; ++i) {
    const int16_t* s = plane.ptr<int16_t>(y + i) + x;
    for (int j = 0; j < kBlock; ++j) {
      out[i * kBlock + j] = s[j];
      sum += std::max<int>(s[j], 0);
    }
  }
  return sum;
}

int abs_diff_clipped(const cv::Mat& a, int ax, int ay, const cv::Mat& b, int bx, int by) {
  int sum = 0;
  for (int i = 0; i < kBlock; ++i) {
    const int16_t* p = a.ptr<int16_t>(ay + i) + ax;
    const int16_t* q = b.ptr<int16_t>(by + i) + bx;
    for (int j = 0; j < kBlock; ++j)
      sum += std::abs(std::max<int>(p[j], 0) - std::max<int>(q[j], 0));
  }
  return sum;
}

void dct2(float* b, int flags) {
  cv::Mat m(kBlock, kBlock, CV_32F, b);
  cv::dct(m, m, flags);
}

void add_windowed(cv::Mat& acc, int x0, int y0, const float* a, const cv::Mat& window) {
  for (int i = 0; i < kBlock; ++i) {
    float* d = acc.ptr<float>(y0 + i) + x0;
    const float* w = window.ptr<float>(i);
    for (int j = 0; j < kBlock; ++j) d[j] += a[i * kBlock + j] * w[j];
  }
}

void fuse_block(const Fusion& fu, int t, bool spatial) {
  kombra_context& ctx = *fu.ctx;
  const int r = t / fu.gcols, c = t - r * fu.gcols;
  const int x0 = 8 * c, y0 = 8 * r, g = (c % 2) + 2 * (r % 2);
  Block ref[4], acc[4], frm[4];
  float var[4];
  for (int k = 0; k < 4; ++k) {
    const int s = load_block(ctx.planes[0][k], x0, y0, ref[k]);
    var[k] = fu.pnoiseb + fu.pnoisea * static_cast<float>(s);
    if (!spatial) dct2(ref[k], 0);
    std::copy_n(ref[k], kSamples, acc[k]);
  }
  for (int f = 1; f < fu.count; ++f) {
    const cv::Vec2i p = ctx.matches[f].at<cv::Vec2i>(r, c);
    const float wf = ctx.weights[f].at<float>(r, c);
    for (int k = 0; k < 4; ++k) load_block(ctx.planes[f][k], p[0], p[1], frm[k]);
    if (spatial) {
      float alpha = 1;
      for (int k = 0; k < 4; ++k) {
        const float m = static_cast<float>(abs_diff_clipped(ctx.planes[0][k], x0, y0,
                                                            ctx.planes[f][k], p[0], p[1])) /
                        kSamples;
        const float v = var[k] * wf;
        alpha = std::min(alpha, v / (m * m + v));
      }
      for (int k = 0; k < 4; ++k)
        for (int i = 0; i < kSamples; ++i) acc[k][i] += ref[k][i] + alpha * (frm[k][i] - ref[k][i]);
    } else {
      float factor[kSamples];
      std::fill_n(factor, kSamples, 1.0f);
      for (int k = 0; k < 4; ++k) {
        dct2(frm[k], 0);
        const float v = var[k] * wf;
        for (int i = 0; i < kSamples; ++i) {
          const float d = frm[k][i] - ref[k][i];
          factor[i] = std::min(v / (v + d * d), factor[i]);
        }
      }
      for (int k = 0; k < 4; ++k)
        for (int i = 0; i < kSamples; ++i)
          acc[k][i] += ref[k][i] + factor[i] * (frm[k][i] - ref[k][i]);
    }
  }
  for (int k = 0; k < 4; ++k) {
    if (!spatial) dct2(acc[k], cv::DCT_INVERSE);
    add_windowed(ctx.accum[g][k], x0, y0, acc[k], ctx.window);
  }
}

// The chunk [a, b) of blocks in each variant.
void kombra_fuse_spatial(const Fusion& fu, int a, int b) {
  for (int t = a; t < b; ++t) fuse_block(fu, t, true);
}

void kombra_fuse_dct(const Fusion& fu, int a, int b) {
  for (int t = a; t < b; ++t) fuse_block(fu, t, false);
}

}  // namespace

void kombra_fusion_stage(kombra_context* ctx) {
  const float k = ctx->csvar * 256.469452f;
  const Fusion fu{ctx, ctx->count, ctx->matches[0].cols, k * ctx->noisea / 256, k * ctx->noiseb};
  const int prows = ctx->planes[0][0].rows, pcols = ctx->planes[0][0].cols;
  ctx->accum.resize(4);
  for (ChannelPlanes& group : ctx->accum) {
    cv::Mat all = cv::Mat::zeros(4 * prows, pcols, CV_32F);
    for (int p = 0; p < 4; ++p) group[p] = all.rowRange(p * prows, (p + 1) * prows);
  }
  const bool spatial = ctx->spatial != 0;
  parallel_loop(0, ctx->matches[0].rows * fu.gcols, 1, [&](std::atomic<int>& counter, int end) {
    claim_chunks(counter, end, kMinChunk, [&](int a, int b) {
      spatial ? kombra_fuse_spatial(fu, a, b) : kombra_fuse_dct(fu, a, b);
    });
  });
}

}  // namespace kombra
