// The tensor processor's 2x2 stride-2 transposed convolution against a plain double-precision
// loop, within a closed bound of the rounding of its sums, and the same on any lane count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "devices/htp_lanes.h"
#include "engine_net.h"
#include "orvnn/core/net.h"
#include "tools/model_writer/model_writer.h"

namespace dl::devices {
namespace {

struct Layer {
  int cin, cout, h, w;
  bool leaky = false;
};

constexpr float kSlope = 0.1f;

// One 2x2 stride-2 transposed convolution with bias: weights [cout][cin][2][2], then the biases.
std::string GraphOf(const Layer& l) {
  const int count = l.cout * l.cin * 4 + l.cout;
  return "input input - " + std::to_string(l.cin) + " - - none - -\n" + "deconv u input " +
         std::to_string(l.cout) + " 2 2 " + (l.leaky ? "leaky_relu:0.1" : "none") + " 0 " +
         std::to_string(count) + "\noutput result u " + std::to_string(l.cout) + " - - none - -\n";
}

// Per output: the exact sum b + sum of w x, and |b| + sum of |w| |x|, which bounds the rounding
// of any order of its sums.
struct Expected {
  std::vector<double> sum, magnitude;
};

Expected Reference(const Layer& l, const std::vector<float>& weights,
                   const std::vector<float>& in) {
  const int oh = 2 * l.h, ow = 2 * l.w;
  const size_t n = size_t(l.cout) * oh * ow;
  Expected e{std::vector<double>(n), std::vector<double>(n)};
  for (int o = 0; o < l.cout; ++o)
    for (int row = 0; row < oh; ++row)
      for (int col = 0; col < ow; ++col) {
        const int y = row / 2, x = col / 2, r = row % 2, c = col % 2;
        const double bias = weights[size_t(l.cout) * l.cin * 4 + o];
        double sum = bias, magnitude = std::abs(bias);
        for (int i = 0; i < l.cin; ++i) {
          const double p = double(weights[((size_t(o) * l.cin + i) * 2 + r) * 2 + c]) *
                           in[(size_t(i) * l.h + y) * l.w + x];
          sum += p;
          magnitude += std::abs(p);
        }
        e.sum[(size_t(o) * oh + row) * ow + col] = sum;
        e.magnitude[(size_t(o) * oh + row) * ow + col] = magnitude;
      }
  return e;
}

// The layer's output on `lanes` lanes.
std::vector<float> RunOnLanes(const Layer& l, orvnn::writer::ModelBlobs& blobs,
                              std::vector<float>& in, uint32_t lanes) {
  return FloatForward(blobs, in, l.cin, l.h, l.w, size_t(l.cout) * 4 * l.h * l.w,
                      [lanes](orvnn::OrvNN_Handle net) {
                        LanePool pool(lanes);
                        return ForwardOnLanes(net, pool);
                      });
}

// The denoiser's three upsampling layers, then odd channel counts (a lone input or output
// channel, more than a hundred input channels), widths of a part vector only, of whole runs
// and of runs with a part vector past them, and fewer input rows than lanes; a leaky
// rectifier and none. Inputs of both signs, with a far-off plane, so that a bound loose by the
// far plane's size would let a wrong small term through.
TEST(HtpDeConv2x2, WithinTheRoundingBoundOfAPlainSumOnAnyLaneCount) {
  const Layer layers[] = {{96, 64, 64, 64},     {64, 32, 128, 128}, {32, 16, 256, 256, true},
                          {5, 3, 7, 13, true},  {17, 9, 9, 6},      {3, 1, 2, 3},
                          {1, 2, 5, 4},         {130, 5, 3, 27},    {4, 4, 3, 1, true},
                          {8, 6, 4, 49, false}, {6, 7, 3, 24, true}};
  for (const Layer& l : layers) {
    const std::string where = std::to_string(l.cin) + " -> " + std::to_string(l.cout) + " at " +
                              std::to_string(l.h) + " x " + std::to_string(l.w);
    LayerFixture f = MakeLayerFixture(GraphOf(l), size_t(l.cout) * l.cin * 4 + l.cout, l.cin, l.h,
                                      l.w, l.cin * 131 + l.w, 1.0f);
    const Expected e = Reference(l, f.weights, f.in);
    const std::vector<float> one = RunOnLanes(l, f.blobs, f.in, 1);
    // A chain of cin + 1 roundings (products, sums or fused steps), then the rectifier's.
    EXPECT_EQ(OutsideTheRoundingBound(one, e.sum, e.magnitude, l.cin + 1, l.leaky, kSlope), 0)
        << where;
    for (const uint32_t lanes : {2u, 3u}) {
      const std::vector<float> many = RunOnLanes(l, f.blobs, f.in, lanes);
      EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0)
          << where << ", " << lanes << " lanes";
    }
  }
}

}  // namespace
}  // namespace dl::devices
