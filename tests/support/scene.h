// What a test burst photographs: the night scene, or a photograph.
//
// Each is a continuous function of position, so that a frame shaken by a fraction of a pixel
// samples it exactly. The night scene has a dark textured background, a chart of gray and
// coloured squares and street lamps far brighter than the reference exposure can hold; a
// photograph gives fine natural texture. Either may carry a disc that moves from frame to
// frame. Radiance is linear, 1.0 being the white level of a 0 EV frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

// A square four times as bright as the 0 EV white level, on plain background right of the
// chart, that the night scene shows on request: halos of local tone mapping show around it.
const ChartSquare& BrightSquare();

class Scene {
 public:
  // width and height of the reference frame, in pixels.
  Scene(int width, int height) : width_(width), height_(height) {}
  virtual ~Scene() = default;

  // Radiance at (x, y), in pixels of the reference frame, with the moving disc at the place it
  // has in frame `moving_step` (none when negative).
  Rgb At(double x, double y, int moving_step) const;

  // Centre of the moving disc in frame `moving_step`, and its radius, in pixels.
  double MovingX(int moving_step) const;
  double MovingY() const;
  double MovingRadius() const;

  // Makes the moving disc as bright as BrightSquare(): it then clips at 0 EV, like a lamp.
  void MakeMovingDiscBright() { bright_moving_ = true; }

 protected:
  virtual Rgb Background(double x, double y) const = 0;

  double width_, height_;
  bool bright_moving_ = false;
};

class NightScene : public Scene {
 public:
  // seed picks the texture.
  NightScene(int width, int height, uint64_t seed, bool bright_square = false);

 private:
  Rgb Background(double x, double y) const override;
  float Texture(double x, double y) const;
  Rgb Chart(double x, double y, Rgb background) const;

  uint32_t seed_;
  bool bright_square_;
};

// An 8-bit sRGB photograph, mirrored into a tiling that covers any frame, in linear light and
// scaled so that its white is `brightness`. Each of its pixels spans two frame pixels and is
// blended into its neighbours with smooth weights, as a lens would soften it: content finer than
// the spacing of a Bayer colour's sites would alias, and a merge could not align it.
class PhotoScene : public Scene {
 public:
  // Reads the picture (any format OpenCV reads); Loaded() says whether that worked.
  PhotoScene(int width, int height, const std::string& path, double brightness);

  bool Loaded() const { return columns_ > 0; }

 private:
  Rgb Background(double x, double y) const override;
  Rgb Texel(int x, int y) const;

  static constexpr double kScale = 2;  // frame pixels a photograph's pixel

  int columns_ = 0, rows_ = 0;
  std::vector<Rgb> linear_;  // rows of the photograph, linear light times brightness
};

struct BurstSettings;

// The scene of a burst: the photograph that it names, else the night scene.
std::unique_ptr<Scene> MakeScene(const BurstSettings& settings);

}  // namespace dl::test
