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

// A graph written for the GPU and created as a network.
class GpuNet {
 public:
  explicit GpuNet(const writer::Graph& graph) {
    writer::WriteOptions options;
    options.target = writer::Target::kGpu;
    status_ = writer::WriteModel(graph, options, &blobs_);
    if (status_ != kNnOk) return;
    structure_.resize((blobs_.structure.size() + 7) / 8);
    std::memcpy(structure_.data(), blobs_.structure.data(), blobs_.structure.size());
    work_.resize(OrvNN_QueryModel(structure_.data(), query::kWorkSize));
    status_ = OrvNN_CreateNet(&net_, structure_.data(), uint32_t(blobs_.structure.size()),
                              blobs_.weights.data(), uint32_t(blobs_.weights.size()), work_.data(),
                              uint32_t(work_.size()), nullptr);
  }
  ~GpuNet() {
    if (net_ != nullptr) {
      EXPECT_EQ(OrvNN_DestroyNet(net_), kNnOk);
    }
  }
  GpuNet(const GpuNet&) = delete;
  GpuNet& operator=(const GpuNet&) = delete;
  Status status() const { return status_; }
  OrvNN_Handle net() const { return net_; }

 private:
  writer::ModelBlobs blobs_;
  std::vector<uint64_t> structure_;
  std::vector<uint8_t> work_;
  OrvNN_Handle net_ = nullptr;
  Status status_ = kNnOk;
};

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
      {"clamp", 0x129,
       [](writer::Graph& g, uint32_t l) {
         g.Own(l, {.shape = {.w = 6}, .values = {1.0f, 2.0f, 0.5f, 1.5f, 3.0f, 0.0f}});
         g.Own(l, {.shape = {.w = 6}, .values = {-1.0f, -0.5f, 0.0f, -2.0f, 1.0f, -3.0f}});
       }},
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
      {"arg-max over the channels", 0x341,
       [](writer::Graph& g, uint32_t l) { g.Params<LayerArgMax>(l).axis_code = 1; }},
  };
  for (const LayerCase& c : kCases) {
    SCOPED_TRACE(c.what);
    testing::CpuNet cpu(OneLayer(c, dtype::kFloat32));
    GpuNet written(OneLayer(c, half ? dtype::kFloat16 : dtype::kFloat32));
    ASSERT_EQ(written.status(), kNnOk);
    OrvNN_Handle gpu = written.net();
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
    for (float& v : want) v = Stored(v, half);
    ExpectClose(got, want, half);
  }
}

// Prior boxes of a 4 x 3 feature map for a 40 x 30 image: the GPU reads the record's sizes as
// vectors the writer adds.
TEST_P(WrittenLayerTest, PriorBoxesMatchTheCpuBackend) {
  const bool half = GetParam();
  auto graph = [](uint32_t type) {
    writer::Graph g;
    const writer::TensorRef feature = g.AddInput({.c = 2, .h = 3, .w = 4}, type);
    const writer::TensorRef image = g.AddInput({.c = 3, .h = 30, .w = 40}, type);
    const uint32_t l = g.AddLayer(0x3f, {feature, image});
    auto& p = g.Params<LayerPriorBox>(l);
    p.min_sizes[0] = 8, p.min_sizes[1] = 12, p.min_count = 2;
    p.max_sizes[0] = 16, p.max_sizes[1] = 20, p.max_count = 2;
    p.aspect_ratios[0] = 1, p.aspect_ratios[1] = 2, p.aspect_ratios[2] = 0.5f, p.aspect_count = 3;
    p.variances[0] = 0.1f, p.variance_count = 1;
    p.priors_per_location = 2 * (1 + 1 + 2);
    p.clip = 1;
    g.MarkOutput(g.Output(l));
    return g;
  };
  testing::CpuNet cpu(graph(dtype::kFloat32));
  GpuNet written(graph(half ? dtype::kFloat16 : dtype::kFloat32));
  ASSERT_EQ(written.status(), kNnOk);
  OrvNN_Handle gpu = written.net();
  std::vector<float> feature(2 * 3 * 4, 0.5f), image(3 * 30 * 40, 0.25f);
  const uint32_t feature_dims[5] = {1, 2, 3, 4, 1}, image_dims[5] = {1, 3, 30, 40, 1};
  const uint32_t align[4] = {1, 1, 1, 1};
  const NetTensor& o = cpu.OutputTensor();
  const uint32_t out_dims[5] = {o.dims[kDimB], o.dims[kDimC], o.dims[kDimH], o.dims[kDimW], 1};
  std::vector<float> want(size_t{out_dims[1]} * out_dims[2] * out_dims[3]), got(want.size(), -7.0f);
  for (OrvNN_Handle net : {cpu.net(), gpu}) {
    for (uint32_t i = 0; i < 2; ++i) {
      OrvNN_SetInputDataType(net, i, dtype::kFloat32);
      OrvNN_SetInputShape(net, i, i == 0 ? feature_dims : image_dims);
      OrvNN_SetInputAlign(net, i, align);
      OrvNN_SetInputBuffer(net, i, i == 0 ? feature.data() : image.data());
    }
    OrvNN_SetOutputDataType(net, 0, dtype::kFloat32);
    OrvNN_SetOutputShape(net, 0, out_dims);
    OrvNN_SetOutputAlign(net, 0, align);
    OrvNN_SetOutputBuffer(net, 0, net == gpu ? got.data() : want.data());
    EXPECT_EQ(OrvNN_Forward(net, nullptr), kNnOk);
  }
  for (float& v : want) v = Stored(v, half);
  ExpectClose(got, want, half);
}

// A gather of channels 3 and 1 (indices as a second input, float values) against a plain loop.
TEST_P(WrittenLayerTest, GatherTakesTheIndexedChannels) {
  const bool half = GetParam();
  const uint32_t type = half ? dtype::kFloat16 : dtype::kFloat32;
  writer::Graph g;
  const writer::TensorRef x = g.AddInput(kIn, type);
  const writer::TensorRef indices = g.AddInput({.c = 2}, type);
  const uint32_t l = g.AddLayer(0x371, {x, indices});
  g.Params<LayerAxisValue>(l).axis = 1;
  g.MarkOutput(g.Output(l));
  GpuNet written(g);
  ASSERT_EQ(written.status(), kNnOk);
  OrvNN_Handle gpu = written.net();
  std::vector<float> in = RandomValues(size_t{kIn.c} * kIn.h * kIn.w, 29);
  for (float& v : in) v = Stored(v, half);
  std::vector<float> picks = {3, 1};
  const uint32_t dims[5] = {1, kIn.c, kIn.h, kIn.w, 1}, pick_dims[5] = {1, 2, 1, 1, 1};
  const uint32_t out_dims[5] = {1, 2, kIn.h, kIn.w, 1}, align[4] = {1, 1, 1, 1};
  for (uint32_t i = 0; i < 2; ++i) {
    OrvNN_SetInputDataType(gpu, i, dtype::kFloat32);
    OrvNN_SetInputShape(gpu, i, i == 0 ? dims : pick_dims);
    OrvNN_SetInputAlign(gpu, i, align);
    OrvNN_SetInputBuffer(gpu, i, i == 0 ? in.data() : picks.data());
  }
  std::vector<float> got(size_t{2} * kIn.h * kIn.w, -7.0f);
  OrvNN_SetOutputDataType(gpu, 0, dtype::kFloat32);
  OrvNN_SetOutputShape(gpu, 0, out_dims);
  OrvNN_SetOutputAlign(gpu, 0, align);
  OrvNN_SetOutputBuffer(gpu, 0, got.data());
  ASSERT_EQ(OrvNN_Forward(gpu, nullptr), kNnOk);
  const size_t plane = size_t{kIn.h} * kIn.w;
  std::vector<float> want(got.size());
  for (size_t c = 0; c < 2; ++c)
    for (size_t i = 0; i < plane; ++i) want[c * plane + i] = in[size_t(picks[c]) * plane + i];
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Storage, WrittenLayerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
