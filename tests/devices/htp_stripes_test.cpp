// Chains of full-resolution layers in stripes against the same layers run one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "devices/htp_lanes.h"
#include "devices/htp_stripes.h"
#include "devices/htp_winograd.h"
#include "engine_net.h"

namespace dl::devices {
namespace {

// The denoiser's end at its top level, on a shorter U: upsampling, the sum with the first
// convolution's output and its slope, two convolutions and the sum with the input.
constexpr const char* kTail =
    "input input - 4 - - none - -\n"
    "conv e0 input 16 3 1 leaky_relu:0.1 0 592\n"
    "conv d1 e0 24 3 2 leaky_relu:0.1 592 3480\n"
    "deconv u0 d1 16 2 2 none 4072 1552\n"
    "add s0 u0,e0 16 - - leaky_relu:0.1 - -\n"
    "conv g0 s0 16 3 1 leaky_relu:0.1 5624 2320\n"
    "conv out g0 4 3 1 none 7944 580\n"
    "add output out,input 4 - - none - -\n"
    "output result output 4 - - none - -\n";
constexpr size_t kTailWeights = 8524;
constexpr uint32_t kChannels = 4;

// Where the chains that run in stripes start in the layer list: the head, then the tail; -1 for
// none.
std::pair<int, int> Chains(orvnn::OrvNN_Handle net, WinogradLayers& winograd) {
  const std::vector<uint32_t> layers = ForwardLayers(net);
  const auto count = static_cast<uint32_t>(layers.size());
  std::pair<int, int> at{-1, -1};
  for (uint32_t i = 0; i < count; ++i) {
    if (HeadChain head;
        at.first < 0 && PlanHeadChain(net, layers.data(), count, i, winograd, &head))
      at.first = static_cast<int>(i);
    if (TailChain tail; PlanTailChain(net, layers.data(), count, i, winograd, &tail))
      at.second = static_cast<int>(i);
  }
  return at;
}

// Heights of one chunk and less, of a stripe and a chunk more, of odd tile rows, and widths
// inside one block of Winograd tiles and across two; heights at which the head runs in stripes
// too, with a last stripe of a whole chunk and of one row; into a buffer of its own and over
// the input, as the stand-in runs it; on one lane and on several.
TEST(HtpStripes, StripesGiveTheLayersResultBitForBit) {
  const uint32_t sizes[][2] = {{6, 10}, {70, 38}, {136, 72}, {128, 130}, {512, 24}, {514, 20}};
  for (const auto& size : sizes) {
    const uint32_t h = size[0], w = size[1];
    const size_t n = size_t{kChannels} * h * w;
    auto blobs = RandomGraphBlobs(kTail, kTailWeights, 5, h, w);
    std::vector<uint64_t> structure;
    orvnn::OrvNN_Handle net = EngineNet(blobs, structure);
    ASSERT_NE(net, nullptr);
    std::mt19937 rng(h * 1000 + w);
    std::uniform_real_distribution<float> sample(0.0f, 1.0f);
    std::vector<float> in(n), layers(n, -1.0f), striped(n, -1.0f);
    for (float& v : in) v = sample(rng);
    WinogradLayers winograd;
    LanePool pool(3);
    BindPlanes(net, kChannels, h, w, in.data(), layers.data());
    ASSERT_EQ(ForwardOnLanes(net, pool, &winograd, nullptr, false), orvnn::kNnOk);
    const auto [head, tail] = Chains(net, winograd);
    EXPECT_EQ(head, h >= 512 ? 1 : -1) << h << " x " << w;  // e0, after the input layer
    EXPECT_EQ(tail, 3) << h << " x " << w;
    for (uint32_t lanes : {1u, 4u}) {
      LanePool lane_pool(lanes);
      std::fill(striped.begin(), striped.end(), -1.0f);
      BindPlanes(net, kChannels, h, w, in.data(), striped.data());
      ASSERT_EQ(ForwardOnLanes(net, lane_pool, &winograd), orvnn::kNnOk);
      EXPECT_EQ(std::memcmp(striped.data(), layers.data(), n * sizeof(float)), 0)
          << h << " x " << w << " on " << lanes;
    }
    std::vector<float> over = in;
    BindPlanes(net, kChannels, h, w, over.data(), over.data());
    ASSERT_EQ(ForwardOnLanes(net, pool, &winograd), orvnn::kNnOk);
    EXPECT_EQ(std::memcmp(over.data(), layers.data(), n * sizeof(float)), 0)
        << h << " x " << w << " over its input";
    EXPECT_EQ(orvnn::OrvNN_DestroyNet(net), orvnn::kNnOk);
  }
}

}  // namespace
}  // namespace dl::devices
