// The rules by which the two fusion drivers derive a run's tone parameters from the
// reference's brightness histogram, its gains and the faces.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "OrvOpencv/odl/raw_hdr.h"

// The cumulative brightness histogram of the reference's gray thumbnail: H[i] is the share of
// pixels at or below level i.
struct Histogram {
  float h[256] = {};
  Histogram() = default;
  explicit Histogram(const cv::Mat& gray) { getImhist(gray, h); }
  float operator[](int i) const { return h[i]; }
};

// The linear fusion's tone length, contrast and face gamma (written into the tuning copy) and
// its exposure offset b, which it returns.
float LinearToneParameters(RAW_HDR& hdr, const Histogram& H);

// The demosaic-domain fusion's four weight-curve centres `mid_values`.
std::vector<int32_t> MidValues(const RAW_HDR& hdr);
