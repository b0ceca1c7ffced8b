// One template for every float depthwise kernel of the general operator. A row of the bank
// table names the shape and how each output adds its products: how many partial sums, which
// tap goes to which, where the bias starts and in what order the partial sums meet at the
// end. Four columns at a time in vectors; the columns after the last whole vector (and a
// stride-2 vector whose loads would leave the row) one by one, each product rounded and added
// to the bias in row-major order.
#include "orvnn/cpu/conv/depthwise_bank_fl.h"

#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D4 = hn::CappedTag<float, 4>;
using V4 = hn::Vec<D4>;
constexpr int32_t kLanes = 4;
constexpr int kMaxTaps = 49;

// Which partial sum a tap joins.
enum class Deal : uint8_t {
  kOne,           // all to one
  kByRow,         // kernel row ky to sum ky
  kOddFirst,      // odd taps (row-major) to sum 0, even taps to sum 1
  kAlternate,     // even taps to sum 0, odd taps to sum 1
  kByColumn,      // kernel column kx to sum kx
  kFirstColumn,   // column 0 to sum 0, the others to sum 1
  kOuterColumns,  // columns 0 and 4 to sum 0, columns 1, 2, 3 to sums 1, 2, 3
  kRotation,      // the n-th tap of the adding order to sum n mod the count
};

// How the partial sums A, B, C, D meet.
enum class Combine : uint8_t { kOne, kAB, kABC, kABCD, kABc, kABcd };
//                               A, A+B, (A+B)+C, (A+B)+(C+D), A+(B+C), A+((B+C)+D)

// How the columns after the vectors add up.
enum class Remainder : uint8_t {
  kChain,    // bias, then each product, row-major
  kRowSums,  // bias, then each kernel row's sum of products
};

struct Scheme {
  uint8_t parts;  // 0: no such step
  uint8_t bias_part;
  Deal deal;
  Combine combine;
  bool fused;
  bool split_row_order;  // within a kernel row the columns 0, 4, 1, 5, 2, 6, 3
};

struct Bank {
  int kh, kw, stride, dilation;
  Scheme two_rows;  // the rows taken in pairs (parts 0: every row is a one-row step)
  Scheme one_row;
  bool preset;  // the whole output plane starts at the bias
  Remainder remainder;
};

constexpr Scheme kNone = {0, 0, Deal::kOne, Combine::kOne, true, false};

inline constexpr Bank kBanks[] = {
    {2, 2, 1, 1, kNone, {2, 1, Deal::kByRow, Combine::kAB, true, false}, false, Remainder::kChain},
    {3,
     3,
     1,
     1,
     {1, 0, Deal::kOne, Combine::kOne, true, false},
     {2, 0, Deal::kOddFirst, Combine::kAB, true, false},
     false,
     Remainder::kChain},
    {3,
     3,
     1,
     2,
     kNone,
     {3, 0, Deal::kByColumn, Combine::kABC, true, false},
     false,
     Remainder::kChain},
    {3,
     3,
     1,
     4,
     kNone,
     {3, 0, Deal::kByColumn, Combine::kABC, true, false},
     false,
     Remainder::kChain},
    {3,
     3,
     2,
     1,
     kNone,
     {2, 0, Deal::kFirstColumn, Combine::kAB, true, false},
     false,
     Remainder::kChain},
    {5,
     5,
     1,
     1,
     {2, 0, Deal::kAlternate, Combine::kAB, true, false},
     {4, 0, Deal::kOuterColumns, Combine::kABCD, true, false},
     false,
     Remainder::kChain},
    {5,
     5,
     2,
     1,
     kNone,
     {4, 0, Deal::kOuterColumns, Combine::kABCD, true, false},
     false,
     Remainder::kChain},
    {7, 6, 1, 1, kNone, {1, 0, Deal::kOne, Combine::kOne, false, false}, false, Remainder::kChain},
    {7,
     7,
     1,
     1,
     kNone,
     {4, 0, Deal::kRotation, Combine::kABcd, true, true},
     true,
     Remainder::kChain},
    {7,
     7,
     2,
     1,
     kNone,
     {3, 0, Deal::kRotation, Combine::kABc, true, false},
     true,
     Remainder::kRowSums},
};

// The adding order of a scheme: taps (3 * ky + kx style indices ky * kw + kx) and their sums.
struct Plan {
  std::array<uint8_t, kMaxTaps> tap{}, part{};
};

constexpr Plan PlanOf(const Bank& b, const Scheme& s) {
  Plan p;
  constexpr uint8_t kSplit[7] = {0, 4, 1, 5, 2, 6, 3};
  int n = 0;
  for (int ky = 0; ky < b.kh; ++ky)
    for (int i = 0; i < b.kw; ++i, ++n) {
      const int kx = s.split_row_order ? kSplit[i] : i;
      const int t = ky * b.kw + kx;
      int part = 0;
      switch (s.deal) {
        case Deal::kOne:
          part = 0;
          break;
        case Deal::kByRow:
          part = ky;
          break;
        case Deal::kOddFirst:
          part = t % 2 == 1 ? 0 : 1;
          break;
        case Deal::kAlternate:
          part = t % 2;
          break;
        case Deal::kByColumn:
          part = kx;
          break;
        case Deal::kFirstColumn:
          part = kx == 0 ? 0 : 1;
          break;
        case Deal::kOuterColumns:
          part = kx == 4 ? 0 : kx;
          break;
        case Deal::kRotation:
          part = n % s.parts;
          break;
      }
      p.tap[n] = static_cast<uint8_t>(t);
      p.part[n] = static_cast<uint8_t>(part);
    }
  return p;
}

template <class V>
HWY_INLINE V Meet(Combine c, const V (&a)[4]) {
  switch (c) {
    case Combine::kOne:
      return a[0];
    case Combine::kAB:
      return hn::Add(a[0], a[1]);
    case Combine::kABC:
      return hn::Add(hn::Add(a[0], a[1]), a[2]);
    case Combine::kABCD:
      return hn::Add(hn::Add(a[0], a[1]), hn::Add(a[2], a[3]));
    case Combine::kABc:
      return hn::Add(a[0], hn::Add(a[1], a[2]));
    case Combine::kABcd:
      return hn::Add(a[0], hn::Add(hn::Add(a[1], a[2]), a[3]));
  }
  return a[0];
}

// Tap N of the adding order added to its partial sum; every index is a constant, so the
// partial sums stay in registers.
template <int I, bool kTwoRows, int N>
HWY_INLINE void Tap(const float* row, int32_t pitch, int32_t x, const V4* w, V4 (&acc)[4]) {
  constexpr Bank b = kBanks[I];
  constexpr Scheme s = kTwoRows ? b.two_rows : b.one_row;
  constexpr Plan plan = PlanOf(b, s);
  constexpr int t = plan.tap[N], ky = t / b.kw, kx = t % b.kw, part = plan.part[N];
  const D4 d;
  const float* at =
      row + static_cast<ptrdiff_t>(ky) * b.dilation * pitch + b.stride * x + kx * b.dilation;
  V4 v;
  if constexpr (b.stride == 1) {
    v = hn::LoadU(d, at);
  } else {
    V4 odd;
    hn::LoadInterleaved2(d, at, v, odd);
  }
  if constexpr (s.fused)
    acc[part] = hn::MulAdd(v, w[t], acc[part]);
  else
    acc[part] = hn::Add(acc[part], hn::Mul(v, w[t]));
}

// Four outputs from column x of the output row whose window starts at `row`.
template <int I, bool kTwoRows, size_t... N>
HWY_INLINE V4 Vector(const float* row, int32_t pitch, int32_t x, const V4* w, V4 bias,
                     std::index_sequence<N...>) {
  constexpr Bank b = kBanks[I];
  constexpr Scheme s = kTwoRows ? b.two_rows : b.one_row;
  const D4 d;
  V4 acc[4] = {hn::Zero(d), hn::Zero(d), hn::Zero(d), hn::Zero(d)};
  acc[s.bias_part] = bias;
  (Tap<I, kTwoRows, static_cast<int>(N)>(row, pitch, x, w, acc), ...);
  return Meet(s.combine, acc);
}

template <int I>
float Scalar(const float* row, int32_t pitch, int32_t x, const float* w, float bias) {
  constexpr Bank b = kBanks[I];
  float acc = bias;
  for (int ky = 0; ky < b.kh; ++ky) {
    const float* at = row + static_cast<ptrdiff_t>(ky) * b.dilation * pitch + b.stride * x;
    float sum = 0.0f;
    for (int kx = 0; kx < b.kw; ++kx) {
      const float product = at[kx * b.dilation] * w[ky * b.kw + kx];
      if constexpr (b.remainder == Remainder::kChain) {
        acc = acc + product;
      } else {
        sum = kx == 0 ? product : sum + product;
      }
    }
    if constexpr (b.remainder == Remainder::kRowSums) acc = acc + sum;
  }
  return acc;
}

template <int I, bool kTwoRows>
void Row(const ConvKernelArgs_FL& a, const float* row, const float* w, const V4* wv, float bias,
         float* out) {
  constexpr Bank b = kBanks[I];
  const D4 d;
  const V4 bv = hn::Set(d, bias);
  // The last value a vector step loads, past its window's start column.
  constexpr int32_t kReach = (b.kw - 1) * b.dilation + (b.stride == 1 ? kLanes : 2 * kLanes);
  int32_t x = 0;
  for (; x + kLanes <= a.iOutWidth && b.stride * x + kReach <= a.iInpWidth; x += kLanes)
    hn::StoreU(
        Vector<I, kTwoRows>(row, a.iInpWidth, x, wv, bv, std::make_index_sequence<b.kh * b.kw>()),
        d, out + x);
  for (; x < a.iOutWidth; ++x) out[x] = Scalar<I>(row, a.iInpWidth, x, w, bias);
}

template <int I>
void Kernel(const ConvKernelArgs_FL* args) {
  constexpr Bank b = kBanks[I];
  constexpr int kTaps = b.kh * b.kw;
  const ConvKernelArgs_FL& a = *args;
  const D4 d;
  for (int32_t c = 0; c < a.iOutChnl; ++c) {
    const float* w = a.pfWeight + static_cast<size_t>(c) * kTaps;
    V4 wv[kTaps];
    for (int t = 0; t < kTaps; ++t) wv[t] = hn::Set(d, w[t]);
    const float bias = a.iHasBias == 1 ? a.pfBias[c] : 0.0f;
    const float* plane = a.pfInpData + static_cast<size_t>(c) * a.iInpPlaneStride;
    float* out = a.pfOutData + static_cast<size_t>(c) * a.iOutPlaneStride;
    if constexpr (b.preset) std::fill(out, out + a.iOutPlaneStride, bias);
    const int32_t paired = b.two_rows.parts != 0 ? a.iOutHeight / 2 * 2 : 0;
    for (int32_t y = 0; y < a.iOutHeight; ++y) {
      const float* row = plane + static_cast<size_t>(y) * b.stride * a.iInpWidth;
      float* o = out + static_cast<size_t>(y) * a.iOutWidth;
      if (y < paired)
        Row<I, true>(a, row, w, wv, bias, o);
      else
        Row<I, false>(a, row, w, wv, bias, o);
    }
  }
}

template <size_t... I>
constexpr std::array<DepthwiseKernel_FL, sizeof...(I)> Kernels(std::index_sequence<I...>) {
  return {&Kernel<static_cast<int>(I)>...};
}

constexpr auto kKernels = Kernels(std::make_index_sequence<std::size(kBanks)>());

}  // namespace

DepthwiseKernel_FL FindDepthwiseKernel_FL(int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                                          int32_t dh, int32_t dw) {
  if (sh != sw || dh != dw) return nullptr;
  for (size_t i = 0; i < std::size(kBanks); ++i) {
    const Bank& b = kBanks[i];
    if (b.kh == kh && b.kw == kw && b.stride == sh && b.dilation == dh) return kKernels[i];
  }
  return nullptr;
}

}  // namespace orvnn
