// Halving and doubling of the tone mapping's 16-bit planes, and its 8-bit box mean.
#include <algorithm>
#include <cstring>

#include "tarsel/raw_tone_tables.h"
#include "tarsel/tone_ops.h"

namespace dl::tarsel {
namespace {

// Taps of output sample x of a side of n samples: first source, count (2 or 3).
struct Taps {
  int first, count;
};
Taps TapsOf(int x, int n) {
  if (x == 0) return {0, 2};
  if ((n & 1) != 0 && x == (n - 1) / 2) return {n - 2, 2};
  return {2 * x - 1, 3};
}

// The planes hold signed 16-bit values: the blends of the fusion go below 0 where a share
// exceeds 1, and shifting their sums as unsigned would turn them into large values.
int32_t Sample(const uint16_t* row, int i) { return static_cast<int16_t>(row[i]); }
uint16_t Out(int32_t v) { return static_cast<uint16_t>(v); }

int32_t Weighted(const uint16_t* row, Taps t) {
  return t.count == 2
             ? Sample(row, t.first) + Sample(row, t.first + 1)
             : Sample(row, t.first) + 2 * Sample(row, t.first + 1) + Sample(row, t.first + 2);
}

// One destination row pair of the doubling: `even` from source row a alone, `odd` from a and b.
void UpRow(uint16_t* even, uint16_t* odd, int w, const uint16_t* a, const uint16_t* b, int sw) {
  even[0] = a[0];
  if (odd != nullptr) odd[0] = Out((Sample(a, 0) + Sample(b, 0) + 1) >> 1);
  for (int x = 0; x < sw - 1; ++x) {
    even[2 * x + 1] = Out((Sample(a, x) + Sample(a, x + 1) + 1) >> 1);
    even[2 * x + 2] = a[x + 1];
    if (odd == nullptr) continue;
    odd[2 * x + 1] =
        Out((Sample(a, x) + Sample(a, x + 1) + Sample(b, x) + Sample(b, x + 1) + 2) >> 2);
    odd[2 * x + 2] = Out((Sample(a, x + 1) + Sample(b, x + 1) + 1) >> 1);
  }
  if ((w & 1) == 0 && w > 1) {
    even[w - 1] = a[sw - 1];
    if (odd != nullptr) odd[w - 1] = Out((Sample(a, sw - 1) + Sample(b, sw - 1) + 1) >> 1);
  }
}

}  // namespace

void tarsel_pyr_down(const uint16_t* src, int sp, int W, int H, uint16_t* dst, int dp) {
  const int ow = (W + 1) >> 1, oh = (H + 1) >> 1;
  for (int y = 0; y < oh; ++y) {
    const Taps ty = TapsOf(y, H);
    const uint16_t* r0 = src + static_cast<std::ptrdiff_t>(ty.first) * sp;
    for (int x = 0; x < ow; ++x) {
      const Taps tx = TapsOf(x, W);
      int32_t s = Weighted(r0, tx) + Weighted(r0 + sp, tx) * (ty.count == 2 ? 1 : 2);
      if (ty.count == 3) s += Weighted(r0 + 2 * sp, tx);
      // Totals 4, 8 or 16: the product of the two tap sums.
      const int shift = (tx.count == 2 ? 1 : 2) + (ty.count == 2 ? 1 : 2);
      dst[static_cast<std::ptrdiff_t>(y) * dp + x] = Out((s + (1 << (shift - 1))) >> shift);
    }
  }
}

void tarsel_pyr_up(uint16_t* dst, int dp, int w, int h, const uint16_t* src, int sp) {
  const int sw = (w + 1) >> 1, sh = (h + 1) >> 1;
  for (int y = 0; y < sh - 1; ++y)
    UpRow(dst + static_cast<std::ptrdiff_t>(2 * y) * dp,
          dst + static_cast<std::ptrdiff_t>(2 * y + 1) * dp, w,
          src + static_cast<std::ptrdiff_t>(y) * sp, src + static_cast<std::ptrdiff_t>(y + 1) * sp,
          sw);
  uint16_t* last = dst + static_cast<std::ptrdiff_t>(2 * (sh - 1)) * dp;
  const uint16_t* s = src + static_cast<std::ptrdiff_t>(sh - 1) * sp;
  UpRow(last, nullptr, w, s, s, sw);
  if ((h & 1) == 0) std::memcpy(last + dp, last, 2 * static_cast<size_t>(w));
}

int32_t tarsel_box_mean_u8(CorvexMemMgr mem, uint8_t* plane, int width, int height, int pitch,
                           int r) {
  const int n = 2 * r + 1, iw = width + 2 * r + 1, ih = height + 2 * r + 1;
  MemBlock block(mem, int64_t{4} * iw * ih);
  if (!block) return kTarselNoMemory;
  auto* in = static_cast<uint32_t*>(block.get());
  std::fill(in, in + static_cast<size_t>(iw) * ih, 0u);
  // Integral image of the plane extended by r on every side, with a leading zero row and column.
  for (int y = 1; y < ih; ++y) {
    const uint8_t* row =
        plane + static_cast<std::ptrdiff_t>(std::clamp(y - 1 - r, 0, height - 1)) * pitch;
    uint32_t* cur = in + static_cast<std::ptrdiff_t>(y) * iw;
    const uint32_t* up = cur - iw;
    uint32_t run = 0;
    for (int x = 1; x < iw; ++x) {
      run += row[std::clamp(x - 1 - r, 0, width - 1)];
      cur[x] = up[x] + run;
    }
  }
  const uint32_t k = static_cast<uint32_t>((n * n + 131072) / (2 * n * n));
  for (int y = 0; y < height; ++y) {
    const uint32_t* top = in + static_cast<std::ptrdiff_t>(y) * iw;
    const uint32_t* bottom = top + static_cast<std::ptrdiff_t>(n) * iw;
    uint8_t* out = plane + static_cast<std::ptrdiff_t>(y) * pitch;
    for (int x = 0; x < width; ++x) {
      const uint32_t s = bottom[x + n] - bottom[x] - top[x + n] + top[x];
      out[x] = static_cast<uint8_t>(std::min<uint32_t>((s * k + 32768) >> 16, 255));
    }
  }
  return kTarselOk;
}

}  // namespace dl::tarsel
