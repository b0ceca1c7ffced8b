// Per-exposure fusion weight masks of the linear road, from the saturation of each exposure's
// thumbnail and the ghost masks, the reference's refined by a guided filter against its raw
// green channel.
#include "OrvOpencv/odl/fusion/deghost.h"
#include "OrvOpencv/odl/fusion/mask_blobs.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/bayer.h"
#include "common/engine_log.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

namespace dl {
namespace {

// Thumbnail levels from which an exposure counts as saturated, and where its ramp starts.
constexpr int kSaturated = 230, kRampStart = 181;
constexpr int kHalfWeight = 128;
constexpr int kGuideRadius = 8;
constexpr float kGuideEps = 1.0f;

// Window sums of (2r+1)^2 samples, edges replicated, of a CV_32S plane: a running sum of each
// column down the rows, then of those along each row, in 64 bits (exact, as every sum here
// fits 32).
cv::Mat WindowSums(const cv::Mat& v, int r) {
  // The cost per pixel does not depend on the radius, because each step adds the samples that
  // enter the window and subtracts those that leave it. The column sums start with row 0 counted r
  // + 1 times, which replicates the top edge.
  const int w = v.cols, h = v.rows, k = 2 * r + 1;
  auto row = [&](int y) { return v.ptr<int32_t>(std::clamp(y, 0, h - 1)); };
  std::vector<int64_t> columns(w, 0), padded(static_cast<size_t>(w) + 2 * r);
  for (int y = -r; y <= r; ++y) {
    const int32_t* in = row(y);
    for (int x = 0; x < w; ++x) columns[x] += in[x];
  }
  cv::Mat sums(v.size(), CV_32S);
  for (int y = 0; y < h; ++y) {
    // The padding repeats the outer columns r times. With r = 1 and four columns it holds 0 0 1 2
    // 3 3, so moving to x = 1 adds column 2 and removes the copy of column 0.
    for (int i = 0; i < w + 2 * r; ++i) padded[i] = columns[std::clamp(i - r, 0, w - 1)];
    int64_t sum = 0;
    for (int i = 0; i < k; ++i) sum += padded[i];
    int32_t* out = sums.ptr<int32_t>(y);
    out[0] = static_cast<int32_t>(sum);
    for (int x = 1; x < w; ++x) {
      sum += padded[x + k - 1] - padded[x - 1];
      out[x] = static_cast<int32_t>(sum);
    }
    if (y + 1 < h) {
      const int32_t *in = row(y + r + 1), *out_row = row(y - r);
      for (int x = 0; x < w; ++x) columns[x] += int64_t{in[x]} - out_row[x];
    }
  }
  return sums;
}

cv::Mat Plane(const PixdOffscreen* image) {
  // A view on the record's buffer, not a copy. A pitch of 0 or less stands for rows packed at the
  // image width.
  return cv::Mat(image->i32Height, image->i32Width, CV_8UC1, image->ppu8Plane[0],
                 image->pi32Pitch[0] > 0 ? image->pi32Pitch[0] : image->i32Width);
}

}  // namespace

void downsample4_G(const cv::Mat& raw, cv::Mat& dst, int pattern, int black, int shift) {
  const int src_h = raw.rows, src_w = raw.cols, dst_h = dst.rows, dst_w = dst.cols;
  DL_CHECK(src_h >= (4 * dst_h));
  DL_CHECK(src_w >= (4 * dst_w));
  // A pattern outside 0..3 reads the cell's first sample twice.
  const dl::CellSites sites = dl::SitesOf(static_cast<dl::BayerPattern>(pattern));
  const int row = static_cast<int>(raw.step1());
  const bool known = pattern >= 0 && pattern <= 3;
  const int g1 = known ? dl::CellOffset(sites.green_red, row) : 0;
  const int g2 = known ? dl::CellOffset(sites.green_blue, row) : 0;
  const uint16_t* base = raw.ptr<uint16_t>();
  const ptrdiff_t w = static_cast<ptrdiff_t>(raw.step1());
  ParallelRows(
      dst_h, static_cast<int64_t>(dst.total()), kPixelsPerStripe, [&](const cv::Range& range) {
        for (int y = range.start; y < range.end; ++y)
          for (int x = 0; x < dst_w; ++x) {
            int sum = 0;
            for (int cy = 0; cy < 2; ++cy)
              for (int cx = 0; cx < 2; ++cx) {
                const uint16_t* p = base + (4 * y + 2 * cy) * w + 4 * x + 2 * cx;
                sum += p[g1] + p[g2];
              }
            // Each of the eight greens carries the black level once. With black 0 and shift 5,
            // eight 14-bit samples of 16383 sum to 131064 and give 4095, so the result has 12
            // bits.
            const int v = sum - 8 * black;
            dst.at<int16_t>(y, x) = static_cast<int16_t>(shift >= 0 ? v >> shift : v << -shift);
          }
      });
}

void guided_coeffs(CorvexMemMgr mem, const PixdOffscreen* guide, const PixdOffscreen* input,
                   int radius, const OrvRect* region, cv::Mat& a_out, cv::Mat& b_out, int planes,
                   int pitch, float eps) {
  (void)mem, (void)region, (void)planes, (void)pitch;
  const cv::Mat I8 = Plane(guide), p8 = Plane(input);
  cv::Mat I, p, Ip, II;
  // The products below reach 255 * 255 = 65025, which an 8-bit plane would saturate, so both
  // images are widened first.
  I8.convertTo(I, CV_32S);
  p8.convertTo(p, CV_32S);
  cv::multiply(I, p, Ip);
  cv::multiply(I, I, II);
  const cv::Mat sI = WindowSums(I, radius), sp = WindowSums(p, radius);
  const cv::Mat sIp = WindowSums(Ip, radius), sII = WindowSums(II, radius);
  const int n = (2 * radius + 1) * (2 * radius + 1);
  const float inv_n = 1.0f / static_cast<float>(n);
  cv::Mat a(I.size(), CV_32S), b(I.size(), CV_32S);
  for (int y = 0; y < I.rows; ++y)
    for (int x = 0; x < I.cols; ++x) {
      // A window whose input is zero throughout gets zero coefficients, so the filter adds no
      // weight there whatever the guide shows.
      if (sp.at<int32_t>(y, x) < 1) {
        a.at<int32_t>(y, x) = b.at<int32_t>(y, x) = 0;
        continue;
      }
      const float mean_I = sI.at<int32_t>(y, x) * inv_n, mean_p = sp.at<int32_t>(y, x) * inv_n;
      const float cov = sIp.at<int32_t>(y, x) * inv_n - mean_I * mean_p;
      const float var = sII.at<int32_t>(y, x) * inv_n - mean_I * mean_I;
      // In a flat window the variance is near 0 and eps keeps the quotient finite. The slope then
      // goes to 0 and the offset to the mean of the input, so the filter acts as a plain average.
      const float av = std::clamp(cov / (var + eps), -32.0f, 32.0f);
      const float bv = std::clamp(mean_p - av * mean_I, -4096.0f, 4096.0f);
      a.at<int32_t>(y, x) = static_cast<int32_t>(av * 1024);
      b.at<int32_t>(y, x) = static_cast<int32_t>(bv * 16);
    }
  const cv::Mat sa = WindowSums(a, radius), sb = WindowSums(b, radius);
  a_out.create(I.size(), CV_16SC1);
  b_out.create(I.size(), CV_32SC1);
  for (int y = 0; y < I.rows; ++y)
    for (int x = 0; x < I.cols; ++x) {
      a_out.at<int16_t>(y, x) = static_cast<int16_t>(sa.at<int32_t>(y, x) / n);
      // The offset was stored in 1/16, and the factor 64 brings its mean to the 1/1024 of the
      // slope: 100 is stored as 1600 and leaves as 102400.
      b_out.at<int32_t>(y, x) = (sb.at<int32_t>(y, x) / n) * 64;
    }
}

void calc_frame_ghost_masks(std::vector<cv::Mat>& native_grays, std::vector<cv::Mat>& thumb_grays,
                            std::vector<cv::Mat>& norm_grays, std::vector<cv::Mat> frames,
                            int bayer, int bit_depth, const cv::Mat& base_ghost,
                            const cv::Mat& hl_ghost, int fusion_num, int ref_id) {
  // The reference needs an exposure before it, since highlight ghosts hand their weight to ref_id
  // - 1. The ghost masks must have the size of the thumbnails, and the reference frame at least
  // four times that size each way.
  DL_ASSERT(ref_id >= 1 && ref_id < fusion_num);
  const cv::Size size = thumb_grays[0].size();
  const int count = size.area();
  // 1. Saturation masks and the ramps below saturation.
  std::vector<cv::Mat> ramp(fusion_num);
  for (int k = 0; k < fusion_num; ++k) {
    norm_grays[k].create(size, CV_8UC1);
    ramp[k].create(size, CV_8UC1);
    for (int i = 0; i < count; ++i) {
      const int m = thumb_grays[k].at<uint8_t>(i);
      norm_grays[k].at<uint8_t>(i) = m < kSaturated ? kMaskSet : 0;
      // The ramp falls from 196 at level 181 to 4 at level 229. It is 0 elsewhere, which the next
      // step reads as no ramp.
      ramp[k].at<uint8_t>(i) = m >= kRampStart && m < kSaturated ? 4 * (kSaturated - m) : 0;
    }
  }
  // 2. Soft inner edges of the unsaturated areas.
  for (int k = 1; k < fusion_num; ++k) {
    cv::Mat& n = norm_grays[k];
    mask_shrink(n.data, n.cols, n.cols, n.rows, 2);
    mask_grow(n.data, n.cols, n.cols, n.rows, 2);
    // The shrunken copy marks the interior, so the ramp replaces the weight in a band along the
    // edge alone. Band pixels darker than the ramp's start keep their full weight.
    cv::Mat inner = n.clone();
    mask_shrink(inner.data, n.cols, n.cols, n.rows, 2);
    for (int i = 0; i < count; ++i)
      if (n.at<uint8_t>(i) && !inner.at<uint8_t>(i) && ramp[k].at<uint8_t>(i))
        n.at<uint8_t>(i) = ramp[k].at<uint8_t>(i);
  }
  // 3. Inside ghosts one exposure keeps the weight.
  for (int i = 0; i < count; ++i) {
    // A nonzero value is enough, so the soft edge of the enlarged mask belongs to the ghost too.
    // The weights of all exposures are cleared before one of them is set again.
    if (!base_ghost.at<uint8_t>(i)) continue;
    for (int k = 0; k < fusion_num; ++k) norm_grays[k].at<uint8_t>(i) = 0;
    if (!hl_ghost.at<uint8_t>(i))
      norm_grays[ref_id].at<uint8_t>(i) = kMaskSet;
    else
      norm_grays[ref_id - 1].at<uint8_t>(i) =
          thumb_grays[ref_id - 1].at<uint8_t>(i) >= 254 ? kHalfWeight : kMaskSet;
  }
  // 4, 5. Halved and softened; the reference refined against its raw green channel.
  for (int k = 1; k < fusion_num; ++k) {
    cv::Mat& n = norm_grays[k];
    // Rounding up maps 255 to 128 exactly, so full weight becomes kHalfWeight, and 0 stays 0.
    // Exposure 0 is not in this loop and keeps its unsmoothed mask.
    for (int i = 0; i < count; ++i) n.at<uint8_t>(i) = (n.at<uint8_t>(i) + 1) >> 1;
    cv::boxFilter(n, n, -1, cv::Size(9, 9), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    if (k != ref_id) continue;
    cv::Mat green(size, CV_16SC1);
    downsample4_G(frames[ref_id], green, bayer, 0, bit_depth - 9);
    PixdOffscreen guide{
        PIXD_PAF_GRAY, size.width, size.height, {native_grays[ref_id].data}, {size.width}};
    PixdOffscreen input{PIXD_PAF_GRAY, size.width, size.height, {n.data}, {size.width}};
    cv::Mat A, B;
    guided_coeffs(nullptr, &guide, &input, kGuideRadius, nullptr, A, B, 1, size.width, kGuideEps);
    for (int i = 0; i < count; ++i) {
      const int g = green.at<int16_t>(i);
      // The coefficients were fitted to an 8-bit guide, so the 12-bit green is cut to 8 bits
      // first, and 512 rounds before the 1/1024 scale is removed. With g = 1600, a = 512 and b =
      // 20480 this is 72192 >> 10 = 70.
      int v = ((g >> 4) * A.at<int16_t>(i) + B.at<int32_t>(i) + 512) >> 10;
      // Bright greens lose weight, one step for each 64 codes above 2048: nothing yet at 2049, 1
      // at 2112 and 31 at 4095. The clamp below catches results that fall under 0.
      if (g >= 2049) v -= (32 * g - 65536) >> 11;
      n.at<uint8_t>(i) = static_cast<uint8_t>(std::clamp(v, 0, kHalfWeight));
    }
  }
}

}  // namespace dl
