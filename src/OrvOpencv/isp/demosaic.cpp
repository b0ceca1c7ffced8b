/*
 * Turns a Bayer frame into three 16-bit channels, either through OpenCV's bilinear conversion or
 * through a method object built for one call. The base constructor binds the raw frame and the
 * output, and process() does the work. The base class also offers two helpers that work on the
 * output: spread_raw puts each raw sample into its own channel, and average_border fills missing
 * channels from such samples, so they must be in place first.
 */
#include "OrvOpencv/isp/demosaic.h"

#include <opencv2/imgproc.hpp>

#include <memory>

#include "OrvOpencv/isp/demosaic_methods.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

namespace dl {
namespace {

// OpenCV names its Bayer codes after another corner of the cell than ours. Each code below,
// applied to our pattern, yields red in channel 0 and blue in channel 2.
constexpr int kOpenCvBayerCodes[4] = {cv::COLOR_BayerRG2BGR, cv::COLOR_BayerGR2BGR,
                                      cv::COLOR_BayerGB2BGR, cv::COLOR_BayerBG2BGR};

void BilinearDemosaic(const cv::Mat& raw, cv::Mat& dst, int pattern) {
  DL_ASSERT(dst.size() == raw.size() && dst.elemSize() == 6);
  // OpenCV refuses signed Bayer input and would reallocate a signed output: hand it unsigned
  // headers over the same data.
  const cv::Mat in(raw.size(), CV_16UC1, raw.data, raw.step);
  // The header shares the caller's buffer, so dst must already be allocated. The check after the
  // conversion confirms that OpenCV wrote there and not into a new buffer.
  cv::Mat out(dst.size(), CV_16UC3, dst.data, dst.step);
  const int code = kOpenCvBayerCodes[pattern >= 0 && pattern <= 2 ? pattern : 3];
  cv::cvtColor(in, out, code);
  DL_ASSERT(out.data == dst.data);
}

std::unique_ptr<Base_Demosaic> MakeMethod(const cv::Mat& raw, cv::Mat& dst, int pattern,
                                          int method) {
  switch (method) {
    case kDemosaicPatternGradient:
      return std::make_unique<PPG_Demosaic>(raw, dst, pattern);
    case kDemosaicRatioCorrected:
      return std::make_unique<RCD_Demosaic>(raw, dst, pattern);
    // Any value without a case of its own selects AHD.
    default:
      return std::make_unique<AHD_Demosaic>(raw, dst, pattern);
  }
}

}  // namespace

void demosaic_raw(const cv::Mat& raw, cv::Mat& dst, int pattern, int method) {
  if (method == kDemosaicBilinear) {
    BilinearDemosaic(raw, dst, pattern);
    return;
  }
  MakeMethod(raw, dst, pattern, method)->process();
}

Base_Demosaic::Base_Demosaic(const cv::Mat& raw, cv::Mat& out, int pattern) : raw_img(raw) {
  // The two type codes are OpenCV's single-channel 16-bit signed and unsigned formats.
  DL_ASSERT(raw_img.type() == ((3) | ((1 - 1) << 3)) || raw_img.type() == ((2) | ((1 - 1) << 3)));
  DL_ASSERT(pattern >= 0 && pattern <= 3);
  size = cv::Size(raw_img.cols, raw_img.rows);
  // A buffer of the right size and 6 bytes per pixel is kept, with its row step, and viewed as
  // unsigned; the caller's header keeps its type. Otherwise out is reallocated and dst shares the
  // new data.
  if (out.size() == size && out.data != nullptr && out.elemSize() == 6) {
    dst = cv::Mat(size, CV_16UC3, out.data, out.step);
  } else {
    out.create(size, CV_16UC3);
    dst = out;
  }
  filters = kBayerFilterWords[pattern];
}

void Base_Demosaic::spread_raw() {
  const int64_t pixels = static_cast<int64_t>(size.width) * size.height;
  // The unit of work is a pair of rows, so tasks write separate rows.
  ParallelStripes(size.height / 2, pixels, pixels / kPixelsPerWideStripe,
                  [&](const cv::Range& range) {
                    for (int r = 2 * range.start; r < 2 * range.end; ++r) {
                      const uint16_t* in = raw_img.ptr<uint16_t>(r);
                      uint16_t* out = dst.ptr<uint16_t>(r);
                      // A Bayer row holds two alternating colours, so two lookups serve the whole
                      // row. The other two channels of each pixel are left untouched.
                      const int c0 = colour(r, 0), c1 = colour(r, 1);
                      for (int c = 0; c + 1 < size.width; c += 2) {
                        out[3 * c + c0] = in[c];
                        out[3 * (c + 1) + c1] = in[c + 1];
                      }
                    }
                  });
}

void Base_Demosaic::average_border(int border) {
  const int h = size.height, w = size.width;
  for (int row = 0; row < h; ++row) {
    const bool band = row < border || row >= h - border;
    for (int col = 0; col < w; ++col) {
      // Rows between the bands skip the interior: with w = 100 and border = 3, columns 0 to 2 are
      // followed by 97 to 99. Without the width condition, a narrow image would send col backwards
      // and the loop would never end.
      if (!band && col == border && w - border > border) col = w - border;
      int32_t sum[3] = {}, count[3] = {};
      for (int y = row - 1; y <= row + 1; ++y)
        for (int x = col - 1; x <= col + 1; ++x) {
          if (y < 0 || y >= h || x < 0 || x >= w) continue;
          // Only a neighbour's own channel is read, and only the other channels are written below,
          // so filling in place never feeds an average back into another.
          const int f = colour(y, x);
          sum[f] += dst.ptr<int16_t>(y)[3 * x + f];
          ++count[f];
        }
      const int own = colour(row, col);
      uint16_t* px = dst.ptr<uint16_t>(row) + 3 * col;
      // Half the count is added to round to nearest: a sum of 10 over 4 samples gives 3. A colour
      // with no neighbour in range leaves its channel unchanged.
      for (int f = 0; f < 3; ++f)
        if (f != own && count[f] != 0)
          px[f] = static_cast<uint16_t>(static_cast<uint32_t>(sum[f] + count[f] / 2) /
                                        static_cast<uint32_t>(count[f]));
    }
  }
}

}  // namespace dl
