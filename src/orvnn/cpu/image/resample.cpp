// The vector conversion of a run of YUV samples to three colour rows, in 32-bit lanes with the
// same shifts as the scalar formula; the narrowing saturates, which is the formula's clamp.
#include "orvnn/cpu/image/resample.h"

#include <hwy/highway.h>

namespace orvnn::image {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using DI = hn::ScalableTag<int32_t>;
using VI = hn::Vec<DI>;
using DU8 = hn::Rebind<uint8_t, DI>;

}  // namespace

// Turns runs of luma and chroma samples into colour rows and widens interleaved chroma pairs to
// one U and one V per pixel, the form the converter reads. Whole vectors are converted here and
// the last n modulo lanes pixels go through the scalar routine, so no load or store passes element
// n. Both paths use the same integer steps: y = 255 with v = 255 gives red 28413335 >> 16 = 433,
// which the narrowing store saturates to 255.
void ConvertRunToRgb(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t n, uint8_t* r,
                     uint8_t* g, uint8_t* b) {
  const DI d;
  const DU8 d8;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  const VI half = hn::Set(d, 32768), centre = hn::Set(d, 128);
  const VI kr = hn::Set(d, 91881), kgv = hn::Set(d, 46793), kgu = hn::Set(d, 22544);
  const VI kb = hn::Set(d, 116130);
  int32_t k = 0;
  for (; k + lanes <= n; k += lanes) {
    const VI yq = hn::Add(hn::ShiftLeft<16>(hn::PromoteTo(d, hn::LoadU(d8, y + k))), half);
    const VI du = hn::Sub(hn::PromoteTo(d, hn::LoadU(d8, u + k)), centre);
    const VI dv = hn::Sub(hn::PromoteTo(d, hn::LoadU(d8, v + k)), centre);
    const VI vr = hn::ShiftRight<16>(hn::Add(yq, hn::Mul(kr, dv)));
    const VI vg = hn::ShiftRight<16>(hn::Sub(hn::Sub(yq, hn::Mul(kgv, dv)), hn::Mul(kgu, du)));
    const VI vb = hn::ShiftRight<16>(hn::Add(yq, hn::Mul(kb, du)));
    hn::StoreU(hn::DemoteTo(d8, vr), d8, r + k);
    hn::StoreU(hn::DemoteTo(d8, vg), d8, g + k);
    hn::StoreU(hn::DemoteTo(d8, vb), d8, b + k);
  }
  if (k < n) ConvertRunToRgbPlain(y + k, u + k, v + k, n - k, r + k, g + k, b + k);
}

// One pair serves two pixels, so n pixels take n bytes of pairs, and k indexes both. An odd n
// still reads the whole last pair: n = 33 reads bytes 32 and 33. v_at must be 0 or 1, since the
// other byte is found as 1 - v_at.
void SpreadChromaPairs(const uint8_t* pairs, int32_t n, int32_t v_at, uint8_t* u, uint8_t* v) {
  const hn::Full128<uint8_t> d;
  int32_t k = 0;
  for (; k + 32 <= n; k += 32) {
    hn::Vec<decltype(d)> even, odd;
    hn::LoadInterleaved2(d, pairs + k, even, odd);
    const auto vv = v_at == 0 ? even : odd;
    const auto uu = v_at == 0 ? odd : even;
    // Interleaving a vector with itself doubles its bytes: the lower half fills pixels k to k +
    // 15, the upper half the next 16.
    hn::StoreU(hn::InterleaveLower(d, vv, vv), d, v + k);
    hn::StoreU(hn::InterleaveUpper(d, vv, vv), d, v + k + 16);
    hn::StoreU(hn::InterleaveLower(d, uu, uu), d, u + k);
    hn::StoreU(hn::InterleaveUpper(d, uu, uu), d, u + k + 16);
  }
  for (; k < n; ++k) {
    const uint8_t* pair = pairs + (k & ~1);
    v[k] = pair[v_at];
    u[k] = pair[1 - v_at];
  }
}

void ConvertRunToRgbPlain(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t n,
                          uint8_t* r, uint8_t* g, uint8_t* b) {
  for (int32_t k = 0; k < n; ++k) {
    const Rgb c = YuvToRgb(y[k], u[k], v[k]);
    r[k] = c.r;
    g[k] = c.g;
    b[k] = c.b;
  }
}

}  // namespace orvnn::image
