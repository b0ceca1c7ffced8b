// Local tone mapping of the demosaic-domain road's fused Bayer frame through a quarter-size
// luminance thumbnail: retinex on the thumbnail, the tone-mapped over the linear thumbnail as a
// gain map, smoothed along the picture's edges and multiplied into the samples.
#include "OrvOpencv/mf/tone_tables.h"
#include "OrvOpencv/odl/fusion/HDRFusion.h"
#include "OrvOpencv/odl/fusion/retinex.h"
#include "OrvOpencv/odl/fusion/tone_common.h"
#include "OrvOpencv/orvcv/imgproc/filters.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/bayer.h"
#include "common/engine_log.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace dl {
namespace {

// Gains are Q7, from 1 to 32.
constexpr int kUnitGain = 128, kMaxGain = 4096;
constexpr int kSkyBox = 51;
// The sky weight is cut to a quarter, truncated: at most 63 / 256 of the untouched thumbnail
// comes back under it.
constexpr int kSkyShift = 2;

}  // namespace

// Each thumbnail pixel sums four 2 x 2 colour cells. lum gets the linear level, capped to 12 bits,
// and thumb the same level as a tone code from table. bits has to be at least 8, table needs 1024
// entries, and surplus columns and rows of raw are not read.
int raw_dro_downsample(const cv::Mat& raw, cv::Mat& thumb, cv::Mat& lum, int pattern, int bits,
                       const uint16_t* table) {
  const int width = raw.cols, height = raw.rows, thumb_w = thumb.cols, thumb_h = thumb.rows;
  DL_ASSERT(width >= 4 * thumb_w && height >= 4 * thumb_h);
  const dl::CellSites c = dl::SitesOf(static_cast<dl::BayerPattern>(std::clamp(pattern, 0, 3)));
  const int shift = bits - 8;
  ForEachRow(thumb.size(), [&](int y) {
    int16_t* t = thumb.ptr<int16_t>(y);
    int16_t* l = lum.ptr<int16_t>(y);
    for (int x = 0; x < thumb_w; ++x) {
      int R = 0, G = 0, B = 0;
      for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx) {
          int s[4];
          for (int p = 0; p < 4; ++p)
            s[p] = raw.at<uint16_t>(4 * y + 2 * qy + p / 2, 4 * x + 2 * qx + p % 2);
          R += s[c.red];
          B += s[c.blue];
          // The two greens of a cell are averaged, so R, G and B each end up holding four samples'
          // worth.
          G += (s[c.green_red] + s[c.green_blue]) >> 1;
        }
      // A grey sample v gives 12v + 20v = 32v: with 14 bits, 4000 becomes 128000 >> 6 = 2000, and
      // from 8190 upwards the level stays at 4095.
      const int L = std::min((R + G + B + 5 * std::max({R, G, B})) >> shift, 4095);
      l[x] = static_cast<int16_t>(L);
      t[x] = static_cast<int16_t>(table[L >> 2] >> 4);
    }
  });
  return 0;
}

// Changes raw in place, and the masks too when they are used. A sky_weight that is not empty must
// be at least as large as the thumbnail.
int raw_dro_tonemap(cv::Mat& raw, cv::Mat& portrait_mask, cv::Mat& sky_weight, int pattern,
                    int bits, int tone_length, int tone_contrast, float face_gamma) {
  const cv::Size small(raw.cols >> 2, raw.rows >> 2);
  cv::Mat lum(small, CV_16SC1), thumb(small, CV_16SC1), gain(small, CV_16SC1);
  raw_dro_downsample(raw, thumb, lum, pattern, bits, tone_lut_10to14.data());
  // Copied before the tone mapping rewrites thumb, because the guided filter needs the edges of
  // the untouched picture.
  const cv::Mat guide = thumb.clone();
  engine_log(2, "tone_length=%d", tone_length);
  if (sky_weight.empty()) {
    retinex_apply(thumb, tone_length / 2, tone_contrast, 10);
  } else {
    cv::Mat toned = thumb.clone();
    // A view on the caller's pixels, so the shift below changes sky_weight itself.
    cv::Mat sky = sky_weight(cv::Rect(0, 0, small.width, small.height));
    for (int y = 0; y < sky.rows; ++y) {
      uint8_t* m = sky.ptr<uint8_t>(y);
      for (int x = 0; x < sky.cols; ++x) m[x] = static_cast<uint8_t>(m[x] >> kSkyShift);
    }
    BoxSmooth(sky_weight, kSkyBox);
    retinex_apply(toned, tone_length / 2, tone_contrast, 10);
    for (int y = 0; y < small.height; ++y)
      for (int x = 0; x < small.width; ++x) {
        // With m = 63, t = 200 and a toned value of 600 the result is (12600 + 115800) >> 8 = 501;
        // m = 0 takes the toned value alone.
        const int m = sky_weight.at<uint8_t>(y, x);
        int16_t& t = thumb.at<int16_t>(y, x);
        t = static_cast<int16_t>((m * t + (256 - m) * toned.at<int16_t>(y, x)) >> 8);
      }
  }
  if (std::abs(static_cast<double>(face_gamma) - 1.0) > kFaceGammaNeutral &&
      !portrait_mask.empty()) {
    engine_log(2, "face_gamma=%f", face_gamma);
    const std::vector<uint16_t> curve = FaceCurve(512, face_gamma, {});
    BoxSmooth(portrait_mask, 5);
    for (int y = 0; y < small.height; ++y)
      for (int x = 0; x < small.width; ++x) {
        const int m = portrait_mask.at<uint8_t>(y, x);
        int16_t& v = thumb.at<int16_t>(y, x);
        const int t = curve[std::clamp<int>(v, 0, 1023)];
        v = static_cast<int16_t>(((255 - m) * t + m * curve[t]) >> 8);
      }
  }
  // The gain is the toned level made linear again, over the level before: 1500 over 500 gives
  // 192000 / 500 = 384, three times. A level of 0 cannot divide and gets unit gain, and the lower
  // clamp keeps the map from darkening.
  ForEachRow(gain.size(), [&](int y) {
    const int16_t* l = lum.ptr<int16_t>(y);
    const int16_t* t = thumb.ptr<int16_t>(y);
    int16_t* g = gain.ptr<int16_t>(y);
    for (int x = 0; x < small.width; ++x)
      g[x] = static_cast<int16_t>(
          l[x] == 0 ? kUnitGain
                    : std::clamp((linear_lut_10to12[std::clamp<int>(t[x], 0, 1023)] << 7) / l[x],
                                 kUnitGain, kMaxGain));
  });
  cv::Mat q;
  fastGuidedFilter(guide, gain, q, 5, CV_16U, 2, 5.0);
  // The range is enforced once more on the filtered map, as this is what the samples are
  // multiplied by.
  ForEachRow(gain.size(), [&](int y) {
    const uint16_t* in = q.ptr<uint16_t>(y);
    int16_t* g = gain.ptr<int16_t>(y);
    for (int x = 0; x < small.width; ++x)
      g[x] = static_cast<int16_t>(std::clamp<int>(in[x], kUnitGain, kMaxGain));
  });
  // A frame under 4 samples wide or high has no thumbnail, and cv::resize rejects an empty source.
  if (small.area() == 0) return 0;
  cv::Mat full;
  cv::resize(gain, full, raw.size(), 0, 0, cv::INTER_LINEAR);
  // Sample 1000 with gain 384 becomes 3000. Results stop at 32767, which still fits a signed
  // 16-bit reader.
  ForEachRow(raw.size(), [&](int y) {
    uint16_t* s = raw.ptr<uint16_t>(y);
    const int16_t* g = full.ptr<int16_t>(y);
    for (int x = 0; x < raw.cols; ++x)
      s[x] = static_cast<uint16_t>(std::min((s[x] * g[x]) >> 7, 32767));
  });
  return 0;
}

}  // namespace dl
