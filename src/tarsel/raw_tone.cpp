/*
 * Raises local contrast in a raw Bayer frame, tile by tile on four threads. Each tile is loaded
 * with a margin, brought to 12 bits and reduced to one luma per quad; optionally its shadows are
 * pulled towards grey. Then every sample's distance from the mean of its own colour is amplified
 * by a strength looked up from the luma. tarsel_raw_tone checks the arguments and builds the
 * shared tables before any thread starts, and joins the threads before it returns, since they read
 * its local state. Tiles write separate pixels, so they need no locking.
 */
#include "tarsel/raw_tone.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/bayer.h"
#include "tarsel/handle.h"
#include "tarsel/image.h"
#include "tarsel/raw_tone_tables.h"

namespace dl::tarsel {
namespace {

// The margin of 4 pixels is 2 quads, just what the 5 x 5 quad mean reaches beyond the core; a
// wider filter would need a wider margin.
constexpr int kCore = 128, kMargin = 4, kTile = kCore + 2 * kMargin, kQuads = kTile / 2;
constexpr int kWorkers = 4;
constexpr int kMaxTiles = 5000;
constexpr int kWhite12 = 4095;
// Luma weights of red, each green and blue, out of 512.
constexpr int kLumaWeight[4] = {216, 117, 117, 62};

enum class Region { kPlain, kEdge, kCorner };

// Filled in before the threads start and only read by them. Levels, gains and limits are indexed
// by cell position, k = 2 * (y & 1) + (x & 1).
struct Shared {
  const PixdOffscreen* src;
  PixdOffscreen* dst;
  int across, down, depth;
  int green;      // cell position of the green the black and white levels are taken at
  int colour[4];  // per cell position: 0 red, 1 green, 2 green, 3 blue
  int black[4], white[4];
  float gain[4];
  int lim[4], inv[4];
  bool regions;
  int shadow_strength;
  const ToneTables* tables;
  const uint32_t* luma;  // four 4096-entry tables
};

// One worker's range of tiles, first up to but not including end, and its private buffers, reused
// from tile to tile. Y is the quads' luma, M its local mean and S the strength, where 128 adds the
// detail once more in full.
struct TarselRawToneJob {
  const Shared* s;
  int first, end;
  uint16_t work[kTile * kTile];
  uint16_t copy[kTile * kTile];
  int32_t Y[kQuads * kQuads], M[kQuads * kQuads], S[kQuads * kQuads];
};

uint16_t& At(uint16_t* t, int x, int y) { return t[y * kTile + x]; }

void LoadTile(const Shared& s, int x0, int y0, uint16_t* t) {
  const int W = s.src->i32Width, H = s.src->i32Height;
  for (int y = 0; y < kTile; ++y) {
    // Outside rows and columns repeat the nearest pair inside, keeping the Bayer phase.
    int sy = y0 + y;
    // y0 is even because the frame's sides are, so y & 1 is the row's Bayer phase. With y0 = -4,
    // row -3 is y = 1 and is read from row 1.
    if (sy < 0) sy = y0 + kMargin + (y & 1);
    // In the last row of tiles y0 is H - 132, so this gives rows H - 2 and H - 1.
    if (sy >= H) sy = y0 + kCore + 2 + (y & 1);
    const uint16_t* row = PlaneRow<const uint16_t>(*s.src, sy);
    for (int x = 0; x < kTile; ++x) {
      int sx = x0 + x;
      if (sx < 0) sx = x0 + kMargin + (x & 1);
      if (sx >= W) sx = x0 + kCore + 2 + (x & 1);
      At(t, x, y) = row[sx];
    }
  }
}

// Going down rounds to nearest, and the clamp catches the carry: 16383 at 14 bits becomes 4096 and
// is held at 4095. Samples must stay within 12 bits here, since they index the 4096-entry luma
// tables.
void tarsel_shift_depth(uint16_t* t, int from, int to) {
  if (from == to) return;
  const int m = (1 << to) - 1;
  for (int i = 0; i < kTile * kTile; ++i) {
    int v = t[i];
    v = from > to ? (v + (1 << (from - to - 1))) >> (from - to)
                  : (v << (to - from)) + (1 << (to - from - 1));
    t[i] = static_cast<uint16_t>((v & 0xFFFF) > m ? m : v);
  }
}

// The luma tables carry 9 fraction bits and the weights add up to 512, so the sum is scaled by
// 2^18. A quad whose four samples are all 200 above black after their gains gets bg + 200. Adding
// the green black level back keeps Y on the scale of the tone tables.
void tarsel_tile_luma(const Shared& s, TarselRawToneJob& j) {
  const int bg = s.black[s.green];
  for (int qy = 0; qy < kQuads; ++qy)
    for (int qx = 0; qx < kQuads; ++qx) {
      int64_t sum = 0;
      for (int k = 0; k < 4; ++k)
        sum += int64_t{kLumaWeight[s.colour[k]]} *
               s.luma[k * 4096 + At(j.work, 2 * qx + (k & 1), 2 * qy + (k >> 1))];
      j.Y[qy * kQuads + qx] =
          std::clamp(bg + static_cast<int>((sum + (1 << 17)) >> 18), 0, kWhite12);
    }
  // 5 x 5 box mean, edges repeated: the sum times floor(4096 / 25) rounded at 2^12, which
  // differs from the merge's box means in its clamp and from an exact mean by up to 0.5 %.
  for (int qy = 0; qy < kQuads; ++qy)
    for (int qx = 0; qx < kQuads; ++qx) {
      int sum = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          sum +=
              j.Y[std::clamp(qy + dy, 0, kQuads - 1) * kQuads + std::clamp(qx + dx, 0, kQuads - 1)];
      // Slightly low by design of the factor: a flat area at 1000 gives 995, so even flat quads
      // show a small departure from their mean.
      j.M[qy * kQuads + qx] = std::clamp((sum * 163 + 2048) >> 12, 0, kWhite12);
    }
}

// Pulls dark quads towards neutral grey. The target t is the sample that this position would have
// for a grey of luma Y, so colour fades while brightness is kept as the guide. It needs Y from
// tarsel_tile_luma, and neither Y nor M is computed again afterwards.
void Shadows(const Shared& s, TarselRawToneJob& j) {
  const ToneTables& T = *s.tables;
  const int bg = s.black[s.green];
  for (int qy = 0; qy < kQuads; ++qy)
    for (int qx = 0; qx < kQuads; ++qx) {
      const int Y = j.Y[qy * kQuads + qx];
      if (Y < T.shadow_lo || Y >= T.shadow_hi) continue;
      const int w = T.shadow[Y - T.shadow_lo];
      for (int k = 0; k < 4; ++k) {
        uint16_t& p = At(j.work, 2 * qx + (k & 1), 2 * qy + (k >> 1));
        // inv is 512 divided by the gain, which undoes the white balance: at gain 2 a luma 100
        // above black becomes 50 above this position's black.
        const int t = s.black[k] + ((256 + (Y - bg) * s.inv[k]) >> 9);
        // The weight is out of 1024: 0 leaves the sample alone and 1024 would replace it with t.
        p = static_cast<uint16_t>(std::clamp(p + (((t - p) * w + 512) >> 10), 0, kWhite12));
      }
    }
}

// A gain with 1024 standing for 1, rising to 1.5 for bright means. The index is capped at the
// ramp's last entry.
int RampGain(const ToneTables& T, int m) {
  if (m < T.ramp_start) return 1024;
  if (m < T.ramp_end) return T.ramp[std::min(m - T.ramp_start, kRampEntries - 1)];
  return 1536;
}

// Strength of a quad from a table value picked by its departure and level.
int QuadStrength(const ToneTables& T, int D, int M, float t_b, bool blend) {
  // The darker the local mean, the more a departure counts. M = 500 passes two levels and takes
  // factor 8, so D = 20 gives p = 160 and index 40.
  constexpr int kLevels[6] = {406, 481, 594, 706, 1044, 1456};
  constexpr int kFactor[7] = {12, 10, 8, 6, 4, 2, 1};
  int i = 0;
  while (i < 6 && M >= kLevels[i]) ++i;
  const int p = kFactor[i] * D;
  const int q = (p + 2) >> 2;
  // For p below 510 the rounded quarter is at most 127, so the index never passes 127.
  const int index = p < 510 ? q : 127;
  int base = blend ? static_cast<int>((1 - t_b) * T.sa[index] + t_b * T.sb[index]) : T.sa[index];
  // Small departures get an addition that grows with the level, from 0 at gain 1024 to 48 at 1536.
  // Larger ones, from q = 60 on, keep the table value.
  if (q < 60) base += ((RampGain(T, M) * 96) >> 10) - 96;
  return base;
}

// Ramp over a band [a, b] of quad units; an empty band is a step.
float Ramp(int q, int a, int b) {
  return b <= a ? (q >= a ? 1.0f : 0.0f) : std::clamp(float(q - a) / float(b - a), 0.0f, 1.0f);
}

// Every quad's strength, with `share`(qx, qy) the weight of the border table SB.
template <typename Share>
void QuadStrengths(const Shared& s, TarselRawToneJob& j, Share share) {
  for (int qy = 0; qy < kQuads; ++qy)
    for (int qx = 0; qx < kQuads; ++qx) {
      const float w = share(qx, qy);
      const int at = qy * kQuads + qx;
      // The departure is unsigned, so quads brighter and darker than their surroundings are
      // treated alike.
      const int D = std::abs(j.Y[at] - j.M[at]);
      j.S[at] = QuadStrength(*s.tables, D, j.M[at], w, w != 0);
    }
}

// One table for the whole tile: SA in the image centre, SB near the border.
void tarsel_tile_strength_plain(const Shared& s, TarselRawToneJob& j, bool border) {
  QuadStrengths(s, j, [w = border ? 1.0f : 0.0f](int, int) { return w; });
}

// From one table to the other across a band of quad columns (or rows).
void tarsel_tile_strength_edge(const Shared& s, TarselRawToneJob& j, bool columns, int a, int b,
                               bool towards_border) {
  // The ramp rises with the coordinate, which is the way to the border on the right and bottom; on
  // the left and top it is reversed.
  QuadStrengths(s, j, [&](int qx, int qy) {
    const float t = Ramp(columns ? qx : qy, a, b);
    return towards_border ? t : 1 - t;
  });
}

// The bands of the tile's place, in quad units of the tile.
struct Bands {
  int xa, xb, ya, yb;
};

enum class Corner { kTopLeft, kTopRight, kBottomLeft, kBottomRight };

// The larger of the two edges' shares, cut along the corner's diagonal.
void tarsel_tile_strength_corner(const Shared& s, TarselRawToneJob& j, Corner c, Bands b) {
  QuadStrengths(s, j, [&](int qx, int qy) {
    const float tx = Ramp(qx, b.xa, b.xb), ty = Ramp(qy, b.ya, b.yb);
    // Full border weight beyond either outer edge, none once both bands are passed. Between them 3
    // and 4 are the proportions of full bands, 32 quads wide and 24 high, so the two shares agree
    // along the diagonal. Top left, 8 quads across and 12 down, 24 <= 48 picks 1 - 8 / 32 = 0.75
    // over 1 - 12 / 24 = 0.5.
    switch (c) {
      case Corner::kTopLeft:
        return (qy <= b.ya || qx <= b.xa) ? 1.0f
               : (qy > b.yb && qx > b.xb) ? 0.0f
                                          : (3 * (qx - b.xa) <= 4 * (qy - b.ya) ? 1 - tx : 1 - ty);
      case Corner::kTopRight:
        return (qy <= b.ya || qx >= b.xb) ? 1.0f
               : (qy > b.yb && qx < b.xa) ? 0.0f
                                          : (3 * (b.xb - qx) <= 4 * (qy - b.ya) ? tx : 1 - ty);
      case Corner::kBottomLeft:
        return (qy >= b.yb || qx <= b.xa) ? 1.0f
               : (qy < b.ya && qx > b.xb) ? 0.0f
                                          : (3 * (qx - b.xa) <= 4 * (b.yb - qy) ? 1 - tx : ty);
      case Corner::kBottomRight:
        break;
    }
    return (qy >= b.yb || qx >= b.xb) ? 1.0f
           : (qy < b.ya && qx < b.xa) ? 0.0f
                                      : (4 * (b.yb - qy) >= 3 * (b.xb - qx) ? tx : ty);
  });
}

// The strength map of a tile by its place against the central rectangle.
void Strengths(const Shared& s, TarselRawToneJob& j, int col, int row, int x0, int y0) {
  const int W = s.src->i32Width, H = s.src->i32Height;
  // The central rectangle leaves out an eighth of the frame on each side. For W = 4000 it runs
  // from 500 to 3500, so columns 3 and 27 hold its edges, the columns between them lie inside and
  // the others outside.
  const int L = W >> 3, R = (W & ~7) - (W >> 3), Tp = H >> 3, Bt = (H & ~7) - (H >> 3);
  const int cL = L / kCore, cR = R / kCore, rT = Tp / kCore, rB = Bt / kCore;
  if (!s.regions || (col > cL && col < cR && row > rT && row < rB))
    return tarsel_tile_strength_plain(s, j, false);
  if (row > rB || col < cL || col > cR || row < rT) return tarsel_tile_strength_plain(s, j, true);
  // Rounded down to even, then halved; only the outer ends of the bands are clamped.
  auto quad = [](int v) { return v >> 1; };
  // Bands run 64 pixels outwards from the left and right edges and 48 from the top and bottom. For
  // W = 4000, column 3 has x0 = 380, so its band covers quads 28 to 60.
  const int lxa = quad(std::max(L - x0 - 64, 0)), lxb = quad(L - x0);
  const int rxa = quad(R - x0), rxb = quad(std::min(R - x0 + 64, kCore));
  const int tya = quad(std::max(Tp - y0 - 48, 0)), tyb = quad(Tp - y0);
  const int bya = quad(Bt - y0), byb = quad(std::min(Bt - y0 + 48, kCore));
  // Corners are tested before edges, because a corner tile also satisfies the plain column and row
  // tests below.
  if (col == cL && row == rT)
    return tarsel_tile_strength_corner(s, j, Corner::kTopLeft, {lxa, lxb, tya, tyb});
  if (col == cR && row == rT)
    return tarsel_tile_strength_corner(s, j, Corner::kTopRight, {rxa, rxb, tya, tyb});
  if (col == cL && row == rB)
    return tarsel_tile_strength_corner(s, j, Corner::kBottomLeft, {lxa, lxb, bya, byb});
  if (col == cR && row == rB)
    return tarsel_tile_strength_corner(s, j, Corner::kBottomRight, {rxa, rxb, bya, byb});
  if (col == cL) return tarsel_tile_strength_edge(s, j, true, lxa, lxb, false);
  if (col == cR) return tarsel_tile_strength_edge(s, j, true, rxa, rxb, true);
  if (row == rT) return tarsel_tile_strength_edge(s, j, false, tya, tyb, false);
  tarsel_tile_strength_edge(s, j, false, bya, byb, true);
}

// Reads from copy and writes to work, so samples already sharpened never enter a neighbour's mean.
void tarsel_tile_detail(const Shared& s, TarselRawToneJob& j) {
  for (int y = 0; y < kTile; ++y)
    for (int x = 0; x < kTile; ++x) {
      const int k = ((y & 1) << 1) | (x & 1);
      int sum = 0;
      for (int dy = -2; dy <= 2; dy += 2)
        for (int dx = -2; dx <= 2; dx += 2) {
          int sx = x + dx, sy = y + dy;
          // A neighbour outside the tile is replaced by the centre's own column or row, which
          // keeps its colour.
          if (sx < 0 || sx >= kTile) sx = x;
          if (sy < 0 || sy >= kTile) sy = y;
          sum += At(j.copy, sx, sy);
        }
      const int p = At(j.copy, x, y);
      // 455 / 4096 stands for 1 / 9, the nine samples of the same colour two pixels apart.
      const int m = std::clamp((sum * 455 + 2048) >> 12, 0, kWhite12);
      const int d = std::clamp(p - m, -s.lim[k], s.lim[k]);
      // Keeps 7 fraction bits until the end: p = 1000 with d = 20 and strength 64 gives (1280 +
      // 128000) >> 7 = 1010.
      const int64_t o = int64_t{d} * j.S[(y / 2) * kQuads + x / 2] + 128 * p;
      At(j.work, x, y) = static_cast<uint16_t>(o < 0 ? 0 : std::min<int64_t>(o >> 7, kWhite12));
    }
}

// The order matters: luma needs 12-bit samples, the shadows need luma, and the copy must be taken
// after the shadows so that the detail step builds on them. Margins are read from src while other
// tiles are being written, so dst needs memory of its own.
void tarsel_raw_tone_tile(const Shared& s, TarselRawToneJob& j, int index) {
  const int col = index % s.across, row = index / s.across;
  const int W = s.src->i32Width, H = s.src->i32Height;
  // The last tile is moved back to end at the frame's edge and so overlaps its neighbour. For W =
  // 4000, column 31 has its core at 3872 but writes only from 3968.
  const int x0 = col == s.across - 1 ? W - kCore - kMargin : kCore * col - kMargin;
  const int y0 = row == s.down - 1 ? H - kCore - kMargin : kCore * row - kMargin;
  LoadTile(s, x0, y0, j.work);
  tarsel_shift_depth(j.work, s.depth, 12);
  tarsel_tile_luma(s, j);
  if (s.shadow_strength >= 1) Shadows(s, j);
  std::memcpy(j.copy, j.work, sizeof j.copy);
  Strengths(s, j, col, row, x0, y0);
  tarsel_tile_detail(s, j);
  tarsel_shift_depth(j.work, 12, s.depth);
  // Each pixel has one owner: the last column and row write only what their neighbours do not.
  const int xs = std::max(x0 + kMargin, kCore * col), ys = std::max(y0 + kMargin, kCore * row);
  for (int y = ys; y < y0 + kMargin + kCore; ++y) {
    uint16_t* out = PlaneRow<uint16_t>(*s.dst, y);
    for (int x = xs; x < x0 + kMargin + kCore; ++x) out[x] = At(j.work, x - x0, y - y0);
  }
}

void* tarsel_raw_tone_worker(void* argument) {
  auto& j = *static_cast<TarselRawToneJob*>(argument);
  for (int i = j.first; i < j.end; ++i) tarsel_raw_tone_tile(*j.s, j, i);
  return nullptr;
}

}  // namespace
}  // namespace dl::tarsel

int32_t tarsel_raw_tone(CorvexMemMgr mem, PixdOffscreen* src, PixdOffscreen* dst, int32_t strength,
                        int32_t base_strength, int32_t knee, const float gains[4],
                        const int32_t black_levels[4], const uint32_t white_levels[4],
                        int32_t boost_strength, int32_t boost_level, int32_t,
                        int32_t shadow_strength, int32_t region, float) {
  using namespace dl;
  using namespace dl::tarsel;
  if (src == nullptr || dst == nullptr || gains == nullptr || black_levels == nullptr ||
      white_levels == nullptr)
    return kTarselBadArgument;
  const auto format = DecodeRawFormat(src->u32PixelArrayFormat);
  if (!format || format->depth == 16) return kTarselBadFormat;
  const int W = src->i32Width, H = src->i32Height;
  const int across = (W + kCore - 1) / kCore, down = (H + kCore - 1) / kCore;
  // Odd sizes would break the Bayer phase of the last tiles, which end at the frame's edges.
  if (W < kCore || H < kCore || (W & 1) || (H & 1) || across * down > kMaxTiles ||
      dst->u32PixelArrayFormat != src->u32PixelArrayFormat || dst->i32Width != W ||
      dst->i32Height != H || src->ppu8Plane[0] == nullptr || dst->ppu8Plane[0] == nullptr ||
      src->pi32Pitch[0] < 2 * W || dst->pi32Pitch[0] < 2 * W)
    return kTarselBadArgument;
  Shared s{};
  for (int k = 0; k < 4; ++k) {
    // Levels are on the 12-bit scale whatever the frame's depth. Black below white keeps the range
    // positive, and the negated comparison also turns away a gain that is not a number.
    if (white_levels[k] > kWhite12 || black_levels[k] < 0 ||
        int64_t{black_levels[k]} >= white_levels[k] || !(gains[k] > 0))
      return kTarselBadArgument;
    s.black[k] = black_levels[k];
    s.white[k] = static_cast<int>(white_levels[k]);
    s.gain[k] = gains[k];
    // Limits the detail to 150 after white balance, which is 75 on the raw samples at gain 2.
    s.lim[k] = static_cast<int>(150 / gains[k] + 0.5f);
    s.inv[k] = static_cast<int>(512 / gains[k] + 0.5f);
    const BayerColour c = ColourAt(format->pattern, k & 1, k >> 1);
    s.colour[k] = static_cast<int>(c);
  }
  // The levels of the green at position 1 where the greens sit at 1 and 2, else at position 0.
  const BayerColour first = ColourAt(format->pattern, 0, 0);
  s.green = first == BayerColour::kRed || first == BayerColour::kBlue ? 1 : 0;
  s.src = src;
  s.dst = dst;
  s.across = across;
  s.down = down;
  s.depth = format->depth;
  s.regions = region != 0;
  s.shadow_strength = shadow_strength;

  MemBlock tables_block(mem, sizeof(ToneTables));
  MemBlock luma_block(mem, 4 * 4096 * sizeof(uint32_t));
  MemBlock jobs_block(mem, kWorkers * sizeof(TarselRawToneJob));
  if (!tables_block || !luma_block || !jobs_block) return kTarselNoMemory;
  auto* tables = static_cast<ToneTables*>(tables_block.get());
  BuildToneTables(*tables, s.black[s.green], s.white[s.green], strength, base_strength, knee,
                  boost_strength, boost_level, shadow_strength);
  auto* luma = static_cast<uint32_t*>(luma_block.get());
  // Signal above black times the gain, capped at the white range and stored with 9 fraction bits:
  // 100 above black at gain 1.5 becomes 76800.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 4096; ++i)
      luma[k * 4096 + i] = i <= s.black[k]
                               ? 0
                               : static_cast<uint32_t>(std::min(s.gain[k] * float(i - s.black[k]),
                                                                float(s.white[k] - s.black[k])) *
                                                           512 +
                                                       0.5f);
  s.tables = tables;
  s.luma = luma;

  auto* jobs = static_cast<TarselRawToneJob*>(jobs_block.get());
  // The last worker takes the remainder: 10 tiles split into 2, 2, 2 and 4, and with fewer than 4
  // tiles it does them all.
  const int n = across * down, share = n / kWorkers;
  TarselThread* threads[kWorkers] = {};
  int32_t status = kTarselOk;
  // Stops at the first thread that cannot be created. Those already running still finish their
  // tiles, so dst is then partly written and the status reports the failure.
  for (int t = 0; t < kWorkers && status == kTarselOk; ++t) {
    jobs[t].s = &s;
    jobs[t].first = t * share;
    jobs[t].end = t == kWorkers - 1 ? n : (t + 1) * share;
    threads[t] = tarsel_thread_create(tarsel_raw_tone_worker, &jobs[t]);
    if (threads[t] == nullptr) status = kTarselNoThread;
  }
  // Runs after a failure as well, because the threads still use s and the job buffers, which end
  // with this function.
  for (TarselThread* t : threads) {
    if (t == nullptr) continue;
    (void)tarsel_thread_join(t, -1);
    (void)tarsel_thread_free(t);
  }
  return status;
}
