// The tensor processor's 2x2 stride-2 transposed convolution against a plain loop in the sum
// order of the engine's kernel, value for value, on one lane and on several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "devices/htp_lanes.h"
#include "engine_net.h"
#include "orvnn/core/net.h"
#include "tools/model_writer/graph_file.h"
#include "tools/model_writer/model_writer.h"

namespace dl::devices {
namespace {

struct Layer {
  int cin, cout, h, w;
};

// `n` values drawn evenly from [-1, 1).
std::vector<float> Uniform(size_t n, int seed) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = value(rng);
  return v;
}

// One 2x2 stride-2 transposed convolution with bias: weights [cout][cin][2][2], then the biases.
std::string GraphOf(const Layer& l) {
  const int count = l.cout * l.cin * 4 + l.cout;
  return "input input - " + std::to_string(l.cin) + " - - none - -\n" + "deconv u input " +
         std::to_string(l.cout) + " 2 2 none 0 " + std::to_string(count) + "\noutput result u " +
         std::to_string(l.cout) + " - - none - -\n";
}

// Output (2 y + r, 2 x + c) starts at its bias and takes input channels in pairs, the odd last
// one alone. Only a pair of input channels into a pair of output channels (the odd last output
// channel has none), at pixels of whole groups of four, is fused; every other product is
// rounded before its addition.
std::vector<float> Ordered(const Layer& l, const std::vector<float>& weights,
                           const std::vector<float>& in) {
  const int oh = 2 * l.h, ow = 2 * l.w, vector_end = l.w / 4 * 4;
  const auto tap = [&](int o, int i, int r, int c) {
    return weights[((size_t(o) * l.cin + i) * 2 + r) * 2 + c];
  };
  std::vector<float> out(size_t(l.cout) * oh * ow);
  for (int o = 0; o < l.cout; ++o) {
    const bool paired = o < l.cout / 2 * 2;
    for (int row = 0; row < oh; ++row)
      for (int col = 0; col < ow; ++col) {
        const int y = row / 2, x = col / 2, r = row % 2, c = col % 2;
        const auto pixel = [&](int i) { return in[(size_t(i) * l.h + y) * l.w + x]; };
        float v = weights[size_t(l.cout) * l.cin * 4 + o];
        for (int i = 0; i < l.cin; i += 2) {
          if (i + 1 < l.cin && paired && x < vector_end) {
            v = std::fma(pixel(i), tap(o, i, r, c), v);
            v = std::fma(pixel(i + 1), tap(o, i + 1, r, c), v);
            continue;
          }
          for (int m = i; m < std::min(i + 2, l.cin); ++m) {
            const float product = pixel(m) * tap(o, m, r, c);
            v = v + product;
          }
        }
        out[(size_t(o) * oh + row) * ow + col] = v;
      }
  }
  return out;
}

// The layer's output on `lanes` lanes; 0 lanes: the engine's own forward.
std::vector<float> RunOnLanes(const Layer& l, orvnn::writer::ModelBlobs& blobs,
                              std::vector<float>& in, uint32_t lanes) {
  return FloatForward(blobs, in, l.cin, l.h, l.w, size_t(l.cout) * 4 * l.h * l.w,
                      [lanes](orvnn::OrvNN_Handle net) {
                        if (lanes == 0) return orvnn::OrvNN_Forward(net, nullptr);
                        LanePool pool(lanes);
                        return ForwardOnLanes(net, pool);
                      });
}

// The denoiser's three upsampling layers, then odd channel counts (a lone input channel, a
// lone output channel), widths with pixels past the groups of four or none in a group at all,
// and fewer input rows than lanes; more than 128 input channels, which the kernel reads in place.
TEST(HtpDeConv2x2, FollowsTheEngineSumOrderOnAnyLaneCount) {
  const Layer layers[] = {{96, 64, 64, 64}, {64, 32, 128, 128}, {32, 16, 256, 256},
                          {5, 3, 7, 13},    {17, 9, 9, 6},      {3, 1, 2, 3},
                          {1, 2, 5, 4},     {130, 5, 3, 27}};
  for (const Layer& l : layers) {
    const std::vector<float> weights = Uniform(size_t(l.cout) * l.cin * 4 + l.cout, l.cin + l.w);
    std::vector<float> in = Uniform(size_t(l.cin) * l.h * l.w, l.h * 977 + l.cout);
    orvnn::writer::Graph g;
    ASSERT_EQ(orvnn::writer::ReadGraphFile(GraphOf(l), weights, l.h, l.w, &g), orvnn::kNnOk);
    orvnn::writer::ModelBlobs blobs;
    ASSERT_EQ(orvnn::writer::WriteModel(g, {}, &blobs), orvnn::kNnOk);
    const std::vector<float> want = Ordered(l, weights, in);
    for (const uint32_t lanes : {1u, 3u, 0u}) {
      const std::vector<float> got = RunOnLanes(l, blobs, in, lanes);
      size_t differ = 0;
      for (size_t i = 0; i < want.size(); ++i)
        differ += std::memcmp(&want[i], &got[i], sizeof(float)) != 0;
      EXPECT_EQ(differ, 0u) << l.cin << " -> " << l.cout << " at " << l.h << " x " << l.w << ", "
                            << lanes << " lanes";
    }
  }
}

}  // namespace
}  // namespace dl::devices
