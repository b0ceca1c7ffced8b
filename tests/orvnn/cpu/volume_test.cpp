// The five-dimensional layers through the engine: reshapes to and from the four-dimensional
// layout keep the dense order, every permutation of the five axes follows its index formula,
// element-wise sums follow their stated order (float) and integer formula (8-bit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>

#include "layer_net.h"
#include "orvnn/core/layer_records.h"

namespace orvnn {
namespace {

using testing::CpuNet;

constexpr uint32_t kReshapeId = 0x25, kEltwiseId = 0x2e, kTransposeId = 0x8b;

struct Dims5 {
  uint32_t b, c, d, h, w;
  size_t Count() const { return size_t{b} * c * d * h * w; }
  writer::Shape Shape() const { return {.b = b, .c = c, .h = h, .w = w, .d = d}; }
};

// Binds input i (five-dimensional, dense) and output 0 (layout and dense extents given).
void BindInput(CpuNet& n, uint32_t i, uint32_t type, const Dims5& d, void* data) {
  const uint32_t dims[5] = {d.b, d.c, d.h, d.w, d.d};
  OrvNN_SetInputDataType(n.net(), i, type);
  OrvNN_SetInputLayout(n.net(), i, layout::kNcdhw);
  OrvNN_SetInputShape(n.net(), i, dims);
  OrvNN_SetInputBuffer(n.net(), i, data);
}

template <class T>
constexpr uint32_t TypeOf() {
  return sizeof(T) == 1 ? dtype::kUint8 : dtype::kFloat32;
}

template <class T>
std::vector<T> Values(size_t n, uint32_t seed) {
  if constexpr (sizeof(T) == 1) {
    return testing::Bytes(n, seed);
  } else {
    return testing::Ramp(n, seed);
  }
}

// One reshape between the five-dimensional layout and (B, C * D, H, W): the dense order stays.
template <class T>
void ExpectReshape(bool to_4d) {
  const Dims5 d = {2, 2, 3, 5, 3};
  writer::Graph g;
  const writer::Shape flat = {.b = d.b, .c = d.c * d.d, .h = d.h, .w = d.w};
  const writer::TensorRef x =
      g.AddInput(to_4d ? d.Shape() : flat, TypeOf<T>(), to_4d ? layout::kNcdhw : layout::kNchw);
  const uint32_t r = g.AddLayer(kReshapeId, {x});
  auto& p = g.Params<LayerReshape>(r);
  p.b = 0, p.h = 0, p.w = 0;  // kept
  if (to_4d) {
    p.c = d.c * d.d, p.d = 1, p.order = 0;
  } else {
    p.c = d.c, p.d = d.d, p.order = layout::kNcdhw;
    g.SetTensorLayout(g.Output(r), layout::kNcdhw);
  }
  g.MarkOutput(g.Output(r));
  CpuNet n(g);
  std::vector<T> in = Values<T>(d.Count(), 3), out(d.Count());
  if (to_4d) {
    BindInput(n, 0, TypeOf<T>(), d, in.data());
  } else {
    const uint32_t dims[5] = {flat.b, flat.c, flat.h, flat.w, 1};
    n.SetInput(TypeOf<T>(), layout::kNchw, dims, in.data());
  }
  OrvNN_SetOutputDataType(n.net(), 0, TypeOf<T>());
  OrvNN_SetOutputLayout(n.net(), 0, to_4d ? layout::kNchw : layout::kNcdhw);
  OrvNN_SetOutputBuffer(n.net(), 0, out.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  EXPECT_EQ(out, in);
}

TEST(Reshape3DTest, ReshapesKeepTheDenseOrder) {
  for (bool to_4d : {true, false}) {
    SCOPED_TRACE(to_4d);
    ExpectReshape<float>(to_4d);
    ExpectReshape<uint8_t>(to_4d);
  }
}

// Output axis j has input axis perm[j]: out(o) = in(i) with i[perm[j]] = o[j].
template <class T>
void ExpectPermutation(const std::array<uint32_t, 5>& perm, const Dims5& d,
                       const std::vector<T>& in) {
  const uint32_t ext[5] = {d.b, d.c, d.d, d.h, d.w};
  const Dims5 o = {ext[perm[0]], ext[perm[1]], ext[perm[2]], ext[perm[3]], ext[perm[4]]};
  writer::Graph g;
  const writer::TensorRef x = g.AddInput(d.Shape(), TypeOf<T>(), layout::kNcdhw);
  const uint32_t t = g.AddLayer(kTransposeId, {x});
  for (int j = 0; j < 5; ++j) g.Params<LayerTranspose>(t).perm[j] = perm[static_cast<size_t>(j)];
  g.SetTensorLayout(g.Output(t), layout::kNcdhw);
  g.MarkOutput(g.Output(t));
  CpuNet n(g);
  std::vector<T> got(o.Count());
  std::vector<T> input = in;
  BindInput(n, 0, TypeOf<T>(), d, input.data());
  OrvNN_SetOutputDataType(n.net(), 0, TypeOf<T>());
  OrvNN_SetOutputLayout(n.net(), 0, layout::kNcdhw);
  OrvNN_SetOutputBuffer(n.net(), 0, got.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  uint32_t oc[5];
  size_t k = 0;
  for (oc[0] = 0; oc[0] < o.b; ++oc[0])
    for (oc[1] = 0; oc[1] < o.c; ++oc[1])
      for (oc[2] = 0; oc[2] < o.d; ++oc[2])
        for (oc[3] = 0; oc[3] < o.h; ++oc[3])
          for (oc[4] = 0; oc[4] < o.w; ++oc[4], ++k) {
            uint32_t ic[5];
            for (int j = 0; j < 5; ++j) ic[perm[static_cast<size_t>(j)]] = oc[j];
            const size_t src =
                (((size_t{ic[0]} * d.c + ic[1]) * d.d + ic[2]) * d.h + ic[3]) * d.w + ic[4];
            ASSERT_EQ(got[k], in[src]);
          }
}

TEST(Transpose5DTest, EveryPermutationFollowsTheIndexFormula) {
  const Dims5 d = {2, 3, 4, 2, 5};
  const std::vector<float> in = testing::Ramp(d.Count(), 5);
  std::array<uint32_t, 5> perm = {0, 1, 2, 3, 4};
  int count = 0;
  do {
    SCOPED_TRACE(::testing::Message() << perm[0] << perm[1] << perm[2] << perm[3] << perm[4]);
    ExpectPermutation<float>(perm, d, in);
    ++count;
  } while (std::next_permutation(perm.begin(), perm.end()));
  EXPECT_EQ(count, 120);
  const std::vector<uint8_t> bytes = testing::Bytes(d.Count(), 6);
  ExpectPermutation<uint8_t>({0, 2, 3, 1, 4}, d, bytes);
  ExpectPermutation<uint8_t>({4, 3, 2, 1, 0}, d, bytes);
}

// ---- Eltwise3D. ----

template <class T>
Status RunSum(const std::vector<std::vector<T>>& ins, const Dims5& d,
              const std::function<void(LayerEltwise&)>& set, std::vector<T>* out,
              const std::vector<int32_t>& zeros = {}) {
  writer::Graph g;
  std::vector<writer::TensorRef> refs;
  for (size_t i = 0; i < ins.size(); ++i) {
    refs.push_back(g.AddInput(d.Shape(), TypeOf<T>(), layout::kNcdhw));
    if (!zeros.empty()) g.SetTensorType(refs.back(), TypeOf<T>(), 1.0f, zeros[i]);
  }
  const uint32_t e = g.AddLayer(kEltwiseId, refs);
  set(g.Params<LayerEltwise>(e));
  g.SetTensorLayout(g.Output(e), layout::kNcdhw);
  g.MarkOutput(g.Output(e));
  CpuNet n(g);
  std::vector<std::vector<T>> inputs = ins;
  for (uint32_t i = 0; i < inputs.size(); ++i) BindInput(n, i, TypeOf<T>(), d, inputs[i].data());
  OrvNN_SetOutputDataType(n.net(), 0, TypeOf<T>());
  OrvNN_SetOutputLayout(n.net(), 0, layout::kNcdhw);
  OrvNN_SetOutputBuffer(n.net(), 0, out->data());
  return OrvNN_Forward(n.net(), nullptr);
}

TEST(Eltwise3DTest, FloatSumsPairInputsInTheirOrderAndRectify) {
  const Dims5 d = {2, 2, 3, 3, 5};
  for (size_t count : {2u, 3u, 5u}) {
    std::vector<std::vector<float>> ins;
    for (size_t i = 0; i < count; ++i)
      ins.push_back(testing::Ramp(d.Count(), static_cast<uint32_t>(i + 1)));
    for (uint32_t act : {0u, 1u}) {
      std::vector<float> out(d.Count());
      ASSERT_EQ(RunSum<float>(
                    ins, d, [act](LayerEltwise& p) { p.act_type = act; }, &out),
                kNnOk);
      const size_t h = count / 2;
      for (size_t i = 0; i < d.Count(); ++i) {
        float e = 0.0f;
        if (count == 2) {
          e = ins[0][i] + ins[1][i];
        } else {
          for (size_t k = 0; k < h; ++k) e = e + (ins[k][i] + ins[k + h][i]);
          if (count % 2 == 1) e = e + ins[count - 1][i];
        }
        if (act == 1 && e < 0.0f) e = 0.0f;
        ASSERT_EQ(out[i], e) << count << " " << i;
      }
    }
  }
}

TEST(Eltwise3DTest, EightBitSumsFollowTheIntegerFormula) {
  const Dims5 d = {2, 3, 2, 3, 7};
  for (size_t count : {2u, 4u}) {
    std::vector<std::vector<uint8_t>> ins;
    std::vector<int32_t> zeros;
    const int32_t m[4] = {1 << 21, 3 << 19, -(1 << 20), 5 << 18};
    for (size_t i = 0; i < count; ++i) {
      ins.push_back(testing::Bytes(d.Count(), static_cast<uint32_t>(i + 7)));
      zeros.push_back(static_cast<int32_t>(10 * i + 3));
    }
    std::vector<uint8_t> out(d.Count());
    ASSERT_EQ(RunSum<uint8_t>(
                  ins, d,
                  [&](LayerEltwise& p) {
                    for (size_t k = 0; k < count; ++k) p.multipliers[k] = m[k];
                  },
                  &out, zeros),
              kNnOk);
    for (size_t i = 0; i < d.Count(); ++i) {
      int64_t acc = 0;
      for (size_t k = 0; k < count; ++k) acc += int64_t{ins[k][i] - zeros[k]} * m[k];
      const int64_t v = std::clamp<int64_t>((acc + (int64_t{1} << 21)) >> 22, 0, 255);
      ASSERT_EQ(out[i], v) << count << " " << i;
    }
  }
  // Multipliers 2^21, shift 22, inputs 3 and 4: (7 * 2^21 + 2^21) >> 22 = 4.
  std::vector<uint8_t> out(Dims5{1, 1, 1, 1, 8}.Count());
  ASSERT_EQ(RunSum<uint8_t>(
                {std::vector<uint8_t>(8, 3), std::vector<uint8_t>(8, 4)}, {1, 1, 1, 1, 8},
                [](LayerEltwise& p) { p.multipliers[0] = p.multipliers[1] = 1 << 21; }, &out),
            kNnOk);
  EXPECT_EQ(out[0], 4);
}

TEST(Eltwise3DTest, RefusalsGiveTheirStatus) {
  const Dims5 d = {1, 1, 2, 2, 8};
  const std::vector<float> a(d.Count(), -0.5f);
  std::vector<float> out(d.Count(), 7.0f);
  EXPECT_EQ(RunSum<float>(
                {a, a}, d, [](LayerEltwise& p) { p.operation = 2; }, &out),
            kNnNotSupported);
  EXPECT_EQ(RunSum<float>(
                {a, a}, d, [](LayerEltwise& p) { p.operation = 0; }, &out),
            kNnNotSupported);
  EXPECT_EQ(out, std::vector<float>(d.Count(), 7.0f));
  EXPECT_EQ(RunSum<float>(
                {a, a}, d, [](LayerEltwise& p) { p.act_type = 2; }, &out),
            kNnBadArgument);
  const std::vector<uint8_t> b(d.Count(), 1);
  std::vector<uint8_t> out8(d.Count(), 9);
  EXPECT_EQ(RunSum<uint8_t>(
                {b, b}, d, [](LayerEltwise& p) { p.shift = 0; }, &out8),
            kNnBadArgument);
  EXPECT_EQ(RunSum<uint8_t>(
                std::vector<std::vector<uint8_t>>(11, b), d, [](LayerEltwise&) {}, &out8),
            kNnBadArgument);
  EXPECT_EQ(out8, std::vector<uint8_t>(d.Count(), 9));
}

// ---- Pooling3D. ----

constexpr uint32_t kPool3DId = 0x252;

struct PoolCase {
  const char* what;
  Dims5 in;
  uint32_t k, s, pad;  // the same in every axis
  uint32_t mode, method;
  Dims5 out;
  uint32_t pad_byte = 0;
};

// The window of output (od, oh, ow) over the padded input: input elements, the pad value within
// the pads (0 for an average, the lowest float for a maximum; the pad byte for an 8-bit
// average), and past them the prefill (the same, but 0 for an 8-bit average).
template <class T>
std::vector<T> PoolReference(const std::vector<T>& in, const PoolCase& k) {
  std::vector<T> out(k.out.Count());
  const int64_t ext[3] = {k.in.d, k.in.h, k.in.w}, o[3] = {k.out.d, k.out.h, k.out.w};
  const bool avg = k.method == 1;
  const T pad = sizeof(T) == 4 ? (avg ? T(0) : T(-FLT_MAX)) : (avg ? T(k.pad_byte) : T(0));
  const T beyond = sizeof(T) == 4 ? pad : T(0);
  size_t at = 0;
  for (uint32_t b = 0; b < k.out.b; ++b)
    for (uint32_t c = 0; c < k.out.c; ++c)
      for (int64_t od = 0; od < o[0]; ++od)
        for (int64_t oh = 0; oh < o[1]; ++oh)
          for (int64_t ow = 0; ow < o[2]; ++ow, ++at) {
            const int64_t start[3] = {od * k.s, oh * k.s, ow * k.s};
            float facc = avg ? 0.0f : -FLT_MAX;
            int32_t iacc = 0;
            for (int64_t d = start[0]; d < start[0] + k.k; ++d)
              for (int64_t h = start[1]; h < start[1] + k.k; ++h)
                for (int64_t w = start[2]; w < start[2] + k.k; ++w) {
                  const int64_t p[3] = {d - k.pad, h - k.pad, w - k.pad};
                  bool inside = true, within = true;
                  for (int a = 0; a < 3; ++a) {
                    inside = inside && p[a] >= 0 && p[a] < ext[a];
                    within = within && p[a] < ext[a] + k.pad;
                  }
                  const T v =
                      inside ? in[(((size_t{b} * k.in.c + c) * k.in.d + p[0]) * k.in.h + p[1]) *
                                      k.in.w +
                                  p[2]]
                             : (within ? pad : beyond);
                  if constexpr (sizeof(T) == 4) {
                    facc = avg ? facc + v
                               : (std::isnan(v) || std::isnan(facc) ? NAN : std::max(facc, v));
                  } else {
                    iacc = avg ? iacc + v : std::max<int32_t>(iacc, v);
                  }
                }
            float count = 1.0f;
            for (int a = 0; a < 3; ++a) {
              int64_t lo = start[a] - k.pad, hi = lo + k.k;
              if (k.mode == 1) {
                lo = std::max<int64_t>(lo, 0), hi = std::min(hi, ext[a]);
              } else {
                hi = std::min(hi, ext[a] + k.pad);
              }
              count = count * static_cast<float>(hi - lo);
            }
            const float m = count > 0.0f ? 1.0f / count : 1.0f;
            if constexpr (sizeof(T) == 4) {
              out[at] = avg ? facc * m : facc;
            } else {
              volatile float scaled = static_cast<float>(iacc) * m;
              out[at] = avg ? static_cast<T>(std::min(static_cast<int>(scaled + 0.5f), 255))
                            : static_cast<T>(iacc);
            }
          }
  return out;
}

template <class T>
void ExpectPool(const PoolCase& k, const std::vector<T>& in) {
  writer::Graph g;
  const writer::TensorRef x = g.AddInput(k.in.Shape(), TypeOf<T>(), layout::kNcdhw);
  const uint32_t l = g.AddLayer(kPool3DId, {x});
  auto& p = g.Params<LayerOp65>(l);
  p.convention = k.mode, p.method = k.method;
  p.kernel_d = p.kernel_h = p.kernel_w = k.k;
  p.stride_d = p.stride_h = p.stride_w = k.s;
  p.pad_before_d = p.pad_before_h = p.pad_before_w = k.pad;
  p.pad_after_d = p.pad_after_h = p.pad_after_w = k.pad;
  const uint32_t pad_word = k.pad_byte;
  std::memcpy(&p.pad_value, &pad_word, 4);
  g.SetTensorLayout(g.Output(l), layout::kNcdhw);
  g.MarkOutput(g.Output(l));
  CpuNet n(g);
  std::vector<T> input = in, got(k.out.Count());
  BindInput(n, 0, TypeOf<T>(), k.in, input.data());
  OrvNN_SetOutputDataType(n.net(), 0, TypeOf<T>());
  OrvNN_SetOutputLayout(n.net(), 0, layout::kNcdhw);
  OrvNN_SetOutputBuffer(n.net(), 0, got.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  const std::vector<T> want = PoolReference(in, k);
  for (size_t i = 0; i < want.size(); ++i) {
    if constexpr (sizeof(T) == 4) {
      if (std::isnan(want[i])) {
        ASSERT_TRUE(std::isnan(got[i])) << i;
        continue;
      }
    }
    ASSERT_EQ(got[i], want[i]) << i;
  }
}

TEST(Pooling3DTest, MaximumAndAverageEqualThePlainLoop) {
  const PoolCase cases[] = {
      {"max 3x3x3 stride 1", {1, 4, 5, 6, 6}, 3, 1, 0, 0, 0, {1, 4, 3, 4, 4}},
      {"max 3x3x3 stride 2", {1, 3, 7, 7, 7}, 3, 2, 0, 0, 0, {1, 3, 3, 3, 3}},
      {"average counting pads", {2, 2, 3, 3, 3}, 2, 2, 1, 0, 1, {2, 2, 2, 2, 2}},
      {"average of the input only", {2, 2, 3, 3, 3}, 2, 2, 1, 1, 1, {2, 2, 2, 2, 2}},
      {"average past the pads", {1, 2, 4, 4, 5}, 3, 2, 1, 0, 1, {1, 2, 3, 3, 3}},
  };
  for (const PoolCase& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<float> in = testing::Ramp(k.in.Count(), 3);
    if (k.method == 0) in[7] = NAN;  // a maximum over a NaN is NaN
    ExpectPool<float>(k, in);
    PoolCase bytes = k;
    bytes.pad_byte = 128;
    ExpectPool<uint8_t>(bytes, testing::Bytes(k.in.Count(), 4));
  }
}

// ---- Conv3D, direct 3x3x3 arrangement. ----

constexpr uint32_t kConv3DId = 0x1ba;

struct ConvCase {
  const char* what;
  uint32_t pad_type, pad;
  float pad_value;
  uint32_t act;
  bool bias;
};

// The padded input's value by the per-axis index rules.
double Padded(const std::vector<float>& in, const Dims5& d, uint32_t b, uint32_t c, int64_t z,
              int64_t y, int64_t x, const ConvCase& k) {
  const int64_t ext[3] = {d.d, d.h, d.w};
  int64_t p[3] = {z, y, x};
  for (int a = 0; a < 3; ++a) {
    const int64_t n = ext[a];
    if (p[a] >= 0 && p[a] < n) continue;
    switch (k.pad_type) {
      case 1:
        p[a] = p[a] < 0 ? 0 : n - 1;
        break;
      case 2:
        p[a] = p[a] < 0 ? -p[a] : 2 * (n - 1) - p[a];
        break;
      case 3:
        p[a] = p[a] < 0 ? -1 - p[a] : 2 * n - 1 - p[a];
        break;
      default:
        return k.pad_value;
    }
  }
  return in[(((size_t{b} * d.c + c) * d.d + p[0]) * d.h + p[1]) * d.w + p[2]];
}

TEST(Conv3DTest, DirectArrangementIsWithinRoundingOfADoubleLoop) {
  const Dims5 in_d = {2, 3, 4, 5, 6};
  const uint32_t cout = 5;
  const ConvCase cases[] = {{"no pads, rectifier", 0, 0, 0.0f, 1, true},
                            {"constant 7, clip", 0, 1, 7.0f, 2, true},
                            {"replicate, no bias", 1, 1, 0.0f, 0, false},
                            {"reflect, slopes", 2, 2, 0.0f, 3, true},
                            {"symmetric", 3, 2, 0.0f, 0, true}};
  const std::vector<float> in = testing::Ramp(in_d.Count(), 11);
  const std::vector<float> w = testing::Ramp(size_t{cout} * in_d.c * 27, 12, -0.5f, 0.5f);
  const std::vector<float> bias = testing::Ramp(cout, 13),
                           slopes = testing::Ramp(cout, 14, 0.1f, 0.9f);
  for (const ConvCase& k : cases) {
    SCOPED_TRACE(k.what);
    const Dims5 out_d = {in_d.b, cout, in_d.d + 2 * k.pad - 2, in_d.h + 2 * k.pad - 2,
                         in_d.w + 2 * k.pad - 2};
    writer::Graph g;
    const writer::TensorRef x = g.AddInput(in_d.Shape(), dtype::kFloat32, layout::kNcdhw);
    const uint32_t l = g.AddLayer(kConv3DId, {x});
    auto& p = g.Params<LayerOp57>(l);
    p.num_output = cout, p.group = 1;
    p.kernel_d = p.kernel_h = p.kernel_w = 3;
    p.stride_d = p.stride_h = p.stride_w = 1;
    p.dilation_d = p.dilation_h = p.dilation_w = 1;
    p.pad_before_d = p.pad_before_h = p.pad_before_w = k.pad;
    p.pad_after_d = p.pad_after_h = p.pad_after_w = k.pad;
    auto* rec = reinterpret_cast<uint8_t*>(&p);
    const uint32_t bias_flag = k.bias ? 1 : 0;
    std::memcpy(rec + 40, &k.pad_value, 4);
    std::memcpy(rec + 44, &k.pad_type, 4);
    std::memcpy(rec + 116, &bias_flag, 4);
    std::memcpy(rec + 156, &k.act, 4);
    g.Own(l, {.shape = {.b = cout, .c = in_d.c, .h = 3, .w = 3, .d = 3}, .values = w});
    // Owned: weights, the bias when flagged, the slopes last.
    if (k.bias || k.act == 3) g.Own(l, {.shape = {.w = cout}, .values = k.bias ? bias : slopes});
    if (k.bias && k.act == 3) g.Own(l, {.shape = {.w = cout}, .values = slopes});
    g.SetTensorLayout(g.Output(l), layout::kNcdhw);
    g.MarkOutput(g.Output(l));
    CpuNet n(g);
    std::vector<float> input = in, got(out_d.Count());
    BindInput(n, 0, dtype::kFloat32, in_d, input.data());
    OrvNN_SetOutputDataType(n.net(), 0, dtype::kFloat32);
    OrvNN_SetOutputLayout(n.net(), 0, layout::kNcdhw);
    OrvNN_SetOutputBuffer(n.net(), 0, got.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    size_t at = 0;
    for (uint32_t b = 0; b < out_d.b; ++b)
      for (uint32_t oc = 0; oc < cout; ++oc)
        for (int64_t z = 0; z < out_d.d; ++z)
          for (int64_t y = 0; y < out_d.h; ++y)
            for (int64_t xx = 0; xx < out_d.w; ++xx, ++at) {
              double sum = k.bias ? bias[oc] : 0.0, mag = std::fabs(sum);
              for (uint32_t ic = 0; ic < in_d.c; ++ic)
                for (int t = 0; t < 27; ++t) {
                  const double v =
                      Padded(in, in_d, b, ic, z + t / 9 - int64_t{k.pad},
                             y + t / 3 % 3 - int64_t{k.pad}, xx + t % 3 - int64_t{k.pad}, k) *
                      w[(size_t{oc} * in_d.c + ic) * 27 + static_cast<size_t>(t)];
                  sum += v;
                  mag += std::fabs(v);
                }
              double e = sum;
              if (k.act == 1) e = std::max(e, 0.0);
              if (k.act == 2) e = std::min(std::max(e, 0.0), 6.0);
              if (k.act == 3 && e < 0) e *= slopes[oc];
              ASSERT_NEAR(got[at], e, 1e-4 * std::max(1.0, mag)) << at;
            }
  }
}

TEST(Conv3DTest, RefusalsGiveTheirStatus) {
  const Dims5 in_d = {1, 2, 3, 3, 4};
  struct Case {
    const char* what;
    uint32_t kernel, pad_type, pad, group;
    Status status;
  };
  for (const Case& k : {Case{"5x5x5 kernel", 5, 0, 2, 1, kNnBadArgument},
                        Case{"padding type 4", 3, 4, 1, 1, kNnBadArgument},
                        Case{"reflection wider than the axis", 3, 2, 3, 1, kNnBadArgument},
                        Case{"groups that do not divide", 3, 0, 1, 3, kNnBadArgument}}) {
    SCOPED_TRACE(k.what);
    writer::Graph g;
    const writer::TensorRef x = g.AddInput(in_d.Shape(), dtype::kFloat32, layout::kNcdhw);
    const uint32_t l = g.AddLayer(kConv3DId, {x});
    auto& p = g.Params<LayerOp57>(l);
    p.num_output = 6, p.group = k.group;
    p.kernel_d = p.kernel_h = p.kernel_w = k.kernel;
    p.stride_d = p.stride_h = p.stride_w = 1;
    p.dilation_d = p.dilation_h = p.dilation_w = 1;
    p.pad_before_d = p.pad_before_h = p.pad_before_w = k.pad;
    p.pad_after_d = p.pad_after_h = p.pad_after_w = k.pad;
    std::memcpy(reinterpret_cast<uint8_t*>(&p) + 44, &k.pad_type, 4);
    g.Own(l, {.shape = {.b = 6, .c = 2, .h = k.kernel, .w = k.kernel, .d = k.kernel},
              .values = std::vector<float>(size_t{12} * k.kernel * k.kernel * k.kernel, 1.0f)});
    g.SetTensorLayout(g.Output(l), layout::kNcdhw);
    g.MarkOutput(g.Output(l));
    CpuNet n(g);
    std::vector<float> input(in_d.Count(), 1.0f), got(size_t{6} * 9 * 9 * 9, 5.0f);
    BindInput(n, 0, dtype::kFloat32, in_d, input.data());
    OrvNN_SetOutputDataType(n.net(), 0, dtype::kFloat32);
    OrvNN_SetOutputLayout(n.net(), 0, layout::kNcdhw);
    OrvNN_SetOutputBuffer(n.net(), 0, got.data());
    EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), k.status);
    EXPECT_EQ(got, std::vector<float>(got.size(), 5.0f));
  }
}

}  // namespace
}  // namespace orvnn
