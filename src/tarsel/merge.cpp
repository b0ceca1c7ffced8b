// The merge of a burst: block jobs on eight worker threads (plus the optional ninth, which
// takes a fixed centre region), each block written by exactly one thread, then the 14-bit
// result brought back to the frames' depth.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/bayer.h"
#include "tarsel/image.h"
#include "tarsel/merge_grid.h"
#include "tarsel/merge_tile.h"
#include "tarsel/raw_curve.h"
#include "tarsel/tone_path.h"

namespace dl::tarsel {
namespace {

constexpr int kCpuWorkers = 8;
constexpr int kBlocks = kGridSide * kGridSide;
// The ninth worker's region: rows 5..8, columns 3..10 of the grid.
constexpr int kCentreRows[2] = {5, 8};
constexpr int kCentreCols[2] = {3, 10};
constexpr int kRawCurveSize = 1024;
constexpr float kRawCurveGain = 1.1f;

bool InCentre(int block) {
  const int r = block / kGridSide, c = block % kGridSide;
  return r >= kCentreRows[0] && r <= kCentreRows[1] && c >= kCentreCols[0] && c <= kCentreCols[1];
}

struct Shared {
  MergeInputs in;
  GridAxis gx, gy;
  PixdOffscreen* out;
  uint16_t* weight_map;
  int map_pitch;          // entries
  std::vector<int> list;  // block indices, from the bottom-right corner
  std::atomic<int> next{0};
};

// The argument of one merge thread.
struct TarselMergeTask {
  Shared* shared;
  TarselMergeStore store;
  bool centre;         // the ninth worker
  int32_t status = 0;  // of the last block merged; a block with its storage carved cannot fail
};

void WriteBlock(const Shared& s, const BlockPlace& p, const TarselMergeStore& t) {
  // store.merged starts kMergedInset pixels into the tile; the block's interior at its lead.
  const int pitch = 2 * t.tile_w;
  const int ox = 2 * p.lead_x - kMergedInset, oy = 2 * p.lead_y - kMergedInset;
  for (int y = 0; y < 2 * p.h; ++y) {
    uint16_t* dst = PlaneRow<uint16_t>(*s.out, 2 * p.y0 + y) + 2 * p.x0;
    const uint16_t* src = t.merged + static_cast<size_t>(oy + y) * pitch + ox;
    std::copy(src, src + 2 * p.w, dst);
  }
  // One weight per 4 x 4 pixels; blocks start on multiples of 8 pixels.
  const int map_w = s.out->i32Width >> 2, map_h = s.out->i32Height >> 2;
  for (int by = 0; by < (p.h + 1) / 2; ++by) {
    const int my = p.y0 / 2 + by;
    if (my >= map_h) break;
    for (int bx = 0; bx < (p.w + 1) / 2; ++bx) {
      const int mx = p.x0 / 2 + bx;
      if (mx >= map_w) break;
      s.weight_map[static_cast<size_t>(my) * s.map_pitch + mx] =
          t.weights[(p.lead_y / 2 + by) * (p.tile_w / 2) + p.lead_x / 2 + bx];
    }
  }
}

void tarsel_merge_block(const Shared& s, int block, TarselMergeStore& store) {
  const int r = block / kGridSide, c = block % kGridSide;
  const BlockPlace p{s.gx.Start(c), s.gy.Start(r), s.gx.Size(c),     s.gy.Size(r),
                     s.gx.Lead(c),  s.gy.Lead(r),  s.gx.TileSize(c), s.gy.TileSize(r)};
  MergeTile(s.in, p, store);
  WriteBlock(s, p, store);
}

// A CPU worker: blocks from the shared list until it runs dry.
void* tarsel_merge_worker(void* argument) {
  auto& w = *static_cast<TarselMergeTask*>(argument);
  Shared& s = *w.shared;
  for (int k = s.next.fetch_add(1); k < static_cast<int>(s.list.size()); k = s.next.fetch_add(1))
    tarsel_merge_block(s, s.list[k], w.store);
  return nullptr;
}

// The ninth worker: the fixed centre region, which the list leaves out.
void* tarsel_merge_hvx_worker(void* argument) {
  auto& w = *static_cast<TarselMergeTask*>(argument);
  for (int b = 0; b < kBlocks; ++b)
    if (InCentre(b)) tarsel_merge_block(*w.shared, b, w.store);
  return nullptr;
}

// T[i] = 255 exp(-(i / 25)^2 / g), rounded; the last entry is 0.
void tarsel_weight_table(uint8_t table[512], float g) {
  for (int i = 0; i < 512; ++i) {
    const float q = static_cast<float>(i) / 25.0f;
    table[i] = static_cast<uint8_t>(static_cast<int>(255.0f * std::exp(-(q * q) / g) + 0.5f));
  }
  table[511] = 0;
}

}  // namespace

TarselMergeTuning tarsel_merge_tuning(float merge_gain, float sensor_gain, float isp_gain,
                                      float gain_scale) {
  const float g = sensor_gain * isp_gain * gain_scale;
  TarselMergeTuning t;
  t.i32MapMode = g < 6 ? MapMode::kMedian : (g < 10 ? MapMode::kBox1 : MapMode::kBox2);
  const int i = static_cast<int>(50.0f * g);
  int k = 32;
  if (i >= 101 && i <= 800) k = i <= 400 ? (16 * i - 1450) / 300 + 32 : (6600 - 16 * i) / 400 + 48;
  t.i32ListWeight =
      std::clamp(static_cast<int32_t>(0.5f * merge_gain + static_cast<float>(k)), 32, 100);
  return t;
}

namespace {

int TargetDepth(uint32_t code) {
  const auto f = DecodeRawFormat(code);
  return f ? f->depth : 0;
}

}  // namespace

void ToFrameDepth(PixdOffscreen& out, int depth) {
  const int shift = 14 - depth, white = (1 << depth) - 1;
  for (int y = 0; y < out.i32Height; ++y) {
    uint16_t* row = PlaneRow<uint16_t>(out, y);
    for (int x = 0; x < out.i32Width; ++x)
      row[x] = static_cast<uint16_t>(std::min(row[x] >> shift, white));
  }
}

namespace {

// The block jobs on eight CPU workers and, with `hvx`, the ninth; every thread is joined before
// the return. A failed ninth worker marks the handle.
int32_t tarsel_merge(CorvexMemMgr mem, TarselHandle& h, Shared& s, PixdOffscreen& out,
                     uint16_t* weight_map, int map_pitch, bool hvx) {
  const int n = s.in.n;
  s.out = &out;
  s.weight_map = weight_map;
  s.map_pitch = map_pitch;
  for (int b = kBlocks - 1; b >= 0; --b)
    if (!hvx || !InCentre(b)) s.list.push_back(b);

  const int workers = kCpuWorkers + (hvx ? 1 : 0);
  std::vector<TarselMergeTask> pool(workers);
  int32_t status = kTarselOk;
  for (int t = 0; t < workers && status == kTarselOk; ++t) {
    pool[t] = {&s, {}, t == kCpuWorkers, kTarselOk};
    TarselMergeStore& store = pool[t].store;
    status = tarsel_merge_store_alloc(mem, s.gx.tile, s.gy.tile, n, store);
    if (status == kTarselOk)
      status = tarsel_merge_work_alloc(mem, store.work, n, s.gx.tile, s.gy.tile);
  }
  std::vector<TarselThread*> threads(workers, nullptr);
  for (int t = 0; t < workers && status == kTarselOk; ++t) {
    threads[t] = tarsel_thread_create(
        pool[t].centre ? tarsel_merge_hvx_worker : tarsel_merge_worker, &pool[t]);
    if (threads[t] == nullptr) status = kTarselNoThread;
  }
  if (status == kTarselNoThread) s.next = static_cast<int>(s.list.size());  // stop taking work
  for (TarselThread* t : threads) {
    if (t == nullptr) continue;
    (void)tarsel_thread_join(t, -1);
    (void)tarsel_thread_free(t);
  }
  for (TarselMergeTask& t : pool) {
    tarsel_merge_work_free(mem, t.store.work);
    tarsel_merge_store_free(mem, t.store);
  }
  if (hvx && threads[kCpuWorkers] != nullptr && pool[kCpuWorkers].status != kTarselOk) {
    h.Error_HVX = pool[kCpuWorkers].status;
    std::printf("pTarselHandle->Error_HVX = %d\n", h.Error_HVX);
    status = h.Error_HVX;
  }
  return status;
}

}  // namespace

int32_t FastBurstDenoise(CorvexMemMgr mem, TarselHandle& h, const PixdOffscreen* frames, int n,
                         TarselProcessOptions& options, PixdOffscreen& out, uint16_t* weight_map,
                         int map_pitch, bool hvx, bool tone) {
  const int depth = TargetDepth(frames[0].u32PixelArrayFormat);
  // 16-bit frames would need a working range the 14-bit merge does not have.
  if (depth == 0 || depth == 16) return kTarselBadFormat;
  if (out.u32PixelArrayFormat != frames[0].u32PixelArrayFormat ||
      out.i32Width != frames[0].i32Width || out.i32Height != frames[0].i32Height ||
      out.ppu8Plane[0] == nullptr || out.pi32Pitch[0] < 2 * out.i32Width)
    return kTarselBadArgument;
  // The guided tone path knows the quad layout of the 10-bit codes at a pitch of twice the width.
  if (tone && (depth != 10 || out.pi32Pitch[0] != 2 * out.i32Width)) return kTarselBadArgument;
  Shared s;
  if (!GridAxis::Make(out.i32Width >> 1, s.gx) || !GridAxis::Make(out.i32Height >> 1, s.gy))
    return kTarselBadArgument;

  const float merge_gain = std::max(1.2f * static_cast<float>(h.u32Strength), 1.2f);
  const TarselMergeTuning tuning = tarsel_merge_tuning(merge_gain, h.stParam.fSensorGain,
                                                       h.stParam.fISPGain, h.stParam.fGainScale);
  std::printf("Gain:%f,DiffTor:%d\n", static_cast<double>(h.stParam.fSensorGain),
              static_cast<int>(options.u32DiffTor));
  uint8_t raw_curve[kRawCurveSize], weights[512];
  const int curve_start = static_cast<int>(h.stParam.u32BlackLevel[0]) >> (depth - 10);
  tarsel_build_raw_curve(raw_curve, curve_start, kRawCurveSize - 1, kRawCurveGain);
  tarsel_weight_table(weights, merge_gain);

  const auto format = DecodeRawFormat(frames[0].u32PixelArrayFormat);
  MergeInputs& in = s.in;
  const int g0 = CellIndexOf(format->pattern, BayerColour::kGreenRed);
  in = {.frames = frames,
        .n = n,
        .ref = h.u16RefIndex,
        .depth = depth,
        .greens = g0 == 0 || g0 == 3 ? GreenPlaces::kDiagonal : GreenPlaces::kSides,
        .transforms = h.stTransform,
        .black = {},
        .wb_gain = {},
        .isp_gain = h.stParam.fISPGain,
        .map_mode = tuning.i32MapMode,
        .tolerance = static_cast<int>(options.u32DiffTor),
        .strength = options.fStrength,
        .list_threshold = tuning.i32ListWeight * std::max(n - 1, 4),
        .raw_curve = raw_curve,
        .weight_table = weights};
  for (int k = 0; k < 4; ++k) {
    in.black[k] = static_cast<int>(h.stParam.u32BlackLevel[k]);
    in.wb_gain[k] = h.stParam.fCfaGain[k];
  }
  // Looked up by every map sample of every tile instead of computed there.
  std::vector<uint8_t> tone_table(4 * size_t{kToneTableSamples});
  tarsel_tone_table(in, tone_table.data());
  in.tone_table = tone_table.data();
  int32_t status = tarsel_merge(mem, h, s, out, weight_map, map_pitch, hvx);

  // Mean weight per merged frame, whatever the status: the reference's own 255 put back,
  // divided by n.
  const int map_w = out.i32Width >> 2, map_h = out.i32Height >> 2;
  for (int y = 0; y < map_h; ++y)
    for (int x = 0; x < map_w; ++x) {
      uint16_t& v = weight_map[static_cast<size_t>(y) * map_pitch + x];
      v = static_cast<uint16_t>((v + 255) / n);
    }
  if (status != kTarselOk) return status;
  if (tone) return GuidedTonePath(mem, h, out, options);
  ToFrameDepth(out, depth);
  return kTarselOk;
}

}  // namespace dl::tarsel
