// The smooth and clamping activations through the engine: float results against double
// precision (the vector route within the reciprocal estimate's few millionths, the tail of
// each channel exactly), 8-bit results against the writer's tables and integer loops; the
// dequantising conversion against its affine form.
#include <gtest/gtest.h>

#include <cmath>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"

namespace orvnn {
namespace {

using testing::Buffer;
using testing::CpuNet;
using testing::Dims;

constexpr uint32_t kSigmoidId = 0x26, kTanHId = 0x126, kHardSwishId = 0x157;
constexpr uint32_t kClampId = 0x129, kHardSigmoidId = 0x3ce;

template <class T>
Status RunOne(uint32_t raw_id, const Dims& d, const std::vector<T>& x, std::vector<T>* y,
              const std::function<void(writer::Graph&, uint32_t)>& configure = {},
              float scale = 1.0f, int32_t zero = 0, float out_scale = 1.0f, int32_t out_zero = 0) {
  writer::Graph g;
  const auto in = g.AddInput(d.Shape(), testing::TypeOf<T>());
  if (sizeof(T) == 1) g.SetTensorType(in, dtype::kUint8, scale, zero);
  const uint32_t layer = g.AddLayer(raw_id, {in});
  if (sizeof(T) == 1) g.SetTensorType(g.Output(layer), dtype::kUint8, out_scale, out_zero);
  if (configure) configure(g, layer);
  g.MarkOutput(g.Output(layer));
  CpuNet n(g);
  std::vector<Buffer<T>> ins = {{d, x}}, outs = {{d, {}}};
  const Status s = testing::Forward(n, ins, outs);
  *y = outs[0].v;
  return s;
}

TEST(SmoothActivationTest, FloatAgainstDoublePrecision) {
  struct Case {
    const char* name;
    uint32_t id;
    double (*f)(double);
    double vector_tolerance;
  };
  const Case cases[] = {
      {"sigmoid", kSigmoidId, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, 1e-5},
      {"tanh", kTanHId, [](double x) { return std::tanh(x); }, 1e-5},
      {"hard swish", kHardSwishId,
       [](double x) { return x <= -3  ? 0.0
                             : x >= 3 ? x
                                      : x * (x + 3) / 6; }, 1e-6},
  };
  // Planes of 7 values: four by the vector route, three by the scalar one; two batches.
  const Dims d = {2, 3, 1, 7};
  std::vector<float> x = testing::Ramp(d.Count(), 11, -8.0f, 8.0f);
  x[4] = 50.0f, x[5] = -100.0f, x[6] = 100.0f;  // a channel's tail, beyond the float exponential
  x[0] = 0.0f, x[1] = -100.0f, x[2] = 100.0f;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<float> y;
    ASSERT_EQ(RunOne<float>(k.id, d, x, &y), kNnOk);
    for (size_t i = 0; i < x.size(); ++i) {
      const double want = k.f(x[i]);
      ASSERT_FALSE(std::isnan(y[i])) << i;
      if (i % 7 < 4) {
        ASSERT_NEAR(y[i], want, k.vector_tolerance * std::max(1.0, std::fabs(want))) << i;
      } else {
        ASSERT_NEAR(y[i], want, 1.5e-7 * std::max(1.0, std::fabs(want))) << i;
      }
    }
  }
}

TEST(SmoothActivationTest, EightBitTablesAndHardSwish) {
  const Dims d = {2, 2, 3, 5};
  std::vector<uint8_t> q(256);
  for (int i = 0; i < 256; ++i) q[i] = static_cast<uint8_t>(i);
  q.resize(d.Count(), 17);
  for (uint32_t id : {kSigmoidId, kTanHId}) {
    std::vector<uint8_t> y;
    ASSERT_EQ(RunOne<uint8_t>(id, d, q, &y, {}, 0.05f, 128, 1.0f / 128, id == kTanHId ? 128 : 0),
              kNnOk);
    for (size_t i = 0; i < q.size(); ++i) {
      const double x = 0.05 * (q[i] - 128.0);
      const double f = id == kTanHId ? std::tanh(x) : 1.0 / (1.0 + std::exp(-x));
      const double code = std::round(f * 128) + (id == kTanHId ? 128 : 0);
      ASSERT_EQ(y[i], std::clamp(code, 0.0, 255.0)) << i;
    }
  }
  // g = clamp(2^(s-1) + d M2, 0, 2^s), a = d M1, y = (g a + 2^(2s-1)) >> 2s.
  std::vector<uint8_t> y;
  ASSERT_EQ(RunOne<uint8_t>(
                kHardSwishId, d, q, &y,
                [](writer::Graph& g, uint32_t l) {
                  auto& p = g.Params<LayerHardSwish>(l);
                  p.rescale_mul = 256, p.gate_mul = 43, p.shift = 8;
                },
                1.0f, 0, 1.0f, 0),
            kNnOk);
  for (size_t i = 0; i < q.size(); ++i) {
    const int64_t dd = q[i];
    const int64_t g = std::clamp<int64_t>(128 + dd * 43, 0, 256);
    ASSERT_EQ(y[i], std::clamp<int64_t>((g * dd * 256 + 32768) >> 16, 0, 255)) << i;
  }
  EXPECT_EQ(y[3], 3);

  // Products past 32 bits wrap as the vector unit's do (d = 255: 255 M1 and 2^23 + 255 M2
  // overflow; d = 200 and 130 overflow M1 alone). The tensor holds 60 values: the last ones are
  // set so that the overflow is reached.
  const int32_t m1 = 1 << 24, m2 = 1 << 23;
  q[57] = 130, q[58] = 200, q[59] = 255;
  ASSERT_EQ(RunOne<uint8_t>(
                kHardSwishId, d, q, &y,
                [&](writer::Graph& g, uint32_t l) {
                  auto& p = g.Params<LayerHardSwish>(l);
                  p.rescale_mul = m1, p.gate_mul = m2, p.shift = 24;
                },
                1.0f, 0, 1.0f, 0),
            kNnOk);
  for (size_t i = 0; i < q.size(); ++i) {
    const auto wrap = [](uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
    const int64_t g = std::clamp<int64_t>(wrap((1u << 23) + uint64_t{q[i]} * m2), 0, 1 << 24);
    const int64_t a = wrap(uint64_t{q[i]} * m1);
    ASSERT_EQ(y[i], std::clamp<int64_t>((g * a + (int64_t{1} << 47)) >> 48, 0, 255)) << i;
  }
}

TEST(SmoothActivationTest, HardSigmoidAndClamp) {
  const Dims d = {1, 2, 1, 5};
  const std::vector<float> x = {-3, 0, 3, 1, -1, -7, 2, 9, 0.5f, 4};
  std::vector<float> y;
  ASSERT_EQ(RunOne<float>(kHardSigmoidId, d, x, &y,
                          [](writer::Graph& g, uint32_t l) {
                            g.Params<LayerHardSigmoid>(l).alpha = 0.2f;
                            g.Params<LayerHardSigmoid>(l).beta = 0.5f;
                          }),
            kNnOk);
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_FLOAT_EQ(y[i], std::clamp(0.5 + 0.2 * x[i], 0.0, 1.0)) << i;
  // Channel 0 as ReLU6; channel 1 with the lower bound above the upper one.
  ASSERT_EQ(RunOne<float>(kClampId, d, x, &y,
                          [](writer::Graph& g, uint32_t l) {
                            g.Own(l, {.shape = {.w = 2}, .values = {6, 1}});
                            g.Own(l, {.shape = {.w = 2}, .values = {0, 2}});
                          }),
            kNnOk);
  EXPECT_EQ(y, (std::vector<float>{0, 0, 3, 1, 0, 2, 2, 2, 2, 2}));
}

TEST(SmoothActivationTest, RefusalsAreStatuses) {
  std::vector<uint16_t> none;
  writer::Graph g;
  const auto in = g.AddInput({.c = 1, .h = 1, .w = 4}, dtype::kUint16);
  g.MarkOutput(g.Output(g.AddLayer(kTanHId, {in})));
  CpuNet n(g);
  std::vector<uint16_t> x(4), y(4);
  const uint32_t dims[5] = {1, 1, 1, 4, 1};
  OrvNN_SetInputDataType(n.net(), 0, dtype::kUint16);
  OrvNN_SetInputShape(n.net(), 0, dims);
  OrvNN_SetInputBuffer(n.net(), 0, x.data());
  OrvNN_SetOutputDataType(n.net(), 0, dtype::kUint16);
  OrvNN_SetOutputBuffer(n.net(), 0, y.data());
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnBadArgument);
}

// y = S x - S Z with the zero point's low byte: 384 acts as 128.
TEST(DequantizeTest, AffineWithTheZeroPointsLowByte) {
  const Dims d = {2, 1, 2, 3};
  writer::Graph g;
  const auto in = g.AddInput(d.Shape(), dtype::kUint8);
  g.SetTensorType(in, dtype::kUint8, 0.25f, 384);
  const uint32_t l = g.AddLayer(0x29, {in});
  g.SetTensorType(g.Output(l), dtype::kFloat32);
  g.MarkOutput(g.Output(l));
  CpuNet n(g);
  const uint32_t dims[5] = {2, 1, 2, 3, 1};
  std::vector<uint8_t> x = {128, 132, 0, 255, 1, 129, 7, 8, 9, 10, 11, 12};
  std::vector<float> y(12);
  OrvNN_SetInputDataType(n.net(), 0, dtype::kUint8);
  OrvNN_SetInputShape(n.net(), 0, dims);
  OrvNN_SetInputBuffer(n.net(), 0, x.data());
  OrvNN_SetOutputDataType(n.net(), 0, dtype::kFloat32);
  OrvNN_SetOutputBuffer(n.net(), 0, y.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(y[i], 0.25 * (x[i] - 128.0)) << i;
}

}  // namespace
}  // namespace orvnn
