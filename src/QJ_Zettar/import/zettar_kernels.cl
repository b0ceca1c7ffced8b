// Kernels of the burst merge. Every kernel is launched over exactly its output size, so none
// reads its bounds from the range. Bayer colours come from the pattern word `pat`: two bits per
// site of an 8 x 2 block, 0 blue, 1 green, 2 red.

inline int SiteColour(uint pat, int x, int y) {
  return (int)((pat >> ((((y << 1) & 14) + (x & 1)) << 1)) & 3u);
}

// Mirrors about the first and last sample, which keeps the Bayer parity of the index.
inline int Mirror(int i, int n) {
  i = i < 0 ? -i : i;
  return i >= n ? 2 * (n - 1) - i : i;
}

inline float RawAt(__global const ushort* raw, int w, int h, int x, int y) {
  return (float)raw[Mirror(y, h) * w + Mirror(x, w)];
}

inline float PlaneAt(__global const short* p, int w, int h, int x, int y) {
  return p[Mirror(y, h) * w + Mirror(x, w)];
}

// The colour difference to green at a site: the sample minus the green found there.
inline float DiffAt(__global const ushort* raw, __global const short* green, int w, int h, int x,
                    int y) {
  return RawAt(raw, w, h, x, y) - PlaneAt(green, w, h, x, y);
}

inline float ClampedAt(__global const float* p, int w, int h, int x, int y) {
  return p[clamp(y, 0, h - 1) * w + clamp(x, 0, w - 1)];
}

// Bilinear sample with the position clamped to the image.
inline float Bilinear(__global const float* p, int w, int h, float x, float y) {
  x = clamp(x, 0.0f, (float)(w - 1));
  y = clamp(y, 0.0f, (float)(h - 1));
  int x0 = min((int)x, w - 2 < 0 ? 0 : w - 2), y0 = min((int)y, h - 2 < 0 ? 0 : h - 2);
  float fx = x - x0, fy = y - y0;
  int x1 = min(x0 + 1, w - 1), y1 = min(y0 + 1, h - 1);
  float a = p[y0 * w + x0], b = p[y0 * w + x1], c = p[y1 * w + x0], d = p[y1 * w + x1];
  return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
}

// ---- Lens shading and luminance -------------------------------------------------------------

// Per 2 x 2 block, the four gains interpolated bilinearly from the interleaved table.
__kernel void Knl_lenshade(__global const float* table, int table_w, int table_h,
                           __global float4* gains, int cols, float xmul, float ymul) {
  int x = get_global_id(0), y = get_global_id(1);
  float tx = min(x * xmul, (float)(table_w - 1)), ty = min(y * ymul, (float)(table_h - 1));
  int x0 = min((int)tx, max(table_w - 2, 0)), y0 = min((int)ty, max(table_h - 2, 0));
  int x1 = min(x0 + 1, table_w - 1), y1 = min(y0 + 1, table_h - 1);
  float fx = tx - x0, fy = ty - y0;
  __global const float4* t = (__global const float4*)table;
  float4 a = t[y0 * table_w + x0], b = t[y0 * table_w + x1];
  float4 c = t[y1 * table_w + x0], d = t[y1 * table_w + x1];
  float4 top = a + (b - a) * fx, bottom = c + (d - c) * fx;
  gains[y * cols + x] = top + (bottom - top) * fy;
}

// One luminance value per 2 x 2 block from the converted planes (Y and the colour differences
// U, V), so that it does not depend on where the Bayer grid falls: the block's mean of
// (B + 2 G + R) / 4 after the colour gains, scaled so that a corrected 16383 gives 2047.
__kernel void Knl_Luminary(__global const short* green, __global const short2* plane_uv, int w,
                           __global const float4* gains, int use_gains, __global float* lum,
                           int cols, float4 colour_gains, float dmul, float dark) {
  int x = get_global_id(0), y = get_global_id(1);
  int k = (2 * y) * w + 2 * x;
  float2 sum = (float2)(0, 0);
  for (int j = 0; j < 2; ++j) {
    int p = k + j * w;
    float2 g = convert_float2(vload2(0, green + p));
    float4 uv = convert_float4(vload4(0, (__global const short*)plane_uv + 2 * p));
    sum += colour_gains.x * fmax(g + uv.even - dark, 0.0f) +
           2 * colour_gains.y * fmax(g - dark, 0.0f) + colour_gains.z * fmax(g + uv.odd - dark, 0.0f);
  }
  float gain = 1.0f;
  if (use_gains) {
    float4 g = gains[y * cols + x];
    gain = 0.25f * (g.x + g.y + g.z + g.w);
  }
  lum[y * cols + x] = (sum.x + sum.y) * (1.0f / 16.0f) * gain * dmul;
}

// The reversible pair: Y = G, U = B - G, V = R - G, each rounded once from the demosaic. Y is
// the green plane itself. The reference keeps its own interleaved copy for the fusion.
inline void StoreYuv(float blue, int g, float red, int k, __global short2* plane_uv,
                     __global short* ref_yuv, int ref_flag) {
  int b = (int)rint(blue), r = (int)rint(red);
  short2 uv = convert_short2_sat((int2)(b - g, r - g));
  plane_uv[k] = uv;
  if (ref_flag) vstore3((short3)(convert_short_sat(g), uv.x, uv.y), k, ref_yuv);
}

// ---- Demosaic: patterned pixel grouping -----------------------------------------------------

// Green at every site: kept at green sites, else along the calmer of the four directions, with
// the colour's own second difference as correction.
__kernel void Knl_PPG_InterG(__global const ushort* raw, int w, int h, uint pat,
                             __global short* green) {
  int x = get_global_id(0), y = get_global_id(1);
  float c = RawAt(raw, w, h, x, y);
  if (SiteColour(pat, x, y) == 1) {
    green[y * w + x] = (short)c;
    return;
  }
  float gn = RawAt(raw, w, h, x, y - 1), gs = RawAt(raw, w, h, x, y + 1);
  float gw = RawAt(raw, w, h, x - 1, y), ge = RawAt(raw, w, h, x + 1, y);
  float cn = RawAt(raw, w, h, x, y - 2), cs = RawAt(raw, w, h, x, y + 2);
  float cw = RawAt(raw, w, h, x - 2, y), ce = RawAt(raw, w, h, x + 2, y);
  float gnn = RawAt(raw, w, h, x, y - 3), gss = RawAt(raw, w, h, x, y + 3);
  float gww = RawAt(raw, w, h, x - 3, y), gee = RawAt(raw, w, h, x + 3, y);
  float d[4] = {2 * fabs(c - cn) + fabs(gnn - gs), 2 * fabs(c - cs) + fabs(gss - gn),
                2 * fabs(c - cw) + fabs(gww - ge), 2 * fabs(c - ce) + fabs(gee - gw)};
  float v[4] = {(3 * gn + gs + c - cn) * 0.25f, (3 * gs + gn + c - cs) * 0.25f,
                (3 * gw + ge + c - cw) * 0.25f, (3 * ge + gw + c - ce) * 0.25f};
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (d[i] < d[best]) best = i;
  green[y * w + x] = convert_short_sat_rte(v[best]);
}

// Blue and red at a green site, by the colour differences to green of its two neighbours along
// the row and along the column.
inline float2 BlueRedAtGreen(__global const ushort* raw, __global const short* green, int w, int h,
                             uint pat, int x, int y, float g) {
  float hx = 0.5f * (DiffAt(raw, green, w, h, x - 1, y) + DiffAt(raw, green, w, h, x + 1, y));
  float vy = 0.5f * (DiffAt(raw, green, w, h, x, y - 1) + DiffAt(raw, green, w, h, x, y + 1));
  bool row_is_blue = SiteColour(pat, x + 1, y) == 0;
  return (float2)(g + (row_is_blue ? hx : vy), g + (row_is_blue ? vy : hx));
}

// Blue and red at every site by colour differences to green: from the two neighbours of the
// row or column at green sites, from the calmer diagonal at red and blue sites. The result goes
// straight into the colour differences of the conversion.
__kernel void Knl_PPG_InterBR(__global const ushort* raw, __global const short* green, int w, int h,
                              uint pat, __global short2* plane_uv, __global short* ref_yuv,
                              int ref_flag) {
  int x = get_global_id(0), y = get_global_id(1);
  int colour = SiteColour(pat, x, y);
  float g = green[y * w + x];
  float b, r;
  if (colour == 1) {
    float2 br = BlueRedAtGreen(raw, green, w, h, pat, x, y, g);
    b = br.x;
    r = br.y;
  } else {
    float own = RawAt(raw, w, h, x, y);
    float ne = DiffAt(raw, green, w, h, x + 1, y - 1);
    float sw = DiffAt(raw, green, w, h, x - 1, y + 1);
    float nw = DiffAt(raw, green, w, h, x - 1, y - 1);
    float se = DiffAt(raw, green, w, h, x + 1, y + 1);
    float d1 = fabs(ne - sw) + fabs(2 * g - PlaneAt(green, w, h, x + 1, y - 1) -
                                    PlaneAt(green, w, h, x - 1, y + 1));
    float d2 = fabs(nw - se) + fabs(2 * g - PlaneAt(green, w, h, x - 1, y - 1) -
                                    PlaneAt(green, w, h, x + 1, y + 1));
    float other = g + (d1 < d2   ? 0.5f * (ne + sw)
                       : d2 < d1 ? 0.5f * (nw + se)
                                 : 0.25f * (ne + sw + nw + se));
    b = colour == 0 ? own : other;
    r = colour == 2 ? own : other;
  }
  StoreYuv(b, (int)g, r, y * w + x, plane_uv, ref_yuv, ref_flag);
}

// ---- Demosaic: adaptive homogeneity-directed ------------------------------------------------
// Direction 0 interpolates along rows, direction 1 along columns. Each direction has its own
// blue, green and red planes; the samples go into both, the margin of 2 pixels that the
// directional steps leave gets a plain bilinear fill, and the more homogeneous direction is
// chosen pixel by pixel into the planes of direction 0.

// The mean of the samples of colour `c` in the 3 x 3 neighbourhood, edges mirrored.
inline float BilinearColour(__global const ushort* raw, int w, int h, uint pat, int x, int y,
                            int c) {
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

inline void MergeSite(__global const ushort* src, __global short* b0, __global short* g0,
                      __global short* r0, __global short* b1, __global short* g1,
                      __global short* r1, int w, int h, int pitch, uint pat, int x, int y) {
  int k = y * pitch + x;
  if (x >= 2 && x < w - 2 && y >= 2 && y < h - 2) {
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
              x + i, y);
  // An odd width leaves one column to the last item.
  if (x + 2 == width - 1)
    MergeSite(pSrc, pBval0, pGval0, pRval0, pBval1, pGval1, pRval1, width, height, row_pitch, pat,
              width - 1, y);
}

// Green of one direction at a red or blue site: the mean of the two green neighbours corrected
// by the site's own second difference, limited to the neighbours' range.
inline short DirectionalGreen(float c, float c_prev, float c_next, float g_prev, float g_next) {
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

// One colour (`c`, blue or red) of one direction for the 2 x 2 block at (x, y): at its two
// green sites from the two neighbours of the row or column that carries it, at the other
// colour's site from the four diagonal neighbours, each by its difference to green.
inline void DirectionalColour(__global short* plane, __global const short* green, int pitch,
                              uint pat, int x, int y, int c, float lo, float hi) {
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) {
      int sx = x + i, sy = y + j, k = sy * pitch + sx;
      int site = SiteColour(pat, sx, sy);
      if (site == c) continue;
      float d;
      if (site == 1) {
        int step = SiteColour(pat, sx + 1, sy) == c ? 1 : pitch;
        d = 0.5f * ((float)plane[k - step] - green[k - step] + plane[k + step] - green[k + step]);
      } else {
        d = 0.25f * ((float)plane[k - pitch - 1] - green[k - pitch - 1] + plane[k - pitch + 1] -
                     green[k - pitch + 1] + plane[k + pitch - 1] - green[k + pitch - 1] +
                     plane[k + pitch + 1] - green[k + pitch + 1]);
      }
      plane[k] = convert_short_sat_rte(clamp(green[k] + d, lo, hi));
    }
}

__kernel void Knl_AHD_InterR(__global const short* pSrcB, __global const short* pSrcG,
                             __global short* pSrcR, int src_width, int src_height, int src_pitch,
                             int slice_pitch, int hstart, int wstart, uint pat, float lo,
                             float hi) {
  int x = wstart + 2 * get_global_id(0), y = hstart + 2 * get_global_id(1);
  DirectionalColour(pSrcR, pSrcG, src_pitch, pat, x, y, 2, lo, hi);
}

__kernel void Knl_AHD_InterB(__global short* pSrcB, __global const short* pSrcG,
                             __global const short* pSrcR, int src_width, int src_height,
                             int src_pitch, int slice_pitch, int hstart, int wstart, uint pat,
                             float lo, float hi) {
  int x = wstart + 2 * get_global_id(0), y = hstart + 2 * get_global_id(1);
  DirectionalColour(pSrcB, pSrcG, src_pitch, pat, x, y, 0, lo, hi);
}

inline float LabCurve(float t) {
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

// Per pixel and direction, how many of the four neighbours lie within both tolerances: of
// lightness and of chroma, each the smaller of the two directions' largest difference along
// their own direction. The colour images share the maps' row pitch in pixels. Items at the edge
// also fill the 1-pixel margin with their own counts.
inline uchar2 Homogeneity(__global const short4* o0, __global const short4* o1, int pitch, int x,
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
  int x1 = get_global_id(0) == get_global_size(0) - 1 ? dst_width : x0 + 4;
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

// ---- Colour conversion ----------------------------------------------------------------------

// The reversible pair: Y = G, U = B - G, V = R - G. Two pixels of one row per work item.
__kernel void Knl_BGR2YUV(__global const short* pSrcB, __global const short* pSrcG,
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

// ---- Gray image and pyramid -----------------------------------------------------------------

// The transfer curve of BT.709 on the luminance scale of 2047, to 0..255 in float: sub-pixel
// matching keeps its fractions.
__kernel void Knl_CalGrayImg(__global const float* lum, __global float* gray, float ddiv, float a0,
                             float b0, float c0, float d0, float g0) {
  int k = get_global_id(1) * get_global_size(0) + get_global_id(0);
  float l = clamp(lum[k] * ddiv, 0.0f, 1.0f);
  float v = l < d0 ? c0 * l : a0 * native_exp2(g0 * native_log2(l)) + b0;
  gray[k] = 255.0f * v;
}

// Halves an image by the mean of each 2 x 2 block.
__kernel void Knl_ResizeAREA(__global const float* src, int src_w, __global float* dst) {
  int x = get_global_id(0), y = get_global_id(1), dst_w = get_global_size(0);
  __global const float* s = src + 2 * y * src_w + 2 * x;
  dst[y * dst_w + x] = 0.25f * (s[0] + s[1] + s[src_w] + s[src_w + 1]);
}

// Sobel derivatives over 8, with edge samples repeated.
__kernel void Knl_spatialGradient(__global const float* src, int w, int h, __global float* dx,
                                  __global float* dy) {
  int x = get_global_id(0), y = get_global_id(1);
  float a = ClampedAt(src, w, h, x - 1, y - 1), b = ClampedAt(src, w, h, x, y - 1);
  float c = ClampedAt(src, w, h, x + 1, y - 1), d = ClampedAt(src, w, h, x - 1, y);
  float f = ClampedAt(src, w, h, x + 1, y), g = ClampedAt(src, w, h, x - 1, y + 1);
  float i = ClampedAt(src, w, h, x, y + 1), j = ClampedAt(src, w, h, x + 1, y + 1);
  dx[y * w + x] = ((c - a) + 2 * (f - d) + (j - g)) * 0.125f;
  dy[y * w + x] = ((g - a) + 2 * (i - b) + (j - c)) * 0.125f;
}

// ---- Dense inverse search -------------------------------------------------------------------

// Mean-normalised sum of squared differences of the patch at (px, py) of I0 and I1 displaced by u.
inline float PatchCost(__global const float* i0, __global const float* i1, int w, int h, int px,
                       int py, int ps, float2 u) {
  float sum = 0, sum2 = 0;
  for (int j = 0; j < ps; ++j)
    for (int i = 0; i < ps; ++i) {
      float d = Bilinear(i1, w, h, px + i + u.x, py + j + u.y) - i0[(py + j) * w + px + i];
      sum += d;
      sum2 += d * d;
    }
  float n = (float)(ps * ps);
  return sum2 - sum * sum / n;
}

// One vector per patch: the best of the dense flow at the patch centre and, where `radius` is
// set, the whole-pixel displacements around it; then inverse-compositional Gauss-Newton steps
// on the mean-normalised difference, with the reference's gradients.
__kernel void Knl_patch_inverse_search(__global const float2* flow_in, __global const float* i0,
                                       __global const float* i0x, __global const float* i0y,
                                       __global const float* i1, int w, int h, int ws, int ps,
                                       int stride, int iterations, int radius,
                                       __global float2* sparse) {
  int pxi = get_global_id(0), pyi = get_global_id(1);
  int px = min(pxi * stride, w - ps), py = min(pyi * stride, h - ps);
  int cx = px + ps / 2, cy = py + ps / 2;
  float2 u = flow_in[cy * w + cx];
  float best = PatchCost(i0, i1, w, h, px, py, ps, u);
  float2 start = u;
  for (int j = -radius; j <= radius; ++j)
    for (int i = -radius; i <= radius; ++i) {
      if (i == 0 && j == 0) continue;
      float2 c = start + (float2)(i, j);
      float cost = PatchCost(i0, i1, w, h, px, py, ps, c);
      if (cost < best) best = cost, u = c;
    }
  float sxx = 0, syy = 0, sxy = 0, sx = 0, sy = 0;
  for (int j = 0; j < ps; ++j)
    for (int i = 0; i < ps; ++i) {
      int k = (py + j) * w + px + i;
      float gx = i0x[k], gy = i0y[k];
      sxx += gx * gx, syy += gy * gy, sxy += gx * gy, sx += gx, sy += gy;
    }
  float n = (float)(ps * ps);
  // The Hessian of the mean-normalised cost.
  sxx -= sx * sx / n, syy -= sy * sy / n, sxy -= sx * sy / n;
  float det = sxx * syy - sxy * sxy;
  if (det > 1e-4f) {
    for (int it = 0; it < iterations; ++it) {
      float bx = 0, by = 0, dsum = 0;
      for (int j = 0; j < ps; ++j)
        for (int i = 0; i < ps; ++i) {
          int k = (py + j) * w + px + i;
          float d = Bilinear(i1, w, h, px + i + u.x, py + j + u.y) - i0[k];
          bx += i0x[k] * d, by += i0y[k] * d, dsum += d;
        }
      bx -= sx * dsum / n, by -= sy * dsum / n;
      float2 step = (float2)((syy * bx - sxy * by) / det, (sxx * by - sxy * bx) / det);
      u -= step;
      if (fabs(step.x) + fabs(step.y) < 0.005f) break;
    }
  }
  sparse[pyi * ws + pxi] = u;
}

// Per pixel, the patches that cover it, each weighted by how well it matches there: by the
// inverse square of the difference it leaves, so that at the edge of a moving object the
// patches of the side the pixel belongs to decide.
__kernel void Knl_densification(__global const float2* sparse, __global const float* i0,
                                __global const float* i1, int w, int h, int ws, int hs, int ps,
                                int stride, __global float2* flow) {
  int x = get_global_id(0), y = get_global_id(1);
  int x_lo = max(0, (x - ps + stride) / stride), y_lo = max(0, (y - ps + stride) / stride);
  float2 sum = (float2)(0, 0);
  float wsum = 0;
  float v0 = i0[y * w + x];
  for (int j = y_lo; j < hs; ++j) {
    int py = min(j * stride, h - ps);
    if (py > y) break;
    if (y >= py + ps) continue;
    for (int i = x_lo; i < ws; ++i) {
      int px = min(i * stride, w - ps);
      if (px > x) break;
      if (x >= px + ps) continue;
      float2 u = sparse[j * ws + i];
      float d = Bilinear(i1, w, h, x + u.x, y + u.y) - v0;
      float weight = 1.0f / max(1.0f, d * d);
      sum += weight * u;
      wsum += weight;
    }
  }
  flow[y * w + x] = wsum > 0 ? sum / wsum : (float2)(0, 0);
}

// Bilinear resize of a flow field with every vector multiplied by `scale`.
__kernel void Knl_ResizeLN(__global const float2* src, int src_w, int src_h, __global float2* dst,
                           float scale) {
  int x = get_global_id(0), y = get_global_id(1), dst_w = get_global_size(0);
  int dst_h = get_global_size(1);
  float sx = clamp((x + 0.5f) * src_w / dst_w - 0.5f, 0.0f, (float)(src_w - 1));
  float sy = clamp((y + 0.5f) * src_h / dst_h - 0.5f, 0.0f, (float)(src_h - 1));
  int x0 = (int)sx, y0 = (int)sy;
  int x1 = min(x0 + 1, src_w - 1), y1 = min(y0 + 1, src_h - 1);
  float fx = sx - x0, fy = sy - y0;
  float2 top = mix(src[y0 * src_w + x0], src[y0 * src_w + x1], fx);
  float2 bottom = mix(src[y1 * src_w + x0], src[y1 * src_w + x1], fx);
  dst[y * dst_w + x] = scale * mix(top, bottom, fy);
}

// A box of 2 r + 1 squared over the flow.
__kernel void Knl_BoxC2(__global const float2* src, int w, int h, int r, __global float2* dst) {
  int x = get_global_id(0), y = get_global_id(1);
  float2 s = (float2)(0, 0);
  for (int j = -r; j <= r; ++j)
    for (int i = -r; i <= r; ++i) s += src[clamp(y + j, 0, h - 1) * w + clamp(x + i, 0, w - 1)];
  dst[y * w + x] = s / (float)((2 * r + 1) * (2 * r + 1));
}

// ---- Noise map, weights, fusion -------------------------------------------------------------

// 7 x 7 box mean of a plane, edges repeated.
inline float BoxMean7(__global const float* p, int w, int h, int x, int y) {
  float s = 0;
  for (int j = -3; j <= 3; ++j)
    for (int i = -3; i <= 3; ++i) s += p[clamp(y + j, 0, h - 1) * w + clamp(x + i, 0, w - 1)];
  return s * (1.0f / 49.0f);
}

// The noise variance of one luminance value at the local mean level.
__kernel void Knl_Box0_7x7(__global const float* lum_ref, int w, int h, __global float* noise,
                           float lum_a, float lum_b) {
  int x = get_global_id(0), y = get_global_id(1);
  noise[y * w + x] = lum_a * max(BoxMean7(lum_ref, w, h, x, y), 0.0f) + lum_b;
}

// The frame's luminance, warped by the flow, less the reference's.
__kernel void Knl_warp_diff(__global const float* lum_cur, __global const float2* flow, int w,
                            int h, __global const float* lum_ref, __global float* diff) {
  int x = get_global_id(0), y = get_global_id(1);
  float2 u = flow[y * w + x];
  diff[y * w + x] = Bilinear(lum_cur, w, h, x + u.x, y + u.y) - lum_ref[y * w + x];
}

// First pass of the 7 x 7 statistics of the difference: the sums of it and of its square over
// the seven samples of the row around each pixel, edges repeated.
__kernel void Knl_Box_7x7_step1(__global const float* diff, int w, __global float2* sums) {
  int x = get_global_id(0), y = get_global_id(1);
  __global const float* row = diff + y * w;
  float2 s = (float2)(0, 0);
  for (int i = -3; i <= 3; ++i) {
    float d = row[clamp(x + i, 0, w - 1)];
    s += (float2)(d, d * d);
  }
  sums[y * w + x] = s;
}

// The weight of a half-size pixel, from the two 7 x 7 statistics completed over the column: the
// mean of the difference, which sees a moving object, and its mean square, which also sees
// texture that the flow did not line up. Full while both stay within `tolerance` standard
// deviations of what noise alone gives, falling linearly to 0 at `fall` times that.
__kernel void Knl_Box_7x7_step2(__global const float2* sums, __global const float* noise, int w,
                                int h, float tolerance, float fall, __global short* weights) {
  int x = get_global_id(0), y = get_global_id(1);
  float2 s = (float2)(0, 0);
  for (int j = -3; j <= 3; ++j) s += sums[clamp(y + j, 0, h - 1) * w + x];
  float m = s.x * (1.0f / 49.0f), m2 = s.y * (1.0f / 49.0f);
  // The difference of two frames has twice the variance of one.
  float var = 2.0f * noise[y * w + x];
  float t_mean = fabs(m) / (tolerance * sqrt(var / 49.0f));
  // The mean square of 49 noise differences is var with a spread of var sqrt(2 / 49).
  float t_square = max(m2 - var, 0.0f) / (tolerance * var * 0.2020305f);
  float t = max(t_mean, t_square);
  weights[y * w + x] = (short)rint(1024.0f * clamp((fall - t) / (fall - 1.0f), 0.0f, 1.0f));
}

__kernel void Knl_Fusion_1(__global const short* ref_yuv, __global int* accum) {
  int k = get_global_id(0);
  accum[k] = (int)ref_yuv[k] << 10;
}

// Catmull-Rom weights of a fraction: sharp, and exact at whole positions.
inline float4 CubicWeights(float t) {
  float t2 = t * t, t3 = t2 * t;
  return (float4)(-0.5f * t3 + t2 - 0.5f * t, 1.5f * t3 - 2.5f * t2 + 1.0f,
                  -1.5f * t3 + 2.0f * t2 + 0.5f * t, 0.5f * t3 - 0.5f * t2);
}

// One row of four samples of Y, U and V, weighted by `wx`.
inline float3 CubicRow(__global const short* plane_y, __global const short* plane_uv, int start,
                       float4 wx) {
  float4 yv = convert_float4(vload4(0, plane_y + start));
  float8 uv = convert_float8(vload8(0, plane_uv + 2 * start));
  return (float3)(dot(wx, yv), dot(wx, uv.even), dot(wx, uv.odd));
}

// Adds the frame, warped by twice the half-size flow, with its weight; the rest of 1024 goes to
// the reference, so moving or misaligned parts fall back to it.
__kernel void Knl_Fusion_25(__global const short* plane_y, __global const short2* plane_uv, int w,
                            int h, __global const float2* flow, int fw, int fh,
                            __global const short* ref_yuv, __global const short* weights,
                            __global int* accum) {
  int x = get_global_id(0), y = get_global_id(1);
  int k = y * w + x;
  int hx = min(x >> 1, fw - 1), hy = min(y >> 1, fh - 1);
  int weight = weights[hy * fw + hx];
  int3 ref = convert_int3(vload3(k, ref_yuv));
  int3 out = ref << 10;
  if (weight > 0) {
    // The half-size pixel's vector, twice as long at full size: the flow is smooth enough that
    // interpolating it between half-size pixels measured no better.
    float2 u = flow[hy * fw + hx] * 2.0f;
    float sx = clamp(x + u.x, 0.0f, (float)(w - 1)), sy = clamp(y + u.y, 0.0f, (float)(h - 1));
    int ix = (int)sx, iy = (int)sy;
    float4 wx = CubicWeights(sx - ix), wy = CubicWeights(sy - iy);
    float3 acc;
    __global const short* uv = (__global const short*)plane_uv;
    if (ix >= 1 && ix + 2 < w && iy >= 1 && iy + 2 < h) {
      int start = (iy - 1) * w + ix - 1;
      acc = wy.x * CubicRow(plane_y, uv, start, wx) + wy.y * CubicRow(plane_y, uv, start + w, wx) +
            wy.z * CubicRow(plane_y, uv, start + 2 * w, wx) +
            wy.w * CubicRow(plane_y, uv, start + 3 * w, wx);
    } else {
      // Near the border every tap is clamped into the image.
      acc = (float3)(0, 0, 0);
      for (int j = 0; j < 4; ++j) {
        int row = clamp(iy - 1 + j, 0, h - 1) * w;
        float3 line = (float3)(0, 0, 0);
        for (int i = 0; i < 4; ++i) {
          int col = clamp(ix - 1 + i, 0, w - 1);
          float wi = i == 0 ? wx.x : i == 1 ? wx.y : i == 2 ? wx.z : wx.w;
          short2 c = plane_uv[row + col];
          line += wi * (float3)(plane_y[row + col], c.x, c.y);
        }
        float wj = j == 0 ? wy.x : j == 1 ? wy.y : j == 2 ? wy.z : wy.w;
        acc += wj * line;
      }
    }
    out = convert_int3_rte(acc * (float)weight) + ref * (1024 - weight);
  }
  __global int* a = accum + 3 * k;
  vstore3(vload3(0, a) + out, 0, a);
}

// The mean of the fused frames back to blue, green, red, clamped to the white level.
__kernel void Knl_Normalize(__global const int* accum, __global ushort* output, int rawsat,
                            int norm) {
  int k = get_global_id(0);
  float inv = 1.0f / (float)norm;
  float g = (float)accum[3 * k] * inv;
  float b = g + (float)accum[3 * k + 1] * inv, r = g + (float)accum[3 * k + 2] * inv;
  output[3 * k] = (ushort)clamp((int)rint(b), 0, rawsat);
  output[3 * k + 1] = (ushort)clamp((int)rint(g), 0, rawsat);
  output[3 * k + 2] = (ushort)clamp((int)rint(r), 0, rawsat);
}
