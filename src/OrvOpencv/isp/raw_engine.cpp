/*
 * Evens out the greens of a Bayer frame and multiplies three-channel pixels by a fixed-point
 * matrix, both in place with the rows split into parallel stripes. The green pass first packs a
 * copy of the greens and reads its neighbours only from there, while results go to the frame, so a
 * changed sample never feeds another and the stripes may run in any order. The matrix pass needs
 * no such copy, since a pixel depends only on itself.
 */
#include "OrvOpencv/isp/raw_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "OrvOpencv/isp/demosaic.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

namespace dl {
namespace {

constexpr float kMinStrength = 0.001f;
constexpr int64_t kGreenPixelsPerStripe = 131072;

// The greens of each frame row, packed: the green of (r, c) is at [r][c >> 1].
cv::Mat PackGreens(const cv::Mat& frame, uint32_t filters) {
  cv::Mat greens(frame.rows, (frame.cols + 1) / 2, CV_16SC1, cv::Scalar(0));
  for (int r = 0; r < frame.rows; ++r) {
    const int16_t* in = frame.ptr<int16_t>(r);
    int16_t* out = greens.ptr<int16_t>(r);
    // An odd colour code at column 0 means green; greens on even and on odd columns both pack to c
    // >> 1.
    for (int c = (FilterColour(filters, r, 0) & 1) ? 0 : 1; c < frame.cols; c += 2)
      out[c >> 1] = in[c];
  }
  return greens;
}

// One diagonal's estimate and weight at (r, c), looking dr rows and dc columns away.
struct Diagonal {
  float estimate;
  float weight;
};

}  // namespace

void green_equilibrate(cv::Mat& frame, int pattern, float thresh) {
  if (thresh <= kMinStrength) return;
  const int pat = pattern;
  DL_ASSERT(pat >= 0 && pat <= 3);
  const uint32_t filters = kBayerFilterWords[pat];
  const cv::Mat greens = PackGreens(frame, filters);
  const int h = frame.rows, w = frame.cols;

  // The diagonals read up to 3 samples away, so a border is left as it is; fewer than 9 rows leave
  // nothing to do.
  ParallelRows(
      std::max(h - 8, 0), static_cast<int64_t>(h) * w, kGreenPixelsPerStripe,
      [&](const cv::Range& range) {
        for (int r = 4 + range.start; r < 4 + range.end; ++r) {
          auto g = [&](int rr, int cc) -> int32_t { return greens.ptr<int16_t>(rr)[cc >> 1]; };
          uint16_t* out = frame.ptr<uint16_t>(r);
          for (int c = (FilterColour(filters, r, 0) & 1) ? 4 : 5; c < w - 6; c += 2) {
            const int32_t o1[4] = {g(r - 1, c - 1), g(r - 1, c + 1), g(r + 1, c - 1),
                                   g(r + 1, c + 1)};
            const int32_t o2[4] = {g(r - 2, c), g(r + 2, c), g(r, c - 2), g(r, c + 2)};
            int32_t d1 = 0, d2 = 0, c1 = 0, c2 = 0;
            for (int i = 0; i < 4; ++i) {
              d1 += o1[i];
              d2 += o2[i];
              for (int j = i + 1; j < 4; ++j) {
                c1 += std::abs(o1[i] - o1[j]);
                c2 += std::abs(o2[i] - o2[j]);
              }
            }
            // With thresh 0.1, diagonals all 110 and same-kind greens all 100, this is 0.1 x 8 x
            // 40 = 32 > 0 and the sample goes on. A flat area gives 0 > 0 and is skipped.
            if (!(thresh * 8.0f * static_cast<float>(std::abs(d1 - d2)) >
                  static_cast<float>(c1 + c2)))
              continue;
            const int32_t gin = g(r, c);
            // Squares of 16-bit differences are summed in 64 bits.
            auto diagonal = [&](int sr, int sc) {
              const int64_t near = g(r + sr, c + sc), far = g(r + 2 * sr, c + 2 * sc);
              const int64_t beyond = g(r + 3 * sr, c + 3 * sc);
              const int64_t a = gin - far, b = beyond - near;
              // For gin 100, near 110, far 96 and beyond 108 the estimate is 112 and the weight 1
              // / (1 + 16 + 4). The added 1 keeps a flat diagonal from dividing by zero.
              return Diagonal{static_cast<float>(near + ((gin - far) >> 1)),
                              1.0f / static_cast<float>(1 + a * a + b * b)};
            };
            const Diagonal se = diagonal(1, 1), nw = diagonal(-1, -1), ne = diagonal(-1, 1),
                           sw = diagonal(1, -1);
            const float gi = (se.estimate * se.weight + nw.estimate * nw.weight +
                              ne.estimate * ne.weight + sw.estimate * sw.weight) /
                             (se.weight + nw.weight + ne.weight + sw.weight);
            const float gf = static_cast<float>(gin);
            // With thresh 0.1 and a sample of 100, an estimate of 112 passes (12 < 21.2) and
            // writes 106; 130 does not (30 > 23), and the sample stays.
            if (gi - gf < thresh * (gi + gf))
              out[c] =
                  static_cast<uint16_t>(std::clamp(std::round(0.5f * (gi + gf)), 0.0f, 65535.0f));
          }
        }
      });
}

void apply_color_matrix(cv::Mat& image, const float m[9], int bits) {
  int64_t q[9];
  for (int i = 0; i < 9; ++i) q[i] = static_cast<int32_t>(m[i] * 16384.0f);
  const int64_t limit = (int64_t{1} << bits) - 1;
  ParallelRows(image.rows, image.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    for (int r = range.start; r < range.end; ++r) {
      int16_t* px = image.ptr<int16_t>(r);
      for (int c = 0; c < image.cols; ++c, px += 3) {
        // All three inputs are read first, because px[0] is overwritten before the second output
        // needs it.
        const int64_t p0 = px[0], p1 = px[1], p2 = px[2];
        for (int k = 0; k < 3; ++k)
          px[k] = static_cast<int16_t>(std::clamp(
              (q[3 * k] * p0 + q[3 * k + 1] * p1 + q[3 * k + 2] * p2) >> 14, int64_t{0}, limit));
      }
    }
  });
}

}  // namespace dl
