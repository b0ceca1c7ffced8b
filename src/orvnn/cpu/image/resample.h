// The crop-and-resize kernels of the 8-bit image operators as one template over a source (how
// a format addresses its luma and chroma), a sampler (bilinear through coordinate tables or
// nearest through index tables) and a sink (RGB or BGR planes after conversion, or three planes
// as sampled). A kernel gathers a run of output columns into luma and chroma rows and hands
// them to the sink, which converts and stores the run with vector code.
#pragma once

#include <cstdint>

#include "orvnn/cpu/image/image_common.h"

namespace orvnn::image {

// The argument record of one batch item.
struct CropResizeKernelParam {
  int32_t in_h, in_w, in_row, in_plane;
  int32_t out_h, out_w, out_row, out_plane;
  const uint8_t* luma;
  uint8_t* out;
  int32_t layout;  // 16 V,U pairs, 17 U,V pairs (NV sources)
  int32_t order;   // 0 R, G, B planes; 1 B, G, R
  int32_t crop_x, crop_y, crop_h, crop_w;
  const ResizeCoord* cols;
  const ResizeCoord* rows;
  int32_t mode;
  float scale_y, scale_x;
  int32_t* nearest;  // 16-aligned index table over the output row stride
  int32_t bits;
  const uint8_t* chroma;   // NV: the interleaved plane; planar: U
  const uint8_t* chroma2;  // planar: V
  int32_t chroma_row;
};

struct Chroma {
  int32_t u, v;
};

// ---- Sources. Luma(x, y) takes absolute pixels; SplitChroma the chroma of a bilinear tap at
// crop offsets (dx, dy); AbsoluteChroma that of a source pixel. ----

// Three full-resolution planes sampled alike (no conversion).
struct PlanarSource {
  static constexpr bool kPacked = false;
  static int32_t Luma(const CropResizeKernelParam& p, int32_t x, int32_t y) {
    return p.luma[y * p.in_row + x];
  }
  static Chroma AbsoluteChroma(const CropResizeKernelParam& p, int32_t x, int32_t y) {
    const int32_t at = p.in_plane + y * p.in_row + x;
    return {p.luma[at], p.luma[at + p.in_plane]};
  }
  static Chroma SplitChroma(const CropResizeKernelParam& p, int32_t dx, int32_t dy) {
    return AbsoluteChroma(p, p.crop_x + dx, p.crop_y + dy);
  }
};

// Y plane and one plane of byte pairs per two luma rows; V first for layout 16.
struct NvSource {
  static constexpr bool kPacked = false;
  static int32_t Luma(const CropResizeKernelParam& p, int32_t x, int32_t y) {
    return p.luma[y * p.in_row + x];
  }
  static Chroma Pair(const CropResizeKernelParam& p, int32_t row, int32_t byte) {
    const uint8_t* at = p.chroma + row * p.in_row + byte;
    return p.layout == layout::kNv21 ? Chroma{at[1], at[0]} : Chroma{at[0], at[1]};
  }
  static Chroma AbsoluteChroma(const CropResizeKernelParam& p, int32_t x, int32_t y) {
    return Pair(p, y >> 1, x & ~1);
  }
  static Chroma SplitChroma(const CropResizeKernelParam& p, int32_t dx, int32_t dy) {
    return Pair(p, (p.crop_y >> 1) + (dy >> 1), (p.crop_x & ~1) + (dx & ~1));
  }
};

// Planar 4:2:0: U and V planes of half width and height, `chroma_row` bytes a row.
struct Planar420Source {
  static constexpr bool kPacked = false;
  static int32_t Luma(const CropResizeKernelParam& p, int32_t x, int32_t y) {
    return p.luma[y * p.in_row + x];
  }
  static Chroma At(const CropResizeKernelParam& p, int32_t cx, int32_t cy) {
    const int32_t at = cy * p.chroma_row + cx;
    return {p.chroma[at], p.chroma2[at]};
  }
  static Chroma AbsoluteChroma(const CropResizeKernelParam& p, int32_t x, int32_t y) {
    return At(p, x >> 1, y >> 1);
  }
  static Chroma SplitChroma(const CropResizeKernelParam& p, int32_t dx, int32_t dy) {
    return At(p, (p.crop_x >> 1) + (dx >> 1), (p.crop_y >> 1) + (dy >> 1));
  }
};

// Planar 4:2:2: chroma rows of W/2 samples, two to a luma row stride.
struct Planar422Source {
  static constexpr bool kPacked = false;
  static int32_t Luma(const CropResizeKernelParam& p, int32_t x, int32_t y) {
    return p.luma[y * p.in_row + x];
  }
  static Chroma At(const CropResizeKernelParam& p, int32_t cx, int32_t row) {
    const int32_t at = (row >> 1) * p.in_row + (row & 1) * (p.in_w >> 1) + cx;
    return {p.chroma[at], p.chroma2[at]};
  }
  static Chroma AbsoluteChroma(const CropResizeKernelParam& p, int32_t x, int32_t y) {
    return At(p, x >> 1, y);
  }
  static Chroma SplitChroma(const CropResizeKernelParam& p, int32_t dx, int32_t dy) {
    return At(p, (p.crop_x >> 1) + (dx >> 1), p.crop_y + dy);
  }
};

// Packed 4:2:2 in pairs of four bytes; the tensor's W counts bytes.
template <int kLuma, int kU, int kV>
struct PackedSource {
  static constexpr bool kPacked = true;
  static int32_t Luma(const CropResizeKernelParam& p, int32_t x, int32_t y) {
    return p.luma[y * p.in_row + 2 * x + kLuma];
  }
  static Chroma AbsoluteChroma(const CropResizeKernelParam& p, int32_t x, int32_t y) {
    const uint8_t* pair = p.luma + y * p.in_row + 4 * (x >> 1);
    return {pair[kU], pair[kV]};
  }
  static Chroma SplitChroma(const CropResizeKernelParam& p, int32_t dx, int32_t dy) {
    return AbsoluteChroma(p, p.crop_x + dx, p.crop_y + dy);
  }
};
using YuyvSource = PackedSource<0, 1, 3>;
using UyvySource = PackedSource<1, 0, 2>;

// ---- Sinks: store a run of n columns from j of output row i. ----

// Converts with the fixed-point formula; order 1 swaps the R and B planes.
struct RgbSink {
  static void Store(const CropResizeKernelParam& p, int32_t i, int32_t j, int32_t n,
                    const uint8_t* y, const uint8_t* u, const uint8_t* v);
};

// Three planes as sampled: Y (or plane 0), U, V.
struct PlanesSink {
  static void Store(const CropResizeKernelParam& p, int32_t i, int32_t j, int32_t n,
                    const uint8_t* y, const uint8_t* u, const uint8_t* v);
};

// Converts one run in vector code (resample.cpp).
void ConvertRunToRgb(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t n, uint8_t* r,
                     uint8_t* g, uint8_t* b);
// The chroma of n pixels from their pairs (V first when v_at is 0), spread two pixels a pair;
// the run starts at an even pixel.
void SpreadChromaPairs(const uint8_t* pairs, int32_t n, int32_t v_at, uint8_t* u, uint8_t* v);
// The plain per-pixel form of the conversion, for comparison.
void ConvertRunToRgbPlain(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t n,
                          uint8_t* r, uint8_t* g, uint8_t* b);

inline void RgbSink::Store(const CropResizeKernelParam& p, int32_t i, int32_t j, int32_t n,
                           const uint8_t* y, const uint8_t* u, const uint8_t* v) {
  uint8_t* row = p.out + i * p.out_row + j;
  uint8_t* first = p.order == 0 ? row : row + 2 * p.out_plane;
  uint8_t* last = p.order == 0 ? row + 2 * p.out_plane : row;
  ConvertRunToRgb(y, u, v, n, first, row + p.out_plane, last);
}

inline void PlanesSink::Store(const CropResizeKernelParam& p, int32_t i, int32_t j, int32_t n,
                              const uint8_t* y, const uint8_t* u, const uint8_t* v) {
  uint8_t* row = p.out + i * p.out_row + j;
  for (int32_t k = 0; k < n; ++k) {
    row[k] = y[k];
    row[p.out_plane + k] = u[k];
    row[2 * p.out_plane + k] = v[k];
  }
}

inline constexpr int32_t kRun = 128;

// ---- Samplers. ----

template <class Source, class Sink>
void BilinearKernel(const CropResizeKernelParam* args) {
  const CropResizeKernelParam& p = *args;
  uint8_t ys[kRun], us[kRun], vs[kRun];
  const int32_t bits = p.bits;
  for (int32_t i = 0; i < p.out_h; ++i) {
    const ResizeCoord r = p.rows[i];
    const int32_t y0 = p.crop_y + r.lower, y1 = p.crop_y + r.upper;
    for (int32_t j0 = 0; j0 < p.out_w; j0 += kRun) {
      const int32_t n = std::min(kRun, p.out_w - j0);
      for (int32_t k = 0; k < n; ++k) {
        const ResizeCoord c = p.cols[j0 + k];
        const int32_t x0 = p.crop_x + c.lower, x1 = p.crop_x + c.upper;
        ys[k] = static_cast<uint8_t>(BilinearU8(Source::Luma(p, x0, y0), Source::Luma(p, x1, y0),
                                                Source::Luma(p, x0, y1), Source::Luma(p, x1, y1),
                                                c.fraction, r.fraction, bits));
        const Chroma c00 = Source::SplitChroma(p, c.lower, r.lower);
        const Chroma c01 = Source::SplitChroma(p, c.upper, r.lower);
        const Chroma c10 = Source::SplitChroma(p, c.lower, r.upper);
        const Chroma c11 = Source::SplitChroma(p, c.upper, r.upper);
        us[k] = static_cast<uint8_t>(
            BilinearU8(c00.u, c01.u, c10.u, c11.u, c.fraction, r.fraction, bits));
        vs[k] = static_cast<uint8_t>(
            BilinearU8(c00.v, c01.v, c10.v, c11.v, c.fraction, r.fraction, bits));
      }
      Sink::Store(p, i, j0, n, ys, us, vs);
    }
  }
}

// Pixel width of the source: packed tensors count bytes.
template <class Source>
int32_t PixelWidth(const CropResizeKernelParam& p) {
  return Source::kPacked ? p.in_w >> 1 : p.in_w;
}

template <class Source, class Sink>
void NearestKernel(const CropResizeKernelParam* args) {
  const CropResizeKernelParam& p = *args;
  const int32_t step_x = NearestStep(p.scale_x), step_y = NearestStep(p.scale_y);
  const int32_t width = PixelWidth<Source>(p);
  int32_t* xs = p.nearest;
  for (int32_t j = 0; j < p.out_row; ++j) xs[j] = NearestIndex(p.crop_x, j, step_x, width);
  uint8_t ys[kRun], us[kRun], vs[kRun];
  for (int32_t i = 0; i < p.out_h; ++i) {
    const int32_t y = NearestIndex(p.crop_y, i, step_y, p.in_h);
    for (int32_t j0 = 0; j0 < p.out_w; j0 += kRun) {
      const int32_t n = std::min(kRun, p.out_w - j0);
      for (int32_t k = 0; k < n; ++k) {
        const int32_t x = xs[j0 + k];
        ys[k] = static_cast<uint8_t>(Source::Luma(p, x, y));
        const Chroma c = Source::AbsoluteChroma(p, x, y);
        us[k] = static_cast<uint8_t>(c.u);
        vs[k] = static_cast<uint8_t>(c.v);
      }
      Sink::Store(p, i, j0, n, ys, us, vs);
    }
  }
}

// A crop of the output's size: every source pixel once, from the crop origin.
template <class Source>
void CopyKernel(const CropResizeKernelParam* args) {
  const CropResizeKernelParam& p = *args;
  uint8_t ys[kRun], us[kRun], vs[kRun];
  for (int32_t i = 0; i < p.out_h; ++i) {
    const int32_t y = std::min(p.crop_y + i, p.in_h - 1);
    for (int32_t j0 = 0; j0 < p.out_w; j0 += kRun) {
      const int32_t n = std::min(kRun, p.out_w - j0);
      for (int32_t k = 0; k < n; ++k) {
        const int32_t x = p.crop_x + j0 + k;
        ys[k] = static_cast<uint8_t>(Source::Luma(p, x, y));
        const Chroma c = Source::AbsoluteChroma(p, x, y);
        us[k] = static_cast<uint8_t>(c.u);
        vs[k] = static_cast<uint8_t>(c.v);
      }
      PlanesSink::Store(p, i, j0, n, ys, us, vs);
    }
  }
}

using ImageKernel = void (*)(const CropResizeKernelParam*);

}  // namespace orvnn::image
