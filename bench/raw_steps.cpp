// Rows of the raw steps, each for one 4000 x 3000 frame of the standard burst on the library's
// cores.
#include <opencv2/core.hpp>

#include "OrvOpencv/isp/demosaic.h"
#include "OrvOpencv/mf/lens_shading.h"
#include "bench.h"

namespace dl::bench {
namespace {

// The reference frame of the standard burst as a 16-bit matrix (a private copy).
cv::Mat ReferenceFrame() {
  // StandardBurstOnce hands out one burst shared by the whole run, so a stage that writes into its
  // frame must work on a copy.
  const test::Burst& burst = StandardBurstOnce();
  const test::RawPlane& raw = burst.frames[burst.reference].raw;
  // The matrix constructor takes a non-const pointer, hence the cast. The temporary header only
  // borrows the burst's pixels; clone gives the result memory of its own.
  return cv::Mat(raw.height, raw.width, CV_16UC1, const_cast<uint16_t*>(raw.pixels.data())).clone();
}

// A 17 x 13 table falling off towards the corners, as the camera hands it over.
LscTable CornerFalloffTable() {
  LscTable table{};
  table.enable_lsc = 1;
  table.lsc_w = 17;
  table.lsc_h = 13;
  for (int p = 0; p < 4; ++p)
    for (int j = 0; j < table.lsc_h; ++j)
      for (int i = 0; i < table.lsc_w; ++i) {
        // The divisors are the grid's last indices, so u and v run from -0.5 to 0.5. The centre
        // node (i = 8, j = 6) gets gain 1.0, the middle of a side 1.375 and a corner 1 + 1.5 * 0.5
        // = 1.75.
        const double u = i / 16.0 - 0.5, v = j / 12.0 - 0.5;
        table.flscTable[p][j * table.lsc_w + i] = static_cast<float>(1.0 + 1.5 * (u * u + v * v));
      }
  return table;
}

void LensShadingCorrection(benchmark::State& state) {
  cv::setNumThreads(kLibraryCores);
  const test::Burst& burst = StandardBurstOnce();
  const cv::Mat pristine = ReferenceFrame();
  cv::Mat frame = pristine.clone(), map(frame.size(), CV_16UC1);
  const float gains[3] = {1.8f, 1.0f, 1.5f};
  // The gain map is built once before the loop, so this row times only its application;
  // LensShadingMap times the building.
  lsc_resize(CornerFalloffTable(), map, static_cast<int>(burst.settings.pattern), gains);
  ODL_RAWImage record = test::RawImageOf(const_cast<test::Burst&>(burst), burst.reference);
  // The record first describes the burst's own plane. Pointing it at the copy keeps the correction
  // out of the shared burst.
  record.data = frame.ptr<uint16_t>();
  for (auto _ : state) {
    state.PauseTiming();
    // Restoring the pixels keeps gains from piling up over iterations. Size and type match, so
    // copyTo reuses the buffer and the pointer in the record stays valid.
    pristine.copyTo(frame);
    state.ResumeTiming();
    lens_shading_correct(record, map);
    benchmark::DoNotOptimize(frame.data);
  }
}
BENCHMARK(LensShadingCorrection)->Name("raw: lens-shading correction, one frame")->Apply(AsRow);

void LensShadingMap(benchmark::State& state) {
  cv::setNumThreads(kLibraryCores);
  const test::Burst& burst = StandardBurstOnce();
  cv::Mat map(burst.settings.height, burst.settings.width, CV_16UC1);
  const LscTable table = CornerFalloffTable();
  const float gains[3] = {1.8f, 1.0f, 1.5f};
  for (auto _ : state) {
    lsc_resize(table, map, static_cast<int>(burst.settings.pattern), gains);
    benchmark::DoNotOptimize(map.data);
  }
}
BENCHMARK(LensShadingMap)->Name("raw: lens-shading gain map, one frame")->Apply(AsRow);

void Demosaic(benchmark::State& state) {
  cv::setNumThreads(kLibraryCores);
  const test::Burst& burst = StandardBurstOnce();
  const cv::Mat raw = ReferenceFrame();
  cv::Mat rgb(raw.size(), CV_16SC3);
  // The method comes from the Arg of each registration below, so the three demosaic rows share
  // this body and differ only in that value.
  const int method = static_cast<int>(state.range(0));
  demosaic_raw(raw, rgb, static_cast<int>(burst.settings.pattern), method);  // touch the output
  for (auto _ : state) {
    demosaic_raw(raw, rgb, static_cast<int>(burst.settings.pattern), method);
    benchmark::DoNotOptimize(rgb.data);
  }
}
BENCHMARK(Demosaic)
    ->Name("raw: demosaic default (homogeneity), one frame")
    ->Arg(kDemosaicHomogeneity)
    ->Apply(AsRow);
BENCHMARK(Demosaic)
    ->Name("raw: demosaic pattern-gradient, one frame")
    ->Arg(kDemosaicPatternGradient)
    ->Apply(AsRow);
BENCHMARK(Demosaic)
    ->Name("raw: demosaic ratio-corrected, one frame")
    ->Arg(kDemosaicRatioCorrected)
    ->Apply(AsRow);

}  // namespace
}  // namespace dl::bench
