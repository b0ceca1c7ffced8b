// Rows of the fusion stages, on the standard burst's geometry.
#include <opencv2/core.hpp>

#include "OrvOpencv/odl/fusion/road_inputs.h"
#include "OrvOpencv/orvcv/imgproc/morphology.h"
#include "bench.h"

namespace dl::bench {
namespace {

// The same filter at two radii: the cost does not grow with the window.
void MinMax(benchmark::State& state) {
  const test::Burst& burst = StandardBurstOnce();
  const cv::Mat src = test::Frame14(burst, burst.reference, false);
  cv::Mat dst;
  const int r = static_cast<int>(state.range(0));
  for (auto _ : state) minmaxFilter(src, dst, cv::Size(r, r), kMinMaxMax);
}
BENCHMARK(MinMax)->Name("fusion: min/max filter, radius 2")->Arg(2)->Apply(AsRow);
BENCHMARK(MinMax)->Name("fusion: min/max filter, radius 40")->Arg(40)->Apply(AsRow);

// The linear road's tone stage on an 18-bit linear frame made of the -4, -2 and 0 EV frames.
void LinearFusion(benchmark::State& state) {
  const test::Burst& burst = StandardBurstOnce();
  const cv::Mat hdr = test::LinearHdr(burst, burst.reference, false);
  const cv::Mat ref(hdr.rows / 2, hdr.cols / 2, CV_16SC1, cv::Scalar(1024));
  const LinearFusionParams p = test::RoadParams(burst);
  cv::Mat out, portrait;
  for (auto _ : state) linear_fusion_scale_map(hdr, out, ref, portrait, cv::Mat(), p);
}
BENCHMARK(LinearFusion)->Name("fusion: linear fusion with its tone step")->Apply(AsRow);

// The demosaic-domain road: split four exposures, fuse, rebuild the Bayer frame, tone-map it.
void DemosaicFusion(benchmark::State& state) {
  const test::Burst& burst = StandardBurstOnce();
  const int pattern = static_cast<int>(burst.settings.pattern);
  const std::vector<cv::Mat> frames = test::RoadExposures(burst, burst.reference);
  std::vector<int16_t> gamma(1 << test::kRoadBits), degamma(1 << test::kRoadBits);
  make_gamma_lut(gamma.data(), test::kRoadBits, 2.2f);
  make_degamma_lut(degamma.data(), test::kRoadBits, 1 / 2.2f);
  const cv::Size size = frames[0].size();
  const cv::Mat hl_ghost = cv::Mat::zeros(size, CV_8UC1);
  std::vector<cv::Mat> weights(5), grays(4), ratios(4);
  for (cv::Mat& w : weights) w.create(size, CV_16SC1);
  cv::Mat out(size, CV_16UC1), portrait, sky;
  for (auto _ : state) {
    test::SplitExposures(frames, pattern, gamma, grays, ratios);
    cv::Mat base_ghost = hl_ghost.clone();
    (void)RawHDRFusion(weights, grays, ratios, hl_ghost, base_ghost, cv::Mat(), cv::Mat(), out,
                       test::kRoadMidValues, 200, 30, 0.02f);
    luma_ratio_to_raw(out, ratios[0], degamma.data());
    (void)raw_dro_tonemap(out, portrait, sky, pattern, test::kRoadBits, 20, 15, 1.0f);
  }
}
BENCHMARK(DemosaicFusion)->Name("fusion: demosaic-domain fusion with its tone step")->Apply(AsRow);

}  // namespace
}  // namespace dl::bench
