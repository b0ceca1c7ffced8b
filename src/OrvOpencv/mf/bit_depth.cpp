#include "OrvOpencv/mf/bit_depth.h"

#include <algorithm>
#include <cstdlib>

#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

namespace dl {
namespace {

// Products are taken in 64 bits: a 32-bit source times a 16-bit map, or a 16-bit sample
// times a gain of up to 2^16, does not fit 32 bits.
template <bool kRound, int kChannels>
void ScaleRows(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, int shift, uint64_t white,
               const cv::Range& range) {
  const uint64_t half = kRound ? (uint64_t{1} << shift) >> 1 : 0;
  for (int y = range.start; y < range.end; ++y) {
    const uint32_t* in = src.ptr<uint32_t>(y);
    const uint16_t* m = map.ptr<uint16_t>(y);
    uint16_t* out = dst.ptr<uint16_t>(y);
    for (int x = 0; x < src.cols; ++x)
      for (int c = 0; c < kChannels; ++c) {
        const uint64_t v = (uint64_t{in[kChannels * x + c]} * m[x] + half) >> shift;
        out[kChannels * x + c] = static_cast<uint16_t>(std::min(v, white));
      }
  }
}

}  // namespace

void CovertRawToCertainBit(const uint16_t* src, uint16_t* dst, int width, int height,
                           int stride_bytes, int in_depth, int out_depth) {
  DL_ASSERT(out_depth <= 16);
  if (in_depth == out_depth) return;
  // (2^(d + 10) s) >> 10 is s << d, or s >> -d when narrowing: one uniform shift a row, in
  // 32 bits, since a 16-bit sample shifted up by at most 16 bits still fits.
  const int up = out_depth - in_depth;
  const uint32_t white = (uint32_t{1} << out_depth) - 1;
  const int64_t pixels = static_cast<int64_t>(width) * height;
  ParallelRows(height, pixels, kPixelsPerStripe, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const size_t offset = static_cast<size_t>(y) * stride_bytes;
      const auto* in =
          reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(src) + offset);
      auto* out = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(dst) + offset);
      if (up > 0)
        for (int x = 0; x < width; ++x)
          out[x] = static_cast<uint16_t>(std::min(uint32_t{in[x]} << up, white));
      else
        for (int x = 0; x < width; ++x)
          out[x] = static_cast<uint16_t>(std::min(uint32_t{in[x]} >> -up, white));
    }
  });
}

void apply_scale_map(const cv::Mat& src_raw, cv::Mat& dst, const cv::Mat& map, int a, int b,
                     int out_depth) {
  DL_ASSERT(src_raw.depth() == 4);  // CV_32S
  const cv::Mat& src = src_raw;
  const int shift = b - out_depth + a;
  const uint64_t white = (uint64_t{1} << out_depth) - 1;
  const int channels = src.channels();
  if (channels != 1 && channels != 3) {
    error_line(__func__, __FILE__, __LINE__, "wrong output channels");
    std::abort();
  }
  ParallelRows(src.rows, src.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    if (channels == 3)
      ScaleRows<false, 3>(src, dst, map, shift, white, range);
    else
      ScaleRows<true, 1>(src, dst, map, shift, white, range);
  });
}

}  // namespace dl
