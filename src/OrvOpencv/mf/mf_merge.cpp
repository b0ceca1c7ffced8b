// Tile fusion, last steps: per merge tile and frame a weight that falls off with the tile's
// difference from the reference relative to the expected noise, then a blend of the frames
// with overlapping raised-cosine windows into the reference's quads.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "OrvOpencv/mf/mf_fusion.h"
#include "OrvOpencv/mf/patch_match.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"

namespace dl {
namespace {

using Quad = cv::Vec<int16_t, 4>;

// Merge tiles are 16 x 16 quads at a stride of 8.
constexpr int kTile = 16;
constexpr int kStride = 8;
// Close to (16383 / 1023)^2: the noise model's 10-bit variance in 14-bit units.
constexpr float kVarianceScale = 256.46945f;

// w[i] + w[i + 8] = 1.
std::array<float, kTile> Window() {
  std::array<float, kTile> w{};
  for (int i = 0; i < kTile; ++i) {
    const double s = std::sin(std::numbers::pi * (i + 0.5) / kTile);
    w[i] = static_cast<float>(s * s);
  }
  return w;
}

// The two tiles that cover a quad along one direction, and the window offsets of the quad in
// them. At the edges both taps use the edge tile and read the quad where it lies in that tile.
struct Taps {
  int tile[2];
  int window[2];
  int read[2];
};

Taps TapsFor(int v, int tiles) {
  const int a = std::max(v / kStride, 1) - 1, b = std::min(v / kStride, tiles - 1);
  return {{a, b}, {v % kStride + kStride, v % kStride}, {v - kStride * a, v - kStride * b}};
}

}  // namespace

void MF_Impl::match_tiles() {
  PatchMatchBody body(*this);
  ParallelTasks(fnum, nthreads, body);
}

void MF_Impl::weigh_matches() {
  MatchWeightBody body(*this);
  ParallelTasks(static_cast<int>(motion_fields[0].total()), nthreads, body);
}

void MF_Impl::fusion_weights() {
  if (fnum < 2) return;
  const float K = noise_scale * kVarianceScale;
  const float a = noise_a * K, b = noise_b * K;
  const int tc = motion_fields[0].cols;
  ParallelTasks(static_cast<int>(motion_fields[0].total()), nthreads, [&](const cv::Range& r) {
    for (int t = r.start; t < r.end; ++t) {
      const int ti = t / tc, tj = t % tc;
      const int qx = kStride * tj, qy = kStride * ti;
      int32_t sum[4] = {};
      for (int y = 0; y < kTile; ++y) {
        const Quad* row = packed[0].ptr<Quad>(qy + y) + qx;
        for (int x = 0; x < kTile; ++x)
          for (int k = 0; k < 4; ++k) sum[k] += std::max<int>(row[x][k], 1);
      }
      float var[4];
      for (int k = 0; k < 4; ++k) var[k] = b + (a / 256) * static_cast<float>(sum[k]);
      for (int f = fnum - 1; f >= 1; --f) {
        const cv::Vec2i at = motion_fields[f].at<cv::Vec2i>(ti, tj);
        int32_t diff[4] = {};
        for (int y = 0; y < kTile; ++y) {
          const Quad* ref = packed[0].ptr<Quad>(qy + y) + qx;
          const Quad* row = packed[f].ptr<Quad>(at[1] + y) + at[0];
          for (int x = 0; x < kTile; ++x)
            for (int k = 0; k < 4; ++k)
              diff[k] += std::abs(std::max<int>(ref[x][k], 1) - std::max<int>(row[x][k], 1));
        }
        float& weight = match_weights[f].at<float>(ti, tj);
        const float kappa = weight;
        float w[4];
        for (int k = 0; k < 4; ++k) {
          const float d = static_cast<float>(diff[k]) / 256;
          w[k] = var[k] * kappa / (d * d + var[k] * kappa);
        }
        weight = std::min({w[0], w[1], w[2], w[3]});
      }
    }
  });
}

void MF_Impl::merge() {
  const std::array<float, kTile> window = Window();
  const int tr = motion_fields[0].rows, tc = motion_fields[0].cols;
  std::vector<Taps> columns(szhalf.width);
  for (int x = 0; x < szhalf.width; ++x) columns[x] = TapsFor(x, tc);
  const float inv_fnum = 1.0f / static_cast<float>(fnum);
  ParallelTasks(szhalf.height, nthreads, [&](const cv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const Taps rows = TapsFor(y, tr);
      Quad* out = packed[0].ptr<Quad>(y);
      for (int x = 0; x < szhalf.width; ++x) {
        const Taps& cols = columns[x];
        const Quad ref = out[x];
        float acc[4] = {};
        for (int a = 0; a < 2; ++a)
          for (int c = 0; c < 2; ++c) {
            const int ti = rows.tile[a], tj = cols.tile[c];
            float value[4] = {};
            float kappa_sum = 0;
            for (int f = 1; f < fnum; ++f) {
              const float kappa = match_weights[f].at<float>(ti, tj);
              const cv::Vec2i at = motion_fields[f].at<cv::Vec2i>(ti, tj);
              const Quad q = packed[f].ptr<Quad>(at[1] + rows.read[a])[at[0] + cols.read[c]];
              for (int k = 0; k < 4; ++k) value[k] += kappa * q[k];
              kappa_sum += kappa;
            }
            const float w = window[rows.window[a]] * window[cols.window[c]];
            for (int k = 0; k < 4; ++k) acc[k] += w * (value[k] + (fnum - kappa_sum) * ref[k]);
          }
        Quad result;
        for (int k = 0; k < 4; ++k)
          result[k] =
              static_cast<int16_t>(std::clamp(std::nearbyint(acc[k] * inv_fnum), 0.0f, 32767.0f));
        out[x] = result;
      }
    }
  });
}

}  // namespace dl
