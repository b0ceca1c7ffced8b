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

bool TableKernel(const Conv3DGeometry& g) {
  bool k3 = true, s1 = true, s2 = true;
  for (int a = 0; a < 3; ++a) {
    k3 = k3 && g.kernel[a] == 3 && g.dilation[a] == 1;
    s1 = s1 && g.stride[a] == 1;
    s2 = s2 && g.stride[a] == 2;
  }
  return k3 && (s1 || s2);
}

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

template <class Math>
void SlideTiles(const Conv3DCall<Math>& c, const SlideBlock<Math>& blk) {
  using L = ChannelLanes<Math>;
  using D = typename L::D;
  using Lane = hn::TFromD<D>;
  using Elem = typename Math::Elem;
  const D d;
  const Conv3DGeometry& g = *c.g;
  const Box<Elem>& in = c.in;
  const int64_t kvol = g.KernelVolume(), slice = in.h * in.pitch;
  const int64_t plane = g.out[0] * g.out[1] * g.out_pitch;
  const bool depthwise = g.Depthwise(), table = TableKernel(g);
  const int64_t cig = g.cin / g.groups, step = g.stride[2];
  alignas(16) Lane start[4] = {};
  for (int64_t i = 0; i < blk.n; ++i) start[i] = c.math.Start(blk.first_oc + i);
  for (int64_t od = 0; od < g.out[0]; ++od)
    for (int64_t oh = 0; oh < g.out[1]; ++oh)
      for (int64_t ow = 0; ow < g.out[2]; ow += kColumns) {
        const int64_t count = std::min(kColumns, g.out[2] - ow);
        const int64_t o = od * g.stride[0] * slice + oh * g.stride[1] * in.pitch + ow * step;
        hn::Vec<D> acc[kColumns];
        for (auto& a : acc) a = hn::Load(d, start);
        const auto mac = [&](int64_t ci, int64_t t, int64_t off) {
          const auto w = L::Weights(d, blk.weights + (ci * kvol + t) * 4, c.math);
          const Elem* x = in.Channel(blk.first_ic + ci) + o + off;
          for (int64_t j = 0; j < count; ++j)
            acc[j] = hn::Add(acc[j], hn::Mul(w, hn::Set(d, static_cast<Lane>(x[j * step]))));
        };
        if (depthwise) {
          // Each lane its own channel: the four inputs gathered side by side.
          ForEachTap(g, slice, in.pitch, [&](int64_t t, int64_t off) {
            const auto w = L::Weights(d, blk.weights + t * 4, c.math);
            for (int64_t j = 0; j < count; ++j) {
              alignas(16) Lane x[4] = {};
              for (int64_t i = 0; i < blk.n; ++i)
                x[i] = static_cast<Lane>(in.Channel(blk.first_ic + i)[o + off + j * step]);
              acc[j] = hn::Add(acc[j], hn::Mul(w, hn::Load(d, x)));
            }
          });
        } else if (table && count == kColumns) {
          if (step == 1) {
            TableTile<Math, 1>(c, blk, o, acc);
          } else {
            TableTile<Math, 2>(c, blk, o, acc);
          }
        } else if (table) {
          for (int64_t ci = 0; ci < cig; ++ci)
            ForEachTap(g, slice, in.pitch, [&](int64_t t, int64_t off) { mac(ci, t, off); });
        } else {
          for (int64_t block = 0; block < cig; block += 4)
            ForEachTap(g, slice, in.pitch, [&](int64_t t, int64_t off) {
              for (int64_t ci = block; ci < std::min(block + 4, cig); ++ci) mac(ci, t, off);
            });
        }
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
  if (g.Depthwise()) {
    for (int64_t q = 0; 4 * q < g.cout; ++q)
      SlideTiles(c, SlideBlock<Math>{w + 4 * q * kvol, 4 * q, std::min<int64_t>(4, g.cout - 4 * q),
                                     4 * q});
    return;
  }
  // Group gi starts at gi Align4(Cog) Cig kvol; its block q at 4 q Cig kvol.
  const int64_t cig = g.cin / g.groups, cog = g.cout / g.groups;
  for (int64_t gi = 0; gi < g.groups; ++gi)
    for (int64_t q = 0; 4 * q < cog; ++q)
      SlideTiles(c, SlideBlock<Math>{w + (gi * Align4(cog) + 4 * q) * cig * kvol, gi * cog + 4 * q,
                                     std::min<int64_t>(4, cog - 4 * q), gi * cig});
}

template void RunSlide<FloatMath>(const Conv3DCall<FloatMath>&);
template void RunSlide<ByteMath>(const Conv3DCall<ByteMath>&);

}  // namespace orvnn::volume
