// The sliding-window scheme of the 3-D convolution, the one that applies groups: a register
// tile of four output channels (the lanes, whose weights lie side by side for every tap) by
// four output columns of one row. The two 3x3x3 table kernels (strides 1 and 2) sum input
// channel by input channel; every other grouped layer takes the channels of each block of four
// innermost; a depthwise layer (as many groups as channels) sums its own channel only.
#include <hwy/highway.h>

#include <algorithm>

#include "orvnn/cpu/volume/conv3d.h"

namespace orvnn::volume {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

// Four lanes, one output channel each: float sums, or the 8-bit path's 32-bit sums of
// (w - zw) x.
template <class Math>
struct ChannelLanes;
template <>
struct ChannelLanes<FloatMath> {
  using D = hn::FixedTag<float, 4>;
  static hn::Vec<D> Weights(D d, const float* w, const FloatMath&) { return hn::LoadU(d, w); }
};
template <>
struct ChannelLanes<ByteMath> {
  using D = hn::FixedTag<int32_t, 4>;
  static hn::Vec<D> Weights(D d, const uint8_t* w, const ByteMath& m) {
    const hn::Rebind<uint8_t, D> bytes;
    return hn::Sub(hn::PromoteTo(d, hn::LoadU(bytes, w)), hn::Set(d, m.zw));
  }
};

// One block of four output channels (n of them present) of one group.
template <class Math>
struct SlideBlock {
  const typename Math::Weight* weights;  // the block's first weight
  int64_t first_oc, n, first_ic;
};

constexpr int64_t kColumns = 8;

// A whole tile of a table kernel: each window row (6 values for stride 1, 9 for stride 2) read
// once for its three taps at the four columns.
template <class Math, int64_t Step>
void TableTile(const Conv3DCall<Math>& c, const SlideBlock<Math>& blk, int64_t o,
               hn::Vec<typename ChannelLanes<Math>::D> sums[kColumns]) {
  using L = ChannelLanes<Math>;
  using D = typename L::D;
  using Lane = hn::TFromD<D>;
  constexpr int64_t kRow = (kColumns - 1) * Step + 3;
  const D d;
  const Box<typename Math::Elem>& in = c.in;
  const int64_t slice = in.h * in.pitch, cig = c.g->cin / c.g->groups;
  // Local sums stay in registers (vector types may alias the data they would be stored over).
  hn::Vec<D> acc[kColumns];
  for (int64_t j = 0; j < kColumns; ++j) acc[j] = sums[j];
  for (int64_t ci = 0; ci < cig; ++ci) {
    const auto* x = in.Channel(blk.first_ic + ci) + o;
    const auto* w = blk.weights + ci * 27 * 4;
    for (int64_t kd = 0; kd < 3; ++kd)
      for (int64_t kh = 0; kh < 3; ++kh) {
        const auto* r = x + kd * slice + kh * in.pitch;
        Lane row[kRow];
        for (int64_t u = 0; u < kRow; ++u) row[u] = static_cast<Lane>(r[u]);
        for (int64_t kw = 0; kw < 3; ++kw) {
          const auto wv = L::Weights(d, w + ((kd * 3 + kh) * 3 + kw) * 4, c.math);
          for (int64_t j = 0; j < kColumns; ++j)
            acc[j] = hn::Add(acc[j], hn::Mul(wv, hn::Set(d, row[j * Step + kw])));
        }
      }
  }
  for (int64_t j = 0; j < kColumns; ++j) sums[j] = acc[j];
}

// One tile: the four output channels of a block at `count` columns (at most kColumns) from input
// offset o, added to acc.
template <class Math>
struct SlideTile {
  const Conv3DCall<Math>& c;
  const SlideBlock<Math>& blk;
  int64_t o, count;
  hn::Vec<typename ChannelLanes<Math>::D>* acc;
};

template <class Math>
using SlideKernel = void (*)(const SlideTile<Math>&);

// The products of tap t (offset off) of input channel ci of the block's group at every column.
template <class Math>
void MultiplyAdd(const SlideTile<Math>& t, int64_t ci, int64_t tap, int64_t off) {
  using L = ChannelLanes<Math>;
  using Lane = hn::TFromD<typename L::D>;
  const typename L::D d;
  const Conv3DGeometry& g = *t.c.g;
  const auto w = L::Weights(d, t.blk.weights + (ci * g.KernelVolume() + tap) * 4, t.c.math);
  const auto* x = t.c.in.Channel(t.blk.first_ic + ci) + t.o + off;
  for (int64_t j = 0; j < t.count; ++j)
    t.acc[j] = hn::Add(t.acc[j], hn::Mul(w, hn::Set(d, static_cast<Lane>(x[j * g.stride[2]]))));
}

// The 3x3x3 layers at W stride Step: input channel by input channel, whole tiles from each
// window row read once.
template <class Math, int64_t Step>
void SlideK3(const SlideTile<Math>& t) {
  if (t.count == kColumns) return TableTile<Math, Step>(t.c, t.blk, t.o, t.acc);
  const Conv3DGeometry& g = *t.c.g;
  const int64_t slice = t.c.in.h * t.c.in.pitch;
  for (int64_t ci = 0; ci < g.cin / g.groups; ++ci)
    ForEachTap(g, slice, t.c.in.pitch,
               [&](int64_t tap, int64_t off) { MultiplyAdd(t, ci, tap, off); });
}

// Any other grouped layer: the channels of each block of four innermost.
template <class Math>
void SlideGeneric(const SlideTile<Math>& t) {
  const Conv3DGeometry& g = *t.c.g;
  const int64_t slice = t.c.in.h * t.c.in.pitch, cig = g.cin / g.groups;
  for (int64_t block = 0; block < cig; block += 4)
    ForEachTap(g, slice, t.c.in.pitch, [&](int64_t tap, int64_t off) {
      for (int64_t ci = block; ci < std::min(block + 4, cig); ++ci) MultiplyAdd(t, ci, tap, off);
    });
}

// A depthwise layer: each lane its own channel, the four inputs gathered side by side.
template <class Math>
void SlideDepthwise(const SlideTile<Math>& t) {
  using L = ChannelLanes<Math>;
  using Lane = hn::TFromD<typename L::D>;
  const typename L::D d;
  const Conv3DGeometry& g = *t.c.g;
  const int64_t step = g.stride[2];
  ForEachTap(g, t.c.in.h * t.c.in.pitch, t.c.in.pitch, [&](int64_t tap, int64_t off) {
    const auto w = L::Weights(d, t.blk.weights + tap * 4, t.c.math);
    for (int64_t j = 0; j < t.count; ++j) {
      alignas(16) Lane x[4] = {};
      for (int64_t i = 0; i < t.blk.n; ++i)
        x[i] = static_cast<Lane>(t.c.in.Channel(t.blk.first_ic + i)[t.o + off + j * step]);
      t.acc[j] = hn::Add(t.acc[j], hn::Mul(w, hn::Load(d, x)));
    }
  });
}

constexpr SlideKernel<FloatMath> mf_OrvN_Conv3D_FL_Slide_K3S1 = &SlideK3<FloatMath, 1>;
constexpr SlideKernel<FloatMath> mf_OrvN_Conv3D_FL_Slide_K3S2 = &SlideK3<FloatMath, 2>;
constexpr SlideKernel<FloatMath> mf_OrvN_Conv3D_FL_Slide_Depthwise = &SlideDepthwise<FloatMath>;
constexpr SlideKernel<ByteMath> mf_OrvN_Conv3D_U8_Slide_K3S1 = &SlideK3<ByteMath, 1>;
constexpr SlideKernel<ByteMath> mf_OrvN_Conv3D_U8_Slide_K3S2 = &SlideK3<ByteMath, 2>;
constexpr SlideKernel<ByteMath> mf_OrvN_Conv3D_U8_Slide_Generic = &SlideGeneric<ByteMath>;
constexpr SlideKernel<ByteMath> mf_OrvN_Conv3D_U8_Slide_Depthwise = &SlideDepthwise<ByteMath>;

// The kernels of the sliding-window tables, and what a layer without a record takes.
template <class Math>
struct SlideKernels;
template <>
struct SlideKernels<FloatMath> {
  static constexpr Conv3DKernelEntry<SlideKernel<FloatMath>> kTable[] = {
      {{3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 0, mf_OrvN_Conv3D_FL_Slide_K3S1},
      {{3, 3, 3}, {2, 2, 2}, {1, 1, 1}, 0, mf_OrvN_Conv3D_FL_Slide_K3S2},
      {}};
  static constexpr SlideKernel<FloatMath> kDepthwise = mf_OrvN_Conv3D_FL_Slide_Depthwise;
  static constexpr SlideKernel<FloatMath> kGeneric = &SlideGeneric<FloatMath>;
};
template <>
struct SlideKernels<ByteMath> {
  static constexpr Conv3DKernelEntry<SlideKernel<ByteMath>> kTable[] = {
      {{3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 0, mf_OrvN_Conv3D_U8_Slide_K3S1},
      {{3, 3, 3}, {2, 2, 2}, {1, 1, 1}, 0, mf_OrvN_Conv3D_U8_Slide_K3S2},
      {}};
  static constexpr SlideKernel<ByteMath> kDepthwise = mf_OrvN_Conv3D_U8_Slide_Depthwise;
  static constexpr SlideKernel<ByteMath> kGeneric = mf_OrvN_Conv3D_U8_Slide_Generic;
};

template <class Math>
SlideKernel<Math> ChooseSlideKernel(const Conv3DGeometry& g) {
  using K = SlideKernels<Math>;
  if (const SlideKernel<Math> k = FindConv3DKernel(K::kTable, g, g.Depthwise()); k != nullptr)
    return k;
  return g.Depthwise() ? K::kDepthwise : K::kGeneric;
}

template <class Math>
void SlideTiles(const Conv3DCall<Math>& c, const SlideBlock<Math>& blk, SlideKernel<Math> kernel) {
  using L = ChannelLanes<Math>;
  using D = typename L::D;
  using Lane = hn::TFromD<D>;
  const D d;
  const Conv3DGeometry& g = *c.g;
  const Box<typename Math::Elem>& in = c.in;
  const int64_t slice = in.h * in.pitch;
  const int64_t plane = g.out[0] * g.out[1] * g.out_pitch;
  alignas(16) Lane start[4] = {};
  for (int64_t i = 0; i < blk.n; ++i) start[i] = c.math.Start(blk.first_oc + i);
  for (int64_t od = 0; od < g.out[0]; ++od)
    for (int64_t oh = 0; oh < g.out[1]; ++oh)
      for (int64_t ow = 0; ow < g.out[2]; ow += kColumns) {
        const int64_t count = std::min(kColumns, g.out[2] - ow);
        const int64_t o = od * g.stride[0] * slice + oh * g.stride[1] * in.pitch + ow * g.stride[2];
        hn::Vec<D> acc[kColumns];
        for (auto& a : acc) a = hn::Load(d, start);
        kernel(SlideTile<Math>{c, blk, o, count, acc});
        for (int64_t j = 0; j < count; ++j) {
          alignas(16) Lane sums[4];
          hn::Store(acc[j], d, sums);
          for (int64_t i = 0; i < blk.n; ++i) {
            const int64_t oc = blk.first_oc + i;
            c.out[oc * plane + (od * g.out[1] + oh) * g.out_pitch + ow + j] =
                c.math.Finish(sums[i], oc);
          }
        }
      }
}

}  // namespace

template <class Math>
void RunSlide(const Conv3DCall<Math>& c) {
  const Conv3DGeometry& g = *c.g;
  const auto* w = static_cast<const typename Math::Weight*>(c.weights);
  const int64_t kvol = g.KernelVolume();
  const SlideKernel<Math> kernel = ChooseSlideKernel<Math>(g);
  if (g.Depthwise()) {
    for (int64_t q = 0; 4 * q < g.cout; ++q)
      SlideTiles(
          c, SlideBlock<Math>{w + 4 * q * kvol, 4 * q, std::min<int64_t>(4, g.cout - 4 * q), 4 * q},
          kernel);
    return;
  }
  // Group gi starts at gi Align4(Cog) Cig kvol; its block q at 4 q Cig kvol.
  const int64_t cig = g.cin / g.groups, cog = g.cout / g.groups;
  for (int64_t gi = 0; gi < g.groups; ++gi)
    for (int64_t q = 0; 4 * q < cog; ++q)
      SlideTiles(c,
                 SlideBlock<Math>{w + (gi * Align4(cog) + 4 * q) * cig * kvol, gi * cog + 4 * q,
                                  std::min<int64_t>(4, cog - 4 * q), gi * cig},
                 kernel);
}

template void RunSlide<FloatMath>(const Conv3DCall<FloatMath>&);
template void RunSlide<ByteMath>(const Conv3DCall<ByteMath>&);

}  // namespace orvnn::volume
