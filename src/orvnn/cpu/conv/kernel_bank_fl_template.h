// The template of the float kernel bank and the table of its rows, shared by the files that
// instantiate the rows (each a few kernel families, so that they compile side by side).
//
// One template for every float kernel of the general operator, depthwise and ordinary. A row
// of the bank table names the shape, how output channels, input channels, columns and rows are
// taken, and for each kind of output how one pass over a group of input channels adds its
// products: how many partial sums, which tap goes to which, which of them starts at the
// output's running value and in what order they meet. Outputs start at the bias and take the
// passes in input-channel order; a register tile keeps them across the passes, which changes
// no sum. Columns of whole vector steps run four at a time (one at a time, in the same
// arithmetic, where a vector's loads would leave the input row); the columns after the last
// whole step take the row's remainder form, each product rounded.
#pragma once

#include "orvnn/cpu/conv/bank_lookup.h"
#include "orvnn/cpu/conv/kernel_bank_fl.h"

#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
constexpr int kMaxTaps = 81;

// Which partial sum a tap joins.
enum class Deal : uint8_t {
  kOne,           // all to one
  kByRow,         // kernel row ky to sum ky
  kOddFirst,      // odd taps (row-major) to sum 0, even taps to sum 1
  kAlternate,     // even taps to sum 0, odd taps to sum 1
  kByColumn,      // kernel column kx to sum kx
  kFirstColumn,   // column 0 to sum 0, the others to sum 1
  kOuterColumns,  // columns 0 and 4 to sum 0, columns 1, 2, 3 to sums 1, 2, 3
  kRotation,      // the n-th tap of the pass's adding order to sum n mod the count
  kParity,        // ky + kx even to sum 0, odd to sum 1
};

// How the partial sums A, B, C, D meet.
enum class Combine : uint8_t { kOne, kAB, kABC, kABCD, kABc, kABcd };
//                               A, A+B, (A+B)+C, (A+B)+(C+D), A+(B+C), A+((B+C)+D)

// The order of the columns within a kernel row.
enum class Columns : uint8_t {
  kNatural,
  kOuter5,  // 0, 4, 1, 2, 3
  kSplit7,  // 0, 4, 1, 5, 2, 6, 3
  kSplit9,  // 0, 8, 4, 1, 5, 2, 6, 3, 7
};

// How a column after the vector steps takes a pass (products in row-major order).
enum class Remainder : uint8_t {
  kChain,     // each product added to the output in turn
  kGroupSum,  // the pass's products summed, then added to the output
  kRowSums,   // each kernel row's sum added to the output
  kTriples,   // each run of three columns of a kernel row summed, then added
};

struct Scheme {
  uint8_t parts;
  uint8_t out_part;  // the partial sum that starts at the output's running value
  Deal deal;
  Combine combine;
  bool fused;
  Columns columns;
  Remainder remainder;
};

using Schemes = std::array<Scheme, 3>;  // first and second row of a step, a row alone

struct Bank {
  bool depthwise;
  int kh, kw, stride, dilation;
  int block;       // output channels of whole blocks take `blocked`, the others `single`
  int group;       // input channels per pass; those left over go one at a time
  int vector;      // output columns per vector step
  int rows;        // output rows per step: rows of whole steps take schemes 0 and 1 (by parity)
  bool fill_tail;  // the plane's alignment tail is set to the bias too
  bool flat;       // the plane is one run of pixels (1x1 stride 1)
  Schemes blocked, single;
  constexpr bool Serves(bool dw) const { return dw == depthwise; }
};

struct Shape {
  int kh, kw, stride, dilation = 1;
};

struct Blocking {
  int block = 1, group = 1, vector = 4, rows = 1;
  bool fill_tail = true, flat = false;
};

constexpr Scheme Chain(Columns c = Columns::kNatural, Remainder r = Remainder::kGroupSum) {
  return {1, 0, Deal::kOne, Combine::kOne, true, c, r};
}
constexpr Scheme Plain(Remainder r = Remainder::kGroupSum) {
  return {1, 0, Deal::kOne, Combine::kOne, false, Columns::kNatural, r};
}
constexpr Scheme Split(uint8_t parts, uint8_t out_part, Deal deal, Combine combine,
                       Remainder r = Remainder::kGroupSum, Columns c = Columns::kNatural,
                       bool fused = true) {
  return {parts, out_part, deal, combine, fused, c, r};
}
constexpr Schemes All(Scheme s) { return {s, s, s}; }

constexpr Bank Dense(Shape s, Blocking b, Schemes blocked, Schemes single) {
  return {false,    s.kh,   s.kw,        s.stride, s.dilation, b.block, b.group,
          b.vector, b.rows, b.fill_tail, b.flat,   blocked,    single};
}
constexpr Bank Dense(Shape s, Blocking b, Scheme all) { return Dense(s, b, All(all), All(all)); }

// A depthwise row: `step` for the rows taken in pairs (parts 0: every row alone), `lone` for
// the others.
constexpr Bank Depthwise(Shape s, Scheme step, Scheme lone, bool preset) {
  const Schemes schemes = {step.parts != 0 ? step : lone, step.parts != 0 ? step : lone, lone};
  return {true,   s.kh,  s.kw,    s.stride, s.dilation, 1, 1, 4, step.parts != 0 ? 2 : 1,
          preset, false, schemes, schemes};
}

constexpr Scheme kNoStep = {
    0, 0, Deal::kOne, Combine::kOne, true, Columns::kNatural, Remainder::kChain};
constexpr Remainder kChainRest = Remainder::kChain;

inline constexpr Bank kBanks[] = {
    // Depthwise: each channel its own plane and taps.
    Depthwise({2, 2, 1}, kNoStep, Split(2, 1, Deal::kByRow, Combine::kAB, kChainRest), false),
    Depthwise({3, 3, 1}, Chain(Columns::kNatural, kChainRest),
              Split(2, 0, Deal::kOddFirst, Combine::kAB, kChainRest), false),
    Depthwise({3, 3, 1, 2}, kNoStep, Split(3, 0, Deal::kByColumn, Combine::kABC, kChainRest),
              false),
    Depthwise({3, 3, 1, 4}, kNoStep, Split(3, 0, Deal::kByColumn, Combine::kABC, kChainRest),
              false),
    Depthwise({3, 3, 2}, kNoStep, Split(2, 0, Deal::kFirstColumn, Combine::kAB, kChainRest), false),
    Depthwise({5, 5, 1}, Split(2, 0, Deal::kAlternate, Combine::kAB, kChainRest),
              Split(4, 0, Deal::kOuterColumns, Combine::kABCD, kChainRest), false),
    Depthwise({5, 5, 2}, kNoStep, Split(4, 0, Deal::kOuterColumns, Combine::kABCD, kChainRest),
              false),
    Depthwise({7, 6, 1}, kNoStep, Plain(kChainRest), false),
    Depthwise({7, 7, 1}, kNoStep,
              Split(4, 0, Deal::kRotation, Combine::kABcd, kChainRest, Columns::kSplit7), true),
    Depthwise({7, 7, 2}, kNoStep, Split(3, 0, Deal::kRotation, Combine::kABc, Remainder::kRowSums),
              true),

    // Ordinary: the channels of one group a call.
    Dense({1, 1, 1}, {.block = 4, .group = 4, .vector = 8, .flat = true}, All(Chain()),
          All(Chain(Columns::kNatural, kChainRest))),
    Dense({1, 1, 2}, {.block = 4, .group = 4}, Plain()),
    Dense({1, 3, 1}, {.block = 2}, Chain()),
    Dense({1, 5, 1}, {.fill_tail = false}, Chain(Columns::kOuter5)),
    Dense({1, 7, 1}, {.block = 2, .vector = 8}, Chain()),
    Dense({2, 2, 1}, {.group = 2}, Split(2, 1, Deal::kByRow, Combine::kAB)),
    Dense({2, 2, 2}, {.group = 2}, Plain()),
    Dense({3, 1, 1}, {.block = 2}, Chain()),
    Dense({3, 3, 1}, {.block = 4}, Chain()),
    Dense({3, 3, 1, 2}, {}, Split(3, 0, Deal::kByColumn, Combine::kABC)),
    Dense({3, 3, 1, 4}, {}, Split(3, 0, Deal::kByColumn, Combine::kABC)),
    Dense({3, 3, 1, 8}, {}, Split(3, 0, Deal::kByColumn, Combine::kABC)),
    Dense({3, 3, 1, 16}, {},
          Split(3, 0, Deal::kByColumn, Combine::kABC, Remainder::kGroupSum, Columns::kNatural,
                false)),
    Dense({3, 3, 2}, {.block = 2}, All(Split(2, 0, Deal::kFirstColumn, Combine::kAB)),
          All(Split(3, 0, Deal::kByColumn, Combine::kABC))),
    Dense({4, 4, 2}, {.block = 2, .rows = 2}, All(Chain()),
          {Split(4, 0, Deal::kByColumn, Combine::kABCD), Split(2, 0, Deal::kParity, Combine::kAB),
           Split(4, 0, Deal::kByColumn, Combine::kABCD)}),
    Dense({4, 4, 4}, {}, Chain()),
    Dense({5, 1, 1}, {.fill_tail = false}, Chain()),
    Dense({5, 5, 1}, {.rows = 2},
          {Split(2, 0, Deal::kAlternate, Combine::kAB), Split(2, 0, Deal::kAlternate, Combine::kAB),
           Split(4, 0, Deal::kOuterColumns, Combine::kABCD)},
          {Split(2, 0, Deal::kAlternate, Combine::kAB), Split(2, 0, Deal::kAlternate, Combine::kAB),
           Split(4, 0, Deal::kOuterColumns, Combine::kABCD)}),
    Dense({5, 5, 2}, {}, Split(4, 0, Deal::kOuterColumns, Combine::kABCD)),
    Dense({5, 5, 3}, {}, Plain()),
    Dense({7, 1, 1}, {.block = 2}, Chain()),
    Dense({7, 7, 1}, {},
          Split(4, 0, Deal::kRotation, Combine::kABcd, kChainRest, Columns::kSplit7)),
    Dense({7, 7, 2}, {}, Split(3, 0, Deal::kRotation, Combine::kABc, Remainder::kRowSums)),
    Dense({7, 7, 3}, {}, Plain()),
    Dense({9, 9, 1}, {.rows = 4},
          {Chain(Columns::kSplit9), Chain(Columns::kSplit9), Plain(Remainder::kTriples)},
          {Chain(Columns::kSplit9), Chain(Columns::kSplit9), Plain(Remainder::kTriples)}),
};

constexpr const Scheme& SchemeOf(const Bank& b, int k) {
  return k < 3 ? b.blocked[k] : b.single[k - 3];
}

constexpr int ColumnAt(Columns c, int i) {
  constexpr int kOuter5[5] = {0, 4, 1, 2, 3};
  constexpr int kSplit7[7] = {0, 4, 1, 5, 2, 6, 3};
  constexpr int kSplit9[9] = {0, 8, 4, 1, 5, 2, 6, 3, 7};
  switch (c) {
    case Columns::kOuter5:
      return kOuter5[i];
    case Columns::kSplit7:
      return kSplit7[i];
    case Columns::kSplit9:
      return kSplit9[i];
    case Columns::kNatural:
      break;
  }
  return i;
}

// The adding order of one pass over `group` input channels: per tap its channel within the
// group, kernel row and column, and partial sum.
struct Plan {
  std::array<uint8_t, kMaxTaps> ch{}, ky{}, kx{}, part{};
  int n = 0;
};

constexpr Plan PlanOf(const Bank& b, const Scheme& s, int group) {
  Plan p;
  for (int g = 0; g < group; ++g) {
    int n = 0;
    for (int ky = 0; ky < b.kh; ++ky)
      for (int i = 0; i < b.kw; ++i, ++n) {
        const int kx = ColumnAt(s.columns, i);
        const int t = ky * b.kw + kx;
        int part = 0;
        switch (s.deal) {
          case Deal::kOne:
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
            part = (g * b.kh * b.kw + n) % s.parts;
            break;
          case Deal::kParity:
            part = (ky + kx) % 2;
            break;
        }
        p.ch[p.n] = static_cast<uint8_t>(g);
        p.ky[p.n] = static_cast<uint8_t>(ky);
        p.kx[p.n] = static_cast<uint8_t>(kx);
        p.part[p.n] = static_cast<uint8_t>(part);
        ++p.n;
      }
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

// The input values of `L` output columns from `at`, `S` values apart.
template <int S, class D>
HWY_INLINE hn::Vec<D> Window(D d, const float* at) {
  if constexpr (S == 1 || hn::MaxLanes(D()) == 1) {
    return hn::LoadU(d, at);
  } else if constexpr (hn::MaxLanes(D()) == 8) {
    // Eight lanes from the consecutive vectors that hold their columns.
    if constexpr (S == 2) {
      return hn::ConcatEven(d, hn::LoadU(d, at + 8), hn::LoadU(d, at));
    } else {
      static_assert(S == 3);
#if HWY_TARGET <= HWY_AVX2 && HWY_ARCH_X86
      // Columns 0 3 6 of the first vector, 9 12 15 of the second (its lanes 1 4 7) and 18 21
      // of the third (lanes 2 5) blended into one vector, then put in column order.
      const __m256 ab = _mm256_blend_ps(hn::LoadU(d, at).raw, hn::LoadU(d, at + 8).raw, 0x92);
      const __m256 abc = _mm256_blend_ps(ab, hn::LoadU(d, at + 16).raw, 0x24);
      return hn::Vec<D>{_mm256_permutevar8x32_ps(abc, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5))};
#else
      hn::Vec<D> v, b, c;
      hn::LoadInterleaved3(d, at, v, b, c);
      return v;
#endif
    }
  } else if constexpr (S == 2) {
    hn::Vec<D> v, odd;
    hn::LoadInterleaved2(d, at, v, odd);
    return v;
  } else if constexpr (S == 3) {
    hn::Vec<D> v, b, c;
    hn::LoadInterleaved3(d, at, v, b, c);
    return v;
  } else {
    static_assert(S == 4);
    hn::Vec<D> v, b, c, e;
    hn::LoadInterleaved4(d, at, v, b, c, e);
    return v;
  }
}

// Kernel `I`, scheme `K` (0 to 2 blocked, 3 to 5 single) over `C` output channels by `R`
// vectors of `L` columns.
template <int I, int K, int C, int R, int L>
struct Tile {
  static constexpr Bank b = kBanks[I];
  static constexpr Scheme s = SchemeOf(b, K);
  static constexpr int kTaps = b.kh * b.kw;
  using D = hn::CappedTag<float, L>;
  using V = hn::Vec<D>;

  // Strided vectors read a kernel row's inputs once: two de-interleaving loads per vector
  // give each phase of the row's columns, and kernel column S m + q is phase q moved on by m
  // lanes.
  static constexpr bool kPhases = b.stride > 1 && L == 4;
  static constexpr int kPhaseCount = b.stride > 1 ? b.stride : 1;
  static constexpr bool kSecondLoad = (b.kw - 1) / b.stride > 0;
  struct RowInputs {
    V lo[R][kPhaseCount], hi[R][kPhaseCount];
  };

  static HWY_INLINE void LoadRow(const float* at, RowInputs& row) {
    const D d;
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const float* p = at + r * L * b.stride;
      if constexpr (b.stride == 2) {
        hn::LoadInterleaved2(d, p, row.lo[r][0], row.lo[r][1]);
        if constexpr (kSecondLoad) hn::LoadInterleaved2(d, p + 8, row.hi[r][0], row.hi[r][1]);
      } else if constexpr (b.stride == 3) {
        hn::LoadInterleaved3(d, p, row.lo[r][0], row.lo[r][1], row.lo[r][2]);
        if constexpr (kSecondLoad)
          hn::LoadInterleaved3(d, p + 12, row.hi[r][0], row.hi[r][1], row.hi[r][2]);
      } else {
        static_assert(b.stride == 4);
        hn::LoadInterleaved4(d, p, row.lo[r][0], row.lo[r][1], row.lo[r][2], row.lo[r][3]);
        if constexpr (kSecondLoad)
          hn::LoadInterleaved4(d, p + 16, row.hi[r][0], row.hi[r][1], row.hi[r][2], row.hi[r][3]);
      }
    }
  }

  template <int M>
  static HWY_INLINE V Shifted(V lo, V hi) {
    if constexpr (M == 0) {
      return lo;
    } else {
      return hn::CombineShiftRightLanes<M>(D(), hi, lo);
    }
  }

  // Tap N of the pass's order added to its partial sums.
  template <int G, int N>
  static HWY_INLINE void Tap(const ConvKernelArgs_FL& a, const float* in, const float* w,
                             V (&part)[C][R][4], RowInputs& row) {
    static constexpr Plan plan = PlanOf(b, s, G);
    constexpr int g = plan.ch[N], ky = plan.ky[N], kx = plan.kx[N], p = plan.part[N];
    const D d;
    const float* line = in + static_cast<ptrdiff_t>(g) * a.iInpPlaneStride +
                        static_cast<ptrdiff_t>(ky) * b.dilation * a.iInpWidth;
    V v[R];
    if constexpr (kPhases) {
      static_assert(b.dilation == 1);
      constexpr bool kFirst = N == 0 || plan.ky[N - 1] != ky || plan.ch[N - 1] != g;
      if constexpr (kFirst) LoadRow(line, row);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r)
        v[r] = Shifted<kx / b.stride>(row.lo[r][kx % b.stride], row.hi[r][kx % b.stride]);
    } else {
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r)
        v[r] = Window<b.stride>(d, line + kx * b.dilation + r * L * b.stride);
    }
    const ptrdiff_t channel = static_cast<ptrdiff_t>(a.iInpChnl) * kTaps;
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j) {
      const V wv = hn::Set(d, w[j * channel + g * kTaps + ky * b.kw + kx]);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        if constexpr (s.fused)
          part[j][r][p] = hn::MulAdd(v[r], wv, part[j][r][p]);
        else
          part[j][r][p] = hn::Add(part[j][r][p], hn::Mul(v[r], wv));
      }
    }
  }

  template <int G, size_t... N>
  static HWY_INLINE void Pass(const ConvKernelArgs_FL& a, const float* in, const float* w,
                              V (&acc)[C][R], std::index_sequence<N...>) {
    const D d;
    V part[C][R][4];
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j)
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) part[j][r][q] = q == s.out_part ? acc[j][r] : hn::Zero(d);
    RowInputs row;
    (Tap<G, static_cast<int>(N)>(a, in, w, part, row), ...);
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j)
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) acc[j][r] = Meet(s.combine, part[j][r]);
  }

  // Output channels o0 .. o0 + C - 1 at row y, columns x .. x + R L - 1.
  static void Run(const ConvKernelArgs_FL& a, int32_t o0, int32_t y, int32_t x) {
    const D d;
    V acc[C][R];
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j) {
      const V bias = hn::Set(d, a.iHasBias == 1 ? a.pfBias[o0 + j] : 0.0f);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) acc[j][r] = bias;
    }
    const float* in =
        a.pfInpData + static_cast<ptrdiff_t>(y) * b.stride * a.iInpWidth + x * b.stride;
    const float* w = a.pfWeight + static_cast<ptrdiff_t>(o0) * a.iInpChnl * kTaps;
    constexpr Plan whole = PlanOf(b, s, b.group), one = PlanOf(b, s, 1);
    int32_t ic = 0;
    for (; ic + b.group <= a.iInpChnl; ic += b.group)
      Pass<b.group>(a, in + static_cast<ptrdiff_t>(ic) * a.iInpPlaneStride, w + ic * kTaps, acc,
                    std::make_index_sequence<whole.n>());
    if constexpr (b.group > 1) {
      for (; ic < a.iInpChnl; ++ic)
        Pass<1>(a, in + static_cast<ptrdiff_t>(ic) * a.iInpPlaneStride, w + ic * kTaps, acc,
                std::make_index_sequence<one.n>());
    }
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j) {
      float* out = a.pfOutData + static_cast<ptrdiff_t>(o0 + j) * a.iOutPlaneStride +
                   static_cast<ptrdiff_t>(y) * a.iOutWidth + x;
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) hn::StoreU(acc[j][r], d, out + r * L);
    }
  }
};

// Output (o, y, x) past the vector steps: the bias, then every pass in the scheme's remainder
// form.
template <int I, int K>
float RemainderOutput(const ConvKernelArgs_FL& a, int32_t o, int32_t y, int32_t x) {
  constexpr Bank b = kBanks[I];
  constexpr Scheme s = SchemeOf(b, K);
  constexpr int kTaps = b.kh * b.kw;
  float out = a.iHasBias == 1 ? a.pfBias[o] : 0.0f;
  const float* in = a.pfInpData + static_cast<ptrdiff_t>(y) * b.stride * a.iInpWidth + x * b.stride;
  const float* w = a.pfWeight + static_cast<ptrdiff_t>(o) * a.iInpChnl * kTaps;
  const auto product = [&](int32_t ic, int ky, int kx) {
    return in[static_cast<ptrdiff_t>(ic) * a.iInpPlaneStride +
              static_cast<ptrdiff_t>(ky) * b.dilation * a.iInpWidth + kx * b.dilation] *
           w[ic * kTaps + ky * b.kw + kx];
  };
  for (int32_t ic0 = 0; ic0 < a.iInpChnl;) {
    const int32_t n = ic0 + b.group <= a.iInpChnl ? b.group : 1;
    float sum = 0.0f;
    bool first = true;
    for (int32_t ic = ic0; ic < ic0 + n; ++ic)
      for (int ky = 0; ky < b.kh; ++ky) {
        float row = 0.0f;
        for (int kx = 0; kx < b.kw; ++kx) {
          const float p = product(ic, ky, kx);
          if constexpr (s.remainder == Remainder::kChain) {
            out = out + p;
          } else if constexpr (s.remainder == Remainder::kGroupSum) {
            sum = first ? p : sum + p;
            first = false;
          } else if constexpr (s.remainder == Remainder::kRowSums) {
            row = kx == 0 ? p : row + p;
          } else {
            static_assert(b.kw % 3 == 0);
            if (kx % 3 == 2) out = out + ((product(ic, ky, kx - 2) + product(ic, ky, kx - 1)) + p);
          }
        }
        if constexpr (s.remainder == Remainder::kRowSums) out = out + row;
      }
    if constexpr (s.remainder == Remainder::kGroupSum) out = out + sum;
    ic0 += n;
  }
  return out;
}

// Register tiles: partial sums beside the input vectors of a tap and a weight.
#if HWY_ARCH_ARM_A64
constexpr int kRegisters = 24, kRowVectors = 3;  // in 32 registers
constexpr int kWideLanes = 4;
#else
constexpr int kRegisters = 12, kRowVectors = 2;  // in 16: a third input vector would spill
constexpr int kWideLanes = 8;
#endif

// Lanes of the vector steps. Lanes are independent sums, so the width changes no result: the
// ordinary kernels take the widest vectors, but for stride 4, whose four-lane de-interleaving
// load gives every kernel column of a row at once.
constexpr int LanesOf(const Bank& b) { return b.depthwise || b.stride == 4 ? 4 : kWideLanes; }

constexpr int32_t kFlatChunk = 384;  // pixels of a flat plane; a multiple of every vector step

// Output channels by vectors of columns in one register tile.
struct TileShape {
  int channels, vectors;
};

// The widest channel tile whose partial sums fit the registers.
constexpr int ChannelTile(int parts) {
  for (int c = 8; c > 1; c /= 2)
    if (c * kRowVectors * parts <= kRegisters) return c;
  return 1;
}

constexpr TileShape TileOf(const Bank& b, const Scheme& s) {
  // A depthwise call runs its channels one at a time, each over its own plane and taps.
  if (b.depthwise) return {1, kRowVectors};
  // A flat plane's passes (1x1, four input channels) are short: its tiles take a third vector,
  // which spills a sum but halves the weights loaded per product.
  if (b.flat) return {ChannelTile(s.parts), 3};
  // Eight-lane strided windows cost shuffles per vector, which more output channels share.
  if (LanesOf(b) == 8 && b.stride > 1 && !b.depthwise) {
    if (s.parts >= 3) return {kRegisters / s.parts, 1};
    return {kRegisters / (2 * s.parts), 2};
  }
  return {ChannelTile(s.parts), kRowVectors};
}

// The first of the bank's schemes that equals scheme K: kinds of output that add alike share
// one instantiation.
template <int I, int K>
constexpr int CanonicalScheme() {
  constexpr Bank b = kBanks[I];
  constexpr Scheme s = SchemeOf(b, K);
  for (int k = 0; k < K; ++k) {
    const Scheme& t = SchemeOf(b, k);
    if (t.parts == s.parts && t.out_part == s.out_part && t.deal == s.deal &&
        t.combine == s.combine && t.fused == s.fused && t.columns == s.columns &&
        t.remainder == s.remainder)
      return k;
  }
  return K;
}

// The last input value, from the vector's first output column times the stride, that a vector
// of `L` output columns loads: strided four-lane vectors read whole de-interleaving loads, two
// when the kernel reaches past the first; eight-lane ones the consecutive vectors of a window.
template <int L>
constexpr int32_t ReachOf(const Bank& b) {
  if (b.stride == 1) return (b.kw - 1) * b.dilation + L;
  if (L == 4) return (b.kw - 1) / b.stride > 0 ? 2 * L * b.stride : L * b.stride;
  return (b.kw - 1) + L * b.stride;
}

// The columns [x, end) of row y that vector steps cover, for output channels o .. o + C - 1:
// tiles of R vectors, single vectors, four-lane vectors, then one column at a time in the same
// arithmetic where a vector's loads would leave the input row.
template <int I, int K, int C, int R>
void StepColumns(const ConvKernelArgs_FL& a, int32_t o, int32_t y, int32_t x, int32_t end) {
  constexpr Bank b = kBanks[I];
  constexpr int L = LanesOf(b);
  const auto fits = [&](int32_t at, int32_t reach) {
    return b.flat || at * b.stride + reach <= a.iInpWidth;
  };
  for (; x + R * L <= end && fits(x + (R - 1) * L, ReachOf<L>(b)); x += R * L)
    Tile<I, K, C, R, L>::Run(a, o, y, x);
  if constexpr (R > 1) {
    for (; x + L <= end && fits(x, ReachOf<L>(b)); x += L) Tile<I, K, C, 1, L>::Run(a, o, y, x);
  }
  if constexpr (L > 4) {
    for (; x + 4 <= end && fits(x, ReachOf<4>(b)); x += 4) Tile<I, K, C, 1, 4>::Run(a, o, y, x);
  }
  // A column alone is one sum a channel: the channels go one by one, in the same arithmetic.
  for (; x < end; ++x)
    for (int32_t j = 0; j < C; ++j) Tile<I, K, 1, 1, 1>::Run(a, o + j, y, x);
}

// Columns [x0, x1) of one output row of channels [o0, o1), all taking scheme K; the columns
// from `steps` on take the remainder form. Channels short of a whole tile take tiles of half
// its width, then one at a time.
template <int I, int K>
void RowChannels(const ConvKernelArgs_FL& a, int32_t o0, int32_t o1, int32_t y, int32_t x0,
                 int32_t x1, int32_t steps) {
  constexpr TileShape t = TileOf(kBanks[I], SchemeOf(kBanks[I], K));
  constexpr int C = t.channels, R = t.vectors;
  constexpr int H = C / 2 > 1 ? C / 2 : 1;
  const int32_t vector_end = std::min(steps, x1);
  for (int32_t o = o0; o < o1;) {
    const int32_t c = o + C <= o1 ? C : o + H <= o1 ? H : 1;
    if (c == C)
      StepColumns<I, K, C, R>(a, o, y, x0, vector_end);
    else if (c == H)
      StepColumns<I, K, H, R>(a, o, y, x0, vector_end);
    else
      StepColumns<I, K, 1, R>(a, o, y, x0, vector_end);
    for (int32_t x = std::max(x0, vector_end); x < x1; ++x)
      for (int32_t j = o; j < o + c; ++j)
        a.pfOutData[static_cast<ptrdiff_t>(j) * a.iOutPlaneStride +
                    static_cast<ptrdiff_t>(y) * a.iOutWidth + x] =
            RemainderOutput<I, K>(a, j, y, x);
    o += c;
  }
}

// Scheme of output row y of a plane of h rows: 0 and 1 in whole steps, 2 after them.
template <int I>
int RowKind(int32_t y, int32_t h) {
  constexpr Bank b = kBanks[I];
  if (b.rows == 1 || y >= h / b.rows * b.rows) return 2;
  return y % 2;
}

template <int I, int K>
void Rows(const ConvKernelArgs_FL& a, int32_t o0, int32_t o1, int32_t rows, int32_t width) {
  constexpr int kFirst = K < 3 ? 0 : 3;
  constexpr int K0 = CanonicalScheme<I, kFirst>(), K1 = CanonicalScheme<I, kFirst + 1>(),
                K2 = CanonicalScheme<I, kFirst + 2>();
  constexpr Bank b = kBanks[I];
  const int32_t steps = width / b.vector * b.vector;
  // A flat plane goes in chunks, so that all output channels pass over one chunk of every input
  // plane while it is in the cache.
  const int32_t chunk = b.flat ? kFlatChunk : width;
  for (int32_t y = 0; y < rows; ++y)
    for (int32_t x0 = 0; x0 < width; x0 += chunk) {
      const int32_t x1 = std::min(width, x0 + chunk);
      switch (RowKind<I>(y, rows)) {
        case 0:
          RowChannels<I, K0>(a, o0, o1, y, x0, x1, steps);
          break;
        case 1:
          RowChannels<I, K1>(a, o0, o1, y, x0, x1, steps);
          break;
        default:
          RowChannels<I, K2>(a, o0, o1, y, x0, x1, steps);
          break;
      }
    }
}

template <int I>
void Channels(ConvKernelArgs_FL a) {
  constexpr Bank b = kBanks[I];
  if (a.iOutChnl < 1) return;
  if (b.fill_tail) {
    const int32_t used = a.iOutHeight * a.iOutWidth;
    for (int32_t o = 0; o < a.iOutChnl; ++o) {
      float* plane = a.pfOutData + static_cast<ptrdiff_t>(o) * a.iOutPlaneStride;
      std::fill(plane + used, plane + a.iOutPlaneStride, a.iHasBias == 1 ? a.pfBias[o] : 0.0f);
    }
  }
  int32_t rows = a.iOutHeight, width = a.iOutWidth;
  if constexpr (b.flat) {
    // Output pixel p from input pixel p over the plane.
    width = a.iInpHeight * a.iInpWidth;
    rows = 1;
    a.iOutWidth = width;
    a.iInpWidth = width;
  }
  const int32_t blocked = a.iOutChnl / b.block * b.block;
  Rows<I, 0>(a, 0, blocked, rows, width);
  Rows<I, 3>(a, blocked, a.iOutChnl, rows, width);
}

// A depthwise call holds every channel of the item, each its own input plane and taps; an
// ordinary call the channels of one group.
template <int I>
void Kernel(const ConvKernelArgs_FL* args) {
  constexpr Bank b = kBanks[I];
  if constexpr (!b.depthwise) {
    Channels<I>(*args);
  } else {
    for (int32_t c = 0; c < args->iOutChnl; ++c) {
      ConvKernelArgs_FL one = *args;
      one.pfInpData += static_cast<ptrdiff_t>(c) * args->iInpPlaneStride;
      one.pfOutData += static_cast<ptrdiff_t>(c) * args->iOutPlaneStride;
      one.pfWeight += static_cast<ptrdiff_t>(c) * b.kh * b.kw;
      if (args->iHasBias == 1) one.pfBias += c;
      one.iInpChnl = one.iOutChnl = 1;
      Channels<I>(one);
    }
  }
}

constexpr int BankRow(bool depthwise, int kh, int kw, int stride, int dilation) {
  return BankRowOf(kBanks, depthwise, kh, kw, stride, dilation);
}

}  // namespace

}  // namespace orvnn
