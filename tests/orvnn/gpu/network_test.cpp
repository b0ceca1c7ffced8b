// A network assembled as the model writer lays out GPU blobs (operator records, planned blocks,
// constants in device layout), run through the GPU backend: input, a padded 3 x 3 convolution,
// softmax over the channels, output; then again after its input shrinks.
#include <cmath>

#include "net_records.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/gpu/gpu_backend.h"
#include "orvnn/gpu/gpu_device.h"
#include "orvnn/gpu/ops/conv_op.h"
#include "orvnn/gpu/ops/io_ops.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"

namespace orvnn::gpu::test {
namespace {

// Neither extent is a multiple of 4, so the padded rows and columns, 16 and 12, differ from the
// real ones.
constexpr uint32_t kW = 13, kH = 9, kCin = 3, kCout = 2;

// Builds the complete model in the arena; the tests then drive it through the backend's function
// table, as a caller would.
class NetworkTest : public GpuTest {
 protected:
  NetworkTest() {
    GpuBackendInstall();
    NetArena* net = arena_.net();
    NnModelHeader& h = net->header;
    h.backend_type = backend_type::kGpu;
    ArenaList_Init(net, &h.input_layers, 1);
    ArenaList_Init(net, &h.middle_layers, 2);
    ArenaList_Init(net, &h.output_layers, 1);
    ArenaList_Init(net, &h.tensors, 3);
    // Constants: weights (a row of 9 taps per input channel, a plane per output channel),
    // then the bias 128 bytes on.
    weights_ = RandomValues(size_t(kCout) * kCin * 9, 71);
    bias_ = RandomValues(kCout, 72);
    blob_.assign(kWeightsBlobBytes, 0);
    // Constants are addressed by offsets from weights_base, which is set below to lie
    // kWeightsBaseBias bytes before the blob. Offset kFirst therefore falls at blob index kFirst -
    // kWeightsBaseBias, and both copies subtract the same bias.
    std::memcpy(&blob_[kFirst - kWeightsBaseBias], weights_.data(), weights_.size() * 4);
    std::memcpy(&blob_[kFirst + kBiasAt - kWeightsBaseBias], bias_.data(), bias_.size() * 4);
    h.weights_base = blob_.data() - kWeightsBaseBias;
    h.weights_size = kWeightsBlobBytes;

    const uint32_t t_in = Activation({1, kCin, kH, kW}, 1);
    const uint32_t t_conv = Activation({1, kCout, kH, kW}, 2);
    const uint32_t t_soft = Activation({1, kCout, kH, kW}, 3);
    const uint32_t w = arena_.Tensor({kCout, kCin, 3, 3}, 1);
    const uint32_t b = arena_.Tensor({kCout, 1, 1, 1}, 1);
    // For these constants the slot holds an offset into the weights, whereas for the activations
    // above it is a memory slot number.
    At<NetTensor>(net, w)->slot = kFirst;
    At<NetTensor>(net, b)->slot = kFirst + kBiasAt;

    input_ = Layer(layer_id::kInput, {}, {t_in}, {}, kOclInputRawId);
    conv_ = Layer(layer_id::kConvolution, {t_in}, {t_conv}, {w, b}, kOclConvRawId);
    const uint32_t soft =
        Layer(layer_id::kSoftmax, {t_conv}, {t_soft}, {}, OclSoftmaxOpEnv::kRawId);
    output_ = Layer(layer_id::kOutput, {t_soft}, {}, {}, kOclOutputRawId);
    LayerConvolution& l = *At<LayerConvolution>(net, conv_);
    l.i32Group = 1;
    l.i32NumOutput = kCout;
    l.i32KernelH = l.i32KernelW = 3;
    l.i32StrideH = l.i32StrideW = l.i32DilationH = l.i32DilationW = 1;
    // One row or column of padding on each side of a 3 x 3 kernel with stride 1 keeps the extents,
    // so the convolution's output is again 13 x 9.
    SetPads(l, {1, 1, 1, 1});
    At<LayerSoftmax>(net, soft)->axis = 1;
    // These fields tie the convolution to its padded copy of the input: block is the index of the
    // planned block that holds it, the last of the three below.
    OclConvOpEnv& c = *At<OclConvOpEnv>(net, LayerAt(net, conv_)->op_env);
    c.padding_flag = 1;
    c.block = 2;
    // Close to the largest float, so the bound does not change the sums in this test.
    c.bound = 3.4e38f;
    // Batch, depth and channels are fixed here, while width and height stay zero, as they depend
    // on the input's size.
    NetTensor padded{};
    padded.dims[kDimB] = padded.dims[kDimD] = 1;
    padded.dims[kDimC] = kCin;
    StoreTensor(c.padded, padded);

    ArenaList_Append(net, &h.input_layers, 0, input_);
    // The convolution is entry 0 because the softmax at entry 1 reads its output.
    ArenaList_Append(net, &h.middle_layers, 0, conv_);
    ArenaList_Append(net, &h.middle_layers, 1, soft);
    ArenaList_Append(net, &h.output_layers, 0, output_);
    // The current count serves as the index, so each tensor goes to the end. The weights and bias
    // are not listed; the convolution owns them.
    for (uint32_t t : {t_in, t_conv, t_soft}) ArenaList_Append(net, &h.tensors, h.tensors.count, t);
    // Blocks: 0 the input and the softmax (their lifetimes do not overlap), 1 the convolution,
    // 2 the padded input.
    PlanBlocks(arena_, {{AlignUp(kW, 4), AlignUp(kH, 4), 4, 20},
                        {AlignUp(kW, 4), AlignUp(kH, 4), 4, 20},
                        {AlignUp(kW + 2, 4), AlignUp(kH + 2, 4), 4, 20}});
    // PlanBlocks fills in the blocks alone, so the class word and the slots are added here. The
    // blocks are sized for 13 x 9, and the smaller second input fits in them too.
    GpuMemEnv& env = *At<GpuMemEnv>(net, h.mem_env);
    env.type_word = RawTypeWord(kGpuMemEnvRawId);
    GpuMemEnv e = env;
    ArenaList_Init(net, &e.slots, 3);
    // Slots 1 and 3, the input and the softmax, share block 0, and slot 2 has block 1. By the time
    // the softmax writes block 0, the convolution has finished reading the input from it.
    for (uint32_t s = 0; s < 3; ++s) {
      const uint32_t slot = NetArenaAlloc(net, sizeof(GpuMemSlot));
      *At<GpuMemSlot>(net, slot) = {s == 1 ? 1u : 0u, 0};
      ArenaList_Append(net, &e.slots, s, slot);
    }
    *At<GpuMemEnv>(net, h.mem_env) = e;
  }

  // An activation on memory slot `slot`, padded to 4 x 4.
  uint32_t Activation(std::initializer_list<uint32_t> dims, uint32_t slot) {
    const uint32_t t = arena_.Tensor(dims);
    NetTensor* tensor = At<NetTensor>(arena_.net(), t);
    tensor->slot = slot;
    // A width of 13 becomes 16 and a height of 9 becomes 12, matching the planned blocks.
    tensor->factors[0] = AlignUp(tensor->dims[kDimW], 4);
    tensor->factors[1] = AlignUp(tensor->dims[kDimH], 4);
    tensor->dims[kDimD] = 1;
    return t;
  }
  // Creates a layer with its tensor lists and attaches a zeroed operator record of the given
  // class.
  uint32_t Layer(uint32_t layer_type, const std::vector<uint32_t>& in,
                 const std::vector<uint32_t>& out, const std::vector<uint32_t>& owned,
                 uint32_t op_class) {
    NetArena* net = arena_.net();
    const uint32_t layer = arena_.Layer(layer_type, in, 0);
    NetLayer* l = LayerAt(net, layer);
    IoPair o{}, w{};
    if (!out.empty()) {
      IoPair_Init(net, &o, static_cast<uint32_t>(out.size()));
      for (uint32_t i = 0; i < out.size(); ++i) IoPairSet(net, o, i, out[i]);
    }
    if (!owned.empty()) {
      IoPair_Init(net, &w, static_cast<uint32_t>(owned.size()));
      for (uint32_t i = 0; i < owned.size(); ++i) IoPairSet(net, w, i, owned[i]);
    }
    // The layer is looked up again after the lists have been allocated, and both lists wait in
    // locals until then. No write goes through a pointer obtained before an allocation in the
    // arena.
    l = LayerAt(net, layer);
    l->outputs = o;
    l->owned = w;
    // The size comes from the registered class, so op_class has to be known by then. The class
    // word goes into the first word after the record is cleared, or the clearing would erase it.
    const uint32_t bytes = FindObjectType(op_class)->ObjectSize();
    const uint32_t op = NetArenaAlloc(net, bytes);
    std::memset(At<uint8_t>(net, op), 0, bytes);
    *At<uint32_t>(net, op) = RawTypeWord(op_class);
    LayerAt(net, layer)->op_env = op;
    return layer;
  }

  // Convolution with zero padding, then softmax over the channels.
  std::vector<float> Expected(const std::vector<float>& in, uint32_t w, uint32_t h) {
    std::vector<double> conv(size_t(w) * h * kCout);
    for (uint32_t o = 0; o < kCout; ++o)
      for (int y = 0; y < int(h); ++y)
        for (int x = 0; x < int(w); ++x) {
          double acc = bias_[o];
          for (uint32_t i = 0; i < kCin; ++i)
            for (int ky = 0; ky < 3; ++ky)
              for (int kx = 0; kx < 3; ++kx) {
                // The kernel is centred on the output element. Taps that fall outside the input
                // are skipped, which equals padding with zeros: the corner at (0, 0) uses 4 of the
                // 9 taps.
                const int sy = y + ky - 1, sx = x + kx - 1;
                if (sy < 0 || sx < 0 || sy >= int(h) || sx >= int(w)) continue;
                acc +=
                    double(weights_[(o * kCin + i) * 9 + ky * 3 + kx]) * in[(i * h + sy) * w + sx];
              }
          conv[(o * h + y) * w + x] = acc;
        }
    std::vector<float> out(conv.size());
    // Here p is a position within a plane, and the outputs at one position are normalised
    // together, so they add up to 1.
    for (size_t p = 0; p < size_t(w) * h; ++p) {
      double sum = 0;
      for (uint32_t o = 0; o < kCout; ++o) sum += std::exp(conv[o * w * h + p]);
      for (uint32_t o = 0; o < kCout; ++o)
        out[o * w * h + p] = float(std::exp(conv[o * w * h + p]) / sum);
    }
    return out;
  }

  // Describes the caller's buffers to the backend as dense floats, with an alignment of 1 on every
  // axis. The vectors are passed as raw pointers, so they have to stay alive and keep their size
  // until forward returns.
  void BindCaller(uint32_t w, uint32_t h, std::vector<float>& in, std::vector<float>& out) {
    NetArena* net = arena_.net();
    const uint32_t dims_in[5] = {1, kCin, h, w, 1};
    const uint32_t dims_out[5] = {1, kCout, h, w, 1};
    const uint32_t align[4] = {1, 1, 1, 1};
    const BackendInterface& b = GpuBackendInterface();
    b.set_input_shape(net, 0, dims_in);
    b.set_input_align(net, 0, align);
    b.set_input_data_type(net, 0, dtype::kFloat32);
    b.set_input_buffer(net, 0, in.data());
    b.set_output_shape(net, 0, dims_out);
    b.set_output_align(net, 0, align);
    b.set_output_data_type(net, 0, dtype::kFloat32);
    b.set_output_buffer(net, 0, out.data());
  }

  static constexpr uint32_t kFirst = kFirstConstantOffset;
  static constexpr uint32_t kBiasAt = 256;  // after the weights' 216 bytes, on a 128 multiple
  static constexpr uint32_t kWeightsBlobBytes = 1024;
  testing::TestArena arena_{1 << 17};
  std::vector<uint8_t> blob_;
  std::vector<float> weights_, bias_;
  uint32_t input_ = 0, conv_ = 0, output_ = 0;
};

// Initialises once and runs twice, at 13 x 9 and then at 9 x 7, so the second forward has to adapt
// to the new shape without another init.
TEST_F(NetworkTest, RunsThroughTheBackendAlsoAfterItsInputShrinks) {
  NetArena* net = arena_.net();
  const BackendInterface& b = GpuBackendInterface();
  NetArena* handle = net;
  // Other users of the runtime may exist already, so the counts are compared with this value and
  // not with fixed numbers.
  const uint32_t users = OclRuntimeUsers();
  ASSERT_EQ(b.init(&handle, net, 0, blob_.data(), kWeightsBlobBytes, nullptr, 0, nullptr), kNnOk);
  EXPECT_EQ(OclRuntimeUsers(), users + 1);
  for (auto [w, h] : {std::pair{kW, kH}, std::pair{kW - 4, kH - 2}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    // The seed depends on the width, so the second pass has different data and stale results of
    // the first would not match.
    std::vector<float> in = RandomValues(size_t(w) * h * kCin, 73 + w), out(size_t(w) * h * kCout);
    BindCaller(w, h, in, out);
    ASSERT_EQ(b.forward(net, nullptr), kNnOk);
    ExpectClose(out, Expected(in, w, h), false);
  }
  EXPECT_EQ(b.uninit(net), kNnOk);
  EXPECT_EQ(OclRuntimeUsers(), users);
}

// Creation over work memory of the backend's own (16-byte aligned, given back by the
// teardown), and the input layer's stored quantisation read through the table.
TEST_F(NetworkTest, CreatesOverItsOwnWorkMemoryAndReportsTheInputsQuantisation) {
  NetArena* net = arena_.net();
  const BackendInterface& b = GpuBackendInterface();
  // The size and the input's quantisation are written before create, which allocates the work
  // memory and whose network is queried right after.
  net->header.work_size = 40;
  At<LayerInput>(net, input_)->input_scale = 0.25f;
  At<LayerInput>(net, input_)->input_zero_point = 7;
  NetArena* handle = net;
  ASSERT_NE(b.create, nullptr);
  ASSERT_EQ(b.create(&handle, net, 0, blob_.data(), kWeightsBlobBytes, nullptr), kNnOk);
  EXPECT_EQ(handle, net);
  ASSERT_NE(net->header.flags & header_flags::kOwnWorkMemory, 0u);
  // Like the weights' base, the stored pointer is biased; adding the bias gives the real start,
  // and that is the address that must be aligned.
  const uint8_t* work = net->header.work_base + kWorkBaseBias;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(work) % 16, 0u);
  EXPECT_EQ(b.get_input_scale(net, 0), 0.25f);
  EXPECT_EQ(b.get_input_zero_point(net, 0), 7u);
  // The network has one input, so index 1 is out of range and yields the neutral values: scale 1
  // and zero point 0.
  EXPECT_EQ(b.get_input_scale(net, 1), 1.0f);
  EXPECT_EQ(b.get_input_zero_point(net, 1), 0u);
  std::vector<float> in = RandomValues(size_t(kW) * kH * kCin, 74), out(size_t(kW) * kH * kCout);
  BindCaller(kW, kH, in, out);
  // A full run shows that a network made by create computes the same result as one made by init.
  ASSERT_EQ(b.forward(net, nullptr), kNnOk);
  ExpectClose(out, Expected(in, kW, kH), false);
  EXPECT_EQ(b.uninit(net), kNnOk);
  // Teardown clears the pointer as well as the flag that marks the memory as the backend's own.
  EXPECT_EQ(net->header.work_base, nullptr);
  EXPECT_EQ(net->header.flags & header_flags::kOwnWorkMemory, 0u);
}

}  // namespace
}  // namespace orvnn::gpu::test
