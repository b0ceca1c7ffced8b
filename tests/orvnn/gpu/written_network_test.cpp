// Networks written by the model writer for the GPU, run through the engine's interface and
// checked against plain double-precision loops: every layer type of the built-in segmentation
// networks, in float and half storage, at the largest input and after it shrinks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "../cpu/cpu_net.h"
#include "gpu_fixture.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/gpu/gpu_backend.h"
#include "orvnn/gpu/ocl_runtime.h"
#include "tools/model_writer/model_writer.h"

namespace orvnn::gpu::test {
namespace {

using Planes = std::vector<double>;  // C x H x W

// A C x H x W block with the channel outermost and x innermost. The reference functions index `v`
// directly with the same formula, so the order must stay as it is.
struct Tensor {
  uint32_t c, h, w;
  Planes v;
  // Signed y and x match the callers' int arithmetic. There is no bounds check, so callers skip or
  // clamp first. With h = 2 and w = 3, at(1, 1, 2) reads (1 * 2 + 1) * 3 + 2 = 11.
  double at(uint32_t ch, int y, int x) const { return v[(size_t(ch) * h + y) * w + x]; }
};

// ---- the reference, layer by layer ------------------------------------------------------

struct ConvSpec {
  // `groups` has to divide both `in` and `out`; `pad` is added on all four sides.
  uint32_t in, out, kernel, stride, pad, groups;
  bool relu;
};

// Direct convolution with zero padding. `w` is ordered output, input within the group, kernel row,
// kernel column, the order of the shape that Network gives the writer, so one vector serves both.
Tensor Conv(const Tensor& x, const ConvSpec& s, const std::vector<float>& w,
            const std::vector<float>& b) {
  // The division drops a partial last step: 24 rows with kernel 3, stride 2 and pad 1 give 23 / 2
  // + 1 = 12. The arithmetic is unsigned, so the padded input must be at least as large as the
  // kernel.
  Tensor y{s.out,
           (x.h + 2 * s.pad - s.kernel) / s.stride + 1,
           (x.w + 2 * s.pad - s.kernel) / s.stride + 1,
           {}};
  y.v.assign(size_t(y.c) * y.h * y.w, 0);
  // Input and output channels per group. A depthwise layer has one of each, so output o reads just
  // input o.
  const uint32_t cig = s.in / s.groups, cog = s.out / s.groups, k = s.kernel;
  for (uint32_t o = 0; o < y.c; ++o)
    for (uint32_t yy = 0; yy < y.h; ++yy)
      for (uint32_t xx = 0; xx < y.w; ++xx) {
        double acc = b[o];
        for (uint32_t i = 0; i < cig; ++i)
          for (uint32_t ky = 0; ky < k; ++ky)
            for (uint32_t kx = 0; kx < k; ++kx) {
              // Converted to int before the subtraction: the first tap of the first row lies at 0
              // - 1 = -1 with pad 1, which would wrap around in unsigned arithmetic.
              const int sy = int(yy * s.stride + ky) - int(s.pad);
              const int sx = int(xx * s.stride + kx) - int(s.pad);
              // Taps in the padding add nothing, which equals padding with zeros.
              if (sy < 0 || sx < 0 || sy >= int(x.h) || sx >= int(x.w)) continue;
              // o / cog * cig is the first input channel of the group that output o belongs to.
              // With 4 inputs, 6 outputs and 2 groups, output 4 gives 4 / 3 * 2 = 2 and so reads
              // channels 2 and 3.
              acc += double(w[((size_t(o) * cig + i) * k + ky) * k + kx]) *
                     x.at(o / cog * cig + i, sy, sx);
            }
        y.v[(size_t(o) * y.h + yy) * y.w + xx] = s.relu ? std::max(acc, 0.0) : acc;
      }
  return y;
}

// Both operands must have the same shape, since the loop runs over the size of `a`. The rectifier
// applies to the sum, not to the operands.
Tensor Add(const Tensor& a, const Tensor& b, bool relu) {
  Tensor y = a;
  for (size_t i = 0; i < y.v.size(); ++i)
    y.v[i] = relu ? std::max(a.v[i] + b.v[i], 0.0) : a.v[i] + b.v[i];
  return y;
}

// Joins along the channels. Appending the values is enough because the channel is the outermost
// dimension; height and width have to be equal.
Tensor Join(const Tensor& a, const Tensor& b) {
  Tensor y = a;
  y.c += b.c;
  y.v.insert(y.v.end(), b.v.begin(), b.v.end());
  return y;
}

// Bilinear with corners aligned: output x samples the input at x (W - 1) / (f W - 1).
Tensor Upsample(const Tensor& x, uint32_t f) {
  Tensor y{x.c, x.h * f, x.w * f, {}};
  y.v.resize(size_t(y.c) * y.h * y.w);
  // Maps output index o of m to a position among n inputs. An output of size 1 would divide by
  // zero and takes position 0 instead. For 3 inputs and 6 outputs, output 5 lands on 5 * 2 / 5 =
  // 2, the last input.
  auto source = [](uint32_t o, uint32_t n, uint32_t m) {
    return m < 2 ? 0.0 : double(o) * (n - 1) / (m - 1);
  };
  for (uint32_t c = 0; c < y.c; ++c)
    for (uint32_t yy = 0; yy < y.h; ++yy)
      for (uint32_t xx = 0; xx < y.w; ++xx) {
        const double sy = source(yy, x.h, y.h), sx = source(xx, x.w, y.w);
        const int y0 = int(sy), x0 = int(sx);
        // The last output lies exactly on the last input row or column, where the next neighbour
        // is outside. The clamp keeps the read in range, and that neighbour's weight is 0 there
        // anyway.
        const int y1 = std::min(y0 + 1, int(x.h) - 1), x1 = std::min(x0 + 1, int(x.w) - 1);
        const double fy = sy - y0, fx = sx - x0;
        y.v[(size_t(c) * y.h + yy) * y.w + xx] =
            (1 - fy) * ((1 - fx) * x.at(c, y0, x0) + fx * x.at(c, y0, x1)) +
            fy * ((1 - fx) * x.at(c, y1, x0) + fx * x.at(c, y1, x1));
      }
  return y;
}

// Normalises over the channels at each pixel, as axis 1 does in the network.
Tensor Softmax(const Tensor& x) {
  Tensor y = x;
  const size_t plane = size_t(x.h) * x.w;
  for (size_t p = 0; p < plane; ++p) {
    // The pixel's maximum is subtracted before exp, so the exponents are at most 0 and the largest
    // term is 1. Nothing can overflow, the sum is at least 1, and the ratios do not change.
    double m = -1e300, sum = 0;
    for (uint32_t c = 0; c < x.c; ++c) m = std::max(m, x.v[c * plane + p]);
    for (uint32_t c = 0; c < x.c; ++c) sum += std::exp(x.v[c * plane + p] - m);
    for (uint32_t c = 0; c < x.c; ++c) y.v[c * plane + p] = std::exp(x.v[c * plane + p] - m) / sum;
  }
  return y;
}

// ---- the network ------------------------------------------------------------------------

// The built-in networks' pieces in small: a fixed 1 x 1 scaling, stride-2 3 x 3 convolutions, a
// depthwise-separable residual block, a stride-2 depthwise layer with symmetric pads, bilinear
// up-sampling joined with the encoder's output, a 1 x 1 mix, up-sampling by 4 and the softmax.
constexpr ConvSpec kScale{3, 3, 1, 1, 0, 1, false};
// Halves the size: 24 x 32 becomes 12 x 16. The other two stride-2 layers go on to 6 x 8 and 3 x
// 4.
constexpr ConvSpec kDown1{3, 8, 3, 2, 1, 1, true};
constexpr ConvSpec kDepthwise{8, 8, 3, 1, 1, 8, true};
// No rectifier here: it follows the residual sum, so the branch may bring in negative values.
constexpr ConvSpec kPoint{8, 8, 1, 1, 0, 1, false};
constexpr ConvSpec kDown2{8, 12, 3, 2, 1, 1, true};
constexpr ConvSpec kDepthwiseDown{12, 12, 3, 2, 1, 12, true};
// The 24 inputs are two joined tensors of 12 channels, so this count has to follow the outputs of
// kDown2 and kDepthwiseDown.
constexpr ConvSpec kMix{24, 4, 1, 1, 0, 1, false};
// The position in this table is the index used for Weights, for the conv helper in Network and for
// p.w and p.b in Reference. Moving an entry means changing all of them.
constexpr ConvSpec kConvs[] = {kScale, kDown1, kDepthwise, kPoint, kDown2, kDepthwiseDown, kMix};

// Entry i belongs to kConvs[i].
struct Weights {
  std::vector<float> w[std::size(kConvs)], b[std::size(kConvs)];
};

Weights MakeWeights() {
  Weights p;
  for (uint32_t i = 0; i < std::size(kConvs); ++i) {
    const ConvSpec& s = kConvs[i];
    // The range shrinks with the root of the number of taps per output, so sums stay of similar
    // size whichever layer they come from: 9 taps of a depthwise layer give 0.5, the 72 taps of
    // kDown2 about 0.18.
    const float range = 1.5f / std::sqrt(float(s.in / s.groups * s.kernel * s.kernel));
    p.w[i] =
        RandomValues(size_t(s.out) * s.in / s.groups * s.kernel * s.kernel, 100 + i, -range, range);
    p.b[i] = RandomValues(s.out, 200 + i, -0.2f, 0.2f);
  }
  return p;
}

// Computes what Network builds with `resize` true, so the two must change together. Height and
// width have to be multiples of 8: 24 gives 12, 6 and 3, and 3 doubled matches the 6 it is joined
// with, while 28 gives 14, 7 and 4, and 8 does not match 7.
Tensor Reference(const Tensor& x, const Weights& p) {
  const Tensor scaled = Conv(x, kScale, p.w[0], p.b[0]);
  const Tensor d1 = Conv(scaled, kDown1, p.w[1], p.b[1]);
  const Tensor block =
      Add(d1, Conv(Conv(d1, kDepthwise, p.w[2], p.b[2]), kPoint, p.w[3], p.b[3]), true);
  const Tensor d2 = Conv(block, kDown2, p.w[4], p.b[4]);
  const Tensor deep = Conv(d2, kDepthwiseDown, p.w[5], p.b[5]);
  const Tensor joined = Join(Upsample(deep, 2), d2);
  return Softmax(Upsample(Conv(joined, kMix, p.w[6], p.b[6]), 4));
}

// With `resize` false the deepest output is joined with its 3 x 3 average (the CPU backend has
// no bilinear resize) and the network ends at an eighth of the input size; the residual sum
// takes a third operand, its branch starts with a hard swish and a per-channel scale follows
// the second stride-2 convolution.
writer::Graph Network(const Weights& p, uint32_t h, uint32_t w, uint32_t type, bool resize = true) {
  writer::Graph g;
  // The plan is made for this shape, so `h` and `w` must be the largest that a test will run.
  // `type` is the storage type, not the type of the caller's buffers, which the tests set to
  // float.
  const writer::TensorRef x = g.AddInput({.c = 3, .h = h, .w = w}, type);
  // Appends convolution i of kConvs with its weights and bias and returns its output, so calls can
  // be nested in the order data flows.
  auto conv = [&](writer::TensorRef in, uint32_t i) {
    const ConvSpec& s = kConvs[i];
    const uint32_t layer = g.AddLayer(layer_id::kConvolution, {in});
    auto& c = g.Params<LayerConvolution>(layer);
    c.i32Group = s.groups;
    c.i32NumOutput = s.out;
    c.i32KernelH = c.i32KernelW = s.kernel;
    c.i32StrideH = c.i32StrideW = s.stride;
    c.i32DilationH = c.i32DilationW = 1;
    SetPads(c, {s.pad, s.pad, s.pad, s.pad});
    c.i32BiasTerm = 1;
    c.i32ActType = s.relu ? 1 : 0;
    g.Own(layer, {.shape = {.b = s.out, .c = s.in / s.groups, .h = s.kernel, .w = s.kernel},
                  .values = p.w[i]});
    g.Own(layer, {.shape = {.w = s.out}, .values = p.b[i]});
    return g.Output(layer);
  };
  // The ratio is input size over output size, 0.5 for a factor of 2. Working with a ratio and zero
  // output sizes lets the result follow an input that shrinks. Aligned corners match the
  // reference's Upsample.
  auto upsample = [&](writer::TensorRef in, uint32_t f) {
    const uint32_t layer = g.AddLayer(layer_id::kResizeBilinear, {in});
    auto& r = g.Params<LayerResizeBilinear>(layer);
    r.align_corners = 1;
    r.out_h = r.out_w = 0;
    r.ratio_h = r.ratio_w = 1.0f / float(f);
    return g.Output(layer);
  };
  // The CPU variant also runs the pooling, scale and hard swish layers of the built-in models.
  auto single = [&](uint32_t id, writer::TensorRef in) { return g.AddLayer(id, {in}); };
  const writer::TensorRef d1 = conv(conv(x, 0), 1);
  // The conditional evaluates one side only, so the hard swish layer enters the graph just for the
  // CPU variant. The sum below still takes d1 itself as its shortcut.
  const writer::TensorRef swished = resize ? d1 : g.Output(single(layer_id::kHardSwish, d1));
  // The CPU variant sums three operands: a chained sum through an intermediate block.
  const writer::TensorRef branch = conv(conv(swished, 2), 3);
  const uint32_t add =
      resize ? g.AddLayer(layer_id::kEltwise, {d1, branch})
             : g.AddLayer(layer_id::kEltwise, std::vector<writer::TensorRef>{d1, branch, d1});
  // Operation 1 is the sum and activation 1 the rectifier, the counterpart of Add with `relu` true
  // in Reference.
  g.Params<LayerEltwise>(add).operation = 1;
  g.Params<LayerEltwise>(add).act_type = 1;
  writer::TensorRef d2 = conv(g.Output(add), 4);
  if (!resize) {
    const uint32_t scale = single(layer_id::kScale, d2);
    // One value per channel, so both blobs take their length from kDown2.out.
    g.Own(scale, {.shape = {.w = kDown2.out}, .values = RandomValues(kDown2.out, 301, 0.5f, 1.5f)});
    g.Own(scale, {.shape = {.w = kDown2.out}, .values = RandomValues(kDown2.out, 302)});
    d2 = g.Output(scale);
  }
  const writer::TensorRef deep = conv(d2, 5);
  writer::TensorRef pooled = deep;
  if (!resize) {
    const uint32_t pool = single(layer_id::kPooling, deep);
    // This `p` hides the weights parameter inside the block. The conv helper captured the outer
    // one and is not affected.
    auto& p = g.Params<LayerPooling>(pool);
    // Kernel 3, stride 1 and a pad of 1 keep the size, (4 + 2 - 3) / 1 + 1 = 4, which the join
    // with `deep` below needs.
    p.method = 1, p.kernel_h = p.kernel_w = 3, p.stride_h = p.stride_w = 1;
    p.pad = {1, 1, 1, 1};
    pooled = g.Output(pool);
  }
  // Both variants join 12 + 12 channels, the 24 that kMix expects. The up-sampling layer is added
  // while the arguments are evaluated, so it precedes the join in the graph.
  const uint32_t join =
      g.AddLayer(layer_id::kConcat, {resize ? upsample(deep, 2) : pooled, resize ? d2 : deep});
  g.Params<LayerConcat>(join).axis = 1;
  const writer::TensorRef mixed = conv(g.Output(join), 6);
  // Without the resize the result stays at an eighth of the input: 32 x 24 gives 4 x 3.
  const uint32_t soft = g.AddLayer(layer_id::kSoftmax, {resize ? upsample(mixed, 4) : mixed});
  g.Params<LayerSoftmax>(soft).axis = 1;
  g.MarkOutput(g.Output(soft));
  return g;
}

// Writes a graph for the GPU, creates the engine's net from the blobs and keeps the memory handed
// to it for as long as the net lives. Callers must check `status` before running anything.
class GpuNet {
 public:
  // `status` holds the writer's result if writing fails, else that of the creation. After a failed
  // write `net_` stays null and the destructor has nothing to destroy.
  GpuNet(const writer::Graph& graph, Status* status) {
    writer::WriteOptions options;
    options.target = writer::Target::kGpu;
    *status = writer::WriteModel(graph, options, &blobs_);
    if (*status != kNnOk) return;
    // Copied into 64-bit words so the structure starts on an 8-byte boundary. The count rounds up,
    // 13 bytes taking (13 + 7) / 8 = 2 words, while the creation call gets the exact byte size.
    structure_.assign((blobs_.structure.size() + 7) / 8, 0);
    std::memcpy(structure_.data(), blobs_.structure.data(), blobs_.structure.size());
    // The work size is read from the structure, so the structure has to be copied before this
    // query.
    work_.assign(OrvNN_QueryModel(structure_.data(), query::kWorkSize), 0);
    *status =
        OrvNN_CreateNet(&net_, structure_.data(), static_cast<uint32_t>(blobs_.structure.size()),
                        blobs_.weights.data(), static_cast<uint32_t>(blobs_.weights.size()),
                        work_.data(), static_cast<uint32_t>(work_.size()), nullptr);
  }
  // Runs before the members are released, so the net is destroyed while its structure, weights and
  // work memory still exist.
  ~GpuNet() {
    if (net_ != nullptr) {
      EXPECT_EQ(OrvNN_DestroyNet(net_), kNnOk);
    }
  }
  OrvNN_Handle net() const { return net_; }
  // Writable so that a test can overwrite the blob after creation.
  std::vector<uint8_t>& weights() { return blobs_.weights; }
  const std::vector<uint8_t>& work() const { return work_; }

  // Input 3 x ih x iw (the output's size unless given), output c_out x h x w.
  std::vector<float> Run(std::vector<float>& in, uint32_t c_out, uint32_t h, uint32_t w,
                         uint32_t ih = 0, uint32_t iw = 0) {
    // A zero `ih` makes both input sizes follow the output, whatever `iw` is.
    if (ih == 0) ih = h, iw = w;
    const uint32_t dims[5] = {1, 3, ih, iw, 1}, out_dims[5] = {1, c_out, h, w, 1};
    const uint32_t align[4] = {1, 1, 1, 1};
    // -7 is a value no softmax can produce, so an element that the engine leaves unwritten shows
    // up as a mismatch.
    std::vector<float> out(size_t(c_out) * h * w, -7.0f);
    OrvNN_SetInputDataType(net_, 0, dtype::kFloat32);
    OrvNN_SetInputShape(net_, 0, dims);
    OrvNN_SetInputAlign(net_, 0, align);
    OrvNN_SetInputBuffer(net_, 0, in.data());
    OrvNN_SetOutputDataType(net_, 0, dtype::kFloat32);
    OrvNN_SetOutputShape(net_, 0, out_dims);
    OrvNN_SetOutputAlign(net_, 0, align);
    OrvNN_SetOutputBuffer(net_, 0, out.data());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    // After a failure the caller still gets `out`.
    EXPECT_EQ(OrvNN_Forward(net_, nullptr), kNnOk);
    return out;
  }

 private:
  writer::ModelBlobs blobs_;
  std::vector<uint64_t> structure_;
  std::vector<uint8_t> work_;
  OrvNN_Handle net_ = nullptr;
};

// The parameter selects the storage: false for float, true for half.
class WrittenNetworkTest : public GpuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WrittenNetworkTest, MatchesPlainLoopsAlsoAfterTheInputShrinks) {
  const bool half = GetParam();
  const Weights p = MakeWeights();
  Status status;
  GpuNet net(Network(p, 24, 32, half ? dtype::kFloat16 : dtype::kFloat32), &status);
  ASSERT_EQ(status, kNnOk);
  // Counted after creation, so this net's own use is included; the runs below must leave the
  // number as it is.
  const uint32_t users = OclRuntimeUsers();
  // The constants went to the device once, at creation: the weights blob is no longer read.
  std::fill(net.weights().begin() + 128, net.weights().end(), uint8_t{0xFF});
  // Planned size, a smaller one, then the planned size again, so shapes change in both directions
  // on one net. At 16 x 8 the deepest tensor is 2 x 1, which also covers up-sampling from a single
  // column.
  for (auto [h, w] : {std::pair{24u, 32u}, std::pair{16u, 8u}, std::pair{24u, 32u}}) {
    SCOPED_TRACE(std::to_string(h) + " x " + std::to_string(w));
    std::vector<float> in = RandomValues(size_t(3) * h * w, 7 + h + w);
    Tensor x{3, h, w, {}};
    // The reference starts from the value as the chosen storage holds it, so rounding of the input
    // does not count as an error of the network.
    for (float v : in) x.v.push_back(Stored(v, half));
    const Tensor want = Reference(x, p);
    const std::vector<float> got = net.Run(in, 4, h, w);
    ExpectClose(got, std::vector<float>(want.v.begin(), want.v.end()), half);
  }
  EXPECT_EQ(OclRuntimeUsers(), users);
}

TEST_P(WrittenNetworkTest, MatchesTheCpuBackend) {
  const bool half = GetParam();
  const Weights p = MakeWeights();
  Status status;
  GpuNet gpu(Network(p, 32, 24, half ? dtype::kFloat16 : dtype::kFloat32, false), &status);
  ASSERT_EQ(status, kNnOk);
  // The CPU net stays in float for both parameters; half storage concerns the GPU side alone.
  testing::CpuNet cpu(Network(p, 32, 24, dtype::kFloat32, false));
  for (auto [h, w] : {std::pair{32u, 24u}, std::pair{16u, 16u}}) {
    SCOPED_TRACE(std::to_string(h) + " x " + std::to_string(w));
    std::vector<float> in = RandomValues(size_t(3) * h * w, 11 + h + w);
    // The network without resize ends at an eighth of the input, so 16 x 16 gives four planes of 2
    // x 2.
    std::vector<float> rounded(in.size()), want(size_t(4) * (h / 8) * (w / 8), -7.0f);
    for (size_t i = 0; i < in.size(); ++i) rounded[i] = Stored(in[i], half);
    const uint32_t dims[5] = {1, 3, h, w, 1};
    cpu.SetInput(dtype::kFloat32, layout::kNchw, dims, rounded.data());
    cpu.SetOutput(dtype::kFloat32, layout::kNchw, want.data());
    ASSERT_EQ(OrvNN_Forward(cpu.net(), nullptr), kNnOk);
    ExpectClose(gpu.Run(in, 4, h / 8, w / 8, h, w), want, half);
  }
}

// ---- deconvolution and the leaky rectifier -------------------------------------------------

struct DeconvSpec {
  // `pad` is cropped from the output here, not added to the input as in ConvSpec.
  uint32_t in, out, kernel, stride, pad;
};

// The transposed convolution, cropped by `pad` on every side, then the leaky rectifier.
Tensor Deconv(const Tensor& x, const DeconvSpec& s, const std::vector<float>& w,
              const std::vector<float>& b, double slope) {
  // Size before cropping: 11 rows with stride 2 and kernel 2 give 10 * 2 + 2 = 22. The input must
  // not be empty, as the subtraction is unsigned.
  const uint32_t fh = (x.h - 1) * s.stride + s.kernel, fw = (x.w - 1) * s.stride + s.kernel;
  Tensor y{s.out, fh - 2 * s.pad, fw - 2 * s.pad, {}};
  y.v.assign(size_t(y.c) * y.h * y.w, 0);
  for (uint32_t o = 0; o < y.c; ++o) {
    for (uint32_t i = 0; i < s.in; ++i)
      for (uint32_t iy = 0; iy < x.h; ++iy)
        for (uint32_t ix = 0; ix < x.w; ++ix)
          for (uint32_t ky = 0; ky < s.kernel; ++ky)
            for (uint32_t kx = 0; kx < s.kernel; ++kx) {
              // Each input value is spread over a kernel-sized patch of the output. Signed
              // positions let taps in the cropped border be recognised and skipped.
              const int oy = int(iy * s.stride + ky) - int(s.pad);
              const int ox = int(ix * s.stride + kx) - int(s.pad);
              if (oy < 0 || ox < 0 || oy >= int(y.h) || ox >= int(y.w)) continue;
              y.v[(size_t(o) * y.h + oy) * y.w + ox] +=
                  double(w[((size_t(o) * s.in + i) * s.kernel + ky) * s.kernel + kx]) *
                  x.at(i, iy, ix);
            }
    // A separate pass after all inputs are spread: where the kernel is larger than the stride,
    // several taps land on one output, and the slope must see the finished sum plus bias, not a
    // partial one.
    for (size_t p = 0; p < size_t(y.h) * y.w; ++p) {
      double& v = y.v[o * size_t(y.h) * y.w + p];
      v += b[o];
      if (v < 0) v *= slope;
    }
  }
  return y;
}

// A 2 x 2 stride-2 deconvolution (no overlap) and a 3 x 3 stride-2 one cropped by 1 on every
// side (overlapping taps), each with the leaky rectifier fused, and a rectified sum whose
// slopes differ per channel.
TEST_P(WrittenNetworkTest, DeconvolutionsAndLeakyRectifiersMatchPlainLoops) {
  const bool half = GetParam();
  // The 5 outputs of the first feed the second. 11 x 13 grows to 22 x 26 and then to 21 * 2 + 3 -
  // 2 = 43 by 25 * 2 + 3 - 2 = 51.
  constexpr DeconvSpec kUp{3, 5, 2, 2, 0}, kOverlap{5, 4, 3, 2, 1};
  const std::vector<float> w1 = RandomValues(5 * 3 * 4, 31, -0.5f, 0.5f);
  const std::vector<float> b1 = RandomValues(5, 32, -0.2f, 0.2f);
  const std::vector<float> w2 = RandomValues(4 * 5 * 9, 33, -0.4f, 0.4f);
  const std::vector<float> b2 = RandomValues(4, 34, -0.2f, 0.2f);
  // Four different slopes reveal a mix-up of channels, and the 0 makes channel 2 a plain
  // rectifier.
  const std::vector<float> slopes = {0.1f, 0.3f, 0.0f, 0.5f};
  const uint32_t type = half ? dtype::kFloat16 : dtype::kFloat32;
  writer::Graph g;
  const writer::TensorRef x = g.AddInput({.c = 3, .h = 11, .w = 13}, type);
  // The leaky rectifier takes its slopes from a third blob after weights and bias, one per output
  // channel; here one slope is repeated for all of them.
  auto deconv = [&](writer::TensorRef in, const DeconvSpec& s, const std::vector<float>& w,
                    const std::vector<float>& b, float slope) {
    const uint32_t layer = g.AddLayer(layer_id::kDeConv, {in});
    auto& d = g.Params<LayerDeConv>(layer);
    d.num_output = s.out;
    d.kernel_h = d.kernel_w = s.kernel;
    d.stride_h = d.stride_w = s.stride;
    d.dilation_h = d.dilation_w = 1;
    d.pad = {s.pad, s.pad, s.pad, s.pad};
    d.bias_term = 1;
    d.act_type = fused_act::kPReLU;
    g.Own(layer, {.shape = {.b = s.out, .c = s.in, .h = s.kernel, .w = s.kernel}, .values = w});
    g.Own(layer, {.shape = {.w = s.out}, .values = b});
    g.Own(layer, {.shape = {.w = s.out}, .values = std::vector<float>(s.out, slope)});
    return g.Output(layer);
  };
  const writer::TensorRef up = deconv(x, kUp, w1, b1, 0.1f);
  const writer::TensorRef over = deconv(up, kOverlap, w2, b2, 0.2f);
  // Both operands are the same tensor, so the sum doubles it; the reference does the same with
  // Add(want, want).
  const uint32_t add = g.AddLayer(layer_id::kEltwise, {over, over});
  g.Params<LayerEltwise>(add).operation = 1;
  g.Params<LayerEltwise>(add).act_type = fused_act::kPReLU;
  g.Own(add, {.shape = {.w = 4}, .values = slopes});
  g.MarkOutput(g.Output(add));
  Status status;
  GpuNet net(g, &status);
  ASSERT_EQ(status, kNnOk);
  for (auto [h, w] : {std::pair{11u, 13u}, std::pair{6u, 5u}}) {
    SCOPED_TRACE(std::to_string(h) + " x " + std::to_string(w));
    std::vector<float> in = RandomValues(size_t(3) * h * w, 5 + h);
    Tensor t{3, h, w, {}};
    for (float v : in) t.v.push_back(Stored(v, half));
    Tensor want = Deconv(Deconv(t, kUp, w1, b1, 0.1), kOverlap, w2, b2, 0.2);
    want = Add(want, want, false);
    const size_t plane = size_t(want.h) * want.w;
    // Dividing by the plane size turns a flat index into its channel: with 43 x 51 = 2193 values
    // per plane, index 2193 is the first of channel 1.
    for (size_t i = 0; i < want.v.size(); ++i)
      if (want.v[i] < 0) want.v[i] *= slopes[i / plane];
    // The output shape comes from the reference, so the engine has to agree with it on size as
    // well as values.
    const uint32_t dims[5] = {1, 3, h, w, 1}, out_dims[5] = {1, 4, want.h, want.w, 1};
    const uint32_t align[4] = {1, 1, 1, 1};
    std::vector<float> got(want.v.size(), -7.0f);
    OrvNN_SetInputDataType(net.net(), 0, dtype::kFloat32);
    OrvNN_SetInputShape(net.net(), 0, dims);
    OrvNN_SetInputAlign(net.net(), 0, align);
    OrvNN_SetInputBuffer(net.net(), 0, in.data());
    OrvNN_SetOutputDataType(net.net(), 0, dtype::kFloat32);
    OrvNN_SetOutputShape(net.net(), 0, out_dims);
    OrvNN_SetOutputAlign(net.net(), 0, align);
    OrvNN_SetOutputBuffer(net.net(), 0, got.data());
    ASSERT_EQ(OrvNN_Forward(net.net(), nullptr), kNnOk);
    ExpectClose(got, std::vector<float>(want.v.begin(), want.v.end()), half);
  }
}

// The crops that kernels carry (one at every border; a leading one with a trailing one), a
// grouped deconvolution cropped through its raw block, and one without overlap: the same result
// as the CPU backend, also after the input shrinks.
TEST_P(WrittenNetworkTest, DeconvolutionsMatchTheCpuBackendAlsoAfterTheInputShrinks) {
  const bool half = GetParam();
  struct Layer {
    uint32_t in, out, kernel, stride, groups;
    Paddings pad;
  };
  // Channels run 3, 4, 6, 4, 2, so each layer's `in` must equal the previous `out`; the 2 groups
  // of the second layer divide both 4 and 6.
  constexpr Layer kLayers[] = {{3, 4, 4, 2, 1, {1, 1, 1, 1}},
                               {4, 6, 3, 2, 2, {0, 0, 1, 1}},
                               {6, 4, 3, 2, 1, {1, 1, 1, 1}},
                               {4, 2, 3, 3, 1, {0, 0, 0, 0}}};
  // Called once per backend. The comparison needs RandomValues to return the same values for the
  // same arguments, so the two nets differ in `type` alone.
  auto network = [&](uint32_t type) {
    writer::Graph g;
    writer::TensorRef t = g.AddInput({.c = 3, .h = 7, .w = 9}, type);
    for (uint32_t i = 0; i < std::size(kLayers); ++i) {
      const Layer& s = kLayers[i];
      const uint32_t layer = g.AddLayer(layer_id::kDeConv, {t});
      auto& d = g.Params<LayerDeConv>(layer);
      d.group = s.groups;
      d.num_output = s.out;
      d.kernel_h = d.kernel_w = s.kernel;
      d.stride_h = d.stride_w = s.stride;
      d.dilation_h = d.dilation_w = 1;
      d.pad = s.pad;
      d.bias_term = 1;
      d.act_type = fused_act::kPReLU;
      // Taps of the whole layer; the second has 6 * 4 / 2 * 9 = 108.
      const uint32_t taps = s.out * s.in / s.groups * s.kernel * s.kernel;
      g.Own(layer, {.shape = {.b = s.out, .c = s.in / s.groups, .h = s.kernel, .w = s.kernel},
                    .values = RandomValues(taps, 40 + i, -0.4f, 0.4f)});
      g.Own(layer, {.shape = {.w = s.out}, .values = RandomValues(s.out, 50 + i, -0.2f, 0.2f)});
      g.Own(layer, {.shape = {.w = s.out}, .values = RandomValues(s.out, 60 + i, 0.0f, 0.5f)});
      t = g.Output(layer);
    }
    g.MarkOutput(t);
    return g;
  };
  Status status;
  GpuNet gpu(network(half ? dtype::kFloat16 : dtype::kFloat32), &status);
  ASSERT_EQ(status, kNnOk);
  testing::CpuNet cpu(network(dtype::kFloat32));
  for (auto [h, w] : {std::pair{7u, 9u}, std::pair{4u, 5u}}) {
    SCOPED_TRACE(std::to_string(h) + " x " + std::to_string(w));
    // Follows the size through the layers in order, as each one starts from the previous result: 7
    // rows become 6 * 2 + 4 - 2 = 14 after the first.
    uint32_t oh = h, ow = w;
    for (const Layer& s : kLayers) {
      oh = (oh - 1) * s.stride + s.kernel - s.pad.top - s.pad.bottom;
      ow = (ow - 1) * s.stride + s.kernel - s.pad.left - s.pad.right;
    }
    std::vector<float> in = RandomValues(size_t(3) * h * w, 9 + h);
    // The 2 planes are the outputs of the last entry in kLayers.
    std::vector<float> rounded(in.size()), want(size_t(2) * oh * ow, -7.0f);
    for (size_t i = 0; i < in.size(); ++i) rounded[i] = Stored(in[i], half);
    const uint32_t dims[5] = {1, 3, h, w, 1};
    cpu.SetInput(dtype::kFloat32, layout::kNchw, dims, rounded.data());
    cpu.SetOutput(dtype::kFloat32, layout::kNchw, want.data());
    ASSERT_EQ(OrvNN_Forward(cpu.net(), nullptr), kNnOk);
    ExpectClose(gpu.Run(in, 2, oh, ow, h, w), want, half);
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, WrittenNetworkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

// An input past the shape the plan was made for would overrun the planned device memory: the
// forward pass refuses it and writes nothing; the planned shape still runs afterwards.
TEST_F(GpuTest, AnInputPastThePlanIsRefused) {
  const Weights p = MakeWeights();
  Status status;
  GpuNet net(Network(p, 24, 32, dtype::kFloat32), &status);
  ASSERT_EQ(status, kNnOk);
  // Each case exceeds the planned 24 x 32 along one axis only, so height and width are checked
  // separately.
  for (auto [h, w] : {std::pair{28u, 32u}, std::pair{24u, 36u}}) {
    std::vector<float> in = RandomValues(size_t(3) * h * w, 3);
    std::vector<float> out(size_t(4) * h * w, -7.0f);
    const uint32_t dims[5] = {1, 3, h, w, 1}, out_dims[5] = {1, 4, h, w, 1};
    const uint32_t align[4] = {1, 1, 1, 1};
    OrvNN_SetInputDataType(net.net(), 0, dtype::kFloat32);
    OrvNN_SetInputAlign(net.net(), 0, align);
    OrvNN_SetOutputDataType(net.net(), 0, dtype::kFloat32);
    OrvNN_SetOutputAlign(net.net(), 0, align);
    OrvNN_SetInputShape(net.net(), 0, dims);
    OrvNN_SetInputBuffer(net.net(), 0, in.data());
    OrvNN_SetOutputShape(net.net(), 0, out_dims);
    OrvNN_SetOutputBuffer(net.net(), 0, out.data());
    // The untouched -7 fill below shows that the refusal comes before any output is written.
    EXPECT_EQ(OrvNN_Forward(net.net(), nullptr), kNnBadArgument) << h << " x " << w;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; }));
  }
  // The same net after two refusals, back at its planned shape; Run itself checks that the forward
  // pass succeeds.
  std::vector<float> in = RandomValues(size_t(3) * 24 * 32, 4);
  EXPECT_EQ(net.Run(in, 4, 24, 32).size(), size_t(4) * 24 * 32);
}

// Tensors share a device block only when one is no longer read before the other is made.
TEST_F(GpuTest, WrittenPlanSharesBlocksBetweenDisjointLifetimes) {
  writer::WriteOptions options;
  options.target = writer::Target::kGpu;
  writer::ModelBlobs blobs;
  writer::PlanReport plan;
  ASSERT_EQ(
      writer::WriteModel(Network(MakeWeights(), 24, 32, dtype::kFloat32), options, &blobs, &plan),
      kNnOk);
  // Distinct offsets, that is, the number of separate blocks behind the tensors.
  std::set<uint32_t> blocks;
  for (const auto& a : plan.blocks) {
    blocks.insert(a.offset);
    for (const auto& b : plan.blocks) {
      // The address tells a tensor from itself, which works because both loops bind references to
      // the same elements.
      if (&a == &b || a.offset != b.offset) continue;
      // Strictly less, since a step that reads one tensor while making the other needs both. Steps
      // 2 to 4 and 5 to 7 may share a block, 2 to 4 and 4 to 6 may not.
      EXPECT_TRUE(a.last_step < b.first_step || b.last_step < a.first_step)
          << "tensors " << a.tensor_id << " and " << b.tensor_id;
    }
  }
  // At least two tensors must share a block; without this a plan that shares nothing would pass
  // the loop above.
  EXPECT_LT(blocks.size(), plan.blocks.size());
}

// What the GPU backend cannot run is refused when writing, not at creation.
TEST_F(GpuTest, WriterRefusesLayersWithoutGpuLowering) {
  // The smallest graph with the unsupported layer, an input followed by a flatten, so the refusal
  // can have no other layer as its cause.
  writer::Graph g;
  const writer::TensorRef x = g.AddInput({.c = 2, .h = 4, .w = 4});
  g.MarkOutput(g.Output(g.AddLayer(layer_id::kFlatten, {x})));
  writer::WriteOptions options;
  options.target = writer::Target::kGpu;
  writer::ModelBlobs blobs;
  EXPECT_EQ(writer::WriteModel(g, options, &blobs), kNnNotSupported);
}

}  // namespace
}  // namespace orvnn::gpu::test
