#include "quenlo/tiling.h"

#include <algorithm>
#include <cstring>

namespace dl::quenlo {
namespace {

// The fixed layout's steps: tiles less their overlaps.
constexpr int32_t kStepY = kHtpTile - kHtpOverlapY;
constexpr int32_t kStepX = kHtpTile - kHtpOverlapX;

int32_t TileCount(int32_t quads, int32_t tile) { return (quads + tile - 1) / tile; }

int32_t SharedQuads(int32_t tiles, int32_t tile, int32_t quads) {
  return tiles == 1 ? 0 : (tiles * tile - quads) / (tiles - 1);
}

// Reflects an index into [0, n) without repeating the edge sample, so that its parity (its
// Bayer colour) is kept however far outside the range it lies.
int32_t Reflect(int32_t i, int32_t n) {
  if (n == 1) return 0;
  const int32_t period = 2 * (n - 1);
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

}  // namespace

TileLayout HtpLayout(int32_t height, int32_t width) {
  const int32_t hh = height / 2, hw = width / 2;
  TileLayout t;
  t.tile_h = t.tile_w = kHtpTile;
  t.tiles_y = std::max(1, (hh + kStepY - kHtpOverlapY - 1) / kStepY);
  t.tiles_x = std::max(1, (hw + kStepX - kHtpOverlapX - 1) / kStepX);
  t.overlap_y = hh <= kHtpTile ? 0 : kHtpOverlapY;
  t.overlap_x = hw <= kHtpTile ? 0 : kHtpOverlapX;
  t.frame_h = height;
  t.frame_w = width;
  return t;
}

std::optional<int32_t> EngineTileSize(int32_t samples, int32_t standard) {
  if (samples < 1024) return std::nullopt;
  if (samples == standard) return kHtpTile;
  const int32_t h = samples / 2;
  for (const int32_t n : {(h + 250) / 500, (h + 300) / 600, (h + 200) / 400}) {
    if (n < 1) continue;
    for (int32_t v = 20; v <= 96; v += 2) {
      const int32_t s = h + v * (n - 1);
      if (s % (32 * n) == 0) return s / n;
    }
  }
  return std::nullopt;
}

TileLayout EngineLayout(int32_t height, int32_t width) {
  const auto th = EngineTileSize(height, 3000);
  const auto tw = EngineTileSize(width, 4000);
  if (!th || !tw) {
    TileLayout t = HtpLayout(height, width);
    t.overlap_y = kHtpOverlapY;
    t.overlap_x = kHtpOverlapX;
    t.frame_w = 2 * kStepX * t.tiles_x + 2 * kHtpOverlapX;
    t.frame_h = 2 * kStepY * t.tiles_y + 2 * kHtpOverlapY;
    return t;
  }
  const int32_t hh = height / 2, hw = width / 2;
  TileLayout t;
  t.tile_h = *th;
  t.tile_w = *tw;
  t.tiles_y = TileCount(hh, *th);
  t.tiles_x = TileCount(hw, *tw);
  t.overlap_y = SharedQuads(t.tiles_y, *th, hh);
  t.overlap_x = SharedQuads(t.tiles_x, *tw, hw);
  t.frame_h = height;
  t.frame_w = width;
  return t;
}

void FillRamp(float* ramp, int32_t n) {
  if (n == 1) {
    ramp[0] = 0.5f;  // two tiles share one quad: each gives half
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    ramp[i] = static_cast<float>(n - 1 - i) / static_cast<float>(n - 1);
  }
}

void FillNoise(float* noise, int32_t count) {
  // A 64-bit linear congruential generator: the same pattern on every machine.
  uint64_t state = 0x5EED'0A1D'0000'0014ull;
  for (int32_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const float u = static_cast<float>(state >> 40) / static_cast<float>(1u << 24);  // [0, 1)
    noise[i] = (2.0f * u - 1.0f) * kNoiseAmplitude;
  }
}

Shift AlignmentShift(uint32_t pattern_code) {
  constexpr Shift kShifts[] = {{1, 1}, {0, 0}, {1, 0}, {0, 1}};
  return kShifts[pattern_code & 3u];
}

void PackInputRows(const uint16_t* frame, uint16_t* dst, uint32_t pattern_code, int32_t w,
                   int32_t h, int32_t pitch, int32_t dw, int32_t first, int32_t end) {
  const Shift s = AlignmentShift(pattern_code);
  const int32_t cols = w - s.x;
  end = std::min(end, h - s.y);
  for (int32_t r = std::max(first, 0); r < end; ++r) {
    uint16_t* out = dst + int64_t{r} * dw;
    std::memcpy(out, frame + int64_t{r + s.y} * pitch + s.x, sizeof(uint16_t) * cols);
    for (int32_t c = cols; c < dw; ++c) out[c] = out[Reflect(c, cols)];
  }
}

void PackInputTail(uint16_t* dst, uint32_t pattern_code, int32_t h, int32_t dw, int32_t dh) {
  const int32_t rows = h - AlignmentShift(pattern_code).y;
  for (int32_t r = rows; r < dh; ++r) {
    std::memcpy(dst + int64_t{r} * dw, dst + int64_t{Reflect(r, rows)} * dw, sizeof(uint16_t) * dw);
  }
}

void Quenlo_PackInput(const uint16_t* frame, uint16_t* dst, uint32_t pattern_code, int32_t w,
                      int32_t h, int32_t pitch, int32_t dw, int32_t dh) {
  PackInputRows(frame, dst, pattern_code, w, h, pitch, dw, 0, h);
  PackInputTail(dst, pattern_code, h, dw, dh);
}

}  // namespace dl::quenlo
