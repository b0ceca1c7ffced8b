// Rows of the engine's memory-bound layer operators on a large float tensor (16 x 512 x 512),
// one thread: the element-wise sum of two inputs, the rectifier, and the operators that move
// values (permute, transpose, flatten, reshape), each run through its operator's table slot. Each
// row also reports its time over that of copying the output's bytes once, measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "bench.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/op_descs.h"
#include "tools/model_writer/model_writer.h"

namespace dl::bench {
namespace {

using namespace orvnn;

constexpr uint32_t kC = 16, kSide = 512;
constexpr uint32_t kNormalizeNNId = 0x248, kMaxSelectId = 0x1cf, kMaxSelectNormId = 0x19b;
// 16 * 512 * 512 = 4194304 values, or 16 MiB as floats; every buffer in these rows has this size.
constexpr size_t kValues = size_t{kC} * kSide * kSide;

using Clock = std::chrono::steady_clock;

// Mean time of `calls` calls, after one untimed call that touches the memory and warms the caches.
// `calls` must be above zero, as it is the divisor.
template <class F>
double SecondsPerCall(F&& f, int calls) {
  f();
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

// The static local is computed on the first call only, so all rows of one process are divided by
// the same copy time.
double CopySeconds() {
  static const double seconds = [] {
    std::vector<float> a(kValues, 1.0f), b(kValues);
    return SecondsPerCall([&] { std::memcpy(b.data(), a.data(), kValues * sizeof(float)); }, 20);
  }();
  return seconds;
}

// A network of one layer over `inputs` inputs, created and run once so its tensors are bound.
class OneLayerNet {
 public:
  // Each failure returns early and leaves layer_ at 0, which ready() reports. `configure` runs
  // after the layer is added and before WriteModel, since parameters set later would not reach the
  // written model.
  OneLayerNet(uint32_t raw_id, uint32_t inputs,
              const std::function<void(writer::Graph&, uint32_t)>& configure = {}) {
    CpuBackendInstall();
    writer::Graph g;
    std::vector<writer::TensorRef> refs;
    for (uint32_t i = 0; i < inputs; ++i)
      refs.push_back(g.AddInput({.c = kC, .h = kSide, .w = kSide}));
    const uint32_t layer = g.AddLayer(raw_id, refs);
    if (configure) configure(g, layer);
    g.MarkOutput(g.Output(layer));
    writer::ModelBlobs blobs;
    if (writer::WriteModel(g, {}, &blobs) != kNnOk) return;
    // Held in 64-bit words so that the structure starts on an 8-byte boundary. The size rounds up,
    // so 13 bytes take (13 + 7) / 8 = 2 words, while the creation call below still gets the exact
    // byte count.
    structure_.assign((blobs.structure.size() + 7) / 8, 0);
    std::memcpy(structure_.data(), blobs.structure.data(), blobs.structure.size());
    weights_ = blobs.weights;
    work_.assign(OrvNN_QueryModel(structure_.data(), query::kWorkSize) + 16, 0);
    // The net is given pointers into structure_, weights_ and work_, so these must not be resized
    // while it exists.
    if (OrvNN_CreateNet(&net_, structure_.data(), static_cast<uint32_t>(blobs.structure.size()),
                        weights_.data(), static_cast<uint32_t>(weights_.size()), work_.data(),
                        static_cast<uint32_t>(work_.size()), nullptr) != kNnOk)
      return;
    // One buffer for each input and a last one for the output. The net is bound to their
    // addresses, so data_ must keep its shape from here on, and an output may not exceed kValues
    // floats.
    data_.assign(inputs + 1, std::vector<float>(kValues, 0.5f));
    const uint32_t dims[5] = {1, kC, kSide, kSide, 1};
    for (uint32_t i = 0; i < inputs; ++i) {
      OrvNN_SetInputShape(net_, i, dims);
      OrvNN_SetInputBuffer(net_, i, data_[i].data());
    }
    OrvNN_SetOutputBuffer(net_, 0, data_[inputs].data());
    if (OrvNN_Forward(net_, nullptr) != kNnOk) return;
    // Finds the measured layer's index in the created net by going back from the output layer: its
    // first input tensor names the layer that produced it.
    layer_ = TensorAt(net_, LayerInputTensor(net_, NetGetOutputLayer(net_, 0), 0))->producer;
  }
  // The body runs before the members are destroyed, so the net goes while its buffers still exist.
  // The handle is null if creation was not reached.
  ~OneLayerNet() {
    if (net_ != nullptr) (void)OrvNN_DestroyNet(net_);
  }
  // Index 0 doubles as the mark of a failed setup, so the measured layer must have a nonzero
  // index.
  bool ready() const { return layer_ != 0; }
  // Calls the operator's slot directly instead of OrvNN_Forward, so the time holds this layer
  // alone. Call it only when ready() is true, because it uses net_ and layer_ unchecked.
  Status Run(const OpEnvDesc& desc) {
    return desc.run(net_, LayerAt(net_, layer_)->op_env, layer_);
  }

 private:
  std::vector<uint64_t> structure_;
  std::vector<uint8_t> weights_, work_;
  std::vector<std::vector<float>> data_;
  OrvNN_Handle net_ = nullptr;
  uint32_t layer_ = 0;
};

// `raw_id` and `desc` must belong to the same operator: the network is built from the first, and
// its layer is then run through the second with no check that they match.
void Measure(benchmark::State& state, uint32_t raw_id, uint32_t inputs, const OpEnvDesc& desc,
             const std::function<void(writer::Graph&, uint32_t)>& configure = {}) {
  OneLayerNet n(raw_id, inputs, configure);
  if (!n.ready()) {
    state.SkipWithError("network not created");
    return;
  }
  // The loop is timed by hand because the counter needs the time per run inside this function.
  const auto start = Clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(n.Run(desc));
    ++runs;
  }
  // A loop that made no runs divides by 1 instead of 0.
  const double per_run = std::chrono::duration<double>(Clock::now() - start).count() /
                         static_cast<double>(runs > 0 ? runs : 1);
  // CopySeconds is called only after per_run is fixed, so its copying does not count towards the
  // operator. A run of 8 ms against a copy of 4 ms reports 2.
  state.counters["x_copy"] = per_run / CopySeconds();
}

// No `configure` is passed, so the row relies on the layer's initial parameters meaning a sum.
void BM_EltwiseSum(benchmark::State& state) {
  Measure(state, layer_id::kEltwise, 2, Eltwise_OpEnv);
}
void BM_Relu(benchmark::State& state) { Measure(state, layer_id::kReLU, 1, ReLU_OpEnv); }
// Channels last: every value moves to another plane.
void BM_Permute(benchmark::State& state) {
  // The output's axes are taken from input axes 0, 2, 3 and 1, which turns 1 x 16 x 512 x 512 into
  // 1 x 512 x 512 x 16.
  Measure(state, layer_id::kPermute, 1, Permute_OpEnv, [](writer::Graph& g, uint32_t l) {
    auto& p = g.Params<LayerPermute>(l);
    p.order_count = 4;
    p.order[0] = 0, p.order[1] = 2, p.order[2] = 3, p.order[3] = 1;
  });
}
// The same reordering as BM_Permute through another operator, so the two rows can be compared.
// This record's perm takes five entries and has no count to set.
void BM_Transpose(benchmark::State& state) {
  Measure(state, layer_id::kTranspose, 1, Transpose_OpEnv, [](writer::Graph& g, uint32_t l) {
    const uint32_t perm[5] = {0, 2, 3, 1, 0};
    std::copy(perm, perm + 5, g.Params<LayerTranspose>(l).perm);
  });
}
// The L2 norm across channels at every position.
void BM_NormalizeNN(benchmark::State& state) {
  Measure(state, kNormalizeNNId, 1, NormalizeNN_OpEnv);
}
void BM_MaxSelect(benchmark::State& state) { Measure(state, kMaxSelectId, 1, MaxSelect_OpEnv); }
void BM_MaxSelectNorm(benchmark::State& state) {
  Measure(state, kMaxSelectNormId, 1, MaxSelectNorm_OpEnv);
}
// Axis 1 is the channel axis of the bound shape {1, 16, 512, 512, 1}, giving 512 * 512 separate
// groups of 16 values.
void BM_SoftmaxChannels(benchmark::State& state) {
  Measure(state, layer_id::kSoftmax, 1, Softmax_OpEnv,
          [](writer::Graph& g, uint32_t l) { g.Params<LayerSoftmax>(l).axis = 1; });
}
void BM_Flatten(benchmark::State& state) { Measure(state, layer_id::kFlatten, 1, Flatten_OpEnv); }
// The new shape has to keep the number of values: 32 * 256 * 512 = 4194304, the same as 16 * 512 *
// 512.
void BM_ReshapeChannelLast(benchmark::State& state) {
  Measure(state, layer_id::kReshape, 1, Reshape_OpEnv, [](writer::Graph& g, uint32_t l) {
    auto& p = g.Params<LayerReshape>(l);
    p.c = kC * 2, p.h = kSide / 2, p.w = kSide, p.order = 4;
  });
}

}  // namespace

// The sizes in the row names are plain text, so a change to kC or kSide has to be repeated in
// them.
BENCHMARK(BM_EltwiseSum)->Name("orvnn: element-wise sum, 16x512x512 float")->Apply(AsRow);
BENCHMARK(BM_Relu)->Name("orvnn: rectifier, 16x512x512 float")->Apply(AsRow);
BENCHMARK(BM_Permute)->Name("orvnn: permute to channels last, 16x512x512 float")->Apply(AsRow);
BENCHMARK(BM_Transpose)->Name("orvnn: transpose to channels last, 16x512x512 float")->Apply(AsRow);
BENCHMARK(BM_NormalizeNN)
    ->Name("orvnn: L2 normalisation across channels, 16x512x512 float")
    ->Apply(AsRow);
BENCHMARK(BM_MaxSelect)->Name("orvnn: max select across channels, 16x512x512 float")->Apply(AsRow);
BENCHMARK(BM_MaxSelectNorm)
    ->Name("orvnn: max select and normalise across channels, 16x512x512 float")
    ->Apply(AsRow);
BENCHMARK(BM_SoftmaxChannels)
    ->Name("orvnn: softmax across channels, 16x512x512 float")
    ->Apply(AsRow);
BENCHMARK(BM_Flatten)->Name("orvnn: flatten, 16x512x512 float")->Apply(AsRow);
BENCHMARK(BM_ReshapeChannelLast)
    ->Name("orvnn: reshape in channel-last order, 16x512x512 float")
    ->Apply(AsRow);

}  // namespace dl::bench
