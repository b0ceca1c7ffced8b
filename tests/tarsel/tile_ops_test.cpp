// The block kernels of the merge against plain loops and the closed forms of their edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "tarsel/merge_tile.h"
#include "tarsel/tile_ops.h"

namespace dl::tarsel {
namespace {

struct Frame16 {
  int w, h;
  std::vector<uint16_t> px;
  Frame16(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_) * h_) {}
  uint16_t& At(int x, int y) { return px[static_cast<size_t>(y) * w + x]; }
  Plane16 View() { return {px.data(), w, h, w}; }
  PixdOffscreen Record() {
    PixdOffscreen r{};
    r.u32PixelArrayFormat = PIXD_PAF_RAW10_RGGB;
    r.i32Width = w;
    r.i32Height = h;
    r.ppu8Plane[0] = reinterpret_cast<uint8_t*>(px.data());
    r.pi32Pitch[0] = 2 * w;
    return r;
  }
};

// A frame whose every sample names its own position.
Frame16 Numbered(int w, int h) {
  Frame16 f(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f.At(x, y) = static_cast<uint16_t>((y * 131 + x * 7) & 0xFFFF);
  return f;
}

TEST(TarselWarp, BlocksCopyTheNearestSourceCellOfTheirCorner) {
  Frame16 src = Numbered(400, 300);
  const PixdOffscreen rec = src.Record();
  // Identity, a shift, a slight rotation about the tile, and a tile partly left of the frame.
  struct Case {
    const char* what;
    float h[9];
    int tile_w, tile_h = 16;  // cells
  };
  const float c = std::cos(0.02f), s = std::sin(0.02f);
  // 2.9 degrees: over 8 cells the corners drift by 0.4 cell, so the 4-cell blocks of a 20-cell
  // tile round to other source cells from their own corners than from their neighbours'.
  const float c29 = std::cos(2.9f * float(M_PI) / 180), s29 = std::sin(2.9f * float(M_PI) / 180);
  for (const Case& k : {Case{"identity", {1, 0, 40, 0, 1, 30, 0, 0, 1}, 20},
                        Case{"shift", {1, 0, 53, 0, 1, 21, 0, 0, 1}, 24},
                        Case{"rotation", {c, -s, 60, s, c, 40, 0, 0, 1}, 32},
                        Case{"2.9-degree rotation", {c29, -s29, 60, s29, c29, 40, 0, 0, 1}, 20, 20},
                        Case{"left of the frame", {1, 0, -12, 0, 1, 10, 0, 0, 1}, 20}}) {
    Frame16 tile(2 * k.tile_w, 2 * k.tile_h);
    tarsel_block_warp(rec, tile.View(), k.h);
    const int cw = k.tile_w, ch = k.tile_h;
    for (int by = 0; by * 8 < ch; ++by)
      for (int bx = 0; bx * 8 < cw; ++bx) {
        const float X = 8.0f * bx, Y = 8.0f * by;
        const double u = k.h[0] * X + k.h[1] * Y + k.h[2], v = k.h[3] * X + k.h[4] * Y + k.h[5];
        const int su = static_cast<int>(std::lround(u)), sv = static_cast<int>(std::lround(v));
        for (int y = 0; y < std::min(16, 2 * ch - 16 * by); ++y)
          for (int x = 0; x < std::min(16, 2 * cw - 16 * bx); ++x) {
            // Outside the frame the nearest source column is repeated, keeping the phase.
            int sx = 2 * su + x;
            if (sx < 0) sx = sx & 1;
            ASSERT_EQ(tile.At(16 * bx + x, 16 * by + y), src.At(sx, 2 * sv + y))
                << k.what << " block " << bx << "," << by << " pixel " << x << "," << y;
          }
      }
  }
}

TEST(TarselWarp, ReferenceShiftRepeatsTheWholeMarginOutsideTheFrame) {
  Frame16 src = Numbered(200, 100);
  Frame16 tile(64, 32);
  // A shift of (-2, 0) cells: the left margin of 8 cells repeats the pixel pair at column 16.
  tarsel_shift_tile(src.Record(), tile.View(), RoundAway(-1.5f), RoundAway(0.4f), 8);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 16; ++x) ASSERT_EQ(tile.At(x, y), src.At(12 + (x & 1), y));
    for (int x = 16; x < 64; ++x) ASSERT_EQ(tile.At(x, y), src.At(x - 4, y));
  }
  // Inside the frame the tile is a plain copy.
  tarsel_shift_tile(src.Record(), tile.View(), 5, 3, 8);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(tile.At(x, y), src.At(x + 10, y + 6));
}

// The k x k mean with repeated edges, the fixed-point scale floor(2^23 / k^2), truncated.
std::vector<uint8_t> PlainBox(const std::vector<uint8_t>& p, int w, int h, int k) {
  const int r = k / 2;
  const uint32_t scale = (1u << 23) / static_cast<uint32_t>(k * k);
  std::vector<uint8_t> out(p.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t s = 0;
      for (int j = -r; j <= r; ++j)
        for (int i = -r; i <= r; ++i)
          s += p[std::clamp(y + j, 0, h - 1) * w + std::clamp(x + i, 0, w - 1)];
      out[y * w + x] = static_cast<uint8_t>((s * scale) >> 23);
    }
  return out;
}

// Tiles to 14 bits against the step in 64 bits: the sample times 2^(14 - depth) x gain x 1024,
// shifted down by 10, less the cell's offset (gain - 1) x black, at least 0, at most 16383. The
// gains put the product's factor on either side of 2^15, where the narrow form stops.
TEST(TarselTile, To14BitsFollowsTheDocumentedStep) {
  struct Case {
    int depth;
    float gain;
  };
  const int black[4] = {64, 60, 68, 0};
  for (const Case c : {Case{10, 1.0f}, Case{10, 1.99f}, Case{10, 2.0f}, Case{12, 3.5f},
                       Case{14, 40.0f}, Case{10, 0.5f}}) {
    Frame16 f(262, 258);  // past the last whole vector
    for (size_t i = 0; i < f.px.size(); ++i) f.px[i] = static_cast<uint16_t>(i * 40503u);
    const Frame16 before = f;
    const Plane16 tile = f.View();
    tarsel_tile_to_14bit(&tile, 1, black, c.depth, c.gain);
    const int shift = 14 - c.depth;
    const int64_t g = static_cast<int32_t>(static_cast<float>(1 << shift) * c.gain * 1024.0f);
    for (int y = 0; y < f.h; ++y)
      for (int x = 0; x < f.w; ++x) {
        const int k = 2 * (y & 1) + (x & 1);
        const int64_t offset = std::max(
            static_cast<int32_t>((c.gain - 1.0f) * static_cast<float>(black[k] << shift)), 0);
        const int64_t v =
            ((int64_t{before.px[static_cast<size_t>(y) * f.w + x]} * g) >> 10) - offset;
        ASSERT_EQ(f.At(x, y), std::clamp<int64_t>(v, 0, 16383))
            << c.depth << " bits, gain " << c.gain << " at " << x << ", " << y;
      }
  }
}

TEST(TarselBoxFilter, EqualsThePlainMeanInPlaceOrNot) {
  std::mt19937 rng(7);
  std::vector<uint8_t> work(4096);
  for (auto [w, h, k] : {std::tuple{37, 11, 3}, std::tuple{8, 9, 5}, std::tuple{21, 4, 9}}) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h);
    for (uint8_t& v : p) v = static_cast<uint8_t>(rng());
    std::vector<uint8_t> out(p.size()), in_place = p;
    ASSERT_EQ(box_filter_u8(p.data(), out.data(), work.data(), k, w, h, w), 0);
    EXPECT_EQ(out, PlainBox(p, w, h, k)) << w << " x " << h << " k " << k;
    ASSERT_EQ(box_filter_u8(in_place.data(), in_place.data(), work.data(), k, w, h, w), 0);
    EXPECT_EQ(in_place, out);
  }
  // A uniform plane comes back one lower, the truncation of the fixed-point mean.
  for (int v : {1, 128, 255}) {
    std::vector<uint8_t> p(64, static_cast<uint8_t>(v));
    ASSERT_EQ(box_filter_u8(p.data(), p.data(), work.data(), 3, 8, 8, 8), 0);
    EXPECT_EQ(p[27], v - 1);
  }
  // Width 6 reduces a window of 9 to 5.
  std::vector<uint8_t> p(36);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> out(36);
  ASSERT_EQ(box_filter_u8(p.data(), out.data(), work.data(), 9, 6, 6, 6), 0);
  EXPECT_EQ(out, PlainBox(p, 6, 6, 5));
  EXPECT_EQ(box_filter_u8(p.data(), out.data(), work.data(), 4, 6, 6, 6), -2);
  EXPECT_EQ(box_filter_u8(p.data(), out.data(), work.data(), 3, 3, 6, 6), -2);
  EXPECT_EQ(box_filter_u8(p.data(), out.data(), nullptr, 3, 6, 6, 6), -1);
}

TEST(TarselPyramid, LevelsHalveAndEqualThePlainFilters) {
  std::mt19937 rng(3);
  std::vector<uint16_t> rows(512);
  std::vector<int32_t> row(512);
  // Maps: 100 -> 50 -> 24, [1 2 1] / 16 with mirrored edges.
  std::vector<uint8_t> m(100 * 30), m1(50 * 15), m2(24 * 7);
  for (uint8_t& v : m) v = static_cast<uint8_t>(rng());
  Plane8 l1{m1.data(), 0, 0, 50}, l2{m2.data(), 0, 0, 24};
  tarsel_map_pyr_down({m.data(), 100, 30, 100}, l1, rows.data());
  tarsel_map_pyr_down(l1, l2, rows.data());
  EXPECT_EQ(l1.width, 50);
  EXPECT_EQ(l2.width, 24);
  EXPECT_EQ(l1.height, 14);
  auto mir = [](int i, int n) { return i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i); };
  const int t[3] = {1, 2, 1};
  for (int y = 0; y < l1.height; ++y)
    for (int x = 0; x < l1.width; ++x) {
      int s = 0;
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
          s += t[j] * t[i] * m[mir(2 * y - 1 + j, 30) * 100 + mir(2 * x - 1 + i, 100)];
      ASSERT_EQ(m1[y * 50 + x], (s + 8) >> 4) << x << "," << y;
    }
  // Bayer: 200 -> 100 -> 48, each colour alone, negatives to 0.
  Frame16 b(200, 40);
  for (uint16_t& v : b.px) v = static_cast<uint16_t>(rng() % 16384);
  b.At(101, 21) = 16383;
  std::vector<uint16_t> b1(100 * 20), b2(48 * 8);
  Plane16 p1{b1.data(), 0, 0, 100}, p2{b2.data(), 0, 0, 48};
  tarsel_bayer_pyr_down(b.View(), p1, row.data());
  tarsel_bayer_pyr_down(p1, p2, row.data());
  EXPECT_EQ(p1.width, 100);
  EXPECT_EQ(p2.width, 48);
  const double taps[4] = {87, 150, 41, -22};
  for (int y = 0; y < p1.height; ++y)
    for (int x = 0; x < p1.width; ++x) {
      const int cx = x & 1, cy = y & 1, jx = x >> 1, jy = y >> 1;
      double s = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          const int sy = std::clamp(2 * jy - 1 + j, 0, 19), sx = std::clamp(2 * jx - 1 + i, 0, 99);
          s += taps[j] * taps[i] * b.At(2 * sx + cx, 2 * sy + cy);
        }
      ASSERT_EQ(b1[y * 100 + x], std::max(0.0, std::floor((s + 32768) / 65536))) << x << "," << y;
    }
  // A uniform tile keeps each colour's value.
  Frame16 u(64, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x)
      u.At(x, y) = static_cast<uint16_t>(1000 + 100 * ((y & 1) * 2 + (x & 1)));
  Plane16 q{b1.data(), 0, 0, 32};
  tarsel_bayer_pyr_down(u.View(), q, row.data());
  for (int y = 0; y < q.height; ++y)
    for (int x = 0; x < q.width; ++x) ASSERT_EQ(q.Row(y)[x], u.At(x & 1, y & 1));
}

// The merge's tone table gives the formula's tone at every cell position for every sample a
// map can hold, its own range and past it at both ends, under a black and unequal gains.
TEST(TarselMaps, ToneTableAnswersAsTheFormula) {
  std::vector<uint8_t> curve(1024);
  for (int i = 0; i < 1024; ++i) curve[i] = static_cast<uint8_t>((i * 37) >> 4);
  MergeInputs in{};
  in.depth = 10;
  in.raw_curve = curve.data();
  const float gains[4] = {1.9f, 1.0f, 1.0f, 2.6f};
  for (int k = 0; k < 4; ++k) {
    in.black[k] = 64;
    in.wb_gain[k] = gains[k];
  }
  std::vector<uint8_t> table(4 * size_t{kToneTableSamples});
  tarsel_tone_table(in, table.data());
  TarselToneParams formula{curve.data(), 64 << 4, {}};
  for (int k = 0; k < 4; ++k) formula.gain[k] = static_cast<int32_t>(gains[k] * 16384.0f);
  TarselToneParams looked_up = formula;
  looked_up.table = table.data();
  for (int k = 0; k < 4; ++k)
    for (int m = -300; m < 70000; ++m)
      ASSERT_EQ(looked_up(m, k), formula(m, k)) << "sample " << m << " at position " << k;
}

TEST(TarselMaps, MedianDifferencesFollowTheGreensUnlessColourDiffersMore) {
  // Identity tone: curve[i] = i / 4, white balance 1, black 0.
  std::vector<uint8_t> curve(1024);
  for (int i = 0; i < 1024; ++i) curve[i] = static_cast<uint8_t>(i / 4);
  TarselToneParams tone{curve.data(), 0, {16384, 16384, 16384, 16384}};
  // A tone step is 64 codes of 14 bits. Offsets per cell position, in tone steps.
  struct Case {
    int d[4];
    int expected;
  };
  std::vector<uint16_t> rows(64);
  for (const Case& c :
       {Case{{0, 0, 0, 0}, 128}, Case{{40, 40, 40, 40}, 143}, Case{{-40, -40, -40, -40}, 113},
        Case{{14, 4, 4, 0}, 130}, Case{{15, 4, 4, 0}, 135}}) {
    Frame16 ref(16, 8), frame(16, 8);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) {
        const int k = ((y & 1) << 1) | (x & 1);
        const int v = 64 * 60;
        ref.At(x, y) = static_cast<uint16_t>(v + 64 * k);
        frame.At(x, y) = static_cast<uint16_t>(v + 64 * k + 64 * c.d[k]);
      }
    Frame16 est(16, 8), ref_est(16, 8);
    std::vector<uint8_t> ref_tone(128), map(32);
    ChannelMedians(ref.View(), ref_est.View(), rows.data());
    ToneMap(ref_est.View(), tone, {ref_tone.data(), 16, 8, 16});
    ChannelMedians(frame.View(), est.View(), rows.data());
    DifferenceMap(est.View(), {ref_tone.data(), 16, 8, 16}, tone, GreenPlaces::kSides, 0,
                  {map.data(), 8, 4, 8});
    for (uint8_t v : map) ASSERT_EQ(v, c.expected) << c.d[0] << " " << c.d[1];
  }
  // The median takes out a single hot pixel of its channel.
  Frame16 f(16, 8), m(16, 8);
  std::fill(f.px.begin(), f.px.end(), uint16_t{500});
  f.At(6, 4) = 9000;
  ChannelMedians(f.View(), m.View(), rows.data());
  EXPECT_TRUE(std::all_of(m.px.begin(), m.px.end(), [](uint16_t v) { return v == 500; }));
}

// The box mean of pixel (x, y)'s channel in a plain loop over its window, edge cells repeated,
// scaled and rounded as the maps define it.
uint16_t PlainBoxMean(Frame16& t, int x, int y, int r) {
  const int cw = t.w / 2, ch = t.h / 2, px = x & 1, py = y & 1;
  uint32_t sum = 0;
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx)
      sum += t.At(2 * std::clamp(x / 2 + dx, 0, cw - 1) + px,
                  2 * std::clamp(y / 2 + dy, 0, ch - 1) + py);
  const uint32_t scale = static_cast<uint16_t>(4096 / ((2 * r + 1) * (2 * r + 1)));
  return static_cast<uint16_t>((sum * scale + 2048) >> 12);
}

TEST(TarselMaps, BoxMapsEqualThePlainWindowMeans) {
  std::vector<uint8_t> curve(1024);
  for (int i = 0; i < 1024; ++i) curve[i] = static_cast<uint8_t>(i / 4);
  const TarselToneParams tone{curve.data(), 256, {16384, 20000, 16384, 30000}};
  std::mt19937 rng(7);
  for (int r : {1, 2}) {
    const int W = 2 * 13, H = 2 * 9;  // odd cell counts, fewer cell rows than the window needs
    Frame16 ref(W, H);
    for (uint16_t& v : ref.px) v = static_cast<uint16_t>(rng() % 16384);
    std::vector<uint16_t> est(W * H), rows(W + 4);
    std::vector<uint32_t> sums(4 * (W / 2 + 2 * r + 1));
    const MapWork work{est.data(), W, sums.data(), rows.data()};
    std::vector<uint8_t> tone_map(W * H);
    tarsel_box_tone_map(ref.View(), r, tone, work, {tone_map.data(), W, H, W});
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        ASSERT_EQ(tone_map[y * W + x], tone(PlainBoxMean(ref, x, y, r), ((y & 1) << 1) | (x & 1)))
            << "r " << r << " at " << x << ", " << y;
  }
  // A uniform offset of T tone steps stays in the dead zone, T + 2 gives 129; with r = 2 a last
  // row pair of its own changes only the last three cell rows of the map.
  const TarselToneParams flat{curve.data(), 0, {16384, 16384, 16384, 16384}};
  const int W = 32, H = 24, T = 4;
  Frame16 ref(W, H);
  std::fill(ref.px.begin(), ref.px.end(), uint16_t{64 * 100});
  std::vector<uint16_t> est(W * H), rows(W + 4);
  std::vector<uint32_t> sums(4 * (W / 2 + 5));
  const MapWork work{est.data(), W, sums.data(), rows.data()};
  std::vector<uint8_t> ref_tone(W * H), map(W * H / 4);
  const Plane8 ref_view{ref_tone.data(), W, H, W}, map_view{map.data(), W / 2, H / 2, W / 2};
  tarsel_box_tone_map(ref.View(), 2, flat, work, ref_view);
  for (const auto& [offset, expected] : {std::pair{T, 128}, std::pair{T + 2, 129}}) {
    Frame16 frame = ref;
    for (uint16_t& v : frame.px) v = static_cast<uint16_t>(v + 64 * offset);
    tarsel_box_diff_map(frame.View(), 2, ref_view, flat, GreenPlaces::kSides, T, work, map_view);
    EXPECT_TRUE(std::all_of(map.begin(), map.end(), [want = expected](uint8_t v) {
      return v == want;
    })) << offset;
  }
  Frame16 frame = ref;
  for (int y = H - 2; y < H; ++y)
    for (int x = 0; x < W; ++x) frame.At(x, y) = 64 * 140;
  tarsel_box_diff_map(frame.View(), 2, ref_view, flat, GreenPlaces::kSides, 0, work, map_view);
  for (int cy = 0; cy < H / 2; ++cy)
    EXPECT_EQ(map[cy * (W / 2)] != 128, cy >= H / 2 - 3) << "cell row " << cy;
}

TEST(TarselMerge, LevelMergeAndRefinementOfLowWeightBlocks) {
  std::vector<uint8_t> table(512);
  for (int i = 0; i < 512; ++i)
    table[i] = static_cast<uint8_t>(255.0f * std::exp(-std::pow(i / 25.0f, 2.0f) / 1.2f) + 0.5f);
  table[511] = 0;
  // Three frames of 32 x 32: the second identical, the third different everywhere (energy 750).
  Frame16 a = Numbered(32, 32), b = a, c(32, 32);
  std::fill(c.px.begin(), c.px.end(), uint16_t{9000});
  const Plane16 tiles[3] = {a.View(), b.View(), c.View()};
  std::vector<uint32_t> zero(64, 0), far(64, 750);
  const uint32_t* energy[3] = {nullptr, zero.data(), far.data()};
  Frame16 out(32, 32);
  std::vector<LowWeightEntry> entries(64);
  TarselMergeList list{entries.data(), 0};
  std::vector<TarselBlockAcc> acc(8);
  tarsel_merge_level({tiles, energy, nullptr, 3, 0, 1.0f, table.data(), acc.data()}, out.View(),
                     list, 256);
  EXPECT_EQ(out.px, a.px);    // the far frame has weight 0, the identical one changes nothing
  EXPECT_EQ(list.count, 64);  // 255 < 256: every block is listed
  EXPECT_EQ(list.entries[5].value, 255);
  // The base level merges in place and keeps the other frames' weight per block.
  Frame16 base = a;
  const Plane16 base_tiles[3] = {base.View(), b.View(), c.View()};
  std::vector<uint16_t> weights(64);
  tarsel_merge_base_level({base_tiles, energy, nullptr, 3, 0, 1.0f, table.data(), acc.data()},
                          weights.data());
  EXPECT_EQ(base.px, a.px);
  EXPECT_EQ(weights[9], 255);

  // Refinement: an empty list copies; a listed flat block takes its neighbours' average with
  // weight up to the threshold beside its own.
  Frame16 merged(32, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) merged.At(x, y) = static_cast<uint16_t>(x < 16 ? 1000 : 2000);
  std::vector<uint8_t> guide(16 * 16, 100);
  Frame16 dst(32, 32);
  TarselMergeList empty{entries.data(), 0};
  tarsel_refine_level(merged.View(), {guide.data(), 16, 16, 16}, dst.View(), table.data(), empty,
                      128, 1.5f);
  EXPECT_EQ(dst.px, merged.px);
  entries[0] = {3 * 8 + 3, 0};  // block (3, 3): its right neighbours reach into 2000
  TarselMergeList one{entries.data(), 1};
  tarsel_refine_level(merged.View(), {guide.data(), 16, 16, 16}, dst.View(), table.data(), one, 128,
                      1.5f);
  // Neighbours: column 3 shifted one cell right covers pixels 14..17; per pixel row the eight
  // neighbours give (1000 x 3 + 2000 x 3 ... ) weighed equally, scaled to 128 of 2040.
  double nsum = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (dx != 0 || dy != 0) nsum += merged.At(12 + 2 * dx + 3, 12 + 2 * dy);
  const double expected = (nsum / 8 * 128 + 255 * merged.At(15, 12)) / (128 + 255);
  EXPECT_NEAR(dst.At(15, 12), expected, 1.0);
  EXPECT_EQ(dst.At(11, 12), merged.At(11, 12));  // outside the block
}

TEST(TarselMerge, TuningFollowsTheTotalGain) {
  struct Case {
    float merge_gain, sensor, isp;
    MapMode mode;
    int32_t list_weight;
  };
  for (const Case& c :
       {Case{1.2f, 4, 2, MapMode::kBox1, 48}, Case{1.2f, 1, 1, MapMode::kMedian, 32},
        Case{1.2f, 30, 1, MapMode::kBox2, 32}, Case{39.6f, 16, 1, MapMode::kBox2, 52}}) {
    const TarselMergeTuning t = tarsel_merge_tuning(c.merge_gain, c.sensor, c.isp, 1.0f);
    EXPECT_EQ(t.i32MapMode, c.mode) << c.sensor;
    EXPECT_EQ(t.i32ListWeight, c.list_weight) << c.sensor;
  }
}

}  // namespace
}  // namespace dl::tarsel

namespace dl::tarsel {
namespace {

TEST(TarselTexture, RatioOfEdgeStrengthAgainstTheReference) {
  std::vector<uint8_t> curve(1024);
  for (int i = 0; i < 1024; ++i) curve[i] = static_cast<uint8_t>(i / 4);
  const TarselToneParams tone{curve.data(), 0, {16384, 16384, 16384, 16384}};
  const int W = 64, H = 32;
  // Vertical bars, sharp in the reference and averaged over 4 pixels in a blurred frame.
  Frame16 sharp(W, H), blurred(W, H), flat(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      sharp.At(x, y) = static_cast<uint16_t>((x / 8) % 2 ? 9000 : 3000);
      flat.At(x, y) = 5000;
    }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      int s = 0;
      for (int i = -4; i <= 4; i += 2) s += sharp.At(std::clamp(x + i, x & 1, W - 2 + (x & 1)), y);
      blurred.At(x, y) = static_cast<uint16_t>(s / 5);
    }
  std::vector<uint8_t> l(W * H / 4), e(W * H / 4), s(W * H / 4), tone_px(W * H);
  std::vector<uint16_t> est(W * H);
  std::vector<uint32_t> sums(W * H);
  TextureWork work{l.data(), e.data(), s.data(), est.data(), tone_px.data(), sums.data()};
  auto map_of = [&](Frame16& f) {
    std::vector<uint8_t> m(W * H / 16);
    tarsel_texture_ratio_map(f.View(), tone, GreenPlaces::kSides, work,
                             {m.data(), W / 4, H / 4, W / 4}, nullptr);
    return m;
  };
  std::vector<uint8_t> ref = map_of(sharp), same = map_of(sharp), blur = map_of(blurred);
  EXPECT_GT(*std::max_element(ref.begin(), ref.end()), 3);
  const Plane8 R{ref.data(), W / 4, H / 4, W / 4};
  TextureRatio(R, {same.data(), W / 4, H / 4, W / 4});
  EXPECT_TRUE(std::all_of(same.begin(), same.end(), [](uint8_t v) { return v == 128; }));
  TextureRatio(R, {blur.data(), W / 4, H / 4, W / 4});
  EXPECT_LT(blur[2 * (W / 4) + 8], 128);
  // A flat reference keeps 128 whatever the frame; capped ratios and one in between.
  std::vector<uint8_t> flat_ref = map_of(flat), frame = ref;
  TextureRatio({flat_ref.data(), W / 4, H / 4, W / 4}, {frame.data(), W / 4, H / 4, W / 4});
  EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint8_t v) { return v == 128; }));
  uint8_t r3[3] = {100, 100, 100}, m3[3] = {200, 50, 110};
  TextureRatio({r3, 3, 1, 3}, {m3, 3, 1, 3});
  EXPECT_EQ(m3[0], 153);
  EXPECT_EQ(m3[1], 102);
  EXPECT_EQ(m3[2], 140);
}

}  // namespace
}  // namespace dl::tarsel
