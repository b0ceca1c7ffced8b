// The 8-bit deconvolution kernels. Those of strides 2 and 4 are one template, by output phase:
// output column X = s m + p of a row gathers, for every kernel row that reaches the row and every
// kernel column of phase p, input pixel m - (kx - p) / s of the input row that the kernel row comes
// from, so the inputs of consecutive m are consecutive and a vector of them is one load. A register
// tile holds a few output channels at four such columns of one phase and takes every input channel.
// The sums take (weight - zw) (input - zi) exactly, and the bias joins before the requantisation.
// The stride-1 kernels extend the input by k - 1 bytes of the input zero point on every side and
// correlate it with the kernel turned by 180 degrees, two output channels and two rows a step,
// through two accumulator planes. (The float kernels, whose order of sums matters, are in
// deconv_scatter_fl.cpp.)
#include "orvnn/cpu/conv/deconv_bank.h"

#include "orvnn/cpu/conv/border.h"
#include "orvnn/cpu/op_log.h"

#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
constexpr int kLanes = 4;
constexpr int kMaxK = 8;

struct Shape {
  int k, stride;
  int group;          // input channels taken together
  bool fused_groups;  // vectors of whole groups use fused multiply-adds
  bool fused_single;  // vectors of a lone channel do
};

inline constexpr Shape kQuantShapes[] = {
    {2, 2, 1, false, false},
    {3, 2, 1, false, false},
    {4, 2, 1, false, false},
    {4, 4, 1, false, false},
};

struct QuantTraits {
  using Args = DeConvKernelArgs_U8;
  using D = hn::CappedTag<int32_t, kLanes>;
  using V = hn::Vec<D>;
  using Acc = int32_t;
  static constexpr const Shape* kShapes = kQuantShapes;
  template <class DT>
  static hn::Vec<DT> Input(DT d, const Args& a, const uint8_t* p) {
    const hn::Rebind<uint8_t, DT> d8;
    return hn::Sub(hn::PromoteTo(d, hn::LoadU(d8, p)), hn::Set(d, int32_t{a.u8InpZeroPoint}));
  }
  template <class DT>
  static hn::Vec<DT> Weight(DT d, const Args& a, uint8_t w) {
    return hn::Set(d, int32_t{w} - a.u8WeightZeroPoint);
  }
  template <class DT>
  static hn::Vec<DT> Start(DT d, const Args&, int32_t) {
    return hn::Zero(d);
  }
  template <bool, class VT>
  static VT Madd(VT v, VT w, VT acc) {
    return hn::Add(acc, hn::Mul(v, w));
  }
  static int32_t Value(const Args& a, uint8_t v) { return int32_t{v} - a.u8InpZeroPoint; }
  static int32_t WeightValue(const Args& a, uint8_t w) { return int32_t{w} - a.u8WeightZeroPoint; }
  static int32_t StartValue(const Args&, int32_t) { return 0; }
  static int32_t Add(int32_t acc, int32_t v, int32_t w) {
    return static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(v * w));
  }
  static uint8_t Finish(const Args& a, int32_t o, int32_t acc) {
    const int32_t b = a.iHasBias == 1 ? a.pi32Bias[o] : 0;
    return a.Requantisation()(
        static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(b)));
  }
};

// The kernel rows that reach output row Y (full-result coordinates), from the last: kernel
// row and input row.
struct Reach {
  int n = 0;
  int k[kMaxK] = {}, at[kMaxK] = {};
};

Reach RowsReaching(int k, int s, int32_t y_full, int32_t in_h) {
  Reach r;
  for (int ky = k - 1; ky >= 0; --ky) {
    const int32_t d = y_full - ky;
    if (d < 0 || d % s != 0 || d / s >= in_h) continue;
    r.k[r.n] = ky;
    r.at[r.n] = d / s;
    ++r.n;
  }
  return r;
}

// Which columns j of a phase (output columns q + s j) a register tile takes: those from `first`
// on, while a tile's loads stay in the input row and the taps reaching back stay in it too, in
// whole vectors of four; the others go one by one.
struct PhaseColumns {
  int32_t n;                 // the phase's columns in the output row
  int32_t first, tiles_end;  // [first, tiles_end) in tiles
  int32_t m_first;           // the input pixel of column 0 at its phase
  int p;
};

template <class Tr, int I>
struct Kernel {
  static constexpr Shape s = Tr::kShapes[I];
  using Args = typename Tr::Args;
  using D = typename Tr::D;
  using V = typename Tr::V;
  // Every lane sums alone, so a wider vector of whole four-lane tiles gives the same results.
  using DWide = hn::ScalableTag<typename Tr::Acc>;
  static constexpr int kWide = static_cast<int>(hn::MaxLanes(DWide()));
  static_assert(kWide % kLanes == 0);

  static PhaseColumns ColumnsOf(const Args& a, int32_t q) {
    PhaseColumns c;
    c.n = q < a.iOutWidth ? (a.iOutWidth - q + s.stride - 1) / s.stride : 0;
    c.p = q % s.stride;
    c.m_first = q / s.stride;
    // Kernel columns of this phase reach back (k - 1 - p) / s pixels at most.
    const int32_t back = (s.k - 1 - c.p) / s.stride;
    c.first = std::min(c.n, std::max<int32_t>(0, back - c.m_first));
    const int32_t limit = std::min(c.n, a.iInpWidth - c.m_first);
    c.tiles_end = limit > c.first ? c.first + (limit - c.first) / kLanes * kLanes : c.first;
    return c;
  }

  // A group of N input channels from ic0, their reaching taps of this phase for a register
  // tile (R vectors of `d` at `m0`, C output channels): tap by tap, the group's channels in
  // turn.
  template <int C, int R, int N, bool kFused, class DT, class VT>
  static HWY_INLINE void Group(DT d, const Args& a, int32_t o0, int32_t ic0, const Reach& reach,
                               int32_t m0, int p, VT (&acc)[C][R]) {
    constexpr ptrdiff_t taps = s.k * s.k;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
    for (int t = 0; t < reach.n; ++t)
      for (int kx = s.k - 1 - (s.k - 1 - p) % s.stride; kx >= 0; kx -= s.stride) {
        const int32_t x0 = m0 - (kx - p) / s.stride;
#pragma GCC unroll 2
        for (int32_t ic = ic0; ic < ic0 + N; ++ic) {
          const auto* src = a.pu8InpData + ic * static_cast<ptrdiff_t>(a.iInpPlaneStride) +
                            reach.at[t] * a.iInpPitch + x0;
          VT v[R];
#pragma GCC unroll 4
          for (int q = 0; q < R; ++q) v[q] = Tr::Input(d, a, src + q * lanes);
          const auto* w = a.pu8Weight + (o0 * static_cast<ptrdiff_t>(a.iInpChnl) + ic) * taps +
                          reach.k[t] * s.k + kx;
#pragma GCC unroll 8
          for (int j = 0; j < C; ++j) {
            const VT wv = Tr::Weight(d, a, w[j * a.iInpChnl * taps]);
#pragma GCC unroll 4
            for (int q = 0; q < R; ++q) acc[j][q] = Tr::template Madd<kFused>(v[q], wv, acc[j][q]);
          }
        }
      }
  }

  // Output channels o0 .. o0 + C - 1 at columns c0 + s j, j < R vectors of `d`, of output row
  // r: all their taps inside the input. `m0` is the first column's input pixel at phase p.
  template <int C, int R, class DT>
  static void Tile(DT d, const Args& a, int32_t o0, int32_t row, const Reach& reach, int32_t c0,
                   int32_t m0, int p) {
    using VT = hn::Vec<DT>;
    constexpr int kMax = static_cast<int>(hn::MaxLanes(DT()));
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
    VT acc[C][R];
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j)
#pragma GCC unroll 4
      for (int q = 0; q < R; ++q) acc[j][q] = Tr::Start(d, a, o0 + j);
    int32_t ic = 0;
    for (; ic + s.group <= a.iInpChnl; ic += s.group)
      Group<C, R, s.group, s.fused_groups>(d, a, o0, ic, reach, m0, p, acc);
    for (; ic < a.iInpChnl; ++ic) Group<C, R, 1, s.fused_single>(d, a, o0, ic, reach, m0, p, acc);
    alignas(64) typename Tr::Acc sums[R * kMax];
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j) {
#pragma GCC unroll 4
      for (int q = 0; q < R; ++q) hn::Store(acc[j][q], d, sums + q * lanes);
      auto* out = a.pu8OutData + (o0 + j) * static_cast<ptrdiff_t>(a.iOutPlaneStride) +
                  row * static_cast<ptrdiff_t>(a.iOutPitch);
      for (int l = 0; l < R * lanes; ++l) out[c0 + s.stride * l] = Tr::Finish(a, o0 + j, sums[l]);
    }
  }

  // One output pixel, each product rounded, taps tested against the input; `Sum` adds one
  // product of input value v and the weights of output channels o .. (a vector for float, where
  // the lanes are output channels, or one channel).
  template <class Acc, class AddProduct>
  static void PixelTaps(const Args& a, int32_t o, const Reach& reach, int32_t c, Acc& acc,
                        AddProduct add) {
    const int32_t x_full = c;
    const ptrdiff_t taps = s.k * s.k;
    for (int32_t ic0 = 0; ic0 < a.iInpChnl;) {
      const int32_t n = ic0 + s.group <= a.iInpChnl ? s.group : 1;
      for (int t = 0; t < reach.n; ++t)
        for (int kx = s.k - 1; kx >= 0; --kx) {
          const int32_t dx = x_full - kx;
          if (dx < 0 || dx % s.stride != 0 || dx / s.stride >= a.iInpWidth) continue;
          for (int32_t ic = ic0; ic < ic0 + n; ++ic) {
            const auto v = a.pu8InpData[ic * static_cast<ptrdiff_t>(a.iInpPlaneStride) +
                                        reach.at[t] * a.iInpPitch + dx / s.stride];
            const ptrdiff_t w =
                (o * static_cast<ptrdiff_t>(a.iInpChnl) + ic) * taps + reach.k[t] * s.k + kx;
            add(acc, v, w);
          }
        }
      ic0 += n;
    }
  }

  static void Pixel(const Args& a, int32_t o, int32_t row, const Reach& reach, int32_t c) {
    auto acc = Tr::StartValue(a, o);
    PixelTaps(a, o, reach, c, acc, [&](auto& sum, auto v, ptrdiff_t w) {
      sum = Tr::Add(sum, Tr::Value(a, v), Tr::WeightValue(a, a.pu8Weight[w]));
    });
    a.pu8OutData[o * static_cast<ptrdiff_t>(a.iOutPlaneStride) +
                 row * static_cast<ptrdiff_t>(a.iOutPitch) + c] = Tr::Finish(a, o, acc);
  }

  // Column c of output row r for every output channel.
  static void PixelColumn(const Args& a, int32_t row, const Reach& reach, int32_t c) {
    for (int32_t o = 0; o < a.iOutChnl; ++o) Pixel(a, o, row, reach, c);
  }

  // The tiles of phase class q (c = q + s j) of output row r for channels o .. o + C - 1.
  template <int C>
  static void PhaseTiles(const Args& a, int32_t o, int32_t row, const Reach& reach, int32_t q,
                         const PhaseColumns& pc) {
    const D d;
    const DWide dw;
    int32_t j = pc.first;
    for (; j + 2 * kWide <= pc.tiles_end; j += 2 * kWide)
      Tile<C, 2>(dw, a, o, row, reach, q + s.stride * j, pc.m_first + j, pc.p);
    for (; j + kWide <= pc.tiles_end; j += kWide)
      Tile<C, 1>(dw, a, o, row, reach, q + s.stride * j, pc.m_first + j, pc.p);
    for (; j + kLanes <= pc.tiles_end; j += kLanes)
      Tile<C, 1>(d, a, o, row, reach, q + s.stride * j, pc.m_first + j, pc.p);
  }

  static Status Run(const Args* args) {
    const Args& a = *args;
    constexpr int kTile = 4;  // output channels of a register tile
    for (int32_t row = 0; row < a.iOutHeight; ++row) {
      const Reach reach = RowsReaching(s.k, s.stride, row, a.iInpHeight);
      for (int32_t q = 0; q < s.stride; ++q) {
        const PhaseColumns pc = ColumnsOf(a, q);
        int32_t o = 0;
        for (; o + kTile <= a.iOutChnl; o += kTile) PhaseTiles<kTile>(a, o, row, reach, q, pc);
        for (; o < a.iOutChnl; ++o) PhaseTiles<1>(a, o, row, reach, q, pc);
        for (int32_t j = 0; j < pc.n; ++j)
          if (j < pc.first || j >= pc.tiles_end) PixelColumn(a, row, reach, q + s.stride * j);
      }
    }
    return kNnOk;
  }
};

// The stride-1 kernels: extended row r + a, column c + b meets tap (k-1-a, k-1-b) of output
// (r, c). Two output channels (an odd last one alone) are summed in two accumulator planes,
// input channel by input channel, two output rows a step over four columns, then requantised
// over the whole pitch; rows and columns past the full result keep the requantised bias.
template <int K>
struct Gathered {
  using D = hn::CappedTag<int32_t, kLanes>;
  static constexpr int kTaps = K * K;

  struct Extended {
    const uint8_t* data;
    int32_t pitch, rows;
  };

  // Accumulators of channels j < N at rows r .. r + NR - 1, columns c .. c + 3, of input
  // channel plane `ext`; `w` the channels' taps less the weight zero point.
  template <int N, int NR>
  static HWY_INLINE void Block(const DeConvKernelArgs_U8& a, const uint8_t* ext, int32_t pitch,
                               const int32_t (&w)[2][kTaps], int32_t* const (&acc)[2], int32_t r,
                               int32_t c) {
    const D d;
    const hn::Rebind<uint8_t, D> d8;
    const auto zx = hn::Set(d, int32_t{a.u8InpZeroPoint});
    hn::Vec<D> sum[N][NR];
#pragma GCC unroll 2
    for (int j = 0; j < N; ++j)
#pragma GCC unroll 2
      for (int u = 0; u < NR; ++u)
        sum[j][u] = hn::LoadU(d, acc[j] + size_t(r + u) * a.iOutPitch + c);
#pragma GCC unroll 5
    for (int p = 0; p < K + NR - 1; ++p) {
      const uint8_t* row = ext + size_t(r + p) * pitch + c;
#pragma GCC unroll 4
      for (int b = 0; b < K; ++b) {
        const auto v = hn::Sub(hn::PromoteTo(d, hn::LoadU(d8, row + b)), zx);
#pragma GCC unroll 2
        for (int u = 0; u < NR; ++u) {
          const int ka = p - u;
          if (ka < 0 || ka >= K) continue;
          const int t = (K - 1 - ka) * K + (K - 1 - b);
#pragma GCC unroll 2
          for (int j = 0; j < N; ++j)
            sum[j][u] = hn::Add(sum[j][u], hn::Mul(v, hn::Set(d, w[j][t])));
        }
      }
    }
#pragma GCC unroll 2
    for (int j = 0; j < N; ++j)
#pragma GCC unroll 2
      for (int u = 0; u < NR; ++u)
        hn::StoreU(sum[j][u], d, acc[j] + size_t(r + u) * a.iOutPitch + c);
  }

  // One accumulator past the whole vectors.
  static void Pixel(const DeConvKernelArgs_U8& a, const uint8_t* ext, int32_t pitch,
                    const int32_t (&w)[kTaps], int32_t* acc, int32_t r, int32_t c) {
    uint32_t sum = static_cast<uint32_t>(acc[size_t(r) * a.iOutPitch + c]);
    for (int ka = 0; ka < K; ++ka)
      for (int b = 0; b < K; ++b) {
        const int32_t v = int32_t{ext[size_t(r + ka) * pitch + c + b]} - a.u8InpZeroPoint;
        sum += static_cast<uint32_t>(v * w[(K - 1 - ka) * K + (K - 1 - b)]);
      }
    acc[size_t(r) * a.iOutPitch + c] = static_cast<int32_t>(sum);
  }

  template <int N>
  static void Channels(const DeConvKernelArgs_U8& a, const Extended& e, int32_t o,
                       int32_t* const (&acc)[2]) {
    const size_t plane = size_t(a.iOutPitch) * a.iOutHeight;
    for (int j = 0; j < N; ++j) std::fill(acc[j], acc[j] + plane, 0);
    const int32_t rows = std::min(a.iInpHeight + K - 1, a.iOutHeight);
    const int32_t cols = std::min(a.iInpWidth + K - 1, a.iOutWidth);
    const int32_t vector_end = cols / kLanes * kLanes;
    for (int32_t i = 0; i < a.iInpChnl; ++i) {
      int32_t w[2][kTaps] = {};
      for (int j = 0; j < N; ++j)
        for (int t = 0; t < kTaps; ++t)
          w[j][t] = int32_t{a.pu8Weight[(size_t(o + j) * a.iInpChnl + i) * kTaps + t]} -
                    a.u8WeightZeroPoint;
      const uint8_t* ext = e.data + size_t(i) * e.pitch * e.rows;
      int32_t r = 0;
      for (; r + 2 <= rows; r += 2)
        for (int32_t c = 0; c < vector_end; c += kLanes) Block<N, 2>(a, ext, e.pitch, w, acc, r, c);
      for (; r < rows; ++r)
        for (int32_t c = 0; c < vector_end; c += kLanes) Block<N, 1>(a, ext, e.pitch, w, acc, r, c);
      for (int j = 0; j < N; ++j)
        for (r = 0; r < rows; ++r)
          for (int32_t c = vector_end; c < cols; ++c) Pixel(a, ext, e.pitch, w[j], acc[j], r, c);
    }
    const Requantise rq = a.Requantisation();
    for (int j = 0; j < N; ++j) {
      const uint32_t bias = a.iHasBias == 1 ? static_cast<uint32_t>(a.pi32Bias[o + j]) : 0u;
      uint8_t* out = a.pu8OutData + size_t(o + j) * a.iOutPlaneStride;
      for (size_t at = 0; at < plane; ++at)
        out[at] = rq(static_cast<int32_t>(static_cast<uint32_t>(acc[j][at]) + bias));
    }
  }

  static Status Run(const DeConvKernelArgs_U8* args, const char* name, const char* failure) {
    const DeConvKernelArgs_U8& a = *args;
    const Extended e = {a.pu8PadBuf, DeConvPadPitch_U8(K, a.iInpWidth), a.iInpHeight + 2 * (K - 1)};
    const MakeBorderArgs_U8 m = {a.pu8InpData,     a.iInpChnl,     a.iInpHeight,
                                 a.iInpWidth,      a.iInpPitch,    a.pu8PadBuf,
                                 a.iInpChnl,       e.rows,         a.iInpWidth + 2 * (K - 1),
                                 e.pitch,          K - 1,          K - 1,
                                 a.u8InpZeroPoint, kBorderConstant};
    const Status s = mf_OrvN_MakeBorder3D_neon_qua(&m);
    if (s != kNnOk) {
      OpReport(name, __LINE__, failure);
      return s;
    }
    int32_t* const acc[2] = {a.pi32AccBuf, a.pi32AccBuf + size_t(a.iOutPitch) * a.iOutHeight};
    int32_t o = 0;
    for (; o + 2 <= a.iOutChnl; o += 2) Channels<2>(a, e, o, acc);
    if (o < a.iOutChnl) Channels<1>(a, e, o, acc);
    return kNnOk;
  }
};

// A row of a kernel table: the square kernel's size and stride, and the kernel.
template <class K>
struct Row {
  int k, stride;
  K kernel;
};

template <class K, size_t N>
K Find(const Row<K> (&rows)[N], int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
       int32_t dw) {
  if (kh != kw || sh != sw || dh != 1 || dw != 1) return nullptr;
  for (const Row<K>& r : rows)
    if (r.k == kh && r.stride == sh) return r.kernel;
  return nullptr;
}

}  // namespace

Status mf_OrvN_DeConv2x2s2_Neon_Quant(const DeConvKernelArgs_U8* a) {
  return Kernel<QuantTraits, 0>::Run(a);
}
Status mf_OrvN_DeConv3x3s1_Neon_Quant(const DeConvKernelArgs_U8* a) {
  return Gathered<3>::Run(a, "mf_OrvN_DeConv3x3s1_Neon_Quant",
                          "[ERROR] mf_OrvN_MakeBorder3D_neon_qua in deconv3x3s1.");
}
Status mf_OrvN_DeConv3x3s2_Neon_Quant(const DeConvKernelArgs_U8* a) {
  return Kernel<QuantTraits, 1>::Run(a);
}
Status mf_OrvN_DeConv4x4s1_Neon_Quant(const DeConvKernelArgs_U8* a) {
  return Gathered<4>::Run(a, "mf_OrvN_DeConv4x4s1_Neon_Quant",
                          "[ERROR] mf_OrvN_MakeBorder3D_neon_qua in deconv4x4s1.");
}
Status mf_OrvN_DeConv4x4s2_Neon_Quant(const DeConvKernelArgs_U8* a) {
  return Kernel<QuantTraits, 2>::Run(a);
}
Status mf_OrvN_DeConv4x4s4_Neon_Quant(const DeConvKernelArgs_U8* a) {
  return Kernel<QuantTraits, 3>::Run(a);
}

namespace {

constexpr Row<DeconvKernel_FL> kFloatKernels[] = {
    {2, 2, mf_OrvN_DeConv2x2s2_Neon_FL}, {3, 1, mf_OrvN_DeConv3x3s1_Neon_assembly_FL_64},
    {3, 2, mf_OrvN_DeConv3x3s2_Neon_FL}, {4, 1, mf_OrvN_DeConv4x4s1_Neon_FL},
    {4, 2, mf_OrvN_DeConv4x4s2_Neon_FL}, {4, 4, mf_OrvN_DeConv4x4s4_Neon_FL},
    {8, 8, mf_OrvN_DeConv8x8s8_Neon_FL},
};

constexpr Row<DeconvKernel_U8> kQuantKernels[] = {
    {2, 2, mf_OrvN_DeConv2x2s2_Neon_Quant}, {3, 1, mf_OrvN_DeConv3x3s1_Neon_Quant},
    {3, 2, mf_OrvN_DeConv3x3s2_Neon_Quant}, {4, 1, mf_OrvN_DeConv4x4s1_Neon_Quant},
    {4, 2, mf_OrvN_DeConv4x4s2_Neon_Quant}, {4, 4, mf_OrvN_DeConv4x4s4_Neon_Quant},
};

}  // namespace

DeconvKernel_FL FindDeconvKernel_FL(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                    int32_t dw) {
  return Find(kFloatKernels, kh, kw, sh, sw, dh, dw);
}

DeconvKernel_U8 FindDeconvKernel_U8(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                    int32_t dw) {
  return Find(kQuantKernels, kh, kw, sh, sw, dh, dw);
}

}  // namespace orvnn
