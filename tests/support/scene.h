// The night scene that every test burst photographs.
//
// A continuous function of position, so that a frame shaken by a fraction of a pixel samples it
// exactly, with no interpolation: a dark textured background, a chart of gray and coloured
// squares, street lamps far brighter than the reference exposure can hold, and optionally a
// disc that moves from frame to frame. Radiance is linear, 1.0 being the white level of a
// 0 EV frame.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace dl::test {

using Rgb = std::array<float, 3>;  // red, green, blue

// A square of the chart, in fractions of the frame's width and height.
struct ChartSquare {
  float left, top, size;  // size as a fraction of the frame's height
  Rgb radiance;
};

// The chart's squares: a row of gray steps, then red, green, blue, cyan, magenta and yellow.
std::span<const ChartSquare> ChartSquares();

struct Lamp {
  float x, y;    // centre, in fractions of the frame's width and height
  float radius;  // of the bright core, as a fraction of the frame's height
  float peak;    // radiance at the centre
};

std::span<const Lamp> Lamps();

class NightScene {
 public:
  // width and height of the reference frame, in pixels; seed picks the texture.
  NightScene(int width, int height, uint64_t seed);

  // Radiance at (x, y), in pixels of the reference frame, with the moving disc at the place it
  // has in frame `moving_step` (none when negative).
  Rgb At(double x, double y, int moving_step) const;

  // Centre of the moving disc in frame `moving_step`, and its radius, in pixels.
  double MovingX(int moving_step) const;
  double MovingY() const;
  double MovingRadius() const;

 private:
  float Texture(double x, double y) const;
  Rgb Chart(double x, double y, Rgb background) const;

  double width_, height_;
  uint32_t seed_;
};

}  // namespace dl::test
