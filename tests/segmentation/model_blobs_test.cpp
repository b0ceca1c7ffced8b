// The embedded networks are those the stored graphs and weights give today: a network whose
// weights changed without its blobs being rewritten fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_net.h"

#include "segmentation/model_registry.h"
#include "segmentation/scene_net.h"
#include "support/png.h"
#include "tools/model_writer/graph_file.h"
#include "tools/model_writer/segmentation_models.h"

namespace orvnn::writer {
namespace {

// The scene library's one network, beside the portrait library's models by number.
constexpr uint32_t kSceneNetwork = 0;

struct Embedded {
  std::span<const uint8_t> structure, weights;
};

Embedded EmbeddedBlobs(uint32_t model) {
  if (model == kSceneNetwork) {
    const HolvaneStoredBlobs b = Holvane_BuiltInBlobs();
    return {b.structure, b.weights};
  }
  const MurvelStoredBlobs b = Murvel_BuiltInBlobs(model);
  return {b.structure, b.weights};
}

TEST(SegmentationModels, EmbeddedBlobsAreCurrent) {
  for (const SegmentationModel& model : SegmentationModels()) {
    SCOPED_TRACE(model.name);
    ModelBlobs blobs;
    ASSERT_EQ(WriteSegmentationModel(DUSKLITE_MODELS_DIR, model, &blobs), kNnOk);
    const std::string name = model.name;
    const auto [structure, weights] = EmbeddedBlobs(
        name == "scene" ? kSceneNetwork
                        : static_cast<uint32_t>(std::stoi(name.substr(name.find('_') + 1))));
    EXPECT_TRUE(
        std::equal(blobs.structure.begin(), blobs.structure.end(), structure.begin(),
                   structure.end()) &&
        std::equal(blobs.weights.begin(), blobs.weights.end(), weights.begin(), weights.end()))
        << "rewrite the blobs with write_segmentation_blobs";
  }
  EXPECT_TRUE(Murvel_BuiltInBlobs(3).structure.empty());
}

// What each library may carry for its built-in networks: a network that outgrows its model's
// blobs fails here, not on a phone whose camera service sized its memory by these figures.
TEST(SegmentationModels, EmbeddedBlobsFitTheirModels) {
  struct Limit {
    uint32_t model;  // or kSceneNetwork
    size_t structure, weights;
  };
  constexpr Limit kLimits[] = {
      {96, 145'984, 1'975'176},
      {22, 145'408, 3'932'552},
      {958, 132'976, 735'112},
      {kSceneNetwork, 158'608, 3'087'496},
  };
  for (const Limit& limit : kLimits) {
    SCOPED_TRACE(limit.model);
    const auto [structure, weights] = EmbeddedBlobs(limit.model);
    EXPECT_FALSE(structure.empty());
    EXPECT_LE(structure.size(), limit.structure);
    EXPECT_LE(weights.size(), limit.weights);
  }
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The portrait networks on the engine's CPU backend, in 32-bit floats, against the masks the
// training framework computed for the fixture picture: within a level of the truncated 255 p.
TEST(SegmentationModels, PortraitNetworksOnTheCpuMatchTheTrainingFramework) {
  struct Case {
    const char* network;
    uint32_t side;
    const char* input;
    const char* mask;
  };
  for (const Case& c :
       {Case{"portrait", 512, "portrait_input.png", "portrait_mask.png"},
        Case{"portrait_compact", 640, "portrait_compact_input.png", "portrait_compact_mask.png"}}) {
    SCOPED_TRACE(c.network);
    const std::string stem = std::string(DUSKLITE_MODELS_DIR) + "/" + c.network;
    const std::string bytes = ReadText(stem + ".weights");
    std::vector<float> weights(bytes.size() / sizeof(float));
    std::memcpy(weights.data(), bytes.data(), weights.size() * sizeof(float));
    Graph g;
    ASSERT_EQ(
        ReadGraphFile(ReadText(stem + ".graph"), weights, {.height = c.side, .width = c.side}, &g),
        kNnOk);
    std::vector<uint8_t> rgb, want;
    int w = 0, h = 0;
    const std::string fixtures = std::string(DUSKLITE_MODELS_DIR) + "/fixtures/";
    ASSERT_TRUE(dl::test::ReadPng(fixtures + c.input, 3, &rgb, &w, &h));
    ASSERT_TRUE(dl::test::ReadPng(fixtures + c.mask, 1, &want, &w, &h));
    const size_t plane = size_t{c.side} * c.side;
    ASSERT_EQ(want.size(), plane);
    // Planes of blue, green and red bytes, as the library hands them over.
    std::vector<float> in(3 * plane), out(2 * plane);
    for (size_t i = 0; i < plane; ++i)
      for (size_t k = 0; k < 3; ++k) in[k * plane + i] = rgb[3 * i + 2 - k];
    testing::CpuNet net(g);
    const uint32_t dims[5] = {1, 3, c.side, c.side, 1};
    net.SetInput(dtype::kFloat32, 0, dims, in.data());
    net.SetOutput(dtype::kFloat32, 0, out.data());
    ASSERT_EQ(OrvNN_Forward(net.net(), nullptr), kNnOk);
    int worst = 0;
    for (size_t i = 0; i < plane; ++i) {
      const int level = static_cast<int>(std::trunc(out[plane + i] * 255.0f));
      worst = std::max(worst, std::abs(level - want[i]));
    }
    EXPECT_LE(worst, 1);
  }
}

// The graph reader refuses what it cannot place: weights that do not add up, unknown fields.
TEST(SegmentationModels, GraphReaderRefusesInconsistentGraphs) {
  const std::string head = "# dusklite segmentation graph 1\ninput name=image channels=3\n";
  const std::string conv =
      "conv name=c input=image in=3 out=2 kernel=1 stride=1 pad=0 groups=1 act=relu weights=0 "
      "bias=6\n";
  const std::vector<float> weights(8, 0.5f);
  const GraphFileShape shape{.height = 8, .width = 8};
  Graph g;
  EXPECT_EQ(ReadGraphFile(head + conv + "output name=c\n", weights, shape, &g), kNnOk);
  EXPECT_EQ(g.layers().size(), 1u);
  for (const std::string& bad :
       {head + conv + "output name=c\n" + "softmax name=s input=c axis=height\n",
        head + conv + "output name=nowhere\n", head + conv + conv + "output name=c\n",
        head + "conv name=c input=image in=4 out=2 kernel=1 stride=1 pad=0 groups=1 act=none "
               "weights=0 bias=6\n",
        head + "upsample name=u input=image factor=2 mode=nearest align_corners=1\n"}) {
    EXPECT_NE(ReadGraphFile(bad, weights, shape, &g), kNnOk) << bad;
  }
  EXPECT_NE(ReadGraphFile(head + conv, std::vector<float>(9, 0.5f), shape, &g), kNnOk);
}

}  // namespace
}  // namespace orvnn::writer
