/*
 * Feeds generated RAW frames through the module and hands back its status and BGR samples.
 * RunModule finds or creates the module for the frame size and demosaic, fills that module's
 * parameter record from the settings, points the output at the result's own buffer and runs the
 * process call. The modules live in one map until the test environment's teardown. There is no
 * lock, so runs must not overlap.
 */
#include "zettar_fixture.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include "common/bayer.h"

namespace zettar::test {
namespace {

// The input format of a depth and pattern: its group's base plus the pattern's place.
uint32_t RawFormat(int depth, dl::BayerPattern pattern) {
  // For example, 12-bit GBRG is 3345 + 2 = 3347. A depth other than 10 or 12 takes the last base.
  const uint32_t base = depth == 10 ? 3337u : depth == 12 ? 3345u : 3393u;
  switch (pattern) {
    case dl::BayerPattern::kRggb:
      return base;
    case dl::BayerPattern::kGrbg:
      return base + 1;
    case dl::BayerPattern::kGbrg:
      return base + 2;
    case dl::BayerPattern::kBggr:
      return base + 3;
  }
  return 0;
}

// Index into blue, green, red of the colour at (x, y).
int ChannelAt(dl::BayerPattern pattern, int x, int y) {
  static constexpr int kRows[4][4] = {{2, 1, 1, 0}, {1, 2, 0, 1}, {1, 0, 2, 1}, {0, 1, 1, 2}};
  const int p = pattern == dl::BayerPattern::kRggb   ? 0
                : pattern == dl::BayerPattern::kGrbg ? 1
                : pattern == dl::BayerPattern::kGbrg ? 2
                                                     : 3;
  // The low bits of x and y pick the site in the 2 x 2 cell: GRBG at (3, 4) reads entry 0 * 2 + 1
  // of row 1, which is 2, red.
  return kRows[p][(y & 1) * 2 + (x & 1)];
}

// Ties release to the record's lifetime. The result of initialize is not looked at here; a failure
// shows in the status after a run.
struct Module {
  zettar_param param{};
  Module(int width, int height, int demosaic) {
    qj_zettar_initialize(&param, width, height, demosaic);
  }
  ~Module() { qj_zettar_release(&param); }
};

std::map<std::tuple<int, int, int>, std::unique_ptr<Module>> modules;

// Releases the modules before the end of the process, while the OpenCL library is still whole.
class ModuleRelease : public testing::Environment {
 public:
  void TearDown() override { modules.clear(); }
};
// Set up during static initialisation, since an environment must be registered before the tests
// start. GoogleTest owns the object and deletes it.
testing::Environment* const kModuleRelease = testing::AddGlobalTestEnvironment(new ModuleRelease);

Module& SharedModule(int width, int height, int demosaic) {
  auto& module = modules[{width, height, demosaic}];
  if (!module) module = std::make_unique<Module>(width, height, demosaic);
  return *module;
}

}  // namespace

// Needs at least one frame: the first one sets the module's size, the output size and every pitch.
RunResult RunModule(std::vector<dl::test::RawPlane*> frames, const RunSettings& s) {
  const int width = frames[0]->width, height = frames[0]->height;
  zettar_param& p = SharedModule(width, height, s.demosaic).param;
  RunResult result;
  result.bgr.assign(static_cast<size_t>(width) * height * 3, 0);
  // The record outlives this run, so every setting is written again, defaults and nulls included;
  // otherwise an earlier test's value would carry over.
  p.black_level = s.black_level;
  p.isNeedLSC = s.lens_shading != nullptr ? 1 : 0;
  p.lsc_width = 17;
  p.lsc_height = 13;
  // All four planes share one table. The cast is needed because the record's pointers are not
  // const.
  for (float*& plane : p.lsc_plane) plane = const_cast<float*>(s.lens_shading);
  std::copy(std::begin(s.awb_gain), std::end(s.awb_gain), p.awb_gain);
  p.sensorGain = s.gain / 5.0f;
  p.ispGain = s.isp_gain;
  p.count = static_cast<int32_t>(frames.size());
  p.ref_index = s.reference;
  for (size_t i = 0; i < frames.size(); ++i) {
    PixdOffscreen& in = p.input[i];
    in = {};
    in.u32PixelArrayFormat = RawFormat(s.depth, s.pattern);
    in.i32Width = frames[i]->width;
    in.i32Height = frames[i]->height;
    in.ppu8Plane[0] = reinterpret_cast<uint8_t*>(frames[i]->pixels.data());
    in.pi32Pitch[0] = width * 2;
    // Input i uses slot i, and the output takes the slot after the last input: with 4 frames,
    // slots 0 to 3 and then 4.
    p.rpc_fd[i] = s.shared ? 3 : 0;
  }
  p.output = {};
  p.output.u32PixelArrayFormat = kZettarOutputFormat;
  p.output.i32Width = width;
  p.output.i32Height = height;
  p.output.ppu8Plane[0] = reinterpret_cast<uint8_t*>(result.bgr.data());
  p.output.pi32Pitch[0] = width * 6;
  p.rpc_fd[frames.size()] = s.shared ? 3 : 0;
  p.flags = s.flags;
  p.fnCallback = s.callback;
  p.userData = s.user_data;
  qj_zettar_process(&p);
  result.status = p.status;
  return result;
}

std::vector<uint16_t> AtBayerSites(const RunResult& result, int width, int height,
                                   dl::BayerPattern pattern) {
  std::vector<uint16_t> plane(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // With a width of 384, RGGB and (1, 2), k is 769 and the green sample is at 769 * 3 + 1 =
      // 2308.
      const size_t k = static_cast<size_t>(y) * width + x;
      plane[k] = result.bgr[k * 3 + ChannelAt(pattern, x, y)];
    }
  return plane;
}

}  // namespace zettar::test
