// Single layers written by the model writer for the GPU, run through the engine's interface
// and compared with the same layers written for the CPU backend: the activation and layout
// layers that the GPU lowers one to one.
#include <cstring>
#include <functional>

#include "../cpu/cpu_net.h"
#include "gpu_fixture.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/orvnn.h"
#include "tools/model_writer/model_writer.h"

namespace orvnn::gpu::test {
namespace {

struct LayerCase {
  const char* what;
  uint32_t layer_id;
  std::function<void(writer::Graph&, uint32_t)> set;  // parameters and owned constants
};

constexpr writer::Shape kIn{.c = 6, .h = 5, .w = 7};

writer::Graph OneLayer(const LayerCase& c, uint32_t type) {
  writer::Graph g;
  const writer::TensorRef x = g.AddInput(kIn, type);
  const uint32_t layer = g.AddLayer(c.layer_id, {x});
  if (c.set) c.set(g, layer);
  g.MarkOutput(g.Output(layer));
  return g;
}

class WrittenLayerTest : public GpuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WrittenLayerTest, GpuLayersMatchTheCpuBackend) {
  const bool half = GetParam();
  const LayerCase kCases[] = {
      {"rectifier", layer_id::kReLU, nullptr},
      {"rectifier up to 6", layer_id::kReLU6, nullptr},
      {"rectifier with slopes", layer_id::kPReLU,
       [](writer::Graph& g, uint32_t l) {
         g.Own(l, {.shape = {.w = 6}, .values = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}});
       }},
      {"sigmoid", layer_id::kSigmoid, nullptr},
      {"tanh", layer_id::kTanH, nullptr},
      {"permute", layer_id::kPermute,
       [](writer::Graph& g, uint32_t l) {
         auto& p = g.Params<LayerPermute>(l);
         p.order[1] = 1, p.order[2] = 3, p.order[3] = 2;
       }},
      {"reshape", layer_id::kReshape,
       [](writer::Graph& g, uint32_t l) {
         auto& r = g.Params<LayerReshape>(l);
         r.c = 3, r.h = 10, r.w = 7;
       }},
      {"transpose", layer_id::kTranspose,
       [](writer::Graph& g, uint32_t l) {
         const uint32_t perm[5] = {0, 3, 1, 2, 0};
         std::memcpy(g.Params<LayerTranspose>(l).perm, perm, sizeof perm);
       }},
      {"channel shuffle", 0x3a,
       [](writer::Graph& g, uint32_t l) { g.Params<LayerChannelShuffle>(l).group = 2; }},
      {"tile", 0x134,
       [](writer::Graph& g, uint32_t l) {
         auto& t = g.Params<LayerTile>(l);
         t.repeat_b = 1, t.repeat_c = 2, t.repeat_h = 2, t.repeat_w = 1;
       }},
      {"mean over the channels", 0xe8,
       [](writer::Graph& g, uint32_t l) {
         auto& r = g.Params<LayerReduction>(l);
         r.operation = 0, r.reduce[kDimC] = 1;
       }},
      {"sum of each plane", 0xe8,
       [](writer::Graph& g, uint32_t l) {
         auto& r = g.Params<LayerReduction>(l);
         r.operation = 1, r.reduce[kDimH] = r.reduce[kDimW] = 1;
       }},
      {"instance normalisation", 0xce,
       [](writer::Graph& g, uint32_t l) {
         auto& n = g.Params<LayerInstanceNorm>(l);
         n.epsilon = 1e-3f, n.affine = 4, n.act_type = fused_act::kReLU;
         g.Own(l, {.shape = {.w = 6}, .values = {1.5f, -0.5f, 2.0f, 0.75f, 1.0f, 0.25f}});
         g.Own(l, {.shape = {.w = 6}, .values = {0.1f, 0.2f, -0.3f, 0.4f, 0.0f, -1.0f}});
       }},
      {"channel maximum select", 0x1cf, nullptr},
      {"channel maximum normalisation", 0x19b,
       [](writer::Graph& g, uint32_t l) {
         auto& n = g.Params<LayerMaxSelectNorm>(l);
         n.epsilon = 1e-3f, n.threshold = 0.1f;
       }},
      {"L2 normalisation", 0x248, nullptr},
  };
  for (const LayerCase& c : kCases) {
    SCOPED_TRACE(c.what);
    testing::CpuNet cpu(OneLayer(c, dtype::kFloat32));
    writer::WriteOptions options;
    options.target = writer::Target::kGpu;
    writer::ModelBlobs blobs;
    ASSERT_EQ(
        writer::WriteModel(OneLayer(c, half ? dtype::kFloat16 : dtype::kFloat32), options, &blobs),
        kNnOk);
    std::vector<uint64_t> structure((blobs.structure.size() + 7) / 8);
    std::memcpy(structure.data(), blobs.structure.data(), blobs.structure.size());
    std::vector<uint8_t> work(OrvNN_QueryModel(structure.data(), query::kWorkSize));
    OrvNN_Handle gpu = nullptr;
    ASSERT_EQ(OrvNN_CreateNet(&gpu, structure.data(), uint32_t(blobs.structure.size()),
                              blobs.weights.data(), uint32_t(blobs.weights.size()), work.data(),
                              uint32_t(work.size()), nullptr),
              kNnOk);
    std::vector<float> in = RandomValues(size_t{kIn.c} * kIn.h * kIn.w, 23, -3.0f, 3.0f);
    for (float& v : in) v = Stored(v, half);
    const uint32_t dims[5] = {1, kIn.c, kIn.h, kIn.w, 1}, align[4] = {1, 1, 1, 1};
    const NetTensor& o = cpu.OutputTensor();
    const uint32_t out_dims[5] = {o.dims[kDimB], o.dims[kDimC], o.dims[kDimH], o.dims[kDimW], 1};
    std::vector<float> want(size_t{out_dims[0]} * out_dims[1] * out_dims[2] * out_dims[3]);
    std::vector<float> got(want.size(), -7.0f);
    cpu.SetInput(dtype::kFloat32, layout::kNchw, dims, in.data());
    cpu.SetOutput(dtype::kFloat32, layout::kNchw, want.data());
    ASSERT_EQ(OrvNN_Forward(cpu.net(), nullptr), kNnOk);
    OrvNN_SetInputDataType(gpu, 0, dtype::kFloat32);
    OrvNN_SetInputShape(gpu, 0, dims);
    OrvNN_SetInputAlign(gpu, 0, align);
    OrvNN_SetInputBuffer(gpu, 0, in.data());
    OrvNN_SetOutputDataType(gpu, 0, dtype::kFloat32);
    OrvNN_SetOutputShape(gpu, 0, out_dims);
    OrvNN_SetOutputAlign(gpu, 0, align);
    OrvNN_SetOutputBuffer(gpu, 0, got.data());
    EXPECT_EQ(OrvNN_Forward(gpu, nullptr), kNnOk);
    EXPECT_EQ(OrvNN_DestroyNet(gpu), kNnOk);
    for (float& v : want) v = Stored(v, half);
    ExpectClose(got, want, half);
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, WrittenLayerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
