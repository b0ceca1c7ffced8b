// The embedded networks are those the stored graphs and weights give today: a network whose
// weights changed without its blobs being rewritten fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "segmentation/model_registry.h"
#include "segmentation/scene_net.h"
#include "tools/model_writer/graph_file.h"
#include "tools/model_writer/segmentation_models.h"

namespace orvnn::writer {
namespace {

TEST(SegmentationModels, EmbeddedBlobsAreCurrent) {
  for (const SegmentationModel& model : SegmentationModels()) {
    SCOPED_TRACE(model.name);
    ModelBlobs blobs;
    ASSERT_EQ(WriteSegmentationModel(DUSKLITE_MODELS_DIR, model, &blobs), kNnOk);
    const std::string name = model.name;
    std::span<const uint8_t> structure, weights;
    if (name == "scene") {
      const HolvaneStoredBlobs b = Holvane_BuiltInBlobs();
      structure = b.structure, weights = b.weights;
    } else {
      const MurvelStoredBlobs b = Murvel_BuiltInBlobs(std::stoi(name.substr(name.find('_') + 1)));
      structure = b.structure, weights = b.weights;
    }
    EXPECT_TRUE(
        std::equal(blobs.structure.begin(), blobs.structure.end(), structure.begin(),
                   structure.end()) &&
        std::equal(blobs.weights.begin(), blobs.weights.end(), weights.begin(), weights.end()))
        << "rewrite the blobs with write_segmentation_blobs";
  }
  EXPECT_TRUE(Murvel_BuiltInBlobs(3).structure.empty());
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
