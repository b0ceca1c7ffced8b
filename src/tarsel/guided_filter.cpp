// Guided filters: each output is a linear function of the guide, fitted by least squares over
// a square window and averaged over the windows that cover it. Window sums come from running
// column sums and a sliding row sum, in 64 bits so that wide windows of 8-bit products cannot
// wrap. The colour form uses three guide channels, the gray form one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tarsel/image.h"
#include "tarsel/raw_tone_tables.h"
#include "tarsel/tone_ops.h"

namespace dl::tarsel {
namespace {

constexpr int kMaxStats = 13;

// Channel c of guide pixel (x, y), or -1 for a format that has none.
int Channel(const PixdOffscreen& g, int c, int x, int y) {
  const uint32_t f = g.u32PixelArrayFormat;
  if (f == 0x801 || f == 0x802) {
    if (c == 0) return PlaneRow(g, y)[x];
    const uint8_t* pair = PlaneRow(g, y >> 1, 1) + (x & ~1);
    const bool u_first = f == 0x801;
    return pair[(c == 1) == u_first ? 0 : 1];  // channel 1 is U, channel 2 is V
  }
  if (f == 0x701)
    return c == 0 ? g.ppu8Plane[0][static_cast<std::ptrdiff_t>(y) * g.pi32Pitch[0] + x] : -1;
  if (f == 0x604) return g.ppu8Plane[c][static_cast<std::ptrdiff_t>(y) * g.pi32Pitch[c] + x];
  if (f < 0x500) return g.ppu8Plane[0][static_cast<std::ptrdiff_t>(y) * g.pi32Pitch[0] + 3 * x + c];
  return -1;
}

bool Readable(const PixdOffscreen& g) {
  const uint32_t f = g.u32PixelArrayFormat;
  return f == 0x801 || f == 0x802 || f == 0x604 || f < 0x500 || f == 0x701;
}

// Sums over a (2r + 1)^2 window of k statistics, rows entering one at a time. The caller gives
// each row's statistics over the columns -r .. w + r - 1, already clamped.
class WindowSums {
 public:
  WindowSums(int64_t* storage, int w, int r, int k) : w_(w), r_(r), k_(k), col_(storage) {
    ext_ = w + 2 * r;
    row_ = col_ + static_cast<std::ptrdiff_t>(k) * ext_;
    out_ = row_ + static_cast<std::ptrdiff_t>(k) * ext_;
    std::fill(col_, col_ + static_cast<std::ptrdiff_t>(k) * ext_, int64_t{0});
  }
  static int64_t Words(int w, int r, int k) { return int64_t{k} * (2 * (w + 2 * r) + w); }
  int64_t* Row(int s) { return row_ + static_cast<std::ptrdiff_t>(s) * ext_; }
  // Adds (sign 1) or removes (-1) the row last written with Row().
  void Apply(int sign) {
    for (int64_t i = 0; i < int64_t{k_} * ext_; ++i) col_[i] += sign * row_[i];
  }
  // Horizontal window sums of the column sums.
  const int64_t* Sums(int s) {
    const int64_t* c = col_ + static_cast<std::ptrdiff_t>(s) * ext_;
    int64_t* o = out_ + static_cast<std::ptrdiff_t>(s) * w_;
    int64_t v = 0;
    for (int i = 0; i < 2 * r_ + 1; ++i) v += c[i];
    for (int x = 0; x < w_; ++x) {
      o[x] = v;
      if (x + 1 < w_) v += c[x + 2 * r_ + 1] - c[x];
    }
    return o;
  }

 private:
  int w_, r_, k_, ext_;
  int64_t *col_, *row_, *out_;
};

// Runs the windows over rows y0 .. y1 - 1 of a domain whose rows are clamped to [lo, hi]:
// fill(row, sums) writes the statistics of one (clamped) row, emit(y, sums) reads the sums.
template <typename Fill, typename Emit>
void SlideRows(WindowSums& ws, int r, int y0, int y1, int lo, int hi, Fill&& fill, Emit&& emit) {
  auto add = [&](int y, int sign) {
    fill(std::clamp(y, lo, hi));
    ws.Apply(sign);
  };
  for (int y = y0 - r; y <= y0 + r; ++y) add(y, 1);
  for (int y = y0; y < y1; ++y) {
    emit(y);
    if (y + 1 < y1) {
      add(y + r + 1, 1);
      add(y - r, -1);
    }
  }
}

int32_t Saturate32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

struct Region {
  int x0, y0, x1, y1;
};
Region RegionOf(const PixdOffscreen& g, const int32_t* rect) {
  Region r{0, 0, g.i32Width, g.i32Height};
  if (rect != nullptr)
    r = {std::max(rect[0], 0), std::max(rect[1], 0), std::min(rect[2], g.i32Width),
         std::min(rect[3], g.i32Height)};
  return r;
}

// Row y of k coefficient planes into the window's statistics, the region's edge columns repeated.
void CoefficientRow(WindowSums& ws, const int32_t* coef, size_t plane, int rw, int r, int row,
                    int k) {
  for (int c = 0; c < k; ++c) {
    const int32_t* src = coef + c * plane + static_cast<size_t>(row) * rw;
    int64_t* s = ws.Row(c);
    for (int i = 0; i < rw + 2 * r; ++i) s[i] = src[std::clamp(i - r, 0, rw - 1)];
  }
}

}  // namespace

void tarsel_fetch_guide_row(const PixdOffscreen& guide, int r, int x0, int k, int y,
                            uint8_t* rows[3]) {
  if (!Readable(guide) || guide.u32PixelArrayFormat == 0x701) return;
  const int W = guide.i32Width;
  for (int i = -r; i < k + r; ++i) {
    const int x = std::clamp(x0 + i, 0, W - 1);
    for (int c = 0; c < 3; ++c) rows[c][i] = static_cast<uint8_t>(Channel(guide, c, x, y));
  }
}

int32_t tarsel_guided_filter(CorvexMemMgr mem, const PixdOffscreen& guide,
                             const PixdOffscreen& input, int r, const int32_t* rect,
                             const PixdOffscreen& output, double eps) {
  const Region rg = RegionOf(guide, rect);
  const int W = guide.i32Width, H = guide.i32Height, rw = rg.x1 - rg.x0, rh = rg.y1 - rg.y0;
  if (rw < 1 || rh < 1 || r < 0 || !Readable(guide) || guide.u32PixelArrayFormat == 0x701)
    return kTarselOk;
  const int64_t N = int64_t{2 * r + 1} * (2 * r + 1);
  const double inv = 1.0 / static_cast<double>(N), e = std::trunc(eps);
  const int64_t words = std::max(WindowSums::Words(rw, r, kMaxStats), WindowSums::Words(rw, r, 4));
  const int64_t ext = rw + 2 * int64_t{r};
  MemBlock block(mem, 8 * words + 16 * int64_t{rw} * rh + 3 * ext);
  if (!block) return kTarselNoMemory;
  auto* coef = reinterpret_cast<int32_t*>(static_cast<int64_t*>(block.get()) + words);
  const size_t plane = static_cast<size_t>(rw) * rh;
  // The guide's three channels of one row, from column x0 - r on.
  uint8_t* guide_row = reinterpret_cast<uint8_t*>(coef + 4 * plane);
  uint8_t* rows[3] = {guide_row + r, guide_row + ext + r, guide_row + 2 * ext + r};

  // Coefficients A0..A2 (Q10) and B (Q4) of every pixel of the region.
  {
    WindowSums ws(static_cast<int64_t*>(block.get()), rw, r, kMaxStats);
    auto fill = [&](int y) {
      int64_t* s[kMaxStats];
      for (int k = 0; k < kMaxStats; ++k) s[k] = ws.Row(k);
      tarsel_fetch_guide_row(guide, r, rg.x0, rw, y, rows);
      for (int i = 0; i < rw + 2 * r; ++i) {
        const int x = std::clamp(rg.x0 - r + i, 0, W - 1);
        const int64_t p = PlaneRow(input, y)[x];
        const int64_t c0 = rows[0][i - r], c1 = rows[1][i - r], c2 = rows[2][i - r];
        const int64_t v[kMaxStats] = {p,       c0,      c1,      c2,      c0 * p,  c1 * p, c2 * p,
                                      c0 * c0, c0 * c1, c0 * c2, c1 * c1, c1 * c2, c2 * c2};
        for (int k = 0; k < kMaxStats; ++k) s[k][i] = v[k];
      }
    };
    auto emit = [&](int y) {
      const int64_t* S[kMaxStats];
      for (int k = 0; k < kMaxStats; ++k) S[k] = ws.Sums(k);
      int32_t* row = coef + static_cast<size_t>(y - rg.y0) * rw;
      for (int x = 0; x < rw; ++x) {
        int32_t* a = row + x;
        const int64_t sp = S[0][x];
        if (sp < 1 || sp >= 255 * N) {
          a[0] = a[plane] = a[2 * plane] = 0;
          a[3 * plane] = static_cast<int32_t>((16 * sp) / N);
          continue;
        }
        // Covariances from exact integer numerators, N^2 cov = N S_kl - S_k S_l.
        auto cov = [&](int kl, int k, int l) {
          return static_cast<double>(N * S[kl][x] - S[k][x] * S[l][x]) * inv * inv;
        };
        const double m0 = inv * S[1][x], m1 = inv * S[2][x], m2 = inv * S[3][x], mp = inv * sp;
        const double C00 = cov(7, 1, 1) + e, C01 = cov(8, 1, 2), C02 = cov(9, 1, 3),
                     C11 = cov(10, 2, 2) + e, C12 = cov(11, 2, 3), C22 = cov(12, 3, 3) + e;
        const double c0 = cov(4, 1, 0), c1 = cov(5, 2, 0), c2 = cov(6, 3, 0);
        const double K00 = C11 * C22 - C12 * C12, K01 = C12 * C02 - C01 * C22,
                     K02 = C01 * C12 - C11 * C02, K11 = C00 * C22 - C02 * C02,
                     K12 = C01 * C02 - C00 * C12, K22 = C00 * C11 - C01 * C01;
        const double det = C02 * K02 + (C00 * K00 + C01 * K01);
        const double bound =
            (std::abs(C02 * K02) + std::abs(C00 * K00) + std::abs(C01 * K01)) * 1e-15;
        const double d = std::abs(det) > bound ? 1.0 / det : 0.0;
        const double a0 = d * (K00 * c0 + K01 * c1 + K02 * c2),
                     a1 = d * (K01 * c0 + K11 * c1 + K12 * c2),
                     a2 = d * (K02 * c0 + K12 * c1 + K22 * c2);
        const double b = mp - (m2 * a2 + (m0 * a0 + m1 * a1));
        a[0] = Saturate32(1024.0 * a0);
        a[plane] = Saturate32(1024.0 * a1);
        a[2 * plane] = Saturate32(1024.0 * a2);
        a[3 * plane] = Saturate32(16.0 * b);
      }
    };
    SlideRows(ws, r, rg.y0, rg.y1, 0, H - 1, fill, emit);
  }
  // Output from the window means of the coefficients, the region's edge coefficients repeated.
  WindowSums ws(static_cast<int64_t*>(block.get()), rw, r, 4);
  auto fill = [&](int y) { CoefficientRow(ws, coef, plane, rw, r, y - rg.y0, 4); };
  auto emit = [&](int y) {
    const int64_t *A0 = ws.Sums(0), *A1 = ws.Sums(1), *A2 = ws.Sums(2), *B = ws.Sums(3);
    for (int x = 0; x < rw; ++x) {
      const int gx = rg.x0 + x;
      const int64_t q =
          ((A0[x] / N) * Channel(guide, 0, gx, y) + (B[x] / N) * 64 +
           (A1[x] / N) * Channel(guide, 1, gx, y) + (A2[x] / N) * Channel(guide, 2, gx, y)) >>
          10;
      PlaneRow(output, y)[gx] = static_cast<uint8_t>(std::clamp<int64_t>(q, 0, 255));
    }
  };
  SlideRows(ws, r, rg.y0, rg.y1, rg.y0, rg.y1 - 1, fill, emit);
  return kTarselOk;
}

namespace {

// One call of the gray guided filter: its region, window of n = (2r + 1)^2 samples and eps,
// the window sums' storage and, per pixel of the region, the coefficients a (Q10, first plane)
// and b (Q4, second plane).
struct TarselGgfState {
  Region rg;
  int r;
  int64_t n;
  double eps;
  int64_t* sums;
  int32_t* coef;
  size_t plane;
};

// The least-squares a and b of every window, clamped to [-32, 32] and [-4096, 4096].
void GgfCoefficients(TarselGgfState& st, const PixdOffscreen& guide, const PixdOffscreen& input,
                     bool signed_input) {
  const Region& rg = st.rg;
  const int r = st.r, rw = rg.x1 - rg.x0, W = guide.i32Width, H = guide.i32Height;
  const int64_t n = st.n;
  const double dn = static_cast<double>(n);
  auto I = [&](int x, int y) { return static_cast<int64_t>(Channel(guide, 0, x, y)); };
  auto P = [&](int x, int y) {
    const int v = Channel(input, 0, x, y);
    return static_cast<int64_t>(signed_input ? static_cast<int8_t>(v) : v);
  };
  WindowSums ws(st.sums, rw, r, 5);
  auto fill = [&](int y) {
    int64_t *s0 = ws.Row(0), *s1 = ws.Row(1), *s2 = ws.Row(2), *s3 = ws.Row(3), *s4 = ws.Row(4);
    for (int i = 0; i < rw + 2 * r; ++i) {
      const int x = std::clamp(rg.x0 - r + i, 0, W - 1);
      const int64_t g = I(x, y), p = P(x, y);
      s0[i] = g, s1[i] = p, s2[i] = g * g, s3[i] = g * p, s4[i] = p * p;
    }
  };
  auto emit = [&](int y) {
    const int64_t *SI = ws.Sums(0), *SP = ws.Sums(1), *SII = ws.Sums(2), *SIP = ws.Sums(3),
                  *SPP = ws.Sums(4);
    int32_t* row = st.coef + static_cast<size_t>(y - rg.y0) * rw;
    for (int x = 0; x < rw; ++x) {
      // Windows of one value keep it: all 0 or all 255 for unsigned input, any constant
      // (no variance) for signed corrections.
      const bool uniform =
          signed_input ? n * SPP[x] == SP[x] * SP[x] : (SP[x] < 1 || SP[x] >= 255 * n);
      if (uniform) {
        row[x] = 0;
        row[x + st.plane] = static_cast<int32_t>((16 * SP[x]) / n);
        continue;
      }
      // Exact integer numerators: n^2 cov(I, p) = n S_Ip - S_I S_p, likewise the variance.
      const double mI = SI[x] / dn, mp = SP[x] / dn;
      const double cIp = static_cast<double>(n * SIP[x] - SI[x] * SP[x]) / (dn * dn);
      const double vI = static_cast<double>(n * SII[x] - SI[x] * SI[x]) / (dn * dn);
      const double a = std::clamp(cIp / (st.eps + vI), -32.0, 32.0);
      const double b = std::clamp(mp - mI * a, -4096.0, 4096.0);
      row[x] = static_cast<int32_t>(a * 1024.0);
      row[x + st.plane] = static_cast<int32_t>(b * 16.0);
    }
  };
  SlideRows(ws, r, rg.y0, rg.y1, 0, H - 1, fill, emit);
}

// Every output sample from the window means of the coefficients over it, as a signed byte.
void GgfApply(const TarselGgfState& st, const PixdOffscreen& guide, const PixdOffscreen& output) {
  const Region& rg = st.rg;
  const int r = st.r, rw = rg.x1 - rg.x0;
  const int64_t n = st.n;
  WindowSums ws(st.sums, rw, r, 2);
  auto fill = [&](int y) { CoefficientRow(ws, st.coef, st.plane, rw, r, y - rg.y0, 2); };
  auto emit = [&](int y) {
    const int64_t *A = ws.Sums(0), *B = ws.Sums(1);
    for (int x = 0; x < rw; ++x) {
      const int gx = rg.x0 + x;
      const int64_t q = ((A[x] / n) * Channel(guide, 0, gx, y) + (B[x] / n) * 64) >> 10;
      PlaneRow(output, y)[gx] =
          static_cast<uint8_t>(static_cast<int8_t>(std::clamp<int64_t>(q, -128, 127)));
    }
  };
  SlideRows(ws, r, rg.y0, rg.y1, rg.y0, rg.y1 - 1, fill, emit);
}

}  // namespace

int32_t tarsel_gray_guided_filter(CorvexMemMgr mem, const PixdOffscreen& guide,
                                  const PixdOffscreen& input, int r, const int32_t* rect,
                                  const PixdOffscreen& output, double eps, bool signed_input) {
  const Region rg = RegionOf(guide, rect);
  const int rw = rg.x1 - rg.x0, rh = rg.y1 - rg.y0;
  if (rw < 1 || rh < 1 || r < 0 || !Readable(guide) || !Readable(input)) return kTarselOk;
  const int64_t words = WindowSums::Words(rw, r, 5);
  MemBlock block(mem, 8 * words + 8 * int64_t{rw} * rh);
  if (!block) return kTarselNoMemory;
  auto* sums = static_cast<int64_t*>(block.get());
  TarselGgfState st{rg,
                    r,
                    int64_t{2 * r + 1} * (2 * r + 1),
                    eps,
                    sums,
                    reinterpret_cast<int32_t*>(sums + words),
                    static_cast<size_t>(rw) * rh};
  // All coefficients are made before the first output is written, so the output may be the
  // input.
  GgfCoefficients(st, guide, input, signed_input);
  GgfApply(st, guide, output);
  return kTarselOk;
}

void tarsel_upscale_plane_s8(const PixdOffscreen& src, const PixdOffscreen& dst, int s) {
  const int sw = src.i32Width, sh = src.i32Height;
  for (int y = 0; y < dst.i32Height; ++y) {
    uint8_t* out = PlaneRow(dst, y);
    if (s == 0) {
      if (y < sh)
        std::memcpy(out, PlaneRow(src, y), static_cast<size_t>(std::min(sw, dst.i32Width)));
      continue;
    }
    const int i = y >> s, fy = y - (i << s);
    const int up = i == 0 ? 0 : (i >= sh - 1 ? sh - 1 : i - 1);
    const int down = i == 0 ? 0 : (i >= sh - 1 ? sh - 1 : i);
    const auto* r0 = PlaneRow<const int8_t>(src, up);
    const auto* r1 = PlaneRow<const int8_t>(src, down);
    const int last = std::min((sw - 1) << s, dst.i32Width - 1);
    int value = 0;
    for (int x = 0; x <= last; ++x) {
      const int j = x >> s, fx = x - (j << s), j1 = std::min(j + 1, sw - 1);
      const int top = (r0[j] << s) + (r0[j1] - r0[j]) * fx;
      const int bottom = (r1[j] << s) + (r1[j1] - r1[j]) * fx;
      value = ((top << s) + (bottom - top) * fy) >> (2 * s);
      out[x] = static_cast<uint8_t>(value);
    }
    for (int x = last + 1; x < dst.i32Width; ++x) out[x] = static_cast<uint8_t>(value);
  }
}

}  // namespace dl::tarsel
