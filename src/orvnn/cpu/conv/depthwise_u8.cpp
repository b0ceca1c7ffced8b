// The depthwise 3x3 8-bit kernels, stride 1 and 2. Each output row is computed from three input
// rows copied into row buffers in the cache whose borders hold the pad byte: a ring of three, so
// that each padded row is copied (and at stride 2 split) once per channel. Products are
// (weight - weight zero point) times the input byte as it is; the sums are exact.
#include <hwy/highway.h>

#include <cstring>

#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/requantise.h"
#include "orvnn/cpu/conv/requantise_lanes.h"

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
// Full width: integer sums do not depend on their grouping.
using DI = hn::ScalableTag<int32_t>;
using VI = hn::Vec<DI>;
using DU8 = hn::Rebind<uint8_t, DI>;

constexpr int32_t kLanes = static_cast<int32_t>(hn::MaxLanes(DI()));
// Row buffers reach this many bytes past the padded width: the loads of the last columns.
constexpr int32_t kRowSlack = 2 * kLanes;

void FillRow(const ConvCacheArgs_U8& a, const uint8_t* plane, int32_t iy, uint8_t* row,
             int32_t length) {
  std::memset(row, a.u8PadValue, static_cast<size_t>(length));
  if (iy >= 0 && iy < a.i32InH)
    std::memcpy(row + a.i32PadLeft, plane + static_cast<size_t>(iy) * a.i32InPitch,
                static_cast<size_t>(a.i32InW));
}

// Stride 2 reads every other column: each row is also kept split into its even and its odd
// columns, so that every operand is one contiguous load.
void SplitRow(const uint8_t* row, int32_t length, uint8_t* even, uint8_t* odd) {
  for (int32_t j = 0; 2 * j + 1 < length; ++j) {
    even[j] = row[2 * j];
    odd[j] = row[2 * j + 1];
  }
}

VI Load(const uint8_t* at) { return hn::PromoteTo(DI(), hn::LoadU(DU8(), at)); }

// Columns S * x + kx of a window row (S = 1) or of its split halves (S = 2).
template <int S>
const uint8_t* ColumnsAt(const uint8_t* row, const uint8_t* even, const uint8_t* odd, int32_t x,
                         int kx) {
  if constexpr (S == 1) return row + x + kx;
  return kx == 1 ? odd + x : even + x + kx / 2;
}

template <int S>
void Run(ConvCacheArgs_U8* args) {
  const ConvCacheArgs_U8& a = *args;
  if (a.i32OutC < 1 || a.i32OutH < 1 || a.i32OutW < 1) return;
  const DI d;
  const int32_t padded = a.i32InW + a.i32PadLeft + a.i32PadRight;
  const int32_t pitch = (padded + 7) / 8 * 8 + kRowSlack;
  auto* cache = static_cast<uint8_t*>(a.pCache);
  // Padded row p lives in ring[p mod 3]; its split halves follow the rows, half a pitch each.
  uint8_t* const ring[3] = {cache, cache + pitch, cache + 2 * pitch};
  uint8_t* const ring_even[3] = {cache + 3 * pitch, cache + 4 * pitch, cache + 5 * pitch};
  const Requantise requantise = {a.i32QuantMul, a.i32QuantShift, a.u8OutZero};
  for (int32_t c = 0; c < a.i32OutC; ++c) {
    const uint8_t* plane = a.pu8In + static_cast<size_t>(c) * a.i32InPlane;
    int32_t w[9];
    VI wv[9];
    for (int t = 0; t < 9; ++t) {
      w[t] = a.pu8Weight[9 * c + t] - a.u8WeightZero;
      wv[t] = hn::Set(d, w[t]);
    }
    const int32_t bias = a.i32BiasTerm != 0 && a.pi32Bias != nullptr ? a.pi32Bias[c] : 0;
    int32_t filled = -1;  // the last padded row in the ring
    for (int32_t y = 0; y < a.i32OutH; ++y) {
      uint8_t *rows[3], *even[3], *odd[3];
      for (int ky = 0; ky < 3; ++ky) {
        const int32_t p = S * y + ky;
        rows[ky] = ring[p % 3];
        even[ky] = ring_even[p % 3];
        odd[ky] = even[ky] + pitch / 2;
        if (p <= filled) continue;
        FillRow(a, plane, p - a.i32PadTop, rows[ky], pitch);
        if (S == 2) SplitRow(rows[ky], pitch, even[ky], odd[ky]);
        filled = p;
      }
      uint8_t* out = a.pu8Out + static_cast<size_t>(c) * a.i32OutPlane +
                     static_cast<size_t>(y) * a.i32OutPitch;
      int32_t x = 0;
      for (; x + kLanes <= a.i32OutW; x += kLanes) {
        VI acc = hn::Set(d, bias);
#pragma GCC unroll 9
        for (int t = 0; t < 9; ++t)
          acc = hn::Add(
              acc,
              hn::Mul(wv[t], Load(ColumnsAt<S>(rows[t / 3], even[t / 3], odd[t / 3], x, t % 3))));
        StoreRequantised(d, requantise, acc, out + x);
      }
      for (; x < a.i32OutW; ++x) {
        uint32_t acc = static_cast<uint32_t>(bias);
        for (int t = 0; t < 9; ++t) acc += static_cast<uint32_t>(w[t] * rows[t / 3][S * x + t % 3]);
        out[x] = requantise(static_cast<int32_t>(acc));
      }
    }
  }
}

}  // namespace

void mf_OrvN_ConvCache_DW3x3S1_Neon_U8(ConvCacheArgs_U8* a) { Run<1>(a); }
void mf_OrvN_ConvCache_DW3x3S2_Neon_U8(ConvCacheArgs_U8* a) { Run<2>(a); }

}  // namespace orvnn
