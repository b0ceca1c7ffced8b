// The segmentation libraries on the GPU backend: one portrait mask (model 96 from the
// reference thumbnail) and one scene mask, each as the pipeline asks for it. Handles are made
// once, outside the timed loop, as the pipeline makes them.
#include <opencv2/imgproc.hpp>

#include <vector>

#include "bench.h"
#include "segmentation/holvane.h"
#include "segmentation/oseg.h"
#include "support/png.h"

namespace dl::bench {
namespace {

// The standard burst's reference as the pipeline's quarter-size 8-bit blue, green, red
// thumbnail.
const cv::Mat& Thumbnail() {
  static const cv::Mat thumb = [] {
    const test::Burst& burst = StandardBurstOnce();
    const test::RawPlane& raw = burst.frames[burst.reference].raw;
    std::vector<uint8_t> rgb =
        test::PreviewRgb(raw, burst.settings.pattern, burst.settings.black_level,
                         (1 << burst.settings.depth) - 1, 4.0);
    cv::Mat full(raw.height, raw.width, CV_8UC3, rgb.data()), bgr, small;
    cv::cvtColor(full, bgr, cv::COLOR_RGB2BGR);
    cv::resize(bgr, small, cv::Size(raw.width / 4, raw.height / 4), 0, 0, cv::INTER_AREA);
    return small;
  }();
  return thumb;
}

PixdOffscreen Record(const cv::Mat& m) {
  PixdOffscreen r{};
  r.u32PixelArrayFormat = 0x201;
  r.i32Width = m.cols;
  r.i32Height = m.rows;
  r.ppu8Plane[0] = const_cast<uint8_t*>(m.ptr());
  r.pi32Pitch[0] = static_cast<int32_t>(m.step);
  return r;
}

void PortraitMask(benchmark::State& state) {
  const cv::Mat& thumb = Thumbnail();
  MurvelNet* net = nullptr;
  uint32_t w = 0, h = 0, c = 0;
  if (OSEG_Init(nullptr, kOsegPortraitModel, &net) != 0 || OSEG_GetInfo(net, &w, &h, &c) != 0) {
    state.SkipWithError("no portrait network (OpenCL)");
  }
  std::vector<uint8_t> input(size_t{w} * h * 3), mask(size_t{w} * h);
  PixdOffscreen src = Record(thumb);
  for (auto _ : state) {
    if (OSEG_PreProcess(net, &src, nullptr, 0, input.data(), 0) != 0 ||
        OSEG_Process(net, input.data(), mask.data()) != 0) {
      state.SkipWithError("the portrait mask failed");
      break;
    }
  }
  OSEG_Uninit(&net);
}
BENCHMARK(PortraitMask)->Name("segmentation: portrait mask, model 96")->Apply(AsRow);

void SceneMask(benchmark::State& state) {
  const cv::Mat& thumb = Thumbnail();
  std::vector<uint8_t> block(10485760);
  CorvexMemMgr manager = MMemMgrCreate(block.data(), static_cast<int64_t>(block.size()));
  HolvaneHandle* handle = nullptr;
  if (HOLVANE_Init(manager, &handle) != 0) state.SkipWithError("no scene network (OpenCL)");
  std::vector<uint8_t> mask(size_t(thumb.cols + 3) / 4 * 4 * thumb.rows);
  PixdOffscreen src = Record(thumb);
  const uint16_t angle = 0;
  for (auto _ : state) {
    PixdOffscreen dst{};
    dst.ppu8Plane[0] = mask.data();
    if (HOLVANE_Process(handle, &src, &angle, &dst) != 0) {
      state.SkipWithError("the scene mask failed");
      break;
    }
  }
  (void)HOLVANE_Uninit(handle);
  (void)MMemMgrDestroy(manager);
}
BENCHMARK(SceneMask)->Name("segmentation: scene mask")->Apply(AsRow);

}  // namespace
}  // namespace dl::bench
