// Scale and axpy through the engine: float results against double precision, 8-bit results
// against integer loops, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"

namespace orvnn {
namespace {

using testing::Buffer;
using testing::CpuNet;
using testing::Dims;

constexpr uint32_t kAxpyId = 0x144;

// Reinterprets the integers as bytes in host order, four per value, the form in which the 8-bit
// test hands its kInt32 tensors to the graph.
std::vector<uint8_t> RawInts(const std::vector<int32_t>& v) {
  std::vector<uint8_t> raw(v.size() * 4);
  std::memcpy(raw.data(), v.data(), raw.size());
  return raw;
}

TEST(ScaleTest, PerChannelAndPerElementFloat) {
  const Dims d = {2, 3, 3, 3};  // planes of 9 padded to 12
  const std::vector<float> x = testing::Ramp(d.Count(), 21);
  for (bool per_channel : {true, false}) {
    SCOPED_TRACE(per_channel);
    const size_t n = per_channel ? d.c : d.Count();
    const std::vector<float> s = testing::Ramp(n, 22), t = testing::Ramp(n, 23);
    writer::Graph g;
    const auto in = g.AddInput(d.Shape());
    const uint32_t l = g.AddLayer(layer_id::kScale, {in});
    const writer::Shape shape =
        per_channel ? writer::Shape{.w = d.c} : writer::Shape{.b = 2, .c = 3, .h = 3, .w = 3};
    // The order of the two owned tensors matters: the factors come first and the offsets second,
    // both in the same shape.
    g.Own(l, {.shape = shape, .values = s});
    g.Own(l, {.shape = shape, .values = t});
    // This activation rectifies the result, which is why the expected value below is floored at
    // zero.
    g.Params<LayerScale>(l).act_type = 1;
    g.MarkOutput(g.Output(l));
    CpuNet net(g);
    std::vector<Buffer<float>> ins = {{d, x}}, outs = {{d, {}}};
    ASSERT_EQ(testing::Forward(net, ins, outs), kNnOk);
    for (size_t i = 0; i < x.size(); ++i) {
      // i / 9 counts planes across both batches, and the remainder by 3 turns that into a channel:
      // i = 30 lies in plane 3, which is channel 0 of batch 1.
      const size_t k = per_channel ? (i / 9) % 3 : i;
      const double want = std::max(0.0, double{x[i]} * s[k] + t[k]);
      // The tolerance is absolute up to 1 and relative above it.
      ASSERT_NEAR(outs[0].v[i], want, 1e-6 * std::max(1.0, want)) << i;
    }
  }
}

TEST(ScaleTest, EightBitWithIntegerFactors) {
  const Dims d = {1, 2, 2, 5};
  writer::Graph g;
  const auto in = g.AddInput(d.Shape(), dtype::kUint8);
  const uint32_t l = g.AddLayer(layer_id::kScale, {in});
  // With the shift of 22 these factors stand for 0.75 and -0.5.
  g.Own(l, {.shape = {.w = 2}, .data_type = dtype::kInt32, .raw = RawInts({3 << 20, -(1 << 21)})});
  g.Own(l, {.shape = {.w = 2}, .data_type = dtype::kInt32, .raw = RawInts({7, 200})});
  g.Params<LayerScale>(l).shift = 22;
  g.MarkOutput(g.Output(l));
  CpuNet net(g);
  std::vector<Buffer<uint8_t>> ins = {{d, testing::Bytes(d.Count(), 4)}}, outs = {{d, {}}};
  ASSERT_EQ(testing::Forward(net, ins, outs), kNnOk);
  const int64_t m[2] = {3 << 20, -(1 << 21)}, bias[2] = {7, 200};
  for (size_t i = 0; i < d.Count(); ++i) {
    const size_t c = i / 10;
    // The half is added before the arithmetic shift and the bias after it. In channel 0, x = 10
    // gives 7.5, rounded to 8, then 15; in channel 1, x = 3 gives -1.5, rounded up to -1, then
    // 199.
    const int64_t v = ((ins[0].v[i] * m[c] + (1 << 21)) >> 22) + bias[c];
    ASSERT_EQ(outs[0].v[i], std::clamp<int64_t>(v, 0, 255)) << i;
  }
}

TEST(AxpyTest, FloatAndEightBit) {
  const Dims a = {2, 3, 1, 5}, x = {2, 3, 4, 5};  // only a's first value per channel counts
  for (bool with_y : {false, true}) {
    SCOPED_TRACE(with_y);
    writer::Graph g;
    std::vector<writer::TensorRef> refs = {g.AddInput(a.Shape()), g.AddInput(x.Shape())};
    // The third input is optional; without it the layer yields the bare product.
    if (with_y) refs.push_back(g.AddInput(x.Shape()));
    const uint32_t l = g.AddLayer(kAxpyId, refs);
    g.MarkOutput(g.Output(l));
    CpuNet net(g);
    std::vector<Buffer<float>> ins = {{a, testing::Ramp(a.Count(), 1)},
                                      {x, testing::Ramp(x.Count(), 2)}};
    if (with_y) ins.push_back({x, testing::Ramp(x.Count(), 3)});
    std::vector<Buffer<float>> outs = {{x, {}}};
    ASSERT_EQ(testing::Forward(net, ins, outs), kNnOk);
    for (size_t i = 0; i < x.Count(); ++i) {
      // Planes hold 4 * 5 = 20 values, so bc numbers the channels across both batches. Each
      // channel of a holds five values, and its first is at bc * 5: i = 47 gives bc = 2 and a's
      // value 10.
      const size_t bc = i / 20;
      const double want = double{ins[0].v[bc * 5]} * ins[1].v[i] + (with_y ? ins[2].v[i] : 0.0);
      ASSERT_NEAR(outs[0].v[i], want, 1e-6 * std::max(1.0, std::fabs(want))) << i;
    }
  }
  // 8-bit, three inputs: Clamp(RS((dx da) M_ax + dy M_y) + z_o).
  writer::Graph g;
  const Dims qa = {1, 2, 1, 1}, qx = {1, 2, 3, 5};
  std::vector<writer::TensorRef> refs = {g.AddInput(qa.Shape(), dtype::kUint8),
                                         g.AddInput(qx.Shape(), dtype::kUint8),
                                         g.AddInput(qx.Shape(), dtype::kUint8)};
  const int32_t za = 100, zx = 128, zy = 50, zo = 60;
  g.SetTensorType(refs[0], dtype::kUint8, 1.0f, za);
  g.SetTensorType(refs[1], dtype::kUint8, 1.0f, zx);
  g.SetTensorType(refs[2], dtype::kUint8, 1.0f, zy);
  const uint32_t l = g.AddLayer(kAxpyId, refs);
  // Against the 22-bit shift in the loop below, the product is weighted by 1/32 and the addend by
  // 1/2.
  g.Params<LayerAxpy>(l).product_mul = 1 << 17;
  g.Params<LayerAxpy>(l).addend_mul = 1 << 21;
  g.SetTensorType(g.Output(l), dtype::kUint8, 1.0f, zo);
  g.MarkOutput(g.Output(l));
  CpuNet net(g);
  std::vector<Buffer<uint8_t>> ins = {
      {qa, {90, 140}}, {qx, testing::Bytes(qx.Count(), 8)}, {qx, testing::Bytes(qx.Count(), 9)}};
  std::vector<Buffer<uint8_t>> outs = {{qx, {}}};
  ASSERT_EQ(testing::Forward(net, ins, outs), kNnOk);
  for (size_t i = 0; i < qx.Count(); ++i) {
    // Being 64-bit, da widens the whole product chain in the next line. It is -10 for channel 0
    // and 40 for channel 1.
    const int64_t da = ins[0].v[i / 15] - za;
    const int64_t acc = (ins[1].v[i] - zx) * da * (1 << 17) + (ins[2].v[i] - zy) * (1 << 21);
    // For channel 1 with dx = 16 and dy = 10 the sum is 640 / 32 + 10 / 2 = 25, and the zero point
    // makes it 85. Product and addend are summed first and rounded once; rounding each alone could
    // differ by one.
    ASSERT_EQ(outs[0].v[i], std::clamp<int64_t>(((acc + (1 << 21)) >> 22) + zo, 0, 255)) << i;
  }
}

TEST(AxpyTest, FirstInputMustBeOneRowOrColumn) {
  writer::Graph g;
  // Here a has the same shape as x, yet its 2 x 2 planes are neither a single row nor a single
  // column, so the run must report it as not supported.
  const Dims a = {1, 2, 2, 2}, x = {1, 2, 2, 2};
  const uint32_t l = g.AddLayer(kAxpyId, {g.AddInput(a.Shape()), g.AddInput(x.Shape())});
  g.MarkOutput(g.Output(l));
  CpuNet net(g);
  std::vector<Buffer<float>> ins = {{a, testing::Ramp(8, 1)}, {x, testing::Ramp(8, 2)}};
  std::vector<Buffer<float>> outs = {{x, {}}};
  EXPECT_EQ(testing::Forward(net, ins, outs), kNnNotSupported);
}

}  // namespace
}  // namespace orvnn
