// Rows of the fusion stages, on the standard burst's geometry.
#include <opencv2/core.hpp>

#include "OrvOpencv/odl/fusion/HDRFusion.h"
#include "OrvOpencv/odl/fusion/fusion_lut.h"
#include "OrvOpencv/orvcv/imgproc/morphology.h"
#include "bench.h"

namespace dl::bench {
namespace {

constexpr int kBits = 14;

// A frame's samples above black in 14 bits.
cv::Mat Frame14(const test::Frame& frame, int black) {
  cv::Mat m(frame.raw.height, frame.raw.width, CV_16UC1);
  for (size_t i = 0; i < m.total(); ++i)
    m.at<uint16_t>(static_cast<int>(i)) =
        static_cast<uint16_t>(std::max(frame.raw.pixels[i] - black, 0) << 4);
  return m;
}

// The same filter at two radii: the cost does not grow with the window.
void MinMax(benchmark::State& state) {
  const test::Burst& burst = StandardBurstOnce();
  const cv::Mat src = Frame14(burst.frames[burst.reference], burst.settings.black_level);
  cv::Mat dst;
  const int r = static_cast<int>(state.range(0));
  for (auto _ : state) minmaxFilter(src, dst, cv::Size(r, r), kMinMaxMax);
}
BENCHMARK(MinMax)->Name("fusion: min/max filter, radius 2")->Arg(2)->Apply(AsRow);
BENCHMARK(MinMax)->Name("fusion: min/max filter, radius 40")->Arg(40)->Apply(AsRow);

// The linear road's tone stage on an 18-bit linear frame made of the -4, -2 and 0 EV frames.
void LinearFusion(benchmark::State& state) {
  const test::Burst& burst = StandardBurstOnce();
  const int black = burst.settings.black_level;
  const cv::Mat f[3] = {Frame14(burst.frames[0], black), Frame14(burst.frames[1], black),
                        Frame14(burst.frames[burst.reference], black)};
  const int clip = ((burst.WhiteLevel() - black) << 4) - 64;
  cv::Mat hdr(f[0].size(), CV_32SC1);
  for (int i = 0; i < static_cast<int>(hdr.total()); ++i) {
    const int k = f[2].at<uint16_t>(i) < clip ? 2 : f[1].at<uint16_t>(i) < clip ? 1 : 0;
    hdr.at<int32_t>(i) = f[k].at<uint16_t>(i) << (2 * (2 - k));
  }
  const cv::Mat ref(hdr.rows / 2, hdr.cols / 2, CV_16SC1, cv::Scalar(1024));
  LinearFusionParams p;
  p.pattern = static_cast<int>(burst.settings.pattern);
  p.tone_length = 15;
  p.centre = 200;
  p.curve_hl = 30;
  p.hdr_offset = 4.5f;
  p.lift_max = 0.02f;
  cv::Mat out, portrait;
  for (auto _ : state) linear_fusion_scale_map(hdr, out, ref, portrait, cv::Mat(), p);
}
BENCHMARK(LinearFusion)->Name("fusion: linear fusion with its tone step")->Apply(AsRow);

// The demosaic-domain road: split four exposures, fuse, rebuild the Bayer frame.
void DemosaicFusion(benchmark::State& state) {
  const test::Burst& burst = StandardBurstOnce();
  const int black = burst.settings.black_level, pattern = static_cast<int>(burst.settings.pattern);
  std::vector<cv::Mat> frames = {Frame14(burst.frames[0], black), Frame14(burst.frames[1], black),
                                 Frame14(burst.frames[burst.reference], black)};
  cv::Mat brighter;
  frames[2].convertTo(brighter, CV_16U, 2.0);
  frames.push_back(cv::min(brighter, (1 << kBits) - 1));
  std::vector<int16_t> gamma(1 << kBits), degamma(1 << kBits);
  make_gamma_lut(gamma.data(), kBits, 2.2f);
  make_degamma_lut(degamma.data(), kBits, 1 / 2.2f);
  const cv::Size size = frames[0].size();
  const cv::Mat hl_ghost = cv::Mat::zeros(size, CV_8UC1);
  std::vector<cv::Mat> weights(5), grays(4), ratios(4);
  for (cv::Mat& w : weights) w.create(size, CV_16SC1);
  cv::Mat rgb, out(size, CV_16UC1);
  for (auto _ : state) {
    for (size_t k = 0; k < frames.size(); ++k) {
      grays[k].create(size, CV_16SC1);
      ratios[k].create(size, CV_16UC1);
      raw_to_luma_ratio(frames[k], rgb, grays[k], ratios[k], pattern, gamma.data(), k != 0);
    }
    cv::Mat base_ghost = hl_ghost.clone();
    (void)RawHDRFusion(weights, grays, ratios, hl_ghost, base_ghost, cv::Mat(), cv::Mat(), out,
                       {160, 155, 148, 118}, 200, 30, 0.02f);
    luma_ratio_to_raw(out, ratios[0], degamma.data());
  }
}
BENCHMARK(DemosaicFusion)->Name("fusion: demosaic-domain fusion, split to rebuild")->Apply(AsRow);

}  // namespace
}  // namespace dl::bench
