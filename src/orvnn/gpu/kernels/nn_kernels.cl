// The engine's GPU kernels over buffer or image memory (IMAGE). One program per kernel name: the defines pick the
// family (CONV, POOL, ...), its shape (kernel, stride, dilation, pads) and the storage (HALF),
// and each variant v is a kernel encrypted_kernel_name_v covering V<v>W columns, V<v>H rows and
// V<v>C channels per work item. Arithmetic is float; half storage goes through vload_half and
// vstore_half. Tensors are planes of rows; planes are (batch x channels + channel).

#ifdef HALF
typedef half store_t;
#define LOAD_PLAIN(p, i) vload_half((i), (p))
#define STORE_PLAIN(v, p, i) vstore_half((v), (i), (p))
#define STORE4_PLAIN(v, p, i) vstore_half4((v), 0, (p) + (i))
#define LOAD4_PLAIN(p, i) vload_half4(0, (p) + (i))
#else
typedef float store_t;
#define LOAD_PLAIN(p, i) ((p)[(i)])
#define STORE_PLAIN(v, p, i) ((p)[(i)] = (v))
#define STORE4_PLAIN(v, p, i) vstore4((v), 0, (p) + (i))
#define LOAD4_PLAIN(p, i) vload4(0, (p) + (i))
#endif

#ifdef IMAGE
// Image memory (RGBA float or half; the image converts). Activations are image arrays: element
// (plane p, row r, column x) is component x % 4 of pixel (x / 4, r) of slice p, and kernels get
// the strides of that layout (row 4 x width, plane row x height). Constants are 2-D images, one
// image row a plane, four elements of the plane a pixel. Kernels keep their buffer arithmetic on
// element indices; the helpers below turn an index into a pixel. An item writes only whole
// pixels of its own (the columns of an item are four adjacent ones), so it may fill a pixel
// component by component.
#define ACT_IN __read_only image2d_array_t
#define ACT_OUT __read_write image2d_array_t
#define CONST_IN __read_only image2d_t
#define IMAGE_SAMPLER (CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST)

inline float Component(float4 v, uint k) { return k == 0 ? v.x : k == 1 ? v.y : k == 2 ? v.z : v.w; }

inline int4 ArrayPixel(uint width, uint height, uint i) {
  const uint row = width * 4, plane = row * height;
  return (int4)((i % row) / 4, (i % plane) / row, i / plane, 0);
}

float __attribute__((overloadable)) LoadAt(__read_only image2d_array_t im, uint i) {
  const int4 at = ArrayPixel(get_image_width(im), get_image_height(im), i);
  return Component(read_imagef(im, IMAGE_SAMPLER, at), i % 4);
}
float __attribute__((overloadable)) LoadAt(__read_write image2d_array_t im, uint i) {
  const int4 at = ArrayPixel(get_image_width(im), get_image_height(im), i);
  if (at.x >= get_image_width(im) || at.z >= get_image_array_size(im)) return 0.0f;
  return Component(read_imagef(im, at), i % 4);
}
float __attribute__((overloadable)) LoadAt(__read_only image2d_t im, uint i) {
  const uint row = get_image_width(im) * 4;
  return Component(read_imagef(im, IMAGE_SAMPLER, (int2)((i % row) / 4, i / row)), i % 4);
}

// Four elements from a multiple of 4 on: one pixel.
float4 __attribute__((overloadable)) LoadAt4(__read_only image2d_array_t im, uint i) {
  if (i % 4 == 0) return read_imagef(im, IMAGE_SAMPLER, ArrayPixel(get_image_width(im), get_image_height(im), i));
  return (float4)(LoadAt(im, i), LoadAt(im, i + 1), LoadAt(im, i + 2), LoadAt(im, i + 3));
}

void StoreAt(__read_write image2d_array_t im, uint i, float v) {
  const int4 at = ArrayPixel(get_image_width(im), get_image_height(im), i);
  if (at.x >= get_image_width(im) || at.y >= get_image_height(im) || at.z >= get_image_array_size(im))
    return;
  float4 px = read_imagef(im, at);
  const uint k = i % 4;
  px = (float4)(k == 0 ? v : px.x, k == 1 ? v : px.y, k == 2 ? v : px.z, k == 3 ? v : px.w);
  write_imagef(im, at, px);
  atomic_work_item_fence(CLK_IMAGE_MEM_FENCE, memory_order_acq_rel, memory_scope_work_item);
}

// A constant written by a kernel (re-laid weights): one image row a plane.
#define CONST_OUT __read_write image2d_t
void StoreConstAt(__read_write image2d_t im, uint i, float v) {
  const uint row = get_image_width(im) * 4;
  const int2 at = (int2)((i % row) / 4, i / row);
  if (at.y >= get_image_height(im)) return;
  float4 px = read_imagef(im, at);
  const uint k = i % 4;
  px = (float4)(k == 0 ? v : px.x, k == 1 ? v : px.y, k == 2 ? v : px.z, k == 3 ? v : px.w);
  write_imagef(im, at, px);
  atomic_work_item_fence(CLK_IMAGE_MEM_FENCE, memory_order_acq_rel, memory_scope_work_item);
}

// Four elements from i on: one pixel when i is a multiple of 4.
void StoreAt4(__read_write image2d_array_t im, uint i, float4 v) {
  const int4 at = ArrayPixel(get_image_width(im), get_image_height(im), i);
  if (i % 4 != 0) {
    StoreAt(im, i, v.x), StoreAt(im, i + 1, v.y), StoreAt(im, i + 2, v.z), StoreAt(im, i + 3, v.w);
    return;
  }
  if (at.x >= get_image_width(im) || at.y >= get_image_height(im) || at.z >= get_image_array_size(im))
    return;
  write_imagef(im, at, v);
  atomic_work_item_fence(CLK_IMAGE_MEM_FENCE, memory_order_acq_rel, memory_scope_work_item);
}

#define LOAD(p, i) LoadAt((p), (i))
#define LOAD4(p, i) LoadAt4((p), (i))
#define STORE(v, p, i) StoreAt((p), (i), (v))
#define STORE_CONST(v, p, i) StoreConstAt((p), (i), (v))
#define STORE4(v, p, i) StoreAt4((p), (i), (v))
// The columns of an item: four adjacent ones.
#define COLUMN_BASE(item) ((item) * 4)
#define COLUMN_SPAN 1
#else
#define ACT_IN __global const store_t *
#define ACT_OUT __global store_t *
#define CONST_IN __global const store_t *
#define CONST_OUT __global store_t *
#define STORE_CONST(v, p, i) STORE_PLAIN(v, p, i)
#define LOAD(p, i) LOAD_PLAIN(p, i)
#define LOAD4(p, i) LOAD4_PLAIN(p, i)
#define STORE(v, p, i) STORE_PLAIN(v, p, i)
#define STORE4(v, p, i) STORE4_PLAIN(v, p, i)
#define COLUMN_BASE(item) (item)
#define COLUMN_SPAN get_global_size(0)
#endif

typedef struct {
  uint v[8];
} Block8;
typedef struct {
  uint v[16];
} Block16;

// Fused activations: 1 the rectifier limited to the bound, 2 the leaky rectifier whose slope
// below 0 is the channel's value of the layer's per-channel vector.
inline float Activate(float x, uint kind, float bound, float slope) {
  return kind == 1 ? fmin(fmax(x, 0.0f), bound) : kind == 2 && x < 0.0f ? x * slope : x;
}
inline float4 Activate4(float4 x, uint kind, float bound, float slope) {
  return kind == 1 ? fmin(fmax(x, 0.0f), bound) : kind == 2 ? select(x, x * slope, x < 0.0f) : x;
}

// The item's tile of output plane `to` as the same pixels of input plane `from`, for the
// rearrangements that move whole planes. The strides are the input's row and plane, then the
// output's.
inline void CopyPlaneTile(ACT_IN in, ACT_OUT out, uint from, uint to, uint in_row, uint in_plane,
                          uint out_row, uint out_plane, int item, int fw, int fh) {
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      STORE(LOAD(in, from * in_plane + y * in_row + x), out, to * out_plane + y * out_row + x);
    }
  }
}

#ifdef IMAGE
// The item covers the columns of its buffer twin and writes the pixels that begin among them.
#define VARIANT_KERNEL(v, body)                                               \
  __kernel void encrypted_kernel_name_##v(KERNEL_ARGS) {                      \
    const int lo = get_global_id(0) * V##v##W, hi = lo + V##v##W;             \
    for (int px = (lo + 3) / 4; px * 4 < hi; ++px)                            \
      body(KERNEL_PASS, px, 4, V##v##H, V##v##C);                             \
  }
#else
#define VARIANT_KERNEL(v, body)                                               \
  __kernel void encrypted_kernel_name_##v(KERNEL_ARGS) {                      \
    body(KERNEL_PASS, get_global_id(0), V##v##W, V##v##H, V##v##C);           \
  }
#endif
#ifdef V0W
#define EACH_VARIANT(body) VARIANT_KERNEL(0, body)
#endif
#ifdef V1W
#undef EACH_VARIANT
#define EACH_VARIANT(body) VARIANT_KERNEL(0, body) VARIANT_KERNEL(1, body)
#endif
#ifdef V2W
#undef EACH_VARIANT
#define EACH_VARIANT(body) VARIANT_KERNEL(0, body) VARIANT_KERNEL(1, body) VARIANT_KERNEL(2, body)
#endif

#if defined(CONV)
// Convolution: KH x KW taps, strides SH, SW, dilations DH, DW. Each item keeps fh x fw outputs of
// fc output channels in registers, so every input value it loads serves fc channels. Without
// PT/PL the input is already padded; depthwise names carry their pads and read zeros outside.
// Weights are the device layout of constants: one row of KH x KW taps per input channel of the
// group, one plane per output channel.
// Block: in W, H, C, row, plane; out W, H, C, row, plane; weights row, plane; bias plane;
// third plane; groups; activation.
#define KERNEL_ARGS                                                                         \
  ACT_IN in, ACT_OUT out, CONST_IN weights, CONST_IN bias, CONST_IN third, float bound,    \
      Block16 blk
#define KERNEL_PASS in, out, weights, bias, third, bound, blk
#ifndef PT
#define PT 0
#define PL 0
#define BOUNDED 0
#else
#define BOUNDED 1
#endif

inline float ConvInput(ACT_IN in, uint plane, int y, int x, uint row, int w,
                       int h) {
  if (BOUNDED && (x < 0 || y < 0 || x >= w || y >= h)) return 0.0f;
  return LOAD(in, plane + (uint)y * row + (uint)x);
}

// Input rows that fh output rows of one tap column read.
#define MAX_ROWS (3 * SH + (KH - 1) * DH + 1)

// The words of a convolution tile's block, its first output channel o0, its batch b and the
// input rows its fh output rows read.
#define CONV_TILE_WORDS                                                       \
  const int in_w = blk.v[0], in_h = blk.v[1], in_c = blk.v[2];                \
  const uint in_row = blk.v[3], in_plane = blk.v[4];                          \
  const int out_w = blk.v[5], out_h = blk.v[6], out_c = blk.v[7];             \
  const uint out_row = blk.v[8], out_plane = blk.v[9];                        \
  const uint w_row = blk.v[10], w_plane = blk.v[11], bias_plane = blk.v[12];  \
  const int groups = max((int)blk.v[14], 1);                                  \
  const int cg = in_c / groups, og = max(out_c / groups, 1);                  \
  const int blocks = (out_c + fc - 1) / fc;                                   \
  const int o0 = (get_global_id(2) % blocks) * fc, b = get_global_id(2) / blocks; \
  const int rows = (fh - 1) * SH + (KH - 1) * DH + 1

// Four adjacent output columns an item, column stride 1 or 2, no column dilation, pads of the
// kernel's own or none: the columns travel as vectors. Each input row under the tile is read once, as the 3 SW + KW values its
// taps need, and each output channel's taps once an input channel (1 x 1 taps four input
// channels at a time), so that half storage pays for few conversions. The sums run in the order
// of the scalar tile: input channel, tap column, tap row.
#define TAPS (KH * KW)
#define ROW_SPAN (3 * SW + KW)

// acc[k][dy] += taps of channel k x the column values col[row][kx] they meet, tap column by tap
// column, in the order of the scalar tile.
#define TAP_SUMS(type)                                                                 \
  _Pragma("unroll") for (int kx = 0; kx < KW; ++kx)                                    \
  _Pragma("unroll") for (int ky = 0; ky < KH; ++ky)                                    \
  _Pragma("unroll") for (int k = 0; k < fc; ++k)                                       \
  _Pragma("unroll") for (int dy = 0; dy < fh; ++dy)                                    \
      acc[k][dy] = fma((type)(taps[k][ky * KW + kx]), col[dy * SH + ky * DH][kx], acc[k][dy])

// The ROW_SPAN values of input row y from column `first` on. At the edges of a row (`edge`)
// lane by lane: with pads of the kernel's own (BOUNDED) zeros outside the input, else the
// column held inside it, never past its memory; rows likewise.
inline void RowValues(ACT_IN in, uint plane, int y, int first, int in_w, int in_h, uint in_row,
                      bool edge, float* e) {
  if (BOUNDED && (y < 0 || y >= in_h)) {
#pragma unroll
    for (int q = 0; q < ROW_SPAN; ++q) e[q] = 0.0f;
    return;
  }
  const uint line = plane + (uint)min(y, in_h - 1) * in_row;
  if (edge) {
#pragma unroll
    for (int q = 0; q < ROW_SPAN; ++q) {
      const int x = first + q;
      e[q] = !BOUNDED ? LOAD(in, line + min(x, in_w - 1))
                      : x >= 0 && x < in_w ? LOAD(in, line + x) : 0.0f;
    }
    return;
  }
  int q = 0;
#pragma unroll
  for (; q + 4 <= ROW_SPAN; q += 4) vstore4(LOAD4(in, line + first + q), 0, e + q);
#pragma unroll
  for (; q < ROW_SPAN; ++q) e[q] = LOAD(in, line + first + q);
}

// One output channel's taps of one input channel.
inline void LoadTaps(CONST_IN weights, uint at, float* t) {
#ifdef IMAGE
  for (int q = 0; q < TAPS; ++q) t[q] = LOAD(weights, at + q);
#else
  int q = 0;
#pragma unroll
  for (; q + 4 <= TAPS; q += 4) vstore4(LOAD4(weights, at + q), 0, t + q);
#pragma unroll
  for (; q < TAPS; ++q) t[q] = LOAD(weights, at + q);
#endif
}

inline void ConvTileVec4(KERNEL_ARGS, const int item, const int fh, const int fc) {
  CONV_TILE_WORDS;
  const int x0 = item * 4, y0 = get_global_id(1) * fh;
  const int first = x0 * SW - PL;
  const bool edge = first < 0 || first + ROW_SPAN - 1 >= in_w;
  float4 acc[4][4];
  for (int k = 0; k < fc; ++k) {
    const float b0 = LOAD(bias, min(o0 + k, out_c - 1) * bias_plane);
    for (int dy = 0; dy < fh; ++dy) acc[k][dy] = (float4)(b0);
  }
  const int g = min(o0, out_c - 1) / og;
  int i = 0;
#if TAPS == 1 && !defined(IMAGE)
  // 1 x 1 taps of four input channels lie together.
  if (w_row == 1) {
    for (; i + 4 <= cg; i += 4) {
      float w4[4][4];
#pragma unroll
      for (int k = 0; k < fc; ++k)
        vstore4(LOAD4(weights, (uint)min(o0 + k, out_c - 1) * w_plane + (uint)i), 0, w4[k]);
#pragma unroll
      for (int j = 0; j < 4; ++j) {
        const uint plane = (uint)(b * in_c + g * cg + i + j) * in_plane;
        float4 col[MAX_ROWS];
#pragma unroll
        for (int r = 0; r < rows; ++r) {
          float e[ROW_SPAN];
          RowValues(in, plane, y0 * SH + r - PT, first, in_w, in_h, in_row, edge, e);
          col[r] = (float4)(e[0], e[SW], e[2 * SW], e[3 * SW]);
        }
#pragma unroll
        for (int k = 0; k < fc; ++k)
#pragma unroll
          for (int dy = 0; dy < fh; ++dy) acc[k][dy] = fma((float4)(w4[k][j]), col[dy * SH], acc[k][dy]);
      }
    }
  }
#endif
  for (; i < cg; ++i) {
    const uint plane = (uint)(b * in_c + g * cg + i) * in_plane;
    float taps[4][TAPS];
#pragma unroll
    for (int k = 0; k < fc; ++k)
      LoadTaps(weights, (uint)min(o0 + k, out_c - 1) * w_plane + (uint)i * w_row, taps[k]);
    float4 col[MAX_ROWS][KW];
#pragma unroll
    for (int r = 0; r < rows; ++r) {
      float e[ROW_SPAN];
      RowValues(in, plane, y0 * SH + r - PT, first, in_w, in_h, in_row, edge, e);
#pragma unroll
      for (int kx = 0; kx < KW; ++kx)
        col[r][kx] = (float4)(e[kx], e[kx + SW], e[kx + 2 * SW], e[kx + 3 * SW]);
    }
    TAP_SUMS(float4);
  }
  for (int k = 0; k < fc; ++k) {
    if (o0 + k >= out_c) break;
    const uint plane = (uint)(b * out_c + o0 + k) * out_plane;
    const float slope = LOAD(third, (uint)(o0 + k) * blk.v[13]);
    for (int dy = 0; dy < fh; ++dy) {
      if (y0 + dy >= out_h) break;
      const float4 v = acc[k][dy];
      const float r[4] = {v.x, v.y, v.z, v.w};
      for (int dx = 0; dx < 4 && x0 + dx < out_w; ++dx)
        STORE(Activate(r[dx], blk.v[15], bound, slope), out, plane + (uint)(y0 + dy) * out_row + (uint)(x0 + dx));
    }
  }
}

// One output column an item, no column dilation, an input read as it lies: the taps a row
// gives the column are read together, and each channel's taps once an input channel.
inline void ConvTileColumn(KERNEL_ARGS, const int item, const int fh, const int fc) {
  CONV_TILE_WORDS;
  const int x = min((int)COLUMN_BASE(item), out_w - 1), y0 = get_global_id(1) * fh;
  const int first = x * SW;
  const bool edge = first + ((KW + 3) & ~3) - 1 >= in_w;
  float acc[4][4];
  for (int k = 0; k < fc; ++k) {
    const float b0 = LOAD(bias, min(o0 + k, out_c - 1) * bias_plane);
    for (int dy = 0; dy < fh; ++dy) acc[k][dy] = b0;
  }
  const int g = min(o0, out_c - 1) / og;
  for (int i = 0; i < cg; ++i) {
    const uint plane = (uint)(b * in_c + g * cg + i) * in_plane;
    float taps[4][TAPS];
#pragma unroll
    for (int k = 0; k < fc; ++k)
      LoadTaps(weights, (uint)min(o0 + k, out_c - 1) * w_plane + (uint)i * w_row, taps[k]);
    float col[MAX_ROWS][(KW + 3) & ~3];
#pragma unroll
    for (int r = 0; r < rows; ++r) {
      const uint line = plane + (uint)min(y0 * SH + r, in_h - 1) * in_row;
#pragma unroll
      for (int q = 0; q < KW; q += 4) {
        if (edge) {
          for (int j = 0; j < 4; ++j) col[r][q + j] = LOAD(in, line + min(first + q + j, in_w - 1));
        } else {
          vstore4(LOAD4(in, line + first + q), 0, &col[r][q]);
        }
      }
    }
    TAP_SUMS(float);
  }
  if (COLUMN_BASE(item) >= out_w) return;
  for (int k = 0; k < fc; ++k) {
    if (o0 + k >= out_c) break;
    const uint plane = (uint)(b * out_c + o0 + k) * out_plane;
    const float slope = LOAD(third, (uint)(o0 + k) * blk.v[13]);
    for (int dy = 0; dy < fh; ++dy) {
      if (y0 + dy >= out_h) break;
      STORE(Activate(acc[k][dy], blk.v[15], bound, slope), out, plane + (uint)(y0 + dy) * out_row + (uint)x);
    }
  }
}

// An item's fw columns are one global width apart, so that neighbouring items read neighbouring
// columns; its fh rows are adjacent, so that the taps of one column share the rows they read.
inline void ConvTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  // Adjacent vector columns need column steps of 1 or 2 and one group per tile.
  if (fw == 4 && SW <= 2 && DW == 1 && fc <= 4 &&
      ((int)blk.v[14] <= 1 || ((int)blk.v[7] / max((int)blk.v[14], 1)) % fc == 0)) {
    ConvTileVec4(KERNEL_PASS, item, fh, fc);
    return;
  }
  if (fw == 1 && DW == 1 && !BOUNDED && fc <= 4 &&
      ((int)blk.v[14] <= 1 || ((int)blk.v[7] / max((int)blk.v[14], 1)) % fc == 0)) {
    ConvTileColumn(KERNEL_PASS, item, fh, fc);
    return;
  }
  CONV_TILE_WORDS;
  const int gx = COLUMN_BASE(item), span = COLUMN_SPAN;
  const int y0 = get_global_id(1) * fh;
  float acc[4][4][4];
  for (int k = 0; k < fc; ++k) {
    const float b0 = LOAD(bias, min(o0 + k, out_c - 1) * bias_plane);
    for (int dy = 0; dy < fh; ++dy)
      for (int dx = 0; dx < fw; ++dx) acc[k][dy][dx] = b0;
  }
  // Channels of one group share their input reads: the whole tile when fc divides the group's
  // channels, else one channel at a time.
  const bool shared = groups == 1 || og % fc == 0;
  for (int k0 = 0; k0 < fc; k0 += shared ? fc : 1) {
    const int g = min(o0 + k0, out_c - 1) / og;
    for (int i = 0; i < cg; ++i) {
      const uint plane = (uint)(b * in_c + g * cg + i) * in_plane;
      for (int kx = 0; kx < KW; ++kx) {
        float col[4][MAX_ROWS];
#pragma unroll
        for (int dx = 0; dx < fw; ++dx) {
          const int x = min(gx + dx * span, out_w - 1) * SW + kx * DW - PL;
#pragma unroll
          for (int r = 0; r < rows; ++r) {
            const int y = y0 * SH + r - PT;
            col[dx][r] = ConvInput(in, plane, BOUNDED ? y : min(y, in_h - 1), x, in_row, in_w, in_h);
          }
        }
#pragma unroll
        for (int ky = 0; ky < KH; ++ky) {
          if (shared) {
#pragma unroll
            for (int k = 0; k < fc; ++k) {
              const int o = min(o0 + k, out_c - 1);
              const float w = LOAD(weights, (uint)o * w_plane + (uint)i * w_row + ky * KW + kx);
#pragma unroll
              for (int dy = 0; dy < fh; ++dy)
#pragma unroll
                for (int dx = 0; dx < fw; ++dx)
                  acc[k][dy][dx] = fma(w, col[dx][dy * SH + ky * DH], acc[k][dy][dx]);
            }
          } else {
            const int o = min(o0 + k0, out_c - 1);
            const float w = LOAD(weights, (uint)o * w_plane + (uint)i * w_row + ky * KW + kx);
            for (int dy = 0; dy < fh; ++dy)
              for (int dx = 0; dx < fw; ++dx)
                acc[k0][dy][dx] = fma(w, col[dx][dy * SH + ky * DH], acc[k0][dy][dx]);
          }
        }
      }
    }
  }
  for (int k = 0; k < fc; ++k) {
    if (o0 + k >= out_c) break;
    const uint plane = (uint)(b * out_c + o0 + k) * out_plane;
    const float slope = LOAD(third, (uint)(o0 + k) * blk.v[13]);
    for (int dy = 0; dy < fh; ++dy) {
      if (y0 + dy >= out_h) break;
      for (int dx = 0; dx < fw; ++dx) {
        const int x = gx + dx * span;
        if (x >= out_w) break;
        STORE(Activate(acc[k][dy][dx], blk.v[15], bound, slope), out,
              plane + (uint)(y0 + dy) * out_row + (uint)x);
      }
    }
  }
}
EACH_VARIANT(ConvTile)
#endif

#if defined(DECONV)
// Deconvolution (the transposed convolution), KH x KW taps, strides SH, SW, dilations DH, DW,
// computed as a gather: raw output (y, x) sums w[o][i][ky][kx] x in[i][iy][ix] over the taps
// with y = iy SH + ky DH (x likewise). An input that arrives padded makes the whole transposed
// output larger than the raw one, which is its centre. A name with pads (_p1x1, _p1x1x1x1)
// leaves out PT leading rows and PL leading columns of the raw result; its trailing crop (at
// most one more) is what the output's size leaves out. Each item writes fh x fw outputs of one
// channel. Weights as for the convolution: a row of taps per input channel of the group, a
// plane per output channel.
// Block: in W, H, C, row, plane; raw W, H, C, row, plane; weights row, plane; bias plane;
// third plane; groups; activation.
#define KERNEL_ARGS                                                                         \
  ACT_IN in, ACT_OUT out, CONST_IN weights, CONST_IN bias, CONST_IN third, float bound,    \
      Block16 blk
#define KERNEL_PASS in, out, weights, bias, third, bound, blk
#ifndef PT
#define PT 0
#define PL 0
#endif
// The first tap of a row or column that lands on a multiple of the stride: with unit dilation
// only every stride-th tap does, so the others are not visited.
#if DH == 1
#define FIRST_TAP_Y(f) ((f) % SH)
#define TAP_STEP_Y SH
#else
#define FIRST_TAP_Y(f) 0
#define TAP_STEP_Y 1
#endif
#if DW == 1
#define FIRST_TAP_X(f) ((f) % SW)
#define TAP_STEP_X SW
#else
#define FIRST_TAP_X(f) 0
#define TAP_STEP_X 1
#endif
inline void DeconvTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const int in_w = blk.v[0], in_h = blk.v[1], in_c = blk.v[2];
  const uint in_row = blk.v[3], in_plane = blk.v[4];
  const int out_w = blk.v[5], out_h = blk.v[6], out_c = blk.v[7];
  const uint out_row = blk.v[8], out_plane = blk.v[9];
  const uint w_row = blk.v[10], w_plane = blk.v[11];
  const int groups = max((int)blk.v[14], 1);
  const int cg = in_c / groups, og = max(out_c / groups, 1);
  const int blocks = (out_c + fc - 1) / fc;
  const int o0 = (get_global_id(2) % blocks) * fc, b = get_global_id(2) / blocks;
  const int x0 = item * fw, y0 = get_global_id(1) * fh;
  const int off_x = max(((in_w - 1) * SW + (KW - 1) * DW + 1 - out_w - PL) / 2, 0) + PL;
  const int off_y = max(((in_h - 1) * SH + (KH - 1) * DH + 1 - out_h - PT) / 2, 0) + PT;
  for (int k = 0; k < fc; ++k) {
    const int o = o0 + k;
    if (o >= out_c) break;
    const int g = o / og;
    float acc[4][12];
    const float b0 = LOAD(bias, (uint)o * blk.v[12]);
    for (int dy = 0; dy < fh; ++dy)
      for (int dx = 0; dx < fw; ++dx) acc[dy][dx] = b0;
    for (int i = 0; i < cg; ++i) {
      const uint plane = (uint)(b * in_c + g * cg + i) * in_plane;
      const uint taps = (uint)o * w_plane + (uint)i * w_row;
      for (int dy = 0; dy < fh; ++dy) {
        const int fy = y0 + dy + off_y;
        for (int ky = FIRST_TAP_Y(fy); ky < KH; ky += TAP_STEP_Y) {
          const int ty = fy - ky * DH;
          if (ty < 0 || ty % SH != 0 || ty / SH >= in_h) continue;
          const uint line = plane + (uint)(ty / SH) * in_row;
          for (int dx = 0; dx < fw; ++dx) {
            const int fx = x0 + dx + off_x;
            for (int kx = FIRST_TAP_X(fx); kx < KW; kx += TAP_STEP_X) {
              const int tx = fx - kx * DW;
              if (tx < 0 || tx % SW != 0 || tx / SW >= in_w) continue;
              acc[dy][dx] = fma(LOAD(weights, taps + ky * KW + kx), LOAD(in, line + (uint)(tx / SW)),
                                acc[dy][dx]);
            }
          }
        }
      }
    }
    const uint plane = (uint)(b * out_c + o) * out_plane;
    const float slope = LOAD(third, (uint)o * blk.v[13]);
    for (int dy = 0; dy < fh && y0 + dy < out_h; ++dy)
      for (int dx = 0; dx < fw && x0 + dx < out_w; ++dx)
        STORE(Activate(acc[dy][dx], blk.v[15], bound, slope), out,
              plane + (uint)(y0 + dy) * out_row + (uint)(x0 + dx));
  }
}
EACH_VARIANT(DeconvTile)
#endif

#if defined(WINOGRAD)
// 3 x 3 convolution by Winograd's F(4 x 4, 3 x 3) in four steps (STEP): 0 turns each kernel into
// U = G g G^T, 1 each 6 x 6 input tile (tiles 4 apart) into V = B^T d B, 2 sums the products
// U V over the input channels at each of the 36 positions, 3 turns each product M into the
// 4 x 4 output tile A^T M A, adds the bias and applies the activation. Tiles are numbered
// along rows, t = ty x (tiles a row) + tx, the items of steps 1 and 3 one tile each.
// Layouts, each with its row and plane strides: U (position p, output o, input i) at
// p plane + o row + i; V (batch b, p, tile t, channel c) at (b 36 + p) plane + t row + c; M
// likewise with the output channel. Along a row lie channels, four an item, so that an item
// writes whole pixels of image memory. Channels past the count hold zeros in U and V.
// U is stored in the weights' type; V and M live in float blocks also in half networks (the
// output transform's factors would carry their half rounding into every output), and all
// arithmetic is float. The transform interpolates at 0, +-2/3, +-3/2 and infinity: its output
// transform's factors stay at 27/8 and below, where 0, +-1, +-2 reach 8.
#ifdef IMAGE
#define WIDE_IN ACT_IN
#define WIDE_OUT ACT_OUT
#define LOAD_WIDE(p, i) LOAD(p, i)
#define LOAD4_WIDE(p, i) LOAD4(p, i)
#define STORE_WIDE(v, p, i) STORE(v, p, i)
#else
#define WIDE_IN __global const float *
#define WIDE_OUT __global float *
#define LOAD_WIDE(p, i) ((p)[(i)])
#define LOAD4_WIDE(p, i) vload4(0, (p) + (i))
#define STORE_WIDE(v, p, i) ((p)[(i)] = (v))
#endif

// G = [1 0 0; -81/130 -27/65 -18/65; -81/130 27/65 -18/65; 8/65 12/65 18/65;
//      8/65 -12/65 18/65; 0 0 1].
inline void WinogradG(const float g[3], float out[6]) {
  out[0] = g[0];
  out[1] = -(81.0f * g[0] + 54.0f * g[1] + 36.0f * g[2]) / 130.0f;
  out[2] = -(81.0f * g[0] - 54.0f * g[1] + 36.0f * g[2]) / 130.0f;
  out[3] = (8.0f * g[0] + 12.0f * g[1] + 18.0f * g[2]) / 65.0f;
  out[4] = (8.0f * g[0] - 12.0f * g[1] + 18.0f * g[2]) / 65.0f;
  out[5] = g[2];
}

// B^T = [1 0 -97/36 0 1 0; 0 -3/2 -9/4 2/3 1 0; 0 3/2 -9/4 -2/3 1 0; 0 -2/3 -4/9 3/2 1 0;
//        0 2/3 -4/9 -3/2 1 0; 0 1 0 -97/36 0 1].
inline void WinogradBt(const float x[6], float y[6]) {
  const float two_thirds = 2.0f / 3.0f, four_ninths = 4.0f / 9.0f, p = 97.0f / 36.0f;
  y[0] = x[0] - p * x[2] + x[4];
  y[1] = -1.5f * x[1] - 2.25f * x[2] + two_thirds * x[3] + x[4];
  y[2] = 1.5f * x[1] - 2.25f * x[2] - two_thirds * x[3] + x[4];
  y[3] = -two_thirds * x[1] - four_ninths * x[2] + 1.5f * x[3] + x[4];
  y[4] = two_thirds * x[1] - four_ninths * x[2] - 1.5f * x[3] + x[4];
  y[5] = x[1] - p * x[3] + x[5];
}

// A^T = [1 1 1 1 1 0; 0 2/3 -2/3 3/2 -3/2 0; 0 4/9 4/9 9/4 9/4 0; 0 8/27 -8/27 27/8 -27/8 1].
inline void WinogradAt(const float x[6], float y[4]) {
  const float near_sum = x[1] + x[2], near_diff = x[1] - x[2];
  const float far_sum = x[3] + x[4], far_diff = x[3] - x[4];
  y[0] = x[0] + near_sum + far_sum;
  y[1] = (2.0f / 3.0f) * near_diff + 1.5f * far_diff;
  y[2] = (4.0f / 9.0f) * near_sum + 2.25f * far_sum;
  y[3] = (8.0f / 27.0f) * near_diff + 3.375f * far_diff + x[5];
}

#if STEP == 0
// Block: input C, weights row, weights plane, U row, U plane. Item: four input channels of one
// output channel.
__kernel void encrypted_kernel_name_0(CONST_IN weights, ACT_OUT u, Block8 blk) {
  const uint in_c = blk.v[0], o = get_global_id(1);
  for (uint k = 0; k < 4; ++k) {
    const uint i = get_global_id(0) * 4 + k;
    float g[3][3], t[6][3];
    for (int r = 0; r < 3; ++r)
      for (int s = 0; s < 3; ++s)
        g[r][s] = i < in_c ? LOAD(weights, o * blk.v[2] + i * blk.v[1] + r * 3 + s) : 0.0f;
    for (int s = 0; s < 3; ++s) {
      const float col[3] = {g[0][s], g[1][s], g[2][s]};
      float tc[6];
      WinogradG(col, tc);
      for (int r = 0; r < 6; ++r) t[r][s] = tc[r];
    }
    for (int r = 0; r < 6; ++r) {
      float row[6];
      WinogradG(t[r], row);
      for (int s = 0; s < 6; ++s) STORE(row[s], u, (uint)(r * 6 + s) * blk.v[4] + o * blk.v[3] + i);
    }
  }
}
#elif STEP == 1
// Block: input C, input row, input plane, V row, V plane. Reads stay inside the input's memory
// (the padded input covers whole tiles; outputs past the extents read clamped values).
__kernel void encrypted_kernel_name_0(ACT_IN in, WIDE_OUT v, Block8 blk) {
  const uint c_count = blk.v[0], in_row = blk.v[1], in_plane = blk.v[2];
  const uint blocks = (c_count + 3) / 4;
  const uint c0 = (get_global_id(2) % blocks) * 4, b = get_global_id(2) / blocks;
  const uint tx = get_global_id(0), ty = get_global_id(1), t = ty * get_global_size(0) + tx;
  const uint last_x = in_row - 1, last_y = in_plane / in_row - 1;
  for (uint k = 0; k < 4; ++k) {
    const uint c = c0 + k;
    float d[6][6], tmp[6][6];
    for (int r = 0; r < 6; ++r)
      for (int s = 0; s < 6; ++s)
        d[r][s] = c < c_count ? LOAD(in, (b * c_count + c) * in_plane +
                                             min(ty * 4 + r, last_y) * in_row + min(tx * 4 + s, last_x))
                              : 0.0f;
    for (int s = 0; s < 6; ++s) {
      const float col[6] = {d[0][s], d[1][s], d[2][s], d[3][s], d[4][s], d[5][s]};
      float y[6];
      WinogradBt(col, y);
      for (int r = 0; r < 6; ++r) tmp[r][s] = y[r];
    }
    for (int r = 0; r < 6; ++r) {
      float y[6];
      WinogradBt(tmp[r], y);
      for (int s = 0; s < 6; ++s) STORE_WIDE(y[s], v, (b * 36 + r * 6 + s) * blk.v[4] + t * blk.v[3] + c);
    }
  }
}
#elif STEP == 2
// Block: V row, V plane, M row, M plane, U row, U plane, input channels / 4. Item: four tiles by
// four output channels at one position.
__kernel void encrypted_kernel_name_0(WIDE_IN v, WIDE_OUT m, ACT_IN u, Block8 blk) {
  const uint p = get_global_id(2) % 36, b = get_global_id(2) / 36;
  const uint t0 = get_global_id(0) * 4, o0 = get_global_id(1) * 4;
  float4 acc[4] = {(float4)(0.0f), (float4)(0.0f), (float4)(0.0f), (float4)(0.0f)};
  const uint v_base = (b * 36 + p) * blk.v[1], u_base = p * blk.v[5];
  for (uint i = 0; i < blk.v[6] * 4; i += 4) {
    float4 w[4];
    for (int k = 0; k < 4; ++k) w[k] = LOAD4(u, u_base + (o0 + k) * blk.v[4] + i);
    for (int j = 0; j < 4; ++j) {
      const float4 x = LOAD4_WIDE(v, v_base + (t0 + j) * blk.v[0] + i);
      acc[j] += (float4)(dot(x, w[0]), dot(x, w[1]), dot(x, w[2]), dot(x, w[3]));
    }
  }
  const uint m_base = (b * 36 + p) * blk.v[3];
  for (int j = 0; j < 4; ++j) {
    const float r[4] = {acc[j].x, acc[j].y, acc[j].z, acc[j].w};
    for (int k = 0; k < 4; ++k) STORE_WIDE(r[k], m, m_base + (t0 + j) * blk.v[2] + o0 + k);
  }
}
#else
// Block: M row, M plane, output C, output row, output plane, bias plane, third plane,
// activation. Tiles cover the output's padding to 4.
__kernel void encrypted_kernel_name_0(WIDE_IN m, ACT_OUT out, CONST_IN bias, CONST_IN third,
                                      float bound, Block8 blk) {
  const uint out_c = blk.v[2], blocks = (out_c + 3) / 4;
  const uint o0 = (get_global_id(2) % blocks) * 4, b = get_global_id(2) / blocks;
  const uint tx = get_global_id(0), ty = get_global_id(1), t = ty * get_global_size(0) + tx;
  for (uint k = 0; k < 4 && o0 + k < out_c; ++k) {
    const uint o = o0 + k;
    float x[6][6], tmp[4][6];
    for (int p = 0; p < 36; ++p) x[p / 6][p % 6] = LOAD_WIDE(m, (b * 36 + p) * blk.v[1] + t * blk.v[0] + o);
    for (int s = 0; s < 6; ++s) {
      const float col[6] = {x[0][s], x[1][s], x[2][s], x[3][s], x[4][s], x[5][s]};
      float y[4];
      WinogradAt(col, y);
      for (int r = 0; r < 4; ++r) tmp[r][s] = y[r];
    }
    const float b0 = LOAD(bias, o * blk.v[5]), slope = LOAD(third, o * blk.v[6]);
    const uint plane = (b * out_c + o) * blk.v[4];
    for (int r = 0; r < 4; ++r) {
      float y[4];
      WinogradAt(tmp[r], y);
      for (int s = 0; s < 4; ++s)
        STORE(Activate(y[s] + b0, blk.v[7], bound, slope), out, plane + (ty * 4 + r) * blk.v[3] + tx * 4 + s);
    }
  }
}
#endif
#endif

#if defined(RELAYOUT)
// Convolution weights that arrive as a tensor (planes o Cg + i of kernel rows; o the output
// channel, i the input channel of the group) in the device layout of constants: a row of
// kernel H x W taps per input channel, a plane per output channel. An item writes whole groups
// of four elements of its planes (pixels of image memory): the groups first, first + n, ... of
// the n items along its axis. A 1 x 1 kernel runs four output channels an item.
// Block: weights W, H; input channels of the group; output channels; weights row, plane;
// re-laid row, plane.
__kernel void encrypted_kernel_name_0(ACT_IN src, CONST_OUT dst, Block8 blk) {
  const uint kw = blk.v[0], taps = blk.v[0] * blk.v[1], cg = blk.v[2], out_c = blk.v[3];
  const uint row = blk.v[6], plane = blk.v[7], elements = cg * row;
  const bool single = taps == 1;
  const uint first = single ? get_global_id(1) : get_global_id(0);
  const uint step = single ? get_global_size(1) : get_global_size(0);
  for (uint k = 0; k < (single ? 4u : 1u); ++k) {
    const uint o = single ? get_global_id(0) * 4 + k : get_global_id(1);
    if (o >= out_c) break;
    for (uint g = first; g * 4 < elements; g += step) {
      for (uint e = g * 4; e < g * 4 + 4 && e < elements; ++e) {
        const uint i = e / row, tap = e % row;
        const float v = tap < taps ? LOAD(src, (o * cg + i) * blk.v[5] + (tap / kw) * blk.v[4] + tap % kw)
                                   : 0.0f;
        STORE_CONST(v, dst, o * plane + e);
      }
    }
  }
}
#endif

#if defined(INNER_PRODUCT)
// out = act(bias[o] + sum w[o][c][h][x] in[b][c][h][x]), the sum over all of C, H, W (AXIS 0),
// over the channels at every (h, x) (AXIS 1), or over the width at every (c, h) (AXIS 2, the
// output's width the output channels). Weights as constants: a row of H x W values per
// channel, a plane per output channel.
// Block: in W, H, C, row, plane; out C, row, plane; weights row, plane; bias row, plane; third
// row, plane; activation.
#define IP_ARGS                                                                             \
  ACT_IN in, ACT_OUT out, CONST_IN weights, CONST_IN bias, CONST_IN third, float bound,    \
      Block16 blk
#define IP_FINISH(acc, o) \
  Activate((acc) + LOAD(bias, (o) * blk.v[11]), blk.v[14], bound, LOAD(third, (o) * blk.v[13]))
#if AXIS == 0
// A work group of L items (the local size, at most 64) for four output channels of a batch
// item: each item sums every L-th input value, then the first adds the partial sums.
__kernel void encrypted_kernel_name_0(IP_ARGS) {
  __local float part[64][4];
  const uint w = blk.v[0], plane = blk.v[0] * blk.v[1], c = blk.v[2], out_c = blk.v[5];
  const uint lid = get_local_id(0), n = get_local_size(0);
  const uint o0 = get_global_id(1) * 4, b = get_global_id(2);
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (uint i = lid; i < plane * c; i += n) {
    const uint ch = i / plane, r = i % plane;
    const float v = LOAD(in, (b * c + ch) * blk.v[4] + (r / w) * blk.v[3] + r % w);
    for (uint k = 0; k < 4; ++k)
      acc[k] = fma(LOAD(weights, min(o0 + k, out_c - 1) * blk.v[9] + ch * blk.v[8] + r), v, acc[k]);
  }
  for (uint k = 0; k < 4; ++k) part[lid][k] = acc[k];
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lid != 0) return;
  for (uint k = 0; k < 4 && o0 + k < out_c; ++k) {
    float sum = 0.0f;
    for (uint j = 0; j < n; ++j) sum += part[j][k];
    STORE(IP_FINISH(sum, o0 + k), out, (b * out_c + o0 + k) * blk.v[7]);
  }
}
#elif AXIS == 1
// Four columns an item, one output channel and row.
__kernel void encrypted_kernel_name_0(IP_ARGS) {
  const uint w = blk.v[0], c = blk.v[2], out_c = blk.v[5];
  const uint o = get_global_id(2) % out_c, b = get_global_id(2) / out_c, y = get_global_id(1);
  for (uint x = get_global_id(0) * 4; x < get_global_id(0) * 4 + 4 && x < w; ++x) {
    float acc = 0.0f;
    for (uint ch = 0; ch < c; ++ch)
      acc = fma(LOAD(weights, o * blk.v[9] + ch * blk.v[8]),
                LOAD(in, (b * c + ch) * blk.v[4] + y * blk.v[3] + x), acc);
    STORE(IP_FINISH(acc, o), out, (b * out_c + o) * blk.v[7] + y * blk.v[6] + x);
  }
}
#else
// Four output channels an item, one plane and row. The block's output C is the input's here and
// no word gives the output's width: an item fills the row's padding to 4 too, with the weights'
// planes padded to 4.
__kernel void encrypted_kernel_name_0(IP_ARGS) {
  const uint w = blk.v[0], p = get_global_id(2), y = get_global_id(1);
  for (uint o = get_global_id(0) * 4; o < get_global_id(0) * 4 + 4; ++o) {
    float acc = 0.0f;
    for (uint x = 0; x < w; ++x)
      acc = fma(LOAD(weights, o * blk.v[9] + x), LOAD(in, p * blk.v[4] + y * blk.v[3] + x), acc);
    STORE(IP_FINISH(acc, o), out, p * blk.v[7] + y * blk.v[6] + o);
  }
}
#endif
#endif

#if defined(MATMUL)
// out[p][h][n] = act(sum over k of A[p][h][k] B[p][k][n] + bias[n]) for every batch and channel
// plane p; a bias whose plane stride is 0 is absent. Four columns an item: the block has no
// output width, so an item fills the output row's padding to 4 too.
// Block: A width, A row, A plane; out D, C, row, plane; B row, plane; bias row, plane;
// activation.
__kernel void encrypted_kernel_name_0(ACT_IN a, ACT_OUT out, ACT_IN b, CONST_IN bias, float bound,
                                      Block16 blk) {
  const uint k_count = blk.v[0], p = get_global_id(2), h = get_global_id(1);
  for (uint n = get_global_id(0) * 4; n < get_global_id(0) * 4 + 4; ++n) {
    float acc = 0.0f;
    for (uint k = 0; k < k_count; ++k)
      acc = fma(LOAD(a, p * blk.v[2] + h * blk.v[1] + k), LOAD(b, p * blk.v[8] + k * blk.v[7] + n), acc);
    const float b0 = blk.v[10] != 0 ? LOAD(bias, n * blk.v[10]) : 0.0f;
    STORE(Activate(acc + b0, blk.v[11], bound, 0.0f), out, p * blk.v[6] + h * blk.v[5] + n);
  }
}
#endif

#if defined(CONV3D)
// Convolution of five-dimensional tensors: KD x KH x KW taps, strides SD, SH, SW, dilations DD,
// DH, DW, over an input already padded. Planes are (batch x channels + channel) x depth + depth
// slice. Weights as constants: a row of KD x KH x KW taps per input channel of the group, a plane
// per output channel. Each item writes fh x fw outputs of fc output channels at one depth.
// Blocks: in W, H, D, C, row, plane; out W, H, D, C, row, plane; then weights row, plane; bias
// row, plane; third row, plane; groups; activation.
#define KERNEL_ARGS                                                                         \
  ACT_IN in, ACT_OUT out, CONST_IN weights, CONST_IN bias, CONST_IN third, float bound,    \
      Block16 shp, Block8 cst
#define KERNEL_PASS in, out, weights, bias, third, bound, shp, cst
inline void Conv3DTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint in_w = shp.v[0], in_h = shp.v[1], in_d = shp.v[2], in_c = shp.v[3];
  const uint out_w = shp.v[6], out_h = shp.v[7], out_d = max(shp.v[8], 1u), out_c = shp.v[9];
  const uint groups = max(cst.v[6], 1u), cg = in_c / groups, og = max(out_c / groups, 1u);
  const uint blocks = (out_c + fc - 1) / fc, z = get_global_id(2);
  const uint d = z % out_d, o0 = (z / out_d) % blocks * fc, b = z / (out_d * blocks);
  for (int k = 0; k < fc; ++k) {
    const uint o = o0 + k;
    if (o >= out_c) break;
    const uint g = o / og;
    const float b0 = LOAD(bias, o * cst.v[3]), slope = LOAD(third, o * cst.v[5]);
    for (int dy = 0; dy < fh; ++dy) {
      const uint y = get_global_id(1) * fh + dy;
      if (y >= out_h) break;
      for (int dx = 0; dx < fw; ++dx) {
        const uint x = item * fw + dx;
        if (x >= out_w) break;
        float acc = b0;
        for (uint i = 0; i < cg; ++i) {
          const uint taps = o * cst.v[1] + i * cst.v[0];
          for (int kz = 0; kz < KD; ++kz) {
            const uint sz = d * SD + kz * DD;
            if (sz >= in_d) continue;
            for (int ky = 0; ky < KH; ++ky) {
              const uint sy = y * SH + ky * DH;
              if (sy >= in_h) continue;
              const uint line = ((b * in_c + g * cg + i) * in_d + sz) * shp.v[5] + sy * shp.v[4];
              for (int kx = 0; kx < KW; ++kx) {
                const uint sx = x * SW + kx * DW;
                if (sx >= in_w) continue;
                acc = fma(LOAD(weights, taps + (kz * KH + ky) * KW + kx), LOAD(in, line + sx), acc);
              }
            }
          }
        }
        STORE(Activate(acc, cst.v[7], bound, slope), out,
              ((b * out_c + o) * out_d + d) * shp.v[11] + y * shp.v[10] + x);
      }
    }
  }
}
EACH_VARIANT(Conv3DTile)
#endif

#if defined(RESIZE_NEAREST)
// The source sample of output x: with aligned corners the nearest to x scale (half up), else
// the one whose cell holds x scale (mode 0) or the centre (x + 0.5) scale (mode 1), as the CPU
// operator's. The block has no extents: outputs past them, in the rows' padding to 4, read
// inside the input's memory.
// Block: in row, plane; out row, plane; mode; align-corners flag.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block8 blk, float2 scale
#define KERNEL_PASS in, out, blk, scale
inline uint NearestAt(uint i, float s, uint mode, uint align, uint last) {
  const float p = align != 0 ? (float)i * s + 0.5f : mode == 1 ? ((float)i + 0.5f) * s : (float)i * s;
  return min((uint)max(p, 0.0f), last);
}
inline void NearestTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint p = get_global_id(2), last_x = blk.v[0] - 1, last_y = blk.v[1] / blk.v[0] - 1;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy, sy = NearestAt(y, scale.y, blk.v[4], blk.v[5], last_y);
    if (y >= blk.v[3] / blk.v[2]) break;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx, sx = NearestAt(x, scale.x, blk.v[4], blk.v[5], last_x);
      STORE(LOAD(in, p * blk.v[1] + sy * blk.v[0] + sx), out, p * blk.v[3] + y * blk.v[2] + x);
    }
  }
}
EACH_VARIANT(NearestTile)
#endif

#if defined(UPSAMPLE3D)
// out(x, y, z) = in(x / fw, y / fh, z / fd), planes (batch x channels + channel) x depth + z;
// an item covers two depth slices (its record's depth factor).
// Block: in W, H, D, C, row, plane; out W, H, D, C, row, plane; factors W, H, D.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block16 blk
#define KERNEL_PASS in, out, blk
#define DEPTH_PER_ITEM 2
inline void UpSample3DTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint in_d = max(blk.v[2], 1u), out_d = max(blk.v[8], 1u);
  const uint slabs = (out_d + DEPTH_PER_ITEM - 1) / DEPTH_PER_ITEM;
  const uint bc = get_global_id(2) / slabs, d0 = get_global_id(2) % slabs * DEPTH_PER_ITEM;
  for (uint d = d0; d < d0 + DEPTH_PER_ITEM && d < out_d; ++d) {
    const uint src = (bc * in_d + d / blk.v[14]) * blk.v[5], dst = (bc * out_d + d) * blk.v[11];
    for (int dy = 0; dy < fh; ++dy) {
      const uint y = get_global_id(1) * fh + dy;
      if (y >= blk.v[7]) break;
      for (int dx = 0; dx < fw; ++dx) {
        const uint x = item * fw + dx;
        if (x >= blk.v[6]) break;
        STORE(LOAD(in, src + (y / blk.v[13]) * blk.v[4] + x / blk.v[12]), out,
              dst + y * blk.v[10] + x);
      }
    }
  }
}
EACH_VARIANT(UpSample3DTile)
#endif

#if defined(DEPTH2SPACE) || defined(SPACE2DEPTH)
// Blocks of b x b pixels and b^2 channels: output (c, y, x) of depth to space takes, at
// (y / b, x / b), input channel c b^2 + (y % b) b + x % b (mode 1, channel-row-column) or
// ((y % b) b + x % b) C_out + c (mode 0, row-column-channel); space to depth is the inverse.
// The block has no extents: items stop at the output rows' padding to 4 and read inside the
// input's memory.
// Block: in C, row, plane; out C, row, plane; mode; block size. The batched form has no mode
// word: its block size comes sixth and 0 last. It keeps the block's four sub-channel groups of
// the deep side in that tensor's batch, so the host passes that side's channels times 4 (the
// tensor of B x 4 items of C channels holds the planes of B items of 4 C); its order is mode 0,
// the block position first, so that each of the four items is one position's sub-image.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block8 blk
#define KERNEL_PASS in, out, blk
inline void RearrangeTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const bool batched = blk.v[7] == 0;
  const uint bs = max(batched ? blk.v[6] : blk.v[7], 1u), mode = batched ? 0 : blk.v[6];
  const uint in_c = blk.v[0], out_c = blk.v[3];
  const uint last_x = blk.v[1] - 1, last_y = blk.v[2] / blk.v[1] - 1;
  const uint blocks = (out_c + fc - 1) / fc;
  const uint c0 = get_global_id(2) % blocks * fc, batch = get_global_id(2) / blocks;
  for (uint c = c0; c < c0 + fc && c < out_c; ++c) {
    for (int dy = 0; dy < fh; ++dy) {
      const uint y = get_global_id(1) * fh + dy;
      if (y >= blk.v[5] / blk.v[4]) break;
      for (int dx = 0; dx < fw; ++dx) {
        const uint x = item * fw + dx;
        if (x >= blk.v[4]) break;
#if defined(DEPTH2SPACE)
        const uint offset = (y % bs) * bs + x % bs;
        const uint ic = mode == 1 ? c * bs * bs + offset : offset * out_c + c;
        const uint sy = min(y / bs, last_y), sx = min(x / bs, last_x);
#else
        // Output channel c: the input's channel and its place inside the block.
        const uint ic = mode == 1 ? c / (bs * bs) : c % in_c;
        const uint offset = mode == 1 ? c % (bs * bs) : c / in_c;
        const uint sy = min(y * bs + offset / bs, last_y), sx = min(x * bs + offset % bs, last_x);
#endif
        STORE(LOAD(in, (batch * in_c + ic) * blk.v[2] + sy * blk.v[1] + sx), out,
              (batch * out_c + c) * blk.v[5] + y * blk.v[4] + x);
      }
    }
  }
}
EACH_VARIANT(RearrangeTile)
#endif

#if defined(SOFTMAX_H) || defined(SOFTMAX_W) || defined(SOFTMAX_W_REDUCE)
// out = exp(x - m) / sum exp(x - m) along the height or the width, m the maximum there, in
// every plane ((batch x channels + channel) x depth + slice).
// Block: in W, H, D, C, row, plane; out W, H, D, C, row, plane.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block16 blk
#define KERNEL_PASS in, out, blk
#if defined(SOFTMAX_W_REDUCE)
// A work group of L items (the local size, at most 256) per row: the items share the row's
// maximum and sum through local memory, then each writes whole groups of four columns.
__kernel void encrypted_kernel_name_0(KERNEL_ARGS) {
  __local float part[256];
  const uint w = blk.v[0], lid = get_local_id(0), n = get_local_size(0);
  const uint y = get_global_id(1), p = get_global_id(2);
  const uint line = p * blk.v[5] + y * blk.v[4], out_line = p * blk.v[11] + y * blk.v[10];
  float m = -INFINITY;
  for (uint x = lid; x < w; x += n) m = fmax(m, LOAD(in, line + x));
  part[lid] = m;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint i = 0; i < n; ++i) m = fmax(m, part[i]);
  barrier(CLK_LOCAL_MEM_FENCE);
  float sum = 0.0f;
  for (uint x = lid; x < w; x += n) sum += exp(LOAD(in, line + x) - m);
  part[lid] = sum;
  barrier(CLK_LOCAL_MEM_FENCE);
  sum = 0.0f;
  for (uint i = 0; i < n; ++i) sum += part[i];
  for (uint q = lid; q * 4 < w; q += n)
    for (uint x = q * 4; x < q * 4 + 4 && x < w; ++x)
      STORE(exp(LOAD(in, line + x) - m) / sum, out, out_line + x);
}
#else
inline void SoftmaxAxisTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint p = get_global_id(2);
#if defined(SOFTMAX_H)
  const uint n = blk.v[1], step = blk.v[4], out_step = blk.v[10];
#else
  const uint n = blk.v[0], step = 1, out_step = 1;
#endif
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      if (x >= blk.v[6] || y >= blk.v[7]) continue;
#if defined(SOFTMAX_H)
      const uint first = p * blk.v[5] + x, at = y;
      const uint dst = p * blk.v[11] + x;
#else
      const uint first = p * blk.v[5] + y * blk.v[4], at = x;
      const uint dst = p * blk.v[11] + y * blk.v[10];
#endif
      float m = -INFINITY, sum = 0.0f;
      for (uint k = 0; k < n; ++k) m = fmax(m, LOAD(in, first + k * step));
      for (uint k = 0; k < n; ++k) sum += exp(LOAD(in, first + k * step) - m);
      STORE(exp(LOAD(in, first + at * step) - m) / sum, out, dst + at * out_step);
    }
  }
}
EACH_VARIANT(SoftmaxAxisTile)
#endif
#endif

#if defined(POOL_AXIS_W)
// The maximum over the width at every row of every plane: an output width of 1.
// Block as the window pooling's: in W, H, row, plane; out row, plane.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block16 blk
#define KERNEL_PASS in, out, blk
inline void PoolAxisWTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint p = get_global_id(2);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    // The one output column; an image item also covers the rest of its pixel, padding.
    if (y >= blk.v[1] || item * fw != 0) continue;
    float m = -INFINITY;
    for (uint x = 0; x < blk.v[0]; ++x) m = fmax(m, LOAD(in, p * blk.v[3] + y * blk.v[2] + x));
    STORE(m, out, p * blk.v[5] + y * blk.v[4]);
  }
}
EACH_VARIANT(PoolAxisWTile)
#endif

#if defined(FULL_CONV)
// A depthwise kernel that covers its whole (padded) input plane: one value a channel,
// out[b][c] = act(bias[c] + sum over y, x of w[c][y][x] in[b][c][y][x]). The weights have a
// memory of their own, a plane of kernel W x H values per channel, like an activation's.
// Block as the convolution's: in W, H, C, row, plane; out W, H, C, row, plane; weights row,
// plane; bias plane; third plane; groups; activation.
__kernel void encrypted_kernel_name_0(ACT_IN in, ACT_OUT out, ACT_IN weights, CONST_IN bias,
                                      CONST_IN third, float bound, Block16 blk) {
  const uint w = blk.v[0], h = blk.v[1], p = get_global_id(2), c = p % max(blk.v[2], 1u);
  float acc = LOAD(bias, c * blk.v[12]);
  for (uint y = 0; y < h; ++y)
    for (uint x = 0; x < w; ++x)
      acc = fma(LOAD(weights, c * blk.v[11] + y * blk.v[10] + x), LOAD(in, p * blk.v[4] + y * blk.v[3] + x), acc);
  STORE(Activate(acc, blk.v[15], bound, LOAD(third, c * blk.v[13])), out, p * blk.v[9]);
}
#endif

#if defined(POOL)
// Window pooling, KH x KW, strides SH, SW; MAX or average over the whole window. The window is
// shifted by the left and top window pads and reads only inside the input.
// Block: in W, H, row, plane; out row, plane; pads left, right, top, bottom (window, then pass).
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block16 blk
#define KERNEL_PASS in, out, blk
inline void PoolTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const int in_w = blk.v[0], in_h = blk.v[1];
  const uint in_row = blk.v[2], in_plane = blk.v[3], out_row = blk.v[4], out_plane = blk.v[5];
  const int pl = blk.v[6], pt = blk.v[8];
  const uint p = get_global_id(2);
  for (int dy = 0; dy < fh; ++dy) {
    for (int dx = 0; dx < fw; ++dx) {
      const int x = item * fw + dx, y = get_global_id(1) * fh + dy;
#ifdef MAX
      float r = -INFINITY;
#else
      float r = 0.0f;
#endif
      for (int ky = 0; ky < KH; ++ky) {
        const int sy = clamp(y * SH + ky - pt, 0, in_h - 1);
        for (int kx = 0; kx < KW; ++kx) {
          const int sx = clamp(x * SW + kx - pl, 0, in_w - 1);
          const float v = LOAD(in, p * in_plane + (uint)sy * in_row + (uint)sx);
#ifdef MAX
          r = fmax(r, v);
#else
          r += v;
#endif
        }
      }
#ifndef MAX
      r /= (float)(KH * KW);
#endif
      STORE(r, out, p * out_plane + (uint)y * out_row + (uint)x);
    }
  }
}
EACH_VARIANT(PoolTile)
#endif

#if defined(GLOBAL_POOL)
// One work group per plane; its items each reduce a share of the plane and combine in local
// memory (at most 256 items). Block: W, H, D, C, in row, in plane, out row, out plane.
#ifdef MAX
#define POOL_START -INFINITY
#define POOL_STEP(r, v) fmax((r), (v))
#else
#define POOL_START 0.0f
#define POOL_STEP(r, v) ((r) + (v))
#endif
__kernel void encrypted_kernel_name_0(ACT_IN in, ACT_OUT out, float factor, Block8 blk) {
  __local float part[256];
  const uint w = blk.v[0], h = blk.v[1], d = max(blk.v[2], 1u);
  const uint lid = get_local_id(0), n = get_local_size(0);
  const uint plane = get_global_id(1);
  float r = POOL_START;
  for (uint i = lid; i < w * h * d; i += n) {
    const uint x = i % w, y = (i / w) % h, z = i / (w * h);
    r = POOL_STEP(r, LOAD(in, (plane * d + z) * blk.v[5] + y * blk.v[4] + x));
  }
  part[lid] = r;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lid != 0) return;
  for (uint i = 1; i < n; ++i) r = POOL_STEP(r, part[i]);
#ifndef MAX
  r *= factor;
#endif
  STORE(r, out, plane * blk.v[7]);
}
#endif

#if defined(ELTWISE)
// dest = act(A op B), B broadcast by OPERAND: 0 a matrix (fewer channels or depth repeat),
// 1 one value per channel, 2 one value. Op 1 sum, 2 maximum, 0 and 3 product.
// Block: A D, C, row, plane; B D, C, row, plane; dest D, C, row, plane; vector plane;
// activation; op; operands exchanged (the operations are symmetric: not read).
#define KERNEL_ARGS ACT_IN a, ACT_IN b, ACT_OUT dst, CONST_IN vec, float bound, Block16 blk
#define KERNEL_PASS a, b, dst, vec, bound, blk
inline void EltwiseTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint dc = blk.v[9], dd = max(blk.v[8], 1u);
  const uint z = get_global_id(2);
  const uint c = (z / dd) % dc, d = z % dd, batch = z / (dd * dc);
  const uint a_plane = (batch * blk.v[1] + c) * max(blk.v[0], 1u) + d;
  // A matrix B with fewer channels repeats each of its channels over a run of A's (as a
  // folded shallower depth repeats each plane over the deeper one's).
  const uint bc = max(blk.v[5], 1u), bd = max(blk.v[4], 1u);
  const uint b_plane = (batch * bc + c * bc / dc) * bd + d % bd;
  const uint d_plane = z;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    if (fw == 4) {
      // Four adjacent columns as one vector.
      const uint x = item * 4;
      const float4 va = LOAD4(a, a_plane * blk.v[3] + y * blk.v[2] + x);
#if OPERAND == 0
      const float4 vb = LOAD4(b, b_plane * blk.v[7] + y * blk.v[6] + x);
#elif OPERAND == 1
      const float4 vb = (float4)(LOAD(b, (batch * bc + c % bc) * blk.v[7]));
#else
      const float4 vb = (float4)(LOAD(b, 0));
#endif
      const uint op = blk.v[14];
      const float4 r = op == 1 ? va + vb : op == 2 ? fmax(va, vb) : va * vb;
      STORE4(Activate4(r, blk.v[13], bound, LOAD(vec, c * blk.v[12])), dst, d_plane * blk.v[11] + y * blk.v[10] + x);
      continue;
    }
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      const float va = LOAD(a, a_plane * blk.v[3] + y * blk.v[2] + x);
#if OPERAND == 0
      const float vb = LOAD(b, b_plane * blk.v[7] + y * blk.v[6] + x);
#elif OPERAND == 1
      const float vb = LOAD(b, (batch * bc + c % bc) * blk.v[7]);
#else
      const float vb = LOAD(b, 0);
#endif
      const uint op = blk.v[14];
      const float r = op == 1 ? va + vb : op == 2 ? fmax(va, vb) : va * vb;
      STORE(Activate(r, blk.v[13], bound, LOAD(vec, c * blk.v[12])), dst, d_plane * blk.v[11] + y * blk.v[10] + x);
    }
  }
}
EACH_VARIANT(EltwiseTile)
#endif

#if defined(SCALE)
// out = act(in x scale + bias), per channel or, with the element flag, per element.
// Block: in row, plane; out D, C, row, plane; scale row, plane; bias row, plane; third row,
// plane; activation; element flag.
#define KERNEL_ARGS                                                                         \
  ACT_IN in, ACT_OUT out, CONST_IN scale, CONST_IN bias, CONST_IN third, float bound,      \
      Block16 blk
#define KERNEL_PASS in, out, scale, bias, third, bound, blk
inline void ScaleTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint p = get_global_id(2), c = p % max(blk.v[3], 1u);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      const uint s = blk.v[13] ? c * blk.v[7] + y * blk.v[6] + x : c * blk.v[7];
      const uint t = blk.v[13] ? c * blk.v[9] + y * blk.v[8] + x : c * blk.v[9];
      const float v = LOAD(in, p * blk.v[1] + y * blk.v[0] + x);
      STORE(Activate(fma(v, LOAD(scale, s), LOAD(bias, t)), blk.v[12], bound, 0.0f), out,
            p * blk.v[5] + y * blk.v[4] + x);
    }
  }
}
EACH_VARIANT(ScaleTile)
#endif

#if defined(HARDSWISH)
// out = x min(max(x + 3, 0), 6) / 6. Block: in row, plane, out row, plane.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, uint4 blk
#define KERNEL_PASS in, out, blk
inline void HardSwishTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint p = get_global_id(2);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      const float v = LOAD(in, p * blk.y + y * blk.x + x);
      STORE(v * fmin(fmax(v + 3.0f, 0.0f), 6.0f) / 6.0f, out, p * blk.w + y * blk.z + x);
    }
  }
}
EACH_VARIANT(HardSwishTile)
#endif

#if defined(RESIZE_BILINEAR)
// Source position x scale (mode 0, corners aligned) or (x + 0.5) scale - 0.5 (mode 1, pixel
// centres), clamped to the input. Block: in W, H, row, plane; out row, plane; mode; 0.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block8 blk, float2 scale
#define KERNEL_PASS in, out, blk, scale
inline float SourcePos(uint i, float s, uint mode, uint n) {
  const float p = mode == 1 ? fmax(((float)i + 0.5f) * s - 0.5f, 0.0f) : (float)i * s;
  return fmin(p, (float)(n - 1));
}
inline void ResizeTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint w = blk.v[0], h = blk.v[1], p = get_global_id(2);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    const float sy = SourcePos(y, scale.y, blk.v[6], h);
    const uint y0 = (uint)sy, y1 = min(y0 + 1, h - 1);
    const float ty = sy - (float)y0;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      const float sx = SourcePos(x, scale.x, blk.v[6], w);
      const uint x0 = (uint)sx, x1 = min(x0 + 1, w - 1);
      const float tx = sx - (float)x0;
      const uint base = p * blk.v[3];
      const float top = mix(LOAD(in, base + y0 * blk.v[2] + x0), LOAD(in, base + y0 * blk.v[2] + x1), tx);
      const float bot = mix(LOAD(in, base + y1 * blk.v[2] + x0), LOAD(in, base + y1 * blk.v[2] + x1), tx);
      STORE(mix(top, bot, ty), out, p * blk.v[5] + y * blk.v[4] + x);
    }
  }
}
EACH_VARIANT(ResizeTile)
#endif

#if defined(UPSAMPLE)
// out(x, y) = in(x / factor, y / factor). Block: in row, plane; out W, H, row, plane; factors.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, float unused, Block8 blk
#define KERNEL_PASS in, out, unused, blk
inline void UpsampleTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint p = get_global_id(2);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      if (x >= blk.v[2] || y >= blk.v[3]) continue;
      STORE(LOAD(in, p * blk.v[1] + (y / blk.v[7]) * blk.v[0] + x / blk.v[6]), out,
            p * blk.v[5] + y * blk.v[4] + x);
    }
  }
}
EACH_VARIANT(UpsampleTile)
#endif

#if defined(SOFTMAX_C)
// out = exp(x - m) / sum exp(x - m) over the channels, m their maximum.
// Block: in W, H, D, C, row, plane; out W, H, D, C, row, plane.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block16 blk
#define KERNEL_PASS in, out, blk
inline void SoftmaxTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint c_count = blk.v[3], c = get_global_id(2) % c_count, batch = get_global_id(2) / c_count;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    if (fw == 4) {
      // Four adjacent columns as one vector.
      const uint x = item * 4, at = y * blk.v[4] + x;
      float4 m = (float4)(-INFINITY);
      for (uint k = 0; k < c_count; ++k) m = fmax(m, LOAD4(in, (batch * c_count + k) * blk.v[5] + at));
      float4 sum = (float4)(0.0f);
      for (uint k = 0; k < c_count; ++k) sum += exp(LOAD4(in, (batch * c_count + k) * blk.v[5] + at) - m);
      const float4 v = exp(LOAD4(in, (batch * c_count + c) * blk.v[5] + at) - m) / sum;
      STORE4(v, out, (batch * c_count + c) * blk.v[11] + y * blk.v[10] + x);
      continue;
    }
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      const uint at = y * blk.v[4] + x;
      float m = -INFINITY;
      for (uint k = 0; k < c_count; ++k) m = fmax(m, LOAD(in, (batch * c_count + k) * blk.v[5] + at));
      float sum = 0.0f;
      for (uint k = 0; k < c_count; ++k) sum += exp(LOAD(in, (batch * c_count + k) * blk.v[5] + at) - m);
      const float v = exp(LOAD(in, (batch * c_count + c) * blk.v[5] + at) - m) / sum;
      STORE(v, out, (batch * c_count + c) * blk.v[11] + y * blk.v[10] + x);
    }
  }
}
EACH_VARIANT(SoftmaxTile)
#endif

#if defined(PADDING) || defined(PADDING3D)
// The mirrored position without repeating the edge.
inline int ReflectAt(int p, int n) {
  if (n < 2) return 0;
  while (p < 0 || p >= n) p = p < 0 ? -p : 2 * (n - 1) - p;
  return p;
}
#endif

#if defined(PADDING)
// The padded plane: the source inside, outside the value (CONSTANT), the mirrored position
// (REFLECT) or the nearest border value.
// Block: source W, H, row, plane; padded row, plane; pad left, top (REMOVE: the padded plane is
// the source, read from column and row offsets on).
#define KERNEL_ARGS ACT_IN src, ACT_OUT dst, float value, Block8 blk
#define KERNEL_PASS src, dst, value, blk
inline void PaddingTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const int w = blk.v[0], h = blk.v[1];
  for (int k = 0; k < fc; ++k) {
    const uint p = get_global_id(2) * fc + k;
    for (int dy = 0; dy < fh; ++dy) {
#ifdef REMOVE
      // The source cropped: the destination starts at the offsets inside it.
      const int y = get_global_id(1) * fh + dy, sy = y + (int)blk.v[7];
#else
      const int y = get_global_id(1) * fh + dy, sy = y - (int)blk.v[7];
#endif
      for (int dx = 0; dx < fw; ++dx) {
#ifdef REMOVE
        const int x = item * fw + dx, sx = x + (int)blk.v[6];
#else
        const int x = item * fw + dx, sx = x - (int)blk.v[6];
#endif
#ifdef CONSTANT
        const bool inside = sx >= 0 && sy >= 0 && sx < w && sy < h;
        const float v = inside ? LOAD(src, p * blk.v[3] + sy * blk.v[2] + sx) : value;
#elif defined(REFLECT)
        const float v = LOAD(src, p * blk.v[3] + ReflectAt(sy, h) * blk.v[2] + ReflectAt(sx, w));
#else
        const float v = LOAD(src, p * blk.v[3] + clamp(sy, 0, h - 1) * blk.v[2] + clamp(sx, 0, w - 1));
#endif
        STORE(v, dst, p * blk.v[5] + y * blk.v[4] + x);
      }
    }
  }
}
EACH_VARIANT(PaddingTile)
#endif

#if defined(CONVERT)
// Between the caller's float and the network's half, either way, and between the caller's bytes
// and the network's storage (to bytes rounded to nearest and saturated).
// Block: source row, plane, destination row, plane.
#if defined(FROM_UCHAR)
#define KERNEL_ARGS __global const uchar *src, ACT_OUT dst, uint4 blk
#define CONVERT_LOAD(i) ((float)src[(i)])
#define CONVERT_STORE(v, i) STORE((v), dst, (i))
#elif defined(TO_UCHAR)
#define KERNEL_ARGS ACT_IN src, __global uchar *dst, uint4 blk
#define CONVERT_LOAD(i) LOAD(src, (i))
#define CONVERT_STORE(v, i) (dst[(i)] = convert_uchar_sat_rte(v))
#elif defined(IMAGE)
// Float and half: in image memory both sides are images, which convert on their own.
#define KERNEL_ARGS ACT_IN src, ACT_OUT dst, uint4 blk
#define CONVERT_LOAD(i) LOAD(src, (i))
#define CONVERT_STORE(v, i) STORE((v), dst, (i))
#elif defined(TO_HALF)
#define KERNEL_ARGS __global const float *src, __global half *dst, uint4 blk
#define CONVERT_LOAD(i) src[(i)]
#define CONVERT_STORE(v, i) vstore_half((v), (i), dst)
#else
#define KERNEL_ARGS __global const half *src, __global float *dst, uint4 blk
#define CONVERT_LOAD(i) vload_half((i), src)
#define CONVERT_STORE(v, i) (dst[(i)] = (v))
#endif
#define KERNEL_PASS src, dst, blk
inline void ConvertTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint p = get_global_id(2);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      CONVERT_STORE(CONVERT_LOAD(p * blk.y + y * blk.x + x), p * blk.w + y * blk.z + x);
    }
  }
}
EACH_VARIANT(ConvertTile)
#endif

#if defined(CONCAT)
// Pass 0 writes the first operand and the second behind it along the axis; pass i > 0 writes
// operand i + 1 at its offset. Block: first W, H, D, C, B, row, plane; operand D, C, row,
// plane; output D, C, row, plane; activation. Offsets: 0, height, 0, channel, batch, output D,
// channel extent, pass. Planes are (batch x channels + channel) x depth + depth slice.
#define KERNEL_ARGS                                                                         \
  ACT_IN first, ACT_IN operand, ACT_OUT out, CONST_IN vec, float bound, Block16 blk, Block8 at
#define KERNEL_PASS first, operand, out, vec, bound, blk, at
inline void ConcatTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint h_off = at.v[1], c_off = at.v[3], b_off = at.v[4], pass = at.v[7];
  const uint depth = max(at.v[5], 1u), extent = at.v[6];
  const uint z = get_global_id(2);
  const uint d = z % depth, c = (z / depth) % extent, b = z / (depth * extent);
  const uint y = get_global_id(1);
  // Where the item's row comes from (the first operand or the other) and where it goes: pass 0
  // covers both operands in the output's frame, a later pass its operand, moved by the offsets.
  const bool from_first = pass == 0 && (c_off == 0 || c < c_off) && (h_off == 0 || y < h_off) &&
                          (b_off == 0 || b < b_off);
  const bool shifted = pass == 0 && !from_first;
  const uint sb = shifted ? b - b_off : b, sc = shifted ? c - c_off : c, sy = shifted ? y - h_off : y;
  const uint ob = pass == 0 ? b : b + b_off, oc = pass == 0 ? c : c + c_off, oy = pass == 0 ? y : y + h_off;
  const uint src = from_first ? ((sb * blk.v[3] + sc) * depth + d) * blk.v[6] + sy * blk.v[5]
                              : ((sb * blk.v[8] + sc) * depth + d) * blk.v[10] + sy * blk.v[9];
  const uint dst = ((ob * blk.v[12] + oc) * depth + d) * blk.v[14] + oy * blk.v[13];
  if (fw == 4) {
    // Four adjacent columns as one vector.
    const uint x = item * 4;
    const float4 v = from_first ? LOAD4(first, src + x) : LOAD4(operand, src + x);
    STORE4(Activate4(v, blk.v[15], bound, 0.0f), out, dst + x);
    return;
  }
  for (int dx = 0; dx < fw; ++dx) {
    const uint x = item * fw + dx;
    const float v = from_first ? LOAD(first, src + x) : LOAD(operand, src + x);
    STORE(Activate(v, blk.v[15], bound, 0.0f), out, dst + x);
  }
}
EACH_VARIANT(ConcatTile)
#endif

#if defined(ACTIVATION)
// Functions of each element, reading the input at the output's position. Planes are (batch x
// channels + channel) x depth + depth slice.
//  RELU: x above 0, else x times the channel's slope (first owned tensor, one value a plane);
//    the parameter word, as f32, caps the result when it is above 0 (0 leaves it open).
//  SIGMOID 1 / (1 + e^-x); TANH; SOFTPLUS ln(1 + e^x); ELU x above 0, else alpha (e^x - 1).
//  CLAMP: min(x, upper), then max(that, lower), one bound a channel.
//  MATH: by code, with the parameter p: 0 |x|, 1 e^x, 2 ln x, 3 sqrt x, 4 x^2, 5 x^p, 7 x p,
//    8 x + p, 9 e^(p x); any other code leaves x (the host turns code 6, 1 / x, into 5 with -1).
#if defined(RELU)
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, CONST_IN slope, uint word, Block8 blk
#define KERNEL_PASS in, out, slope, word, blk
#elif defined(CLAMP)
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, CONST_IN upper, CONST_IN lower, Block8 blk
#define KERNEL_PASS in, out, upper, lower, blk
#elif defined(ELU) || defined(MATH)
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, float param, Block8 blk
#define KERNEL_PASS in, out, param, blk
#else
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, uint4 blk
#define KERNEL_PASS in, out, blk
#endif

inline float MathFunction(float x, uint code, float p) {
  switch (code) {
    case 0: return fabs(x);
    case 1: return exp(x);
    case 2: return log(x);
    case 3: return sqrt(x);
    case 4: return x * x;
    case 5: return pow(x, p);
    case 7: return x * p;
    case 8: return x + p;
    case 9: return exp(p * x);
    default: return x;
  }
}

inline void ActivationTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint p = get_global_id(2);
#if defined(RELU) || defined(CLAMP)
  const uint in_row = blk.v[0], in_plane = blk.v[1], out_row = blk.v[4], out_plane = blk.v[5];
  const uint c = (p / max(blk.v[2], 1u)) % max(blk.v[3], 1u);
#elif defined(ELU) || defined(MATH)
  const uint in_row = blk.v[0], in_plane = blk.v[1], out_row = blk.v[2], out_plane = blk.v[3];
#else
  const uint in_row = blk.x, in_plane = blk.y, out_row = blk.z, out_plane = blk.w;
#endif
#if defined(RELU)
  const float s = LOAD(slope, c * blk.v[7]), cap = as_float(word);
#elif defined(CLAMP)
  const float hi = LOAD(upper, c * blk.v[6]), lo = LOAD(lower, c * blk.v[7]);
#endif
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      const float v = LOAD(in, p * in_plane + y * in_row + x);
#if defined(RELU)
      float r = v > 0.0f ? v : v * s;
      if (cap > 0.0f) r = fmin(r, cap);
#elif defined(CLAMP)
      const float r = fmax(fmin(v, hi), lo);
#elif defined(SIGMOID)
      const float r = 1.0f / (1.0f + exp(-v));
#elif defined(TANH)
      const float r = tanh(v);
#elif defined(SOFTPLUS)
      const float r = v > 20.0f ? v : log1p(exp(v));
#elif defined(ELU)
      const float r = v > 0.0f ? v : param * (exp(v) - 1.0f);
#else
      const float r = MathFunction(v, blk.v[4], param);
#endif
      STORE(r, out, p * out_plane + y * out_row + x);
    }
  }
}
EACH_VARIANT(ActivationTile)
#endif

// ---- layout, slicing and padding -------------------------------------------------------------
// One work item per output position (an item's columns, as everywhere); planes are
// (batch x channels + channel) x depth + depth slice. Positions are (x, y, d, c, b).

#if defined(SLICE)
// Launch 0 writes the first two outputs: positions below the offset along the axis go to out0,
// the others to out1 at the position less the offset. Launch i > 0 writes output i + 1 from the
// input at its position plus the offset. Along W (SLICE_W) launch 0 fills out0's and out1's
// columns of the item, so that each item writes only columns of its own.
// Block: out0 W, H, D, C, B, row, plane; input D, C, row, plane; outk D, C, row, plane.
// Offsets: W, H, 0, C, B, input D, channel extent, launch.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out0, ACT_OUT outk, Block16 blk, Block8 at
#define KERNEL_PASS in, out0, outk, blk, at
inline uint SlicePlane(uint b, uint c, uint d, uint channels, uint depth) {
  return (b * channels + c) * depth + d;
}
inline void SliceTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint in_d = max(at.v[5], 1u), ec = max(at.v[6], 1u);
  const uint z = get_global_id(2), d = z % in_d, c = (z / in_d) % ec, b = z / (in_d * ec);
  const uint ow = at.v[0], oh = at.v[1], oc = at.v[3], ob = at.v[4];
  const uint in_row = blk.v[9], in_plane = blk.v[10];
  const uint k_d = max(blk.v[11], 1u), k_c = max(blk.v[12], 1u);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      if (at.v[7] != 0) {
        // One output: its position plus the offsets in the input.
        if (x + ow >= in_row) continue;
        const uint src = SlicePlane(b + ob, c + oc, d, blk.v[8], in_d) * in_plane + (y + oh) * in_row + x + ow;
        STORE(LOAD(in, src), outk, SlicePlane(b, c, d, k_c, k_d) * blk.v[14] + y * blk.v[13] + x);
        continue;
      }
#ifdef SLICE_W
      if (x < ow) {
        const uint src = SlicePlane(b, c, d, blk.v[8], in_d) * in_plane + y * in_row + x;
        STORE(LOAD(in, src), out0, SlicePlane(b, c, d, blk.v[3], max(blk.v[2], 1u)) * blk.v[6] + y * blk.v[5] + x);
      }
      if (x < blk.v[13] && x + ow < in_row) {
        const uint src = SlicePlane(b, c, d, blk.v[8], in_d) * in_plane + y * in_row + x + ow;
        STORE(LOAD(in, src), outk, SlicePlane(b, c, d, k_c, k_d) * blk.v[14] + y * blk.v[13] + x);
      }
#else
      const uint src = SlicePlane(b, c, d, blk.v[8], in_d) * in_plane + y * in_row + x;
      // Only the axis's offset is not 0.
      const bool second = (oh != 0 && y >= oh) || (oc != 0 && c >= oc) || (ob != 0 && b >= ob);
      if (second) {
        STORE(LOAD(in, src), outk, SlicePlane(b - ob, c - oc, d, k_c, k_d) * blk.v[14] + (y - oh) * blk.v[13] + x);
      } else {
        STORE(LOAD(in, src), out0, SlicePlane(b, c, d, blk.v[3], max(blk.v[2], 1u)) * blk.v[6] + y * blk.v[5] + x);
      }
#endif
    }
  }
}
EACH_VARIANT(SliceTile)
#endif

#if defined(STRIDED_SLICE)
// Output position p along each axis reads the input at begin + p x stride (a negative begin
// counts as 0). Block: input D, C, row, plane; output D, C, row, plane. Begins B, C, H, W, D,
// then strides B, C, H, W, D.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block8 blk, Block16 sel
#define KERNEL_PASS in, out, blk, sel
inline uint Strided(uint p, uint axis, Block16 sel) { return (uint)max((int)sel.v[axis], 0) + p * sel.v[5 + axis]; }
inline void StridedSliceTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint od = max(blk.v[4], 1u), oc = max(blk.v[5], 1u), id = max(blk.v[0], 1u);
  const uint z = get_global_id(2), d = z % od, c = (z / od) % oc, b = z / (od * oc);
  const uint plane = ((Strided(b, 0, sel) * blk.v[1] + Strided(c, 1, sel)) * id + Strided(d, 4, sel)) * blk.v[3];
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx, sx = Strided(x, 3, sel);
      if (sx >= blk.v[2]) continue;
      STORE(LOAD(in, plane + Strided(y, 2, sel) * blk.v[2] + sx), out, z * blk.v[7] + y * blk.v[6] + x);
    }
  }
}
EACH_VARIANT(StridedSliceTile)
#endif

#if defined(PADDING3D)
// The padded volume: the source inside; outside the value (CONSTANT) or the mirrored position
// without repeating the edge (reflect). Block: source W, H, D, row, plane; padded D, row, plane;
// pads W begin, W end, H begin, H end, D begin, D end.
#define KERNEL_ARGS ACT_IN src, ACT_OUT dst, float value, Block16 blk
#define KERNEL_PASS src, dst, value, blk
inline void Padding3dTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const int w = blk.v[0], h = blk.v[1], depth = max((int)blk.v[2], 1);
  const uint od = max(blk.v[5], 1u), z = get_global_id(2), bc = z / od;
  const int sz = (int)(z % od) - (int)blk.v[12];
  for (int dy = 0; dy < fh; ++dy) {
    const int y = get_global_id(1) * fh + dy, sy = y - (int)blk.v[10];
    for (int dx = 0; dx < fw; ++dx) {
      const int x = item * fw + dx, sx = x - (int)blk.v[8];
#ifdef CONSTANT
      // Read inside the source always, then choose.
      const bool inside = sx >= 0 && sy >= 0 && sz >= 0 && sx < w && sy < h && sz < depth;
      const float v0 = LOAD(src, (bc * depth + clamp(sz, 0, depth - 1)) * blk.v[4] + clamp(sy, 0, h - 1) * blk.v[3] + clamp(sx, 0, w - 1));
      const float v = inside ? v0 : value;
#else
      const float v = LOAD(src, (bc * depth + ReflectAt(sz, depth)) * blk.v[4] + ReflectAt(sy, h) * blk.v[3] + ReflectAt(sx, w));
#endif
      STORE(v, dst, z * blk.v[7] + y * blk.v[6] + x);
    }
  }
}
EACH_VARIANT(Padding3dTile)
#endif

#if defined(CONST_EXPAND)
// The input's channels first, then channels of the value. Block: input D, C, row, plane;
// output D, C, row, plane.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, float value, Block8 blk
#define KERNEL_PASS in, out, value, blk
inline void ConstExpandTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint od = max(blk.v[4], 1u), oc = max(blk.v[5], 1u), ic = blk.v[1];
  const uint z = get_global_id(2), d = z % od, c = (z / od) % oc, b = z / (od * oc);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      const float v = c < ic ? LOAD(in, ((b * ic + c) * max(blk.v[0], 1u) + d) * blk.v[3] + y * blk.v[2] + x) : value;
      STORE(v, out, z * blk.v[7] + y * blk.v[6] + x);
    }
  }
}
EACH_VARIANT(ConstExpandTile)
#endif

#if defined(RESHAPE)
// Element n of the input's dense order becomes element n of the output's: order batch,
// channel, depth, row, column, or with HWC batch, row, column, channel. Block: input W, H, D,
// C, B, row, plane; output W, H, D, C, B, row, plane.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block16 blk
#define KERNEL_PASS in, out, blk
inline uint DenseAt(ulong n, uint w, uint h, uint d, uint c, uint row, uint plane) {
#ifdef HWC
  const uint ch = n % c;
  n /= c;
  const uint x = n % w;
  n /= w;
  const uint y = n % h, b = n / h;
  return (b * c + ch) * d * plane + y * row + x;
#else
  const uint x = n % w;
  n /= w;
  const uint y = n % h;
  n /= h;
  const uint z = n % d;
  n /= d;
  const uint ch = n % c, b = n / c;
  return ((b * c + ch) * d + z) * plane + y * row + x;
#endif
}
inline void ReshapeTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint ow = blk.v[7], oh = blk.v[8], od = max(blk.v[9], 1u), oc = max(blk.v[10], 1u);
  const uint iw = blk.v[0], ih = blk.v[1], id = max(blk.v[2], 1u), ic = max(blk.v[3], 1u);
  const uint z = get_global_id(2), d = z % od, c = (z / od) % oc, b = z / (od * oc);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      if (x >= ow || y >= oh) continue;
#ifdef HWC
      const ulong n = (((ulong)b * oh + y) * ow + x) * oc + c;
#else
      const ulong n = ((((ulong)b * oc + c) * od + d) * oh + y) * ow + x;
#endif
      STORE(LOAD(in, DenseAt(n, iw, ih, id, ic, blk.v[5], blk.v[6])), out, z * blk.v[13] + y * blk.v[12] + x);
    }
  }
}
EACH_VARIANT(ReshapeTile)
#endif

#if defined(PERMUTE)
// Output axis i (B, C, H, W, then D) takes input axis perm[i]; rank 5 permutes the depth too,
// rank 4 keeps it. Block: input D, C, row, plane; output D, C, row, plane; perm B, C, H, W, D;
// rank.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block16 blk
#define KERNEL_PASS in, out, blk
inline void PermuteTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint od = max(blk.v[4], 1u), oc = max(blk.v[5], 1u), id = max(blk.v[0], 1u);
  const uint z = get_global_id(2), d = z % od, c = (z / od) % oc, b = z / (od * oc);
  const uint rank = blk.v[13] == 5 ? 5 : 4;
  const uint rows = blk.v[3] / max(blk.v[2], 1u);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      uint o[5] = {b, c, y, x, d}, j[5] = {0, 0, 0, 0, d};
      for (uint i = 0; i < rank; ++i) j[min(blk.v[8 + i], 4u)] = o[i];
      if (j[1] >= blk.v[1] || j[2] >= rows || j[3] >= blk.v[2] || j[4] >= id) continue;
      STORE(LOAD(in, ((j[0] * blk.v[1] + j[1]) * id + j[4]) * blk.v[3] + j[2] * blk.v[2] + j[3]), out,
            z * blk.v[7] + y * blk.v[6] + x);
    }
  }
}
EACH_VARIANT(PermuteTile)
#endif

#if defined(TRANSPOSE_HW)
// Rows and columns of every plane exchanged. Block: input row, plane; output row, plane;
// input W, H.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block8 blk
#define KERNEL_PASS in, out, blk
inline void TransposeHwTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint p = get_global_id(2);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      if (y >= blk.v[4] || x >= blk.v[5]) continue;
      STORE(LOAD(in, p * blk.v[1] + x * blk.v[0] + y), out, p * blk.v[3] + y * blk.v[2] + x);
    }
  }
}
EACH_VARIANT(TransposeHwTile)
#endif

#if defined(TRANSPOSE_C)
// The planes of each batch item as a grid of b rows of a: input plane i a + j becomes output
// plane j b + i (with (a, b) = (D, C) the depth and channel axes exchange; with the layer's two
// extents, blocks of planes swap as the processor's transpose swaps its blocks).
// Block: input row, plane; output row, plane; a, b.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block8 blk
#define KERNEL_PASS in, out, blk
inline void TransposeCTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint a = max(blk.v[4], 1u), bb = max(blk.v[5], 1u), n = a * bb;
  const uint z = get_global_id(2), batch = z / n, q = z % n;
  const uint j = q / bb, i = q % bb, src = batch * n + i * a + j;
  CopyPlaneTile(in, out, src, z, blk.v[0], blk.v[1], blk.v[2], blk.v[3], item, fw, fh);
}
EACH_VARIANT(TransposeCTile)
#endif

#if defined(TILE)
// The output repeats the input: every position reads the input at the position modulo the
// input's extents (the three names are one kernel; the axes that do not repeat map to
// themselves). Block: input W, H, D, C, B, row, plane; output D, C, row, plane.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block16 blk
#define KERNEL_PASS in, out, blk
inline void TileTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint iw = max(blk.v[0], 1u), ih = max(blk.v[1], 1u), id = max(blk.v[2], 1u);
  const uint ic = max(blk.v[3], 1u), ib = max(blk.v[4], 1u);
  const uint od = max(blk.v[7], 1u), oc = max(blk.v[8], 1u);
  const uint z = get_global_id(2), d = z % od, c = (z / od) % oc, b = z / (od * oc);
  const uint plane = (((b % ib) * ic + c % ic) * id + d % id) * blk.v[6];
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      STORE(LOAD(in, plane + (y % ih) * blk.v[5] + x % iw), out, z * blk.v[10] + y * blk.v[9] + x);
    }
  }
}
EACH_VARIANT(TileTile)
#endif

#if defined(SHUFFLE)
// Channel shuffle with G groups of K channels: output channel g + G k takes input channel
// g K + k. Block: input row, plane; output row, plane; K; G (the layer's group word); a word
// passed through; 0. K 0 copies the channels as they are.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block8 blk
#define KERNEL_PASS in, out, blk
inline void ShuffleTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint k_count = blk.v[4], groups = max(blk.v[5], 1u), channels = k_count * groups;
  const uint z = get_global_id(2);
  uint src = z;
  if (k_count != 0) {
    const uint c = z % channels, batch = z / channels;
    src = batch * channels + (c % groups) * k_count + c / groups;
  }
  CopyPlaneTile(in, out, src, z, blk.v[0], blk.v[1], blk.v[2], blk.v[3], item, fw, fh);
}
EACH_VARIANT(ShuffleTile)
#endif

#if defined(SHUFFLE_CONCAT)
// The two operands concatenated along the channels, then shuffled in two groups: with K
// channels in each, destination channel 2k takes A's channel k and 2k + 1 B's. The block gives
// no channel count or batch, so the host passes operands of equal channels and no depth: the
// destination's plane z (batch x 2K + channel) is then plane z / 2 of operand z % 2, whatever K
// and the batch. The word is the fused activation (1: clamped to [0, bound]); the per-channel
// vector is not read.
// Block: A row, plane; B row, plane; destination row, plane; vector plane; activation.
#define KERNEL_ARGS ACT_IN a, ACT_IN b, ACT_OUT out, CONST_IN vec, float bound, Block8 blk
#define KERNEL_PASS a, b, out, vec, bound, blk
inline void ShuffleConcatTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint z = get_global_id(2), from_b = z % 2, src = z / 2;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      const float v = from_b ? LOAD(b, src * blk.v[3] + y * blk.v[2] + x)
                             : LOAD(a, src * blk.v[1] + y * blk.v[0] + x);
      STORE(Activate(v, blk.v[7], bound, 0.0f), out, z * blk.v[5] + y * blk.v[4] + x);
    }
  }
}
EACH_VARIANT(ShuffleConcatTile)
#endif

#if defined(GATHER)
// Along the axis (0 B, 1 C, 2 H, 3 W), output index j takes the input slice at the index held
// by the indices tensor at position j along the same axis (a float value or an integer by the
// flag; held inside the input). Block: input D, C, row, plane; output D, C, row, plane;
// indices row, plane; layout flag; axis; float flag.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, ACT_IN indices, Block16 blk
#define KERNEL_PASS in, out, indices, blk
inline uint GatherIndex(ACT_IN indices, uint at, uint is_float, uint limit) {
#ifdef IMAGE
  const int v = (int)LOAD(indices, at);
#else
  const int v = is_float ? (int)LOAD(indices, at) : ((__global const int *)indices)[at];
#endif
  return (uint)clamp(v, 0, (int)limit - 1);
}
inline void GatherTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint od = max(blk.v[4], 1u), oc = max(blk.v[5], 1u), id = max(blk.v[0], 1u);
  const uint z = get_global_id(2), d = z % od, c = (z / od) % oc, b = z / (od * oc);
  const uint axis = min(blk.v[11], 3u), is_float = blk.v[12];
  const uint rows = blk.v[3] / max(blk.v[2], 1u);
  // Where position j of the gathered axis lies in the indices: a plane, a row or a column.
  const uint step = axis <= 1 ? blk.v[9] : axis == 2 ? blk.v[8] : 1;
  const uint limit = axis == 1 ? blk.v[1] : axis == 2 ? rows : axis == 3 ? blk.v[2] : 0x7fffffff;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      uint j[4] = {b, c, y, x};
      j[axis] = GatherIndex(indices, j[axis] * step, is_float, limit);
      STORE(LOAD(in, ((j[0] * blk.v[1] + j[1]) * id + d) * blk.v[3] + j[2] * blk.v[2] + j[3]), out,
            z * blk.v[7] + y * blk.v[6] + x);
    }
  }
}
EACH_VARIANT(GatherTile)
#endif

// ---- reductions ------------------------------------------------------------------------------

#if defined(ARG_C) || defined(ARG_DHW) || defined(TOPK)
// Arg-max (or with MIN arg-min) keeps the first position of the best value.
#ifdef MIN
#define BETTER(v, best) ((v) < (best))
#define WORST INFINITY
#else
#define BETTER(v, best) ((v) > (best))
#define WORST -INFINITY
#endif
// An index: as a float value into float outputs, else as an integer.
inline void StoreIndex(ACT_OUT out, uint i, uint index, uint is_float) {
#ifdef IMAGE
  STORE((float)index, out, i);
#else
  if (is_float)
    STORE((float)index, out, i);
  else
    ((__global int *)out)[i] = (int)index;
#endif
}
#endif

#if defined(ARG_C)
// For every position the channel of the best value. Block: input W, H, D, C, row, plane;
// output W, H, D, C, row, plane; float flag.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block16 blk
#define KERNEL_PASS in, out, blk
inline void ArgTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint d_count = max(blk.v[2], 1u), channels = blk.v[3];
  const uint z = get_global_id(2), d = z % d_count, b = z / d_count;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      float best = WORST;
      uint at = 0;
      for (uint c = 0; c < channels; ++c) {
        const float v = LOAD(in, ((b * channels + c) * d_count + d) * blk.v[5] + y * blk.v[4] + x);
        if (BETTER(v, best)) best = v, at = c;
      }
      StoreIndex(out, z * blk.v[11] + y * blk.v[10] + x, at, blk.v[12]);
    }
  }
}
EACH_VARIANT(ArgTile)
#endif

#if defined(ARG_DHW)
// One work group per (channel, batch item): the position (z H + y) W + x of the best value of
// its D x H x W volume. Block as for the channel form.
__kernel void encrypted_kernel_name_0(ACT_IN in, ACT_OUT out, Block16 blk) {
  __local float best_of[256];
  __local uint at_of[256];
  const uint w = blk.v[0], h = blk.v[1], d = max(blk.v[2], 1u), n = w * h * d;
  const uint lid = get_local_id(0), size = get_local_size(0);
  const uint plane = get_global_id(2) * max(blk.v[9], 1u) + get_global_id(1);
  float best = WORST;
  uint at = 0;
  for (uint i = lid; i < n; i += size) {
    const float v = LOAD(in, (plane * d + i / (w * h)) * blk.v[5] + ((i / w) % h) * blk.v[4] + i % w);
    if (BETTER(v, best)) best = v, at = i;
  }
  best_of[lid] = best;
  at_of[lid] = at;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lid != 0) return;
  for (uint k = 1; k < size; ++k)
    if (BETTER(best_of[k], best) || (best_of[k] == best && at_of[k] < at)) best = best_of[k], at = at_of[k];
  StoreIndex(out, plane * blk.v[11], at, blk.v[12]);
}
#endif

#if defined(REDUCE_C)
// Over the channels of every position: the sum times the scale (the mean or the sum), or with
// MAX / MIN the maximum / minimum. Block: W, H, D, C, input row, plane, output row, plane.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, float scale, Block8 blk
#define KERNEL_PASS in, out, scale, blk
inline void ReduceTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint d_count = max(blk.v[2], 1u), channels = blk.v[3];
  const uint z = get_global_id(2), d = z % d_count, b = z / d_count;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
#if defined(MAX)
      float r = -INFINITY;
#elif defined(MIN)
      float r = INFINITY;
#else
      float r = 0.0f;
#endif
      for (uint c = 0; c < channels; ++c) {
        const float v = LOAD(in, ((b * channels + c) * d_count + d) * blk.v[5] + y * blk.v[4] + x);
#if defined(MAX)
        r = fmax(r, v);
#elif defined(MIN)
        r = fmin(r, v);
#else
        r += v;
#endif
      }
#if !defined(MAX) && !defined(MIN)
      r *= scale;
#endif
      STORE(r, out, z * blk.v[7] + y * blk.v[6] + x);
    }
  }
}
EACH_VARIANT(ReduceTile)
#endif

#if defined(TOPK)
// Selection along H: pass i writes the i-th largest of the N rows of a column (the first row
// among equals) to out0 row i and its row to out1 row i. The scratch marks the rows chosen so
// far, one byte an element laid out as the input (a buffer in either memory, of at least a
// byte an element); pass 0 clears the column's marks. One work group a column; in
// image memory the group of a pixel's first column does its four columns.
// Block: input row, plane; out0 D, C, row, plane; out1 row, plane; scratch row, plane; N;
// float flag.
__kernel void encrypted_kernel_name_0(ACT_IN in, ACT_OUT out0, ACT_OUT out1, __global uchar *marks,
                                      Block16 blk, uint pass) {
  __local float best_of[256];
  __local uint at_of[256];
  const uint lid = get_local_id(0), size = get_local_size(0), n = blk.v[10];
  const uint x0 = get_global_id(1), plane = get_global_id(2);
#ifdef IMAGE
  if (x0 % 4 != 0) return;
  const uint columns = 4;
#else
  const uint columns = 1;
#endif
  for (uint x = x0; x < x0 + columns; ++x) {
    const uint base = plane * blk.v[1] + x, mark = plane * blk.v[9] + x;
    float best = -INFINITY;
    uint at = n;
    for (uint y = lid; y < n; y += size) {
      const float v = LOAD(in, base + y * blk.v[0]);
      const bool taken = pass != 0 && marks[mark + y * blk.v[8]] != 0;
      if (pass == 0) marks[mark + y * blk.v[8]] = 0;
      if (!taken && (at == n || v > best)) best = v, at = y;
    }
    best_of[lid] = best;
    at_of[lid] = at;
    barrier(CLK_GLOBAL_MEM_FENCE | CLK_LOCAL_MEM_FENCE);
    if (lid == 0) {
      for (uint k = 1; k < size; ++k)
        if (at_of[k] < n && (at == n || best_of[k] > best || (best_of[k] == best && at_of[k] < at)))
          best = best_of[k], at = at_of[k];
      if (at < n) {
        marks[mark + at * blk.v[8]] = 1;
        STORE(best, out0, plane * blk.v[5] + pass * blk.v[4] + x);
        StoreIndex(out1, plane * blk.v[7] + pass * blk.v[6] + x, at, blk.v[11]);
      }
    }
    barrier(CLK_GLOBAL_MEM_FENCE | CLK_LOCAL_MEM_FENCE);
  }
}
#endif

// ---- colour conversion -----------------------------------------------------------------------

#if defined(NV21_TO_RGB) || defined(RGB_TO_NV21)
// An NV21 tensor is one plane of H x 3/2 rows: luma rows, then a row of chroma pairs V, U for
// every two luma rows (with the layout flag the pairs are U, V). Values are on the 0..255
// scale. The variant flag 1 gives the planes R, G, B, 0 gives B, G, R. Full-range BT.601 as the
// processor's converters: YUV to RGB in 16 fraction bits of whole values, RGB to YUV in float
// truncated to whole values, each 2 x 2 block's chroma from its lower right pixel.
// Block: input H, row, plane; output H, row, plane; variant flag; layout flag.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block8 blk
#define KERNEL_PASS in, out, blk
inline int Clamp255(int v) { return clamp(v, 0, 255); }
#endif

#if defined(NV21_TO_RGB)
inline void Nv21ToRgbTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint h = blk.v[3], in_row = blk.v[1];
  const uint red = blk.v[6] ? 0 : 2, blue = 2 - red, uv = blk.v[7] ? 1 : 0;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      const uint pair = (h + y / 2) * in_row + 2 * (x / 2);
      const int yq = (int)LOAD(in, y * in_row + x) * 65536 + 32768;
      const int dv = (int)LOAD(in, pair + uv) - 128, du = (int)LOAD(in, pair + 1 - uv) - 128;
      const float r = Clamp255((yq + 91881 * dv) >> 16), g = Clamp255((yq - 46793 * dv - 22544 * du) >> 16);
      const float b = Clamp255((yq + 116130 * du) >> 16);
      const uint at = y * blk.v[4] + x, plane = blk.v[5];
      STORE(r, out, red * plane + at);
      STORE(g, out, plane + at);
      STORE(b, out, blue * plane + at);
    }
  }
}
EACH_VARIANT(Nv21ToRgbTile)
#endif

#if defined(RGB_TO_NV21)
inline float Truncate255(float v) { return v > 0.0f ? floor(fmin(v, 255.0f)) : 0.0f; }
inline void RgbToNv21Tile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint h = blk.v[0], in_row = blk.v[1], plane = blk.v[2], out_row = blk.v[4];
  const uint red = blk.v[6] ? 0 : 2, blue = 2 - red, uv = blk.v[7] ? 1 : 0;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx, at = y * in_row + x;
      const float r = LOAD(in, red * plane + at), g = LOAD(in, plane + at), b = LOAD(in, blue * plane + at);
      STORE(Truncate255((r * 0.299f + g * 0.587f) + b * 0.114f), out, y * out_row + x);
      if (x % 2 != 0 || y % 2 != 0 || y + 1 >= h) continue;
      const uint q = at + in_row + 1;  // the block's lower right pixel
      const float qr = LOAD(in, red * plane + q), qg = LOAD(in, plane + q), qb = LOAD(in, blue * plane + q);
      const float u = Truncate255(((qr * -0.1687f + qg * -0.3313f) + qb * 0.5f) + 128.0f);
      const float v = Truncate255(((qr * 0.5f + qg * -0.4187f) + qb * -0.0813f) + 128.0f);
      const uint pair = (h + y / 2) * out_row + x;
      STORE(uv ? u : v, out, pair);
      STORE(uv ? v : u, out, pair + 1);
    }
  }
}
EACH_VARIANT(RgbToNv21Tile)
#endif

// ---- normalisation ---------------------------------------------------------------------------
// Statistics live in plain f32 buffers in either memory: S0 the mean, S1 the inverse deviation
// 1 / sqrt(var + epsilon) (var the mean square deviation), as the processor's instance
// normalisation computes them. The activation word and bound after a normalisation are the
// fused activation of the convolutions: 0 none, 1 the rectifier up to the bound, 2 the leaky
// rectifier with the third owned tensor's per-channel slopes.

#if defined(INORM0) || defined(LNORM0) || defined(INORM1) || defined(LNORM1) || defined(MAD_IN)
#define STATS __global float *
#endif

#if defined(INORM0)
// One work group per statistics entry q: the g planes from plane q g on (a channel's depth
// slices, or a group of channels). Block: W, H, row, plane; S0 plane, S1 plane; g.
__kernel void encrypted_kernel_name_0(ACT_IN in, STATS s0, STATS s1, float epsilon, Block8 blk) {
  __local float part[256];
  const uint w = blk.v[0], h = blk.v[1], g = max(blk.v[6], 1u), n = w * h * g;
  const uint lid = get_local_id(0), size = get_local_size(0), q = get_global_id(1);
  const uint first = q * g;
  float sum = 0.0f;
  for (uint i = lid; i < n; i += size)
    sum += LOAD(in, (first + i / (w * h)) * blk.v[3] + ((i / w) % h) * blk.v[2] + i % w);
  part[lid] = sum;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lid == 0) {
    for (uint k = 1; k < size; ++k) sum += part[k];
    part[0] = sum / (float)max(n, 1u);
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  const float mean = part[0];
  barrier(CLK_LOCAL_MEM_FENCE);
  float dev = 0.0f;
  for (uint i = lid; i < n; i += size) {
    const float d = LOAD(in, (first + i / (w * h)) * blk.v[3] + ((i / w) % h) * blk.v[2] + i % w) - mean;
    dev = fma(d, d, dev);
  }
  part[lid] = dev;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lid != 0) return;
  for (uint k = 1; k < size; ++k) dev += part[k];
  s0[q * blk.v[4]] = mean;
  s1[q * blk.v[5]] = 1.0f / sqrt(dev / (float)max(n, 1u) + epsilon);
}
#endif

#if defined(LNORM0)
// One item per row of a plane: statistics along W into entry plane x S plane + row.
// Block: W, H, row, plane; S0 plane, S1 plane.
__kernel void encrypted_kernel_name_0(ACT_IN in, STATS s0, STATS s1, float epsilon, Block8 blk) {
  const uint w = blk.v[0], y = get_global_id(0), p = get_global_id(1);
  if (y >= blk.v[1]) return;
  const uint base = p * blk.v[3] + y * blk.v[2];
  float sum = 0.0f;
  for (uint x = 0; x < w; ++x) sum += LOAD(in, base + x);
  const float mean = sum / (float)max(w, 1u);
  float dev = 0.0f;
  for (uint x = 0; x < w; ++x) {
    const float d = LOAD(in, base + x) - mean;
    dev = fma(d, d, dev);
  }
  s0[p * blk.v[4] + y] = mean;
  s1[p * blk.v[5] + y] = 1.0f / sqrt(dev / (float)max(w, 1u) + epsilon);
}
#endif

#if defined(INORM1) || defined(LNORM1)
// out = act((x - S0) S1 scale + offset). Instance normalisation: entry z / g of plane z, scale
// and offset per channel; along W: entry plane x S plane + row, scale and offset per column.
// Block: input row, plane; output D, C, row, plane; S0 plane, S1 plane; scale, offset, slope
// planes; g; activation.
#define KERNEL_ARGS                                                                           \
  ACT_IN in, ACT_OUT out, STATS s0, STATS s1, CONST_IN scale, CONST_IN offset, CONST_IN slope, \
      float bound, Block16 blk
#define KERNEL_PASS in, out, s0, s1, scale, offset, slope, bound, blk
inline void NormTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint z = get_global_id(2), d = max(blk.v[2], 1u), c = (z / d) % max(blk.v[3], 1u);
  const uint q = z / max(blk.v[11], 1u), kind = blk.v[12];
  const float slope_c = kind == 2 ? LOAD(slope, c * blk.v[10]) : 0.0f;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
#ifdef LNORM1
    const float mean = s0[z * blk.v[6] + y], inv = s1[z * blk.v[7] + y];
#else
    const float mean = s0[q * blk.v[6]], inv = s1[q * blk.v[7]];
#endif
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
#ifdef LNORM1
      const uint k = x;
#else
      const uint k = c;
#endif
      const float v = (LOAD(in, z * blk.v[1] + y * blk.v[0] + x) - mean) * inv;
      const float r = fma(v, LOAD(scale, k * blk.v[8]), LOAD(offset, k * blk.v[9]));
      STORE(Activate(r, kind, bound, slope_c), out, z * blk.v[5] + y * blk.v[4] + x);
    }
  }
}
EACH_VARIANT(NormTile)
#endif

#if defined(MAD_IN)
// The input normalised per channel plane and modulated: out = act(((x - S0) S1 scale + offset)
// a + b), with a and b inputs 1 and 2 at the same position and scale, offset and slopes per
// channel. Block: input, a, b row and plane; output D, C, row, plane; S0 plane, S1 plane;
// scale, offset, slope planes; input D.
#define KERNEL_ARGS                                                                            \
  ACT_IN in, ACT_IN a, ACT_IN b, ACT_OUT out, STATS s0, STATS s1, CONST_IN scale,                \
      CONST_IN offset, CONST_IN slope, uint kind, float bound, Block16 blk
#define KERNEL_PASS in, a, b, out, s0, s1, scale, offset, slope, kind, bound, blk
inline void MadInTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint z = get_global_id(2), d = max(blk.v[6], 1u), c = (z / d) % max(blk.v[7], 1u);
  const uint q = z / max(blk.v[15], 1u);
  const float mean = s0[q * blk.v[10]], inv = s1[q * blk.v[11]];
  const float k = LOAD(scale, c * blk.v[12]), o = LOAD(offset, c * blk.v[13]);
  const float slope_c = kind == 2 ? LOAD(slope, c * blk.v[14]) : 0.0f;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      const float n = fma((LOAD(in, z * blk.v[1] + y * blk.v[0] + x) - mean) * inv, k, o);
      const float r = fma(n, LOAD(a, z * blk.v[3] + y * blk.v[2] + x), LOAD(b, z * blk.v[5] + y * blk.v[4] + x));
      STORE(Activate(r, kind, bound, slope_c), out, z * blk.v[9] + y * blk.v[8] + x);
    }
  }
}
EACH_VARIANT(MadInTile)
#endif

#if defined(MAX_SELECT)
// 1 where a value is its position's maximum over the channels, else 0. The block carries no
// channel count: the dispatch's planes are the channels (one batch item, one depth slice).
// Block: input row, plane; output row, plane.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, uint4 blk
#define KERNEL_PASS in, out, blk
inline void MaxSelectTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint z = get_global_id(2), channels = get_global_size(2);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx, at = y * blk.x + x;
      float m = -INFINITY;
      for (uint c = 0; c < channels; ++c) m = fmax(m, LOAD(in, c * blk.y + at));
      STORE(LOAD(in, z * blk.y + at) == m ? 1.0f : 0.0f, out, z * blk.w + y * blk.z + x);
    }
  }
}
EACH_VARIANT(MaxSelectTile)
#endif

#if defined(MAX_SELECT_NORM0) || defined(MAX_SELECT_NORM1) || defined(NORMALIZE_C)
// Over the channels of a position (planes (batch x channels + channel) x depth + slice).
inline uint ChannelPlane(uint z, uint c, uint channels, uint depth) {
  const uint d = z % depth, b = z / depth / channels;
  return (b * channels + c) * depth + d;
}
#endif

#if defined(MAX_SELECT_NORM0)
// The processor's channel-maximum normalisation, first step: t = x / (epsilon + the channel
// maximum), 0 where t is at most the threshold, into the scratch tensor.
// Block: input C, row, plane; scratch C, row, plane.
#define KERNEL_ARGS ACT_IN in, ACT_OUT scratch, float threshold, float epsilon, Block8 blk
#define KERNEL_PASS in, scratch, threshold, epsilon, blk
inline void MaxSelectNorm0Tile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint channels = max(blk.v[0], 1u), z = get_global_id(2), c = z % channels;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx, at = y * blk.v[1] + x;
      float m = -INFINITY;
      for (uint k = 0; k < channels; ++k) m = fmax(m, LOAD(in, ChannelPlane(z, k, channels, 1) * blk.v[2] + at));
      const float t = LOAD(in, z * blk.v[2] + at) / (epsilon + m);
      STORE(t <= threshold ? 0.0f : t, scratch, (z / channels * blk.v[3] + c) * blk.v[5] + y * blk.v[4] + x);
    }
  }
}
EACH_VARIANT(MaxSelectNorm0Tile)
#endif

#if defined(MAX_SELECT_NORM1)
// Second step: every value over epsilon plus the sum over the channels.
// Block: scratch C, row, plane; output C, row, plane.
#define KERNEL_ARGS ACT_IN scratch, ACT_OUT out, float epsilon, Block8 blk
#define KERNEL_PASS scratch, out, epsilon, blk
inline void MaxSelectNorm1Tile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint channels = max(blk.v[3], 1u), z = get_global_id(2), c = z % channels;
  const uint base = z / channels * max(blk.v[0], 1u);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx, at = y * blk.v[1] + x;
      float s = 0.0f;
      for (uint k = 0; k < channels; ++k) s += LOAD(scratch, (base + k) * blk.v[2] + at);
      STORE(LOAD(scratch, (base + c) * blk.v[2] + at) / (epsilon + s), out, z * blk.v[5] + y * blk.v[4] + x);
    }
  }
}
EACH_VARIANT(MaxSelectNorm1Tile)
#endif

#if defined(NORMALIZE_C)
// x / sqrt(epsilon + the sum over the channels of x squared) (the order p = 2; other orders
// run as 2, as the processor runs only that one). Block: input D, C, row, plane; output row,
// plane.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, Block8 blk, float2 order_epsilon
#define KERNEL_PASS in, out, blk, order_epsilon
inline void NormalizeTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint depth = max(blk.v[0], 1u), channels = max(blk.v[1], 1u), z = get_global_id(2);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx, at = y * blk.v[2] + x;
      float s = 0.0f;
      for (uint k = 0; k < channels; ++k) {
        const float v = LOAD(in, ChannelPlane(z, k, channels, depth) * blk.v[3] + at);
        s = fma(v, v, s);
      }
      STORE(LOAD(in, z * blk.v[3] + at) / sqrt(order_epsilon.y + s), out, z * blk.v[5] + y * blk.v[4] + x);
    }
  }
}
EACH_VARIANT(NormalizeTile)
#endif

// ---- other operators -------------------------------------------------------------------------

#if defined(EQUAL_SELECT)
// out = c where a equals b, else 0 (the operator passes input 1 as b and c).
// Block: a, b, c, out row and plane.
#define KERNEL_ARGS ACT_IN a, ACT_IN b, ACT_IN c, ACT_OUT out, Block8 blk
#define KERNEL_PASS a, b, c, out, blk
inline void EqualSelectTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint z = get_global_id(2);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      const float va = LOAD(a, z * blk.v[1] + y * blk.v[0] + x), vb = LOAD(b, z * blk.v[3] + y * blk.v[2] + x);
      STORE(va == vb ? LOAD(c, z * blk.v[5] + y * blk.v[4] + x) : 0.0f, out, z * blk.v[7] + y * blk.v[6] + x);
    }
  }
}
EACH_VARIANT(EqualSelectTile)
#endif

#if defined(GMAN)
// A grouped per-channel multiply-add: out = x P0[c / k] + P1[c / k], where k channels share one
// pair of parameters (the word passed; 0 counts as 1). Block: input row, plane; output row,
// plane; P0 plane, P1 plane; k.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, CONST_IN gain, CONST_IN bias, Block8 blk
#define KERNEL_PASS in, out, gain, bias, blk
inline void GmanTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint z = get_global_id(2), channels = get_global_size(2);
  const uint pair = (z % channels) / max(blk.v[6], 1u);
  const float g = LOAD(gain, pair * blk.v[4]), o = LOAD(bias, pair * blk.v[5]);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      STORE(fma(LOAD(in, z * blk.v[1] + y * blk.v[0] + x), g, o), out, z * blk.v[3] + y * blk.v[2] + x);
    }
  }
}
EACH_VARIANT(GmanTile)
#endif

#if defined(COST_VOLUME)
// Stereo matching cost: output channel k at (x, y) is the mean over in0's channels of
// in0(x, y) in1(x - d, y) with the displacement d = first + k step (the layer's two words:
// first as a signed value, step, 0 counting as 1); 0 where x - d falls left of the image.
// Block: in0, in1, output row and plane; in0 C; output C; step; first.
#define KERNEL_ARGS ACT_IN left, ACT_IN right, ACT_OUT out, Block16 blk
#define KERNEL_PASS left, right, out, blk
inline void CostVolumeTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint channels = max(blk.v[6], 1u), out_c = max(blk.v[7], 1u);
  const uint z = get_global_id(2), k = z % out_c, b = z / out_c;
  const int d = (int)blk.v[9] + (int)k * (int)max(blk.v[8], 1u);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const int x = item * fw + dx, sx = x - d;
      float s = 0.0f;
      if (sx >= 0 && sx < (int)blk.v[2])
        for (uint c = 0; c < channels; ++c)
          s = fma(LOAD(left, (b * channels + c) * blk.v[1] + y * blk.v[0] + x),
                  LOAD(right, (b * channels + c) * blk.v[3] + y * blk.v[2] + sx), s);
      STORE(s / (float)channels, out, z * blk.v[5] + y * blk.v[4] + x);
    }
  }
}
EACH_VARIANT(CostVolumeTile)
#endif

#if defined(GRID_SAMPLE)
// Every output position samples the input at the normalised coordinates the grid holds there
// (channels x, y, and z with VOLUME; per batch item), as the usual grid sampling: mode word 0
// bilinear (trilinear), 1 nearest; padding word 0 zeros, 1 the border, 2 reflection; corners
// word 1 maps -1 and 1 to the corner samples' centres, 0 to the image's edges.
// Block: input W, H, D, C, row, plane; output H, D, C, row, plane; grid row, plane; corners,
// mode, padding.
#define KERNEL_ARGS ACT_IN in, ACT_OUT out, ACT_IN grid, Block16 blk
#define KERNEL_PASS in, out, grid, blk
inline float Unnormalise(float g, int n, uint corners) {
  return corners ? (g + 1.0f) * 0.5f * (float)(n - 1) : ((g + 1.0f) * (float)n - 1.0f) * 0.5f;
}
inline float Reflected(float p, int n, uint corners) {
  const float lo = corners ? 0.0f : -0.5f, span = corners ? (float)(n - 1) : (float)n;
  if (span <= 0.0f) return 0.0f;
  float t = fabs(p - lo);
  const float flips = floor(t / span);
  t -= flips * span;
  return ((int)flips % 2 == 0 ? lo + t : lo + span - t);
}
// A sample of plane p at integer (x, y, z); outside by the padding word.
inline float GridTap(ACT_IN in, Block16 blk, uint p, int x, int y, int z) {
  const int w = blk.v[0], h = blk.v[1], d = max((int)blk.v[2], 1);
  if (blk.v[15] != 0) {
    x = clamp(x, 0, w - 1), y = clamp(y, 0, h - 1), z = clamp(z, 0, d - 1);
  } else if (x < 0 || y < 0 || z < 0 || x >= w || y >= h || z >= d) {
    return 0.0f;
  }
  return LOAD(in, (p * d + z) * blk.v[5] + y * blk.v[4] + x);
}
inline void GridSampleTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const uint od = max(blk.v[7], 1u), oc = max(blk.v[8], 1u), corners = blk.v[13];
  const uint zz = get_global_id(2), dz = zz % od, c = (zz / od) % oc, b = zz / (od * oc);
#ifdef VOLUME
  const uint coords = 3;
#else
  const uint coords = 2;
#endif
  const int w = blk.v[0], h = blk.v[1], d = max((int)blk.v[2], 1);
  const uint p = b * blk.v[3] + c;
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      const uint g = ((b * coords) * od + dz) * blk.v[12] + y * blk.v[11] + x;
      float px = Unnormalise(LOAD(grid, g), w, corners);
      float py = Unnormalise(LOAD(grid, g + od * blk.v[12]), h, corners);
      float pz = 0.0f;
#ifdef VOLUME
      pz = Unnormalise(LOAD(grid, g + 2 * od * blk.v[12]), d, corners);
#endif
      if (blk.v[15] == 2) {
        px = clamp(Reflected(px, w, corners), 0.0f, (float)(w - 1));
        py = clamp(Reflected(py, h, corners), 0.0f, (float)(h - 1));
#ifdef VOLUME
        pz = clamp(Reflected(pz, d, corners), 0.0f, (float)(d - 1));
#endif
      }
      float v;
      if (blk.v[14] == 1) {
        v = GridTap(in, blk, p, (int)rint(px), (int)rint(py), (int)rint(pz));
      } else {
        const int x0 = (int)floor(px), y0 = (int)floor(py), z0 = (int)floor(pz);
        const float tx = px - (float)x0, ty = py - (float)y0, tz = pz - (float)z0;
        v = 0.0f;
        for (int k = 0; k < (coords == 3 ? 2 : 1); ++k) {
          const float wz = coords == 3 ? (k ? tz : 1.0f - tz) : 1.0f;
          const float top = mix(GridTap(in, blk, p, x0, y0, z0 + k), GridTap(in, blk, p, x0 + 1, y0, z0 + k), tx);
          const float bot = mix(GridTap(in, blk, p, x0, y0 + 1, z0 + k), GridTap(in, blk, p, x0 + 1, y0 + 1, z0 + k), tx);
          v = fma(wz, mix(top, bot, ty), v);
        }
      }
      STORE(v, out, zz * blk.v[10] + y * blk.v[9] + x);
    }
  }
}
EACH_VARIANT(GridSampleTile)
#endif

#if defined(PRIORBOX)
// Single-shot detector prior boxes as the processor's prior-box layer writes them: for every
// feature cell, for every minimum size, the square box, the box of sqrt(min x max) when there
// are maximum sizes, and one box a ratio other than 1 (sqrt(r) min wide, min / sqrt(r) high);
// each (xmin, ymin, xmax, ymax) over the image size, clipped to [0, 1] with the clip word, in
// output plane 0 one value a row, the variances likewise in plane 1.
// Block: min, max, ratio counts; output W, H, C, row, plane; feature W, H; image W, H; a word
// passed through; clip; boxes a cell. Steps: W, H (f32), cell offset (f32), four variances.
#define KERNEL_ARGS CONST_IN mins, CONST_IN maxs, CONST_IN ratios, ACT_OUT out, Block16 blk, Block8 st
#define KERNEL_PASS mins, maxs, ratios, out, blk, st
// Value i of a vector constant (one value a plane; a plane is one image row in image memory and
// one element for a buffer of single values).
inline float VectorAt(CONST_IN v, uint i) {
#ifdef IMAGE
  return LOAD(v, i * (uint)get_image_width(v) * 4);
#else
  return LOAD(v, i);
#endif
}
inline void PriorBoxPut(ACT_OUT out, Block16 blk, Block8 st, uint* at, float cx, float cy, float hw, float hh) {
  const float iw = (float)blk.v[10], ih = (float)blk.v[11];
  const float v[4] = {(cx - hw) / iw, (cy - hh) / ih, (cx + hw) / iw, (cy + hh) / ih};
  for (int j = 0; j < 4; ++j, ++*at) {
    const float r = blk.v[13] ? (v[j] >= 0.0f ? fmin(v[j], 1.0f) : 0.0f) : v[j];
    STORE(r, out, *at * blk.v[6]);
    STORE(as_float(st.v[3 + j]), out, blk.v[7] + *at * blk.v[6]);
  }
}
inline void PriorBoxTile(KERNEL_ARGS, const int item, const int fw, const int fh, const int fc) {
  const float offset = as_float(st.v[2]);
  for (int dy = 0; dy < fh; ++dy) {
    const uint y = get_global_id(1) * fh + dy;
    for (int dx = 0; dx < fw; ++dx) {
      const uint x = item * fw + dx;
      if (x >= blk.v[8] || y >= blk.v[9]) continue;
      const float cx = as_float(st.v[0]) * ((float)x + offset), cy = as_float(st.v[1]) * ((float)y + offset);
      uint at = 4 * blk.v[14] * (blk.v[8] * y + x);
      for (uint i = 0; i < blk.v[0]; ++i) {
        const float s = VectorAt(mins, i);
        PriorBoxPut(out, blk, st, &at, cx, cy, s * 0.5f, s * 0.5f);
        if (blk.v[1] >= 1) {
          const float side = sqrt(s * VectorAt(maxs, i));
          PriorBoxPut(out, blk, st, &at, cx, cy, side * 0.5f, side * 0.5f);
        }
        for (uint r = 0; r < blk.v[2]; ++r) {
          const float ratio = VectorAt(ratios, r);
          if (fabs(ratio - 1.0f) < 1e-6f) continue;
          PriorBoxPut(out, blk, st, &at, cx, cy, sqrt(ratio) * s * 0.5f, s / sqrt(ratio) * 0.5f);
        }
      }
    }
  }
}
EACH_VARIANT(PriorBoxTile)
#endif

#if defined(LSTM0) || defined(LSTM1) || defined(LSTM2)
// The LSTM over H as time: input rows are time steps of W features, output rows the hidden
// states of W units. Gates in the order input, forget, cell, output (i, f, g, o): gate row
// r = k W + u of the weights is one plane of the weight tensor (its features along W), the
// bias one value a plane. S holds each step's input contribution (plane b T + t, row k),
// T1 the gate values of the current step (plane b, row k), T2 the cell state (one f32 a unit
// and batch item, a plain buffer). Each item does four units (in image memory one pixel).
// i = s(x_i), f = s(x_f), g = tanh(x_g), o = s(x_o); c = f c' + i g; h = o tanh(c).
#ifdef IMAGE
#define GATES __read_write image2d_t
float __attribute__((overloadable)) LoadAt(__read_write image2d_t im, uint i) {
  const uint row = get_image_width(im) * 4;
  return Component(read_imagef(im, (int2)((i % row) / 4, i / row)), i % 4);
}
void __attribute__((overloadable)) StoreAt(__read_write image2d_t im, uint i, float v) {
  const uint row = get_image_width(im) * 4;
  const int2 at = (int2)((i % row) / 4, i / row);
  float4 px = read_imagef(im, at);
  const uint k = i % 4;
  px = (float4)(k == 0 ? v : px.x, k == 1 ? v : px.y, k == 2 ? v : px.z, k == 3 ? v : px.w);
  write_imagef(im, at, px);
  atomic_work_item_fence(CLK_IMAGE_MEM_FENCE, memory_order_acq_rel, memory_scope_work_item);
}
#else
#define GATES __global store_t *
#endif
inline float Sigmoid(float x) { return 1.0f / (1.0f + exp(-x)); }
#endif

#if defined(LSTM0)
// Every step's input contribution: item (four units, gate, step of a batch item).
// Block: input W, row, plane; output W, H; S row, plane; weights row, plane; bias row, plane.
__kernel void encrypted_kernel_name_0(ACT_IN in, ACT_OUT s, CONST_IN weights, CONST_IN bias, Block16 blk) {
  const uint k = get_global_id(1), bt = get_global_id(2);
  const uint units = blk.v[3], steps = max(blk.v[4], 1u), t = bt % steps, b = bt / steps;
  for (uint u = (uint)get_global_id(0) * 4; u < min((uint)get_global_id(0) * 4 + 4, units); ++u) {
    const uint r = k * units + u;
    float acc = LOAD(bias, r * blk.v[10]);
    for (uint j = 0; j < blk.v[0]; ++j)
      acc = fma(LOAD(weights, r * blk.v[8] + j), LOAD(in, b * blk.v[2] + t * blk.v[1] + j), acc);
    STORE(acc, s, bt * blk.v[6] + k * blk.v[5] + u);
  }
}
#endif

#if defined(LSTM1)
// Step t's gate values: the input contribution plus the recurrent one of the hidden state of
// step t - 1 (the output's row t - 1; none at t = 0). Item (four units, gate, batch item).
// Block: output W, H, row, plane; units; T1 row, plane; weights row, plane; S row, plane.
__kernel void encrypted_kernel_name_0(uint t, ACT_OUT out, GATES gates, CONST_IN weights, ACT_IN s, Block16 blk) {
  const uint k = get_global_id(1), b = get_global_id(2);
  const uint units = blk.v[4], steps = max(blk.v[1], 1u);
  for (uint u = (uint)get_global_id(0) * 4; u < min((uint)get_global_id(0) * 4 + 4, units); ++u) {
    const uint r = k * units + u;
    float acc = LOAD(s, (b * steps + t) * blk.v[10] + k * blk.v[9] + u);
    if (t > 0)
      for (uint j = 0; j < units; ++j)
        acc = fma(LOAD(weights, r * blk.v[8] + j), LOAD(out, b * blk.v[3] + (t - 1) * blk.v[2] + j), acc);
#ifdef IMAGE
    StoreAt(gates, b * blk.v[6] + k * blk.v[5] + u, acc);
#else
    STORE_PLAIN(acc, gates, b * blk.v[6] + k * blk.v[5] + u);
#endif
  }
}
#endif

#if defined(LSTM2)
// Step t's states: item (four units, batch item).
// Block: units; T1 row, plane; steps; output row, plane; T2 row, plane.
__kernel void encrypted_kernel_name_0(uint t, GATES gates, ACT_OUT out, __global float *cell, Block8 blk) {
  const uint b = get_global_id(1), units = blk.v[0];
  for (uint u = (uint)get_global_id(0) * 4; u < min((uint)get_global_id(0) * 4 + 4, units); ++u) {
    float x[4];
    for (uint k = 0; k < 4; ++k) {
#ifdef IMAGE
      x[k] = LoadAt(gates, b * blk.v[2] + k * blk.v[1] + u);
#else
      x[k] = LOAD_PLAIN(gates, b * blk.v[2] + k * blk.v[1] + u);
#endif
    }
    const uint at = b * blk.v[7] + u;
    const float c = fma(Sigmoid(x[1]), t > 0 ? cell[at] : 0.0f, Sigmoid(x[0]) * tanh(x[2]));
    cell[at] = c;
    STORE(Sigmoid(x[3]) * tanh(c), out, b * blk.v[5] + t * blk.v[4] + u);
  }
}
#endif
