// OpenCV names a Bayer pattern after the second row's second and third samples; this library
// after the first cell. The one table between the two.
#pragma once

#include <opencv2/imgproc.hpp>

#include "common/bayer.h"

namespace dl::test {

inline constexpr int kOpenCvBayerToBgr[4] = {
    cv::COLOR_BayerBG2BGR,  // RGGB
    cv::COLOR_BayerGB2BGR,  // GRBG
    cv::COLOR_BayerGR2BGR,  // GBRG
    cv::COLOR_BayerRG2BGR,  // BGGR
};

constexpr int OpenCvBayerToBgr(BayerPattern pattern) {
  return kOpenCvBayerToBgr[static_cast<int>(pattern)];
}

}  // namespace dl::test
