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

inline float PlaneAt(__global const float* p, int w, int h, int x, int y) {
  return p[Mirror(y, h) * w + Mirror(x, w)];
}

// The colour difference to green at a site: the sample minus the green found there.
inline float DiffAt(__global const ushort* raw, __global const float* green, int w, int h, int x,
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
__kernel void Knl_Luminary(__global const float* green, __global const short2* plane_uv, int w,
                           __global const float4* gains, int use_gains, __global float* lum,
                           int cols, float4 colour_gains, float dmul, float dark) {
  int x = get_global_id(0), y = get_global_id(1);
  int k = (2 * y) * w + 2 * x;
  float2 sum = (float2)(0, 0);
  for (int j = 0; j < 2; ++j) {
    int p = k + j * w;
    float2 g = rint(vload2(0, green + p));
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
// the green plane itself, rounded where it is read. The reference keeps its own interleaved
// copy for the fusion.
inline void StoreYuv(float blue, float green, float red, int k, __global short2* plane_uv,
                     __global short* ref_yuv, int ref_flag) {
  int g = (int)rint(green);
  int b = (int)rint(blue), r = (int)rint(red);
  short2 uv = convert_short2_sat((int2)(b - g, r - g));
  plane_uv[k] = uv;
  if (ref_flag) vstore3((short3)(convert_short_sat(g), uv.x, uv.y), k, ref_yuv);
}

// ---- Demosaic: patterned pixel grouping -----------------------------------------------------

// Green at every site: kept at green sites, else along the calmer of the four directions, with
// the colour's own second difference as correction.
__kernel void Knl_PPG_InterG(__global const ushort* raw, int w, int h, uint pat,
                             __global float* green) {
  int x = get_global_id(0), y = get_global_id(1);
  float c = RawAt(raw, w, h, x, y);
  if (SiteColour(pat, x, y) == 1) {
    green[y * w + x] = c;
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
  green[y * w + x] = v[best];
}

// Blue and red at a green site, by the colour differences to green of its two neighbours along
// the row and along the column.
inline float2 BlueRedAtGreen(__global const ushort* raw, __global const float* green, int w, int h,
                             uint pat, int x, int y, float g) {
  float hx = 0.5f * (DiffAt(raw, green, w, h, x - 1, y) + DiffAt(raw, green, w, h, x + 1, y));
  float vy = 0.5f * (DiffAt(raw, green, w, h, x, y - 1) + DiffAt(raw, green, w, h, x, y + 1));
  bool row_is_blue = SiteColour(pat, x + 1, y) == 0;
  return (float2)(g + (row_is_blue ? hx : vy), g + (row_is_blue ? vy : hx));
}

// Blue and red at every site by colour differences to green: from the two neighbours of the
// row or column at green sites, from the calmer diagonal at red and blue sites. The result goes
// straight into the colour differences of the conversion.
__kernel void Knl_PPG_InterBR(__global const ushort* raw, __global const float* green, int w, int h,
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
  StoreYuv(b, g, r, y * w + x, plane_uv, ref_yuv, ref_flag);
}

// ---- Demosaic: adaptive homogeneity-directed ------------------------------------------------

// Green along rows (dir 0) and columns (dir 1), by the colour-corrected mean of the two green
// neighbours.
__kernel void Knl_InterGG2(__global const ushort* raw, int w, int h, uint pat, float lo, float hi,
                           __global float* green_h, __global float* green_v) {
  int x = get_global_id(0), y = get_global_id(1);
  float c = RawAt(raw, w, h, x, y);
  if (SiteColour(pat, x, y) == 1) {
    green_h[y * w + x] = c;
    green_v[y * w + x] = c;
    return;
  }
  float gh = 0.5f * (RawAt(raw, w, h, x - 1, y) + RawAt(raw, w, h, x + 1, y)) +
             0.25f * (2 * c - RawAt(raw, w, h, x - 2, y) - RawAt(raw, w, h, x + 2, y));
  float gv = 0.5f * (RawAt(raw, w, h, x, y - 1) + RawAt(raw, w, h, x, y + 1)) +
             0.25f * (2 * c - RawAt(raw, w, h, x, y - 2) - RawAt(raw, w, h, x, y + 2));
  green_h[y * w + x] = clamp(gh, lo, hi);
  green_v[y * w + x] = clamp(gv, lo, hi);
}

// Blue and red of one direction by colour differences to that direction's green, with the
// result in an opponent space for the homogeneity test: x = G, y = B - G, z = R - G.
__kernel void Knl_AHD_InterBR(__global const ushort* raw, __global const float* green, int w, int h,
                              uint pat, __global float* blue, __global float* red,
                              __global float4* opponent) {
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
    float diag =
        0.25f *
        (DiffAt(raw, green, w, h, x - 1, y - 1) + DiffAt(raw, green, w, h, x + 1, y - 1) +
         DiffAt(raw, green, w, h, x - 1, y + 1) + DiffAt(raw, green, w, h, x + 1, y + 1));
    b = colour == 0 ? own : g + diag;
    r = colour == 2 ? own : g + diag;
  }
  blue[y * w + x] = b;
  red[y * w + x] = r;
  opponent[y * w + x] = (float4)(g, b - g, r - g, 0.0f);
}

// Per pixel, how many of the four neighbours of each direction lie within the smaller of the
// two directions' largest neighbour distances, summed over a 3 x 3 window; the more homogeneous
// direction gives the pixel its colours.
inline float4 OppAt(__global const float4* p, int w, int h, int x, int y) {
  return p[clamp(y, 0, h - 1) * w + clamp(x, 0, w - 1)];
}

inline int2 Homogeneity(__global const float4* o0, __global const float4* o1, int w, int h, int x,
                        int y) {
  const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
  float4 c0 = OppAt(o0, w, h, x, y), c1 = OppAt(o1, w, h, x, y);
  float l0[4], l1[4], k0[4], k1[4];
  float lmax0 = 0, lmax1 = 0, cmax0 = 0, cmax1 = 0;
  for (int i = 0; i < 4; ++i) {
    float4 n0 = OppAt(o0, w, h, x + dx[i], y + dy[i]) - c0;
    float4 n1 = OppAt(o1, w, h, x + dx[i], y + dy[i]) - c1;
    l0[i] = fabs(n0.x);
    l1[i] = fabs(n1.x);
    k0[i] = n0.y * n0.y + n0.z * n0.z;
    k1[i] = n1.y * n1.y + n1.z * n1.z;
  }
  lmax0 = max(l0[0], l0[1]);
  lmax1 = max(l1[2], l1[3]);
  cmax0 = max(k0[0], k0[1]);
  cmax1 = max(k1[2], k1[3]);
  float leps = min(lmax0, lmax1), ceps = min(cmax0, cmax1);
  int2 count = (int2)(0, 0);
  for (int i = 0; i < 4; ++i) {
    count.x += (l0[i] <= leps && k0[i] <= ceps);
    count.y += (l1[i] <= leps && k1[i] <= ceps);
  }
  return count;
}

__kernel void Knl_HomoMap(__global const float4* o0, __global const float4* o1, int w, int h,
                          __global uchar2* map) {
  int x = get_global_id(0), y = get_global_id(1);
  int2 c = Homogeneity(o0, o1, w, h, x, y);
  map[y * w + x] = (uchar2)((uchar)c.x, (uchar)c.y);
}

__kernel void Knl_HO2BGR(__global const uchar2* map, int w, int h, __global const float* b0,
                         __global const float* g0, __global const float* r0,
                         __global const float* b1, __global const float* g1,
                         __global const float* r1, __global float* blue, __global float* green,
                         __global float* red) {
  int x = get_global_id(0), y = get_global_id(1);
  int s0 = 0, s1 = 0;
  for (int j = -1; j <= 1; ++j)
    for (int i = -1; i <= 1; ++i) {
      uchar2 m = map[clamp(y + j, 0, h - 1) * w + clamp(x + i, 0, w - 1)];
      s0 += m.x;
      s1 += m.y;
    }
  int k = y * w + x;
  if (s0 > s1) {
    blue[k] = b0[k], green[k] = g0[k], red[k] = r0[k];
  } else if (s1 > s0) {
    blue[k] = b1[k], green[k] = g1[k], red[k] = r1[k];
  } else {
    blue[k] = 0.5f * (b0[k] + b1[k]);
    green[k] = 0.5f * (g0[k] + g1[k]);
    red[k] = 0.5f * (r0[k] + r1[k]);
  }
}

// ---- Colour conversion ----------------------------------------------------------------------

__kernel void Knl_BGR2YUV(__global const float* blue, __global const float* green,
                          __global const float* red, int w, __global short2* plane_uv,
                          __global short* ref_yuv, int ref_flag) {
  int x = get_global_id(0), y = get_global_id(1);
  int k = y * w + x;
  StoreYuv(blue[k], green[k], red[k], k, plane_uv, ref_yuv, ref_flag);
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
inline float3 CubicRow(__global const float* plane_y, __global const short* plane_uv, int start,
                       float4 wx) {
  float4 yv = rint(vload4(0, plane_y + start));
  float8 uv = convert_float8(vload8(0, plane_uv + 2 * start));
  return (float3)(dot(wx, yv), dot(wx, uv.even), dot(wx, uv.odd));
}

// Adds the frame, warped by twice the half-size flow, with its weight; the rest of 1024 goes to
// the reference, so moving or misaligned parts fall back to it.
__kernel void Knl_Fusion_25(__global const float* plane_y, __global const short2* plane_uv, int w,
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
          line += wi * (float3)(rint(plane_y[row + col]), c.x, c.y);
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
