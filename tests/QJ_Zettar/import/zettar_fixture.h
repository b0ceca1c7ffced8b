// Runs the module on generated frames: one module per size and demosaic, shared by the tests of
// the binary so that each builds its program once.
#pragma once

#include <cstdint>
#include <vector>

#include "QJ_Zettar/import/mf.h"
#include "support/burst.h"

namespace zettar::test {

struct RunSettings {
  int depth = 10;
  dl::BayerPattern pattern = dl::BayerPattern::kRggb;
  int black_level = 64;
  float gain = 1;  // the sensor's; the record carries a fifth of it
  float isp_gain = 1;
  float awb_gain[3] = {1, 1, 1};  // blue, green, red
  int reference = 0;
  bool shared = false;  // frames and output in memory the device may use in place
  int demosaic = 0;
  // The lens-shading gains of all four planes, 17 x 13 points, or none.
  const float* lens_shading = nullptr;
  fnCallback callback = nullptr;
  void* user_data = nullptr;
  uint32_t flags = 0;
};

struct RunResult {
  int32_t status = -1;
  std::vector<uint16_t> bgr;  // three channels per pixel
};

RunResult RunModule(std::vector<dl::test::RawPlane*> frames, const RunSettings& settings);

// The result's samples at the sites of a Bayer pattern, as one RAW plane.
std::vector<uint16_t> AtBayerSites(const RunResult& result, int width, int height,
                                   dl::BayerPattern pattern);

}  // namespace zettar::test
