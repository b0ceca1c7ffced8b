// Inputs of the two fusion roads made from a test burst of -4, -2 and 0 EV frames (the
// reference last), shared by the road tests and the benchmarks.
#pragma once

#include "OrvOpencv/odl/fusion/HDRFusion.h"
#include "OrvOpencv/odl/fusion/fusion_lut.h"
#include "support/burst.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <vector>

namespace dl::test {

inline constexpr int kRoadBits = 14;
// Mid values of the demosaic road's weight curves without faces at -4 EV.
inline const std::vector<int32_t> kRoadMidValues = {160, 155, 148, 118};

// A frame's samples above black, in 14 bits, as a 16-bit matrix.
inline cv::Mat Frame14(const Burst& burst, int k, bool clean) {
  const RawPlane& plane = clean ? burst.frames[k].clean : burst.frames[k].raw;
  cv::Mat m(plane.height, plane.width, CV_16UC1);
  for (int i = 0; i < static_cast<int>(m.total()); ++i)
    m.at<uint16_t>(i) =
        static_cast<uint16_t>(std::max(plane.pixels[i] - burst.settings.black_level, 0) << 4);
  return m;
}

// Linear light in 18 bits at the darkest exposure's level: the reference's white is 2^14, and
// where a frame clips the next darker one takes over.
inline cv::Mat LinearHdr(const Burst& burst, int reference, bool clean) {
  const int white = ((1 << burst.settings.depth) - 1 - burst.settings.black_level) << 4;
  const cv::Mat f[3] = {Frame14(burst, 0, clean), Frame14(burst, 1, clean),
                        Frame14(burst, reference, clean)};
  cv::Mat hdr(f[0].size(), CV_32SC1);
  for (int i = 0; i < static_cast<int>(hdr.total()); ++i) {
    const int k = f[2].at<uint16_t>(i) < white - 64 ? 2 : f[1].at<uint16_t>(i) < white - 64 ? 1 : 0;
    hdr.at<int32_t>(i) = f[k].at<uint16_t>(i) << (2 * (2 - k));
  }
  return hdr;
}

inline LinearFusionParams RoadParams(const Burst& burst) {
  LinearFusionParams p;
  p.pattern = static_cast<int>(burst.settings.pattern);
  p.tone_length = 15;
  p.centre = 200;
  p.curve_hl = 30;
  p.hdr_offset = 4.5f;
  p.lift_max = 0.02f;
  return p;
}

// The demosaic road's four exposures: -4, -2, the reference and the reference one stop up.
inline std::vector<cv::Mat> RoadExposures(const Burst& burst, int reference) {
  std::vector<cv::Mat> frames = {Frame14(burst, 0, false), Frame14(burst, 1, false),
                                 Frame14(burst, reference, false)};
  cv::Mat brighter;
  frames[2].convertTo(brighter, CV_16U, 2.0);
  frames.push_back(cv::min(brighter, (1 << kRoadBits) - 1));
  return frames;
}

// Splits the exposures into gamma-encoded luminances and ratio maps.
inline void SplitExposures(const std::vector<cv::Mat>& frames, int pattern,
                           const std::vector<int16_t>& gamma, std::vector<cv::Mat>& grays,
                           std::vector<cv::Mat>& ratios) {
  grays.resize(frames.size());
  ratios.resize(frames.size());
  cv::Mat rgb;
  for (size_t k = 0; k < frames.size(); ++k) {
    grays[k].create(frames[k].size(), CV_16SC1);
    ratios[k].create(frames[k].size(), CV_16UC1);
    raw_to_luma_ratio(frames[k], rgb, grays[k], ratios[k], pattern, gamma.data(), k != 0);
  }
}

}  // namespace dl::test
