// Last-frame fusion: brightness and colour that the last frame of a burst shows beyond the
// merged one, found on one-eighth-size YUV pictures, cleared of ghosts, smoothed along edges,
// enlarged and added to frame 0.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <tuple>
#include <utility>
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
        // Limited to a signed byte, so 250 against 20 gives 127, not 230. It is stored as its bit
        // pattern, and FillGhosts has to cast it back before it calculates.
        int d = std::clamp(L.p[k].Row(y)[x] - E.p[k].Row(y)[x], -128, 127);
        if (k == 0) {
          // Up to a luma of 128 the gain counts in full; from 129 to 223 it is scaled by (224 -
          // l0) / 128: d = 40 at l0 = 160 gives (40 * 64) >> 7 = 20.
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
        // Both ends are read before the loop, which may overwrite them. A box that touches the
        // right edge uses a for both, so its ghosts are filled flat.
        const int a = static_cast<int8_t>(row[left]);
        const int b = right < w ? static_cast<int8_t>(row[right - 1]) : a;
        // With left 10, right 14, a = 8 and b = -4, x = 12 gets 8 + (2 * -12) / 4 = 2. The mask
        // decides, not the blob's label, so ghosts of another blob inside the box are filled as
        // well.
        for (int x = left; x < right; ++x)
          if (mask.Row(y)[x] != 0)
            row[x] = static_cast<uint8_t>(
                static_cast<int8_t>(a + ((x - left) * (b - a)) / (right - left)));
      }
  }
}

// The correction byte is signed: 246 means -10, so 5 ends at 0, while 250 plus 10 ends at 255.
uint8_t AddSigned(uint8_t v, uint8_t correction) {
  return static_cast<uint8_t>(std::clamp(v + static_cast<int8_t>(correction), 0, 255));
}

// The three planes of a thumbnail-size picture (0x604) and the one of a mask (0x701).
Picture3 PictureOf(const PixdOffscreen& r) {
  Picture3 p;
  for (int k = 0; k < 3; ++k) p.p[k] = {r.ppu8Plane[k], r.i32Width, r.i32Height, r.pi32Pitch[k]};
  return p;
}
Plane8 MaskOf(const PixdOffscreen& r) {
  return {r.ppu8Plane[0], r.i32Width, r.i32Height, r.pi32Pitch[0]};
}

bool SameSize(const PixdOffscreen* a, const PixdOffscreen& b) {
  return a != nullptr && a->i32Width == b.i32Width && a->i32Height == b.i32Height;
}

bool IsYuv(const PixdOffscreen& r, uint32_t f, int W, int H) {
  return r.u32PixelArrayFormat == f && r.i32Width == W && r.i32Height == H &&
         r.ppu8Plane[0] != nullptr && r.ppu8Plane[1] != nullptr;
}

// Keeps an image of the right size from one call to the next; only the size is compared, not the
// format. When creation fails the handle's field is left null, so the next call tries again.
int32_t MakeIfMissing(PixdOffscreen*& image, const PixdOffscreen& like, uint32_t format,
                      CorvexMemMgr mem) {
  if (SameSize(image, like)) return kTarselOk;
  tarsel_image_free(&image, mem);
  return tarsel_image_create(&image, like.i32Width, like.i32Height, format, mem) == 0
             ? kTarselOk
             : kTarselNoMemory;
}

}  // namespace

int32_t tarsel_plane_match_table(CorvexMemMgr mem, const PixdOffscreen& target,
                                 const PixdOffscreen& source, uint8_t table[256]) {
  // Identity first: if the block cannot be had, the caller still holds a table that changes
  // nothing.
  std::iota(table, table + 256, 0);
  MemBlock block(mem, 2 * 256 * sizeof(uint32_t));
  if (!block) return kTarselNoMemory;
  auto* hist = static_cast<uint32_t*>(block.get());
  std::fill(hist, hist + 512, 0u);
  for (const auto& [image, h] : {std::pair{&source, hist}, std::pair{&target, hist + 256}})
    for (int y = 0; y < image->i32Height; ++y) {
      const uint8_t* row = PlaneRow(*image, y);
      for (int x = 0; x < image->i32Width; ++x) ++h[row[x]];
    }
  tarsel_histogram_match(table, hist, hist + 256, source.i32Width * source.i32Height);
  return kTarselOk;
}

// Prepares the three work images at thumbnail size that tarsel_last_frame_fuse demands, so it has
// to run first. pLastCompare becomes the last thumbnail with its brightness matched to thumbnail
// 0.
int32_t tarsel_last_frame_inputs(CorvexMemMgr mem, TarselHandle& h) {
  const int last = h.i32FrameCount - 1;
  if (last < 1 || last >= kTarselMaxFrames || h.pThumb[0] == nullptr ||
      !SameSize(h.pThumb[last], *h.pThumb[0]))
    return kTarselBadArgument;
  const PixdOffscreen& M = *h.pThumb[0];
  for (const int32_t s : {MakeIfMissing(h.pLastCompare, M, 0x604, mem),
                          MakeIfMissing(h.pLastCorrection, M, 0x604, mem),
                          MakeIfMissing(h.pLastGhostMask, M, 0x701, mem)})
    if (s != kTarselOk) return s;
  // Matching works on this copy because the fusion still needs the last thumbnail with its own
  // brightness. The copy refuses differing formats, so that thumbnail has to be 0x604 like the new
  // image.
  if (tarsel_image_copy(h.pLastCompare, h.pThumb[last]) != 0) return kTarselBadArgument;
  // The status can be dropped: without memory the table is the identity, and the comparison goes
  // on with unmatched brightness.
  uint8_t table[256];
  (void)tarsel_plane_match_table(mem, M, *h.pLastCompare, table);
  tarsel_apply_lut(*h.pLastCompare, table);
  return kTarselOk;
}

int32_t tarsel_last_frame_fuse(CorvexMemMgr mem, TarselHandle& h, const PixdOffscreen* frames,
                               const PixdOffscreen& last, PixdOffscreen& out, int64_t,
                               const TarselProcessOptions*) {
  const int n = h.i32FrameCount;
  if (frames == nullptr || n < 2 || n > kTarselMaxFrames || h.pThumb[0] == nullptr ||
      !SameSize(h.pThumb[n - 1], *h.pThumb[0]) || !SameSize(h.pLastCompare, *h.pThumb[0]) ||
      !SameSize(h.pLastCorrection, *h.pThumb[0]) || !SameSize(h.pLastGhostMask, *h.pThumb[0]))
    return kTarselBadArgument;
  const PixdOffscreen& frame0 = frames[0];
  const uint32_t f = frame0.u32PixelArrayFormat;
  const int W = frame0.i32Width, H = frame0.i32Height;
  const Picture3 M = PictureOf(*h.pThumb[0]), L = PictureOf(*h.pThumb[n - 1]);
  const Picture3 A = PictureOf(*h.pLastCompare), K = PictureOf(*h.pLastCorrection);
  const Plane8 G = MaskOf(*h.pLastGhostMask);
  const int tw = M.width(), th = M.height();
  // The frame must be exactly eight times the thumbnail each way, 4000 x 3000 for 500 x 375, which
  // also makes W and H even for the halved chroma.
  if ((f != 0x801 && f != 0x802) || !IsYuv(frame0, f, W, H) || !IsYuv(last, f, W, H) ||
      !IsYuv(out, f, W, H) || tw < 4 || th < 4 || (tw << kThumbShift) != W ||
      (th << kThumbShift) != H)
    return kTarselBadArgument;
  const int cw = W / 2, ch = H / 2;
  const size_t t = static_cast<size_t>(tw) * th, c = static_cast<size_t>(cw) * ch;
  // 6 t for the planes of E and D, W * H for YF, 4 c for UF, VF, UG and VG. The take helper checks
  // no bounds, so a new buffer must be added to this sum.
  MemBlock block(mem, static_cast<int64_t>(6 * t + static_cast<size_t>(W) * H + 4 * c));
  if (!block) return kTarselNoMemory;
  uint8_t* p = static_cast<uint8_t*>(block.get());
  auto take = [&](size_t n) {
    uint8_t* q = p;
    p += n;
    return q;
  };
  // E is a copy of the merged thumbnail because a table is applied to it further down, while the
  // highlight test needs M as it was.
  Picture3 E, D;
  for (int k = 0; k < 3; ++k) {
    E.p[k] = {take(t), tw, th, tw};
    D.p[k] = {take(t), tw, th, tw};
    for (int y = 0; y < th; ++y) std::memcpy(E.p[k].Row(y), M.p[k].Row(y), static_cast<size_t>(tw));
  }
  Plane8 YF{take(static_cast<size_t>(W) * H), W, H, W}, UF{take(c), cw, ch, cw},
      VF{take(c), cw, ch, cw}, UG{take(c), cw, ch, cw}, VG{take(c), cw, ch, cw};

  if (!tarsel_ghost_mask(mem, M, A, G)) return kTarselNoMemory;
  // The ghost mask compares M with the brightness-matched A, but the differences come from L
  // itself, since matching would take out the very brightness that is to be added.
  Differences(L, E, D);
  TarselLabeling labeling;
  if (!tarsel_label_create(labeling, tw, th) || tarsel_label_run(labeling, G, 255) < 0)
    return kTarselNoMemory;
  // Comes after Differences, whose values it reads at the box edges, and before the smoothing,
  // which would spread ghost values to their neighbours.
  FillGhosts(labeling.components, G, D);
  tarsel_label_free(labeling);

  // The merged picture's brightness matched to the last frame's, as the guide of the smoothing.
  PixdOffscreen e_record = *h.pThumb[0];
  for (int k = 0; k < 3; ++k) {
    e_record.ppu8Plane[k] = E.p[k].data;
    e_record.pi32Pitch[k] = E.p[k].pitch;
  }
  uint8_t table[256];
  if (tarsel_plane_match_table(mem, e_record, *h.pThumb[n - 1], table) != kTarselOk)
    return kTarselNoMemory;
  tarsel_apply_lut(e_record, table);
  for (int k = 0; k < 3; ++k)
    if (const int32_t s = tarsel_gray_guided_filter(mem, Gray(E.p[k]), Gray(D.p[k]), kDiffRadius,
                                                    nullptr, Gray(K.p[k]), kEps, true);
        s != 0)
      return s;
  // Cleared after the smoothing, which could otherwise carry a neighbour's correction back into
  // these pixels. The test reads luma only, but all three planes are cleared.
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x)
      if (M.p[0].Row(y)[x] >= kHighlight)
        for (int k = 0; k < 3; ++k) K.p[k].Row(y)[x] = 0;

  // Enlarged, then smoothed along frame 0's own edges.
  tarsel_upscale_plane_s8(Gray(K.p[0]), Gray(YF), kThumbShift);
  // Thumbnail chroma is as large as its luma while the frame's is half, so a shift of 2 is enough:
  // 500 << 2 = 2000 = 4000 / 2.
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
  // One filter run: plane is input and output at once, and the guide has the same size as the
  // plane.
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
    // Each chroma row serves two luma rows, so it is written on even y only: y = 6 writes row 3.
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
