// Test bursts: a hand-held night scene photographed at several exposures, with the sensor's
// noise, and the noiseless frames kept as ground truth. Tests, benchmarks and the example all
// take their bursts from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bayer.h"
#include "common/raw_image.h"

namespace dl::test {

struct BurstSettings {
  int width = 4000;
  int height = 3000;
  int depth = 10;
  BayerPattern pattern = BayerPattern::kRggb;
  int black_level = 64;  // in codes of `depth`
  double gain = 16;      // ISO = 100 x gain
  std::vector<double> evs = {-4, -2, 0, 0, 0, 0, 0, 0};
  double max_shake = 4;     // pixels, each way
  double max_rotation = 0;  // radians, each way
  bool moving_object = false;
  bool bright_moving = false;  // the moving object as bright as BrightSquare() in support/scene.h
  // A photograph to shoot in place of the night scene (see support/scene.h), and the radiance
  // that its white has.
  std::string photo;
  double photo_brightness = 0.25;
  bool bright_square = false;  // see BrightSquare() in support/scene.h
  double vignetting = 0;       // share of the light lost in the corners
  bool noise = true;
  uint64_t seed = 1;
  int threads = 0;  // 0: one a core
};

// 4000 x 3000, 10 bits, gain 16, exposures -4, -2 and six times 0 EV, shaken by up to 4 px.
inline BurstSettings StandardBurst() { return {}; }

// How a frame moved against the reference: its pixel p sees what the reference sees at
// c + R(angle) (p - c) + (dx, dy), c being the centre of the frame.
struct Shake {
  double dx = 0, dy = 0;
  double angle = 0;  // radians
};

struct RawPlane {
  int width = 0, height = 0;
  std::vector<uint16_t> pixels;  // rows without padding

  uint16_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

struct Frame {
  double ev = 0;
  Shake shake;
  RawPlane raw;    // as the sensor reads it
  RawPlane clean;  // without noise: the ground truth
};

struct Burst {
  BurstSettings settings;
  int reference = 0;  // the first 0 EV frame, which does not move
  std::vector<Frame> frames;

  int WhiteLevel() const { return (1 << settings.depth) - 1; }
};

// Empty, with no frames, when the photograph cannot be read.
Burst MakeBurst(const BurstSettings& settings);

// The record of one frame as the engine receives it; borrows the frame's samples.
ODL_RAWImage RawImageOf(Burst& burst, int frame);

// A RAW image descriptor of the burst's format over `plane`, e.g. for a result; borrows it.
PixdOffscreen OffscreenOf(const Burst& burst, RawPlane& plane);

}  // namespace dl::test
