#include "OrvOpencv/orvcv/imgproc/color_rgb.h"

#include <algorithm>
#include <cstdint>

#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

namespace dl {

void cvtColorBGR2Max(const cv::Mat& src, cv::Mat& dst) {
  DL_ASSERT(!src.empty());
  DL_ASSERT(src.type() == ((0) | ((3 - 1) << 3)));  // CV_8UC3
  dst.create(src.rows, src.cols, CV_8UC1);
  const int64_t pixels = static_cast<int64_t>(src.rows) * src.cols;
  ParallelRows(src.rows, pixels, kPixelsPerStripe, [&](const cv::Range& rows) {
    for (int r = rows.start; r < rows.end; ++r) {
      const uint8_t* in = src.ptr<uint8_t>(r);
      uint8_t* out = dst.ptr<uint8_t>(r);
      for (int c = 0; c < src.cols; ++c)
        out[c] = std::max(std::max(in[3 * c], in[3 * c + 1]), in[3 * c + 2]);
    }
  });
}

}  // namespace dl
