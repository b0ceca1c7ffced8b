/*
 * Aligns each exposure before the reference with it, working on small thumbnails, and tones down
 * bluish highlights in frame 0. get_warp_martix drives the sequence: thumbnails and mean
 * brightness first, then point tracking against the reference, a homography and offset maps per
 * frame, one of two highlight passes if the tuning asks for it, and the face colour check. The
 * steps share member state, so the order matters: the highlight passes read thumbnails of frame 0
 * and then rewrite that frame in place, and the face check reads the reference thumbnail and may
 * change the tuning.
 */
#include "OrvOpencv/odl/exposure_align.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "OrvOpencv/OpticalFlow/ransac.h"
#include "OrvOpencv/OpticalFlow/track.h"
#include "OrvOpencv/isp/demosaic.h"
#include "OrvOpencv/mf/align.h"
#include "OrvOpencv/mf/colour_downsample.h"
#include "OrvOpencv/mf/raw_warp.h"
#include "OrvOpencv/odl/fusion/fusion_lut.h"
#include "OrvOpencv/orvcv/imgproc/color_rgb.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/bayer.h"
#include "common/engine_log.h"

namespace dl {
namespace {

constexpr int kMaxPoints = 128;
// With the 5 x 4 arrangement passed to initTracker this gives 20 x 5 = 100 points, which fits the
// kMaxPoints entries of the coordinate arrays. Raise kMaxPoints along with it if the product would
// exceed 128.
constexpr int kFeaturesPerCell = 5;
// The largest 14-bit value. Samples clamped to it also fit int16_t, the type through which the
// frames are accessed here.
constexpr int kWhite14 = 16383;
// Quads whose highlight mask is below these are left alone.
constexpr int kMinMask = 9;
constexpr int kMinMaskCcm = 5;
// Frame rows a band of the colour-matrix highlight pass demosaics at once (even).
constexpr int kCcmBandRows = 64;

// Both highlight passes call this before they cast the pattern to BayerPattern; a report from
// either carries the name reduce_hl_bule.
void CheckPattern(int pattern) {
  if (pattern < 0 || pattern > 3) unknown_raw_format("reduce_hl_bule", __FILE__, __LINE__, pattern);
}

// The thumbnail mask smoothed and brought to one value per Bayer quad.
cv::Mat QuadMask(cv::Mat& mask, const cv::Mat& frame) {
  // The smoothing happens in the caller's mask, so hl_blue_mask holds the smoothed values
  // afterwards. Interpolation then spreads the thumbnail values over the quads, which avoids hard
  // steps at thumbnail pixel borders.
  cv::boxFilter(mask, mask, -1, cv::Size(3, 3), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::Mat quads;
  cv::resize(mask, quads, cv::Size(frame.cols / 2, frame.rows / 2), 0, 0, cv::INTER_LINEAR);
  return quads;
}

// Stripes are split by quad row, not frame row, so no two stripes write the same sample. The
// product is taken in 64 bits to keep large frames from overflowing.
template <typename Body>
void ForQuadRows(const cv::Mat& frame, const Body& body) {
  const int rows = frame.rows / 2, cols = frame.cols / 2;
  ParallelStripes(rows, int64_t{rows} * cols, int64_t{rows} * cols / kPixelsPerStripe, body);
}

// Bit 1 of `position` selects the row inside the quad and bit 0 the column: position 2 of quad (qy
// 3, qx 5) is row 7, column 10.
int16_t& Sample(cv::Mat& frame, int qy, int qx, int position) {
  return frame.ptr<int16_t>(2 * qy + (position >> 1))[2 * qx + (position & 1)];
}

}  // namespace

// Mean of the row means, truncated at both stages, so it can fall below the true mean: rows
// averaging 10.9 and 11.9 count as 10 and 11 and give 21 / 2 = 10. Expects one 8-bit channel, and
// an empty image yields 0.
int32_t calcImg_Lum(const cv::Mat& src) {
  DL_ASSERT(src.depth() == 0);
  if (src.rows == 0 || src.cols == 0) return 0;
  int64_t total = 0;
  for (int y = 0; y < src.rows; ++y) {
    const uint8_t* row = src.ptr<uint8_t>(y);
    int64_t sum = 0;
    for (int x = 0; x < src.cols; ++x) sum += row[x];
    total += sum / src.cols;
  }
  return static_cast<int32_t>(total / src.rows);
}

// Only the `scaled` thumbnail receives the exposure gain; its gray version feeds the tracker and
// the average brightness. The native one keeps the frame's own exposure for the highlight masks
// and the face check.
void ExposureAlignment::make_thumbnails(int i, float gain, std::vector<cv::Mat>& scaled,
                                        std::vector<cv::Mat>& native) {
  spit_raw_bgr_down4(frames[i], scaled[i], native[i], wb_gains, bayer, black_level, bit_depth, 0,
                     ccm, gain);
  cv::cvtColor(scaled[i], norm_grays[i], cv::COLOR_BGR2GRAY);
  cv::cvtColor(native[i], native_grays[i], cv::COLOR_BGR2GRAY);
  cvtColorBGR2Max(native[i], thumb_grays[i]);
  avg_lums[i] = calcImg_Lum(norm_grays[i]);
}

void ExposureAlignment::get_warp_martix() {
  engine_log(2, "%s in", "get_warp_martix");
  const cv::Size thumb(thumb_w, thumb_h);
  for (auto* v : {&norm_grays, &native_grays, &thumb_grays, &offsetX, &offsetY})
    v->resize(fusion_num);
  avg_lums.assign(fusion_num, 0);
  homo_matrix.assign(fusion_num, std::vector<double>(9));
  for (auto& h : homo_matrix) InitHomoMatrix(h);
  std::vector<cv::Mat> scaled(fusion_num), native(fusion_num);
  std::vector<PixdOffscreen> records(fusion_num);
  for (int i = 0; i < fusion_num; ++i) {
    // Allocated before the records are built, because a record stores only a raw pointer into
    // norm_grays. cvtColor later writes into these same buffers, since their size and type already
    // match.
    for (cv::Mat* m : {&norm_grays[i], &thumb_grays[i]}) m->create(thumb, CV_8UC1);
    scaled[i].create(thumb, CV_8UC3);
    native[i].create(thumb, CV_8UC3);
    records[i] = flow::GrayPlaneRecord(norm_grays[i].data, thumb_w, thumb_h,
                                       static_cast<int>(norm_grays[i].step));
  }
  const bool landscape = thumb_w >= thumb_h;
  // The reference comes first: the tracker picks its points from it, and the histogram match of
  // frame 0 needs its gray thumbnail.
  make_thumbnails(ref_id, 1.0f, scaled, native);
  ref_thumb = native[ref_id];
  std::array<float, kMaxPoints> ref_x{}, ref_y{}, cur_x{}, cur_y{};
  flow::FlowTracker* tracker =
      initTracker(mem_mgr, &records[ref_id], landscape ? 5 : 4, landscape ? 4 : 5, kFeaturesPerCell,
                  kMaxPoints, fusion_num, ref_x.data(), ref_y.data());
  engine_log(2, "ref img valid point =%d ", tracker != nullptr ? tracker->featureNum : 0);
  // One scratch buffer sized for the largest point count, reused by every frame of the loop.
  std::vector<uint8_t> work(flow::RansacWorkBytes(kMaxPoints));
  // Only frames before ref_id are aligned. Zeroed offset maps are in place before tracking, so a
  // frame that drops out early still has valid ones.
  for (int i = 0; i < ref_id; ++i) {
    offsetX[i] = cv::Mat::zeros(thumb, CV_32FC1);
    offsetY[i] = cv::Mat::zeros(thumb, CV_32FC1);
    // Brings the frame to the reference's exposure: with an EV of 0 for the reference and -2 for
    // the frame, the gain is 2^2 = 4.
    const float g = exp2f(evs[ref_id] - evs[i]);
    engine_log(2, "img id %d scale_gain=%f,black[0]=%d,depth=%d, bayer=%d", i, g, black_level,
               bit_depth, bayer);
    make_thumbnails(i, g, scaled, native);
    // Comes after make_thumbnails, so avg_lums[0] still describes frame 0 before the match.
    if (i == 0) hist_match(norm_grays[0], norm_grays[ref_id]);
    // Set again in case the match gave norm_grays[i] a new buffer; a stale pointer would make the
    // tracker read the wrong memory.
    records[i].ppu8Plane[0] = norm_grays[i].data;
    const int tracked = trackFrame(tracker, &records[i], nullptr, nullptr, i, 0);
    const int matched =
        getMatchedPoints(tracker, i, ref_x.data(), ref_y.data(), cur_x.data(), cur_y.data());
    engine_log(2, "cur img %d valid point =%d count=%d", i, matched, tracked);
    flow::PerspectiveModel m;
    // With fewer than three pairs the frame keeps its initial matrix and zero offsets. If the
    // estimate below fails instead, the matrix also stays initial, but the offsets are computed
    // from it.
    if (matched < 3) continue;
    if (estimateHomographyRansac(work.data(), thumb_w, thumb_h, ref_x.data(), ref_y.data(),
                                 cur_x.data(), cur_y.data(), matched, m.A, m.t,
                                 m.p) == flow::kRansacFound)
      CopyHomoMatrix(homo_matrix[i], m.A, m.t, m.p);
    get_homo_offset(homo_matrix[i], offsetX[i], offsetY[i]);
  }
  for (int i = 0; i < fusion_num; ++i) engine_log(2, "gray_adjust %02d avg_lum=%d", i, avg_lums[i]);
  for (int i = 0; i < fusion_num; ++i) {
    const std::vector<double>& h = homo_matrix[i];
    engine_log(2, "homo_matrix[%d]#{%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%6f,%.6f}", i, h[0], h[1],
               h[2], h[3], h[4], h[5], h[6], h[7], h[8]);
  }
  // Runs after the tracking loop, so the thumbnails used for alignment show frame 0 as it was
  // before its highlights were changed.
  if (tuning.reduce_hl_blue != 0) {
    if (tuning.hl_blue_mode == 1)
      reduce_hl_bule_with_ccm(native[0]);
    else
      reduce_hl_bule(native[0]);
  }
  measure_face_colour();
  releaseTracker(mem_mgr, tracker);
  engine_log(2, "%s out", "get_warp_martix");
}

void ExposureAlignment::reduce_hl_bule(const cv::Mat& native0) {
  engine_log(2, "reduce_hl_bule=%d", tuning.reduce_hl_blue);
  CheckPattern(bayer);
  hl_blue_mask.create(native0.size(), CV_8UC1);
  for (int y = 0; y < native0.rows; ++y) {
    const cv::Vec3b* bgr = native0.ptr<cv::Vec3b>(y);
    const uint8_t* luma = native_grays[0].ptr<uint8_t>(y);
    uint8_t* mask = hl_blue_mask.ptr<uint8_t>(y);
    for (int x = 0; x < native0.cols; ++x) {
      // Brightness above 16 times the excess of blue over the other two channels. Luma 48 with B
      // 60, G 40, R 30 gives 32 * 40 = 1280, and 1280 >> 4 = 80. A neutral pixel has the factor
      // -10 and ends at 0.
      const int v =
          (std::max<int>(luma[x], 16) - 16) * (2 * bgr[x][0] - bgr[x][1] - bgr[x][2] - 10);
      mask[x] = static_cast<uint8_t>(v < 0 ? 0 : std::min(v >> 4, 255));
    }
  }
  // Red is raised and blue lowered; a tuning value above 1 selects the stronger pair.
  const float kr = tuning.reduce_hl_blue <= 1 ? 1.06f : 1.1f,
              kb = tuning.reduce_hl_blue <= 1 ? 0.97f : 0.95f;
  cv::Mat& frame = frames[0];
  const cv::Mat quads = QuadMask(hl_blue_mask, frame);
  const CellSites pos = SitesOf(static_cast<BayerPattern>(bayer));
  ForQuadRows(frame, [&](const cv::Range& range) {
    for (int qy = range.start; qy < range.end; ++qy)
      for (int qx = 0; qx < frame.cols / 2; ++qx) {
        const int m = quads.at<uint8_t>(qy, qx);
        if (m < kMinMask) continue;
        int16_t& r = Sample(frame, qy, qx, pos.red);
        int16_t& b = Sample(frame, qy, qx, pos.blue);
        int16_t& g1 = Sample(frame, qy, qx, pos.green_red);
        int16_t& g2 = Sample(frame, qy, qx, pos.green_blue);
        const int rt = std::clamp(static_cast<int>(r * kr), 0, kWhite14);
        const int bt = std::clamp(static_cast<int>(b * kb), 0, kWhite14);
        // The green mean and the overall mean are taken before any sample is written, so all four
        // blends work from the same values although the quad is changed in place.
        const int gm = (g1 + g2) >> 1;
        const int mean = static_cast<int>((rt + gm + bt) / 3.0);
        // Mixes the sample with its target by the mask, after moving the target towards gray by gm
        // / 32768, so brighter quads lose more colour. With t 9000, mean 8000 and gm 8192 the
        // target moves by -250 to 8750.
        const auto blend = [&](int s, int t) {
          return static_cast<int16_t>(((255 - m) * s + (t + (((mean - t) * gm) >> 15)) * m) >> 8);
        };
        r = blend(r, rt);
        b = blend(b, bt);
        // The greens get no gain of their own; they only follow the pull towards the mean.
        g1 = blend(g1, g1);
        g2 = blend(g2, g2);
      }
  });
}

void ExposureAlignment::reduce_hl_bule_with_ccm(const cv::Mat& native0) {
  engine_log(2, "reduce_hl_bule_with_ccm=%d", tuning.reduce_hl_blue);
  CheckPattern(bayer);
  float t1[256], t2[256], t3[256];
  gauss_weight_lut(t1, 64, 0, 28);
  gauss_weight_lut(t2, 192, 2, 28);
  gauss_weight_lut(t3, 64, 2, 192);
  hl_blue_mask.create(native0.size(), CV_8UC1);
  for (int y = 0; y < native0.rows; ++y) {
    const cv::Vec3b* bgr = native0.ptr<cv::Vec3b>(y);
    uint8_t* mask = hl_blue_mask.ptr<uint8_t>(y);
    for (int x = 0; x < native0.cols; ++x) {
      const int B = bgr[x][0], G = bgr[x][1], R = bgr[x][2];
      // Only pixels ordered B >= G >= R pass. That order also keeps both table indices below
      // within 0 to 254 and the divisor at 2 or more.
      if (B < G || G < R) {
        mask[x] = 0;
        continue;
      }
      // Two measures of hue and saturation: B 200, G 150, R 100 gives 255 * 51 / 102 = 127 for i1
      // and 255 * (1 - 100 / 200) = 127 for i2.
      const int i1 = (255 * (G - R + 1)) / (B - R + 2);
      const int i2 = static_cast<int>(255 * (1 - double(std::max(R, 1)) / std::max(B, 1)));
      // Lowers the mask, at most by half, where green lies closer to blue than to red: B 160, G
      // 150, R 100 gives 11 / 51, raised to 0.5. When green and red nearly agree the ratio is
      // skipped.
      const float f =
          G - R < 11 ? 1.0f : std::clamp(float(B - G + 1) / float(G - R + 1), 0.5f, 1.0f);
      const int v = static_cast<int>(f * (B - 10) * t1[i1] * t2[i2]);
      mask[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  cv::Mat& frame = frames[0];
  const cv::Mat quads = QuadMask(hl_blue_mask, frame);
  const cv::Matx33d c(ccm[0], ccm[1], ccm[2], ccm[3], ccm[4], ccm[5], ccm[6], ccm[7], ccm[8]);
  const double det = cv::determinant(c);
  // Samples are written back through the inverse matrix, so a nearly singular one leaves the frame
  // untouched, although hl_blue_mask is already filled.
  if (std::fabs(det) < 1e-10) return;
  const cv::Matx33d inv = c.inv();
  const CellSites pos = SitesOf(static_cast<BayerPattern>(bayer));
  // One quad, adjusted through rgb, the demosaic of the frame's rows from `top` on.
  const auto adjust_quad = [&](cv::Mat& rgb, int top, int qy, int qx, int m) {
    // All four pixels are corrected in matrix-mapped colours, with `top` turning frame rows into
    // rows of the band. Writing back to the mosaic waits for the second loop.
    for (int p = 0; p < 4; ++p) {
      cv::Vec3s& px = rgb.ptr<cv::Vec3s>(2 * qy - top + (p >> 1))[2 * qx + (p & 1)];
      const cv::Vec3d in(px[0], px[1], px[2]);
      const cv::Vec3d mapped = c * in;
      const int cc[3] = {int(mapped[0]), int(mapped[1]), int(mapped[2])};
      // The lower bound of 1 prevents a division by zero and keeps q within 0 to 254; lo 4000 and
      // hi 8000 give 127.
      const int lo = std::clamp(std::min({cc[0], cc[1], cc[2]}), 1, kWhite14);
      const int hi = std::clamp(std::max({cc[0], cc[1], cc[2]}), 1, kWhite14);
      const int q = static_cast<int>(255 * (1 - double(lo) / hi));
      const int alpha = std::clamp(static_cast<int>(2 * t2[q] * m), 0, 255);
      int v[3];
      // A larger alpha keeps more of the colour from before the matrix. With alpha 128, px 6000
      // and cc 8000 the result is 7000.
      for (int k = 0; k < 3; ++k) v[k] = (alpha * px[k] + (256 - alpha) * cc[k]) >> 8;
      const int mean = static_cast<int>((v[0] + v[1] + v[2]) / 3.0);
      const int vmax = std::max({v[0], v[1], v[2]}), vmin = std::min({v[0], v[1], v[2]});
      const double d = vmax > kWhite14 - 1 ? kWhite14 : vmax + 1;
      const double s = std::min((std::max(vmin, 0) + 1) / d, 1.0);
      // Values can be negative after the demosaic and the matrix. A vmax of -2 makes d -1 and s
      // -1, which would index entry 510 of a 256-entry table, hence the fixed 255.
      const int index = s < 0 ? 255 : static_cast<int>(255 * (1 - s));
      const double w = 2 * t3[index] * ((mean * alpha) >> 8);
      const int t = std::clamp(static_cast<int>(w), 0, kWhite14);
      // t / 16384 is the share of the way to the mean, so 8192 goes half way and removes half of
      // the remaining colour.
      for (int k = 0; k < 3; ++k) px[k] = static_cast<int16_t>(v[k] + (((mean - v[k]) * t) >> 14));
    }
    // The quad's samples again, from the adjusted pixels at their own places.
    for (int p = 0; p < 4; ++p) {
      const cv::Vec3s& px = rgb.ptr<cv::Vec3s>(2 * qy - top + (p >> 1))[2 * qx + (p & 1)];
      const int row = p == pos.red ? 0 : p == pos.blue ? 2 : 1;
      // The inverse matrix returns to the frame's own colour space, and only the row for the
      // colour at this site is needed; both green sites use row 1.
      const double v = inv(row, 0) * px[0] + inv(row, 1) * px[1] + inv(row, 2) * px[2];
      Sample(frame, qy, qx, p) = static_cast<int16_t>(std::clamp(int(v), 0, kWhite14));
    }
  };
  // The frame is demosaiced a band of rows at a time, each band with the rows that its demosaic
  // reads around it, so that no full-size colour image stands beside the frame. A band writes
  // its own rows in place once its demosaic is done, so the rows that its neighbours read of it
  // are set aside first: for band k, kReach rows above it and up to kReach rows below it.
  constexpr int kReach = kPatternGradientReach;
  const int rows = frame.rows, quad_rows = frame.rows / 2, quad_cols = frame.cols / 2;
  // Rounded up so that a short last band is kept: 200 rows make 4 bands, the last covering rows
  // 192 to 199 with nothing below it.
  const int bands = (rows + kCcmBandRows - 1) / kCcmBandRows;
  const auto band_rows = [&](int k) {
    const int first = k * kCcmBandRows, end = std::min(rows, first + kCcmBandRows);
    return std::array<int, 4>{first, end, std::min(kReach, first), std::min(kReach, rows - end)};
  };
  const auto copy_rows = [](const cv::Mat& from, int first, cv::Mat& to, int at, int count) {
    if (count > 0) from.rowRange(first, first + count).copyTo(to.rowRange(at, at + count));
  };
  // Each band owns 2 * kReach rows here, the first half for the rows above it and the second for
  // those below. Filling must finish before the parallel part starts, since bands then overwrite
  // the frame in no fixed order.
  cv::Mat edges(2 * kReach * bands, frame.cols, frame.type());
  for (int k = 0; k < bands; ++k) {
    const auto [first, end, above, below] = band_rows(k);
    copy_rows(frame, first - above, edges, 2 * kReach * k, above);
    copy_rows(frame, end, edges, (2 * k + 1) * kReach, below);
  }
  ParallelTasks(bands, bands, [&](const cv::Range& range) {
    cv::Mat band, demosaiced;
    for (int k = range.start; k < range.end; ++k) {
      const auto [first, end, above, below] = band_rows(k);
      const int q0 = first / 2, q1 = std::min(end / 2, quad_rows);
      // A band without a quad at the threshold would not change, so its demosaic is skipped.
      bool any = false;
      for (int qy = q0; qy < q1 && !any; ++qy) {
        const uint8_t* m = quads.ptr<uint8_t>(qy);
        any = std::any_of(m, m + quad_cols, [](uint8_t v) { return v >= kMinMaskCcm; });
      }
      if (!any) continue;
      band.create(above + (end - first) + below, frame.cols, frame.type());
      // The band must begin on an even frame row, or the pattern passed to demosaic_raw would no
      // longer fit; with even band starts this requires kReach to be even. The border rows come
      // from `edges` because a neighbour may already have rewritten them in the frame.
      copy_rows(edges, 2 * kReach * k, band, 0, above);
      copy_rows(frame, first, band, above, end - first);
      copy_rows(edges, (2 * k + 1) * kReach, band, above + end - first, below);
      demosaic_raw(band, demosaiced, bayer, kDemosaicPatternGradient);
      // The pattern-gradient method undershoots below 0 beside sharp edges; the 16-bit words
      // hold those values signed, and the 14-bit range leaves their sign bit free.
      cv::Mat rgb(demosaiced.size(), CV_16SC3, demosaiced.data, demosaiced.step);
      for (int qy = q0; qy < q1; ++qy)
        for (int qx = 0; qx < quad_cols; ++qx) {
          const int m = quads.at<uint8_t>(qy, qx);
          if (m >= kMinMaskCcm) adjust_quad(rgb, first - above, qy, qx, m);
        }
    }
  });
}

// Only the first face counts, with its rectangle divided by 4 to match the thumbnail. Sides under
// 8 thumbnail pixels are ignored as too small a sample.
void ExposureAlignment::measure_face_colour() {
  if (!(tuning.face_color_strength > 0) || faces == nullptr || faces->lFaceNum == 0) return;
  const OrvRect f = faces->pFaceRects[0];
  const int left = f.left / 4, top = f.top / 4, right = f.right / 4, bottom = f.bottom / 4;
  if (std::abs(right - left) < 8 || std::abs(bottom - top) < 8) return;
  // Starting at 1 keeps the mean at 1 or more, so the divisions are defined even if the clipped
  // rectangle is empty; all ratios are then 1 and nothing changes.
  double sum[3] = {1, 1, 1};  // B, G, R
  for (int y = std::max(top, 0); y < std::min(bottom, ref_thumb.rows); ++y)
    for (int x = std::max(left, 0); x < std::min(right, ref_thumb.cols); ++x)
      for (int k = 0; k < 3; ++k) sum[k] += ref_thumb.at<cv::Vec3b>(y, x)[k];
  const double mean = std::trunc((sum[0] + sum[1] + sum[2]) / 3);
  // Sums can stand in for averages because the pixel count cancels out. Averages of R 150, G 100,
  // B 80 have the mean 110, and 150 / 110 = 1.36 passes the red limit, so the strength becomes 75.
  if (sum[2] / mean >= 1.32 || sum[0] / mean >= 1.2) tuning.face_color_strength = 75;
}

}  // namespace dl
