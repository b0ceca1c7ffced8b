/*
 * Shrinks a rectangle of a frame by a whole factor, writing 8-bit planes. tarsel_resample trims
 * the rectangle, derives the output size and picks a path by the source's format code. RAW mosaics
 * go to a kernel for factor 2, 4 or 8; the two larger ones sum each block by colour and share one
 * output step, while factor 2 writes luma from green alone. YUV sources are read through one
 * accessor that hides their layouts, either copied at factor 1 or averaged from a few taps per
 * block.
 */
#include "tarsel/resample.h"

#include <algorithm>

#include "tarsel/handle.h"
#include "tarsel/image.h"
#include "tarsel/tone_ops.h"

namespace dl::tarsel {
namespace {

uint8_t& At(const PixdOffscreen& f, int plane, int x, int y) { return PlaneRow(f, y, plane)[x]; }

struct Area {
  int left, top, cols, rows;  // output size; block (i, j) starts at (left + f j, top + f i)
};

// Colour at each cell position (0 R, 1 G, 2 B) by pattern code.
int ColourAt(int32_t pattern, int k) {
  // k is 2 * (row & 1) + (column & 1), and the pattern must be 100 to 103. For 102, k = 1 gives 0,
  // red.
  static constexpr int kColours[4][4] = {{0, 1, 1, 2}, {2, 1, 1, 0}, {1, 0, 2, 1}, {1, 2, 0, 1}};
  return kColours[pattern - 100][k];  // 100 RGGB, 101 BGGR, 102 GRBG, 103 GBRG
}

// Gains, the display curve and BT.601 luma weights of the factor-4 and -8 kernels. Red and blue
// come to 10 bits through their Q10 gain shifted by 12; green keeps its 12-bit sum scale, so it
// weighs four times as much and saturates at a quarter of the range, as the kernels define it.
void RawColourOut(const PixdOffscreen& dst, int x, int y, int r12, int g12, int b12,
                  const TarselResampleParam& p, int32_t pattern, bool colour_sum) {
  const uint16_t* curve = tarsel_tone_curve_for_mode(0);
  int rk = 0, bk = 3;
  for (int k = 0; k < 4; ++k) {
    if (ColourAt(pattern, k) == 0) rk = k;
    if (ColourAt(pattern, k) == 2) bk = k;
  }
  const int gi = static_cast<int>(p.fDigitalGain + 0.5f);
  // With a gain of 1024, an r12 of 4000 becomes 1000. The lower limit also catches sums that fell
  // below black, so the curve index stays in 0..1023.
  const int R = std::clamp(((p.i32Gain[rk] * r12 + 2048) >> 12) * gi, 0, 1023);
  const int G = std::clamp(g12 * gi, 0, 1023);
  const int B = std::clamp(((p.i32Gain[bk] * b12 + 2048) >> 12) * gi, 0, 1023);
  // The weights are Q15, and the other 6 bits of the shift take the curve's scale down to 8 bits,
  // as the shift by 6 does at factor 2. Three full 16-bit curve values would overflow 32 bits,
  // hence the wide sum.
  const int64_t luma = (9798 * int64_t{curve[R]} + 19235 * int64_t{curve[G]} +
                        3736 * int64_t{curve[B]} + (1 << 20)) >>
                       21;
  At(dst, 0, x, y) = static_cast<uint8_t>(std::clamp<int64_t>(luma, 0, 255));
  if (colour_sum) {
    // Planes 1 and 2 hold the high and low byte of one number up to 4092. The other branch stores
    // 4 * G on the same scale: G = 1000 gives 4000, stored as 15 and 160.
    const int S = R + 2 * G + B;
    At(dst, 1, x, y) = static_cast<uint8_t>(S >> 8);
    At(dst, 2, x, y) = static_cast<uint8_t>(S & 255);
  } else {
    At(dst, 1, x, y) = static_cast<uint8_t>(G >> 6);
    At(dst, 2, x, y) = static_cast<uint8_t>((G * 4) & 255);
  }
}

void tarsel_resample_raw_x2(const PixdOffscreen& s, const PixdOffscreen& d, const Area& a,
                            int depth, int32_t pattern, const TarselResampleParam& p) {
  const uint16_t* curve = tarsel_tone_curve_for_mode(0);
  int g0 = 1, g1 = 2;
  if (ColourAt(pattern, 0) == 1) g0 = 0, g1 = 3;
  const int bl = static_cast<int>(p.u32BlackLevel[1] + p.u32BlackLevel[2]);
  for (int i = 0; i < a.rows; ++i) {
    const int y = a.top + 2 * i;
    for (int j = 0; j < a.cols; ++j) {
      const int x = a.left + 2 * j;
      const int G = PlaneRow<const uint16_t>(s, y + (g0 >> 1))[x + (g0 & 1)] +
                    PlaneRow<const uint16_t>(s, y + (g1 >> 1))[x + (g1 & 1)];
      // Two samples sum to depth + 1 bits, so the shift leaves 10, with half a step added first.
      // At depth 12 a sum of 4256 less a black of 128 gives (4128 + 4) >> 3 = 516.
      const int v = std::clamp((G - bl + (1 << (depth - 10))) >> (depth - 9), 0, 1023);
      At(d, 0, j, i) = static_cast<uint8_t>(curve[v] >> 6);
    }
  }
}

// Sums of the red, green and blue samples of the f x f block (i, j) of the area.
void BlockSums(const PixdOffscreen& s, const Area& a, int i, int j, int f, int32_t pattern,
               int64_t sum[3]) {
  sum[0] = sum[1] = sum[2] = 0;
  for (int y = 0; y < f; ++y) {
    const uint16_t* row = PlaneRow<const uint16_t>(s, a.top + f * i + y) + a.left + f * j;
    // Colour is counted from the block's corner. f is even here, so all blocks share the phase of
    // the area's top left, which matches the frame's pattern only if left and top are even.
    for (int x = 0; x < f; ++x) sum[ColourAt(pattern, ((y & 1) << 1) | (x & 1))] += row[x];
  }
}

// One output per 4 x 4 block, its sums less the black levels of their positions.
void tarsel_resample_raw_x4(const PixdOffscreen& s, const PixdOffscreen& d, const Area& a,
                            int depth, int32_t pattern, const TarselResampleParam& p) {
  const uint32_t* bl = p.u32BlackLevel;
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) {
      int64_t sum[3];
      BlockSums(s, a, i, j, 4, pattern, sum);
      // Four samples sum to depth + 2 bits and the eight greens to depth + 3, so these shifts
      // bring both to 12 bits. Black is widened to a signed type first, so a block darker than
      // black goes negative instead of wrapping.
      const int r12 = static_cast<int>((sum[0] - 4 * int64_t{bl[0]}) >> (depth - 10));
      const int g12 = static_cast<int>((sum[1] - 4 * (int64_t{bl[1]} + bl[2]) + 1) >> (depth - 9));
      const int b12 = static_cast<int>((sum[2] - 4 * int64_t{bl[2]}) >> (depth - 10));
      RawColourOut(d, j, i, r12, g12, b12, p, pattern, false);
    }
}

// One output per 8 x 8 block, its sums less the one black level k, rounded and limited.
void tarsel_resample_raw_x8(const PixdOffscreen& s, const PixdOffscreen& d, const Area& a,
                            int depth, int32_t pattern, const TarselResampleParam& p,
                            uint32_t black) {
  // sh is depth - 8: the 16 red or blue samples of a block sum to depth + 4 bits and come down to
  // 12. At 16 bits a full-scale block with no black rounds up to 4096, which the upper limit holds
  // at 4095.
  const int sh = depth == 10 ? 2 : (depth == 12 ? 4 : (depth == 14 ? 6 : 8));
  const int64_t k = black;
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) {
      int64_t sum[3];
      BlockSums(s, a, i, j, 8, pattern, sum);
      const int r12 =
          static_cast<int>(std::clamp<int64_t>((sum[0] - 16 * k + (1 << (sh - 1))) >> sh, 0, 4095));
      const int g12 =
          static_cast<int>(std::clamp<int64_t>((sum[1] - 32 * k + (1 << sh)) >> (sh + 1), 0, 4095));
      const int b12 =
          static_cast<int>(std::clamp<int64_t>((sum[2] - 16 * k + (1 << (sh - 1))) >> sh, 0, 4095));
      RawColourOut(d, j, i, r12, g12, b12, p, pattern, true);
    }
}

// ---- YUV sources ----

struct Yuv {
  const PixdOffscreen& s;
  int Y(int x, int y) const {
    // Packed bytes run Y U Y V for each pair of pixels: x = 5 has its luma at byte 10, with U at 9
    // and V at 11.
    if (s.u32PixelArrayFormat == 0x501)
      return s.ppu8Plane[0][static_cast<std::ptrdiff_t>(y) * s.pi32Pitch[0] + 4 * (x >> 1) +
                            2 * (x & 1)];
    return s.ppu8Plane[0][static_cast<std::ptrdiff_t>(y) * s.pi32Pitch[0] + x];
  }
  // c = 0 for U, 1 for V.
  int C(int c, int x, int y) const {
    // x and y are luma coordinates in all layouts; the halving for subsampled chroma happens here,
    // so callers can use the same taps for all planes.
    switch (s.u32PixelArrayFormat) {
      case 0x501:
        return s.ppu8Plane[0][static_cast<std::ptrdiff_t>(y) * s.pi32Pitch[0] + 4 * (x >> 1) + 1 +
                              2 * c];
      case 0x601:
        return s
            .ppu8Plane[1 + c][static_cast<std::ptrdiff_t>(y >> 1) * s.pi32Pitch[1 + c] + (x >> 1)];
      case 0x603:
        return s.ppu8Plane[1 + c][static_cast<std::ptrdiff_t>(y) * s.pi32Pitch[1 + c] + (x >> 1)];
      default: {
        const int row = s.u32PixelArrayFormat == 0x803 ? y : y >> 1;
        const bool u_first = s.u32PixelArrayFormat != 0x802;
        return s.ppu8Plane[1][static_cast<std::ptrdiff_t>(row) * s.pi32Pitch[1] + (x & ~1) +
                              ((c == 0) == u_first ? 0 : 1)];
      }
    }
  }
  int Get(int plane, int x, int y) const { return plane == 0 ? Y(x, y) : C(plane - 1, x, y); }
};

// Keeps other codes away from Yuv::C, whose default case would read them as two-plane interleaved
// chroma.
bool IsYuv(uint32_t f) {
  return f == 0x501 || f == 0x601 || f == 0x603 || f == 0x801 || f == 0x802 || f == 0x803;
}

// Luma and chroma of one block from a sparse grid of taps.
int Sparse(const Yuv& in, int plane, int x0, int y0, int f) {
  // f must be at least 2, since the default case would read outside a block of 1.
  auto at = [&](int i, int j) { return in.Get(plane, x0 + i, y0 + j); };
  switch (f) {
    case 2:
      return (at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1)) >> 2;
    case 3:
      if (in.s.u32PixelArrayFormat == 0x501) {
        const int m1 = (at(0, 1) + at(2, 1)) / 2,
                  m02 = (at(0, 0) + at(2, 0) + at(0, 2) + at(2, 2)) / 4;
        // 174763 / 2^20 is a sixth, so this is the mean of six taps: m1 and m02 both at 100 give
        // 600 and then 100.
        return static_cast<int>((int64_t{2 * m1 + 4 * m02} * 174763) >> 20);
      }
      [[fallthrough]];
    case 4:
      return (at(0, 0) + at(2, 0) + at(0, 2) + at(2, 2)) >> 2;
    default: {
      // The last tap lies at offset 4 for factors 5 and 6 and at 6 for 7 and 8, so the grid stays
      // inside its block.
      const int step = f <= 6 ? 2 : 3;
      int sum = 0;
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) sum += at(step * i, step * j);
      return static_cast<int>((int64_t{sum} * 116508) >> 20);
    }
  }
}

// Factor 1: luma copied, chroma brought to full resolution from its pairs.
void YuvX1(const Yuv& in, const PixdOffscreen& d, const Area& a) {
  const bool packed = in.s.u32PixelArrayFormat == 0x501;
  for (int i = 0; i < a.rows; ++i) {
    const int y = a.top + i;
    const int pairs = (in.s.i32Width + 1) / 2;
    // Pairs are clamped to the frame, not to the area: a neighbour outside the rectangle is still
    // used, and at the frame's edge the end pair repeats.
    auto pair = [&](int c, int k) { return in.C(c, 2 * std::clamp(k, 0, pairs - 1), y); };
    for (int j = 0; j < a.cols; ++j) {
      const int x = a.left + j, k = x >> 1;
      At(d, 0, j, i) = static_cast<uint8_t>(in.Y(x, y));
      int u, v;
      if ((x & 1) == 0) {
        u = pair(0, k);
        v = (pair(1, k - 1) + pair(1, k)) >> 1;
      } else {
        v = pair(1, k);
        u = packed ? (pair(0, k) + pair(0, k + 1)) >> 1 : (pair(0, k - 1) + pair(0, k)) >> 1;
      }
      At(d, 1, j, i) = static_cast<uint8_t>(u);
      At(d, 2, j, i) = static_cast<uint8_t>(v);
    }
  }
}

}  // namespace

// Leaves both outputs untouched for a code outside the four groups, so the caller presets depth to
// 0 and reads that as not RAW. Code 3346 gives depth 12 and pattern 102.
void tarsel_raw_format_info(uint32_t format, int32_t* depth, int32_t* pattern) {
  static constexpr int32_t kPatterns[4] = {100, 102, 103, 101};
  struct Group {
    uint32_t first;
    int32_t depth;
  };
  for (const Group g : {Group{3337, 10}, Group{3345, 12}, Group{3393, 14}, Group{3361, 16}})
    if (format >= g.first && format < g.first + 4) {
      *depth = g.depth;
      *pattern = kPatterns[format - g.first];
    }
}

int32_t tarsel_resample(const PixdOffscreen& src, const PixdOffscreen& dst, const PixdOffscreen*,
                        const OrvRect* rect, int32_t f, const TarselResampleParam& params, uint32_t,
                        uint32_t black) {
  if (f < 1) return kTarselBadArgument;
  if (f > 8) return kTarselOk;
  OrvRect r = rect != nullptr ? *rect : OrvRect{0, 0, src.i32Width - 1, src.i32Height - 1};
  // right and bottom are inclusive. Trimming to a multiple of 2 * f makes the output sides even: a
  // width of 101 at factor 4 drops 5 columns and gives 24. A side shorter than 2 * f leaves
  // nothing, and the call returns kTarselOk without writing.
  r.right -= (r.right + 1 - r.left) % (2 * f);
  r.bottom -= (r.bottom + 1 - r.top) % (2 * f);
  const Area a{r.left, r.top, (r.right + 1) / f - r.left / f, (r.bottom + 1) / f - r.top / f};
  if (a.cols < 1 || a.rows < 1) return kTarselOk;
  int32_t depth = 0, pattern = 0;
  tarsel_raw_format_info(src.u32PixelArrayFormat, &depth, &pattern);
  if (depth != 0) {
    if (f == 2) tarsel_resample_raw_x2(src, dst, a, depth, pattern, params);
    if (f == 4) tarsel_resample_raw_x4(src, dst, a, depth, pattern, params);
    if (f == 8) tarsel_resample_raw_x8(src, dst, a, depth, pattern, params, black);
    return kTarselOk;
  }
  if (!IsYuv(src.u32PixelArrayFormat)) return kTarselOk;
  const Yuv in{src};
  if (f == 1) {
    YuvX1(in, dst, a);
    return kTarselOk;
  }
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j)
      for (int plane = 0; plane < 3; ++plane)
        At(dst, plane, j, i) =
            static_cast<uint8_t>(Sparse(in, plane, a.left + f * j, a.top + f * i, f));
  return kTarselOk;
}

}  // namespace dl::tarsel
