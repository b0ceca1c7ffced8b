// How much a result improves on the reference frame, against the ground truth: gain, detail
// kept, and the halo that local tone mapping may leave around bright things.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "support/burst.h"

namespace dl::test {

double MeanSquaredError(std::span<const uint16_t> a, std::span<const uint16_t> b);

// 10 log10 of the reference's mean squared error over the result's; all three of one size.
double GainDb(std::span<const uint16_t> reference, std::span<const uint16_t> result,
              std::span<const uint16_t> truth);

// The same for a result of the burst's size and depth, against its reference frame.
double GainDb(const Burst& burst, std::span<const uint16_t> result);

// A frame in closed form: black taken away, stretched to white and rounded.
std::vector<uint16_t> ClosedForm(const RawPlane& plane, int black, int white);

// A rectangle of a frame, in pixels, right and bottom excluded.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// A Bayer frame's samples with its size, borrowed.
struct BayerView {
  std::span<const uint16_t> samples;
  int width = 0, height = 0;
};

// The share of the truth's fine detail that a result keeps, inside `box`: the least-squares
// slope of the result's high-pass on the truth's. The high-pass of a sample is its difference
// from the mean of its eight nearest samples of the same colour, so noise, which does not follow
// the truth, leaves the slope alone and softening lowers it.
double DetailKept(BayerView result, BayerView truth, Box box);

// The half-size picture of a Bayer frame: the mean of each 2 x 2 cell, black taken away.
struct HalfSize {
  int width = 0, height = 0;
  std::vector<double> cells;
};
HalfSize HalfSizeOf(BayerView frame, int black);

// How much darker (negative) or brighter the ring 4 to 24 half-size pixels out of `object`
// is, against the ring 64 to 96 pixels out, in the result than in the truth: the ratio of the
// two rings' levels in the result over that ratio in the truth, less one. A tone-mapped result
// is compared with the truth carried through the result's own global tone curve, estimated
// over the whole frame, so that only local effects count.
double HaloRing(const HalfSize& result, const HalfSize& truth, Box object);

// A round object, in pixels of the frame, or the path that it swept moving right by `sweep`.
struct Disc {
  double x = 0, y = 0, radius = 0;
  double sweep = 0;
};
// The same ring around a disc or its path: around the path it is clear of every place where
// the object stood, so that a ghost of it does not count and a shadow does.
double HaloRing(const HalfSize& result, const HalfSize& truth, Disc object);

// How much brighter (positive) or darker the result is than the truth, carried through the
// result's global tone curve as above, over the half-size cells (x, y) that `inside` takes:
// e.g. where a moving object stood in other frames, so that a ghost of it shows.
double LevelInside(const HalfSize& result, const HalfSize& truth,
                   const std::function<bool(int, int)>& inside);

// How unevenly the result shades an area that the truth shows flat or nearly so: the area, in
// pixels of the frame, is cut into 4 x 4 blocks, and the spread (largest less smallest) of the
// blocks' mean levels over their mean is taken, the truth's spread less.
double ShadingSpread(const HalfSize& result, const HalfSize& truth, Box area);

}  // namespace dl::test
