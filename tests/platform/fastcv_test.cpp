#include "platform/fastcv.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

constexpr uint8_t kUntouched = 0xee;

// A source whose pixels tell their position: value = column, row in a second plane.
struct Scaled {
  std::vector<uint8_t> columns, rows;
  uint32_t stride;
};

Scaled Scale(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
  const uint32_t src_stride = sw + 3, dst_stride = dw + 5;
  std::vector<uint8_t> by_column(src_stride * sh), by_row(src_stride * sh);
  for (uint32_t y = 0; y < sh; ++y)
    for (uint32_t x = 0; x < sw; ++x) {
      by_column[y * src_stride + x] = static_cast<uint8_t>(x);
      by_row[y * src_stride + x] = static_cast<uint8_t>(y);
    }
  Scaled out{std::vector<uint8_t>(dst_stride * dh, kUntouched),
             std::vector<uint8_t>(dst_stride * dh, kUntouched), dst_stride};
  EXPECT_EQ(fcvScaleu8(by_column.data(), sw, sh, src_stride, out.columns.data(), dw, dh, dst_stride,
                       FASTCV_INTERPOLATION_TYPE_NEAREST_NEIGHBOR),
            0);
  EXPECT_EQ(fcvScaleu8(by_row.data(), sw, sh, src_stride, out.rows.data(), dw, dh, dst_stride,
                       FASTCV_INTERPOLATION_TYPE_NEAREST_NEIGHBOR),
            0);
  return out;
}

// Destination pixel d of n takes the source pixel of m whose span [s n / m, (s + 1) n / m)
// holds d: the inverse of sampling the source at floor(d m / n).
bool SpanHolds(uint32_t s, uint32_t d, uint32_t m, uint32_t n) {
  return uint64_t{s} * n <= uint64_t{d} * m && uint64_t{d} * m < uint64_t{s + 1} * n;
}

TEST(Fcvscaleu8, EachPixelComesFromTheSpanThatHoldsIt) {
  struct Case {
    uint32_t sw, sh, dw, dh;
  };
  for (const Case& c : {Case{8, 8, 8, 8}, Case{200, 150, 1001, 7}, Case{250, 3, 4000, 1},
                        Case{9, 250, 4, 3000}, Case{1, 1, 5, 4}, Case{7, 5, 3, 2}}) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    const Scaled out = Scale(c.sw, c.sh, c.dw, c.dh);
    int wrong = 0;
    for (uint32_t y = 0; y < c.dh; ++y) {
      for (uint32_t x = 0; x < c.dw; ++x) {
        wrong += !SpanHolds(out.columns[y * out.stride + x], x, c.sw, c.dw);
        wrong += !SpanHolds(out.rows[y * out.stride + x], y, c.sh, c.dh);
      }
      for (uint32_t x = c.dw; x < out.stride; ++x)
        wrong += out.columns[y * out.stride + x] != kUntouched;
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(Fcvscaleu8, AgreesWithOpenCvWhereItsScaleIsExact) {
  cv::setNumThreads(0);  // its pool's threads are not ours to check under the thread sanitizer
  cv::Mat src(384, 384, CV_8U);
  cv::randu(src, 0, 256);
  for (cv::Size size : {cv::Size(1536, 768), cv::Size(96, 192), cv::Size(384, 3072)}) {
    cv::Mat expected, actual(size, CV_8U);
    cv::resize(src, expected, size, 0, 0, cv::INTER_NEAREST);
    ASSERT_EQ(
        fcvScaleu8(src.data, 384, 384, 384, actual.data, size.width, size.height,
                   static_cast<uint32_t>(actual.step), FASTCV_INTERPOLATION_TYPE_NEAREST_NEIGHBOR),
        0);
    EXPECT_EQ(cv::norm(expected, actual, cv::NORM_INF), 0) << size;
  }
}

TEST(Fcvscaleu8, RefusesBadArguments) {
  uint8_t src[16] = {}, dst[16] = {};
  const auto nn = FASTCV_INTERPOLATION_TYPE_NEAREST_NEIGHBOR;
  EXPECT_NE(fcvScaleu8(nullptr, 4, 4, 4, dst, 4, 4, 4, nn), 0);
  EXPECT_NE(fcvScaleu8(src, 4, 4, 4, nullptr, 4, 4, 4, nn), 0);
  EXPECT_NE(fcvScaleu8(src, 0, 4, 4, dst, 4, 4, 4, nn), 0);
  EXPECT_NE(fcvScaleu8(src, 4, 4, 3, dst, 4, 4, 4, nn), 0);
  EXPECT_NE(fcvScaleu8(src, 4, 4, 4, dst, 4, 4, 2, nn), 0);
  EXPECT_NE(fcvScaleu8(src, 4, 4, 4, dst, 4, 0, 4, nn), 0);
  EXPECT_NE(fcvScaleu8(src, 4, 4, 4, dst, 4, 4, 4, static_cast<fcvInterpolationType>(1)), 0);
}

}  // namespace
