// Tile fusion, first steps: every frame normalised in place into quads of 14-bit samples with
// a 10-bit luma plane and its gamma-coded 8-bit plane; then every frame registered to frame 0
// by the feature tracker and the RANSAC homography on quarter-size gray planes.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "OrvOpencv/OpticalFlow/ransac.h"
#include "OrvOpencv/OpticalFlow/track.h"
#include "OrvOpencv/mf/align.h"
#include "OrvOpencv/mf/mf_fusion.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"

namespace dl {
namespace {

constexpr int kWhite14 = 16383;
constexpr int kLumaMax = 1023;
constexpr int kMaxPoints = 128;
constexpr int kFeaturesPerCell = 5;

using Quad = cv::Vec<int16_t, 4>;

PixdOffscreen GrayRecord(cv::Mat& m) {
  return flow::GrayPlaneRecord(m.data, m.cols, m.rows, static_cast<int>(m.step));
}

struct FramePoints {
  std::array<float, kMaxPoints> rx, ry, fx, fy;
};

}  // namespace

// Needs the 14-bit black levels, shading map and gamma table from prepare. Quad rows can run in
// parallel because each reads and overwrites its own two raw rows.
void MF_Impl::normalise_frame(int i) {
  match_images[i].create(szhalf, CV_16UC1);
  grays[i].create(szhalf, CV_8UC1);
  // A quad takes 8 bytes for two columns, so a quad row fills as many bytes as two raw rows; hence
  // the doubled step.
  packed[i] = cv::Mat(szhalf.height, szhalf.width, CV_16SC4, raws[i].data, 2 * raws[i].step);
  // Q10 gain that stretches the range above black to 14 bits, times the ISP gain: 1092 for black
  // 1024 and ISP gain 1. The first black level sets it for all four positions.
  const int64_t gain =
      static_cast<int64_t>(isp_gain * 1024.0f * kWhite14 / (kWhite14 - black_levels[0]) + 0.5f);
  const int up = std::max(0, 14 - bit_depth), down = std::max(0, bit_depth - 14);
  // Four white samples sum to 65532, which >> 6 makes 1023. A shift of 5 doubles the luma, which
  // then saturates at half of white.
  const int luma_shift = noise_mode == 1 ? 6 : 5;
  const cv::Mat& raw = raws[i];
  cv::Mat& out = packed[i];
  cv::Mat& luma = match_images[i];
  cv::Mat& gray = grays[i];
  ParallelRows(szhalf.height, int64_t{szraw.width} * szraw.height, kPixelsPerWideStripe,
               [&](const cv::Range& range) {
                 std::vector<Quad> row(szhalf.width);
                 for (int y = range.start; y < range.end; ++y) {
                   for (int x = 0; x < szhalf.width; ++x) {
                     int32_t n[4];
                     for (int k = 0; k < 4; ++k) {
                       const int ry = 2 * y + (k >> 1), rx = 2 * x + (k & 1);
                       const int64_t s = ((raw.ptr<int16_t>(ry)[rx] << up) >> down);
                       const int64_t l = lsc_map.ptr<uint16_t>(ry)[rx];
                       // Only the top is limited, so samples below black stay negative until
                       // fusion_weights and merge clamp them. With s 2048, black 1024, gain 1092
                       // and l 2048 (2.0), v is 2184.
                       const int64_t v = ((((s - black_levels[k]) * gain) >> 10) * l) >> 10;
                       n[k] = static_cast<int32_t>(std::min<int64_t>(v, kWhite14));
                       row[x][k] = static_cast<int16_t>(n[k]);
                     }
                     // As a + b + |a - b| is 2 max(a, b), this is twice the sum of the larger
                     // sample of each vertical pair: 4000, 2000, 1000, 2000 give 12000, or 187
                     // after >> 6.
                     const int32_t sum =
                         n[0] + n[1] + n[2] + n[3] + std::abs(n[0] - n[2]) + std::abs(n[1] - n[3]);
                     const int v = std::clamp(sum >> luma_shift, 0, kLumaMax);
                     luma.ptr<uint16_t>(y)[x] = static_cast<uint16_t>(v);
                     gray.ptr<uint8_t>(y)[x] = gamma_lut[v];
                   }
                   // Both raw rows of the quad row have been read: overwrite them.
                   std::copy(row.begin(), row.end(), out.ptr<Quad>(y));
                 }
               });
}

void MF_Impl::align_frames() {
  track_grays.resize(fnum);
  const cv::Size quarter((szhalf.width + 1) / 2, (szhalf.height + 1) / 2);
  std::vector<PixdOffscreen> records(fnum);
  // The planes are allocated before their records are made. The later pyrDown calls ask for the
  // same size and type, so the data pointers stay valid.
  for (int i = 0; i < fnum; ++i) {
    track_grays[i].create(quarter, CV_8UC1);
    records[i] = GrayRecord(track_grays[i]);
  }
  // Frame 0 has to be ready before the tracker is set up and before the tasks match their
  // histograms to it.
  cv::pyrDown(grays[0], track_grays[0], quarter, cv::BORDER_REFLECT_101);
  const bool portrait = quarter.width < quarter.height;
  std::vector<FramePoints> points(fnum);
  flow::FlowTracker* tracker =
      initTracker(mem_mgr, &records[0], portrait ? 4 : 5, portrait ? 5 : 4, kFeaturesPerCell,
                  kMaxPoints, fnum, points[0].rx.data(), points[0].ry.data());
  ParallelTasks(fnum, fnum, [&](const cv::Range& range) {
    // Frame 0 is the reference and keeps its initial matrix.
    for (int i = std::max(range.start, 1); i < range.end; ++i) {
      cv::pyrDown(grays[i], track_grays[i], quarter, cv::BORDER_REFLECT_101);
      hist_match(track_grays[i], track_grays[0]);
      FramePoints& p = points[i];
      trackFrame(tracker, &records[i], nullptr, nullptr, i, 0);
      const int n =
          getMatchedPoints(tracker, i, p.rx.data(), p.ry.data(), p.fx.data(), p.fy.data());
      flow::PerspectiveModel m;
      std::vector<double>& h = homo_matrix[i];
      if (n < 3) {
        h[8] = 0;  // no valid homography
        continue;
      }
      std::vector<uint8_t> work(flow::RansacWorkBytes(kMaxPoints));
      const int r =
          estimateHomographyRansac(work.data(), quarter.width, quarter.height, p.rx.data(),
                                   p.ry.data(), p.fx.data(), p.fy.data(), n, m.A, m.t, m.p);
      // From quarter-size planes to the half-size ones.
      m.t[0] *= 2;
      m.t[1] *= 2;
      // Point coordinates double too, so halving p leaves its product with the point unchanged,
      // while a shift of 3 becomes 6.
      m.p[0] *= 0.5;
      m.p[1] *= 0.5;
      CopyHomoMatrix(h, m.A, m.t, m.p);
      // Marked after the copy, so that the copy cannot overwrite the 0.
      if (r != flow::kRansacFound) h[8] = 0;
    }
  });
  releaseTracker(mem_mgr, tracker);
}

}  // namespace dl
