/*
 * Reduces Bayer or three-channel data to small colour or luminance images by summing or averaging
 * blocks in integer arithmetic. SitesOf turns a pattern into cell positions, and At fetches a
 * position from a pair of row pointers. The CV_32SC3 result of raw32_to_rgb_down2 has the layout
 * that rgb32_down2 and hdr_frames_downsample read. The thumbnails must be allocated by the caller,
 * while the other functions create their outputs. Tone tables are indexed by levels limited to
 * 0..1023.
 */
#include "OrvOpencv/mf/colour_downsample.h"

#include <algorithm>
#include <array>

#include "OrvOpencv/mf/cell_gains.h"
#include "OrvOpencv/mf/night_colour.h"
#include "OrvOpencv/mf/tone_tables.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

namespace dl {
namespace {

constexpr int32_t kTenBitMax = 1023;

// Sample at cell position q of the cell whose top-left sample is at column x of `top`.
template <typename T>
T At(const T* top, const T* bottom, int x, int q) {
  // Bit 1 of q picks the row and bit 0 the column, so q = 3 reads bottom[x + 1].
  return (q < 2 ? top : bottom)[x + (q & 1)];
}

uint8_t ToneByte(const uint16_t* lut, int32_t level) {
  // The shift brings a 14-bit entry to 8 bits: 16383 becomes 255. Callers limit the level to
  // 0..1023 first.
  return static_cast<uint8_t>(lut[level] >> 6);
}

int32_t ScaledLevel(int32_t level, int32_t g2) {
  // g2 is Q8, so a product of 2^18 would mean level 1024 and saturates instead. Level 300 with g2
  // = 384 gives 450; level 600 with g2 = 512 gives 1023.
  const int32_t v = level * g2;
  if (v >= (1 << 18)) return kTenBitMax;
  if (v < 0) return 0;
  return v >> 8;
}

}  // namespace

void spit_raw_bgr_down4(const cv::Mat& frame, cv::Mat& thumb_scaled, cv::Mat& thumb_native,
                        const float wb_gains[3], int pattern, int black, int depth,
                        int colour_matrix_switch, const float* colour_matrix, float scale_gain) {
  DL_ASSERT(colour_matrix_switch == 0);
  const int src_h = frame.rows, src_w = frame.cols;
  // The thumbnails are not resized here, so these checks are what keep the reads of rows 4y to 4y
  // + 3 inside the frame.
  for (const cv::Mat* thumb : {&thumb_scaled, &thumb_native}) {
    const cv::Mat& dst = *thumb;
    const int dst_h = dst.rows, dst_w = dst.cols;
    DL_ASSERT(src_h >= (4 * dst_h));
    DL_ASSERT(src_w >= (4 * dst_w));
    DL_ASSERT(dst.depth() == 0 && dst.channels() == 3);
  }
  const int32_t g_r = static_cast<int32_t>(256.0f * wb_gains[0]);
  const int32_t g_g = static_cast<int32_t>(256.0f * wb_gains[1]);
  const int32_t g_b = static_cast<int32_t>(256.0f * wb_gains[2]);
  const int32_t g2 = static_cast<int32_t>(256.0f * scale_gain);
  const CellSites sites = SitesOf(static_cast<BayerPattern>(IsBayerPattern(pattern) ? pattern : 0));
  const uint16_t* lut = tone_lut_10to14.data();
  // Both thumbnails are filled in one pass over their common size; pixels of a larger one beyond
  // it are not written.
  const int rows = std::min(thumb_scaled.rows, thumb_native.rows);
  const int cols = std::min(thumb_scaled.cols, thumb_native.cols);

  ParallelRows(
      rows, static_cast<int64_t>(rows) * cols, kPixelsPerStripe, [&](const cv::Range& range) {
        for (int y = range.start; y < range.end; ++y) {
          const uint16_t* r[4];
          for (int i = 0; i < 4; ++i) r[i] = frame.ptr<uint16_t>(4 * y + i);
          uint8_t* out1 = thumb_scaled.ptr<uint8_t>(y);
          uint8_t* out2 = thumb_native.ptr<uint8_t>(y);
          for (int x = 0; x < cols; ++x) {
            int32_t red = 0, green = 0, blue = 0;
            for (int cy = 0; cy < 2; ++cy)
              for (int cx = 0; cx < 2; ++cx) {
                const int col = 4 * x + 2 * cx;
                const uint16_t* top = r[2 * cy];
                const uint16_t* bottom = r[2 * cy + 1];
                red += At(top, bottom, col, sites.red);
                blue += At(top, bottom, col, sites.blue);
                green +=
                    At(top, bottom, col, sites.green_red) + At(top, bottom, col, sites.green_blue);
              }
            // Red is a sum of four samples, so black is subtracted four times; that factor of 4
            // and the Q8 gain together give the 10-bit scale. At depth 14, a mean 4096 above black
            // with gain 2 yields (512 x 16384) >> 14 = 512. Green sums eight samples and therefore
            // shifts by one bit more.
            const int32_t lr = std::clamp((g_r * (red - 4 * black)) >> depth, 0, kTenBitMax);
            const int32_t lg =
                std::clamp(((green - 8 * black) * g_g) >> (depth + 1), 0, kTenBitMax);
            const int32_t lb = std::clamp((g_b * (blue - 4 * black)) >> depth, 0, kTenBitMax);
            out1[3 * x] = ToneByte(lut, ScaledLevel(lb, g2));
            out1[3 * x + 1] = ToneByte(lut, ScaledLevel(lg, g2));
            out1[3 * x + 2] = ToneByte(lut, ScaledLevel(lr, g2));
            out2[3 * x] = ToneByte(lut, lb);
            out2[3 * x + 1] = ToneByte(lut, lg);
            out2[3 * x + 2] = ToneByte(lut, lr);
          }
        }
      });
}

void raw32_to_rgb_down2(const cv::Mat& raw, cv::Mat& rgb, int pattern) {
  const CellSites sites =
      SitesOf(static_cast<BayerPattern>(pattern >= 1 && pattern <= 3 ? pattern : 0));
  // This second header keeps the input's data alive when the caller passes the same matrix as
  // input and output and create reallocates it.
  const cv::Mat source = raw;
  rgb.create(source.rows / 2, source.cols / 2, CV_32SC3);
  ParallelRows(rgb.rows, rgb.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const int32_t* top = source.ptr<int32_t>(2 * y);
      const int32_t* bottom = source.ptr<int32_t>(2 * y + 1);
      int32_t* out = rgb.ptr<int32_t>(y);
      for (int x = 0; x < rgb.cols; ++x) {
        out[3 * x] = At(top, bottom, 2 * x, sites.red);
        out[3 * x + 1] =
            (At(top, bottom, 2 * x, sites.green_red) + At(top, bottom, 2 * x, sites.green_blue)) >>
            1;
        out[3 * x + 2] = At(top, bottom, 2 * x, sites.blue);
      }
    }
  });
}

void rgb32_down2(const cv::Mat& src, cv::Mat& dst) {
  const cv::Mat source = src;
  dst.create(source.rows / 2, source.cols / 2, CV_32SC3);
  ParallelRows(dst.rows, dst.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const int32_t* a = source.ptr<int32_t>(2 * y);
      const int32_t* b = source.ptr<int32_t>(2 * y + 1);
      int32_t* out = dst.ptr<int32_t>(y);
      for (int i = 0; i < 3 * dst.cols; ++i) {
        // Maps an output element to the same channel of the left source pixel; x + 3 is its right
        // neighbour. For i = 7, pixel 2 and channel 1, x is 13, which is channel 1 of source pixel
        // 4.
        const int x = 2 * (i / 3) * 3 + i % 3;
        // The four samples are added in 32 bits, so their sum must fit before the shift.
        out[i] = (a[x] + a[x + 3] + b[x] + b[x + 3]) >> 2;
      }
    }
  });
}

void hdr_frames_downsample(const cv::Mat& raw_rgb, std::vector<cv::Mat>& images,
                           const std::vector<int32_t>& scales, cv::Mat& luma, const cv::Mat& weight,
                           const uint16_t* tone_table, int bits) {
  DL_ASSERT(raw_rgb.type() == ((4) | ((3 - 1) << 3)));  // CV_32SC3
  const cv::Mat& rgb = raw_rgb;
  const int n = static_cast<int>(scales.size());
  const int64_t max = (int64_t{1} << bits) - 1;
  const std::array<int32_t, 9>& m = kNightColourMatrixQ10;
  luma.create(rgb.rows, rgb.cols, CV_16UC1);
  // At least one image is made even when scales is empty, because image 0 is written for every
  // pixel.
  images.resize(static_cast<size_t>(std::max(n, 1)));
  for (cv::Mat& image : images) image.create(rgb.rows, rgb.cols, CV_16UC1);

  ParallelRows(rgb.rows, rgb.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    // Each stripe has its own row pointers, as a shared list would be overwritten by other
    // stripes.
    std::vector<uint16_t*> out(images.size());
    for (int y = range.start; y < range.end; ++y) {
      const int32_t* in = rgb.ptr<int32_t>(y);
      uint16_t* lum = luma.ptr<uint16_t>(y);
      const int16_t* w = weight.ptr<int16_t>(y);
      for (size_t k = 0; k < images.size(); ++k) out[k] = images[k].ptr<uint16_t>(y);
      for (int x = 0; x < rgb.cols; ++x) {
        int64_t c[3];
        for (int k = 0; k < 3; ++k)
          c[k] = std::clamp((m[3 * k] * int64_t{in[3 * x]} + m[3 * k + 1] * int64_t{in[3 * x + 1]} +
                             m[3 * k + 2] * int64_t{in[3 * x + 2]}) >>
                                10,
                            int64_t{0}, max);
        // The weights add up to 16, so a gray pixel keeps its value and the result cannot exceed
        // max. For (100, 200, 50) it is (7 x 200 + 3 x 350) >> 4 = 153.
        const int64_t y_lin = (7 * std::max({c[0], c[1], c[2]}) + 3 * (c[0] + c[1] + c[2])) >> 4;
        // Luminance is brought to 16 bits from either side, so that y16 >> 6 below is a table
        // index whatever the input depth.
        const int64_t y16 = bits >= 16 ? y_lin >> (bits - 16) : y_lin << (16 - bits);
        lum[x] = static_cast<uint16_t>(y16);
        out[0][x] = static_cast<uint16_t>(tone_table[(y16 >> 6) & 1023] >> 2);
        const int64_t v = std::min((y_lin * w[x]) >> 10, max);
        for (int k = 1; k < n; ++k) {
          // The scale must also bring the value down to the table's 10 bits: v = 8000 with a scale
          // of 64 gives level 500. A negative product is raised to 0 here, as the line computing v
          // limits it only from above.
          const int64_t level = std::clamp((scales[k] * v) >> 10, int64_t{0}, int64_t{1023});
          out[k][x] = static_cast<uint16_t>(tone_table[level] >> 2);
        }
      }
    }
  });
}

}  // namespace dl
