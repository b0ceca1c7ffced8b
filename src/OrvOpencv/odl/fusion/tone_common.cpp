/*
 * Builds a 1024-entry curve from control points and wraps two OpenCV filters that write their
 * result back over their input; the functions share no state.
 */
#include "OrvOpencv/odl/fusion/tone_common.h"

#include "OrvOpencv/odl/fusion/fusion_lut.h"

#include <opencv2/imgproc.hpp>

namespace dl {

std::vector<uint16_t> FaceCurve(int anchor, float face_gamma, std::initializer_list<int> fixed) {
  ToneCurve curve;
  curve.init(1023);
  curve.add_point(0, 0);
  curve.add_point(1023, 1023);
  // The raised value is truncated, not rounded: anchor 301 with face_gamma 1.15 gives 346.15,
  // stored as 346.
  curve.add_point(anchor, static_cast<int>(anchor * face_gamma));
  for (int x : fixed) curve.add_point(x, x);
  std::vector<uint16_t> table(1024);
  (void)curve.build_table(table.data());
  return table;
}

void BoxSmooth(cv::Mat& mask, int side) {
  cv::blur(mask, mask, cv::Size(side, side), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
}

void Equalise(cv::Mat& image16u, double clip_limit, int grid) {
  cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(clip_limit, cv::Size(grid, grid));
  clahe->apply(image16u, image16u);
  clahe->collectGarbage();
}

}  // namespace dl
