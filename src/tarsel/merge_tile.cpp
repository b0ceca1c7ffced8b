#include "tarsel/merge_tile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace dl::tarsel {
namespace {

// Window of the difference energy, in 4 x 4-pixel blocks each way.
constexpr int kEnergyWindow = 5;
constexpr int kLastWeightIndex = 511;

const uint16_t* FrameRow(const PixdOffscreen& f, int y) {
  return reinterpret_cast<const uint16_t*>(f.ppu8Plane[0] +
                                           static_cast<size_t>(y) * f.pi32Pitch[0]);
}

// Nearest frame cell of each tile cell, clamped into the frame; one cell of each frame at a time.
void WarpTile(const MergeInputs& in, const BlockPlace& p, int f, const To14& to14, uint16_t* tile) {
  const PixdOffscreen& frame = in.frames[f];
  const int W2 = frame.i32Width >> 1, H2 = frame.i32Height >> 1;
  const float* m = in.transforms[f].m;
  const int pitch = 2 * p.tile_w;
  for (int cy = 0; cy < p.tile_h; ++cy) {
    const float Y = static_cast<float>(p.y0 - p.lead_y + cy);
    uint16_t* r0 = tile + static_cast<size_t>(2 * cy) * pitch;
    uint16_t* r1 = r0 + pitch;
    for (int cx = 0; cx < p.tile_w; ++cx) {
      const float X = static_cast<float>(p.x0 - p.lead_x + cx);
      const float w = m[6] * X + m[7] * Y + m[8];
      const float u = (m[0] * X + m[1] * Y + m[2]) / w;
      const float v = (m[3] * X + m[4] * Y + m[5]) / w;
      const int sx = std::clamp(static_cast<int>(std::lrint(u)), 0, W2 - 1);
      const int sy = std::clamp(static_cast<int>(std::lrint(v)), 0, H2 - 1);
      const uint16_t* s0 = FrameRow(frame, 2 * sy) + 2 * sx;
      const uint16_t* s1 = FrameRow(frame, 2 * sy + 1) + 2 * sx;
      r0[2 * cx] = static_cast<uint16_t>(to14(s0[0], 0));
      r0[2 * cx + 1] = static_cast<uint16_t>(to14(s0[1], 1));
      r1[2 * cx] = static_cast<uint16_t>(to14(s1[0], 2));
      r1[2 * cx + 1] = static_cast<uint16_t>(to14(s1[1], 3));
    }
  }
}

// Per pixel, the (2r+1)^2 box mean of its own channel, edges repeated. The mean is the sum times
// floor(4096 / (2r+1)^2), rounded at 2^12: it differs from an exact mean by up to 0.4 %, and from
// the guide filters' box means, which divide exactly.
void ChannelMeans(const uint16_t* tile, int cw, int ch, int r, uint32_t* hs, uint16_t* means) {
  const int pitch = 2 * cw;
  const uint32_t scale =
      static_cast<uint16_t>(4096u / static_cast<uint32_t>((2 * r + 1) * (2 * r + 1)));
  for (int k = 0; k < 4; ++k) {
    const int dx = k & 1, dy = k >> 1;
    for (int cy = 0; cy < ch; ++cy) {
      const uint16_t* row = tile + static_cast<size_t>(2 * cy + dy) * pitch + dx;
      for (int cx = 0; cx < cw; ++cx) {
        uint32_t s = 0;
        for (int i = -r; i <= r; ++i) s += row[2 * std::clamp(cx + i, 0, cw - 1)];
        hs[static_cast<size_t>(cy) * cw + cx] = s;
      }
    }
    for (int cy = 0; cy < ch; ++cy)
      for (int cx = 0; cx < cw; ++cx) {
        uint32_t s = 0;
        for (int j = -r; j <= r; ++j)
          s += hs[static_cast<size_t>(std::clamp(cy + j, 0, ch - 1)) * cw + cx];
        means[static_cast<size_t>(2 * cy + dy) * pitch + 2 * cx + dx] =
            static_cast<uint16_t>((s * scale + 2048) >> 12);
      }
  }
}

// 8-bit tone of a 14-bit value at cell position k: white balance in 2^-14 units, rounded to 10
// bits, then the raw curve. 64-bit products keep large white-balance gains from wrapping.
uint8_t Tone(const MergeInputs& in, int black14, const int32_t wb[4], int m, int k) {
  const int64_t v =
      static_cast<int64_t>(m - black14) * wb[k] + static_cast<int64_t>(black14) * 16384;
  if (v < -139264) return in.raw_curve[0];
  const int64_t index = std::min<int64_t>((((v + 8192) >> 14) + 8) >> 4, 1023);
  return in.raw_curve[index < 0 ? 0 : index];
}

// One byte per cell: 128 plus half the tone difference beyond the dead zone, within 113..143.
// The green difference is taken unless red or blue differs by 11 or more steps more.
uint8_t DiffCell(const int d[4], bool greens_on_diagonal, int tolerance) {
  const int p12 = std::abs(d[2]) > std::abs(d[1]) ? d[2] : d[1];
  const int p03 = std::abs(d[3]) > std::abs(d[0]) ? d[3] : d[0];
  int v;
  if (!greens_on_diagonal)
    v = std::abs(p03) - std::abs(p12) > 10 ? p03 : p12;
  else
    v = std::abs(p12) - std::abs(p03) > 10 ? p12 : p03;
  v = v > tolerance ? v - tolerance : (v < -tolerance ? v + tolerance : 0);
  const int half = v >= 0 ? v / 2 : -((-v + 1) / 2);  // floor
  return static_cast<uint8_t>(std::clamp(kNeutralMap + half, 113, 143));
}

void DifferenceMaps(const MergeInputs& in, const BlockPlace& p, TileStore& s) {
  const int cw = p.tile_w, ch = p.tile_h, pitch = 2 * cw;
  const size_t plane = static_cast<size_t>(2 * s.tile_w) * 2 * s.tile_h;
  int32_t wb[4];
  for (int k = 0; k < 4; ++k) wb[k] = static_cast<int32_t>(in.wb_gain[k] * 16384.0f);
  const int black14 = in.black[0] << (14 - in.depth);
  ChannelMeans(s.tiles + in.ref * plane, cw, ch, in.radius, s.sums, s.means);
  for (int y = 0; y < 2 * ch; ++y)
    for (int x = 0; x < pitch; ++x)
      s.ref_tone[y * pitch + x] =
          Tone(in, black14, wb, s.means[y * pitch + x], ((y & 1) << 1) | (x & 1));
  for (int f = 0; f < in.n; ++f) {
    if (f == in.ref) continue;
    ChannelMeans(s.tiles + f * plane, cw, ch, in.radius, s.sums, s.means);
    uint8_t* map = s.maps + static_cast<size_t>(f) * s.tile_w * s.tile_h;
    for (int cy = 0; cy < ch; ++cy)
      for (int cx = 0; cx < cw; ++cx) {
        int d[4];
        for (int k = 0; k < 4; ++k) {
          const int at = (2 * cy + (k >> 1)) * pitch + 2 * cx + (k & 1);
          d[k] = Tone(in, black14, wb, s.means[at], k) - s.ref_tone[at];
        }
        map[cy * cw + cx] = DiffCell(d, in.greens_on_diagonal, in.tolerance);
      }
  }
}

// Sum over the 5 x 5 blocks around each block of the energy 2 |m - 128| of one map sample per
// block, edges repeated.
void BlockEnergies(const uint8_t* map, int cw, int bw, int bh, uint32_t* row_sums, uint32_t* out) {
  constexpr int r = kEnergyWindow / 2;
  auto e = [&](int bx, int by) {
    return static_cast<uint32_t>(2 * std::abs(map[(2 * by) * cw + 2 * bx] - kNeutralMap));
  };
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      uint32_t s = 0;
      for (int i = -r; i <= r; ++i) s += e(std::clamp(bx + i, 0, bw - 1), by);
      row_sums[by * bw + bx] = s;
    }
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      uint32_t s = 0;
      for (int j = -r; j <= r; ++j) s += row_sums[std::clamp(by + j, 0, bh - 1) * bw + bx];
      out[by * bw + bx] = s;
    }
}

void WeighBlocks(const MergeInputs& in, const BlockPlace& p, TileStore& s) {
  const int pitch = 2 * p.tile_w, bw = p.tile_w / 2, bh = p.tile_h / 2;
  const size_t plane = static_cast<size_t>(2 * s.tile_w) * 2 * s.tile_h;
  const size_t eplane = static_cast<size_t>(s.tile_w / 2) * (s.tile_h / 2);
  for (int f = 0; f < in.n; ++f)
    if (f != in.ref)
      BlockEnergies(s.maps + static_cast<size_t>(f) * s.tile_w * s.tile_h, p.tile_w, bw, bh, s.sums,
                    s.energy + f * eplane);
  const uint16_t* ref = s.tiles + in.ref * plane;
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      const size_t at = static_cast<size_t>(4 * by) * pitch + 4 * bx;
      uint32_t acc[16], sum = 255;
      for (int i = 0; i < 16; ++i) acc[i] = 255u * ref[at + (i >> 2) * pitch + (i & 3)];
      for (int f = 0; f < in.n; ++f) {
        if (f == in.ref) continue;
        const float E = static_cast<float>(s.energy[f * eplane + by * bw + bx]);
        const int index = std::min(static_cast<int>(E * 1.0f + 0.5f), kLastWeightIndex);
        const uint32_t w = in.weight_table[index];
        if (w == 0) continue;
        const uint16_t* t = s.tiles + f * plane;
        for (int i = 0; i < 16; ++i) acc[i] += w * t[at + (i >> 2) * pitch + (i & 3)];
        sum += w;
      }
      for (int i = 0; i < 16; ++i)
        s.merged[at + (i >> 2) * pitch + (i & 3)] =
            static_cast<uint16_t>((acc[i] + (sum >> 1)) / sum);
      s.weights[by * bw + bx] = static_cast<uint16_t>(sum - 255);
    }
}

}  // namespace

To14::To14(int depth, float gain, const int black[4]) {
  shift = 14 - depth;
  G = static_cast<int32_t>(static_cast<float>(1 << shift) * gain * 1024.0f);
  for (int k = 0; k < 4; ++k)
    offset[k] =
        std::max(static_cast<int32_t>((gain - 1.0f) * static_cast<float>(black[k] << shift)), 0);
}

int64_t TileStore::Bytes(int tile_w, int tile_h, int n) {
  const int64_t px = int64_t{2 * tile_w} * 2 * tile_h, cells = int64_t{tile_w} * tile_h;
  const int64_t blocks = cells / 4;
  return 2 * px * n + 2 * px + 4 * int64_t{tile_w + 5} * (tile_h + 5) + px + cells * n +
         4 * blocks * n + 2 * px + 2 * blocks + 64;
}

void TileStore::Carve(void* block, int tw, int th, int n) {
  tile_w = tw;
  tile_h = th;
  const size_t px = static_cast<size_t>(2 * tw) * 2 * th, cells = static_cast<size_t>(tw) * th;
  auto* b = static_cast<uint8_t*>(block);
  sums = reinterpret_cast<uint32_t*>(b), b += 4 * static_cast<size_t>(tw + 5) * (th + 5);
  energy = reinterpret_cast<uint32_t*>(b), b += 4 * (cells / 4) * n;
  tiles = reinterpret_cast<uint16_t*>(b), b += 2 * px * n;
  means = reinterpret_cast<uint16_t*>(b), b += 2 * px;
  merged = reinterpret_cast<uint16_t*>(b), b += 2 * px;
  weights = reinterpret_cast<uint16_t*>(b), b += 2 * (cells / 4);
  ref_tone = b, b += px;
  maps = b;
}

void MergeTile(const MergeInputs& in, const BlockPlace& place, TileStore& store) {
  const size_t plane = static_cast<size_t>(2 * store.tile_w) * 2 * store.tile_h;
  const To14 to14(in.depth, in.isp_gain, in.black);
  for (int f = 0; f < in.n; ++f) WarpTile(in, place, f, to14, store.tiles + f * plane);
  DifferenceMaps(in, place, store);
  WeighBlocks(in, place, store);
}

}  // namespace dl::tarsel
