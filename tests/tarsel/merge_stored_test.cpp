// The frame-by-frame merge of one block (maps built a frame at a time, then the block merged
// from the stored maps) against the all-frames merge and direct computations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/burst.h"
#include "tarsel/merge_grid.h"
#include "tarsel/merge_tile.h"
#include "tarsel/raw_curve.h"

namespace dl::tarsel {
namespace {

// Changing this also means changing the three exposures in Fixture and the arrival order {0, 2, 1}
// in the first test, which are written out by hand.
constexpr int kFrames = 3;

// Inputs shared by both merge paths. `in` holds raw pointers to the frames, transforms, curve and
// weights of this same object, so a copied or moved Fixture would still point into the old one;
// the tests build it in place.
struct Fixture {
  test::Burst burst;
  std::vector<PixdOffscreen> frames;
  TarselTransform transforms[kFrames];
  uint8_t curve[1024], weights[512];
  MergeInputs in{};
  GridAxis gx, gy;

  // Three frames of one scene; frame 2 blurred (each colour averaged with its horizontal
  // neighbours of the same colour), so its texture is weaker than the reference's.
  explicit Fixture(MapMode mode) {
    test::BurstSettings s;
    s.width = 800;
    s.height = 600;
    s.gain = 8;
    s.evs = {0, 0, 0};
    s.max_shake = 0;
    burst = test::MakeBurst(s);
    test::RawPlane& blurred = burst.frames[2].raw;
    // The filter reads from this copy, since blurring in place would feed already averaged samples
    // into the next ones. The step of 2 stays on the same Bayer colour, and the two columns at
    // either side remain unblurred.
    const test::RawPlane copy = blurred;
    for (int y = 0; y < copy.height; ++y)
      for (int x = 2; x + 2 < copy.width; ++x)
        blurred.pixels[static_cast<size_t>(y) * copy.width + x] = static_cast<uint16_t>(
            (copy.At(x - 2, y) + 2 * copy.At(x, y) + copy.At(x + 2, y) + 2) / 4);
    for (auto& f : burst.frames) frames.push_back(test::OffscreenOf(burst, f.raw));
    // Identity transforms are right because max_shake is 0: the frames are already aligned.
    for (auto& t : transforms) t = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    tarsel_build_raw_curve(curve, 64, 1023, 1.1f);
    // A Gaussian-like falloff, rounded to the nearest integer: entry 0 is 255 and entry 25, where
    // q is 1, is 111.
    for (int i = 0; i < 512; ++i) {
      const float q = static_cast<float>(i) / 25.0f;
      weights[i] =
          static_cast<uint8_t>(static_cast<int>(255.0f * std::exp(-(q * q) / 1.2f) + 0.5f));
    }
    weights[511] = 0;
    // Taken after the last push_back, because a growing vector could move its elements and leave
    // this pointer dangling.
    in.frames = frames.data();
    in.n = kFrames;
    in.ref = 0;
    in.depth = 10;
    in.greens = GreenPlaces::kSides;
    in.transforms = transforms;
    for (int k = 0; k < 4; ++k) {
      in.black[k] = 64;
      in.wb_gain[k] = 1.0f;
    }
    in.isp_gain = 1.0f;  // the frame-by-frame pass scales with gain 1
    in.map_mode = mode;
    in.tolerance = FramePassTolerance(8.0f, 1.0f);
    in.strength = 1.0f;
    in.list_threshold = 40 * 4;
    in.raw_curve = curve;
    in.weight_table = weights;
    // The axes count cells of 2 x 2 Bayer samples, hence half of 800 x 600.
    EXPECT_TRUE(GridAxis::Make(400, gx) && GridAxis::Make(300, gy));
  }

  // Blocks are numbered row by row. With 14 to a side, block 91 is row 6, column 7, and block 195
  // is row 13, column 13.
  BlockPlace Place(int block) const {
    const int r = block / kGridSide, c = block % kGridSide;
    return {gx.Start(c), gy.Start(r), gx.Size(c),     gy.Size(r),
            gx.Lead(c),  gy.Lead(r),  gx.TileSize(c), gy.TileSize(r)};
  }
};

// Owns one merge store with its work buffers, sized for the largest tile so that it serves any
// block. The checks are EXPECT because ASSERT returns from the function, which a constructor does
// not allow.
struct Store {
  TarselMergeStore s;
  Store(int tw, int th) {
    EXPECT_EQ(tarsel_merge_store_alloc(nullptr, tw, th, kFrames, s), 0);
    EXPECT_EQ(tarsel_merge_work_alloc(nullptr, s.work, kFrames, tw, th), 0);
  }
  ~Store() {
    tarsel_merge_work_free(nullptr, s.work);
    tarsel_merge_store_free(nullptr, s);
  }
  // A copy would hold the same buffers and free them a second time.
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

// Backing memory for the stored maps of all blocks and frames. Carve lays the maps out inside
// `bytes`, so that vector must stay alive and unresized while m is in use.
struct Stored {
  std::vector<uint8_t> bytes;
  StoredMaps m;
  Stored(int tw, int th)
      : bytes(static_cast<size_t>(StoredMaps::Bytes(tw, th, kFrames, kGridSide * kGridSide))) {
    m.Carve(bytes.data(), tw, th, kFrames, kGridSide * kGridSide);
  }
};

// Goes through Row, so planes of different pitch can be compared and padding is ignored.
bool SamePlane(Plane8 a, Plane8 b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      if (a.Row(y)[x] != b.Row(y)[x]) return false;
  return true;
}

// A centre block and the bottom-right one (whose tile has extra lead cells).
constexpr int kBlocks[] = {14 * 6 + 7, 195};

// The product of both gains counts: 8 x 4 is 32, and 22 / 8 + 10 = 12.75 is cut to 12. A total of
// 255 still fits that formula with 40, while 256 is expected to give 50.
TEST(TarselFramePass, ToleranceFollowsTheTotalGain) {
  EXPECT_EQ(FramePassTolerance(1.0f, 1.0f), 10);
  EXPECT_EQ(FramePassTolerance(9.9f, 1.0f), 10);
  EXPECT_EQ(FramePassTolerance(8.0f, 4.0f), 12);  // (32 - 10) / 8 + 10
  EXPECT_EQ(FramePassTolerance(255.0f, 1.0f), 40);
  EXPECT_EQ(FramePassTolerance(16.0f, 16.0f), 50);
}

TEST(TarselFramePass, StoredMapsMatchTheFirstPassAndTheTextureKernels) {
  for (MapMode mode : {MapMode::kMedian, MapMode::kBox1, MapMode::kBox2}) {
    Fixture fx(mode);
    Store plain(fx.gx.tile, fx.gy.tile), pass(fx.gx.tile, fx.gy.tile);
    Stored st(fx.gx.tile, fx.gy.tile);
    std::vector<uint8_t> scratch(16 * static_cast<size_t>(fx.gx.tile) * fx.gy.tile * 4);
    for (int block : kBlocks) {
      const BlockPlace p = fx.Place(block);
      // The maps in plain.s are indexed by frame but not by block, so this has to run again for
      // each block before its maps are compared.
      MergeTile(fx.in, p, plain.s);
      // Frames in arrival order, the reference first, the others out of index order.
      for (int f : {0, 2, 1}) {
        tarsel_merge_frame_maps(fx.in, p, block, f, fx.in.tolerance, pass.s, st.m);
        // Frames lie a full-size tile apart and rows a full tile width apart, even where this
        // block's own tile is smaller.
        const Plane8 first{plain.s.maps + static_cast<size_t>(f) * fx.gx.tile * fx.gy.tile,
                           p.tile_w, p.tile_h, fx.gx.tile};
        EXPECT_TRUE(SamePlane(st.m.Half(block, f, p), first))
            << "mode " << int(mode) << " block " << block << " frame " << f;

        // The texture map of frame f's warped tile, straight from the kernels.
        const int w = p.tile_w, h = p.tile_h;
        const Plane16 tile{pass.s.tiles + static_cast<size_t>(f) * 4 * fx.gx.tile * fx.gy.tile,
                           2 * w, 2 * h, 2 * fx.gx.tile};
        std::vector<uint16_t> est(4 * static_cast<size_t>(w) * h);
        std::vector<uint32_t> sums(static_cast<size_t>(w) * (h + 1));
        TextureWork work{scratch.data(), scratch.data() + w * h,     scratch.data() + 2 * w * h,
                         est.data(),     scratch.data() + 3 * w * h, sums.data()};
        std::vector<uint8_t> expect(static_cast<size_t>(w / 2) * (h / 2));
        const Plane8 map{expect.data(), w / 2, h / 2, w / 2};
        TarselToneParams tone{fx.curve, 64 << 4, {16384, 16384, 16384, 16384}};
        // Frame 0 has been stored by now, so its quarter map is ready for the others to be
        // measured against. Frame 0 itself gets a null reference.
        const Plane8 reference = st.m.Quarter(block, 0, p);
        tarsel_texture_ratio_map(tile, tone, GreenPlaces::kSides, work, map,
                                 f != 0 ? &reference : nullptr);
        EXPECT_TRUE(SamePlane(st.m.Quarter(block, f, p), map))
            << "mode " << int(mode) << " block " << block << " frame " << f;
      }
    }
  }
}

// The merged interior and the block weights of both stores.
void ExpectSameMerge(const TarselMergeStore& a, const TarselMergeStore& b, const BlockPlace& p,
                     bool same) {
  const int pitch = 2 * a.tile_w;
  bool equal = true;
  // The merged interior starts at index 0, so the inset shortens the extent on both sides and is
  // not added to the position.
  for (int y = 0; y < 2 * p.tile_h - 2 * kMergedInset; ++y)
    for (int x = 0; x < 2 * p.tile_w - 2 * kMergedInset; ++x)
      equal = equal && a.merged[y * pitch + x] == b.merged[y * pitch + x];
  for (int j = 0; j < (p.tile_w / 2) * (p.tile_h / 2); ++j)
    equal = equal && a.weights[j] == b.weights[j];
  // With `same` false, a single differing sample or weight is enough to pass.
  EXPECT_EQ(equal, same);
}

TEST(TarselFramePass, BlockFromStoredMapsMatchesTheFirstPassAndWeighsTexture) {
  Fixture fx(MapMode::kBox1);
  Store plain(fx.gx.tile, fx.gy.tile), pass(fx.gx.tile, fx.gy.tile);
  Stored st(fx.gx.tile, fx.gy.tile);
  for (int block : kBlocks) {
    const BlockPlace p = fx.Place(block);
    for (int f = 0; f < kFrames; ++f)
      tarsel_merge_frame_maps(fx.in, p, block, f, fx.in.tolerance, pass.s, st.m);
    MergeTile(fx.in, p, plain.s);

    // With the texture ratios as the real ones, the blurred frame counts for less.
    tarsel_merge_block_stored(fx.in, p, block, pass.s, st.m);
    ExpectSameMerge(plain.s, pass.s, p, false);
    const int blocks = (p.tile_w / 2) * (p.tile_h / 2);
    long with_ratio = 0, without = 0;
    for (int j = 0; j < blocks; ++j) with_ratio += pass.s.weights[j];
    for (int j = 0; j < blocks; ++j) without += plain.s.weights[j];
    EXPECT_LT(with_ratio, without) << block;
    // Frame 2 is the blurred one, so most of its ratios should fall below the neutral 128; cells
    // at exactly 128 count for neither side.
    const Plane8 q = st.m.Quarter(block, 2, p);
    int below = 0, above = 0;
    for (int y = 0; y < q.height; ++y)
      for (int x = 0; x < q.width; ++x) {
        below += q.Row(y)[x] < 128;
        above += q.Row(y)[x] > 128;
      }
    EXPECT_GT(below, 2 * above) << block;

    // With ratios of 128 the weights are unchanged, and the merge is the first pass's exactly.
    for (int f = 1; f < kFrames; ++f) {
      // Overwrites the stored ratios in place. The reference's own map and all half-size maps are
      // left alone, so the second merge differs from the first in the ratios only.
      const Plane8 r = st.m.Quarter(block, f, p);
      for (int y = 0; y < r.height; ++y) std::fill_n(r.Row(y), r.width, uint8_t{128});
    }
    tarsel_merge_block_stored(fx.in, p, block, pass.s, st.m);
    ExpectSameMerge(plain.s, pass.s, p, true);
  }
}

}  // namespace
}  // namespace dl::tarsel
