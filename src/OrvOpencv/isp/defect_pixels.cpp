/*
 * Finds outlying Bayer samples and repairs them in two separate passes joined only by the mask.
 * Detection compares each sample's deviation from a local median with the deviations around it,
 * working in horizontal stripes that run in parallel and keep just five deviation rows each.
 * Interpolation then rewrites the marked samples from unmarked ones of the same colour. The mask
 * must therefore be complete, and as large as the frame, before the second pass starts.
 */
#include "OrvOpencv/isp/defect_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "OrvOpencv/isp/demosaic.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"

namespace dl {
namespace {

constexpr int kStripeRows = 256;
constexpr int kRing = 5;  // deviation rows a test reads
constexpr uint8_t kDefect = 255;

// Median of nine by the exchange network of 19 comparisons.
inline int Median9(int v[9]) {
  auto sort2 = [&](int a, int b) {
    const int lo = std::min(v[a], v[b]), hi = std::max(v[a], v[b]);
    v[a] = lo;
    v[b] = hi;
  };
  sort2(1, 2), sort2(4, 5), sort2(7, 8), sort2(0, 1), sort2(3, 4), sort2(6, 7);
  sort2(1, 2), sort2(4, 5), sort2(7, 8), sort2(0, 3), sort2(5, 8), sort2(4, 7);
  sort2(3, 6), sort2(1, 4), sort2(2, 5), sort2(4, 7), sort2(4, 2), sort2(6, 4);
  sort2(4, 2);
  // The exchanges settle only the middle element; the other entries of v end up reordered but not
  // fully sorted.
  return v[4];
}

// Deviations of frame row r from the median of its same-colour 3 x 3 (columns 2 .. width - 3;
// the rest stays 0).
void DeviationRow(const cv::Mat& frame, int r, int16_t* dev, int16_t* abs_dev) {
  const int w = frame.cols;
  const int16_t* rows[3] = {frame.ptr<int16_t>(r - 2), frame.ptr<int16_t>(r),
                            frame.ptr<int16_t>(r + 2)};
  // Steps of two rows and two columns stay on one Bayer colour, which is why two samples at each
  // edge have no deviation. The centre is one of the nine: among eight neighbours of 100, a sample
  // of 900 has median 100 and deviation 800.
  for (int c = 2; c < w - 2; ++c) {
    int v[9];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) v[3 * i + j] = rows[i][c + 2 * (j - 1)];
    const int d = rows[1][c] - Median9(v);
    dev[c] = static_cast<int16_t>(d);
    abs_dev[c] = static_cast<int16_t>(std::abs(d));
  }
}

// Tests a run of rows with a rolling window of deviations. Row r lives in slot r % 5 of both
// rings, so computing row r + 2 overwrites row r - 3, which the test of row r no longer needs. The
// buffers are changed on every row, so an object must not be shared between threads.
class DetectStripe {
 public:
  DetectStripe(const cv::Mat& frame, cv::Mat& mask, bool bright, bool dark, float thr)
      : frame_(frame),
        mask_(mask),
        bright_(bright),
        dark_(dark),
        thr_(thr),
        width_(frame.cols),
        height_(frame.rows),
        dev_(kRing * static_cast<size_t>(frame.cols), 0),
        abs_(kRing * static_cast<size_t>(frame.cols), 0),
        column_sums_(static_cast<size_t>(frame.cols), 0) {}

  void Run(int first, int end) {
    // Deviation rows exist for 2 .. height - 3; rows two ahead of the centre are added as it moves.
    for (int r = std::max(first - 2, 2); r < first + 2 && r <= height_ - 3; ++r) Compute(r);
    for (int r = first; r < end; ++r) {
      if (r + 2 <= height_ - 3) Compute(r + 2);
      Test(r);
    }
  }

 private:
  int16_t* Dev(int r) { return dev_.data() + (r % kRing) * width_; }
  int16_t* Abs(int r) { return abs_.data() + (r % kRing) * width_; }

  void Compute(int r) { DeviationRow(frame_, r, Dev(r), Abs(r)); }

  void Test(int r) {
    std::fill(column_sums_.begin(), column_sums_.end(), 0);
    // Column totals are built once per row, so each 5 x 5 sum below needs only five additions. At
    // the frame's edge the window shrinks to the rows that have deviations.
    for (int rr = std::max(r - 2, 2); rr <= std::min(r + 2, height_ - 3); ++rr) {
      const int16_t* a = Abs(rr);
      for (int c = 0; c < width_; ++c) column_sums_[c] += a[c];
    }
    const int16_t* dev = Dev(r);
    uint8_t* out = mask_.ptr<uint8_t>(r);
    for (int c = 2; c < width_ - 2; ++c) {
      const int d = dev[c];
      if ((d >= 1 && !bright_) || (d <= 1 && !dark_)) continue;
      int32_t s = 0;
      for (int x = std::max(c - 2, 2); x <= std::min(c + 2, width_ - 3); ++x) s += column_sums_[x];
      // The sum includes the sample's own deviation. With |d| = 800 and a sum of 2000, strength 0
      // gives a limit of 2000 / 24 = 83 and marks the sample; strength 50 gives 917 and does not.
      // A higher strength thus marks fewer samples.
      if (thr_ * static_cast<float>(s) < static_cast<float>(std::abs(d))) out[c] = kDefect;
    }
  }

  const cv::Mat& frame_;
  cv::Mat& mask_;
  const bool bright_, dark_;
  const float thr_;
  const int width_, height_;
  std::vector<int16_t> dev_, abs_;
  std::vector<int32_t> column_sums_;
};

// Gradient-weighted sum of unmarked same-colour pairs around a sample.
struct PairSum {
  float sum = 0.0f;
  float weight = 0.0f;
};

// Weights are the inverse distance from the centre to either sample of a pair: 1 / sqrt(2) for one
// step diagonally, 1 / sqrt(8) for two, 1 / 2 for two steps straight.
constexpr float kDiagonalNear = 0.70710677f;  // 1 / distance of the pair's samples
constexpr float kDiagonalFar = 0.35355338f;
constexpr float kStraight = 0.5f;

}  // namespace

void detect_defect_pixels(const cv::Mat& frame, cv::Mat& mask, int detect_bright, int detect_dark,
                          float strength) {
  // The caller's mask is reused when it already has the frame's size and bytes for pixels.
  if (mask.size() != frame.size() || mask.elemSize() != 1) mask.create(frame.size(), CV_8UC1);
  mask.setTo(0);
  const float thr = (strength / 100.0f * 20.0f + 1.0f) / 24.0f;
  const int h = frame.rows;
  // This is (h - 4) / 256 rounded up. A height of 1080 gives 5 stripes, the last covering rows
  // 1026 to 1077. Stripes write disjoint mask rows and only read the frame.
  const int stripes = (h + 251) >> 8;
  ParallelTasks(stripes, stripes, [&](const cv::Range& range) {
    DetectStripe stripe(frame, mask, (detect_bright & 1) != 0, (detect_dark & 1) != 0, thr);
    for (int s = range.start; s < range.end; ++s) {
      const int first = 2 + kStripeRows * s;
      stripe.Run(first, std::min(first + kStripeRows, h - 2));
    }
  });
}

void interpolate_defect_pixels(const cv::Mat& mask, cv::Mat& frame, int pattern) {
  const uint32_t filters = kBayerFilterWords[pattern];
  const int h = frame.rows, w = frame.cols;
  const int ms = static_cast<int>(mask.step1()), fs = static_cast<int>(frame.step1());
  ParallelTasks(h - 4, h / 16, [&](const cv::Range& range) {
    for (int r = 2 + range.start; r < 2 + range.end; ++r) {
      const uint8_t* mrow = mask.ptr<uint8_t>(r);
      uint16_t* prow = frame.ptr<uint16_t>(r);
      for (int c = 2; c < w - 2; ++c) {
        if (mrow[c] == 0) continue;
        const uint16_t* p = prow + c;
        const uint8_t* m = mrow + c;
        PairSum sum;
        auto add = [&](int dr0, int dc0, int dr1, int dc1, float k) {
          const int pa = dr0 * fs + dc0, pb = dr1 * fs + dc1;
          const int ma = dr0 * ms + dc0, mb = dr1 * ms + dc1;
          // Marked samples are the only ones written and are rejected here before being read. The
          // result therefore does not depend on the order of rows or tasks, although the frame is
          // changed in place.
          if (m[ma] != 0 || m[mb] != 0) return;
          const int a = p[pa], b = p[pb];
          // Similar samples dominate: a straight pair 100, 102 weighs 0.5 / 3, while 100, 300
          // weighs 0.5 / 201, so together they give about 102. The added 1 avoids division by zero
          // for equal samples.
          const float wgt = k / static_cast<float>(std::abs(a - b) + 1);
          sum.sum += wgt * static_cast<float>(a + b);
          sum.weight += wgt;
        };
        // Green has same-colour neighbours one step away diagonally; red and blue find theirs two
        // steps away.
        if (FilterColour(filters, r, c) == 1) {
          add(-1, -1, 1, 1, kDiagonalNear);
          add(-1, 1, 1, -1, kDiagonalNear);
        } else {
          add(-2, -2, 2, 2, kDiagonalFar);
          add(-2, 2, 2, -2, kDiagonalFar);
        }
        add(0, -2, 0, 2, kStraight);
        add(-2, 0, 2, 0, kStraight);
        if (sum.weight > 0.0f) {
          prow[c] = static_cast<uint16_t>(
              std::clamp(std::round(sum.sum / (2.0f * sum.weight)), 0.0f, 65535.0f));
          continue;
        }
        // Reached when every pair has a marked member. The plain mean of the unmarked neighbours
        // is used, and with none left the sample keeps its value.
        int total = 0, count = 0;
        for (int dr : {-2, 0, 2})
          for (int dc : {-2, 0, 2}) {
            if ((dr == 0 && dc == 0) || m[dr * ms + dc] != 0) continue;
            total += p[dr * fs + dc];
            ++count;
          }
        if (count > 0) prow[c] = static_cast<uint16_t>(total / count);
      }
    }
  });
}

}  // namespace dl
