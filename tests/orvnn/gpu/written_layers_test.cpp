// Single layers written by the model writer for the GPU, run through the engine's interface
// and compared with the same layers written for the CPU backend: the activation and layout
// layers that the GPU lowers one to one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "../cpu/cpu_net.h"
#include "gpu_fixture.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/orvnn.h"
#include "tools/model_writer/model_writer.h"

namespace orvnn::gpu::test {
namespace {

// Builds small graphs, writes them for the GPU, creates networks from the blobs and checks the
// outputs against the CPU backend or a plain loop. GpuNet owns one written network; BindInput and
// BindOutput attach float buffers, also to half networks. One ExpectSameAsCpu feeds equal random
// values to both networks; the other walks a table of cases and runs each pair of networks at the
// largest input and, where given, at a smaller one. Writing precedes creating, and binding
// precedes the forward pass. The parameterised tests run with float and with half storage; the
// refusals stop at the writer.
struct LayerCase {
  const char* what;
  uint32_t layer_id;
  // May be empty: the layer then keeps the record AddLayer gave it. OneLayer and the table runner
  // test for that before they call it.
  std::function<void(writer::Graph&, uint32_t)> set;  // parameters and owned constants
};

// Six channels, so the constants given per channel in the cases below have six values, and 210
// values in all. No two sizes are equal, which makes an exchanged axis visible.
constexpr writer::Shape kIn{.c = 6, .h = 5, .w = 7};

// The type is the storage of the network, not of the caller's buffers. The layer has to exist
// before set runs, because set finds the parameters and attaches constants by the layer's index.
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
  // The options are a copy, so the target can be overwritten whatever the caller passed. A failed
  // write returns early with net_ still null; tests therefore look at status() before they use
  // net().
  explicit GpuNet(const writer::Graph& graph, writer::WriteOptions options = {}) {
    options.target = writer::Target::kGpu;
    status_ = writer::WriteModel(graph, options, &blobs_);
    if (status_ != kNnOk) return;
    // The structure is copied into 64-bit words to give it 8-byte alignment, which a byte buffer
    // does not promise. The size is rounded up, so 13 bytes take 2 words, but the engine is still
    // told the exact byte count.
    structure_.resize((blobs_.structure.size() + 7) / 8);
    std::memcpy(structure_.data(), blobs_.structure.data(), blobs_.structure.size());
    // The work memory's size depends on the model, so it is asked of the aligned structure before
    // the network is created in that memory.
    work_.resize(OrvNN_QueryModel(structure_.data(), query::kWorkSize));
    status_ = OrvNN_CreateNet(&net_, structure_.data(), uint32_t(blobs_.structure.size()),
                              blobs_.weights.data(), uint32_t(blobs_.weights.size()), work_.data(),
                              uint32_t(work_.size()), nullptr);
  }
  ~GpuNet() {
    // Nothing was created when the write failed, so there is nothing to destroy. Otherwise a
    // failing destroy counts as a test failure, although a destructor can return no status.
    if (net_ != nullptr) {
      EXPECT_EQ(OrvNN_DestroyNet(net_), kNnOk);
    }
  }
  // The destructor destroys net_, so a copy would destroy the same network twice.
  GpuNet(const GpuNet&) = delete;
  GpuNet& operator=(const GpuNet&) = delete;
  Status status() const { return status_; }
  OrvNN_Handle net() const { return net_; }

 private:
  // The buffers passed to OrvNN_CreateNet live here as long as the network: the destructor's body
  // destroys the network first, and the members are released after it.
  writer::ModelBlobs blobs_;
  std::vector<uint64_t> structure_;
  std::vector<uint8_t> work_;
  OrvNN_Handle net_ = nullptr;
  Status status_ = kNnOk;
};

// Binds float input `i` of a network, in the layout `code`.
void BindInput(OrvNN_Handle net, uint32_t i, const uint32_t dims[5], float* in, uint32_t code) {
  // An alignment of 1 on every axis goes with tightly packed buffers: callers size them as the
  // plain product of the dimensions.
  const uint32_t align[4] = {1, 1, 1, 1};
  // The bound type is float whatever the network stores, so a half network converts on the way in,
  // and the tests need no buffers of half values.
  OrvNN_SetInputDataType(net, i, dtype::kFloat32);
  OrvNN_SetInputLayout(net, i, code);
  OrvNN_SetInputShape(net, i, dims);
  OrvNN_SetInputAlign(net, i, align);
  OrvNN_SetInputBuffer(net, i, in);
}

// Binds the float output of a network; a GPU network is also told the output's shape.
void BindOutput(OrvNN_Handle net, const uint32_t* out_dims, float* out, uint32_t code) {
  const uint32_t align[4] = {1, 1, 1, 1};
  OrvNN_SetOutputDataType(net, 0, dtype::kFloat32);
  OrvNN_SetOutputLayout(net, 0, code);
  // The CPU network is bound with null here, since its output shape is read from it only after the
  // forward pass.
  if (out_dims != nullptr) OrvNN_SetOutputShape(net, 0, out_dims);
  OrvNN_SetOutputAlign(net, 0, align);
  OrvNN_SetOutputBuffer(net, 0, out);
}

void BindIo(OrvNN_Handle net, const uint32_t dims[5], float* in, const uint32_t out_dims[5],
            float* out, uint32_t code = layout::kNchw) {
  BindInput(net, 0, dims, in, code);
  BindOutput(net, out_dims, out, code);
}

// Runs both networks on the same inputs of `shapes` (rounded to the GPU's storage) and expects
// the GPU's output to equal the CPU's within the storage's tolerance.
void ExpectSameAsCpu(testing::CpuNet& cpu, OrvNN_Handle gpu, std::vector<writer::Shape> shapes,
                     bool half, uint32_t seed) {
  // The first input decides for all of them: a depth above 1 makes the buffers five-dimensional,
  // with depth between channels and height.
  const uint32_t code = shapes[0].d > 1 ? layout::kNcdhw : layout::kNchw;
  std::vector<std::vector<float>> ins;
  for (uint32_t i = 0; i < shapes.size(); ++i) {
    const writer::Shape& s = shapes[i];
    // The depth may be left at zero in a four-dimensional shape, so it counts as at least 1 in the
    // product. Adding i to the seed gives two inputs different values.
    ins.push_back(
        RandomValues(size_t{s.b} * s.c * s.h * s.w * std::max(s.d, 1u), seed + i, -3.0f, 3.0f));
    // Rounding to half before binding gives both backends the same numbers; otherwise the GPU's
    // input conversion would count as an error of the layer.
    for (float& v : ins.back()) v = Stored(v, half);
    const uint32_t dims[5] = {s.b, s.c, s.h, s.w, s.d};
    // The networks get bare pointers into ins. They survive later push_backs, because growing the
    // outer vector moves the inner ones and a moved vector keeps its storage. For the same reason
    // ins has to live until both forward passes are done.
    for (OrvNN_Handle net : {cpu.net(), gpu}) BindInput(net, i, dims, ins.back().data(), code);
  }
  // A five-dimensional output is read as such.
  const uint32_t out_code = cpu.OutputTensor().layout == layout::kNcdhw ? layout::kNcdhw : code;
  // The output's size is not known before the CPU has run, so the buffer starts with room for
  // 65536 values, which a new case must not exceed, and is cut to the real size afterwards.
  std::vector<float> want(1 << 16, -7.0f);
  BindOutput(cpu.net(), nullptr, want.data(), out_code);
  // A failed assertion leaves only this helper; the caller goes on with its next case.
  ASSERT_EQ(OrvNN_Forward(cpu.net(), nullptr), kNnOk);
  // Read after the forward pass, because the output's dimensions follow the input that was just
  // bound. The GPU is then told this shape.
  const NetTensor& o = cpu.OutputTensor();
  const uint32_t out_dims[5] = {o.dims[kDimB], o.dims[kDimC], o.dims[kDimH], o.dims[kDimW],
                                o.dims[kDimD]};
  want.resize(size_t{out_dims[0]} * out_dims[1] * out_dims[2] * out_dims[3] *
              std::max(out_dims[4], 1u));
  // The fill makes places the GPU never writes stand out: they stay at -7 and fail the comparison
  // wherever the CPU gives another value.
  std::vector<float> got(want.size(), -7.0f);
  BindOutput(gpu, out_dims, got.data(), out_code);
  EXPECT_EQ(OrvNN_Forward(gpu, nullptr), kNnOk);
  // The CPU computed in float; its results are rounded to the storage type too, so that the final
  // rounding of a half output is not charged to the GPU.
  for (float& v : want) v = Stored(v, half);
  ExpectClose(got, want, half);
}

using Set = std::function<void(writer::Graph&, uint32_t)>;

// One layer over one or two inputs, run at its largest input and, where its shape allows it,
// after the input shrinks.
struct ShapedCase {
  const char* what;
  uint32_t layer_id;
  Set set;
  writer::Shape in, shrunk;  // shrunk.c == 0: the layer keeps its input's size
  writer::Shape second{.c = 0}, second_shrunk{.c = 0};  // a second input, where c != 0
};

// Each case builds its graph twice, as float for the CPU and in the tested storage for the GPU,
// and keeps the two networks for both runs. The second run thus also checks that a network adapts
// to a smaller input after it has worked at its largest.
void ExpectSameAsCpu(std::span<const ShapedCase> cases, bool half,
                     const writer::WriteOptions& gpu_options = {}) {
  for (const ShapedCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto graph = [&c](uint32_t type) {
      writer::Graph g;
      const uint32_t code = c.in.d > 1 ? layout::kNcdhw : layout::kNchw;
      std::vector<writer::TensorRef> inputs = {g.AddInput(c.in, type, code)};
      if (c.second.c != 0) inputs.push_back(g.AddInput(c.second, type, code));
      const uint32_t layer = g.AddLayer(c.layer_id, inputs);
      if (c.set) c.set(g, layer);
      // The output gets the layout of the inputs, so that a volume is not read as a
      // four-dimensional tensor.
      g.SetTensorLayout(g.Output(layer), code);
      g.MarkOutput(g.Output(layer));
      return g;
    };
    testing::CpuNet cpu(graph(dtype::kFloat32));
    GpuNet written(graph(half ? dtype::kFloat16 : dtype::kFloat32), gpu_options);
    // A model that cannot be written ends the whole table here, since this returns from the helper
    // that holds the loop.
    ASSERT_EQ(written.status(), kNnOk);
    // The second shape is passed on only if the case has a second input; the number of shapes must
    // match the number of inputs in the graph.
    auto shapes = [&c](writer::Shape first, writer::Shape second) {
      return c.second.c != 0 ? std::vector{first, second} : std::vector{first};
    };
    ExpectSameAsCpu(cpu, written.net(), shapes(c.in, c.second), half, 31);
    // A new seed gives the smaller run its own values, so results left from the first run do not
    // pass for new ones.
    if (c.shrunk.c != 0)
      ExpectSameAsCpu(cpu, written.net(), shapes(c.shrunk, c.second_shrunk), half, 37);
  }
}

class WrittenLayerTest : public GpuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WrittenLayerTest, GpuLayersMatchTheCpuBackend) {
  const bool half = GetParam();
  const LayerCase kCases[] = {
      {"rectifier", layer_id::kReLU, nullptr},
      {"rectifier up to 6", layer_id::kReLU6, nullptr},
      {"rectifier with slopes", layer_id::kPReLU,
       [](writer::Graph& g, uint32_t l) {
         // One slope for each of the six channels, all different, so a slope taken from the wrong
         // channel shows.
         g.Own(l, {.shape = {.w = 6}, .values = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}});
       }},
      {"sigmoid", layer_id::kSigmoid, nullptr},
      {"clamp", 0x129,
       [](writer::Graph& g, uint32_t l) {
         // The upper bounds come first and the lower bounds second, one pair a channel: the fifth
         // channel is held between 1 and 3, the last between -3 and 0. In each pair the first
         // value must not be below the second.
         g.Own(l, {.shape = {.w = 6}, .values = {1.0f, 2.0f, 0.5f, 1.5f, 3.0f, 0.0f}});
         g.Own(l, {.shape = {.w = 6}, .values = {-1.0f, -0.5f, 0.0f, -2.0f, 1.0f, -3.0f}});
       }},
      {"tanh", layer_id::kTanH, nullptr},
      {"permute", layer_id::kPermute,
       [](writer::Graph& g, uint32_t l) {
         // Exchanges height and width and leaves the channels in place: 6 x 5 x 7 becomes 6 x 7 x
         // 5.
         auto& p = g.Params<LayerPermute>(l);
         p.order[1] = 1, p.order[2] = 3, p.order[3] = 2;
       }},
      {"reshape", layer_id::kReshape,
       [](writer::Graph& g, uint32_t l) {
         // The number of values has to stay the same: 3 * 10 * 7 = 210 = 6 * 5 * 7.
         auto& r = g.Params<LayerReshape>(l);
         r.c = 3, r.h = 10, r.w = 7;
       }},
      {"transpose", layer_id::kTranspose,
       [](writer::Graph& g, uint32_t l) {
         // Channels, height and width all change place in a cycle, unlike the permute case above.
         // A cycle differs from its inverse, so reading the permutation in the wrong direction
         // would fail.
         const uint32_t perm[5] = {0, 3, 1, 2, 0};
         std::memcpy(g.Params<LayerTranspose>(l).perm, perm, sizeof perm);
       }},
      {"channel shuffle", 0x3a,
       [](writer::Graph& g, uint32_t l) { g.Params<LayerChannelShuffle>(l).group = 2; }},
      {"tile", 0x134,
       [](writer::Graph& g, uint32_t l) {
         // Repeats channels and rows but not columns, so 6 x 5 x 7 grows to 12 x 10 x 7.
         auto& t = g.Params<LayerTile>(l);
         t.repeat_b = 1, t.repeat_c = 2, t.repeat_h = 2, t.repeat_w = 1;
       }},
      {"mean over the channels", 0xe8,
       [](writer::Graph& g, uint32_t l) {
         // Averages across the six channels and leaves one plane of 5 x 7.
         auto& r = g.Params<LayerReduction>(l);
         r.operation = 0, r.reduce[kDimC] = 1;
       }},
      {"sum of each plane", 0xe8,
       [](writer::Graph& g, uint32_t l) {
         // Reduces both axes of a plane at once: 35 values become one sum for each of the six
         // channels.
         auto& r = g.Params<LayerReduction>(l);
         r.operation = 1, r.reduce[kDimH] = r.reduce[kDimW] = 1;
       }},
      {"instance normalisation", 0xce,
       [](writer::Graph& g, uint32_t l) {
         auto& n = g.Params<LayerInstanceNorm>(l);
         n.epsilon = 1e-3f, n.affine = 4, n.act_type = fused_act::kReLU;
         // The scale is owned first and the offset second; the order of the Own calls is what
         // tells the two constants apart.
         g.Own(l, {.shape = {.w = 6}, .values = {1.5f, -0.5f, 2.0f, 0.75f, 1.0f, 0.25f}});
         g.Own(l, {.shape = {.w = 6}, .values = {0.1f, 0.2f, -0.3f, 0.4f, 0.0f, -1.0f}});
       }},
      {"instance normalisation without scale and offset", 0xce,
       [](writer::Graph& g, uint32_t l) {
         auto& n = g.Params<LayerInstanceNorm>(l);
         n.epsilon = 1e-3f, n.act_type = fused_act::kReLU6;
       }},
      {"instance normalisation with slopes only", 0xce,
       [](writer::Graph& g, uint32_t l) {
         // Here the only owned constant holds the slopes of the activation. With affine left
         // unset, the first constant must not be taken for a scale.
         auto& n = g.Params<LayerInstanceNorm>(l);
         n.epsilon = 1e-3f, n.act_type = fused_act::kPReLU;
         g.Own(l, {.shape = {.w = 6}, .values = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}});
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
    // Just the GPU network changes its storage; the reference stays in float for both parameters.
    GpuNet written(OneLayer(c, half ? dtype::kFloat16 : dtype::kFloat32));
    ASSERT_EQ(written.status(), kNnOk);
    // These layers run at one size only; the tables further down add the smaller second run.
    ExpectSameAsCpu(cpu, written.net(), {kIn}, half, 23);
  }
}

// Depth to space and space to depth share this record. With block 2, an input of 8 x 3 x 5 becomes
// 2 x 6 x 10 in depth to space: four channels fill one 2 x 2 block. The mode chooses how those
// channels are ordered.
void SetRearrange(writer::Graph& g, uint32_t l, uint32_t block, uint32_t mode) {
  g.Params<LayerBlockRearrange>(l).block = block;
  g.Params<LayerBlockRearrange>(l).mode = mode;
}

// Pooling, resampling, the per-channel scale, softmax along each axis, the matrix layers and the
// shuffling concatenation, each at its largest input and after the input shrinks (where the
// layer's shape allows it).
TEST_P(WrittenLayerTest, PoolingAndResamplingMatchTheCpuBackend) {
  const bool half = GetParam();
  constexpr uint32_t kShuffleChannelConcatId = 0xf2;
  // Returns a setter that holds its arguments by value, because the setter is called long after
  // this lambda has returned. Method 0 is the maximum and 1 the average; one pad serves all four
  // sides.
  auto pooling = [](uint32_t method, uint32_t k, uint32_t stride, uint32_t pad) -> Set {
    return [=](writer::Graph& g, uint32_t l) {
      auto& p = g.Params<LayerPooling>(l);
      p.method = method;
      p.kernel_h = p.kernel_w = k;
      p.stride_h = p.stride_w = stride;
      p.pad = {.top = pad, .left = pad, .bottom = pad, .right = pad};
    };
  };
  // A global pool takes its window from the input, so no kernel is set, and the same layer fits
  // both the large and the small input.
  auto global = [](uint32_t method) -> Set {
    return [=](writer::Graph& g, uint32_t l) {
      g.Params<LayerPooling>(l).global = 1;
      g.Params<LayerPooling>(l).method = method;
    };
  };
  auto nearest = [](uint32_t align) -> Set {
    return [=](writer::Graph& g, uint32_t l) {
      auto& p = g.Params<LayerResizeNearestNeighbor>(l);
      p.ratio_mode = align;
      // The output size is fixed in the layer, so the smaller input is stretched further: rows go
      // from 5 to 11 in the first run and from 3 to 11 in the second. Neither ratio is a whole
      // number.
      p.out_h = 11, p.out_w = 13;
    };
  };
  auto softmax = [](uint32_t axis) -> Set {
    return [=](writer::Graph& g, uint32_t l) { g.Params<LayerSoftmax>(l).axis = axis; };
  };
  const ShapedCase kCases[] = {
      {"average 2 x 2, stride 2",
       layer_id::kPooling,
       pooling(1, 2, 2, 0),
       {.c = 5, .h = 8, .w = 10},
       {.c = 5, .h = 6, .w = 4}},
      {"maximum 3 x 3, stride 2, pads 1",
       layer_id::kPooling,
       pooling(0, 3, 2, 1),
       {.c = 3, .h = 9, .w = 11},
       {.c = 3, .h = 7, .w = 5}},
      {"average 3 x 3, stride 1, pads 1",
       layer_id::kPooling,
       pooling(1, 3, 1, 1),
       {.c = 3, .h = 7, .w = 9},
       {.c = 3, .h = 5, .w = 6}},
      {"global average",
       layer_id::kPooling,
       global(1),
       {.c = 6, .h = 7, .w = 9},
       {.c = 6, .h = 3, .w = 5}},
      {"global maximum",
       layer_id::kPooling,
       global(0),
       {.c = 6, .h = 33, .w = 35},
       {.c = 6, .h = 3, .w = 5}},
      {"maximum of each row",
       layer_id::kPooling,
       [](writer::Graph& g, uint32_t l) {
         // The window is as wide as the row and leaves one value a row. The smaller input
         // therefore loses rows only and keeps its width of 9.
         auto& p = g.Params<LayerPooling>(l);
         p.kernel_w = 9;
       },
       {.c = 3, .h = 5, .w = 9},
       {.c = 3, .h = 2, .w = 9}},
      {"global 3-D average",
       0x252,
       [](writer::Graph& g, uint32_t l) {
         // The second run shrinks depth as well as height and width, so the divisor of the average
         // drops from 3 * 5 * 6 = 90 to 2 * 2 * 3 = 12.
         auto& p = g.Params<LayerOp65>(l);
         p.global = 1, p.method = 1;
         p.stride_d = p.stride_h = p.stride_w = 1;
       },
       {.c = 3, .h = 5, .w = 6, .d = 3},
       {.c = 3, .h = 2, .w = 3, .d = 2}},
      {"up-sampling by 2",
       layer_id::kUpSample,
       nullptr,
       {.c = 3, .h = 4, .w = 5},
       {.c = 3, .h = 3, .w = 2}},
      {"nearest resize",
       layer_id::kResizeNearestNeighbor,
       nearest(0),
       {.c = 3, .h = 5, .w = 6},
       {.c = 3, .h = 3, .w = 4}},
      {"nearest resize, corners aligned",
       layer_id::kResizeNearestNeighbor,
       nearest(1),
       {.c = 3, .h = 5, .w = 6},
       {.c = 3, .h = 3, .w = 4}},
      {"depth to space, block 2",
       layer_id::kDepth2Space,
       [](writer::Graph& g, uint32_t l) { SetRearrange(g, l, 2, 0); },
       {.c = 8, .h = 3, .w = 5},
       {.c = 8, .h = 2, .w = 2}},
      {"depth to space, block 2, channels first",
       layer_id::kDepth2Space,
       [](writer::Graph& g, uint32_t l) { SetRearrange(g, l, 2, 1); },
       {.c = 8, .h = 3, .w = 5},
       {.c = 8, .h = 2, .w = 2}},
      {"shuffling concatenation",
       kShuffleChannelConcatId,
       nullptr,
       {.c = 3, .h = 5, .w = 7},
       {.c = 3, .h = 2, .w = 3},
       {.c = 3, .h = 5, .w = 7},
       {.c = 3, .h = 2, .w = 3}},
      {"scale, rectified",
       layer_id::kScale,
       [](writer::Graph& g, uint32_t l) {
         g.Params<LayerScale>(l).act_type = fused_act::kReLU;
         // Factors first, offsets second, one for each of the three channels. The negative factor
         // sends positive inputs below zero, where the rectifier has to cut them.
         g.Own(l, {.shape = {.w = 3}, .values = {1.5f, -0.5f, 2.0f}});
         g.Own(l, {.shape = {.w = 3}, .values = {0.1f, 0.2f, -0.3f}});
       },
       {.c = 3, .h = 5, .w = 7},
       {.c = 3, .h = 2, .w = 3}},
      {"hard swish",
       layer_id::kHardSwish,
       nullptr,
       {.c = 3, .h = 5, .w = 7},
       {.c = 3, .h = 2, .w = 3}},
      {"softmax along the height",
       layer_id::kSoftmax,
       softmax(2),
       {.c = 3, .h = 9, .w = 7},
       {.c = 3, .h = 4, .w = 3}},
      {"softmax along the width",
       layer_id::kSoftmax,
       softmax(3),
       {.c = 3, .h = 5, .w = 13},
       {.c = 3, .h = 2, .w = 6}},
      {"softmax along long rows",
       layer_id::kSoftmax,
       softmax(3),
       {.c = 2, .h = 3, .w = 101},
       {.c = 2, .h = 2, .w = 40}},
      {"inner product of every value, rectified",
       layer_id::kInnerProduct,
       [](writer::Graph& g, uint32_t l) {
         // Each of the 6 outputs weighs all 3 * 4 * 5 = 60 inputs, hence 360 weights. The weights
         // fix the number of inputs, so this case has no smaller run.
         auto& p = g.Params<LayerInnerProduct>(l);
         p.out_c = 6, p.out_h = p.out_w = 1, p.bias_term = 1, p.act_type = fused_act::kReLU;
         g.Own(l, {.shape = {.b = 6, .c = 60}, .values = RandomValues(360, 51, -0.3f, 0.3f)});
         g.Own(l, {.shape = {.w = 6}, .values = RandomValues(6, 52)});
       },
       {.c = 3, .h = 4, .w = 5},
       {.c = 0}},
      {"inner product of rows, up to 6",
       layer_id::kInnerProduct,
       [](writer::Graph& g, uint32_t l) {
         // Each row is multiplied on its own: 13 values give 7 outputs through 7 * 13 = 91
         // weights. The number of rows is free and goes from 3 to 2, while the width has to stay
         // 13.
         auto& p = g.Params<LayerInnerProduct>(l);
         p.row_width = 13, p.out_n = 7, p.bias_term = 1, p.act_type = fused_act::kReLU6;
         g.Own(l, {.shape = {.b = 7, .c = 13}, .values = RandomValues(91, 53, -0.5f, 0.5f)});
         g.Own(l, {.shape = {.w = 7}, .values = RandomValues(7, 54)});
       },
       {.c = 1, .h = 3, .w = 13},
       {.c = 1, .h = 2, .w = 13}},
      {"matrix product with a constant first operand",
       layer_id::kMatMul,
       [](writer::Graph& g, uint32_t l) {
         // The constant is the left operand: 4 x 5 times the input's 5 x 3 gives 4 x 3 in each of
         // the 2 * 3 matrices, and n is the constant's row count. Only the input's columns may
         // shrink, as its 5 rows must match the constant.
         auto& p = g.Params<LayerMatMul>(l);
         p.order = 1, p.n = 4, p.act_type = fused_act::kReLU6;
         g.Own(l, {.shape = {.b = 2, .c = 3, .h = 4, .w = 5}, .values = RandomValues(120, 55)});
       },
       {.b = 2, .c = 3, .h = 5, .w = 3},
       {.b = 2, .c = 3, .h = 5, .w = 2}},
      {"matrix product with a constant second operand",
       layer_id::kMatMul,
       [](writer::Graph& g, uint32_t l) {
         // The constant is the right operand: 9 x 6 times 6 x 3 gives 9 x 3, and n is the
         // constant's column count. Here the input's rows are free and its 6 columns are not.
         auto& p = g.Params<LayerMatMul>(l);
         p.order = 2, p.n = 3;
         g.Own(l, {.shape = {.b = 2, .h = 6, .w = 3}, .values = RandomValues(36, 56)});
       },
       {.b = 2, .h = 9, .w = 6},
       {.b = 2, .h = 4, .w = 6}},
      {"matrix product of two inputs",
       layer_id::kMatMul,
       [](writer::Graph& g, uint32_t l) { g.Params<LayerMatMul>(l).act_type = fused_act::kReLU; },
       {.c = 2, .h = 3, .w = 5},
       {.c = 2, .h = 2, .w = 4},
       {.c = 2, .h = 5, .w = 6},
       {.c = 2, .h = 4, .w = 3}},
  };
  // In the last case both operands are inputs and shrink together, so their common size stays
  // equal: 3 x 5 times 5 x 6, then 2 x 4 times 4 x 3.
  ExpectSameAsCpu(kCases, half);
}

// The convolutions beyond the direct kernels: Winograd's form (asked for, in float networks
// between layers of 64 channels or more), weights given as a second input, a
// depthwise kernel that covers its whole padded input, and five-dimensional convolutions.
TEST_P(WrittenLayerTest, ConvolutionsMatchTheCpuBackend) {
  const bool half = GetParam();
  // Makes a setter for one convolution with stride and dilation 1, equal pads on all sides, a bias
  // and a rectifier. The last argument decides whether the layer owns its weights or gets them
  // from the case's second input.
  auto conv = [](uint32_t in_c, uint32_t out_c, uint32_t kh, uint32_t kw, uint32_t pad,
                 uint32_t groups, bool owned_weights) -> Set {
    return [=](writer::Graph& g, uint32_t l) {
      auto& p = g.Params<LayerConvolution>(l);
      p.i32Group = groups, p.i32NumOutput = out_c;
      p.i32KernelH = kh, p.i32KernelW = kw;
      p.i32StrideH = p.i32StrideW = p.i32DilationH = p.i32DilationW = 1;
      SetPads(p, {pad, pad, pad, pad});
      p.i32BiasTerm = 1, p.i32ActType = fused_act::kReLU;
      // Each output channel sees only the inputs of its group. With 4 inputs, 6 outputs and 2
      // groups that is 2, so the weights given as an input hold 6 * 2 = 12 planes of 3 x 3, as the
      // table's shape says.
      const uint32_t cg = in_c / groups;
      if (owned_weights) {
        // The range shrinks with the root of the number of weights behind one output, which keeps
        // outputs of similar size for all kernels: 64 channels at 3 x 3 give 1.5 / 24 = 0.0625.
        // Larger outputs would raise the rounding error.
        const float range = 1.5f / std::sqrt(float(cg * kh * kw));
        g.Own(l, {.shape = {.b = out_c, .c = cg, .h = kh, .w = kw},
                  .values = RandomValues(size_t{out_c} * cg * kh * kw, 61, -range, range)});
      }
      // The bias follows the weights when the layer owns both, and is the only constant when the
      // weights come as an input.
      g.Own(l, {.shape = {.w = out_c}, .values = RandomValues(out_c, 62)});
    };
  };
  // The volume form for 3 input and 5 output channels, with one kernel size, stride and pad for
  // the three axes; the cases that use it need 3 channels.
  auto conv3d = [](uint32_t k, uint32_t stride, uint32_t pad) -> Set {
    return [=](writer::Graph& g, uint32_t l) {
      auto& p = g.Params<LayerOp57>(l);
      p.group = 1, p.num_output = 5;
      p.kernel_d = p.kernel_h = p.kernel_w = k;
      p.stride_d = p.stride_h = p.stride_w = stride;
      p.dilation_d = p.dilation_h = p.dilation_w = 1;
      p.pad_before_d = p.pad_before_h = p.pad_before_w = pad;
      p.pad_after_d = p.pad_after_h = p.pad_after_w = pad;
      p.bias_term = 1, p.act_type = fused_act::kReLU;
      // Same idea as above for 3 channels and a cube: k 3 gives 1 / sqrt(81) = 1 / 9.
      const float range = 1.0f / std::sqrt(float(3 * k * k * k));
      // 5 outputs times 3 inputs make the 15 cubes of k * k * k weights.
      g.Own(l, {.shape = {.b = 5, .c = 3, .h = k, .w = k, .d = k},
                .values = RandomValues(size_t{15} * k * k * k, 63, -range, range)});
      g.Own(l, {.shape = {.w = 5}, .values = RandomValues(5, 64)});
    };
  };
  const ShapedCase kCases[] = {
      {"weights as an input, 3 x 3, pads 1",
       layer_id::kConvolution,
       conv(4, 6, 3, 3, 1, 1, false),
       {.c = 4, .h = 7, .w = 9},
       {.c = 4, .h = 4, .w = 5},
       {.b = 24, .h = 3, .w = 3},
       {.b = 24, .h = 3, .w = 3}},
      {"weights as an input, 1 x 1",
       layer_id::kConvolution,
       conv(6, 7, 1, 1, 0, 1, false),
       {.c = 6, .h = 5, .w = 6},
       {.c = 6, .h = 3, .w = 2},
       {.b = 42},
       {.b = 42}},
      {"weights as an input, two groups",
       layer_id::kConvolution,
       conv(4, 6, 3, 3, 1, 2, false),
       {.c = 4, .h = 6, .w = 7},
       {.c = 0},
       {.b = 12, .h = 3, .w = 3}},
      {"depthwise over the whole padded input",
       layer_id::kConvolution,
       conv(4, 4, 5, 7, 1, 4, true),
       {.c = 4, .h = 3, .w = 5},
       {.c = 0}},
      {"depthwise over the whole input",
       layer_id::kConvolution,
       conv(4, 4, 3, 5, 0, 4, true),
       {.c = 4, .h = 3, .w = 5},
       {.c = 0}},
      {"3-D, 3 x 3 x 3, pads 1",
       0x1ba,
       conv3d(3, 1, 1),
       {.c = 3, .h = 5, .w = 6, .d = 4},
       {.c = 3, .h = 3, .w = 4, .d = 3}},
      {"3-D, 1 x 1 x 1, stride 2",
       0x1ba,
       conv3d(1, 2, 0),
       {.c = 3, .h = 5, .w = 6, .d = 4},
       {.c = 3, .h = 3, .w = 4, .d = 2}},
  };
  // In the depthwise cases of this table the kernel is as large as the padded input: 3 x 5 with
  // pads 1 is 5 x 7, so one value a channel remains.
  ExpectSameAsCpu(kCases, half);
  // Asked for, Winograd's form runs the float layers; the half ones keep the direct kernel.
  const ShapedCase kWinogradCases[] = {
      {"3 x 3 between 64 channels, pads 1",
       layer_id::kConvolution,
       conv(64, 64, 3, 3, 1, 1, true),
       {.c = 64, .h = 9, .w = 11},
       {.c = 64, .h = 5, .w = 6}},
      {"3 x 3 between 64 and 68 channels, no pads",
       layer_id::kConvolution,
       conv(64, 68, 3, 3, 0, 1, true),
       {.c = 64, .h = 7, .w = 10},
       {.c = 64, .h = 4, .w = 3}},
  };
  ExpectSameAsCpu(kWinogradCases, half, {.gpu_winograd = true});
  // The same layers with default options, so both ways of running them are held to the same CPU
  // results.
  ExpectSameAsCpu(kWinogradCases, half);
}

// Space to depth, then depth to space in the same order, at block sizes 2 and 3: the input
// comes back exactly (the CPU backend has no space to depth to compare with).
TEST_P(WrittenLayerTest, SpaceToDepthAndBackRestoresTheInput) {
  const bool half = GetParam();
  constexpr uint32_t kSpace2DepthId = 0xc0;
  for (uint32_t block : {2u, 3u}) {
    for (uint32_t mode : {0u, 1u}) {
      SCOPED_TRACE("block " + std::to_string(block) + ", mode " + std::to_string(mode));
      // Height and width are multiples of the block, as space to depth needs: block 3 gives 3 x 6
      // x 9, which becomes 27 x 2 x 3 and then returns to its first shape.
      const writer::Shape shape{.c = 3, .h = 2 * block, .w = 3 * block};
      writer::Graph g;
      const uint32_t down =
          g.AddLayer(kSpace2DepthId, {g.AddInput(shape, half ? dtype::kFloat16 : dtype::kFloat32)});
      SetRearrange(g, down, block, mode);
      const uint32_t up = g.AddLayer(layer_id::kDepth2Space, {g.Output(down)});
      // Block and mode must equal those of the first layer; with another mode the channels would
      // be put back in a different order.
      SetRearrange(g, up, block, mode);
      g.MarkOutput(g.Output(up));
      GpuNet written(g);
      ASSERT_EQ(written.status(), kNnOk);
      std::vector<float> in = RandomValues(size_t{shape.c} * shape.h * shape.w, 43);
      // The values are brought to the storage type first, because the exact comparison below would
      // otherwise fail on the input's own rounding.
      for (float& v : in) v = Stored(v, half);
      std::vector<float> got(in.size(), -7.0f);
      const uint32_t dims[5] = {1, shape.c, shape.h, shape.w, 1};
      BindIo(written.net(), dims, in.data(), dims, got.data());
      ASSERT_EQ(OrvNN_Forward(written.net(), nullptr), kNnOk);
      // Both layers only move values, so no tolerance is needed.
      EXPECT_EQ(got, in);
    }
  }
}

// 3-D up-sampling by 2 repeats every sample in depth, height and width (the CPU backend has no
// such operator), also after the input shrinks.
TEST_P(WrittenLayerTest, UpSamplingIn3DRepeatsEachSample) {
  const bool half = GetParam();
  constexpr uint32_t kUpSample3DId = 0x1b8;
  constexpr writer::Shape kLargest{.c = 2, .h = 3, .w = 5, .d = 3};
  writer::Graph g;
  const writer::TensorRef x =
      g.AddInput(kLargest, half ? dtype::kFloat16 : dtype::kFloat32, layout::kNcdhw);
  const uint32_t l = g.AddLayer(kUpSample3DId, {x});
  auto& p = g.Params<LayerOp56>(l);
  p.factor_d = p.factor_h = p.factor_w = 2;
  g.SetTensorLayout(g.Output(l), layout::kNcdhw);
  g.MarkOutput(g.Output(l));
  GpuNet written(g);
  ASSERT_EQ(written.status(), kNnOk);
  OrvNN_Handle gpu = written.net();
  // One network serves both shapes. The first is the size it was written for, and the second is
  // smaller on all three axes that are repeated.
  for (const writer::Shape s : {kLargest, writer::Shape{.c = 2, .h = 2, .w = 3, .d = 2}}) {
    std::vector<float> in = RandomValues(size_t{s.c} * s.d * s.h * s.w, 47);
    for (float& v : in) v = Stored(v, half);
    const uint32_t dims[5] = {1, s.c, s.h, s.w, s.d};
    const uint32_t out_dims[5] = {1, s.c, 2 * s.h, 2 * s.w, 2 * s.d};
    // Doubling three axes makes eight copies of each sample.
    std::vector<float> want(in.size() * 8), got(want.size(), -7.0f);
    // Depth lies inside the channel, so the order is channel, depth, row, column. Integer halving
    // finds the source: output z 3, y 2, i 5 reads sample 1, 1, 2.
    for (uint32_t c = 0; c < s.c; ++c)
      for (uint32_t z = 0; z < 2 * s.d; ++z)
        for (uint32_t y = 0; y < 2 * s.h; ++y)
          for (uint32_t i = 0; i < 2 * s.w; ++i)
            want[((size_t{c} * 2 * s.d + z) * 2 * s.h + y) * 2 * s.w + i] =
                in[((size_t{c} * s.d + z / 2) * s.h + y / 2) * s.w + i / 2];
    BindIo(gpu, dims, in.data(), out_dims, got.data(), layout::kNcdhw);
    ASSERT_EQ(OrvNN_Forward(gpu, nullptr), kNnOk);
    EXPECT_EQ(got, want);
  }
}

// The processor's swap of channels and depth on a four-dimensional tensor: its channels as a
// 2 x 3 grid of whole planes, plane i 3 + j moving to plane j 2 + i (the CPU backend sends a
// layer with a five-dimensional output to its five-dimensional transpose, which moves no plane
// here, so a plain loop is the reference).
TEST_P(WrittenLayerTest, TransposedBlocksOfChannelsMoveWholePlanes) {
  const bool half = GetParam();
  constexpr writer::Shape kShape{.c = 6, .h = 5, .w = 7};
  constexpr uint32_t kA = 2, kB = 3, kPlane = kShape.h * kShape.w;
  writer::Graph g;
  const uint32_t l = g.AddLayer(layer_id::kTranspose,
                                {g.AddInput(kShape, half ? dtype::kFloat16 : dtype::kFloat32)});
  auto& t = g.Params<LayerTranspose>(l);
  // The block splits the 6 channels into 2 x 3 and repeats the plane's own sizes; the permutation
  // then exchanges those first two axes and leaves height and width alone. The product of the
  // block, 2 * 3 * 5 * 7, must equal the input's 210 values.
  const uint32_t perm[5] = {0, 2, 1, 3, 4}, block[4] = {kA, kB, kShape.h, kShape.w};
  std::memcpy(t.perm, perm, sizeof perm);
  std::memcpy(t.block, block, sizeof block);
  g.SetTensorLayout(g.Output(l), layout::kNcdhw);
  g.MarkOutput(g.Output(l));
  GpuNet written(g);
  ASSERT_EQ(written.status(), kNnOk);
  std::vector<float> in = RandomValues(size_t{kShape.c} * kPlane, 59);
  for (float& v : in) v = Stored(v, half);
  std::vector<float> got(in.size(), -7.0f), want(in.size());
  // Input plane 1 (i 0, j 1) goes to place 2, and plane 4 (i 1, j 1) to place 3. Read in output
  // order, the planes are 0, 3, 1, 4, 2, 5.
  for (uint32_t i = 0; i < kA; ++i)
    for (uint32_t j = 0; j < kB; ++j)
      std::copy_n(in.begin() + (i * kB + j) * kPlane, kPlane, want.begin() + (j * kA + i) * kPlane);
  const uint32_t dims[5] = {1, kShape.c, kShape.h, kShape.w, 1};
  // The output is one channel with a depth of 6. In this layout the planes still follow one
  // another, so the flat arrays can be compared directly.
  const uint32_t out_dims[5] = {1, 1, kShape.h, kShape.w, kShape.c};
  BindInput(written.net(), 0, dims, in.data(), layout::kNchw);
  BindOutput(written.net(), out_dims, got.data(), layout::kNcdhw);
  ASSERT_EQ(OrvNN_Forward(written.net(), nullptr), kNnOk);
  EXPECT_EQ(got, want);
}

// Forms the GPU kernels do not have are refused when the model is written, not at run time.
TEST(WrittenLayerRefusals, FormsWithoutAGpuKernelGiveNotSupported) {
  struct Case {
    const char* what;
    uint32_t layer_id;
    Set set;
  };
  const Case kCases[] = {
      {"max pooling 4 x 4, stride 4", layer_id::kPooling,
       [](writer::Graph& g, uint32_t l) {
         auto& p = g.Params<LayerPooling>(l);
         p.kernel_h = p.kernel_w = p.stride_h = p.stride_w = 4;
       }},
      {"average pooling over pads it does not count", layer_id::kPooling,
       [](writer::Graph& g, uint32_t l) {
         auto& p = g.Params<LayerPooling>(l);
         p.method = 1, p.convention = 2, p.exclude_pad = 1;
         p.kernel_h = p.kernel_w = 3, p.stride_h = p.stride_w = 1;
         p.pad = {1, 1, 1, 1};
       }},
      {"arg-max along the width", 0x341,
       [](writer::Graph& g, uint32_t l) { g.Params<LayerArgMax>(l).axis_code = 3; }},
      {"scale of every element", layer_id::kScale,
       [](writer::Graph& g, uint32_t l) {
         // A factor and an offset for each of the 210 values, in place of one a channel. Factors
         // of 1 and offsets of 0 do not help: the form is refused, whatever the values.
         g.Own(l, {.shape = {.c = 6, .h = 5, .w = 7}, .values = std::vector<float>(210, 1.0f)});
         g.Own(l, {.shape = {.c = 6, .h = 5, .w = 7}, .values = std::vector<float>(210, 0.0f)});
       }},
      {"up-sampling by 3", layer_id::kUpSample,
       [](writer::Graph& g, uint32_t l) { g.Params<LayerUpSample>(l).factor = 3; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    writer::Graph g;
    const uint32_t layer = g.AddLayer(c.layer_id, {g.AddInput(kIn)});
    c.set(g, layer);
    g.MarkOutput(g.Output(layer));
    writer::WriteOptions options;
    options.target = writer::Target::kGpu;
    writer::ModelBlobs blobs;
    // The status has to come from the writer itself, so no network is created from the blobs.
    EXPECT_EQ(writer::WriteModel(g, options, &blobs), kNnNotSupported);
  }
}

// Prior boxes of a 4 x 3 feature map for a 40 x 30 image: the GPU reads the record's sizes as
// vectors the writer adds.
TEST_P(WrittenLayerTest, PriorBoxesMatchTheCpuBackend) {
  const bool half = GetParam();
  // Two inputs of different size: the first gives the grid of cells, the second the image that the
  // boxes are measured against.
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
    // For each of the 2 minimum sizes there is one box of that size, one from the matching maximum
    // size, and one each for the ratios 2 and 0.5; ratio 1 adds none. That makes 8 a cell and 96
    // for the 12 cells.
    p.priors_per_location = 2 * (1 + 1 + 2);
    p.clip = 1;
    g.MarkOutput(g.Output(l));
    return g;
  };
  testing::CpuNet cpu(graph(dtype::kFloat32));
  GpuNet written(graph(half ? dtype::kFloat16 : dtype::kFloat32));
  ASSERT_EQ(written.status(), kNnOk);
  OrvNN_Handle gpu = written.net();
  // Prior boxes depend on the sizes of the inputs and not on their contents, so constant values
  // will do.
  std::vector<float> feature(2 * 3 * 4, 0.5f), image(3 * 30 * 40, 0.25f);
  const uint32_t feature_dims[5] = {1, 2, 3, 4, 1}, image_dims[5] = {1, 3, 30, 40, 1};
  const uint32_t align[4] = {1, 1, 1, 1};
  // The shape can be read before the forward pass here, because the network runs only at the size
  // it was written for.
  const NetTensor& o = cpu.OutputTensor();
  const uint32_t out_dims[5] = {o.dims[kDimB], o.dims[kDimC], o.dims[kDimH], o.dims[kDimW], 1};
  std::vector<float> want(size_t{out_dims[1]} * out_dims[2] * out_dims[3]), got(want.size(), -7.0f);
  // Both networks are bound in the same way and differ only in the output buffer, so the CPU fills
  // want and the GPU fills got.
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
  // The indices have the same storage type as the data, and small whole numbers such as 3 and 1
  // are exact in half too.
  const writer::TensorRef indices = g.AddInput({.c = 2}, type);
  const uint32_t l = g.AddLayer(0x371, {x, indices});
  g.Params<LayerAxisValue>(l).axis = 1;
  g.MarkOutput(g.Output(l));
  GpuNet written(g);
  ASSERT_EQ(written.status(), kNnOk);
  OrvNN_Handle gpu = written.net();
  std::vector<float> in = RandomValues(size_t{kIn.c} * kIn.h * kIn.w, 29);
  for (float& v : in) v = Stored(v, half);
  // The order is descending on purpose for the check: a result with the channels sorted, or with
  // simply the first two, would not match.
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
  // A plane has 35 values, so output channel 0 copies the 35 values from 3 * 35 = 105 on, and
  // channel 1 those from 35 on.
  for (size_t c = 0; c < 2; ++c)
    for (size_t i = 0; i < plane; ++i) want[c * plane + i] = in[size_t(picks[c]) * plane + i];
  EXPECT_EQ(got, want);
}

// The parameter is the half flag: each TEST_P above runs once as Float and once as Half. The
// refusal test is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Storage, WrittenLayerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
