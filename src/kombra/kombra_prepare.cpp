// Prepare, luminary and reference choice: frames to the working scale as channel planes in
// their own buffers, a luminance plane of each, and the sharpest early frame as reference.
#include <opencv2/core.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <utility>

#include "common/qj_runtime.h"
#include "kombra/kombra_context.h"
#include "kombra/kombra_loop.h"

namespace kombra {
namespace {

// The working scale: 16383 is white after white balance and gain.
constexpr int kWorkWhite = 16383;
constexpr int kTableSize = 65536;

int log2_tile(int tilesize) { return tilesize == 16 ? 4 : tilesize == 32 ? 5 : 6; }

// Rows 0 to 15 hold the product of two squared-sine windows with w[n] + w[n + 8] = 1, so blocks
// placed 8 apart add up to 1. Row 16 holds the edge factors for compensate_edges.
void make_window(cv::Mat& window) {
  window.create(17, 16, CV_32F);
  double w[16];
  for (int n = 0; n < 16; ++n) {
    const double s = std::sin((2 * n + 1) * std::numbers::pi / 32);
    w[n] = s * s;
  }
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) window.at<float>(r, c) = static_cast<float>(w[r] * w[c]);
  for (int k = 0; k < 8; ++k) {
    // The two entries add to w[k] * (w[0] + w[8]) = w[k], so e is 1 / w[k]; the window's symmetry
    // makes it right for 15 - k too.
    const float e = 1.0f / (window.at<float>(0, k) + window.at<float>(8, k));
    window.at<float>(16, k) = e;
    window.at<float>(16, 15 - k) = e;
  }
}

// The slope of the linear part makes both branches meet at x = 0.018, near 0.081. There is an
// entry for each value up to lummax, so luminance clamped to that range can index the table
// directly.
void make_gamma8(cv::Mat& gamma8, int lummax) {
  gamma8.create(1, lummax + 1, CV_8U);
  for (int i = 0; i <= lummax; ++i) {
    const double x = static_cast<double>(i) / lummax;
    const double y = x < 0.018 ? 4.513774668618915 * x : 1.099 * std::pow(x, 0.45) - 0.099;
    gamma8.at<uint8_t>(i) = static_cast<uint8_t>(static_cast<int>(255 * y + 0.5));
  }
}

// Score of a candidate reference: the sum of its 5% largest gradients of the gamma-encoded
// central luminance. 64-bit, so that no frame size overflows it.
int64_t kombra_refscore(const kombra_context& ctx, int i) {
  const cv::Mat& l = ctx.luma[i];
  const int r8 = l.rows / 8, c8 = l.cols / 8, rr = l.rows - 2 * r8, cc = l.cols - 2 * c8;
  cv::Mat g8(rr, cc, CV_8U);
  const uint8_t* lut = ctx.gamma8.ptr<uint8_t>();
  for (int y = 0; y < rr; ++y) {
    const int16_t* s = l.ptr<int16_t>(r8 + y) + c8;
    uint8_t* d = g8.ptr<uint8_t>(y);
    for (int x = 0; x < cc; ++x) d[x] = lut[s[x]];
  }
  // Two absolute 8-bit differences add to at most 510, so each possible sum has its own bin and no
  // sort is needed.
  int64_t hist[512] = {};
  for (int y = 1; y < rr; ++y) {
    const uint8_t* p = g8.ptr<uint8_t>(y);
    const uint8_t* up = g8.ptr<uint8_t>(y - 1);
    for (int x = 1; x < cc; ++x) ++hist[std::abs(p[x] - p[x - 1]) + std::abs(p[x] - up[x])];
  }
  // k counts the samples still to take, from the steepest bin down, and the last bin may be used
  // in part. With k = 30, 20 samples at 200 and 40 at 150 score 20 * 200 + 10 * 150 = 5500.
  int64_t k = static_cast<int64_t>(0.05 * rr * cc), score = 0;
  for (int b = 511; b >= 0 && k > 0; --b) {
    const int64_t n = std::min(hist[b], k);
    score += n * b;
    k -= n;
  }
  return score;
}

}  // namespace

// Entry 32768 belongs to v = 0, so callers add 32768 to the row pointer and index with the signed
// sample itself. lo and hi must fit int16_t, or the cast would change the clamped value.
void fill_forward_row(int16_t* row, double scale, int black, int lo, int hi) {
  for (int v = -32768; v < 32768; ++v)
    row[v + 32768] =
        static_cast<int16_t>(std::clamp(std::lrint(scale * (v - black)), long{lo}, long{hi}));
}

void kombra_prepare(kombra_context* ctx) {
  ctx->tickstart = cv::getTickCount();
  ctx->tickacc = 0;
  ctx->stageno = 0;
  // chktime counts milliseconds. The match stage tests this deadline after a frame, so a frame
  // once begun is finished.
  ctx->tickdead =
      ctx->tickstart + static_cast<int64_t>(cv::getTickFrequency() * 0.001 * ctx->chktime);
  ctx->count = static_cast<int>(ctx->input.size());
  QJ_Assert(ctx->count > 0);
  ctx->brows = ctx->input[0].rows;
  ctx->bcols = ctx->input[0].cols;
  const int tilesize = ctx->tilesize;
  const int brows = ctx->brows, bcols = ctx->bcols;
  QJ_Assert(tilesize == 16 || tilesize == 32 || tilesize == 64);
  QJ_Assert((brows % 2 == 0) && (brows > 4 * tilesize));
  QJ_Assert((bcols % 2 == 0) && (bcols > 4 * tilesize));
  // The working size is cut to a multiple of 16, so 3000 rows become 2992.
  ctx->brows &= ~15;
  ctx->bcols &= ~15;
  const float csvar = ctx->csvar, rawiso = ctx->rawiso;
  QJ_Assert(FLT_EPSILON < csvar && 1.F <= rawiso);
  for (int i = 1; i < ctx->count; ++i) {
    const bool same = ctx->input[0].size == ctx->input[i].size;
    QJ_Assert(same);
  }
  ctx->accum.clear();
  const double iso = ctx->rawiso;
  ctx->noisea = static_cast<float>(0.0005 * iso + 0.0050057);
  ctx->noiseb = static_cast<float>(0.000394 * iso + 7.06e-7 * iso * iso + 0.225);
  make_window(ctx->window);
  // Tile sizes 16, 32 and 64 give 12, 11 and 10 bits. The luminance is shifted by the same log2:
  // four samples of 16383 add to 65532, and 65532 >> 4 = 4095 is exactly lummax for size 16.
  ctx->lumbits = 16 - log2_tile(tilesize);
  ctx->lummax = (1 << ctx->lumbits) - 1;
  make_gamma8(ctx->gamma8, ctx->lummax);
}

// Replaces each frame's mosaic by four planes inside the frame's own buffer, so input[i] holds no
// mosaic afterwards. The plane headers do not own that memory, so the input must outlive them.
void kombra_luminary(kombra_context* ctx) {
  const int n = ctx->count, hr = ctx->hrows(), hc = ctx->hcols();
  ctx->planes.resize(n);
  ctx->luma.resize(n);
  for (cv::Mat& l : ctx->luma) l.create(hr, hc, CV_16S);
  const double s = static_cast<double>(kWorkWhite) / (ctx->whitelevel - ctx->blacklevel);
  const float* g = ctx->wbgain;
  const bool one_row =
      std::fabs(g[0] - g[1]) <= FLT_EPSILON && std::fabs(g[0] - g[2]) <= FLT_EPSILON;
  cv::Mat table(one_row ? 1 : 3, kTableSize, CV_16S);
  for (int c = 0; c < table.rows; ++c)
    fill_forward_row(table.ptr<int16_t>(c), s * g[c], ctx->blacklevel, -kWorkWhite, kWorkWhite);
  const int16_t* tb = table.ptr<int16_t>(0) + 32768;
  const int16_t* tg = table.ptr<int16_t>(one_row ? 0 : 1) + 32768;
  const int16_t* tr = table.ptr<int16_t>(one_row ? 0 : 2) + 32768;
  const int shift = log2_tile(ctx->tilesize), lummax = ctx->lummax;
  const size_t plane_samples = static_cast<size_t>(hr) * hc;

  parallel_loop(0, n, -1, [&](std::atomic<int>& counter, int end) {
    // Planes 1 to 3 would land on mosaic rows still to be read, so they wait here until the whole
    // frame has been read. Plane 0 can be written at once: its write position y * hc + x never
    // passes the read position, which is at least 4 * y * hc + 2 * x.
    cv::Mat scratch(3, static_cast<int>(plane_samples), CV_16S);
    claim_each(counter, end, [&](int i) {
      const cv::Mat& f = ctx->input[i];
      int16_t* base = reinterpret_cast<int16_t*>(const_cast<uchar*>(f.data));
      for (int k = 0; k < 4; ++k)
        ctx->planes[i][k] = cv::Mat(hr, hc, CV_16S, base + k * plane_samples);
      int16_t* p0 = base;
      for (int y = 0; y < hr; ++y) {
        const int16_t* a = f.ptr<int16_t>(2 * y);
        const int16_t* b = f.ptr<int16_t>(2 * y + 1);
        int16_t* s1 = scratch.ptr<int16_t>(0) + static_cast<size_t>(y) * hc;
        int16_t* s2 = scratch.ptr<int16_t>(1) + static_cast<size_t>(y) * hc;
        int16_t* s3 = scratch.ptr<int16_t>(2) + static_cast<size_t>(y) * hc;
        int16_t* lum = ctx->luma[i].ptr<int16_t>(y);
        int16_t* out0 = p0 + static_cast<size_t>(y) * hc;
        for (int x = 0; x < hc; ++x) {
          // Read the whole cell before writing plane 0, which lies over the cell's first row.
          const int v0 = tb[a[2 * x]], v1 = tg[a[2 * x + 1]], v2 = tg[b[2 * x]],
                    v3 = tr[b[2 * x + 1]];
          out0[x] = static_cast<int16_t>(v0);
          s1[x] = static_cast<int16_t>(v1);
          s2[x] = static_cast<int16_t>(v2);
          s3[x] = static_cast<int16_t>(v3);
          // Samples below black are negative, but the result must not be, since kombra_refscore
          // uses it as an index into gamma8.
          lum[x] = static_cast<int16_t>(std::clamp((v0 + v1 + v2 + v3) >> shift, 0, lummax));
        }
      }
      std::copy_n(scratch.ptr<int16_t>(0), 3 * plane_samples, base + plane_samples);
      return true;
    });
  });
}

// An idxref from 0 to n - 1 is used as given, a larger one means the last frame, -n or below the
// frame n / 2, and other negative values the best score among the first 1 - idxref frames. With 8
// frames, 9 gives frame 7, -8 gives frame 4 and -3 compares frames 0 to 3. A tie keeps the earlier
// frame.
void kombra_select_reference(kombra_context* ctx) {
  const int n = ctx->count;
  int r = ctx->idxref;
  if (r >= n) {
    r = n - 1;
  } else if (r <= -n) {
    r = n / 2;
  } else if (r < 0) {
    const int m = std::min(n, 1 - r);
    std::vector<int64_t> score(n, 0);
    if (m > 1)
      parallel_loop(0, m, -1, [&](std::atomic<int>& counter, int end) {
        claim_each(counter, end, [&](int i) {
          score[i] = kombra_refscore(*ctx, i);
          return true;
        });
      });
    r = 0;
    for (int i = 1; i < m; ++i)
      if (score[i] > score[r]) r = i;
  }
  ctx->idxref = r;
  if (r == 0) return;
  // From here on index 0 is the reference, as the match stage expects.
  std::swap(ctx->planes[0], ctx->planes[r]);
  std::swap(ctx->luma[0], ctx->luma[r]);
  if (ctx->verbose & 1) qj::printf(qj::kInfo, "%-40sidxref = %d\n", "│ │", r);
}

}  // namespace kombra
