// The luminance and ratio split of Bayer frames, and its rebuild.
#include "OrvOpencv/isp/demosaic.h"
#include "OrvOpencv/isp/raw_engine.h"
#include "OrvOpencv/mf/night_colour.h"
#include "OrvOpencv/odl/fusion/HDRFusion.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

#include <algorithm>

namespace dl {
namespace {

// Ratios are Q14 in 16 bits: a sample of four times its luminance or more saturates there
// rather than wrapping.
constexpr uint32_t kRatioMax = 65535;
constexpr int kLumaMax = 16383;

}  // namespace

// Stores for each pixel a table code of its luminance in Y and the raw sample over the linear
// luminance in ratio. Y and ratio must arrive with raw's size; rgb is reallocated if it does not
// fit.
void raw_to_luma_ratio(const cv::Mat& raw, cv::Mat& rgb, cv::Mat& Y, cv::Mat& ratio, int pattern,
                       const int16_t* lut, int max_weighted) {
  DL_ASSERT(raw.depth() == CV_16U || raw.depth() == CV_16S);
  DL_ASSERT(Y.size() == raw.size() && ratio.size() == raw.size());
  if (rgb.size() != raw.size() || rgb.elemSize() != 6) rgb.create(raw.size(), CV_16UC3);
  demosaic_raw(raw, rgb, pattern, kDemosaicBilinear);
  apply_color_matrix(rgb, kNightColourMatrix.data(), 14);
  // Either weighting sums to 16 on grey, which the shift by 4 undoes. Colours (1000, 2000, 4000)
  // give 54000 >> 4 = 3375 with max_weighted and 59000 >> 4 = 3687 without.
  const int a = max_weighted ? 10 : 13, b = max_weighted ? 2 : 1;
  ParallelRows(raw.rows, raw.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const uint16_t* s = raw.ptr<uint16_t>(y);
      const uint16_t* c = rgb.ptr<uint16_t>(y);
      uint16_t* l = Y.ptr<uint16_t>(y);
      uint16_t* r = ratio.ptr<uint16_t>(y);
      for (int x = 0; x < raw.cols; ++x) {
        const uint32_t c0 = c[3 * x], c1 = c[3 * x + 1], c2 = c[3 * x + 2];
        const uint32_t luma = (a * std::max({c0, c1, c2}) + b * (c0 + c1 + c2)) >> 4;
        // The + 1 avoids a division by zero and is added again in the rebuild: sample 500 over
        // luma 999 stores (500 << 14) / 1000 = 8192.
        r[x] = static_cast<uint16_t>(std::min((uint32_t{s[x]} << 14) / (luma + 1), kRatioMax));
        l[x] = static_cast<uint16_t>(lut[std::min<uint32_t>(luma, kLumaMax)]);
      }
    }
  });
}

// Works in place: Y enters as codes and leaves as samples. For a faithful rebuild lut has to undo
// the table given to the split.
void luma_ratio_to_raw(cv::Mat& Y, const cv::Mat& ratio, const int16_t* lut) {
  DL_ASSERT(Y.size() == ratio.size() && Y.elemSize() == 2 && ratio.elemSize() == 2);
  ParallelRows(Y.rows, Y.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      uint16_t* l = Y.ptr<uint16_t>(y);
      const uint16_t* r = ratio.ptr<uint16_t>(y);
      for (int x = 0; x < Y.cols; ++x) {
        const uint32_t linear =
            static_cast<uint32_t>(std::max<int>(lut[std::min<int>(l[x], kLumaMax)], 0));
        // Linear 999 with ratio 8192 returns 1000 * 8192 >> 14 = 500.
        l[x] = static_cast<uint16_t>(std::min(((linear + 1) * r[x]) >> 14, kRatioMax));
      }
    }
  });
}

}  // namespace dl
