// The guided tone path of the merged frame: the merge's 14-bit samples brought to the 12-bit
// scale the gain map is made on, one gain per quad from the guided tone mapping, enlarged to
// every sample, eased to unity in the highlights and applied above black, giving 10 bits.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tarsel/image.h"
#include "tarsel/raw_tone_tables.h"
#include "tarsel/resample.h"
#include "tarsel/tone_ops.h"
#include "tarsel/tone_path.h"

namespace dl::tarsel {
namespace {

constexpr int kHighlightStart = 1792, kHighlightEnd = 3840;
constexpr int kOut10 = 1023, kWhite12 = 4095;

// Places (row, column) of R, G1, G2 and B in the quad, by the four 10-bit codes.
constexpr int kPlaces[4][4][2] = {{{0, 0}, {0, 1}, {1, 0}, {1, 1}},
                                  {{0, 1}, {0, 0}, {1, 1}, {1, 0}},
                                  {{1, 0}, {0, 0}, {1, 1}, {0, 1}},
                                  {{1, 1}, {0, 1}, {1, 0}, {0, 0}}};

}  // namespace

void tarsel_pad_plane(const uint16_t* src, int sw, int sh, uint16_t* dst, int dw, int dh) {
  for (int y = 0; y < dh; ++y) {
    const int sy = std::clamp(y - 1, 0, sh - 1);
    const uint16_t* s = src + static_cast<std::ptrdiff_t>(sy) * sw;
    uint16_t* d = dst + static_cast<std::ptrdiff_t>(y) * dw;
    for (int x = 0; x < dw; ++x) d[x] = s[std::clamp(x - 1, 0, sw - 1)];
  }
}

void tarsel_upscale_row(uint16_t* dst, int x0, int x1, int sy, int fy, const uint16_t* src, int sw,
                        int sp, int s) {
  const auto* r0 = reinterpret_cast<const int16_t*>(src + static_cast<std::ptrdiff_t>(sy) * sp);
  const int16_t* r1 = r0 + sp;
  const int x_max = std::min((sw << s) - (1 << s), x1);
  for (int x = x0; x < x_max; ++x) {
    const int t = x + (1 << (s - 1)), sx = t >> s, fx = t - (sx << s);
    const int top = (r0[sx] << s) + (r0[sx + 1] - r0[sx]) * fx;
    const int bottom = (r1[sx] << s) + (r1[sx + 1] - r1[sx]) * fx;
    dst[x] =
        static_cast<uint16_t>(((top << s) + (bottom - top) * fy + (1 << (2 * s - 1))) >> (2 * s));
  }
  for (int x = std::max(x_max, x0); x < x1; ++x) dst[x] = x_max > 0 ? dst[x_max - 1] : 0;
}

void tarsel_upscale_plane(uint16_t* dst, int dw, int dh, int dp, const uint16_t* src, int sw,
                          int sh, int sp, const OrvRect* rect, int s) {
  const OrvRect r = rect != nullptr ? *rect : OrvRect{0, 0, dw, dh};
  (void)sh;
  for (int y = r.top; y < r.bottom; ++y) {
    const int t = y + (1 << (s - 1));
    tarsel_upscale_row(dst + static_cast<std::ptrdiff_t>(y) * dp, r.left, r.right, t >> s,
                       t - ((t >> s) << s), src, sw, sp, s);
  }
}

int32_t GuidedTonePath(CorvexMemMgr mem, const TarselHandle& h, PixdOffscreen& out,
                       TarselProcessOptions& options) {
  const uint32_t code = out.u32PixelArrayFormat;
  if (code < PIXD_PAF_RAW10_RGGB || code > PIXD_PAF_RAW10_BGGR ||
      out.pi32Pitch[0] != 2 * out.i32Width)
    return kTarselBadArgument;
  const int W = out.i32Width, H = out.i32Height, w = W >> 1, hh = H >> 1;
  const int pw = w + 4, ph = hh + 4;
  MemBlock full(mem, int64_t{2} * W * H), map(mem, int64_t{2} * w * hh),
      padded(mem, int64_t{2} * pw * ph);
  if (!full || !map || !padded) return kTarselNoMemory;
  auto* gains = static_cast<uint16_t*>(map.get());
  auto* pad = static_cast<uint16_t*>(padded.get());
  auto* plane = static_cast<uint16_t*>(full.get());
  // Thumbnail slot 0 becomes the merged frame's reduction, made from its 10-bit samples (the
  // frames' own scale, shifted down as the plain depth conversion does) in the gain plane
  // before that is needed.
  if (h.pThumb[0] != nullptr) {
    PixdOffscreen ten = out;
    ten.ppu8Plane[0] = reinterpret_cast<uint8_t*>(plane);
    for (int y = 0; y < H; ++y) {
      const uint16_t* row = PlaneRow<uint16_t>(out, y);
      uint16_t* dst = plane + static_cast<size_t>(y) * W;
      for (int x = 0; x < W; ++x)
        dst[x] = static_cast<uint16_t>(std::min(row[x] >> 4, kWhite12 >> 2));
    }
    if (const int32_t s = tarsel_resample(ten, *h.pThumb[0], nullptr, nullptr, h.i32AlignScale,
                                          h.stResample, h.u32Mode, h.stResample.u32BlackLevel[0]);
        s != 0)
      return s;
  }
  std::printf("Enter TonemappingBayerResultWithGuided\n");
  // The frame's black levels on the 12-bit scale, for this call only.
  uint32_t black[4];
  for (int k = 0; k < 4; ++k) black[k] = 4 * h.stParam.u32BlackLevel[k];
  for (int y = 0; y < H; ++y) {
    uint16_t* row = PlaneRow<uint16_t>(out, y);
    for (int x = 0; x < W; ++x)
      row[x] = static_cast<uint16_t>(std::min((row[x] + 2) >> 2, kWhite12));
  }
  std::memset(plane, 0, 2 * static_cast<size_t>(W) * H);
  if (const int32_t s =
          GuidedToneGains(mem, out, gains, w, hh, black, tarsel_tone_curve_for_mode(h.u32Mode),
                          options, h.stResample.fDigitalGain);
      s != 0)
    return s;
  tarsel_pad_plane(gains, w, hh, pad, pw, ph);
  tarsel_upscale_plane(plane, W, H, W, pad, pw, ph, pw, nullptr, 1);

  const auto& places = kPlaces[code - PIXD_PAF_RAW10_RGGB];
  for (int y = 0; y + 1 < H; y += 2) {
    uint16_t* rows[2] = {PlaneRow<uint16_t>(out, y), PlaneRow<uint16_t>(out, y + 1)};
    const uint16_t* grow[2] = {plane + static_cast<size_t>(y) * W,
                               plane + static_cast<size_t>(y + 1) * W};
    for (int x = 0; x + 1 < W; x += 2) {
      const int g1 = rows[places[1][0]][x + places[1][1]],
                g2 = rows[places[2][0]][x + places[2][1]];
      const int Y =
          ((g1 - static_cast<int>(black[1])) + (g2 - static_cast<int>(black[2])) + 1) >> 1;
      for (int c = 0; c < 4; ++c) {
        const int ry = places[c][0], rx = x + places[c][1];
        int g = static_cast<int16_t>(grow[ry][rx]);
        if (Y >= kHighlightStart) {
          const int yc = std::min(Y, kHighlightEnd);
          g = ((kHighlightEnd - yc) * g + 64 * yc - 113664) >> 11;
        }
        const int bl = static_cast<int>(black[c]), v = rows[ry][rx];
        const int xv = bl + ((g * (v - bl) + 32) >> 6);
        rows[ry][rx] = static_cast<uint16_t>(std::clamp((xv + 2) >> 2, 0, kOut10));
      }
    }
  }
  return kTarselOk;
}

}  // namespace dl::tarsel
