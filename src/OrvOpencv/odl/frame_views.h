// Image matrices over frame records' buffers, and copies between views of one buffer size.
//
// A matrix copy into a view of another element type would reallocate the destination and
// detach it from its buffer; CopyPixels never does.
#pragma once

#include <opencv2/core.hpp>

#include "common/engine_log.h"
#include "common/raw_image.h"

inline cv::Mat FrameView(const ODL_RAWImage& f, int type = CV_16UC1) {
  return cv::Mat(f.i32Height, f.i32Width, type, f.data, static_cast<size_t>(f.step));
}

// The samples of `src` into the buffer of `dst`, whatever the two views call their type.
inline void CopyPixels(const cv::Mat& src, const cv::Mat& dst) {
  DL_ASSERT(src.size() == dst.size() && src.elemSize() == dst.elemSize());
  cv::Mat target(dst.size(), src.type(), dst.data, dst.step);
  src.copyTo(target);
}
