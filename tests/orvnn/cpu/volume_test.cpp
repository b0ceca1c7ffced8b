// The five-dimensional layers through the engine: reshapes to and from the four-dimensional
// layout keep the dense order, every permutation of the five axes follows its index formula,
// element-wise sums follow their stated order (float) and integer formula (8-bit).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>

#include "layer_net.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/op_descs.h"
#include "run_checks.h"

namespace orvnn {
namespace {

using testing::CpuNet;

constexpr uint32_t kReshapeId = 0x25, kEltwiseId = 0x2e, kTransposeId = 0x8b;

// Members stand in dense memory order, with depth between channels and rows. Shape() and the
// arrays handed to the engine put depth last, so conversions go by name and not by position.
struct Dims5 {
  uint32_t b, c, d, h, w;
  size_t Count() const { return size_t{b} * c * d * h * w; }
  writer::Shape Shape() const { return {.b = b, .c = c, .h = h, .w = w, .d = d}; }
};

// Binds input i (five-dimensional, dense) and output 0 (layout and dense extents given).
void BindInput(CpuNet& n, uint32_t i, uint32_t type, const Dims5& d, void* data) {
  // Depth moves to the end here: {b 2, c 2, d 3, h 5, w 3} is passed as 2, 2, 5, 3, 3. Copying the
  // struct order would hand the engine the depth as its height. The data is read during the later
  // OrvNN_Forward, so the caller keeps the buffer alive until that returns.
  const uint32_t dims[5] = {d.b, d.c, d.h, d.w, d.d};
  OrvNN_SetInputDataType(n.net(), i, type);
  OrvNN_SetInputLayout(n.net(), i, layout::kNcdhw);
  OrvNN_SetInputShape(n.net(), i, dims);
  OrvNN_SetInputBuffer(n.net(), i, data);
}

// Decides by size alone: one byte is kUint8 and anything else is kFloat32. The tests instantiate
// it with uint8_t and float; another four-byte type such as int32_t would be labelled float.
template <class T>
constexpr uint32_t TypeOf() {
  return sizeof(T) == 1 ? dtype::kUint8 : dtype::kFloat32;
}

template <class T>
std::vector<T> Values(size_t n, uint32_t seed) {
  // The branch has to be constexpr, because the discarded call returns a vector of the other
  // element type, which does not convert to the return type.
  if constexpr (sizeof(T) == 1) {
    return testing::Bytes(n, seed);
  } else {
    return testing::Ramp(n, seed);
  }
}

// One reshape between the five-dimensional layout and (B, C * D, H, W): the dense order stays.
template <class T>
void ExpectReshape(bool to_4d) {
  // 180 elements. The flat form is {2, 6, 5, 3}: channel c * 3 + d of the four-dimensional tensor
  // is depth slice d of channel c, so c = 1, d = 2 lands in channel 5.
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
    // The five-dimensional direction states its layout in two places, the record's order field and
    // the output tensor itself. The other direction leaves the output tensor at the layout
    // AddLayer gave it.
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
  // Source and target offsets are equal for every element, so the whole buffers can be compared
  // without index arithmetic.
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
// Either side may be a four-dimensional tensor (D = 1), whose float planes are padded whole.
template <class T>
void ExpectPermutation(const std::array<uint32_t, 5>& perm, const Dims5& d,
                       const std::vector<T>& in, uint32_t in_layout = layout::kNcdhw,
                       uint32_t out_layout = layout::kNcdhw) {
  // The extents are listed in the axis numbering that perm uses, b, c, d, h, w, which is not the
  // order of the arrays passed to the engine. With perm {0, 2, 1, 3, 4}, an input {1, 6, 1, 5, 7}
  // has the output {1, 1, 6, 5, 7}.
  const uint32_t ext[5] = {d.b, d.c, d.d, d.h, d.w};
  const Dims5 o = {ext[perm[0]], ext[perm[1]], ext[perm[2]], ext[perm[3]], ext[perm[4]]};
  writer::Graph g;
  const writer::TensorRef x = g.AddInput(d.Shape(), TypeOf<T>(), in_layout);
  const uint32_t t = g.AddLayer(kTransposeId, {x});
  for (int j = 0; j < 5; ++j) g.Params<LayerTranspose>(t).perm[j] = perm[static_cast<size_t>(j)];
  g.SetTensorLayout(g.Output(t), out_layout);
  g.MarkOutput(g.Output(t));
  CpuNet n(g);
  std::vector<T> got(o.Count());
  // A copy, because the binding calls take a pointer to mutable data while the caller's vector is
  // const.
  std::vector<T> input = in;
  if (in_layout == layout::kNcdhw) {
    BindInput(n, 0, TypeOf<T>(), d, input.data());
  } else {
    // The depth is left out of these extents, so a kNchw input must have d.d equal to 1; otherwise
    // they would describe fewer elements than the buffer holds.
    const uint32_t dims[5] = {d.b, d.c, d.h, d.w, 1};
    n.SetInput(TypeOf<T>(), layout::kNchw, dims, input.data());
  }
  OrvNN_SetOutputDataType(n.net(), 0, TypeOf<T>());
  OrvNN_SetOutputLayout(n.net(), 0, out_layout);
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
            // Applies the permutation backwards, from an output position to its source. With perm
            // {0, 2, 3, 1, 4} on {2, 3, 4, 2, 5}, output (0, 1, 0, 2, 3) at offset 43 reads input
            // c = 2, d = 1, h = 0, w = 3 at offset 93.
            for (int j = 0; j < 5; ++j) ic[perm[static_cast<size_t>(j)]] = oc[j];
            const size_t src =
                (((size_t{ic[0]} * d.c + ic[1]) * d.d + ic[2]) * d.h + ic[3]) * d.w + ic[4];
            // A mismatch leaves this helper but not its caller, so the test goes on to the next
            // permutation, and the caller's SCOPED_TRACE says which one failed.
            ASSERT_EQ(got[k], in[src]);
          }
}

TEST(Transpose5DTest, EveryPermutationFollowsTheIndexFormula) {
  const Dims5 d = {2, 3, 4, 2, 5};
  const std::vector<float> in = testing::Ramp(d.Count(), 5);
  // The sorted order is the required start: next_permutation returns false after the last
  // permutation in lexicographic order, so starting from another arrangement would skip all those
  // before it. The count of 5! = 120 checks this.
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

// A four-dimensional tensor on one side keeps its padded planes: 5 x 7 planes lie 36 floats
// apart, not 35, and a swap of C with a depth of 1 leaves every plane where it was.
TEST(Transpose5DTest, AFourDimensionalSideIsAddressedByItsOwnPlanes) {
  struct Case {
    const char* what;
    Dims5 in;
    std::array<uint32_t, 5> perm;
    uint32_t in_layout, out_layout;
  };
  // In each row the kNchw side has a depth of 1 once the permutation is applied: {2, 1, 3, 5, 7}
  // with C and D swapped gives the output {2, 3, 1, 5, 7}. The last two rows swap H and W, so 5 x
  // 7 planes become 7 x 5.
  const Case kCases[] = {
      {"channels into depth", {1, 6, 1, 5, 7}, {0, 2, 1, 3, 4}, layout::kNchw, layout::kNcdhw},
      {"depth into channels", {2, 1, 3, 5, 7}, {0, 2, 1, 3, 4}, layout::kNcdhw, layout::kNchw},
      {"rows and columns out", {2, 3, 1, 5, 7}, {0, 1, 2, 4, 3}, layout::kNcdhw, layout::kNchw},
      {"rows and columns in", {2, 3, 1, 5, 7}, {0, 1, 2, 4, 3}, layout::kNchw, layout::kNcdhw},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ExpectPermutation<float>(c.perm, c.in, testing::Ramp(c.in.Count(), 9), c.in_layout,
                             c.out_layout);
  }
  // A depth of 2 has no room in a four-dimensional output: refused, nothing written past it.
  writer::Graph g;
  // Swapping C and D turns this into {1, 3, 2, 5, 7}.
  const Dims5 d = {1, 2, 3, 5, 7};
  const uint32_t t =
      g.AddLayer(kTransposeId, {g.AddInput(d.Shape(), dtype::kFloat32, layout::kNcdhw)});
  const uint32_t swap_cd[5] = {0, 2, 1, 3, 4};
  std::copy(swap_cd, swap_cd + 5, g.Params<LayerTranspose>(t).perm);
  g.SetTensorLayout(g.Output(t), layout::kNchw);
  g.MarkOutput(g.Output(t));
  CpuNet n(g);
  std::vector<float> in = testing::Ramp(d.Count(), 3), out(d.Count());
  BindInput(n, 0, dtype::kFloat32, d, in.data());
  OrvNN_SetOutputDataType(n.net(), 0, dtype::kFloat32);
  OrvNN_SetOutputLayout(n.net(), 0, layout::kNchw);
  OrvNN_SetOutputBuffer(n.net(), 0, out.data());
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnBadArgument);
}

// ---- Eltwise3D. ----

template <class T>
Status RunSum(const std::vector<std::vector<T>>& ins, const Dims5& d,
              const std::function<void(LayerEltwise&)>& set, std::vector<T>* out,
              const std::vector<int32_t>& zeros = {}) {
  // Returns the engine's status instead of asserting it, so that the refusal tests can use the
  // same path. The engine writes straight into *out, which the caller must already have sized to
  // d.Count(); its old contents show whether a refused run wrote anything.
  writer::Graph g;
  std::vector<writer::TensorRef> refs;
  for (size_t i = 0; i < ins.size(); ++i) {
    refs.push_back(g.AddInput(d.Shape(), TypeOf<T>(), layout::kNcdhw));
    // When zero points are given there must be one per input. The scale stays 1 because the
    // integer formula works from the multipliers alone.
    if (!zeros.empty()) g.SetTensorType(refs.back(), TypeOf<T>(), 1.0f, zeros[i]);
  }
  // The layer takes its inputs in the order of refs. That order matters for float sums and decides
  // which multiplier belongs to which input. The record is set before CpuNet is built, since the
  // network is made from the finished graph.
  const uint32_t e = g.AddLayer(kEltwiseId, refs);
  set(g.Params<LayerEltwise>(e));
  g.SetTensorLayout(g.Output(e), layout::kNcdhw);
  g.MarkOutput(g.Output(e));
  CpuNet n(g);
  // The copies give BindInput mutable pointers, and they live until OrvNN_Forward has returned.
  std::vector<std::vector<T>> inputs = ins;
  for (uint32_t i = 0; i < inputs.size(); ++i) BindInput(n, i, TypeOf<T>(), d, inputs[i].data());
  OrvNN_SetOutputDataType(n.net(), 0, TypeOf<T>());
  OrvNN_SetOutputLayout(n.net(), 0, layout::kNcdhw);
  OrvNN_SetOutputBuffer(n.net(), 0, out->data());
  return OrvNN_Forward(n.net(), nullptr);
}

TEST(Eltwise3DTest, FloatSumsPairInputsInTheirOrderAndRectify) {
  const Dims5 d = {2, 2, 3, 3, 5};
  // One plain pair, one pair with a leftover, and two pairs with a leftover: the three shapes the
  // pairing below can take.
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
          // Input k is paired with input k + h, and an odd last input is added at the end. Five
          // inputs give ((in0 + in2) + (in1 + in3)) + in4. Float addition is not associative, so
          // the exact comparison below holds only if the layer adds in this same order.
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
    // Over the shift of 22 these are the factors 0.5, 0.375, -0.25 and 0.3125. The negative one
    // lets the four-input sums fall as well as rise.
    const int32_t m[4] = {1 << 21, 3 << 19, -(1 << 20), 5 << 18};
    for (size_t i = 0; i < count; ++i) {
      ins.push_back(testing::Bytes(d.Count(), static_cast<uint32_t>(i + 7)));
      // The zero points are 3, 13, 23 and 33. They differ so that pairing an input with another
      // input's zero point changes the sum.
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
      // Adding 2^21 before the shift by 22 rounds to nearest, with halves going up. Inputs 103 and
      // 53 with zero points 3 and 13 give 100 * 0.5 + 40 * 0.375 = 65. No output zero point
      // enters, since RunSum sets none.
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
  // The exact result is 3.5, so this pins down that a half rounds up.
  EXPECT_EQ(out[0], 4);
}

TEST(Eltwise3DTest, RefusalsGiveTheirStatus) {
  const Dims5 d = {1, 1, 2, 2, 8};
  const std::vector<float> a(d.Count(), -0.5f);
  // A value that no sum of the inputs gives (-0.5 - 0.5 = -1, or 0 when rectified), so a write by
  // a refused run would show.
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
  // Eleven inputs, all of the right type and shape, so the number of inputs is what the layer
  // refuses.
  EXPECT_EQ(RunSum<uint8_t>(
                std::vector<std::vector<uint8_t>>(11, b), d, [](LayerEltwise&) {}, &out8),
            kNnBadArgument);
  EXPECT_EQ(out8, std::vector<uint8_t>(d.Count(), 9));
}

// ---- Pooling3D. ----

constexpr uint32_t kPool3DId = 0x252;

// method 1 is the average and 0 the maximum. mode 1 divides an average by the input elements
// alone, while the other modes count pads too. out is written by hand rather than computed,
// because the rounding of the output extent depends on the mode.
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
  // Signed 64-bit extents, because positions before the input become negative once the pad is
  // subtracted.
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
            // Window starts are in padded coordinates, where the input begins at k.pad.
            const int64_t start[3] = {od * k.s, oh * k.s, ow * k.s};
            float facc = avg ? 0.0f : -FLT_MAX;
            int32_t iacc = 0;
            for (int64_t d = start[0]; d < start[0] + k.k; ++d)
              for (int64_t h = start[1]; h < start[1] + k.k; ++h)
                for (int64_t w = start[2]; w < start[2] + k.k; ++w) {
                  const int64_t p[3] = {d - k.pad, h - k.pad, w - k.pad};
                  bool inside = true, within = true;
                  // Three zones along each axis. With extent 5 and pad 1, p = -1 and p = 5 are
                  // pads and p = 6 is past them. The lower side of within needs no test: a window
                  // starts at padded index 0 or later, so p is at least -pad. One axis beyond the
                  // pads is enough to make the element count as beyond.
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
                    // NaN is tested explicitly because std::max(facc, v) returns facc when v is
                    // NaN, which would lose it. For an average, the sum runs in D, H, W order in
                    // single precision, and its rounding is part of the expected value.
                    facc = avg ? facc + v
                               : (std::isnan(v) || std::isnan(facc) ? NAN : std::max(facc, v));
                  } else {
                    iacc = avg ? iacc + v : std::max<int32_t>(iacc, v);
                  }
                }
            float count = 1.0f;
            // The divisor is the product of the window's counted lengths. For extent 3, kernel 2,
            // stride 2, pad 1, the first window spans -1 to 1: it counts 2 per axis, 8 in all,
            // with pads included, but 1 per axis, 1 in all, under mode 1. The corner output is
            // thus in[0] / 8 or in[0].
            for (int a = 0; a < 3; ++a) {
              int64_t lo = start[a] - k.pad, hi = lo + k.k;
              if (k.mode == 1) {
                lo = std::max<int64_t>(lo, 0), hi = std::min(hi, ext[a]);
              } else {
                // Positions past the end pad are not counted. With extent 4, kernel 3, stride 2
                // and pad 1, the third window spans 3 to 6 but is cut at 5, so it counts 2.
                hi = std::min(hi, ext[a] + k.pad);
              }
              count = count * static_cast<float>(hi - lo);
            }
            // A window that counts nothing would divide by zero, so its factor is 1. The sum is
            // multiplied by the reciprocal rather than divided by the count; the two can differ in
            // the last bit, and the float comparison is exact.
            const float m = count > 0.0f ? 1.0f / count : 1.0f;
            if constexpr (sizeof(T) == 4) {
              out[at] = avg ? facc * m : facc;
            } else {
              // volatile forces the product to be rounded and stored as a float before 0.5 is
              // added. Otherwise the two steps could be fused into one multiply-add, whose
              // different rounding may change a result near a half. A sum of 20 over 8 gives 2.5 +
              // 0.5, stored as 3.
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
  // Copies the word bit for bit, with no conversion to float: pad byte 128 is stored as the
  // integer 128. The float runs leave pad_byte at 0, whose bits also read as 0.0f.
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
      // NaN compares unequal to itself, so an expected NaN needs its own check and must skip the
      // equality below.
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
      // Five channels: a second group with one lane; rows of 5 end inside the first block.
      {"max 3x3x3 stride 1 padded, five channels", {1, 5, 3, 4, 5}, 3, 1, 1, 0, 0, {1, 5, 3, 4, 5}},
      {"max 3x3x3 stride 3 (no specialised kernel)",
       {1, 2, 7, 7, 7},
       3,
       3,
       1,
       0,
       0,
       {1, 2, 3, 3, 3}},
      {"average 2x2x2, windows inside the pads", {1, 3, 5, 5, 9}, 2, 2, 0, 2, 1, {1, 3, 2, 2, 4}},
  };
  for (const PoolCase& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<float> in = testing::Ramp(k.in.Count(), 3);
    if (k.method == 0) in[7] = NAN;  // a maximum over a NaN is NaN
    ExpectPool<float>(k, in);
    // The 8-bit run gets a pad byte other than 0, so that in an average the pads can be told from
    // the positions past them, which count as 0. The maximum ignores it in the reference.
    PoolCase bytes = k;
    bytes.pad_byte = 128;
    ExpectPool<uint8_t>(bytes, testing::Bytes(k.in.Count(), 4));
  }
}

// ---- Conv3D: four arrangements, float and 8-bit. ----

constexpr uint32_t kConv3DId = 0x1ba;

using Axes = std::array<uint32_t, 3>;  // D, H, W
constexpr Axes k3 = {3, 3, 3}, s1 = {1, 1, 1}, p0 = {0, 0, 0}, p1 = {1, 1, 1}, p2 = {2, 2, 2};

struct ConvCase {
  const char* what;
  uint32_t arrangement;  // 20 direct, 32 sliding window, 44 Winograd, 45 column matrix
  Dims5 in;
  uint32_t cout, groups;
  Axes kernel, stride, dilation, pad_begin, pad_end;
  uint32_t pad_type = 0;
  float pad_value = 0.0f;  // the 8-bit path's fill byte is its integer part
  uint32_t act = 0;        // float only
  bool bias = true;

  // The usual floor formula. Extent 7 with pads 1 and 1, kernel 3, stride 2 and dilation 1 gives
  // (9 - 2 - 1) / 2 + 1 = 4. The arithmetic is unsigned, so the padded extent must be at least as
  // long as the dilated kernel, or the difference wraps to a huge number.
  uint32_t Out(int a) const {
    const uint32_t ext[3] = {in.d, in.h, in.w};
    return (ext[a] + pad_begin[a] + pad_end[a] - dilation[a] * (kernel[a] - 1) - 1) / stride[a] + 1;
  }
  Dims5 OutDims() const { return {in.b, cout, Out(0), Out(1), Out(2)}; }
  uint32_t Cig() const { return in.c / groups; }
  // 1.5 becomes 1 and -1 becomes 255. The step through int32_t is needed for negative values,
  // whose direct conversion from float to an unsigned type is undefined.
  uint8_t FillByte() const { return static_cast<uint8_t>(static_cast<int32_t>(pad_value)); }
  writer::Shape WeightShape() const {
    return {.b = cout, .c = Cig(), .h = kernel[1], .w = kernel[2], .d = kernel[0]};
  }
  size_t WeightCount() const { return size_t{cout} * Cig() * kernel[0] * kernel[1] * kernel[2]; }
};

// The real index padded index p reads on an axis of n, or -1 for the constant: the nearest
// edge, or the mirror image about the edge sample (2) or about the edge itself (3).
int64_t PaddedIndex(int64_t p, int64_t n, uint32_t type) {
  // For n = 4, p = -2 maps to 0 (type 1), 2 (type 2) or 1 (type 3), and p = 5 maps to 3, 1 or 2.
  // The mirror is applied once, so a pad may be at most n - 1 wide for type 2 and n for type 3;
  // beyond that the image itself falls outside the axis.
  if (p >= 0 && p < n) return p;
  if (type == 1) return std::clamp<int64_t>(p, 0, n - 1);
  if (type != 2 && type != 3) return -1;
  const int64_t edge = type == 3 ? 1 : 0;
  return p < 0 ? -p - edge : 2 * (n - 1) + edge - p;
}

// The convolution as a plain loop over the padded input: f(acc, weight index, input value)
// for every tap of output (b, oc, z, y, x), the input value null for the constant.
template <class T, class F>
void ForEachTap(const ConvCase& k, const std::vector<T>& in, uint32_t b, uint32_t oc, int64_t z,
                int64_t y, int64_t x, F&& f) {
  const int64_t ext[3] = {k.in.d, k.in.h, k.in.w};
  // The first input channel of the group that oc belongs to. With 8 channels in, 8 out and 2
  // groups, output channel 5 gives 5 / 4 * 4 = 4, so it reads channels 4 to 7.
  const uint32_t cig = k.Cig(), first = oc / (k.cout / k.groups) * cig;
  // Weights are dense in the order oc, ci, kd, kh, kw, the order of the loops, so stepping wi once
  // per tap is enough. It must also step on taps that read the constant.
  size_t wi = size_t{oc} * cig * k.kernel[0] * k.kernel[1] * k.kernel[2];
  for (uint32_t ci = 0; ci < cig; ++ci)
    for (int64_t kd = 0; kd < k.kernel[0]; ++kd)
      for (int64_t kh = 0; kh < k.kernel[1]; ++kh)
        for (int64_t kw = 0; kw < k.kernel[2]; ++kw, ++wi) {
          const int64_t o[3] = {z, y, x}, kk[3] = {kd, kh, kw};
          int64_t at[3];
          bool inside = true;
          for (int a = 0; a < 3; ++a) {
            at[a] = PaddedIndex(o[a] * k.stride[a] + kk[a] * k.dilation[a] - k.pad_begin[a], ext[a],
                                k.pad_type);
            // A single axis in the constant pad makes the whole tap the constant, even where the
            // other two axes hit the input.
            inside = inside && at[a] >= 0;
          }
          const T* v =
              inside ? &in[(((size_t{b} * k.in.c + first + ci) * k.in.d + at[0]) * k.in.h + at[1]) *
                               k.in.w +
                           at[2]]
                     : nullptr;
          f(wi, v);
        }
}

// f(dense index, b, oc, z, y, x) for every output element in memory order.
template <class F>
void ForEachOutput(const ConvCase& k, F&& f) {
  // Output extents come from the case's formula and not from the network, so the walk also fixes
  // how large a result buffer has to be.
  const Dims5 o = k.OutDims();
  size_t at = 0;
  for (uint32_t b = 0; b < o.b; ++b)
    for (uint32_t oc = 0; oc < o.c; ++oc)
      for (int64_t z = 0; z < o.d; ++z)
        for (int64_t y = 0; y < o.h; ++y)
          for (int64_t x = 0; x < o.w; ++x) f(at++, b, oc, z, y, x);
}

struct FloatData {
  std::vector<float> in, w, bias, slopes;
};

FloatData MakeFloatData(const ConvCase& k) {
  // Bias and slopes have one value per output channel and are made for every case; FloatGraph
  // decides which of them the layer owns. Slopes of 0.1 to 0.9 keep a scaled negative output
  // different from both 0 and the unscaled value.
  return {testing::Ramp(k.in.Count(), 11), testing::Ramp(k.WeightCount(), 12, -0.5f, 0.5f),
          testing::Ramp(k.cout, 13), testing::Ramp(k.cout, 14, 0.1f, 0.9f)};
}

// The output scale is mul / 2^shift. MakeByteData replaces mul by a value fitted to the kernel,
// and keeps the zero points and the shift given here.
struct ByteData {
  std::vector<uint8_t> in, w;
  std::vector<int32_t> bias;
  int32_t zi = 117, zw = 131, zo = 121;
  int32_t mul = 1 << 24;
  uint32_t shift = 36;
};

ByteData MakeByteData(const ConvCase& k) {
  ByteData d{testing::Bytes(k.in.Count(), 21), testing::Bytes(k.WeightCount(), 22), {}};
  // A scale that keeps most sums of (x - zi)(w - zw) inside the byte range.
  const double taps = static_cast<double>(k.Cig()) * k.kernel[0] * k.kernel[1] * k.kernel[2];
  // The typical size of a sum of mixed signs grows with the square root of its length, hence the
  // root. 81 taps give 50 / (9 * 5500), about 0.00101, or 6.9e7 once scaled by 2^36. A single tap
  // gives the largest multiplier, about 6.2e8, which still fits in int32_t.
  d.mul = static_cast<int32_t>(std::ldexp(50.0 / (std::sqrt(taps) * 5500.0), d.shift));
  const std::vector<uint8_t> b = testing::Bytes(k.cout, 23);
  // Biases run from -128 * 40 = -5120 to 127 * 40 = 5080, the size of a few taps' products, so
  // they shift the outputs without swamping them.
  for (uint8_t v : b) d.bias.push_back((int32_t{v} - 128) * 40);
  return d;
}

// The layer of a case over one input; `set` may change its record before writing.
writer::Graph ConvGraph(const ConvCase& k, uint32_t type,
                        const std::function<void(writer::Graph&, uint32_t)>& own,
                        const std::function<void(LayerOp57&)>& set = {}) {
  writer::Graph g;
  const writer::TensorRef x = g.AddInput(k.in.Shape(), type, layout::kNcdhw);
  const uint32_t l = g.AddLayer(kConv3DId, {x});
  auto& p = g.Params<LayerOp57>(l);
  p.num_output = k.cout, p.group = k.groups;
  p.kernel_d = k.kernel[0], p.kernel_h = k.kernel[1], p.kernel_w = k.kernel[2];
  p.stride_d = k.stride[0], p.stride_h = k.stride[1], p.stride_w = k.stride[2];
  p.dilation_d = k.dilation[0], p.dilation_h = k.dilation[1], p.dilation_w = k.dilation[2];
  p.pad_before_d = k.pad_begin[0], p.pad_before_h = k.pad_begin[1], p.pad_before_w = k.pad_begin[2];
  p.pad_after_d = k.pad_end[0], p.pad_after_h = k.pad_end[1], p.pad_after_w = k.pad_end[2];
  p.pad_type = k.pad_type;
  p.bias_term = k.bias ? 1 : 0;
  p.act_type = k.act;
  // The order is fixed: own fills in the fields and constants that depend on the type, then set
  // has the last word. A refusal test can so raise a flag for a constant that own, following the
  // case, did not supply.
  own(g, l);
  if (set) set(g.Params<LayerOp57>(l));
  g.SetTensorLayout(g.Output(l), layout::kNcdhw);
  g.MarkOutput(g.Output(l));
  return g;
}

writer::Graph FloatGraph(const ConvCase& k, const FloatData& d,
                         const std::function<void(LayerOp57&)>& set = {}) {
  return ConvGraph(
      k, dtype::kFloat32,
      [&](writer::Graph& g, uint32_t l) {
        // The record keeps a float pad as its bit pattern, so it is copied in as bytes. An
        // assignment would convert 1.5f to another value; the 8-bit graph does assign, because
        // there the field holds an integer.
        std::memcpy(&g.Params<LayerOp57>(l).pad_value, &k.pad_value, 4);
        g.Own(l, {.shape = k.WeightShape(), .values = d.w});
        // Owned: the weights, the bias when flagged, the slopes last.
        if (k.bias) g.Own(l, {.shape = {.w = k.cout}, .values = d.bias});
        if (k.act == 3) g.Own(l, {.shape = {.w = k.cout}, .values = d.slopes});
      },
      set);
}

std::vector<uint8_t> BiasBytes(const std::vector<int32_t>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  // The raw constant takes bytes, so the 32-bit values are copied in the machine's own byte order.
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

writer::Graph ByteGraph(const ConvCase& k, const ByteData& d,
                        const std::function<void(LayerOp57&)>& set = {}) {
  return ConvGraph(
      k, dtype::kUint8,
      [&](writer::Graph& g, uint32_t l) {
        auto& p = g.Params<LayerOp57>(l);
        p.pad_value = k.FillByte();
        p.quant_mul = d.mul;
        p.quant_shift = static_cast<uint8_t>(d.shift);
        // The callback receives the layer but not its input, so the input tensor is named by
        // number. The reference loop uses neither scale, 0.05 nor 0.1: what reaches the output is
        // set by quant_mul and quant_shift, together with the zero points.
        g.SetTensorType(writer::TensorRef{1}, dtype::kUint8, 0.05f, d.zi);
        g.SetTensorType(g.Output(l), dtype::kUint8, 0.1f, d.zo);
        g.Own(
            l,
            {.shape = k.WeightShape(), .data_type = dtype::kUint8, .raw = d.w, .zero_point = d.zw});
        if (k.bias)
          g.Own(l, {.shape = {.w = k.cout}, .data_type = dtype::kInt32, .raw = BiasBytes(d.bias)});
      },
      set);
}

// Runs twice over the case's input: the first output, after checking that the second run
// allocates nothing, writes only its tensors and workspace, and gives the same output.
template <class T>
std::vector<T> RunConv(const writer::Graph& g, const ConvCase& k, const std::vector<T>& in) {
  CpuNet n(g, {.cpu_conv3d_layout = k.arrangement});
  // The second run writes to its own zeroed buffer; sharing one would compare the first result
  // with itself.
  std::vector<T> input = in, got(k.OutDims().Count()), again(got.size());
  BindInput(n, 0, TypeOf<T>(), k.in, input.data());
  OrvNN_SetOutputDataType(n.net(), 0, TypeOf<T>());
  OrvNN_SetOutputLayout(n.net(), 0, layout::kNcdhw);
  OrvNN_SetOutputBuffer(n.net(), 0, got.data());
  // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be used in a
  // function that returns one. The buffer is therefore returned even after a failed run, and the
  // caller compares it.
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  OrvNN_SetOutputBuffer(n.net(), 0, again.data());
  const testing::RunMemory run = testing::RunInsideWorkMemory(n);
  EXPECT_EQ(run.status, kNnOk);
  EXPECT_EQ(run.allocations, 0);
  EXPECT_EQ(again, got);
  return got;
}

// what, arrangement, input, Cout, groups; kernel, stride, dilation, pads before and after
// (D, H, W); padding type, pad value, activation, bias.
const ConvCase kConvCases[] = {
    {"direct, no pads, rectifier", 20, {2, 3, 4, 5, 13}, 5, 1, k3, s1, s1, p0, p0, 0, 0, 1},
    {"direct, constant 7, clip", 20, {1, 3, 4, 5, 6}, 5, 1, k3, s1, s1, p1, p1, 0, 7.0f, 2},
    {"direct, replicate, no bias",
     20,
     {1, 2, 3, 4, 5},
     3,
     1,
     k3,
     s1,
     s1,
     {1, 0, 2},
     {0, 1, 1},
     1,
     0,
     0,
     false},
    {"direct, reflect, slopes", 20, {2, 3, 4, 5, 6}, 5, 1, k3, s1, s1, p2, p2, 2, 0, 3},
    {"direct, symmetric", 20, {1, 2, 4, 5, 6}, 4, 1, k3, s1, s1, {2, 1, 2}, {2, 2, 1}, 3},
    {"slide, 3x3x3 stride 1, Wout 7", 32, {1, 3, 4, 5, 9}, 5, 1, k3, s1, s1, p0, p0, 0, 0, 1},
    {"slide, 3x3x3 stride 2, pads", 32, {2, 4, 7, 7, 9}, 6, 1, k3, {2, 2, 2}, s1, p1, p1, 0, -1.0f},
    {"slide, groups 2 of four", 32, {1, 8, 3, 4, 6}, 8, 2, k3, s1, s1, p1, p1, 1},
    {"slide, depthwise", 32, {1, 5, 4, 5, 7}, 5, 5, k3, s1, s1, p1, p1, 3, 0, 3},
    {"slide, strides 2, 2, 1 and Cog 6", 32, {1, 4, 6, 7, 8}, 12, 2, k3, {2, 2, 1}, s1, p0, p0},
    {"slide, dilation 2, Cig 5",
     32,
     {1, 10, 5, 6, 9},
     4,
     2,
     {3, 2, 3},
     s1,
     {2, 1, 2},
     {1, 0, 1},
     {1, 1, 2},
     2,
     0,
     2},
    {"winograd, 3 x 3 x 9 out, Cout 5", 44, {1, 3, 5, 5, 11}, 5, 1, k3, s1, s1, p0, p0},
    {"winograd, constant 1.5, border tiles",
     44,
     {2, 2, 4, 3, 13},
     4,
     1,
     k3,
     s1,
     s1,
     p1,
     p1,
     0,
     1.5f,
     1},
    {"winograd, replicate", 44, {1, 4, 3, 6, 7}, 6, 1, k3, s1, s1, {1, 1, 0}, {0, 1, 2}, 1, 0, 3},
    {"columns, 1x1x1 in place", 45, {2, 5, 3, 4, 7}, 6, 1, {1, 1, 1}, s1, s1, p0, p0},
    {"columns, constant 1.5, stride 2",
     45,
     {1, 3, 5, 6, 7},
     6,
     1,
     k3,
     {2, 2, 2},
     s1,
     p1,
     p1,
     0,
     1.5f,
     2},
    {"columns, Ncol 12, 1x2x2", 45, {1, 2, 2, 4, 4}, 3, 1, {1, 2, 2}, s1, s1, p0, {0, 1, 0}},
    {"columns, panels of output rows", 45, {1, 16, 4, 6, 30}, 5, 1, k3, s1, s1, p1, p1, 0, 0.5f},
    {"columns, reflect, dilation 2",
     45,
     {1, 3, 4, 5, 6},
     5,
     1,
     k3,
     s1,
     {1, 2, 2},
     {1, 2, 2},
     {1, 2, 2},
     2,
     0,
     3},
};

void ExpectFloatCase(const ConvCase& k) {
  const FloatData d = MakeFloatData(k);
  const std::vector<float> got = RunConv(FloatGraph(k, d), k, d.in);
  ForEachOutput(k, [&](size_t at, uint32_t b, uint32_t oc, int64_t z, int64_t y, int64_t x) {
    // mag adds up the absolute values of the bias and of every product. Rounding error follows
    // these magnitudes and not the result, which may be close to 0 after cancellation, so the
    // tolerance is scaled by mag: 0.002 for mag 20, and at least 0.0001.
    double sum = k.bias ? d.bias[oc] : 0.0, mag = std::fabs(sum);
    ForEachTap(k, d.in, b, oc, z, y, x, [&](size_t wi, const float* v) {
      const double product = (v != nullptr ? *v : k.pad_value) * double{d.w[wi]};
      sum += product;
      mag += std::fabs(product);
    });
    // Activations come after the full sum: 1 cuts negatives to 0, 2 clips to 0 .. 6, and 3 scales
    // negatives by the slope of their output channel.
    if (k.act == 1) sum = std::max(sum, 0.0);
    if (k.act == 2) sum = std::min(std::max(sum, 0.0), 6.0);
    if (k.act == 3 && sum < 0) sum *= d.slopes[oc];
    // A failed assertion returns from this lambda, not from the walk over the outputs, so one bad
    // layer can report many elements.
    ASSERT_NEAR(got[at], sum, 1e-4 * std::max(1.0, mag)) << at;
  });
}

// Returns the share of outputs that the byte range clamps.
double ExpectByteCase(const ConvCase& k) {
  const ByteData d = MakeByteData(k);
  const std::vector<uint8_t> got = RunConv(ByteGraph(k, d), k, d.in);
  const int64_t fill = k.FillByte();
  size_t clamped = 0;
  ForEachOutput(k, [&](size_t at, uint32_t b, uint32_t oc, int64_t z, int64_t y, int64_t x) {
    int64_t acc = k.bias ? d.bias[oc] : 0;
    ForEachTap(k, d.in, b, oc, z, y, x, [&](size_t wi, const uint8_t* v) {
      // The pad constant is a stored byte and loses the input zero point just as data does: a fill
      // of 1 contributes 1 - 117 = -116 times the weight, not 0.
      acc += ((v != nullptr ? *v : fill) - d.zi) * (int64_t{d.w[wi]} - d.zw);
    });
    // The zero point is added before the shift, which is exact since it is a multiple of 2^shift,
    // and the last term rounds to nearest. At a scale of 0.00101 an acc of 9900 gives 10 + 121 =
    // 131. No activation is applied, although the record carries act_type here too.
    const int64_t t =
        (acc * d.mul + (int64_t{d.zo} << d.shift) + (int64_t{1} << (d.shift - 1))) >> d.shift;
    clamped += t < 0 || t > 255 ? 1 : 0;
    ASSERT_EQ(got[at], std::clamp<int64_t>(t, 0, 255)) << at;
  });
  return static_cast<double>(clamped) / static_cast<double>(std::max<size_t>(got.size(), 1));
}

TEST(Conv3DTest, FloatArrangementsAreWithinRoundingOfADoubleLoop) {
  for (const ConvCase& k : kConvCases) {
    SCOPED_TRACE(k.what);
    ExpectFloatCase(k);
  }
}

TEST(Conv3DTest, EightBitArrangementsEqualAnIntegerLoop) {
  for (const ConvCase& k : kConvCases) {
    SCOPED_TRACE(k.what);
    // A clamped output hides errors in its sum, so a case that clamped often would pass while
    // checking little.
    EXPECT_LT(ExpectByteCase(k), 0.25);  // most outputs lie inside the byte range
  }
}

// Layers drawn at random within what each arrangement takes: extents, channel counts, groups,
// kernels, steps, pads of every type and activations the table does not name.
ConvCase RandomCase(std::mt19937& rng) {
  // Both ends are inclusive. Every draw advances the shared generator, so adding, removing or
  // reordering a draw changes all the cases after it. The distribution's algorithm is left to the
  // standard library, so another library may draw different layers from the same seed.
  const auto pick = [&](int lo, int hi) {
    return static_cast<uint32_t>(std::uniform_int_distribution<int>(lo, hi)(rng));
  };
  static constexpr uint32_t kArrangements[] = {20, 32, 44, 45};
  // Braced initialisers are evaluated from left to right, which fixes the order of these draws;
  // function arguments would not promise that. The channel count of 1 is a placeholder until the
  // groups are known.
  ConvCase k = {"random",
                kArrangements[pick(0, 3)],
                {pick(1, 2), 1, pick(1, 5), pick(1, 6), pick(1, 12)},
                1,
                1,
                k3,
                s1,
                s1,
                p0,
                p0};
  // These two arrangements keep the 3x3x3 kernel with stride and dilation 1. The column matrix
  // varies all three but stays at one group; the sliding window varies the groups as well.
  const bool square = k.arrangement == 20 || k.arrangement == 44;
  if (k.arrangement == 32) k.groups = pick(1, 3);
  const bool depthwise = k.arrangement == 32 && pick(0, 2) == 0;
  // Both channel counts are built as multiples of the groups, so the groups divide them. Depthwise
  // layers have one channel in and one out per group.
  k.in.c = depthwise ? k.groups : k.groups * pick(1, 5);
  k.cout = depthwise ? k.groups : k.groups * pick(1, 6);
  k.pad_type = pick(0, 3);
  // A whole number within 0 .. 255, so the float pad and the 8-bit fill byte are the same value.
  k.pad_value = static_cast<float>(pick(0, 255));
  k.act = pick(0, 3);
  k.bias = pick(0, 1) == 1;
  const uint32_t ext[3] = {k.in.d, k.in.h, k.in.w};
  for (int a = 0; a < 3; ++a) {
    if (!square) {
      k.kernel[a] = pick(1, 3), k.stride[a] = pick(1, 2), k.dilation[a] = pick(1, 2);
    }
    // The bound keeps a mirrored index inside the axis: an axis of 1 has no reflection at all, but
    // a symmetric pad of 1. The other types can take the full 2.
    const uint32_t widest = k.pad_type == 2 ? ext[a] - 1 : k.pad_type == 3 ? ext[a] : 2;
    k.pad_begin[a] = std::min(pick(0, 2), widest), k.pad_end[a] = std::min(pick(0, 2), widest);
    // At least one output: a smaller kernel, or a longer end pad, replicating where a mirror
    // cannot reach (which keeps the other axes' pads valid).
    while (ext[a] + k.pad_begin[a] + k.pad_end[a] < k.dilation[a] * (k.kernel[a] - 1) + 1) {
      // With a kernel of 1 the dilated length is 1, which any axis reaches, so the loop ends at
      // its next test.
      if (!square) {
        k.kernel[a] = 1;
        continue;
      }
      if (k.pad_type >= 2) k.pad_type = 1;
      // An axis of 1 without pads grows its end pad to 2, which gives the fixed kernel of 3
      // exactly one output.
      ++k.pad_end[a];
    }
  }
  return k;
}

TEST(Conv3DTest, RandomLayersEqualThePlainLoops) {
  std::mt19937 rng(18);
  for (int i = 0; i < 40; ++i) {
    const ConvCase k = RandomCase(rng);
    SCOPED_TRACE(::testing::Message() << "case " << i << ": arrangement " << k.arrangement
                                      << ", groups " << k.groups << ", kernel " << k.kernel[0]
                                      << k.kernel[1] << k.kernel[2] << ", pad type " << k.pad_type);
    // Both helpers draw their data from fixed seeds and take all else from the case, so the
    // numbers in the trace and the case index are enough to find the layer again. The share of
    // clamped outputs is not bounded for random layers.
    ExpectFloatCase(k);
    (void)ExpectByteCase(k);
  }
}

TEST(Conv3DTest, TheWriterChoosesAnArrangementThatFitsTheLayer) {
  struct Choice {
    ConvCase conv;
    uint32_t arrangement;
  };
  const Choice choices[] = {
      {{"3x3x3", 0, {1, 4, 3, 4, 5}, 4, 1, k3, s1, s1, p1, p1}, 20},
      {{"groups", 0, {1, 4, 3, 4, 5}, 4, 2, k3, s1, s1, p1, p1}, 32},
      {{"1x1x1", 0, {1, 4, 3, 4, 5}, 4, 1, {1, 1, 1}, s1, s1, p0, p0}, 45},
      {{"1x1x1 with pads", 0, {1, 4, 3, 4, 5}, 4, 1, {1, 1, 1}, s1, s1, p1, p0}, 32},
      {{"3x3x3 stride 2", 0, {1, 4, 5, 5, 5}, 4, 1, k3, {2, 2, 2}, s1, p0, p0}, 32},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.conv.what);
    // No arrangement is passed in the options here, unlike in RunConv, so the choice falls to the
    // writer; the 0 in each case is not used.
    CpuNet n(FloatGraph(c.conv, MakeFloatData(c.conv)));
    const uint32_t layer = n.OutputTensor().producer;
    // The arrangement is read from the layout of the layer's first owned tensor, the weights. A
    // unit kernel gets the column matrix without pads, and the sliding window once it has them.
    EXPECT_EQ(TensorAt(n.net(), LayerOwnedTensor(n.net(), layer, 0))->layout, c.arrangement);
  }
}

// Refusals leave the layer's output tensor as it was: the work memory's canary.
struct Refusal {
  const char* what;
  ConvCase conv;
  Status status;
  // The two hooks act at different times: set changes the record before the network is written,
  // while patch changes the finished network, for states that the writer itself would not produce.
  std::function<void(LayerOp57&)> set = {};
  std::function<void(CpuNet&)> patch = {};  // on the written network
  bool also_8_bit = true;
};

bool OutputKeepsTheCanary(CpuNet& n) {
  const NetTensor& y = n.OutputTensor();
  const auto* bytes = static_cast<const uint8_t*>(y.data);
  // Proves something only if the work memory was filled with the canary just before the run, since
  // it compares every byte of the output tensor with that one value.
  return std::all_of(bytes, bytes + CpuByteSize(y),
                     [](uint8_t v) { return v == testing::kCanary; });
}

template <class T>
void ExpectRefused(const Refusal& r, const writer::Graph& g) {
  const ConvCase& k = r.conv;
  CpuNet n(g, {.cpu_conv3d_layout = k.arrangement});
  if (r.patch) r.patch(n);
  std::vector<T> input(k.in.Count(), 1), got(k.OutDims().Count(), 5);
  BindInput(n, 0, TypeOf<T>(), k.in, input.data());
  OrvNN_SetOutputDataType(n.net(), 0, TypeOf<T>());
  OrvNN_SetOutputLayout(n.net(), 0, layout::kNcdhw);
  OrvNN_SetOutputBuffer(n.net(), 0, got.data());
  // The fill comes last before the run, after construction, patching and binding. The tensor
  // inspected afterwards lies in this memory; got merely gives the engine a valid output buffer.
  std::fill(n.work().begin(), n.work().end(), testing::kCanary);
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), r.status);
  EXPECT_TRUE(OutputKeepsTheCanary(n));
}

// The convolution is found as the producer of the output tensor, which holds as long as it is the
// last layer of the graph.
uint32_t ConvOpEnv(CpuNet& n) { return LayerAt(n.net(), n.OutputTensor().producer)->op_env; }

// The network's input layer already refuses half floats, so the layer's slot runs alone here.
TEST(Conv3DTest, HalfFloatInputIsNotSupported) {
  const ConvCase k = {"", 20, {1, 2, 3, 3, 4}, 2, 1, k3, s1, s1, p1, p1};
  CpuNet n(FloatGraph(k, MakeFloatData(k)));
  std::vector<float> input(k.in.Count(), 1.0f), got(k.OutDims().Count());
  BindInput(n, 0, dtype::kFloat32, k.in, input.data());
  OrvNN_SetOutputDataType(n.net(), 0, dtype::kFloat32);
  OrvNN_SetOutputLayout(n.net(), 0, layout::kNcdhw);
  OrvNN_SetOutputBuffer(n.net(), 0, got.data());
  // A complete run has to succeed first, so that the refusal below can come only from the changed
  // data type.
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  const uint32_t layer = n.OutputTensor().producer;
  TensorAt(n.net(), LayerInputTensor(n.net(), layer, 0))->data_type = dtype::kFloat16;
  // The first run has overwritten the output tensor, so the canary must be laid again before the
  // layer runs alone.
  std::fill(n.work().begin(), n.work().end(), testing::kCanary);
  EXPECT_EQ(Conv3D_OpEnv.run(n.net(), LayerAt(n.net(), layer)->op_env, layer), kNnNotSupported);
  EXPECT_TRUE(OutputKeepsTheCanary(n));
}

TEST(Conv3DTest, RefusalsGiveTheirStatusAndLeaveTheOutput) {
  const ConvCase base = {"", 20, {2, 4, 3, 3, 4}, 4, 1, k3, s1, s1, p1, p1};
  // Works on a copy of base, a layer the direct arrangement accepts, so each row departs from a
  // valid case only by its arrangement and by what its change names.
  const auto with = [&](uint32_t arrangement, auto change) {
    ConvCase k = base;
    k.arrangement = arrangement;
    change(k);
    return k;
  };
  const auto short_workspace = [](CpuNet& n) {
    // Taking a single byte away tests the exact limit: the layer must compare the size with its
    // full need before it writes anything.
    --At<OpEnvWorkspace>(n.net(), ConvOpEnv(n))->workspace_size;
  };
  const Refusal refusals[] = {
      {"direct 5x5x5",
       with(20,
            [](ConvCase& k) {
              // Pads of 2 keep the output at the input's extents, so the kernel size is the one
              // thing wrong for this arrangement.
              k.kernel = {5, 5, 5}, k.pad_begin = k.pad_end = {2, 2, 2};
            }),
       kNnBadArgument},
      {"direct stride 2",
       with(20,
            [](ConvCase& k) {
              k.stride = {2, 2, 2};
            }),
       kNnBadArgument},
      {"winograd stride 2",
       with(44,
            [](ConvCase& k) {
              k.stride = {2, 2, 2};
            }),
       kNnBadArgument},
      {"padding type 4", with(32, [](ConvCase& k) { k.pad_type = 4; }), kNnBadArgument},
      {"reflection as wide as the axis",
       with(45,
            [](ConvCase& k) {
              // The depth is 3, so a reflection reaches 2 at most; 3 is the first width refused.
              k.pad_type = 2, k.pad_begin = {3, 1, 1};
            }),
       kNnBadArgument},
      {"symmetric wider than the axis",
       with(32,
            [](ConvCase& k) {
              // The width is 4 and a symmetric pad may equal it, so 5 is the first width refused.
              k.pad_type = 3, k.pad_end = {1, 1, 5};
            }),
       kNnBadArgument},
      {"groups that do not divide", with(32, [](ConvCase& k) { k.groups = 3, k.cout = 6; }),
       kNnBadArgument},
      {"groups in the direct arrangement", with(20, [](ConvCase& k) { k.groups = 2; }),
       kNnBadArgument},
      {"groups in the Winograd arrangement", with(44, [](ConvCase& k) { k.groups = 2; }),
       kNnBadArgument},
      {"groups in the column matrix", with(45, [](ConvCase& k) { k.groups = 2; }), kNnBadArgument},
      // Constants owned without them (the 8-bit writer refuses a flagged bias it lacks).
      {"slopes missing",
       with(32, [](ConvCase& k) { k.bias = false; }),
       kNnBadArgument,
       [](LayerOp57& p) { p.act_type = 3; },
       {},
       false},
      {"bias flagged but missing",
       with(45, [](ConvCase& k) { k.bias = false; }),
       kNnBadArgument,
       [](LayerOp57& p) { p.bias_term = 1; },
       {},
       false},
      {"direct workspace a byte short",
       with(20, [](ConvCase&) {}),
       kNnBadArgument,
       {},
       short_workspace},
      {"sliding-window workspace a byte short",
       with(32, [](ConvCase&) {}),
       kNnBadArgument,
       {},
       short_workspace},
      {"Winograd workspace a byte short",
       with(44, [](ConvCase&) {}),
       kNnBadArgument,
       {},
       short_workspace},
      {"column-matrix workspace a byte short",
       with(45, [](ConvCase&) {}),
       kNnBadArgument,
       {},
       short_workspace},
      {"in-place column matrix staging a byte short",
       with(45,
            [](ConvCase& k) {
              k.kernel = {1, 1, 1}, k.pad_begin = k.pad_end = {0, 0, 0};
            }),
       kNnBadArgument,
       {},
       short_workspace},
      {"an arrangement of another kind",
       with(20, [](ConvCase&) {}),
       kNnNotReady,
       {},
       [](CpuNet& n) {
         // The tag is changed after writing, when the weights are already laid out for the direct
         // arrangement. The status is kNnNotReady, unlike the bad-argument rows above.
         TensorAt(n.net(), LayerOwnedTensor(n.net(), n.OutputTensor().producer, 0))->layout = 21;
       }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    const ConvCase& k = r.conv;
    ExpectRefused<float>(r, FloatGraph(k, MakeFloatData(k), r.set));
    // The two rows with a missing constant skip the 8-bit run, where building the network would
    // already fail.
    if (r.also_8_bit) ExpectRefused<uint8_t>(r, ByteGraph(k, MakeByteData(k), r.set));
  }
  // The 8-bit path's shift lies in 1 .. 63.
  for (uint32_t shift : {0u, 64u}) {
    SCOPED_TRACE(shift);
    const ConvCase k = with(32, [](ConvCase&) {});
    ByteData d = MakeByteData(k);
    // The shift is replaced after MakeByteData has computed the multiplier for 36, so the
    // multiplier stays ordinary and the shift alone is out of range. Both 0 and 64 survive the
    // narrowing to uint8_t in ByteGraph.
    d.shift = shift;
    ExpectRefused<uint8_t>({"shift", k, kNnBadArgument}, ByteGraph(k, d));
  }
}

}  // namespace
}  // namespace orvnn
