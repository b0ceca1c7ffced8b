// Binary descriptors of the homography stage: 256 comparisons of single samples of the image
// under a 7 x 7 mean, at the shared pairs of offsets. Unlike the burst-HDR tracker's
// descriptor, which compares box sums of the raw patch, this one reads a smoothed copy inside
// a zero frame, and a pair's first offset runs along the rows.
#include <opencv2/imgproc.hpp>

#include "OrvOpencv/OpticalFlow/descriptor.h"
#include "common/qj_runtime.h"
#include "kombra/kombra_features.h"

namespace kombra {
namespace {

// The frame is wide enough for every offset (-13 .. 12) around any interior point.
constexpr int border = 14;
constexpr int QJ_8UC1 = CV_8UC1;

static_assert(kDescriptorBytes == dl::flow::kDescriptorBytes);

void frame_image(kombra_descriptor_set& set, const cv::Mat& src) {
  set.rows = src.rows;
  set.cols = src.cols;
  set.framed.create(src.rows + 2 * border, src.cols + 2 * border, CV_8UC1);
  set.framed.setTo(0);
  set.smoothed = set.framed(cv::Rect(border, border, src.cols, src.rows));
  cv::boxFilter(src, set.smoothed, -1, cv::Size(7, 7), cv::Point(-1, -1), true,
                cv::BORDER_REFLECT_101);
}

void fill_offsets(kombra_descriptor_set& set) {
  const int stride = static_cast<int>(set.framed.step[0]);
  const dl::flow::DescriptorTest* tests = dl::flow::DescriptorTests();
  for (int k = 0; k < dl::flow::kDescriptorBits; ++k) {
    set.offsets[2 * k] = tests[k].x1 * stride + tests[k].y1;
    set.offsets[2 * k + 1] = tests[k].x2 * stride + tests[k].y2;
  }
}

void describe(const kombra_descriptor_set& set, cv::Point2f pt, uint8_t* out) {
  const int ix = static_cast<int>(pt.x + 0.5f), iy = static_cast<int>(pt.y + 0.5f);
  if (!(0 <= iy && iy < set.rows && 0 <= ix && ix < set.cols)) return;
  const uint8_t* p = set.smoothed.ptr<uint8_t>(iy) + ix;
  for (int j = 0; j < kDescriptorBytes; ++j) {
    uint8_t byte = 0;
    for (int b = 0; b < 8; ++b) {
      const int k = 8 * j + b;
      if (p[set.offsets[2 * k]] < p[set.offsets[2 * k + 1]]) byte |= static_cast<uint8_t>(1u << b);
    }
    out[j] = byte;
  }
}

}  // namespace

void kombra_describe_points(kombra_descriptor_set& set, const cv::Mat& src, const cv::Mat& points) {
  QJ_Assert(src.type() == QJ_8UC1);
  const int rows = src.rows, cols = src.cols;
  QJ_Assert(rows > border && cols >= border);
  QJ_Assert(points.empty() || (points.type() == CV_32FC2 && points.isContinuous()));
  frame_image(set, src);
  const int n = static_cast<int>(points.total());
  if (set.descriptors.rows < n || set.descriptors.cols != kDescriptorBytes ||
      set.descriptors.type() != CV_8UC1)
    set.descriptors.create(n, kDescriptorBytes, CV_8UC1);
  if (n > 0) set.descriptors.rowRange(0, n).setTo(0);
  fill_offsets(set);
  const cv::Point2f* pts = n > 0 ? points.ptr<cv::Point2f>() : nullptr;
  for (int i = 0; i < n; ++i) describe(set, pts[i], set.descriptors.ptr<uint8_t>(i));
}

}  // namespace kombra
