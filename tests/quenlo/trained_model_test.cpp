// The stored denoisers, read from their plain graph and weights and run on the engine's CPU
// backend, against the outputs their training framework computed for the fixture tile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devices/htp_context_blob.h"
#include "devices/htp_lanes.h"
#include "model_files.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_backend.h"
#include "quenlo/model_assets.h"
#include "tools/model_writer/denoise_gpu_model.h"
#include "tools/model_writer/graph_file.h"

namespace orvnn::writer {
namespace {

// The side goes both to ReadGraphFile and to the shapes bound on the net, so the fixture has to
// hold 4 x 64 x 64 = 16384 floats.
constexpr uint32_t kSide = 64, kChannels = 4;

using dl::quenlo::model_files::ReadModelFloats;
using dl::quenlo::model_files::ReadModelText;

// The engine's own forward, or the tensor processor's on three lanes with its Winograd layers.
class QuenloFixtureTile : public testing::TestWithParam<bool> {};

// One graph text serves the three models and only the weights change. Each pass writes a model in
// memory, opens it as a net, binds the tile's buffers, runs it by the path the parameter picks and
// compares the result with the stored output.
TEST_P(QuenloFixtureTile, MatchesTheTrainingFrameworksOutputs) {
  CpuBackendInstall();
  const bool on_lanes = GetParam();
  const std::string graph_text = ReadModelText("denoise.graph");
  const std::vector<float> input = ReadModelFloats("fixture_input.f32");
  ASSERT_EQ(input.size(), size_t{kChannels} * kSide * kSide);
  for (const char* model : {"11", "12", "40"}) {
    Graph g;
    const auto weights = ReadModelFloats(std::string("denoise_") + model + ".weights");
    ASSERT_EQ(ReadGraphFile(graph_text, weights, kSide, kSide, &g), kNnOk) << model;
    ModelBlobs blobs;
    ASSERT_EQ(WriteModel(g, {}, &blobs), kNnOk) << model;
    // Whole 64-bit words give the structure 8-byte alignment, which a byte vector does not
    // promise. The count rounds up, so 9 bytes take 2 words; OrvNN_CreateNet still gets the size
    // in bytes.
    std::vector<uint64_t> structure((blobs.structure.size() + 7) / 8);
    std::memcpy(structure.data(), blobs.structure.data(), blobs.structure.size());
    std::vector<uint8_t> work(OrvNN_QueryModel(structure.data(), query::kWorkSize) + 16);
    OrvNN_Handle net = nullptr;
    // The net is given pointers into the structure, weights and work vectors, so these must stay
    // alive and unresized until OrvNN_DestroyNet.
    ASSERT_EQ(OrvNN_CreateNet(&net, structure.data(), uint32_t(blobs.structure.size()),
                              blobs.weights.data(), uint32_t(blobs.weights.size()), work.data(),
                              uint32_t(work.size()), nullptr),
              kNnOk);
    // A fresh copy for each model, so that nothing a run writes into its input can reach the next.
    std::vector<float> in = input, out(input.size());
    const uint32_t dims[5] = {1, kChannels, kSide, kSide, 1};
    OrvNN_SetInputShape(net, 0, dims);
    OrvNN_SetInputDataType(net, 0, dtype::kFloat32);
    OrvNN_SetInputBuffer(net, 0, in.data());
    OrvNN_SetOutputDataType(net, 0, dtype::kFloat32);
    OrvNN_SetOutputBuffer(net, 0, out.data());
    // Both paths run the same net on the same bound buffers, so one comparison with one bound
    // serves both.
    if (on_lanes) {
      dl::devices::LanePool pool(3);
      dl::devices::WinogradLayers winograd;
      ASSERT_EQ(dl::devices::ForwardOnLanes(net, pool, &winograd), kNnOk);
    } else {
      ASSERT_EQ(OrvNN_Forward(net, nullptr), kNnOk);
    }
    const std::vector<float> expected =
        ReadModelFloats(std::string("fixture_output_") + model + ".f32");
    float worst = 0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - expected[i]));
    EXPECT_LT(worst, 1e-4f) << model;
    EXPECT_EQ(OrvNN_DestroyNet(net), kNnOk);
  }
  // A graph whose weights do not add up is refused.
  Graph g;
  const auto weights = ReadModelFloats("denoise_11.weights");
  // Just the last float is missing. Text and sides are those accepted above, so the weight count
  // alone brings the refusal.
  EXPECT_NE(
      ReadGraphFile(graph_text, std::span(weights).first(weights.size() - 1), kSide, kSide, &g),
      kNnOk);
}
INSTANTIATE_TEST_SUITE_P(Engines, QuenloFixtureTile, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           // GoogleTest needs unique names of plain letters and digits here.
                           return p.param ? "TensorProcessorLanes" : "Engine";
                         });

// The embedded contexts are those the stored graph and weights give today: a model whose
// weights changed without its context being rewritten fails here.
TEST(QuenloTrainedModels, EmbeddedContextsAreCurrent) {
  CpuBackendInstall();
  const std::string graph_text = ReadModelText("denoise.graph");
  for (const int32_t model : {11, 12, 40}) {
    Graph g;
    const auto weights = ReadModelFloats("denoise_" + std::to_string(model) + ".weights");
    // The contexts are built for 512 x 512 tiles, not the fixture's 64 x 64; the same weights fit
    // the graph at either size.
    ASSERT_EQ(ReadGraphFile(graph_text, weights, 512, 512, &g), kNnOk);
    ModelBlobs blobs;
    ASSERT_EQ(WriteModel(g, {}, &blobs), kNnOk);
    const auto expected = dl::devices::WrapHtpContext(blobs.structure, blobs.weights, kChannels,
                                                      995768, kWeightsDataStart);
    const auto embedded = dl::quenlo::HtpContextBlob(model);
    // The form of std::equal with both ends also compares lengths, so an empty or shortened
    // context fails instead of being read past its end.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), embedded.begin(), embedded.end()))
        << "model " << model << ": rewrite it with write_denoise_contexts";
  }
}

// Likewise the engine's GPU model pairs (write_denoise_gpu_models).
TEST(QuenloTrainedModels, EmbeddedGpuModelsAreCurrent) {
  const std::string graph_text = ReadModelText("denoise.graph");
  for (const int32_t model : {11, 12, 40}) {
    const auto weights = ReadModelFloats("denoise_" + std::to_string(model) + ".weights");
    ModelBlobs blobs;
    ASSERT_EQ(WriteDenoiseGpuModel(graph_text, weights, &blobs), kNnOk);
    const auto embedded = dl::quenlo::EngineModelOf(model);
    // Structure and weights must both match byte for byte, since a pair is useful only as a whole.
    const auto same = [](const std::vector<uint8_t>& a, std::span<const uint8_t> b) {
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    EXPECT_TRUE(same(blobs.structure, embedded.structure) && same(blobs.weights, embedded.weights))
        << "model " << model << ": rewrite it with write_denoise_gpu_models";
  }
}

}  // namespace
}  // namespace orvnn::writer
