/*
 * Removes fine noise from the parts of a Bayer frame that a mask marks. wavelet_denoise lists the
 * active blocks, copies the frame, and in parallel splits each block into its four cell positions,
 * runs wavelet_shrink on each plane and writes back the part inside the margin. wavelet_shrink
 * smooths the plane at growing spacing, shrinks what each smoothing took away and adds the pieces
 * together again.
 */
#include "OrvOpencv/mf/wavelet_denoise.h"

#include <algorithm>
#include <vector>

#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

namespace dl {
namespace {

constexpr int kLevels = 4;
constexpr int kBlockCells = 66;
constexpr int kMarginCells = 3;
constexpr int kMaskBlock = kBlockCells / 2;  // mask pixels per block side
constexpr int kActiveMask = 33;              // mask values from here count
constexpr int kActiveCount = 3;              // a block needs more than this many
constexpr int kPlaneArea = kWaveletPlane * kWaveletPlane;

// Index of a neighbour mirrored across the edge samples.
inline int Mirror(int i, int n) {
  // Index -2 becomes 2, and 11 of 10 becomes 7. It reflects only once, so with the widest spacing
  // of 8 a plane needs at least 9 samples a side.
  if (i < 0) return -i;
  if (i >= n) return 2 * (n - 1) - i;
  return i;
}

// One [1 2 1] / 4 pass with holes of `s` along rows (dx 1) or columns (dx = stride).
void SmoothRows(const int32_t* in, int32_t* out, int width, int height, int s) {
  // `in` and `out` must be different buffers, since neighbours on both sides are read after
  // earlier outputs are stored.
  for (int y = 0; y < height; ++y) {
    const int32_t* a = in + y * kWaveletPlane;
    int32_t* o = out + y * kWaveletPlane;
    for (int x = 0; x < width; ++x)
      o[x] = (a[Mirror(x - s, width)] + 2 * a[x] + a[Mirror(x + s, width)]) / 4;
  }
}

void SmoothColumns(const int32_t* in, int32_t* out, int width, int height, int s) {
  for (int y = 0; y < height; ++y) {
    const int32_t* up = in + Mirror(y - s, height) * kWaveletPlane;
    const int32_t* mid = in + y * kWaveletPlane;
    const int32_t* down = in + Mirror(y + s, height) * kWaveletPlane;
    int32_t* o = out + y * kWaveletPlane;
    for (int x = 0; x < width; ++x) o[x] = (up[x] + 2 * mid[x] + down[x]) / 4;
  }
}

inline int32_t Shrink(int32_t d, int32_t t) {
  // With t = 5, 12 becomes 7, -12 becomes -7 and 3 becomes 0; there is no jump at the threshold.
  if (d < -t) return d + t;
  if (d > t) return d - t;
  return 0;
}

bool BlockActive(const cv::Mat& mask, int bx, int by) {
  // The window starts one mask pixel before the block, except at the edge: block row 1 looks at
  // mask rows 32 to 65.
  const int r0 = std::max(kMaskBlock * by, 1) - 1,
            r1 = std::min(kMaskBlock * by + kMaskBlock, mask.rows);
  const int c0 = std::max(kMaskBlock * bx, 1) - 1,
            c1 = std::min(kMaskBlock * bx + kMaskBlock, mask.cols);
  int count = 0;
  for (int r = r0; r < r1; ++r) {
    const uint8_t* m = mask.ptr<uint8_t>(r);
    for (int c = c0; c < c1; ++c) count += m[c] >= kActiveMask;
  }
  return count > kActiveCount;
}

}  // namespace

void wavelet_shrink(int16_t* plane, int stride, int32_t* work, int width, int height,
                    const float* noise_factors, int threshold) {
  // The caller's work buffer is cut into four planes, so it must hold 4 * kPlaneArea values, and
  // width and height may not exceed kWaveletPlane.
  int32_t* c = work;
  int32_t* tmp = work + kPlaneArea;
  int32_t* next = work + 2 * kPlaneArea;
  int32_t* sum = work + 3 * kPlaneArea;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      c[y * kWaveletPlane + x] = plane[y * stride + x];
      sum[y * kWaveletPlane + x] = 0;
    }
  for (int level = 0; level < kLevels; ++level) {
    const int s = 1 << level;
    SmoothRows(c, tmp, width, height, s);
    SmoothColumns(tmp, next, width, height, s);
    // The product is truncated, so a small one becomes 0 and that level passes unchanged.
    const int32_t t = static_cast<int32_t>(noise_factors[level] * static_cast<float>(threshold));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int i = y * kWaveletPlane + x;
        // The differences telescope: with every threshold 0, their sum plus the last smoothed
        // plane is exactly the input.
        sum[i] += Shrink(c[i] - next[i], t);
        c[i] = next[i];
      }
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int i = y * kWaveletPlane + x;
      plane[y * stride + x] = static_cast<int16_t>(sum[i] + c[i]);
    }
}

int wavelet_denoise(cv::Mat& frame, const cv::Mat& mask, int depth, int, float strength) {
  const int w2 = frame.cols / 2, h2 = frame.rows / 2;
  // Blocks must cover the w2 - 6 cells between the margins, rounded up: for w2 = 1000, 1059 / 66
  // gives 16, as 15 blocks would reach only 990 of 994.
  const int nbx = (w2 + 59) / kBlockCells, nby = (h2 + 59) / kBlockCells;
  // `depth` must be at least 10, or the shift count is negative. A depth of 14 and strength 0.5
  // give 128 * 0.5 = 64.
  const int threshold = static_cast<int>(static_cast<float>(8 << (depth - 10)) * strength);
  engine_log(2, "wavelet threhold=%d", threshold);

  std::vector<int> active;
  for (int i = 0; i < nbx * nby; ++i)
    if (BlockActive(mask, i % nbx, i / nbx)) active.push_back(i);
  if (active.empty()) return 0;

  // Neighbouring blocks overlap in what they read. Reading from a copy keeps denoised samples out
  // of their input, so the result doesn't depend on the order of the tasks.
  const cv::Mat source = frame.clone();
  const int32_t white = (1 << depth) - 1;
  const int count = static_cast<int>(active.size());
  ParallelTasks(count, count / 16, [&](const cv::Range& range) {
    // Four planes of the block and the transform's levels.
    std::vector<int16_t> planes(4 * kPlaneArea);
    std::vector<int32_t> work(4 * kPlaneArea);
    for (int k = range.start; k < range.end; ++k) {
      const int bx = active[k] % nbx, by = active[k] / nbx;
      const int cy0 = kBlockCells * by, cx0 = kBlockCells * bx;
      // The buffers are reused from block to block, and a block at the right or bottom edge fills
      // them only partly, so old samples must be cleared.
      std::fill(planes.begin(), planes.end(), int16_t{0});
      for (int y = 0; y < kWaveletPlane && cy0 + y < h2; ++y)
        for (int q = 0; q < 4; ++q) {
          const int16_t* row = source.ptr<int16_t>(2 * (cy0 + y) + (q >> 1));
          int16_t* p = planes.data() + q * kPlaneArea + y * kWaveletPlane;
          for (int x = 0; x < kWaveletPlane && cx0 + x < w2; ++x)
            p[x] = row[2 * (cx0 + x) + (q & 1)];
        }
      for (int q = 0; q < 4; ++q)
        wavelet_shrink(planes.data() + q * kPlaneArea, kWaveletPlane, work.data(), kWaveletPlane,
                       kWaveletPlane, kWaveletNoiseFactors, threshold);
      // Written areas don't overlap: block 0 writes cells 3 to 68 and block 1 cells 69 to 134. The
      // outer 3 cells of the frame keep their input values.
      for (int y = kMarginCells; y < kMarginCells + kBlockCells && cy0 + y < h2 - kMarginCells; ++y)
        for (int q = 0; q < 4; ++q) {
          uint16_t* row = frame.ptr<uint16_t>(2 * (cy0 + y) + (q >> 1));
          const int16_t* p = planes.data() + q * kPlaneArea + y * kWaveletPlane;
          for (int x = kMarginCells; x < kMarginCells + kBlockCells && cx0 + x < w2 - kMarginCells;
               ++x)
            row[2 * (cx0 + x) + (q & 1)] =
                static_cast<uint16_t>(std::clamp<int32_t>(p[x], 0, white));
        }
    }
  });
  return 0;
}

}  // namespace dl
