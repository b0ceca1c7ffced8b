// Kernels of the burst merge. No kernel reads its bounds from the range: each is launched over
// the work sizes of its launcher. Bayer colours come from the pattern word `pat`: two bits per
// site of an 8 x 2 block, 0 blue, 1 green, 2 red.
//
// One source, four kinds of program: built with VARIANT (0 to 3) and VARIANT_PAT (its Bayer
// word) it holds the pattern variants, with ZETTAR_RESIZE_AREA or ZETTAR_RESIZE_LN one resizing
// kernel, and without any of them every other kernel.
#if !defined(VARIANT) && !defined(ZETTAR_RESIZE_AREA) && !defined(ZETTAR_RESIZE_LN)
#define ZETTAR_MAIN
#endif

// Helpers of the per-pixel kernels are inlined whatever their size: a call per work item keeps
// a CPU device's compiler from running the items of a work-group as the lanes of vectors.
#define ZETTAR_INLINE inline __attribute__((always_inline))

#define ZETTAR_CAT2(a, b) a##b
#define ZETTAR_CAT(a, b) ZETTAR_CAT2(a, b)

ZETTAR_INLINE int SiteColour(uint pat, int x, int y) {
  return (int)((pat >> ((((y << 1) & 14) + (x & 1)) << 1)) & 3u);
}

// Mirrors about the first and last sample, which keeps the Bayer parity of the index.
ZETTAR_INLINE int Mirror(int i, int n) {
  i = i < 0 ? -i : i;
  return i >= n ? 2 * (n - 1) - i : i;
}

ZETTAR_INLINE float RawAt(__global const ushort* raw, int w, int h, int x, int y) {
  return (float)raw[Mirror(y, h) * w + Mirror(x, w)];
}

// The end of the four columns from 4 x the work item's column, for kernels launched over a
// quarter of a row of `cols` (rounded down): the last item of a row also takes the rest.
ZETTAR_INLINE int QuadEnd(int cols) {
  int x0 = 4 * (int)get_global_id(0);
  return x0 + 8 > cols ? cols : x0 + 4;
}

ZETTAR_INLINE float ClampedAt(__global const float* p, int w, int h, int x, int y) {
  return p[clamp(y, 0, h - 1) * w + clamp(x, 0, w - 1)];
}

// The four taps of a bilinear sample with the position clamped to the image, and the
// fractions between them. Scalars: a CPU device runs work items as vector lanes only where no
// vector type appears.
struct BilinearTaps {
  int k00, k01, k10, k11;
  float fx, fy;
};

ZETTAR_INLINE struct BilinearTaps TapsAt(int pitch, int w, int h, float x, float y) {
  x = clamp(x, 0.0f, (float)(w - 1));
  y = clamp(y, 0.0f, (float)(h - 1));
  int x0 = min((int)x, w - 2 < 0 ? 0 : w - 2), y0 = min((int)y, h - 2 < 0 ? 0 : h - 2);
  int x1 = min(x0 + 1, w - 1), y1 = min(y0 + 1, h - 1);
  struct BilinearTaps t = {y0 * pitch + x0, y0 * pitch + x1, y1 * pitch + x0, y1 * pitch + x1,
                           x - x0, y - y0};
  return t;
}

ZETTAR_INLINE float BilinearMix(float a, float b, float c, float d, const struct BilinearTaps* t) {
  return (a + (b - a) * t->fx) + ((c + (d - c) * t->fx) - (a + (b - a) * t->fx)) * t->fy;
}

ZETTAR_INLINE float BilinearPitched(__global const float* p, int pitch, int w, int h, float x,
                                    float y) {
  struct BilinearTaps t = TapsAt(pitch, w, h, x, y);
  return BilinearMix(p[t.k00], p[t.k01], p[t.k10], p[t.k11], &t);
}

ZETTAR_INLINE float BilinearShort(__global const short* p, int pitch, int w, int h, float x,
                                  float y) {
  struct BilinearTaps t = TapsAt(pitch, w, h, x, y);
  return BilinearMix(p[t.k00], p[t.k01], p[t.k10], p[t.k11], &t);
}

ZETTAR_INLINE float Bilinear(__global const float* p, int w, int h, float x, float y) {
  return BilinearPitched(p, w, w, h, x, y);
}

ZETTAR_INLINE float BilinearUchar(__global const uchar* p, int pitch, int w, int h, float x,
                                  float y) {
  struct BilinearTaps t = TapsAt(pitch, w, h, x, y);
  return BilinearMix(p[t.k00], p[t.k01], p[t.k10], p[t.k11], &t);
}

// ---- Demosaic helpers ------------------------------------------------------------------------
// The samples go into the plane of their colour, with a bilinear fill of the 3-pixel margin;
// green is interpolated at red and blue sites along the calmer of four directions, then blue
// and red at the remaining sites by their differences to green.

// Two columns of one row per work item, from (wstart, hstart); one of the two is a red or blue
// site, whose green comes from the direction with the smallest gradient, corrected by the
// site's own second difference. The sums are of integers and exact; kept in integers, where the
// comparisons of absolute values do not keep a CPU device from running items as vector lanes.

// Green at a red or blue site from one direction, kept when that direction is calmer than the
// best so far: four times the estimate in `best_n`.
ZETTAR_INLINE void PpgDirection(int c_near, int g_near, int g_far, int g_far3, int c, int* best_d,
                                int* best_n) {
  int d = 2 * abs(c - c_near) + abs(g_far3 - g_far);
  bool better = d < *best_d;
  *best_d = better ? d : *best_d;
  *best_n = better ? 3 * g_near + g_far + c - c_near : *best_n;
}

// Both colour planes are read and one sample kept: a plane chosen per item would be a gather.
ZETTAR_INLINE int OwnAt(__global const short* pSrcB, __global const short* pSrcR, bool blue,
                        int k) {
  return blue ? pSrcB[k] : pSrcR[k];
}

ZETTAR_INLINE void PpgGreen(__global const short* pSrcB, __global short* pSrcG,
                            __global const short* pSrcR, int p, uint pat, int x, int y) {
  x += SiteColour(pat, x, y) == 1;
  int k = y * p + x;
  bool blue = SiteColour(pat, x, y) == 0;
  int c = OwnAt(pSrcB, pSrcR, blue, k);
  int best_d = INT_MAX, best_n = 0;
  // Up, down, left, right, written out: a table of steps indexed in a loop costs a private array.
  PpgDirection(OwnAt(pSrcB, pSrcR, blue, k - 2 * p), pSrcG[k - p], pSrcG[k + p],
               pSrcG[k - 3 * p], c, &best_d, &best_n);
  PpgDirection(OwnAt(pSrcB, pSrcR, blue, k + 2 * p), pSrcG[k + p], pSrcG[k - p],
               pSrcG[k + 3 * p], c, &best_d, &best_n);
  PpgDirection(OwnAt(pSrcB, pSrcR, blue, k - 2), pSrcG[k - 1], pSrcG[k + 1], pSrcG[k - 3], c,
               &best_d, &best_n);
  PpgDirection(OwnAt(pSrcB, pSrcR, blue, k + 2), pSrcG[k + 1], pSrcG[k - 1], pSrcG[k + 3], c,
               &best_d, &best_n);
  pSrcG[k] = (short)clamp(rint((float)best_n * 0.25f), -32768.0f, 32767.0f);
}

// One colour (`c`, blue or red) for the 2 x 2 block at (x, y): at its green sites from the two
// neighbours of the row or column that carries it, at the other colour's site from the
// diagonal neighbours (the calmer diagonal, or all four), each by its difference to green.
ZETTAR_INLINE int ColourDiff(__global const short* plane, __global const short* green, int k) {
  return plane[k] - green[k];
}

// The colour at a green site from the neighbours at k - step and k + step, which carry it.
ZETTAR_INLINE short ColourAlong(__global const short* plane, __global const short* green, int k,
                                int step, float lo, float hi) {
  int line = 2 * green[k] + ColourDiff(plane, green, k - step) + ColourDiff(plane, green, k + step);
  return (short)rint(clamp(0.5f * (float)line, lo, hi));
}

// The colour at the other colour's site from its four diagonal neighbours, which carry it.
ZETTAR_INLINE short ColourAcross(__global const short* plane, __global const short* green, int p,
                                 int k, float lo, float hi, bool calmer_diagonal) {
  int g = green[k], g2 = 2 * g;
  int ne = ColourDiff(plane, green, k - p + 1), sw = ColourDiff(plane, green, k + p - 1);
  int nw = ColourDiff(plane, green, k - p - 1), se = ColourDiff(plane, green, k + p + 1);
  int d1 = abs(ne - sw) + abs(g2 - green[k - p + 1] - green[k + p - 1]);
  int d2 = abs(nw - se) + abs(g2 - green[k - p - 1] - green[k + p + 1]);
  float all = 0.25f * (float)(4 * g + ne + sw + nw + se);
  float diagonal = !calmer_diagonal ? all
                   : d1 < d2        ? 0.5f * (float)(g2 + ne + sw)
                   : d2 < d1        ? 0.5f * (float)(g2 + nw + se)
                                    : all;
  return (short)rint(clamp(diagonal, lo, hi));
}

// The three sites of the block at (x, y) that are not of colour `c`, in exact integer sums; its
// own site keeps its sample. The launch's blocks start at (x0, y0) and step by two, so colour
// `c` holds the same corner of each, which the words of the pattern variants (a 2 x 2 Bayer
// block repeated) give from (x0, y0): the same for every item, it keeps each item's reads and
// writes at offsets that follow its position, and the items run as vector lanes.
ZETTAR_INLINE void ColourAtBlock(__global short* plane, __global const short* green, int p,
                                 uint pat, int x, int y, int x0, int y0, int c, float lo,
                                 float hi, bool calmer_diagonal) {
  int own_x = 0, own_y = 0;
#pragma unroll
  for (int j = 0; j < 2; ++j)
#pragma unroll
    for (int i = 0; i < 2; ++i)
      if (SiteColour(pat, x0 + i, y0 + j) == c) own_x = i, own_y = j;
  int k = (y + own_y) * p + x + own_x;
  // To the other column and to the other row of the block.
  int across = 1 - 2 * own_x, down = (1 - 2 * own_y) * p;
  // The green site in the own site's row takes the colour along the row, the one in its column
  // along the column, and the opposite corner across the diagonals.
  plane[k + across] = ColourAlong(plane, green, k + across, 1, lo, hi);
  plane[k + down] = ColourAlong(plane, green, k + down, p, lo, hi);
  plane[k + across + down] = ColourAcross(plane, green, p, k + across + down, lo, hi,
                                          calmer_diagonal);
}

#ifdef ZETTAR_MAIN
// ---- Lens shading and luminance -------------------------------------------------------------

// The shading gains are 16-bit fixed point: LSC_ONE is a gain of 1, so gains reach 16.
#define LSC_ONE 2048.0f

// Per 2 x 2 block, the four gains interpolated bilinearly from the interleaved table, whose
// points (four gains each) cover the frame from its first to its last block.
__kernel void Knl_lenshade(__global const float* table, int tablecols, __global short4* lscbuf,
                           int lscbuf_step, int cols, int rows, float xmul, float ymul,
                           int border_x, int border_y) {
  int x = get_global_id(0), y = get_global_id(1);
  float tx = (x + border_x) * xmul, ty = (y + border_y) * ymul;
  int x0 = (int)tx, y0 = (int)ty;
  int x1 = min(x0 + 1, tablecols / 4 - 1);
  float fx = tx - x0, fy = ty - y0;
  __global const float4* top_row = (__global const float4*)(table + y0 * tablecols);
  __global const float4* bottom_row = (__global const float4*)(table + (y0 + 1) * tablecols);
  float4 top = mix(top_row[x0], top_row[x1], fx);
  float4 bottom = fy > 0 ? mix(bottom_row[x0], bottom_row[x1], fx) : top;
  lscbuf[y * (lscbuf_step / 4) + x] = convert_short4_sat_rte(mix(top, bottom, fy) * LSC_ONE);
}

// One 16-bit luminance value per 2 x 2 block of the mosaic: the mean of its four samples, each
// less the black level and times its position's colour gain (and shading gain), scaled so that
// a corrected 16383 gives 2047. Every block holds one red, two green and one blue sample.
ZETTAR_INLINE void LuminanceOfBlock(__global const ushort* src, int src_step, float4 shading,
                             __global short* pDst, int dst_step, float4 dwb, float dmul,
                             float dark) {
  int x = get_global_id(0), y = get_global_id(1);
  __global const ushort* top = src + 2 * y * src_step + 2 * x;
  float4 s = (float4)(top[0], top[1], top[src_step], top[src_step + 1]);
  float4 v = fmax(s - dark, 0.0f) * dwb * shading;
  pDst[y * dst_step + x] = convert_short_sat_rte((v.x + v.y + v.z + v.w) * 0.25f * dmul);
}

ZETTAR_INLINE float4 ShadingOfBlock(__global const short4* lscbuf, int lsc_step) {
  return convert_float4(lscbuf[get_global_id(1) * (lsc_step / 4) + get_global_id(0)]) *
         (1.0f / LSC_ONE);
}

__kernel void Knl_Luminary(__global const ushort* src, int src_step, __global const short4* lscbuf,
                           int lsc_step, __global short* pDst, int dst_step, float dwb0,
                           float dwb1, float dwb2, float dwb3, float dmul, float dark) {
  LuminanceOfBlock(src, src_step, ShadingOfBlock(lscbuf, lsc_step), pDst, dst_step,
                   (float4)(dwb0, dwb1, dwb2, dwb3), dmul, dark);
}

// The variant for a luminance without the colour gains' rounding: the same sums here.
__kernel void Knl_Luminary1(__global const ushort* src, int src_step,
                            __global const short4* lscbuf, int lsc_step, __global short* pDst,
                            int dst_step, float dwb0, float dwb1, float dwb2, float dwb3,
                            float dmul, float dark) {
  LuminanceOfBlock(src, src_step, ShadingOfBlock(lscbuf, lsc_step), pDst, dst_step,
                   (float4)(dwb0, dwb1, dwb2, dwb3), dmul, dark);
}

__kernel void Knl_Luminary0(__global const ushort* src, int src_step, __global short* pDst,
                            int dst_step, int cols, int rows, float dwb0, float dwb1, float dwb2,
                            float dwb3, float dmul, float dark) {
  LuminanceOfBlock(src, src_step, (float4)(1.0f), pDst, dst_step,
                   (float4)(dwb0, dwb1, dwb2, dwb3), dmul, dark);
}

// ---- Demosaic: adaptive homogeneity-directed ------------------------------------------------
// Direction 0 interpolates along rows, direction 1 along columns. Each direction has its own
// blue, green and red planes; the samples go into both, the margin of 2 pixels that the
// directional steps leave gets a plain bilinear fill, and the more homogeneous direction is
// chosen pixel by pixel into the planes of direction 0.

// The sample where the site has colour `c`, else the mean of the samples of colour `c` in the
// 3 x 3 neighbourhood, edges mirrored.
ZETTAR_INLINE float BilinearColour(__global const ushort* raw, int w, int h, uint pat, int x, int y,
                            int c) {
  if (SiteColour(pat, x, y) == c) return RawAt(raw, w, h, x, y);
  float sum = 0;
  int n = 0;
  for (int j = -1; j <= 1; ++j)
    for (int i = -1; i <= 1; ++i)
      if (SiteColour(pat, x + i, y + j) == c) {
        sum += RawAt(raw, w, h, x + i, y + j);
        ++n;
      }
  return sum / (float)n;
}

ZETTAR_INLINE void MergeSite(__global const ushort* src, __global short* b0, __global short* g0,
                      __global short* r0, __global short* b1, __global short* g1,
                      __global short* r1, int w, int h, int pitch, uint pat, int x, int y,
                      int margin) {
  int k = y * pitch + x;
  if (x >= margin && x < w - margin && y >= margin && y < h - margin) {
    short v = (short)src[y * w + x];
    int c = SiteColour(pat, x, y);
    __global short* plane0 = c == 0 ? b0 : c == 1 ? g0 : r0;
    __global short* plane1 = c == 0 ? b1 : c == 1 ? g1 : r1;
    plane0[k] = v;
    plane1[k] = v;
    return;
  }
  short b = convert_short_sat_rte(BilinearColour(src, w, h, pat, x, y, 0));
  short g = convert_short_sat_rte(BilinearColour(src, w, h, pat, x, y, 1));
  short r = convert_short_sat_rte(BilinearColour(src, w, h, pat, x, y, 2));
  b0[k] = b1[k] = b;
  g0[k] = g1[k] = g;
  r0[k] = r1[k] = r;
}

// Two columns of one row per work item.
__kernel void Knl_Merge2(__global const ushort* pSrc, __global short* pBval0,
                         __global short* pGval0, __global short* pRval0, __global short* pBval1,
                         __global short* pGval1, __global short* pRval1, int width, int height,
                         int row_pitch, uint pat) {
  int x = 2 * get_global_id(0), y = get_global_id(1);
  for (int i = 0; i < 2 && x + i < width; ++i)
    MergeSite(pSrc, pBval0, pGval0, pRval0, pBval1, pGval1, pRval1, width, height, row_pitch, pat,
              x + i, y, 2);
  // An odd width leaves one column to the last item.
  if (x + 2 == width - 1)
    MergeSite(pSrc, pBval0, pGval0, pRval0, pBval1, pGval1, pRval1, width, height, row_pitch, pat,
              width - 1, y, 2);
}

// Green of one direction at a red or blue site: the mean of the two green neighbours corrected
// by the site's own second difference, limited to the neighbours' range.
ZETTAR_INLINE short DirectionalGreen(float c, float c_prev, float c_next, float g_prev, float g_next) {
  float g = 0.5f * (g_prev + g_next) + 0.25f * (2 * c - c_prev - c_next);
  return convert_short_sat_rte(clamp(g, fmin(g_prev, g_next), fmax(g_prev, g_next)));
}

// Two columns of one row per work item, from (wstart, hstart); one of the two is a red or blue
// site. Green sites keep their sample.
__kernel void Knl_InterGG2(__global const short* pSrcB, __global short* pSrcG,
                           __global const short* pSrcR, __global short* pSrcG2, int src_width,
                           int src_pitch, int hstart, int wstart, uint pat) {
  int y = hstart + get_global_id(1);
  int x = wstart + 2 * get_global_id(0);
  if (SiteColour(pat, x, y) == 1) ++x;
  int k = y * src_pitch + x;
  __global const short* own = SiteColour(pat, x, y) == 0 ? pSrcB : pSrcR;
  float c = own[k];
  pSrcG[k] = DirectionalGreen(c, own[k - 2], own[k + 2], pSrcG[k - 1], pSrcG[k + 1]);
  pSrcG2[k] = DirectionalGreen(c, own[k - 2 * src_pitch], own[k + 2 * src_pitch],
                               pSrcG[k - src_pitch], pSrcG[k + src_pitch]);
}

ZETTAR_INLINE float LabCurve(float t) {
  return t > 0.008856f ? cbrt(t) : 7.787037f * t + 0.137931f;
}

// CIE L*a*b* of each pixel, 32 codes a unit. Each camera row takes blue, green, red to X, Y or
// Z relative to the white point, its fourth term the offset of the black level.
__kernel void Knl_CIELab2(__global const short* pSrcB, __global const short* pSrcG,
                          __global const short* pSrcR, int src_width, int src_pitch,
                          __global short4* pDst0, int dst_width, int dst_height, int dst_pitch,
                          float4 cam0, float4 cam1, float4 cam2) {
  int x = get_global_id(0), y = get_global_id(1);
  int k = y * src_pitch + x;
  float4 bgr = (float4)(pSrcB[k], pSrcG[k], pSrcR[k], 1.0f);
  float fx = LabCurve(clamp(dot(cam0, bgr), 0.0f, 2.0f));
  float fy = LabCurve(clamp(dot(cam1, bgr), 0.0f, 2.0f));
  float fz = LabCurve(clamp(dot(cam2, bgr), 0.0f, 2.0f));
  float4 lab = (float4)(116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz), 0.0f);
  pDst0[y * dst_pitch + x] = convert_short4_sat_rte(32.0f * lab);
}

// Luma and chroma of each pixel in 14-bit fixed point, the alternative to the Lab image:
// yuv0 holds the clamp range (hi, lo), the chroma offset with its rounding and the luma's
// red, green and blue factors, then chroma U's red and green factors; yuv1 holds U's blue
// factor and chroma V's red, green and blue factors. The fourth component stays 0.
__kernel void Knl_CIEYuv(__global const short* pSrcB, __global const short* pSrcG,
                         __global const short* pSrcR, int src_width, int src_pitch,
                         __global short4* pDst, int dst_width, int dst_pitch, int8 yuv0,
                         int4 yuv1) {
  int x = get_global_id(0), y = get_global_id(1);
  int k = y * src_pitch + x;
  int b = clamp((int)pSrcB[k], yuv0.s1, yuv0.s0), g = clamp((int)pSrcG[k], yuv0.s1, yuv0.s0);
  int r = clamp((int)pSrcR[k], yuv0.s1, yuv0.s0);
  int luma = (yuv0.s3 * r + yuv0.s4 * g + yuv0.s5 * b + (1 << 13)) >> 14;
  int u = (yuv0.s6 * r + yuv0.s7 * g + yuv1.s0 * b + yuv0.s2) >> 14;
  int v = (yuv1.s1 * r + yuv1.s2 * g + yuv1.s3 * b + yuv0.s2) >> 14;
  pDst[y * dst_pitch + x] = convert_short4_sat((int4)(luma, u, v, 0));
}

// Per pixel and direction, how many of the four neighbours lie within both tolerances: of
// lightness and of chroma, each the smaller of the two directions' largest difference along
// their own direction. The colour images share the maps' row pitch in pixels. Items at the edge
// also fill the 1-pixel margin with their own counts.
ZETTAR_INLINE uchar2 Homogeneity(__global const short4* o0, __global const short4* o1, int pitch, int x,
                          int y) {
  const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
  int k = y * pitch + x;
  float4 c0 = convert_float4(o0[k]), c1 = convert_float4(o1[k]);
  float l0[4], l1[4], a0[4], a1[4];
  for (int i = 0; i < 4; ++i) {
    int n = k + dy[i] * pitch + dx[i];
    float4 d0 = convert_float4(o0[n]) - c0, d1 = convert_float4(o1[n]) - c1;
    l0[i] = fabs(d0.x);
    l1[i] = fabs(d1.x);
    a0[i] = d0.y * d0.y + d0.z * d0.z;
    a1[i] = d1.y * d1.y + d1.z * d1.z;
  }
  float leps = fmin(fmax(l0[0], l0[1]), fmax(l1[2], l1[3]));
  float aeps = fmin(fmax(a0[0], a0[1]), fmax(a1[2], a1[3]));
  uchar2 count = (uchar2)(0, 0);
  for (int i = 0; i < 4; ++i) {
    count.x += (l0[i] <= leps && a0[i] <= aeps);
    count.y += (l1[i] <= leps && a1[i] <= aeps);
  }
  return count;
}

__kernel void Knl_HomoMap(__global const short4* pSrc0, __global const short4* pSrc1,
                          __global uchar* pDst0, __global uchar* pDst1, int slice_pitch, int width,
                          int height, int pitch, int hstart, int wstart) {
  int x = wstart + get_global_id(0), y = hstart + get_global_id(1);
  uchar2 c = Homogeneity(pSrc0, pSrc1, pitch, x, y);
  int x_lo = x == wstart ? 0 : x, x_hi = x == width - 1 - wstart ? width - 1 : x;
  int y_lo = y == hstart ? 0 : y, y_hi = y == height - 1 - hstart ? height - 1 : y;
  for (int j = y_lo; j <= y_hi; ++j)
    for (int i = x_lo; i <= x_hi; ++i) {
      pDst0[j * pitch + i] = c.x;
      pDst1[j * pitch + i] = c.y;
    }
}

// The 3 x 3 sum of a map, edges repeated; four pixels of a row per work item, the last item of
// a row taking what a width of no multiple of 4 leaves. `normalize` divides by 9.
__kernel void Knl_Box(__global const uchar* pSrc, int src_width, int src_height, int src_pitch,
                      __global uchar* pDst, int dst_width, int dst_height, int dst_pitch,
                      int normalize) {
  int x0 = 4 * get_global_id(0), y = get_global_id(1);
  int x1 = QuadEnd(dst_width);
  for (int x = x0; x < x1; ++x) {
    int sum = 0;
    for (int j = -1; j <= 1; ++j) {
      int row = clamp(y + j, 0, src_height - 1) * src_pitch;
      for (int i = -1; i <= 1; ++i) sum += pSrc[row + clamp(x + i, 0, src_width - 1)];
    }
    pDst[y * dst_pitch + x] = (uchar)(normalize ? (sum + 4) / 9 : sum);
  }
}

// Per pixel the colours of the direction with the larger homogeneity, the mean where they tie,
// into the planes of direction 0. Two columns of one row per work item, from (wstart, hstart).
__kernel void Knl_HO2BGR(__global const uchar* pSrc0, __global const uchar* pSrc1,
                         __global short* pSrcB0, __global short* pSrcG0, __global short* pSrcR0,
                         __global const short* pSrcB1, __global const short* pSrcG1,
                         __global const short* pSrcR1, int src_pitch, int width, int height,
                         int pitch, int wstart, int hstart) {
  int y = hstart + get_global_id(1);
  for (int x = wstart + 2 * get_global_id(0), e = x + 2; x < e; ++x) {
    int h0 = pSrc0[y * pitch + x], h1 = pSrc1[y * pitch + x];
    if (h0 > h1) continue;
    int k = y * src_pitch + x;
    if (h1 > h0) {
      pSrcB0[k] = pSrcB1[k], pSrcG0[k] = pSrcG1[k], pSrcR0[k] = pSrcR1[k];
    } else {
      pSrcB0[k] = (short)(((int)pSrcB0[k] + pSrcB1[k]) >> 1);
      pSrcG0[k] = (short)(((int)pSrcG0[k] + pSrcG1[k]) >> 1);
      pSrcR0[k] = (short)(((int)pSrcR0[k] + pSrcR1[k]) >> 1);
    }
  }
}

// The median refinement after the adaptive demosaic: blue and red become their differences to
// green, each difference the median of its 3 x 3 neighbourhood, and green is added back. The
// first and last passes take four pixels of a row per work item, the last item of a row the
// rest; the planes' pitch is their width.
__kernel void Knl_MedianFilter0_1(__global short* pSrcB, __global const short* pSrcG,
                                  __global short* pSrcR, int src_pitch) {
  int row = get_global_id(1) * src_pitch;
  for (int x = 4 * get_global_id(0), e = QuadEnd(src_pitch); x < e; ++x) {
    int k = row + x;
    pSrcB[k] = convert_short_sat((int)pSrcB[k] - pSrcG[k]);
    pSrcR[k] = convert_short_sat((int)pSrcR[k] - pSrcG[k]);
  }
}

ZETTAR_INLINE short Median9(short* v) {
  for (int i = 1; i < 9; ++i)
    for (int j = i; j > 0 && v[j - 1] > v[j]; --j) {
      short t = v[j];
      v[j] = v[j - 1];
      v[j - 1] = t;
    }
  return v[4];
}

// One pixel per work item; the margin of (wstart, hstart) keeps its difference.
__kernel void Knl_MedianFilter1_1(__global const short* pSrcB, __global const short* pSrcR,
                                  __global short* pDstB, __global short* pDstR, int src_width,
                                  int src_height, int src_pitch, int wstart, int hstart) {
  int x = get_global_id(0), y = get_global_id(1), k = y * src_pitch + x;
  if (x < wstart || x >= src_width - wstart || y < hstart || y >= src_height - hstart) {
    pDstB[k] = pSrcB[k];
    pDstR[k] = pSrcR[k];
    return;
  }
  short b[9], r[9];
  for (int j = -1, n = 0; j <= 1; ++j)
    for (int i = -1; i <= 1; ++i, ++n) {
      b[n] = pSrcB[k + j * src_pitch + i];
      r[n] = pSrcR[k + j * src_pitch + i];
    }
  pDstB[k] = Median9(b);
  pDstR[k] = Median9(r);
}

__kernel void Knl_MedianFilter2_1(__global const short* pSrcB, __global const short* pSrcG,
                                  __global const short* pSrcR, __global short* pDstB,
                                  __global short* pDstR, int src_pitch, float lo, float hi) {
  int row = get_global_id(1) * src_pitch;
  for (int x = 4 * get_global_id(0), e = QuadEnd(src_pitch); x < e; ++x) {
    int k = row + x;
    float g = pSrcG[k];
    pDstB[k] = convert_short_sat_rte(clamp(pSrcB[k] + g, lo, hi));
    pDstR[k] = convert_short_sat_rte(clamp(pSrcR[k] + g, lo, hi));
  }
}

// ---- Demosaic: patterned pixel grouping -----------------------------------------------------

__kernel void Knl_PPG_Merge(__global const ushort* pSrc, __global short* pBval0,
                            __global short* pGval0, __global short* pRval0, int width,
                            int height, int row_pitch, uint pat) {
  int x = get_global_id(0), y = get_global_id(1);
  MergeSite(pSrc, pBval0, pGval0, pRval0, pBval0, pGval0, pRval0, width, height, row_pitch, pat,
            x, y, 3);
}

__kernel void Knl_PPG_InterG(__global const short* pSrcB, __global short* pSrcG,
                             __global const short* pSrcR, int src_width, int src_pitch,
                             int hstart, int wstart, uint pat) {
  PpgGreen(pSrcB, pSrcG, pSrcR, src_pitch, pat, wstart + 2 * get_global_id(0),
           hstart + get_global_id(1));
}

// ---- Colour conversion ----------------------------------------------------------------------

// The reversible pair: Y = G, U = B - G, V = R - G. Two pixels of one row per work item; the
// reference also keeps Y, U, V interleaved for the fusion.
ZETTAR_INLINE void Bgr2YuvPair(__global const short* pSrcB, __global const short* pSrcG,
                        __global const short* pSrcR, int src_pitch, __global short* pDstY,
                        __global short2* pDstUV, __global short* pDstYUV, int dst_pitch0,
                        int dst_pitch1, int dst_pitch2, int ref_flag) {
  int y = get_global_id(1);
  for (int x = 2 * get_global_id(0), e = x + 2; x < e; ++x) {
    int k = y * src_pitch + x;
    short g = pSrcG[k];
    short2 uv = convert_short2_sat((int2)(pSrcB[k] - g, pSrcR[k] - g));
    pDstY[y * dst_pitch0 + x] = g;
    pDstUV[y * dst_pitch1 / 2 + x] = uv;
    if (ref_flag) vstore3((short3)(g, uv.x, uv.y), 0, pDstYUV + y * dst_pitch2 + 3 * x);
  }
}

__kernel void Knl_BGR2YUV(__global const short* pSrcB, __global const short* pSrcG,
                          __global const short* pSrcR, int src_pitch, __global short* pDstY,
                          __global short2* pDstUV, __global short* pDstYUV, int dst_pitch0,
                          int dst_pitch1, int dst_pitch2, int ref_flag) {
  Bgr2YuvPair(pSrcB, pSrcG, pSrcR, src_pitch, pDstY, pDstUV, pDstYUV, dst_pitch0, dst_pitch1,
              dst_pitch2, 0);
}

__kernel void Knl_BGR2YUV2(__global const short* pSrcB, __global const short* pSrcG,
                           __global const short* pSrcR, int src_pitch, __global short* pDstY,
                           __global short2* pDstUV, __global short* pDstYUV, int dst_pitch0,
                           int dst_pitch1, int dst_pitch2, int ref_flag) {
  Bgr2YuvPair(pSrcB, pSrcG, pSrcR, src_pitch, pDstY, pDstUV, pDstYUV, dst_pitch0, dst_pitch1,
              dst_pitch2, 1);
}

// ---- Gray image and pyramid -----------------------------------------------------------------

// l^g for l in (0, 1] and g > 0, to about 1e-7 relative, in arithmetic that a CPU device runs for
// a row of work items at once, where its built-in log2 and exp2 branch item by item: the
// logarithm from the exponent and the mantissa in [sqrt(1/2), sqrt(2)) by the series of atanh,
// the power of two from the rounded exponent and the series of exp on the rest. The gray image
// keeps every 8-bit code that the built-ins gave, for each of the 65536 luminance values.
ZETTAR_INLINE float PowerOfUnit(float l, float g) {
  int bits = as_int(l);
  int e = (bits >> 23) - 127;
  float m = as_float((bits & 0x007fffff) | 0x3f800000);
  int big = m > 1.41421356f;
  m = big ? 0.5f * m : m;
  e += big;
  float s = (m - 1.0f) / (m + 1.0f), s2 = s * s;
  float series =
      1.0f + s2 * (1.0f / 3.0f + s2 * (1.0f / 5.0f + s2 * (1.0f / 7.0f + s2 * (1.0f / 9.0f))));
  // 2 / ln 2: the series gives ln(m) / 2.
  float t = g * ((float)e + 2.88539008f * s * series);
  float n = rint(t), x = 0.69314718f * (t - n);
  float p = 1.0f + x * (1.0f + x * (0.5f + x * (1.0f / 6.0f + x * (1.0f / 24.0f +
            x * (1.0f / 120.0f + x * (1.0f / 720.0f + x * (1.0f / 5040.0f)))))));
  return p * as_float(((int)n + 127) << 23);
}

// The transfer curve of BT.709 on the luminance scale of 2047, rounded to 8 bits with
// saturation.
__kernel void Knl_CalGrayImg(__global const short* pSrc, int src_width, int src_height,
                             int src_pitch, __global uchar* pDst, int dst_width, int dst_height,
                             int dst_pitch, float ddiv, float a0, float b0, float c0, float d0,
                             float g0) {
  int x = get_global_id(0), y = get_global_id(1);
  float l = clamp(pSrc[y * src_pitch + x] * ddiv, 0.0f, 1.0f);
  float v = l < d0 ? c0 * l : a0 * PowerOfUnit(l, g0) + b0;
  pDst[y * dst_pitch + x] = convert_uchar_sat_rte(255.0f * v);
}

// 3 x 3 Sobel derivatives (eight times the gradient), with edge samples repeated.
__kernel void Knl_spatialGradient(__global const uchar* src, int src_step, int src_width,
                                  int src_height, __global short* dx, int dx_step,
                                  __global short* dy, int dy_step) {
  int x = get_global_id(0), y = get_global_id(1);
  int w = src_width, h = src_height, p = src_step;
  int xl = max(x - 1, 0), xr = min(x + 1, w - 1);
  __global const uchar* up = src + max(y - 1, 0) * p;
  __global const uchar* mid = src + y * p;
  __global const uchar* down = src + min(y + 1, h - 1) * p;
  dx[y * dx_step + x] =
      (short)(((int)up[xr] - up[xl]) + 2 * ((int)mid[xr] - mid[xl]) + ((int)down[xr] - down[xl]));
  dy[y * dy_step + x] =
      (short)(((int)down[xl] - up[xl]) + 2 * ((int)down[x] - up[x]) + ((int)down[xr] - up[xr]));
}

// ---- Dense inverse search -------------------------------------------------------------------

// The gradient of one Sobel unit: the derivatives are stored as eight times the gradient.
#define GRAD_UNIT 0.125f

// The structure tensor of each patch of the reference, once a run: the horizontal pass sums the
// products of the gradients and the gradients themselves over the patch width, for every row
// and patch column; the vertical pass sums those over the patch height. Patch i of a row starts
// at column i x patch_stride.
__kernel void Knl_precomputeStructureTensor_hor(
    __global const short* I0x, __global const short* I0y, int w, int h, int p, int ws,
    __global float* I0xx_aux_ptr, __global float* I0yy_aux_ptr, __global float* I0xy_aux_ptr,
    __global float* I0x_aux_ptr, __global float* I0y_aux_ptr, int patch_size, int patch_stride,
    int patch_size_half, int border_size) {
  int y = get_global_id(0);
  __global const short* gx_row = I0x + y * p;
  __global const short* gy_row = I0y + y * p;
  for (int i = 0; i < ws; ++i) {
    float xx = 0, yy = 0, xy = 0, sx = 0, sy = 0;
    for (int x = i * patch_stride, e = x + patch_size; x < e; ++x) {
      float gx = gx_row[x] * GRAD_UNIT, gy = gy_row[x] * GRAD_UNIT;
      xx += gx * gx, yy += gy * gy, xy += gx * gy, sx += gx, sy += gy;
    }
    int k = y * ws + i;
    I0xx_aux_ptr[k] = xx, I0yy_aux_ptr[k] = yy, I0xy_aux_ptr[k] = xy;
    I0x_aux_ptr[k] = sx, I0y_aux_ptr[k] = sy;
  }
}

__kernel void Knl_precomputeStructureTensor_ver(
    __global const float* I0xx_aux_ptr, __global const float* I0yy_aux_ptr,
    __global const float* I0xy_aux_ptr, __global const float* I0x_aux_ptr,
    __global const float* I0y_aux_ptr, int w, int h, int p, int ws, __global float* I0xx_ptr,
    __global float* I0yy_ptr, __global float* I0xy_ptr, __global float* I0x_ptr,
    __global float* I0y_ptr, int patch_size, int patch_stride, int patch_size_half,
    int border_size) {
  int i = get_global_id(0), hs = (h - patch_size) / patch_stride + 1;
  for (int j = 0; j < hs; ++j) {
    float xx = 0, yy = 0, xy = 0, sx = 0, sy = 0;
    for (int y = j * patch_stride, e = y + patch_size; y < e; ++y) {
      int k = y * ws + i;
      xx += I0xx_aux_ptr[k], yy += I0yy_aux_ptr[k], xy += I0xy_aux_ptr[k];
      sx += I0x_aux_ptr[k], sy += I0y_aux_ptr[k];
    }
    int k = j * ws + i;
    I0xx_ptr[k] = xx, I0yy_ptr[k] = yy, I0xy_ptr[k] = xy, I0x_ptr[k] = sx, I0y_ptr[k] = sy;
  }
}

// The patch search, in two passes of two steps: the forward pass starts each patch of a row from
// the dense flow at its centre or from its left neighbour's start, whichever matches better,
// then refines every patch by inverse-compositional Gauss-Newton steps on the mean-normalised
// difference, with the reference's gradients and its patch's structure tensor; the backward
// pass offers each patch its right neighbour's result and refines again. A patch whose start
// is no motion at all (the coarsest level) also tries the whole-pixel displacements around it.
// Patch i of a row starts at column i x patch_stride; I1 has `border_size` pixels on every side.
#define SEARCH_RADIUS 3
// A neighbour's vector within this many pixels of a patch's own is not tried: refining either
// ends in the same place, and most of a smooth flow field is spared two matches a patch.
#define SEARCH_SAME 0.25f

inline bool Near(float2 a, float2 b) { return fabs(a.x - b.x) + fabs(a.y - b.y) < SEARCH_SAME; }

struct Patch {
  __global const uchar* i0;
  __global const uchar* i1;
  int w, h, p, i1_pitch, border, px, py, ps;
};

inline struct Patch PatchAt(__global const uchar* i0, __global const uchar* i1, int w, int h,
                            int p, int i1_pitch, int border, int i, int j, int ps, int stride) {
  struct Patch t = {i0, i1, w, h, p, i1_pitch, border, i * stride, j * stride, ps};
  return t;
}

// The frame at (x, y) of the reference's frame: its border repeats the edge, positions beyond
// the border are clamped to it.
inline float FrameAt(const struct Patch* t, float x, float y) {
  return BilinearUchar(t->i1, t->i1_pitch, t->w + 2 * t->border, t->h + 2 * t->border,
                       x + t->border, y + t->border);
}

// The frame over a patch displaced by u. The displacement is one for the whole patch, so are
// its bilinear fractions: where the displaced patch with its last row and column lies inside
// the bordered frame, samples are read straight from the rows with four fixed weights.
struct Shifted {
  __global const uchar* row;
  float4 w;
  bool inside;
};

inline struct Shifted ShiftPatch(const struct Patch* t, float2 u) {
  struct Shifted s;
  float x = t->px + u.x + t->border, y = t->py + u.y + t->border;
  float fx0 = floor(x), fy0 = floor(y);
  int ix = (int)fx0, iy = (int)fy0;
  s.inside = ix >= 0 && iy >= 0 && ix + t->ps < t->w + 2 * t->border &&
             iy + t->ps < t->h + 2 * t->border;
  float fx = x - fx0, fy = y - fy0;
  s.w = (float4)((1.0f - fx) * (1.0f - fy), fx * (1.0f - fy), (1.0f - fx) * fy, fx * fy);
  s.row = t->i1 + (s.inside ? iy * t->i1_pitch + ix : 0);
  return s;
}

inline float ShiftedAt(const struct Patch* t, const struct Shifted* s, float2 u, int i, int j) {
  if (!s->inside) return FrameAt(t, t->px + i + u.x, t->py + j + u.y);
  __global const uchar* r = s->row + j * t->i1_pitch + i;
  return s->w.x * r[0] + s->w.y * r[1] + s->w.z * r[t->i1_pitch] + s->w.w * r[t->i1_pitch + 1];
}

// Mean-normalised sum of squared differences of the patch with the frame displaced by u.
inline float PatchCost(const struct Patch* t, float2 u) {
  struct Shifted s = ShiftPatch(t, u);
  float sum = 0, sum2 = 0;
  for (int j = 0; j < t->ps; ++j) {
    __global const uchar* i0 = t->i0 + (t->py + j) * t->p + t->px;
    for (int i = 0; i < t->ps; ++i) {
      float d = ShiftedAt(t, &s, u, i, j) - i0[i];
      sum += d;
      sum2 += d * d;
    }
  }
  return sum2 - sum * sum / (float)(t->ps * t->ps);
}

inline float2 StartOfPatch(const struct Patch* t, float2 u, float2 other, bool has_other) {
  bool zero = u.x == 0.0f && u.y == 0.0f;
  if ((!has_other || Near(u, other)) && !zero) return u;
  float best = PatchCost(t, u);
  if (has_other && !Near(u, other)) {
    float cost = PatchCost(t, other);
    if (cost < best) best = cost, u = other;
  }
  if (zero) {
    for (int j = -SEARCH_RADIUS; j <= SEARCH_RADIUS; ++j)
      for (int i = -SEARCH_RADIUS; i <= SEARCH_RADIUS; ++i) {
        float2 c = (float2)(i, j);
        float cost = (i == 0 && j == 0) ? best : PatchCost(t, c);
        if (cost < best) best = cost, u = c;
      }
  }
  return u;
}

inline float2 RefinePatch(const struct Patch* t, __global const short* i0x,
                          __global const short* i0y, float sxx, float syy, float sxy, float sx,
                          float sy, int iterations, float2 u) {
  float n = (float)(t->ps * t->ps);
  // The Hessian of the mean-normalised cost.
  sxx -= sx * sx / n, syy -= sy * sy / n, sxy -= sx * sy / n;
  float det = sxx * syy - sxy * sxy;
  if (det <= 1e-4f) return u;
  for (int it = 0; it < iterations; ++it) {
    float bx = 0, by = 0, dsum = 0;
    struct Shifted s = ShiftPatch(t, u);
    for (int j = 0; j < t->ps; ++j)
      for (int i = 0; i < t->ps; ++i) {
        int k = (t->py + j) * t->p + t->px + i;
        float d = ShiftedAt(t, &s, u, i, j) - t->i0[k];
        bx += i0x[k] * GRAD_UNIT * d, by += i0y[k] * GRAD_UNIT * d, dsum += d;
      }
    bx -= sx * dsum / n, by -= sy * dsum / n;
    float2 step = (float2)((syy * bx - sxy * by) / det, (sxx * by - sxy * bx) / det);
    u -= step;
    if (fabs(step.x) + fabs(step.y) < 0.005f) break;
  }
  return u;
}

__kernel void Knl_patch_inverse_search_fwd_1(__global const float2* U_ptr,
                                             __global const uchar* I0_ptr,
                                             __global const uchar* I1_ptr, int u_pitch,
                                             int i1_pitch, int w, int h, int p, int ws, int hs,
                                             __global float2* S_ptr, int patch_size,
                                             int patch_stride, int patch_size_half,
                                             int border_size) {
  int j = get_global_id(0);
  float2 left = (float2)(0, 0);
  for (int i = 0; i < ws; ++i) {
    struct Patch t = PatchAt(I0_ptr, I1_ptr, w, h, p, i1_pitch, border_size, i, j, patch_size,
                             patch_stride);
    float2 u = U_ptr[(t.py + patch_size_half) * (u_pitch / 2) + t.px + patch_size_half];
    left = StartOfPatch(&t, u, left, i > 0);
    S_ptr[j * ws + i] = left;
  }
}

inline float2 RefineAt(__global const uchar* I0_ptr, __global const uchar* I1_ptr,
                       __global const short* I0x_ptr, __global const short* I0y_ptr,
                       __global const float* xx_ptr, __global const float* yy_ptr,
                       __global const float* xy_ptr, __global const float* x_ptr,
                       __global const float* y_ptr, int i1_pitch, int w, int h, int p, int ws,
                       int iterations, __global const float2* S_ptr, int patch_size,
                       int patch_stride, int border_size) {
  int i = get_global_id(0), j = get_global_id(1), k = j * ws + i;
  struct Patch t = PatchAt(I0_ptr, I1_ptr, w, h, p, i1_pitch, border_size, i, j, patch_size,
                           patch_stride);
  return RefinePatch(&t, I0x_ptr, I0y_ptr, xx_ptr[k], yy_ptr[k], xy_ptr[k], x_ptr[k], y_ptr[k],
                     iterations, S_ptr[k]);
}

__kernel void Knl_patch_inverse_search_fwd_2(
    __global const float2* U_ptr, __global const uchar* I0_ptr, __global const uchar* I1_ptr,
    __global const short* I0x_ptr, __global const short* I0y_ptr, __global const float* xx_ptr,
    __global const float* yy_ptr, __global const float* xy_ptr, __global const float* x_ptr,
    __global const float* y_ptr, int u_pitch, int i1_pitch, int w, int h, int p, int ws, int hs,
    int num_inner_iter, __global float2* S_ptr, int patch_size, int patch_stride,
    int patch_size_half, int border_size) {
  S_ptr[get_global_id(1) * ws + get_global_id(0)] =
      RefineAt(I0_ptr, I1_ptr, I0x_ptr, I0y_ptr, xx_ptr, yy_ptr, xy_ptr, x_ptr, y_ptr, i1_pitch, w,
               h, p, ws, num_inner_iter, S_ptr, patch_size, patch_stride, border_size);
}

__kernel void Knl_patch_inverse_search_bwd_1(__global const uchar* I0_ptr,
                                             __global const uchar* I1_ptr, int w, int h, int p,
                                             int ws, int hs, __global float2* S_ptr, int i1_pitch,
                                             int s_pitch, int patch_size, int patch_stride,
                                             int patch_size_half, int border_size) {
  int j = get_global_id(0);
  __global float2* row = S_ptr + j * (s_pitch / 2);
  for (int i = ws - 2; i >= 0; --i) {
    struct Patch t = PatchAt(I0_ptr, I1_ptr, w, h, p, i1_pitch, border_size, i, j, patch_size,
                             patch_stride);
    float2 own = row[i], right = row[i + 1];
    if (!Near(own, right) && PatchCost(&t, right) < PatchCost(&t, own)) row[i] = right;
  }
}

__kernel void Knl_patch_inverse_search_bwd_2(
    __global const uchar* I0_ptr, __global const uchar* I1_ptr, __global const short* I0x_ptr,
    __global const short* I0y_ptr, __global const float* xx_ptr, __global const float* yy_ptr,
    __global const float* xy_ptr, __global const float* x_ptr, __global const float* y_ptr, int w,
    int h, int p, int ws, int hs, int num_inner_iter, __global float2* S_ptr, int i1_pitch,
    int s_pitch, int patch_size, int patch_stride, int patch_size_half, int border_size) {
  S_ptr[get_global_id(1) * ws + get_global_id(0)] =
      RefineAt(I0_ptr, I1_ptr, I0x_ptr, I0y_ptr, xx_ptr, yy_ptr, xy_ptr, x_ptr, y_ptr, i1_pitch, w,
               h, p, ws, num_inner_iter, S_ptr, patch_size, patch_stride, border_size);
}

// The row/column search: no refinement, only the vector of lowest cost for each patch, kept in
// S with its cost in Min. The first step starts each patch of a row as the forward pass does and
// records its cost; the later steps offer each patch the vector of its neighbour below, above
// and to the right, in that order, one work item per patch column or row.
inline void Offer(const struct Patch* t, float2 c, __global float2* s, __global float* m) {
  if (Near(*s, c)) return;
  float cost = PatchCost(t, c);
  if (cost < *m) *m = cost, *s = c;
}

// Without gradient descent the search still reaches a fraction of a pixel: around its start a
// patch fits a parabola to the costs at half a pixel on either side, along x and along y, and
// takes the vertex where it costs less; then again at a quarter of a pixel. The fitted vertex
// is at most one step away.
inline float Vertex(float lo, float mid, float hi) {
  float curve = lo - 2.0f * mid + hi;
  return curve > 0.0f ? clamp(0.5f * (lo - hi) / curve, -1.0f, 1.0f) : 0.0f;
}

inline float2 SubPixelSearch(const struct Patch* t, float2 u, float* cost) {
  for (float step = 0.5f; step > 0.2f; step *= 0.5f) {
    float2 dx = (float2)(step, 0.0f), dy = (float2)(0.0f, step);
    float2 v = u + step * (float2)(Vertex(PatchCost(t, u - dx), *cost, PatchCost(t, u + dx)),
                                   Vertex(PatchCost(t, u - dy), *cost, PatchCost(t, u + dy)));
    float m = PatchCost(t, v);
    if (m < *cost) *cost = m, u = v;
  }
  return u;
}

__kernel void Knl_patch_inverse_search_fwd0_1(
    __global const float2* U_ptr, __global const uchar* I0_ptr, __global const uchar* I1_ptr,
    int u_pitch, int i1_pitch, int w, int h, int p, int ws, int hs, __global float2* S_ptr,
    __global float* Min_ptr, int patch_size, int patch_stride, int patch_size_half,
    int border_size) {
  int j = get_global_id(0);
  for (int i = 0; i < ws; ++i) {
    struct Patch t = PatchAt(I0_ptr, I1_ptr, w, h, p, i1_pitch, border_size, i, j, patch_size,
                             patch_stride);
    int k = j * ws + i;
    float2 u = U_ptr[(t.py + patch_size_half) * (u_pitch / 2) + t.px + patch_size_half];
    float2 start = StartOfPatch(&t, u, u, false);
    float cost = PatchCost(&t, start);
    if (i > 0 && !Near(start, S_ptr[k - 1])) {
      float left = PatchCost(&t, S_ptr[k - 1]);
      if (left < cost) cost = left, start = S_ptr[k - 1];
    }
    S_ptr[k] = SubPixelSearch(&t, start, &cost);
    Min_ptr[k] = cost;
  }
}

// Along a patch column (dj -1: from the bottom, taking the neighbour below; +1: from the top)
// or a patch row (di -1: from the right).
inline void PropagateLine(__global const uchar* I0_ptr, __global const uchar* I1_ptr, int w,
                          int h, int p, int ws, int hs, __global float2* S_ptr,
                          __global float* Min_ptr, int i1_pitch, int patch_size,
                          int patch_stride, int border_size, int line, int di, int dj) {
  int n = di != 0 ? ws : hs;
  for (int s = 1; s < n; ++s) {
    int along = di + dj < 0 ? n - 1 - s : s;
    int i = di != 0 ? along : line, j = di != 0 ? line : along;
    struct Patch t = PatchAt(I0_ptr, I1_ptr, w, h, p, i1_pitch, border_size, i, j, patch_size,
                             patch_stride);
    int k = j * ws + i, from = (j - dj) * ws + (i - di);
    Offer(&t, S_ptr[from], S_ptr + k, Min_ptr + k);
  }
}

__kernel void Knl_patch_inverse_search_bwd_ver(__global const uchar* I0_ptr,
                                               __global const uchar* I1_ptr, int w, int h, int p,
                                               int ws, int hs, __global float2* S_ptr,
                                               __global float* Min_ptr, int i1_pitch, int s_pitch,
                                               int patch_size, int patch_stride,
                                               int patch_size_half, int border_size) {
  PropagateLine(I0_ptr, I1_ptr, w, h, p, ws, hs, S_ptr, Min_ptr, i1_pitch, patch_size,
                patch_stride, border_size, get_global_id(0), 0, -1);
}

__kernel void Knl_patch_inverse_search_fwd_ver(
    __global const float2* U_ptr, __global const uchar* I0_ptr, __global const uchar* I1_ptr,
    int u_pitch, int i1_pitch, int w, int h, int p, int ws, int hs, __global float2* S_ptr,
    __global float* Min_ptr, int patch_size, int patch_stride, int patch_size_half,
    int border_size) {
  PropagateLine(I0_ptr, I1_ptr, w, h, p, ws, hs, S_ptr, Min_ptr, i1_pitch, patch_size,
                patch_stride, border_size, get_global_id(0), 0, 1);
}

__kernel void Knl_patch_inverse_search_bwd0_1(__global const uchar* I0_ptr,
                                              __global const uchar* I1_ptr, int w, int h, int p,
                                              int ws, int hs, __global float2* S_ptr,
                                              __global float* Min_ptr, int i1_pitch, int s_pitch,
                                              int patch_size, int patch_stride,
                                              int patch_size_half, int border_size) {
  PropagateLine(I0_ptr, I1_ptr, w, h, p, ws, hs, S_ptr, Min_ptr, i1_pitch, patch_size,
                patch_stride, border_size, get_global_id(0), -1, 0);
}

// Per pixel, the patches that cover it, each weighted by how well it matches there: by the
// inverse square of the difference it leaves, so that at the edge of a moving object the
// patches of the side the pixel belongs to decide. The images have no border here.
__kernel void Knl_densification(__global const float2* S_ptr, __global const uchar* i0,
                                __global const uchar* i1, int w, int h, int p, int ws,
                                __global float2* U_ptr, int u_pitch, int patch_size,
                                int patch_stride, int patch_size_half, int border_size) {
  int x = get_global_id(0), y = get_global_id(1);
  int ps = patch_size, stride = patch_stride, hs = (h - ps) / stride + 1;
  int x_lo = max(0, (x - ps + stride) / stride), y_lo = max(0, (y - ps + stride) / stride);
  float2 sum = (float2)(0, 0);
  float wsum = 0;
  float v0 = i0[y * p + x];
  for (int j = y_lo; j < hs; ++j) {
    int py = min(j * stride, h - ps);
    if (py > y) break;
    if (y >= py + ps) continue;
    for (int i = x_lo; i < ws; ++i) {
      int px = min(i * stride, w - ps);
      if (px > x) break;
      if (x >= px + ps) continue;
      float2 u = S_ptr[j * ws + i];
      float d = BilinearUchar(i1, p, w, h, x + u.x, y + u.y) - v0;
      float weight = 1.0f / max(1.0f, d * d);
      sum += weight * u;
      wsum += weight;
    }
  }
  U_ptr[y * (u_pitch / 2) + x] = wsum > 0 ? sum / wsum : (float2)(0, 0);
}

// The half-size flow is smoothed by a box of 2 r + 1 pixels a side: 3 keeps the edge of a moving
// object where 5 widens it, for 0.02 dB on still texture.
#define FLOW_BOX_RADIUS 1

// A box over each channel of a two-channel image; four vectors of a row per work item, the
// last of a row also taking the last four of a width of no multiple of 8 floats, which overlap
// its own. Widths count floats.
ZETTAR_INLINE float8 FourVectorsAt(__global const float2* row, int x, int w) {
  if (x >= 0 && x + 3 < w) return vload8(0, (__global const float*)(row + x));
  return (float8)(row[clamp(x, 0, w - 1)], row[clamp(x + 1, 0, w - 1)],
                  row[clamp(x + 2, 0, w - 1)], row[clamp(x + 3, 0, w - 1)]);
}

ZETTAR_INLINE void BoxC2Quad(__global const float2* pSrc, int w, int h, int sp,
                             __global float2* pDst, int dp, int x, int y) {
  int r = FLOW_BOX_RADIUS;
  float8 s = (float8)(0);
  for (int j = -r; j <= r; ++j) {
    __global const float2* row = pSrc + clamp(y + j, 0, h - 1) * sp;
    for (int i = -r; i <= r; ++i) s += FourVectorsAt(row, x + i, w);
  }
  vstore8(s / (float)((2 * r + 1) * (2 * r + 1)), 0, (__global float*)(pDst + y * dp + x));
}

__kernel void Knl_BoxC2(__global const float2* pSrc, int src_width, int src_height, int src_pitch,
                        __global float2* pDst, int dst_width, int dst_height, int dst_pitch) {
  int y = get_global_id(1), x0 = 4 * get_global_id(0), e = QuadEnd(dst_width / 2);
  BoxC2Quad(pSrc, src_width / 2, src_height, src_pitch / 2, pDst, dst_pitch / 2, x0, y);
  if (e > x0 + 4)
    BoxC2Quad(pSrc, src_width / 2, src_height, src_pitch / 2, pDst, dst_pitch / 2, e - 4, y);
}

// Copies a record of floats or of bytes, four elements a work item, the last of a row taking
// the rest.
#define COPY_DATA_KERNEL(name, T)                                                               \
  __kernel void name(__global const T* pSrc, int src_width, int src_height, int src_pitch,      \
                     __global T* pDst, int dst_width, int dst_height, int dst_pitch) {          \
    int y = get_global_id(1);                                                                   \
    int x1 = QuadEnd(dst_width);                                                                \
    for (int x = 4 * get_global_id(0); x < x1; ++x)                                             \
      pDst[y * dst_pitch + x] = pSrc[y * src_pitch + x];                                        \
  }

COPY_DATA_KERNEL(Knl_CopyDataFloat, float)
COPY_DATA_KERNEL(Knl_CopyDataUchar, uchar)

// Zeroes a record of floats, four a work item, the last of a row taking the remainder.
__kernel void Knl_SetZero(__global float* pSrc, int src_width, int src_pitch) {
  int y = get_global_id(1), x0 = 4 * get_global_id(0);
  int x1 = min(x0 + 4, src_width);
  for (int x = x0; x < x1; ++x) pSrc[y * src_pitch + x] = 0.0f;
}

// A byte image with `border` pixels on every side that repeat its edge pixels, one pixel of the
// bordered image per work item.
__kernel void Knl_CopyMakeBoder(__global const uchar* pSrc, int src_width, int src_height,
                                int src_pitch, __global uchar* pDst, int dst_width,
                                int dst_height, int dst_pitch, int border) {
  int x = get_global_id(0), y = get_global_id(1);
  int sx = clamp(x - border, 0, src_width - 1), sy = clamp(y - border, 0, src_height - 1);
  pDst[y * dst_pitch + x] = pSrc[sy * src_pitch + sx];
}

// ---- Noise map, weights, fusion -------------------------------------------------------------

// The 7 x 7 statistics run as a row pass and a column pass, four pixels of a row per work
// item, the last item of a row taking what a width of no multiple of 4 leaves; edges repeat.

// Row sums of seven samples of the reference's luminance, exact in 32 bits.
__kernel void Knl_Box0_7x7_step1(__global const short* pSrc, int src_step, __global int* pDst,
                                 int dst_step, int cols, int rows) {
  int y = get_global_id(1);
  __global const short* row = pSrc + y * src_step;
  for (int x = 4 * get_global_id(0), e = QuadEnd(cols); x < e; ++x) {
    int s = 0;
    for (int i = -3; i <= 3; ++i) s += row[clamp(x + i, 0, cols - 1)];
    pDst[y * dst_step + x] = s;
  }
}

// The noise variance of one sample on the luminance scale at the 7 x 7 mean level m of the
// reference's luminance: rawA m + rawB.
__kernel void Knl_Box0_7x7_step2(__global const int* src, int src_step, __global float* pDst,
                                 int dst_step, int cols, int rows, float rawA, float rawB) {
  int y = get_global_id(1);
  for (int x = 4 * get_global_id(0), e = QuadEnd(cols); x < e; ++x) {
    int s = 0;
    for (int j = -3; j <= 3; ++j) s += src[clamp(y + j, 0, rows - 1) * src_step + x];
    pDst[y * dst_step + x] = rawA * max((float)s * (1.0f / 49.0f), 0.0f) + rawB;
  }
}

// The frame's luminance, warped by the flow vector at (x >> shift, y >> shift) times `scale`, the
// sampled position clamped to [0, wlimit] x [0, hlimit], less the reference's, rounded.
__kernel void Knl_warp_diff(__global const short* pimgSrcY, int lPitchSrcY, int lWidthSrc,
                            int lHeightSrc, __global const float2* flow, int lPitchFlow,
                            int hlimit, int wlimit, int shift, float scale,
                            __global const short* pimgSrcY0, __global int* pimgOut,
                            int lPitchOut, int lWidthDst, int lHeightDst) {
  int x = get_global_id(0), y = get_global_id(1);
  int fx = min(x >> shift, wlimit), fy = min(y >> shift, hlimit);
  // The vector's two floats read one by one: no vector type in a per-pixel kernel.
  __global const float* u = (__global const float*)(flow + fy * (lPitchFlow / 2) + fx);
  float sx = clamp(x + u[0] * scale, 0.0f, (float)wlimit);
  float sy = clamp(y + u[1] * scale, 0.0f, (float)hlimit);
  pimgOut[y * lPitchOut + x] =
      (int)rint(BilinearShort(pimgSrcY, lPitchSrcY, lWidthSrc, lHeightSrc, sx, sy)) -
      pimgSrcY0[y * lPitchSrcY + x];
}

// The row pass keeps two sums of seven differences in one 32-bit word: the sum itself in the
// high half and the sum of their magnitudes in the low half, each difference limited to
// DIFF_LIMIT so that both fit 16 bits exactly.
#define DIFF_LIMIT 4095

ZETTAR_INLINE int4 FourAt(__global const int* row, int x, int w) {
  if (x >= 0 && x + 3 < w) return vload4(0, row + x);
  return (int4)(row[clamp(x, 0, w - 1)], row[clamp(x + 1, 0, w - 1)],
                row[clamp(x + 2, 0, w - 1)], row[clamp(x + 3, 0, w - 1)]);
}

ZETTAR_INLINE void DiffSumsQuad(__global const int* row, __global int* dst, int cols, int x) {
  int4 s = (int4)(0), a = (int4)(0);
  for (int i = -3; i <= 3; ++i) {
    int4 d = clamp(FourAt(row, x + i, cols), -DIFF_LIMIT, DIFF_LIMIT);
    s += d;
    a += as_int4(abs(d));
  }
  vstore4(as_int4((as_uint4(s) << 16) | as_uint4(a)), 0, dst + x);
}

__kernel void Knl_Box_7x7_step1(__global const int* pSrc, int src_step, __global int* pDst,
                                int dst_step, int cols, int rows) {
  int y = get_global_id(1), x0 = 4 * get_global_id(0), e = QuadEnd(cols);
  __global const int* row = pSrc + y * src_step;
  DiffSumsQuad(row, pDst + y * dst_step, cols, x0);
  if (e > x0 + 4) DiffSumsQuad(row, pDst + y * dst_step, cols, e - 4);
}

// A frame's weight is full while the local mean of its difference stays within
// WEIGHT_TOLERANCE_MEAN standard deviations of what the noise gives and its mean magnitude within
// WEIGHT_TOLERANCE_MAGNITUDE, and falls linearly to 0 at WEIGHT_FALL times as many. The AI
// denoise after the merge takes the noise that a frame left out keeps better than it mends what
// a frame that is out of line softens, and the mean sees that first. Through the whole capture of
// the standard burst, unfused with the AI denoise (tolerances of the mean and of the magnitude
// and fall: dB over one frame, share of the detail kept, dB around a moving disc): 2.5, 2.5 and
// 5: 9.22, 0.889, 8.23; 1.75, 2.5 and 4: 9.70, 0.904, 8.34; 1.5, 2.5 and 4: 9.88, 0.911, 8.34;
// 1.25, 2.5 and 2.5: 10.20, 0.936, 8.29. The stricter ones cost the merge alone on small frames,
// whose flow has a single level, more than the capture gains: at 512 x 384 the 1.25 of the mean
// takes it from 5.05 to 4.45 dB, and beside a moving object at 2048 x 1536 1.5 takes it from 3.2
// to 2.96 dB.
#define WEIGHT_TOLERANCE_MEAN 1.75f
#define WEIGHT_TOLERANCE_MAGNITUDE 2.5f
#define WEIGHT_FALL 4.0f
// The noise map holds one sample's variance by the run's model. The half-size luminance, a mean
// of four samples, would have a quarter of it, but the model's signal term, applied to the
// luminance, runs high; a tenth measured best. At the Bayer sites of the standard burst a
// quarter gives 7.64 dB, 0.133 7.93, a tenth 8.04, 0.085 8.05 and 0.07 7.95, and below a tenth
// the band around a moving object falls back to the reference the more.
#define MODEL_VARIANCE_SHARE 0.1f

// The weight of four half-size pixels from x, from the two 7 x 7 statistics completed over the
// column: the mean of the difference, which sees a moving object, and its mean magnitude, which
// also sees texture that the flow did not line up.
ZETTAR_INLINE void WeightQuad(__global const int* src, __global const float* ref, int src_step,
                              __global short* dst, int rows, int x, int y) {
  int4 s = (int4)(0), a = (int4)(0);
  for (int j = -3; j <= 3; ++j) {
    int4 v = vload4(0, src + clamp(y + j, 0, rows - 1) * src_step + x);
    int4 low = v & 0xffff;
    s += (v - low) / 65536;
    a += low;
  }
  float4 m = convert_float4(s) * (1.0f / 49.0f), ma = convert_float4(a) * (1.0f / 49.0f);
  // The difference of two frames has twice the variance of one.
  float4 var = (2.0f * MODEL_VARIANCE_SHARE) * vload4(0, ref + y * src_step + x);
  float4 sd = sqrt(var);
  float4 t_mean = fabs(m) / (WEIGHT_TOLERANCE_MEAN * sd * (1.0f / 7.0f));
  // The magnitude of a normal difference has the mean sd sqrt(2 / pi) and the spread
  // sd sqrt(1 - 2 / pi), 49 of them a seventh of it.
  float4 t_abs =
      max(ma - 0.7978846f * sd, 0.0f) / (WEIGHT_TOLERANCE_MAGNITUDE * sd * (0.6028103f / 7.0f));
  float4 t = max(t_mean, t_abs);
  float4 w = clamp((WEIGHT_FALL - t) / (WEIGHT_FALL - 1.0f), 0.0f, 1.0f);
  vstore4(convert_short4(rint(1024.0f * w)), 0, dst + x);
}

__kernel void Knl_Box_7x7_step2(__global const int* src, __global const float* ref, int src_step,
                                __global short* pDst, int dst_step, int cols, int rows) {
  int y = get_global_id(1), x0 = 4 * get_global_id(0), e = QuadEnd(cols);
  WeightQuad(src, ref, src_step, pDst + y * dst_step, rows, x0, y);
  if (e > x0 + 4) WeightQuad(src, ref, src_step, pDst + y * dst_step, rows, e - 4, y);
}

// The accumulator starts with the reference at the full weight of 1024.
__kernel void Knl_Fusion_1(__global const short* pimgSrcYUV, int lPitchSrcYUV,
                           __global int* pimgOut, int lPitchOut, int lWidthDst, int lHeightDst) {
  int x = get_global_id(0), y = get_global_id(1);
  int3 v = convert_int3(vload3(0, pimgSrcYUV + y * lPitchSrcYUV + 3 * x));
  vstore3(v << 10, 0, pimgOut + y * lPitchOut + 3 * x);
}

// The cubic of blur CUBIC_B and ringing CUBIC_C = (1 - CUBIC_B) / 2. A blur of 0 is
// Catmull-Rom, sharp and exact at whole positions; a blur averages away part of each frame's
// noise as it is warped, but softens fine detail too, and the AI denoise after the merge takes
// the noise better than the detail. Through the whole capture of the standard burst with a
// moving object, with a blur of 0.1 and with Catmull-Rom: the night scene 9.15 and 9.05 dB,
// keeping 88.1% and 89.2% of its detail; a finely textured photograph 6.89 and 6.86 dB, 91.2%
// and 92.3%; around the object the same within 0.05 dB. A blur of 0.2 keeps just under 90% of
// the photograph's.
#define CUBIC_B 0.0f
#define CUBIC_C 0.5f

// The weight of a tap at distance d below 1, and at a distance from 1 to 2.
ZETTAR_INLINE float CubicNear(float d) {
  return ((12.0f - 9.0f * CUBIC_B - 6.0f * CUBIC_C) * d * d * d +
          (-18.0f + 12.0f * CUBIC_B + 6.0f * CUBIC_C) * d * d + (6.0f - 2.0f * CUBIC_B)) /
         6.0f;
}

ZETTAR_INLINE float CubicFar(float d) {
  return ((-CUBIC_B - 6.0f * CUBIC_C) * d * d * d + (6.0f * CUBIC_B + 30.0f * CUBIC_C) * d * d +
          (-12.0f * CUBIC_B - 48.0f * CUBIC_C) * d + (8.0f * CUBIC_B + 24.0f * CUBIC_C)) /
         6.0f;
}

// The four taps' weights at a fraction t: they sum to 1.
ZETTAR_INLINE float4 CubicWeights(float t) {
  return (float4)(CubicFar(1.0f + t), CubicNear(t), CubicNear(1.0f - t), CubicFar(2.0f - t));
}

// Four samples of Y and of U, V side by side, weighted by `wx`: the three dot products, each as
// (t0 + t1) + (t2 + t3).
ZETTAR_INLINE float3 CubicDot(float4 wx, float4 yv, float8 uv) {
  float4 py = wx * yv;
  float8 puv = (float8)(wx.xxyy, wx.zzww) * uv;
  float4 pairs = puv.s0145 + puv.s2367;
  float2 y_pairs = py.s02 + py.s13;
  return (float3)(y_pairs.x + y_pairs.y, pairs.s01 + pairs.s23);
}

// One row of four samples of Y, U and V, weighted by `wx`.
ZETTAR_INLINE float3 CubicRow(__global const short* y_row, __global const short* uv_row, int x,
                       float4 wx) {
  return CubicDot(wx, convert_float4(vload4(0, y_row + x)),
                  convert_float8(vload8(0, uv_row + 2 * x)));
}

// One row of five samples from `x`, weighted by `wx` from its first (`left`) and from its second
// (`right`): the rows of two neighbouring pixels at the same fraction.
ZETTAR_INLINE void CubicRowPair(__global const short* y_row, __global const short* uv_row, int x,
                                float4 wx, float3* left, float3* right) {
  float4 ya = convert_float4(vload4(0, y_row + x));
  float yb = y_row[x + 4];
  float8 uva = convert_float8(vload8(0, uv_row + 2 * x));
  float2 uvb = convert_float2(vload2(0, uv_row + 2 * x + 8));
  *left = CubicDot(wx, ya, uva);
  *right = CubicDot(wx, (float4)(ya.s123, yb), (float8)(uva.s2345, uva.s67, uvb));
}

// Y, U and V of the frame at (sx, sy) by the cubic, each tap clamped into the image near its
// border.
ZETTAR_INLINE float3 CubicSample(__global const short* plane_y, int y_pitch, __global const short* plane_uv,
                          int uv_pitch, int w, int h, float sx, float sy) {
  int ix = (int)sx, iy = (int)sy;
  float4 wx = CubicWeights(sx - ix), wy = CubicWeights(sy - iy);
  float wys[4] = {wy.x, wy.y, wy.z, wy.w}, wxs[4] = {wx.x, wx.y, wx.z, wx.w};
  float3 acc = (float3)(0, 0, 0);
  if (ix >= 1 && ix + 2 < w && iy >= 1 && iy + 2 < h) {
    __global const short* y_row = plane_y + (iy - 1) * y_pitch;
    __global const short* uv_row = plane_uv + (iy - 1) * uv_pitch;
    return wy.x * CubicRow(y_row, uv_row, ix - 1, wx) +
           wy.y * CubicRow(y_row + y_pitch, uv_row + uv_pitch, ix - 1, wx) +
           wy.z * CubicRow(y_row + 2 * y_pitch, uv_row + 2 * uv_pitch, ix - 1, wx) +
           wy.w * CubicRow(y_row + 3 * y_pitch, uv_row + 3 * uv_pitch, ix - 1, wx);
  }
  for (int j = 0; j < 4; ++j) {
    int row = clamp(iy - 1 + j, 0, h - 1);
    float3 line = (float3)(0, 0, 0);
    for (int i = 0; i < 4; ++i) {
      int col = clamp(ix - 1 + i, 0, w - 1);
      __global const short* uv = plane_uv + row * uv_pitch + 2 * col;
      line += wxs[i] * (float3)(plane_y[row * y_pitch + col], uv[0], uv[1]);
    }
    acc += wys[j] * line;
  }
  return acc;
}

// Adds to the accumulator at `a` the pixel at (x, y): the frame warped by `u` with its weight
// `w`, and the reference `ref` with the rest of 1024; each tap clamped into the image near its
// border.
ZETTAR_INLINE void FusePixel(__global const short* plane_y, int y_pitch,
                             __global const short* plane_uv, int uv_pitch, int width, int height,
                             int x, int y, float2 u, int w, __global const short* ref,
                             __global int* a) {
  int3 r = convert_int3(vload3(0, ref));
  int3 out = r << 10;
  if (w > 0) {
    float sx = clamp(x + u.x, 0.0f, (float)(width - 1));
    float sy = clamp(y + u.y, 0.0f, (float)(height - 1));
    float3 v = CubicSample(plane_y, y_pitch, plane_uv, uv_pitch, width, height, sx, sy);
    out = convert_int3(rint(v * (float)w)) + r * (1024 - w);
  }
  vstore3(vload3(0, a) + out, 0, a);
}

// The same for the 2 x 2 pixels from `a`, all warped by `u` from (x, y) on, whose 5 x 5 window
// of taps from (ix - 1, iy - 1) lies inside the image: `t` and `s` are the fractions of the
// warp, which the four share with the cubic's weights.
ZETTAR_INLINE void FuseBlock(__global const short* plane_y, int y_pitch,
                             __global const short* plane_uv, int uv_pitch, int ix, int iy, float t,
                             float s, int w, __global const short* ref, int ref_pitch,
                             __global int* a, int a_pitch) {
  float4 wx = CubicWeights(t), wy = CubicWeights(s);
  __global const short* y_row = plane_y + (iy - 1) * y_pitch + ix - 1;
  __global const short* uv_row = plane_uv + (iy - 1) * uv_pitch + 2 * (ix - 1);
  float3 left[5], right[5];
#pragma unroll
  for (int r = 0; r < 5; ++r)
    CubicRowPair(y_row + r * y_pitch, uv_row + r * uv_pitch, 0, wx, &left[r], &right[r]);
  float fw = (float)w;
#pragma unroll
  for (int j = 0; j < 2; ++j) {
    float3 v0 = wy.x * left[j] + wy.y * left[j + 1] + wy.z * left[j + 2] + wy.w * left[j + 3];
    float3 v1 = wy.x * right[j] + wy.y * right[j + 1] + wy.z * right[j + 2] + wy.w * right[j + 3];
    int3 r0 = convert_int3(vload3(0, ref + j * ref_pitch));
    int3 r1 = convert_int3(vload3(1, ref + j * ref_pitch));
    __global int* row = a + j * a_pitch;
    vstore3(vload3(0, row) + convert_int3(rint(v0 * fw)) + r0 * (1024 - w), 0, row);
    vstore3(vload3(1, row) + convert_int3(rint(v1 * fw)) + r1 * (1024 - w), 1, row);
  }
}

// Adds the frame, warped by the half-size flow vector at (x >> shift, y >> shift) times `scale`,
// with its weight; the rest of 1024 goes to the reference, so moving or misaligned parts fall
// back to it. The half-size pixel's vector serves all four of its full-size pixels: the flow is
// smooth enough that interpolating it between half-size pixels measured no better.
//
// Those four pixels share the vector and the weight, and so the fraction of the warp, the
// cubic's weights and one 5 x 5 window of taps: of the launch's item a pixel, the item of the
// top-left pixel does all four, and the other three have nothing to do.
__kernel void Knl_Fusion_25(__global const short* pimgSrcY, int lPitchSrcY,
                            __global const short* pimgSrcUV, int lPitchSrcUV, int lWidthSrc,
                            int lHeightSrc, __global const float2* flow, int lPitchFlow,
                            int hlimit, int wlimit, int shift, float scale,
                            __global const short* pimgSrcYUV0, int lPitchSrcYUV0,
                            __global const short* weight, int lPitchweight, __global int* pimgOut,
                            int lPitchOut, int lWidthDst, int lHeightDst) {
  int x = get_global_id(0), y = get_global_id(1);
  // Without a shift every pixel has a vector of its own.
  int step = shift > 0 ? 2 : 1;
  if (x % step != 0 || y % step != 0) return;
  int hx = min(x >> shift, wlimit), hy = min(y >> shift, hlimit);
  int w = weight[hy * lPitchweight + hx];
  float2 u = flow[hy * (lPitchFlow / 2) + hx] * scale;
  __global const short* ref = pimgSrcYUV0 + y * lPitchSrcYUV0 + 3 * x;
  __global int* a = pimgOut + y * lPitchOut + 3 * x;
  // The whole part of the vector moves the window. A vector beyond the frame is clamped to it
  // pixel by pixel, so limiting it first changes nothing and keeps the window's corner in range.
  float fu = floor(clamp(u.x, (float)-lWidthSrc, (float)lWidthSrc));
  float fv = floor(clamp(u.y, (float)-lHeightSrc, (float)lHeightSrc));
  int ix = x + (int)fu, iy = y + (int)fv;
  if (step == 2 && w > 0 && x + 1 < lWidthDst && y + 1 < lHeightDst && ix >= 1 &&
      ix + 3 < lWidthSrc && iy >= 1 && iy + 3 < lHeightSrc) {
    FuseBlock(pimgSrcY, lPitchSrcY, pimgSrcUV, lPitchSrcUV, ix, iy, u.x - fu, u.y - fv, w, ref,
              lPitchSrcYUV0, a, lPitchOut);
    return;
  }
  // Near the border, or with nothing to warp, each pixel on its own.
  for (int j = 0; j < step && y + j < lHeightDst; ++j)
    for (int i = 0; i < step && x + i < lWidthDst; ++i)
      FusePixel(pimgSrcY, lPitchSrcY, pimgSrcUV, lPitchSrcUV, lWidthSrc, lHeightSrc, x + i, y + j,
                u, w, ref + j * lPitchSrcYUV0 + 3 * i, a + j * lPitchOut + 3 * i);
}

// The mean of the fused frames back to blue, green, red, clamped to the white level.
__kernel void Knl_Normalize(__global const int* pimgOut, int lPitchOut, __global ushort* output,
                            int lPitchOutput, int rawsat, int norm) {
  int x = get_global_id(0), y = get_global_id(1);
  float inv = 1.0f / (float)norm;
  float3 yuv = convert_float3(vload3(0, pimgOut + y * lPitchOut + 3 * x)) * inv;
  float3 bgr = (float3)(yuv.x + yuv.y, yuv.x, yuv.x + yuv.z);
  ushort3 v = convert_ushort3(clamp(convert_int3(rint(bgr)), 0, rawsat));
  vstore3(v, 0, output + y * lPitchOutput + 3 * x);
}

#endif  // ZETTAR_MAIN

#ifdef VARIANT
// ---- Pattern variants -----------------------------------------------------------------------
// Blue and red at the remaining sites, one 2 x 2 block from (wstart, hstart) per work item.

__kernel void ZETTAR_CAT(Knl_PPG_InterB, VARIANT)(__global short* pSrcB, __global const short* pSrcG,
                                                  __global const short* pSrcR, int src_width,
                                                  int src_pitch, int hstart, int wstart,
                                                  uint pat) {
  ColourAtBlock(pSrcB, pSrcG, src_pitch, VARIANT_PAT, wstart + 2 * get_global_id(0),
                hstart + 2 * get_global_id(1), wstart, hstart, 0, -32768.0f, 32767.0f, true);
}

__kernel void ZETTAR_CAT(Knl_PPG_InterR, VARIANT)(__global const short* pSrcB,
                                                  __global const short* pSrcG, __global short* pSrcR,
                                                  int src_width, int src_pitch, int hstart,
                                                  int wstart, uint pat) {
  ColourAtBlock(pSrcR, pSrcG, src_pitch, VARIANT_PAT, wstart + 2 * get_global_id(0),
                hstart + 2 * get_global_id(1), wstart, hstart, 2, -32768.0f, 32767.0f, true);
}

// One direction's blue and red, clamped to [lo, hi].
__kernel void ZETTAR_CAT(Knl_AHD_InterR, VARIANT)(__global const short* pSrcB,
                                                  __global const short* pSrcG, __global short* pSrcR,
                                                  int src_width, int src_height, int src_pitch,
                                                  int slice_pitch, int hstart, int wstart,
                                                  uint pat, float lo, float hi) {
  ColourAtBlock(pSrcR, pSrcG, src_pitch, VARIANT_PAT, wstart + 2 * get_global_id(0),
                hstart + 2 * get_global_id(1), wstart, hstart, 2, lo, hi, false);
}

__kernel void ZETTAR_CAT(Knl_AHD_InterB, VARIANT)(__global short* pSrcB, __global const short* pSrcG,
                                                  __global const short* pSrcR, int src_width,
                                                  int src_height, int src_pitch, int slice_pitch,
                                                  int hstart, int wstart, uint pat, float lo,
                                                  float hi) {
  ColourAtBlock(pSrcB, pSrcG, src_pitch, VARIANT_PAT, wstart + 2 * get_global_id(0),
                hstart + 2 * get_global_id(1), wstart, hstart, 0, lo, hi, false);
}
#endif  // VARIANT

#ifdef ZETTAR_RESIZE_AREA
// Area resizing by tables: each destination pixel is the sum, over the source rows and columns
// that its area covers, of the samples weighted by the covered fraction. The tables hold the x
// part first; the y part starts at entry dst_cols + 1 of `ofs_tab` and at entry 2 src_cols of
// the other two. Steps count elements; the images are of the build's T, summed in WTV.
__kernel void Knl_ResizeAREA(__global const T* src, int src_step, int src_offset,
                             int src_rows, int src_cols, __global T* dst, int dst_step,
                             int dst_offset, int dst_rows, int dst_cols, float ifx, float ify,
                             __global const int* ofs_tab, __global const int* map_tab,
                             __global const float* alpha_tab) {
  int dx = get_global_id(0), dy = get_global_id(1);
  if (src_cols == 2 * dst_cols && src_rows == 2 * dst_rows) {
    // Halving: the tables give every pixel its own 2 x 2 block, each sample at a quarter, and
    // that sum is exact in any order; without the tables' loops a CPU device runs it several
    // times as fast.
    __global const T* top = src + src_offset + 2 * dy * src_step + 2 * dx;
    WTV sum = (convertToWTV(top[0]) + convertToWTV(top[1])) +
              (convertToWTV(top[src_step]) + convertToWTV(top[src_step + 1]));
    dst[dst_offset + dy * dst_step + dx] = convertToT(0.25f * sum);
    return;
  }
  __global const int* y_ofs = ofs_tab + dst_cols + 1;
  __global const int* y_map = map_tab + 2 * src_cols;
  __global const float* y_alpha = alpha_tab + 2 * src_cols;
  float sum = 0;
  for (int yk = y_ofs[dy]; yk < y_ofs[dy + 1]; ++yk) {
    __global const T* row = src + src_offset + y_map[yk] * src_step;
    WTV line = 0;
    for (int xk = ofs_tab[dx]; xk < ofs_tab[dx + 1]; ++xk)
      line += alpha_tab[xk] * convertToWTV(row[map_tab[xk]]);
    sum += y_alpha[yk] * line;
  }
  dst[dst_offset + dy * dst_step + dx] = convertToT(sum);
}

#endif  // ZETTAR_RESIZE_AREA

#ifdef ZETTAR_RESIZE_LN
// Bilinear resize of a two-channel float image with every vector multiplied by `scale`. Steps
// are in bytes; columns count vectors; ifx and ify are the source's size over the destination's.
__kernel void Knl_ResizeLN(__global const uchar* srcptr, int src_step, int src_offset,
                           int src_rows, int src_cols, __global uchar* dstptr, int dst_step,
                           int dst_offset, int dst_rows, int dst_cols, float ifx, float ify,
                           float scale) {
  int x = get_global_id(0), y = get_global_id(1);
  float sx = clamp((x + 0.5f) * ifx - 0.5f, 0.0f, (float)(src_cols - 1));
  float sy = clamp((y + 0.5f) * ify - 0.5f, 0.0f, (float)(src_rows - 1));
  int x0 = (int)sx, y0 = (int)sy;
  int x1 = min(x0 + 1, src_cols - 1), y1 = min(y0 + 1, src_rows - 1);
  float fx = sx - x0, fy = sy - y0;
  __global const float2* top = (__global const float2*)(srcptr + src_offset + y0 * src_step);
  __global const float2* bottom = (__global const float2*)(srcptr + src_offset + y1 * src_step);
  float2 v = mix(mix(top[x0], top[x1], fx), mix(bottom[x0], bottom[x1], fx), fy);
  ((__global float2*)(dstptr + dst_offset + y * dst_step))[x] = scale * v;
}

#endif  // ZETTAR_RESIZE_LN
