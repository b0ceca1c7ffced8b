// The convolution whose weights arrive as its second input, over a network's records: the
// weights are re-laid at every run, so new weights give the new result, against a plain loop.
#include <algorithm>
#include <cfloat>
#include <cstring>
#include <string>

#include "net_records.h"
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/dynamic_weight_op.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu::test {
namespace {

// Checks a convolution that takes its weights as a second input and not as a constant. For each
// Case the test builds the layer and operator records, initialises and prepares once, then runs
// twice with different weights in the same device tensor. Plain computes the expected output from
// the host copies of the same values. A result that still used the first weights would fail on the
// second run.
constexpr uint32_t kW = 11, kH = 7;

// groups must divide both cin and cout, since the code splits the channels by whole division.
struct Case {
  uint32_t kernel, groups, cin, cout, pad;
};

// out[o][y][x] = act(bias[o] + sum w[o][i][ky][kx] in[g Cg + i][y + ky - pad][x + kx - pad]),
// zeros outside the input; act rectifies and limits to 6.
std::vector<float> Plain(const Case& c, const std::vector<float>& in, const std::vector<float>& w,
                         const std::vector<float>& b) {
  // Signed extents, so that the source coordinates below can go negative at the border.
  const int k = int(c.kernel), oh = int(kH + 2 * c.pad) - k + 1, ow = int(kW + 2 * c.pad) - k + 1;
  // Input and output channels of one group: 4 inputs and 6 outputs in 2 groups give 2 and 3.
  const uint32_t cg = c.cin / c.groups, og = c.cout / c.groups;
  std::vector<float> out(size_t(c.cout) * oh * ow);
  for (uint32_t o = 0; o < c.cout; ++o)
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        double acc = b[o];
        for (uint32_t i = 0; i < cg; ++i)
          for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx) {
              const int sy = y + ky - int(c.pad), sx = x + kx - int(c.pad);
              // Leaving the tap out equals a padding of zero.
              if (sy < 0 || sx < 0 || sy >= int(kH) || sx >= int(kW)) continue;
              // Weights are indexed by output channel and by input within the group, while the
              // input needs the group's offset: with cg = 2 and og = 3, output 4 is in group 1 and
              // reads channels 2 and 3.
              acc += double(w[((o * cg + i) * k + ky) * k + kx]) *
                     in[((o / og * cg + i) * kH + sy) * kW + sx];
            }
        out[(o * oh + y) * ow + x] = float(std::min(std::max(acc, 0.0), 6.0));
      }
  return out;
}

class DynamicWeightOpTest : public GpuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DynamicWeightOpTest, NewWeightsGiveTheNewResult) {
  const bool half = GetParam();
  const uint32_t type = half ? kTypeHalf : 20;
  // Padding with an odd channel count, a 1 x 1 kernel without padding, and two groups; all three
  // give an 11 x 7 output.
  for (const Case& c : {Case{3, 1, 5, 6, 1}, Case{1, 1, 6, 7, 0}, Case{3, 2, 4, 6, 1}}) {
    SCOPED_TRACE(std::to_string(c.kernel) + " x " + std::to_string(c.kernel) + ", groups " +
                 std::to_string(c.groups));
    const uint32_t cg = c.cin / c.groups, taps = c.kernel * c.kernel;
    const uint32_t oh = kH + 2 * c.pad - c.kernel + 1, ow = kW + 2 * c.pad - c.kernel + 1;
    testing::TestArena arena;
    NetArena* net = arena.net();
    // The weights arrive with a k x k plane for each pair of output and input channel, 12 planes
    // in the grouped case. The operator's own copy has another layout, described in relaid below.
    DeviceTensor input({kW, kH, c.cin}, half), given({c.kernel, c.kernel, c.cout * cg}, half);
    DeviceTensor output({ow, oh, c.cout}, half), bias({1, 1, c.cout}, half, true);
    const uint32_t in = BindActivation(arena, {1, c.cin, kH, kW}, input);
    const uint32_t w = BindActivation(arena, {c.cout, cg, c.kernel, c.kernel}, given);
    const uint32_t out = BindActivation(arena, {1, c.cout, oh, ow}, output);
    const uint32_t b = BindConstant(arena, {c.cout, 1, 1, 1}, bias);
    for (uint32_t t : {in, w, out, b}) At<NetTensor>(net, t)->data_type = type;
    // The weights are the second input, which leaves the bias as the sole constant.
    const uint32_t layer = MakeLayer(arena, sizeof(LayerConvolution), {in, w}, {out}, {b});
    LayerConvolution& l = *At<LayerConvolution>(net, layer);
    l.i32Group = c.groups;
    l.i32NumOutput = c.cout;
    l.i32KernelH = l.i32KernelW = c.kernel;
    l.i32StrideH = l.i32StrideW = l.i32DilationH = l.i32DilationW = 1;
    SetPads(l, {c.pad, c.pad, c.pad, c.pad});
    // Eight planes hold the 5 or 4 channels of the padded cases, rounded up to a multiple of 4.
    PlanBlocks(arena, {{AlignUp(kW + 2 * c.pad, 4), AlignUp(kH + 2 * c.pad, 4), 8, type}});
    const uint32_t op = NetArenaAlloc(net, sizeof(OclConvDynamicWeightOpEnv));
    OclConvDynamicWeightOpEnv& r = *At<OclConvDynamicWeightOpEnv>(net, op);
    std::memset(&r, 0, sizeof r);
    r.padding_flag = c.pad != 0 ? 1 : 0;
    // Without padding the record names no block, although one is planned all the same.
    r.block = c.pad != 0 ? 0 : -1;
    r.activation = 1;
    r.bound = 6.0f;
    // One row of taps per input channel and one plane per output channel: 9 x 2 x 6 for the
    // grouped case. It carries no memory yet.
    NetTensor relaid{};
    relaid.data_type = type;
    relaid.dims[kDimW] = taps;
    relaid.dims[kDimH] = cg;
    relaid.dims[kDimC] = c.cout;
    StoreTensor(r.weights, relaid);
    NetTensor padded{};
    padded.data_type = type;
    padded.dims[kDimB] = padded.dims[kDimD] = 1;
    padded.dims[kDimC] = c.cin;
    StoreTensor(r.padded, padded);

    std::vector<float> x = RandomValues(size_t(kW) * kH * c.cin, 41, -2.0f, 2.0f);
    std::vector<float> bv = RandomValues(c.cout, 42);
    for (auto* v : {&x, &bv})
      for (float& e : *v) e = Stored(e, half);
    input.Upload(x);
    bias.Upload(bv);
    ASSERT_EQ(GpuMemEnv_AllocPool(net, net->header.mem_env), kNnOk);
    ASSERT_EQ(kOclConvDynamicWeightDesc.init(net, op, layer, 0), kNnOk);
    ASSERT_EQ(kOclConvDynamicWeightDesc.prepare(net, op, layer), kNnOk);
    // Init and prepare are not repeated between the two seeds, so the new weights must be picked
    // up by run alone.
    for (uint32_t seed : {43u, 44u}) {
      std::vector<float> wv = RandomValues(size_t(c.cout) * cg * taps, seed);
      for (float& e : wv) e = Stored(e, half);
      given.Upload(wv);
      ASSERT_EQ(kOclConvDynamicWeightDesc.run(net, op, layer), kNnOk);
      ExpectClose(output.Download(), Plain(c, x, wv, bv), half);
    }
    EXPECT_EQ(kOclConvDynamicWeightDesc.uninit(net, op, layer, 0), kNnOk);
    // The memory for the re-laid weights belongs to the operator, so Uninit must release it and
    // clear the pointer in the record.
    EXPECT_EQ(LoadTensor(At<OclConvDynamicWeightOpEnv>(net, op)->weights).data, nullptr);
    GpuMemEnv_ReleasePool(net, net->header.mem_env);
  }
}

// Runs the test once in float and once in half storage, with readable names for the two.
INSTANTIATE_TEST_SUITE_P(Storage, DynamicWeightOpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
