// Last-frame fusion: brightness and colour that the last frame of a burst shows beyond the
// merged one, found on one-eighth-size YUV pictures, cleared of ghosts, smoothed along edges,
// enlarged and added to frame 0.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <tuple>
#include <vector>

#include "OrvOpencv/OpticalFlow/track.h"
#include "tarsel/ghost_mask.h"
#include "tarsel/image.h"
#include "tarsel/raw_tone_tables.h"
#include "tarsel/tone_ops.h"

namespace dl::tarsel {
namespace {

constexpr int kThumbShift = 3;  // thumbnails are one eighth of the frame
constexpr int kDiffRadius = 4, kLumaRadius = 90, kChromaRadius = 8;
constexpr double kEps = 1e-6;
constexpr int kHighlight = 193;  // merged luma from which no correction is added

PixdOffscreen Gray(Plane8 p) { return flow::GrayPlaneRecord(p.data, p.width, p.height, p.pitch); }

// Signed difference images: brightness only where the last frame is brighter and not near
// white, colour where it is not white.
void Differences(const Picture3& L, const Picture3& E, Picture3& D) {
  for (int y = 0; y < L.height(); ++y)
    for (int x = 0; x < L.width(); ++x) {
      const int l0 = L.p[0].Row(y)[x];
      for (int k = 0; k < 3; ++k) {
        int d = std::clamp(L.p[k].Row(y)[x] - E.p[k].Row(y)[x], -128, 127);
        if (k == 0) {
          d = d <= 0 || l0 > 223 ? 0 : (l0 <= 128 ? d : (d * (224 - l0)) >> 7);
        } else if (l0 > 224) {
          d = 0;
        }
        D.p[k].Row(y)[x] = static_cast<uint8_t>(static_cast<int8_t>(d));
      }
    }
}

// Ghost pixels of each blob take the line between the blob's left and right columns.
void FillGhosts(const std::vector<Component>& comps, Plane8 mask, Picture3& D) {
  const int w = D.width();
  for (const Component& c : comps) {
    const int left = c.left, right = c.right;
    if (right <= left) continue;
    for (int y = c.top; y < c.bottom; ++y)
      for (int k = 0; k < 3; ++k) {
        uint8_t* row = D.p[k].Row(y);
        const int a = static_cast<int8_t>(row[left]);
        const int b = right < w ? static_cast<int8_t>(row[right - 1]) : a;
        for (int x = left; x < right; ++x)
          if (mask.Row(y)[x] != 0)
            row[x] = static_cast<uint8_t>(
                static_cast<int8_t>(a + ((x - left) * (b - a)) / (right - left)));
      }
  }
}

uint8_t AddSigned(uint8_t v, uint8_t correction) {
  return static_cast<uint8_t>(std::clamp(v + static_cast<int8_t>(correction), 0, 255));
}

bool SameSize(const Picture3& a, int w, int h) { return a.width() == w && a.height() == h; }

}  // namespace

int32_t tarsel_last_frame_fuse(CorvexMemMgr mem, const Picture3& M, const Picture3& L,
                               const Picture3& A, const PixdOffscreen& frame0,
                               const PixdOffscreen& out) {
  const uint32_t f = frame0.u32PixelArrayFormat;
  const int W = frame0.i32Width, H = frame0.i32Height, tw = M.width(), th = M.height();
  if ((f != 0x801 && f != 0x802) || out.u32PixelArrayFormat != f || out.i32Width != W ||
      out.i32Height != H || tw < 4 || th < 4 || (tw << kThumbShift) != W ||
      (th << kThumbShift) != H || !SameSize(L, tw, th) || !SameSize(A, tw, th))
    return kTarselBadArgument;
  const int cw = W / 2, ch = H / 2;
  const size_t t = static_cast<size_t>(tw) * th, c = static_cast<size_t>(cw) * ch;
  MemBlock block(mem, static_cast<int64_t>(10 * t + static_cast<size_t>(W) * H + 4 * c));
  if (!block) return kTarselNoMemory;
  uint8_t* p = static_cast<uint8_t*>(block.get());
  auto take = [&](size_t n) {
    uint8_t* q = p;
    p += n;
    return q;
  };
  Plane8 G{take(t), tw, th, tw};
  Picture3 E, D, K;
  for (int k = 0; k < 3; ++k) {
    E.p[k] = {take(t), tw, th, tw};
    D.p[k] = {take(t), tw, th, tw};
    K.p[k] = {take(t), tw, th, tw};
    for (int y = 0; y < th; ++y) std::memcpy(E.p[k].Row(y), M.p[k].Row(y), static_cast<size_t>(tw));
  }
  Plane8 YF{take(static_cast<size_t>(W) * H), W, H, W}, UF{take(c), cw, ch, cw},
      VF{take(c), cw, ch, cw}, UG{take(c), cw, ch, cw}, VG{take(c), cw, ch, cw};

  if (!tarsel_ghost_mask(mem, M, A, G)) return kTarselNoMemory;
  Differences(L, E, D);
  std::vector<Component> comps;
  if (!tarsel_label_run(mem, G, 255, comps, nullptr)) return kTarselNoMemory;
  FillGhosts(comps, G, D);

  // The merged picture's brightness matched to the last frame's, as the guide of the smoothing.
  uint32_t hist[2][256] = {};
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x) ++hist[0][L.p[0].Row(y)[x]], ++hist[1][E.p[0].Row(y)[x]];
  uint8_t table[256];
  std::iota(table, table + 256, 0);
  tarsel_histogram_match(table, hist[0], hist[1], tw * th);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x) E.p[0].Row(y)[x] = table[E.p[0].Row(y)[x]];
  for (int k = 0; k < 3; ++k)
    if (const int32_t s = tarsel_gray_guided_filter(mem, Gray(E.p[k]), Gray(D.p[k]), kDiffRadius,
                                                    nullptr, Gray(K.p[k]), kEps, true);
        s != 0)
      return s;
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x)
      if (M.p[0].Row(y)[x] >= kHighlight)
        for (int k = 0; k < 3; ++k) K.p[k].Row(y)[x] = 0;

  // Enlarged, then smoothed along frame 0's own edges.
  tarsel_upscale_plane_s8(Gray(K.p[0]), Gray(YF), kThumbShift);
  tarsel_upscale_plane_s8(Gray(K.p[1]), Gray(UF), kThumbShift - 1);
  tarsel_upscale_plane_s8(Gray(K.p[2]), Gray(VF), kThumbShift - 1);
  const int u_at = f == 0x801 ? 0 : 1;  // byte of U in each chroma pair
  for (int y = 0; y < ch; ++y) {
    const uint8_t* pair = PlaneRow(frame0, y, 1);
    for (int x = 0; x < cw; ++x) {
      UG.Row(y)[x] = pair[2 * x + u_at];
      VG.Row(y)[x] = pair[2 * x + 1 - u_at];
    }
  }
  const PixdOffscreen Y0 = flow::GrayPlaneRecord(frame0.ppu8Plane[0], W, H, frame0.pi32Pitch[0]);
  struct Smooth {
    PixdOffscreen guide;
    Plane8 plane;
    int radius;
  };
  for (const Smooth& sm : {Smooth{Y0, YF, kLumaRadius}, Smooth{Gray(UG), UF, kChromaRadius},
                           Smooth{Gray(VG), VF, kChromaRadius}})
    if (const int32_t s = tarsel_gray_guided_filter(mem, sm.guide, Gray(sm.plane), sm.radius,
                                                    nullptr, Gray(sm.plane), kEps, true);
        s != 0)
      return s;

  // Frame 0 plus the corrections, signed, within 0..255.
  for (int y = 0; y < H; ++y) {
    const uint8_t* src = PlaneRow(frame0, y);
    uint8_t* dst = PlaneRow(out, y);
    for (int x = 0; x < W; ++x) dst[x] = AddSigned(src[x], YF.Row(y)[x]);
    if ((y & 1) != 0) continue;
    const uint8_t* sc = PlaneRow(frame0, y / 2, 1);
    uint8_t* dc = PlaneRow(out, y / 2, 1);
    for (int x = 0; x < cw; ++x) {
      dc[2 * x + u_at] = AddSigned(sc[2 * x + u_at], UF.Row(y / 2)[x]);
      dc[2 * x + 1 - u_at] = AddSigned(sc[2 * x + 1 - u_at], VF.Row(y / 2)[x]);
    }
  }
  return kTarselOk;
}

}  // namespace dl::tarsel
