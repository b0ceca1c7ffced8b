// Guided tone mapping of a merged Bayer frame: a vignetting-corrected green luminance rendered
// into a dark and a bright picture, fused in a Laplacian pyramid under a smoothed weight from
// the dark one, faces pulled towards the bright one, mapped by the global curve, and turned
// back into one linear gain per quad.
#include <algorithm>
#include <cstring>
#include <vector>

#include "OrvOpencv/OpticalFlow/track.h"
#include "tarsel/image.h"
#include "tarsel/raw_tone_tables.h"
#include "tarsel/tone_ops.h"

namespace dl::tarsel {

extern const float kVignetteGrid[13][17];

namespace {

constexpr float kGridCentre = 1.011588f;
constexpr int kMaxSum = 8191;  // two 12-bit greens above black
constexpr int kUnity = 64;
constexpr int kMinGain = 32, kMaxGain = 512;
constexpr int kWeightRadius = 5, kMaskRadius = 4;
constexpr int32_t kContrast = 20;
constexpr double kFaceEps = 16.0;

struct Greens {
  int r0, c0, r1, c1;  // places of the two greens in the quad
};
bool GreensOf(uint32_t format, Greens& g) {
  switch (format) {
    case PIXD_PAF_RAW10_RGGB:
    case PIXD_PAF_RAW10_BGGR:
      g = {0, 1, 1, 0};
      return true;
    case PIXD_PAF_RAW10_GRBG:
    case PIXD_PAF_RAW10_GBRG:
      g = {0, 0, 1, 1};
      return true;
    default:
      return false;
  }
}

int GreenSum(const PixdOffscreen& f, const Greens& g, int x, int y) {
  return PlaneRow<const uint16_t>(f, 2 * y + g.r0)[2 * x + g.c0] +
         PlaneRow<const uint16_t>(f, 2 * y + g.r1)[2 * x + g.c1];
}

// Q10 gain of the vignetting grid at quad (x, y), bilinear between its nodes.
int GridGain(int x, int y, int w, int h) {
  const int ry = (12 * y) / h, rx = (16 * x) / w, rs = h / 12, cs = w / 16;
  const int dy = y - ry * rs, dx = x - rx * cs;
  const float fy = static_cast<float>(dy), fx = static_cast<float>(dx);
  const float fcs = static_cast<float>(cs), frs = static_cast<float>(rs);
  const float* g0 = kVignetteGrid[ry];
  const float* g1 = kVignetteGrid[ry + 1];
  const float v = ((g0[rx] * (fcs - fx) + g0[rx + 1] * fx) * (frs - fy) +
                   (g1[rx] * (fcs - fx) + g1[rx + 1] * fx) * fy) /
                  (frs * fcs) / kGridCentre * 1024.0f;
  return static_cast<int>(static_cast<double>(v) + 0.5);
}

struct Level {
  int w, h;
  uint16_t *x, *y, *m, *r, *lx, *ly;
};

void Blend(const uint16_t* x, const uint16_t* y, const uint16_t* m, uint16_t* r, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int32_t a = static_cast<int16_t>(x[i]), b = static_cast<int16_t>(y[i]),
                  f = static_cast<int16_t>(m[i]);
    r[i] = static_cast<uint16_t>((a * f + b * (2048 - f) + 1024) >> 11);
  }
}

// The fused luminance R_0 of the dark and bright pictures under the weight, 12-bit scale.
void FusePyramid(std::vector<Level>& lv) {
  const int n = static_cast<int>(lv.size());
  uint16_t* scratch = lv[0].r;
  auto laplacian = [&](const Level& lo, const uint16_t* hi, const uint16_t* from, uint16_t* out) {
    tarsel_pyr_up(scratch, lo.w, lo.w, lo.h, hi, (lo.w + 1) >> 1);
    for (size_t i = 0; i < static_cast<size_t>(lo.w) * lo.h; ++i)
      out[i] = static_cast<uint16_t>(from[i] - scratch[i]);
  };
  for (int l = 1; l < n; ++l) {
    Level &lo = lv[l - 1], &hi = lv[l];
    tarsel_pyr_down(lo.x, lo.w, lo.w, lo.h, hi.x, hi.w);
    laplacian(lo, hi.x, lo.x, lo.lx);
    tarsel_pyr_down(lo.y, lo.w, lo.w, lo.h, hi.y, hi.w);
    laplacian(lo, hi.y, lo.y, lo.ly);
    tarsel_pyr_down(lo.m, lo.w, lo.w, lo.h, hi.m, hi.w);
  }
  Level& top = lv[n - 1];
  Blend(top.x, top.y, top.m, top.r, static_cast<size_t>(top.w) * top.h);
  for (int l = n - 2; l >= 0; --l) {
    Level& lo = lv[l];
    tarsel_pyr_up(lo.r, lo.w, lo.w, lo.h, lv[l + 1].r, lv[l + 1].w);
    const size_t count = static_cast<size_t>(lo.w) * lo.h;
    for (size_t i = 0; i < count; ++i) {
      lo.x[i] = static_cast<uint16_t>(lo.lx[i] + lo.r[i]);
      lo.y[i] = static_cast<uint16_t>(lo.ly[i] + lo.r[i]);
    }
    Blend(lo.x, lo.y, lo.m, lo.r, count);
  }
}

// The face step's guide: per 8 x 8 pixels the display value of the block's mean red, green and
// blue (`bgr`, sw x sh), made into Y and 2 x 2-subsampled V, U (V first).
void FaceGuide(const PixdOffscreen& frame, const uint32_t black[4], const uint16_t* curve, int sw,
               int sh, uint8_t* bgr, uint8_t* luma, uint8_t* chroma) {
  const int W = frame.i32Width, H = frame.i32Height;
  // Colour of each cell position as an index into B, G, R.
  static constexpr int kColour[4][4] = {{2, 1, 1, 0}, {1, 2, 0, 1}, {1, 0, 2, 1}, {0, 1, 1, 2}};
  const int* colour = kColour[frame.u32PixelArrayFormat - PIXD_PAF_RAW10_RGGB];
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) {
      // Red and blue counted twice: each sum stands for 32 samples.
      int64_t s[3] = {0, 0, 0};
      for (int j = 0; j < 8; ++j) {
        const int py = std::min(8 * y + j, H - 1);
        const uint16_t* row = PlaneRow<const uint16_t>(frame, py);
        for (int i = 0; i < 8; ++i) {
          const int px = std::min(8 * x + i, W - 1);
          const int k = ((py & 1) << 1) | (px & 1);
          const int v = std::max(static_cast<int>(row[px]) - static_cast<int>(black[k]), 0);
          s[colour[k]] += colour[k] == 1 ? v : 2 * v;
        }
      }
      uint8_t* p = bgr + 3 * (static_cast<size_t>(y) * sw + x);
      for (int c = 0; c < 3; ++c)  // means of 32 samples, 12-bit, to 10-bit indices
        p[c] = static_cast<uint8_t>(curve[std::min<int64_t>((s[c] + 64) >> 7, 1023)] >> 6);
    }
  const size_t small = static_cast<size_t>(sw) * sh;
  for (size_t i = 0; i < small; ++i) {
    const uint8_t* p = bgr + 3 * i;
    luma[i] = static_cast<uint8_t>((1868 * p[0] + 9617 * p[1] + 4899 * p[2] + 8192) >> 14);
  }
  for (int y = 0; y + 1 < sh; y += 2)
    for (int x = 0; x + 1 < sw; x += 2) {
      int sv = 0, su = 0;
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
          const size_t at = static_cast<size_t>(y + j) * sw + x + i;
          const int Y = luma[at], B = bgr[3 * at], R = bgr[3 * at + 2];
          sv += ((R - Y) * 11682 + 8192) >> 14;
          su += ((B - Y) * 9241 + 8192) >> 14;
        }
      uint8_t* c = chroma + static_cast<size_t>(y / 2) * sw + x;
      c[0] = static_cast<uint8_t>(std::clamp((sv + 512) >> 2, 0, 255));
      c[1] = static_cast<uint8_t>(std::clamp((su + 512) >> 2, 0, 255));
    }
}

// Mask of the faces on the guide's grid: 255 strictly inside each reduced rectangle. Returns
// the filter radius, the widest face.
int FaceMask(const TarselFaceInfo& faces, int sw, int sh, uint8_t* mask) {
  std::memset(mask, 0, static_cast<size_t>(sw) * sh);
  int radius = 0;
  for (int f = 0; f < faces.i32FaceNum; ++f) {
    const OrvRect& q = faces.pFaceRects[f];
    const int l = q.left / 8, t = q.top / 8, rr = q.right / 8, b = q.bottom / 8;
    radius = std::max(radius, rr - l);
    for (int y = std::max(t + 1, 0); y < std::min(b, sh); ++y)
      for (int x = std::max(l + 1, 0); x < std::min(rr, sw); ++x)
        mask[static_cast<size_t>(y) * sw + x] = 255;
  }
  return radius;
}

// The sw x sh mask enlarged by 4 into the w x h quad plane: bilinear inside, the outer two
// rows and columns repeated from the mask's edge, anything beyond repeating the last.
void EnlargeMask(const uint8_t* mask, int sw, int sh, uint8_t* big, int w, int h) {
  std::memset(big, 0, static_cast<size_t>(w) * h);
  auto at = [&](int x, int y) { return static_cast<int>(mask[static_cast<size_t>(y) * sw + x]); };
  const int bw = std::min(4 * sw, w), bh = std::min(4 * sh, h);
  auto put = [&](int x, int y, int v) {
    if (x < w && y < h)
      big[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
  };
  for (int y = 0; y < sh - 1; ++y)
    for (int x = 0; x < sw - 1; ++x) {
      const int m00 = at(x, y), m10 = at(x + 1, y), m01 = at(x, y + 1), m11 = at(x + 1, y + 1);
      for (int j = 0; j < 4; ++j) {
        const int S = 4 * m00 + j * (m01 - m00), E = 4 * m10 + j * (m11 - m10);
        for (int i = 0; i < 4; ++i) put(4 * x + 2 + i, 4 * y + 2 + j, (4 * S + i * (E - S)) >> 4);
      }
    }
  for (int x = 0; x < 4 * sw; ++x) {
    put(x, 0, at(x >> 2, 0));
    put(x, 1, at(x >> 2, 0));
    put(x, 4 * sh - 2, at(x >> 2, sh - 1));
    put(x, 4 * sh - 1, at(x >> 2, sh - 1));
  }
  for (int y = 0; y < 4 * sh; ++y) {
    put(0, y, at(0, y >> 2));
    put(1, y, at(0, y >> 2));
    put(4 * sw - 2, y, at(sw - 1, y >> 2));
    put(4 * sw - 1, y, at(sw - 1, y >> 2));
  }
  for (int y = 0; y < h; ++y) {
    uint8_t* row = big + static_cast<size_t>(y) * w;
    if (y >= bh)
      std::memcpy(row, big + static_cast<size_t>(bh - 1) * w, static_cast<size_t>(w));
    else
      for (int x = bw; x < w; ++x) row[x] = row[bw - 1];
  }
}

// Faces: a mask of the face rectangles at one eighth of the frame, fitted to the edges of a
// YUV picture of the frame by the colour guided filter, enlarged and smoothed, pulls the fused
// luminance towards the bright picture. 4 when out of memory.
int32_t ProtectFaces(CorvexMemMgr mem, const PixdOffscreen& frame, const uint32_t black[4],
                     const uint16_t* curve, const TarselFaceInfo& faces, const uint8_t* bright,
                     uint16_t* r0, int w, int h) {
  const int sw = 2 * (frame.i32Width / 16), sh = 2 * (frame.i32Height / 16);
  if (sw < 2 || sh < 2) return kTarselOk;
  const size_t small = static_cast<size_t>(sw) * sh;
  MemBlock block(mem, static_cast<int64_t>(small * 3 + small + small / 2 + 2 * small +
                                           static_cast<size_t>(w) * h));
  if (!block) return kTarselNoMemory;
  uint8_t* bgr = static_cast<uint8_t*>(block.get());
  uint8_t* luma = bgr + 3 * small;
  uint8_t* chroma = luma + small;
  uint8_t* mask = chroma + small / 2 + small;  // room for odd sizes
  uint8_t* big = mask + small;
  FaceGuide(frame, black, curve, sw, sh, bgr, luma, chroma);
  const int radius = FaceMask(faces, sw, sh, mask);
  PixdOffscreen yuv{};
  yuv.u32PixelArrayFormat = 0x802;
  yuv.i32Width = sw;
  yuv.i32Height = sh;
  yuv.ppu8Plane[0] = luma;
  yuv.ppu8Plane[1] = chroma;
  yuv.pi32Pitch[0] = yuv.pi32Pitch[1] = sw;
  const PixdOffscreen m = flow::GrayPlaneRecord(mask, sw, sh, sw);
  if (const int32_t s = tarsel_guided_filter(mem, yuv, m, radius, nullptr, m, kFaceEps); s != 0)
    return s;
  EnlargeMask(mask, sw, sh, big, w, h);
  (void)tarsel_box_mean_u8(mem, big, w, h, w, kMaskRadius);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    const int32_t F = 16 * big[i] + 8, Q = 16 * bright[i] + 8, R = static_cast<int16_t>(r0[i]);
    r0[i] = static_cast<uint16_t>((Q * F + R * (2048 - F) + 1024) >> 11);
  }
  return kTarselOk;
}

}  // namespace

int32_t GuidedToneGains(CorvexMemMgr mem, const PixdOffscreen& frame, uint16_t* gains, int w, int h,
                        const uint32_t black[4], const uint16_t* curve,
                        TarselProcessOptions& options, float isp_gain) {
  Greens g;
  if (!GreensOf(frame.u32PixelArrayFormat, g) || w < 16 || h < 12 || frame.i32Width < 2 * w ||
      frame.i32Height < 2 * h)
    return kTarselBadArgument;
  // Pyramid levels: halvings (rounded up) of the larger side down to 1; every level that is
  // reduced must be 2 x 2 at least, so elongated frames are refused.
  int halvings = 0;
  for (int m = std::max(w, h); m > 1; m = (m + 1) >> 1) ++halvings;
  std::vector<Level> lv;
  for (int l = 0, lw = w, lh = h; l < halvings; ++l, lw = (lw + 1) >> 1, lh = (lh + 1) >> 1)
    lv.push_back({lw, lh, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  for (size_t l = 0; l + 1 < lv.size(); ++l)
    if (lv[l].w < 2 || lv[l].h < 2) return kTarselBadArgument;

  const size_t n = static_cast<size_t>(w) * h;
  MemBlock planes8(mem, static_cast<int64_t>(3 * n)), planes16(mem, static_cast<int64_t>(4 * n));
  if (!planes8 || !planes16) return kTarselNoMemory;
  uint8_t* weight = static_cast<uint8_t*>(planes8.get());
  uint8_t* dark = weight + n;
  uint8_t* bright = dark + n;
  uint16_t* plain = static_cast<uint16_t*>(planes16.get());
  uint16_t* toned = plain + n;

  // Green luminance, corrected for vignetting, rendered dark and bright.
  const int bright_shift =
      static_cast<double>(isp_gain) > 1.8 ? 2 : (static_cast<double>(isp_gain) > 1.2 ? 1 : 0);
  const int bl = static_cast<int>(black[1] + black[2]);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int32_t S = GreenSum(frame, g, x, y) - bl;
      const int32_t L = S * GridGain(x, y, w, h);
      const int Lc = L > 8388095 ? kMaxSum : std::max(0, (L + 512) >> 10);
      const size_t i = static_cast<size_t>(y) * w + x;
      dark[i] = static_cast<uint8_t>(curve[Lc > 8187 ? 1023 : (Lc + 4) >> 3] >> 6);
      const int bi = bright_shift == 0 ? Lc : (Lc + (1 << (bright_shift - 1))) >> bright_shift;
      bright[i] = static_cast<uint8_t>(curve[std::clamp(bi, 0, 1023)] >> 6);
      const int d = dark[i];
      weight[i] = static_cast<uint8_t>(d <= 64 ? d : (d <= 128 ? 2 * d - 64 : 192 + (d - 128) / 2));
    }
  (void)tarsel_box_mean_u8(mem, weight, w, h, w, kWeightRadius);
  options.i32ToneContrast = kContrast;

  // Pyramid storage: six planes a level (the Laplacians unused at the top).
  size_t total = 0;
  for (const Level& l : lv) total += 6 * static_cast<size_t>(l.w) * l.h;
  MemBlock pyramid(mem, static_cast<int64_t>(2 * total));
  if (!pyramid) return kTarselNoMemory;
  uint16_t* p = static_cast<uint16_t*>(pyramid.get());
  for (Level& l : lv) {
    const size_t c = static_cast<size_t>(l.w) * l.h;
    l.x = p, l.y = p + c, l.m = p + 2 * c, l.r = p + 3 * c, l.lx = p + 4 * c, l.ly = p + 5 * c;
    p += 6 * c;
  }
  for (size_t i = 0; i < n; ++i) {
    lv[0].x[i] = static_cast<uint16_t>(16 * dark[i] + 8);
    lv[0].y[i] = static_cast<uint16_t>(16 * bright[i] + 8);
    lv[0].m[i] = static_cast<uint16_t>(16 * weight[i] + 8);
  }
  FusePyramid(lv);
  if (options.pFaceInfo != nullptr && options.pFaceInfo->i32FaceNum >= 1 &&
      options.pFaceInfo->pFaceRects != nullptr)
    if (const int32_t s =
            ProtectFaces(mem, frame, black, curve, *options.pFaceInfo, bright, lv[0].r, w, h);
        s != 0)
      return s;
  const ToneParams params{options.i32ToneLift, options.i32ToneBlack, options.i32ToneGamma,
                          options.i32ToneWhite, options.i32ToneContrast};
  tarsel_global_tone_curve(toned, reinterpret_cast<const int16_t*>(lv[0].r), w, h, &params);

  // Gain per quad: the toned value made linear again over the plain green luminance.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const int P = (std::clamp(GreenSum(frame, g, x, y) - bl, 0, kMaxSum) + 1) >> 1;
      plain[i] = static_cast<uint16_t>(P);
      if (P < 1) {
        gains[i] = kUnity;
        continue;
      }
      const int v = (kInverseDisplay[toned[i] >> 2] * kUnity) / P;
      gains[i] = static_cast<uint16_t>(v > kMaxGain ? kMaxGain : (v <= kMinGain ? kMinGain : v));
    }
  return kTarselOk;
}

}  // namespace dl::tarsel
