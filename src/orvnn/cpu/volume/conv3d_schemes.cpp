// The direct and column-matrix schemes of the 3-D convolution, each one template over the
// path's arithmetic. Every output element is its bias plus its products in
// the scheme's order; only the real columns of the output are written, except by the column
// matrix, whose product covers the row padding as well. The direct scheme and the column
// product run in vectors of output columns, each lane one output's sum in the same order as
// the plain form.
#include <hwy/highway.h>

#include <algorithm>
#include <type_traits>

#include "orvnn/cpu/volume/conv3d.h"

namespace orvnn::volume {
namespace {

// The column matrix is built and multiplied a panel of whole output rows at a time, about
// this large, so that the product reads it from the cache.
constexpr int64_t kPanelBytes = 256 << 10;

int64_t PanelRows(const Conv3DGeometry& g, int64_t element_bytes) {
  const int64_t rows = std::max<int64_t>(g.out[0] * g.out[1], 1);
  const int64_t row_bytes = SizeProduct({element_bytes, g.cin, g.KernelVolume(), g.out_pitch});
  return row_bytes < 1 ? rows : std::clamp<int64_t>(kPanelBytes / row_bytes, 1, rows);
}

// Output rows r0 .. r1 - 1 (r = od Hout + oh) of the column matrix: row
// ((c kD + kd) kH + kh) kW + kw, column (r - r0) Wa_out + ow, the input value the tap reads
// under the padding type's rule, else the pad value.
template <class Math>
void BuildColumns(const Conv3DCall<Math>& c, int64_t r0, int64_t r1, typename Math::Elem* m) {
  using Elem = typename Math::Elem;
  const Conv3DGeometry& g = *c.g;
  const Box<Elem>& in = c.item;
  const int64_t ncol = (r1 - r0) * g.out_pitch;
  const Elem fill = static_cast<Elem>(c.math.pad_value);
  const auto mapped = [&](int64_t o, int64_t k, int a) {
    const int64_t i =
        MappedIndex(o * g.stride[a] - g.pad_begin[a] + k * g.dilation[a], g.in[a], g.pad_type);
    return i < g.in[a] ? i : -1;  // a row-padding column past every mirror
  };
  Elem* row = m;
  for (int64_t ci = 0; ci < g.cin; ++ci)
    for (int64_t kd = 0; kd < g.kernel[0]; ++kd)
      for (int64_t kh = 0; kh < g.kernel[1]; ++kh)
        for (int64_t kw = 0; kw < g.kernel[2]; ++kw, row += ncol) {
          Elem* at = row;
          for (int64_t r = r0; r < r1; ++r, at += g.out_pitch) {
            const int64_t z = mapped(r / g.out[1], kd, 0), y = mapped(r % g.out[1], kh, 1);
            if (z < 0 || y < 0) {
              std::fill(at, at + g.out_pitch, fill);
              continue;
            }
            const Elem* src = in.Channel(ci) + (z * in.h + y) * in.pitch;
            const int64_t base = kw * g.dilation[2] - g.pad_begin[2];
            if (g.stride[2] == 1 && g.pad_type == 0) {
              // One run of input columns between the constant on either side.
              const int64_t lo = std::clamp<int64_t>(-base, 0, g.out_pitch);
              const int64_t hi = std::clamp<int64_t>(g.in[2] - base, lo, g.out_pitch);
              std::fill(at, at + lo, fill);
              std::copy(src + base + lo, src + base + hi, at + lo);
              std::fill(at + hi, at + g.out_pitch, fill);
              continue;
            }
            for (int64_t ow = 0; ow < g.out_pitch; ++ow) {
              const int64_t x = mapped(ow, kw, 2);
              at[ow] = x < 0 ? fill : src[x];
            }
          }
        }
}

namespace hn = hwy::HWY_NAMESPACE;

// The fused activation on a vector of one output channel.
template <class D>
hn::Vec<D> ActivateVector(D d, hn::Vec<D> v, const Conv3DActivation& a, int64_t oc) {
  const auto zero = hn::Zero(d);
  switch (a.kind) {
    case 1:
      return hn::IfThenElse(hn::Lt(v, zero), zero, v);
    case 2: {
      const auto clip = hn::Set(d, a.clamp);
      v = hn::IfThenElse(hn::Lt(v, zero), zero, v);
      return hn::IfThenElse(hn::Gt(v, clip), clip, v);
    }
    case 3:
      return hn::IfThenElse(hn::Lt(v, zero), hn::Mul(v, hn::Set(d, a.slopes[oc])), v);
    default:
      return v;
  }
}

// Lanes are output columns, whose sums are independent: full width, up to eight; float sums,
// or the 8-bit path's 32-bit sums of (w - zw) x.
template <class Math>
struct ColumnLanes;
template <>
struct ColumnLanes<FloatMath> {
  using D = hn::CappedTag<float, 8>;
  using D4 = hn::CappedTag<float, 4>;
  template <class Dx>
  static hn::Vec<Dx> Load(Dx d, const float* x) {
    return hn::LoadU(d, x);
  }
  template <class Dx>
  static void Finish(Dx d, hn::Vec<Dx> v, const FloatMath& m, int64_t oc, float* out) {
    hn::StoreU(ActivateVector(d, v, m.act, oc), d, out);
  }
};
template <>
struct ColumnLanes<ByteMath> {
  using D = hn::CappedTag<int32_t, 8>;
  using D4 = hn::CappedTag<int32_t, 4>;
  template <class Dx>
  static hn::Vec<Dx> Load(Dx d, const uint8_t* x) {
    const hn::Rebind<uint8_t, Dx> bytes;
    return hn::PromoteTo(d, hn::LoadU(bytes, x));
  }
  template <class Dx>
  static void Finish(Dx d, hn::Vec<Dx> v, const ByteMath& m, int64_t, uint8_t* out) {
    alignas(32) int32_t sums[8];
    hn::Store(v, d, sums);
    for (size_t i = 0; i < hn::Lanes(d); ++i) out[i] = m.Requantise(sums[i]);
  }
};

// The direct scheme's whole vectors of one output row; returns the first column left over.
template <class Math>
int64_t DirectRowVectors(const Conv3DCall<Math>& c, int64_t oc, int64_t od, int64_t oh,
                         typename Math::Elem* row) {
  using L = ColumnLanes<Math>;
  const typename L::D d;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
  const Conv3DGeometry& g = *c.g;
  const auto& in = c.in;
  const int64_t slice = in.h * in.pitch;
  const auto* w = static_cast<const typename Math::Weight*>(c.weights) + oc * g.cin * 27;
  int64_t ow = 0;
  for (; ow + lanes <= g.out[2]; ow += lanes) {
    auto acc = hn::Set(d, c.math.Start(oc));
    for (int64_t ic = 0; ic < g.cin; ++ic) {
      const auto* x = in.Channel(ic) + od * slice + oh * in.pitch + ow;
      const auto* wk = w + ic * 27;
      for (int kd = 0; kd < 3; ++kd)
        for (int kh = 0; kh < 3; ++kh)
          for (int kw = 0; kw < 3; ++kw) {
            const auto product = hn::Mul(hn::Set(d, c.math.Take(wk[(kd * 3 + kh) * 3 + kw])),
                                         L::Load(d, x + kd * slice + kh * in.pitch + kw));
            acc = hn::Add(acc, product);
          }
    }
    L::Finish(d, acc, c.math, oc, row + ow);
  }
  return ow;
}

// Columns j .. j + lanes of the staging block for output channels oc0 .. oc0 + n - 1.
template <class Math, class D>
void ColumnVector(D d, const Conv3DCall<Math>& c, const typename Math::Weight* wo,
                  const typename Math::Elem* staging, int64_t k_count, int64_t oc0, int64_t n,
                  typename Math::Elem* out, int64_t ncol) {
  using L = ColumnLanes<Math>;
  hn::Vec<D> acc[4];
  for (int64_t i = 0; i < 4; ++i) acc[i] = hn::Set(d, i < n ? c.math.Start(oc0 + i) : 0);
  for (int64_t k = 0; k < k_count; ++k) {
    const auto x = L::Load(d, staging + 8 * k);
    for (int64_t i = 0; i < n; ++i)
      acc[i] = hn::Add(acc[i], hn::Mul(hn::Set(d, c.math.Take(wo[4 * k + i])), x));
  }
  for (int64_t i = 0; i < n; ++i) L::Finish(d, acc[i], c.math, oc0 + i, out + (oc0 + i) * ncol);
}

}  // namespace

template <class Math>
void RunDirect(const Conv3DCall<Math>& c) {
  using Elem = typename Math::Elem;
  const Conv3DGeometry& g = *c.g;
  const auto* w = static_cast<const typename Math::Weight*>(c.weights);
  const Box<Elem>& in = c.in;
  const int64_t slice = in.h * in.pitch, plane = g.out[0] * g.out[1] * g.out_pitch;
  for (int64_t oc = 0; oc < g.cout; ++oc)
    for (int64_t od = 0; od < g.out[0]; ++od)
      for (int64_t oh = 0; oh < g.out[1]; ++oh) {
        Elem* row = c.out + oc * plane + (od * g.out[1] + oh) * g.out_pitch;
        int64_t first = 0;
        first = DirectRowVectors(c, oc, od, oh, row);
        for (int64_t ow = first; ow < g.out[2]; ++ow) {
          typename Math::Acc acc = c.math.Start(oc);
          for (int64_t ic = 0; ic < g.cin; ++ic) {
            const auto* wk = w + (oc * g.cin + ic) * 27;
            const Elem* x = in.Channel(ic) + od * slice + oh * in.pitch + ow;
            ForEachTap(g, slice, in.pitch, [&](int64_t t, int64_t off) {
              acc = Math::Add(acc, Math::Product(c.math.Take(wk[t]), x[off]));
            });
          }
          row[ow] = c.math.Finish(acc, oc);
        }
      }
}

bool ColumnsInPlace(const Conv3DGeometry& g, int64_t in_pitch) {
  bool unit = !g.Padded() && in_pitch == g.out_pitch;
  for (int a = 0; a < 3; ++a)
    unit = unit && g.kernel[a] == 1 && g.stride[a] == 1 && g.dilation[a] == 1;
  return unit;
}

uint64_t ColumnWorkBytes(const Conv3DGeometry& g, int64_t element_bytes, bool in_place) {
  const int64_t k = SizeProduct({g.cin, g.KernelVolume()});
  const int64_t panel = SizeProduct({PanelRows(g, element_bytes), g.out_pitch});
  return static_cast<uint64_t>(SizeProduct({element_bytes, k, in_place ? 8 : panel + 8}));
}

namespace {

// The product of `count` columns of a matrix (row stride `stride`) into the output from flat
// position `first`: eight columns of all K rows at a time copied into the staging block.
template <class Math>
void MultiplyColumns(const Conv3DCall<Math>& c, const typename Math::Elem* matrix, int64_t stride,
                     int64_t count, int64_t first, typename Math::Elem* staging) {
  using L = ColumnLanes<Math>;
  const Conv3DGeometry& g = *c.g;
  const auto* w = static_cast<const typename Math::Weight*>(c.weights);
  const int64_t k_count = g.cin * g.KernelVolume(), ncol = g.out[0] * g.out[1] * g.out_pitch;
  for (int64_t j0 = 0; j0 < count; j0 += 8) {
    const int64_t width = std::min<int64_t>(8, count - j0);
    for (int64_t k = 0; k < k_count; ++k)
      std::copy(matrix + k * stride + j0, matrix + k * stride + j0 + width, staging + k * 8);
    typename Math::Elem* out = c.out + first + j0;
    for (int64_t oc0 = 0; oc0 < g.cout; oc0 += 4) {
      const int64_t n = std::min<int64_t>(4, g.cout - oc0);
      const auto* wo = w + oc0 * k_count;
      if (width == 4) {
        ColumnVector(typename L::D4(), c, wo, staging, k_count, oc0, n, out, ncol);
        continue;
      }
      const int64_t lanes = static_cast<int64_t>(hn::Lanes(typename L::D()));
      for (int64_t j = 0; j < 8; j += lanes)
        ColumnVector(typename L::D(), c, wo, staging + j, k_count, oc0, n, out + j, ncol);
    }
  }
}

}  // namespace

template <class Math>
void RunColumns(const Conv3DCall<Math>& c) {
  using Elem = typename Math::Elem;
  const Conv3DGeometry& g = *c.g;
  const int64_t k_count = g.cin * g.KernelVolume(), rows = g.out[0] * g.out[1];
  auto* work = reinterpret_cast<Elem*>(c.work);
  if (ColumnsInPlace(g, c.item.pitch)) {
    MultiplyColumns(c, c.item.data, rows * g.out_pitch, rows * g.out_pitch, 0, work);
    return;
  }
  const int64_t panel = PanelRows(g, sizeof(Elem));
  Elem* staging = work + k_count * panel * g.out_pitch;
  for (int64_t r0 = 0; r0 < rows; r0 += panel) {
    const int64_t r1 = std::min(rows, r0 + panel), count = (r1 - r0) * g.out_pitch;
    BuildColumns(c, r0, r1, work);
    MultiplyColumns(c, work, count, count, r0 * g.out_pitch, staging);
  }
}

uint64_t WeightElements(const Conv3DGeometry& g, uint32_t arrangement, bool is_float) {
  const int64_t kvol = g.KernelVolume();
  int64_t n = 0;
  switch (arrangement) {
    case conv3d_layout::kDirect:
      n = SizeProduct({g.cout, g.cin, 27});
      break;
    case conv3d_layout::kSlide:
      n = g.Depthwise() ? SizeProduct({Align4(g.cout), kvol})
          : g.groups < 1
              ? 0
              : SizeProduct({g.groups, Align4(g.cout / g.groups), g.cin / g.groups, kvol});
      break;
    case conv3d_layout::kWinograd:  // 16-bit values on the 8-bit path
      n = SizeProduct({64, Align4(g.cout), g.cin, is_float ? 1 : 2});
      break;
    default:
      n = SizeProduct({Align4(g.cout), g.cin, kvol});
  }
  return static_cast<uint64_t>(n);
}

template void RunDirect<FloatMath>(const Conv3DCall<FloatMath>&);
template void RunDirect<ByteMath>(const Conv3DCall<ByteMath>&);
template void RunColumns<FloatMath>(const Conv3DCall<FloatMath>&);
template void RunColumns<ByteMath>(const Conv3DCall<ByteMath>&);

}  // namespace orvnn::volume
