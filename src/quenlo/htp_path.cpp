// Quenlo_Process on the tensor processor: three pool tasks run a share of the tiles each and
// blend their results into one result frame, which is written back only when every tile ran.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "quenlo/htp_path.h"
#include "quenlo/quenlo_status.h"
#include "quenlo/tiling.h"
#include "quenlo/tone_tables.h"

namespace dl::quenlo {
namespace {

constexpr size_t kTileElements = size_t{kHtpTile} * kHtpTile * kChannels;
constexpr float kScale = 65535.0f;

struct TileTask {
  int32_t id = 0;
  OrvHtpTensor in{}, out{};
  QuenloHandle* handle = nullptr;
  const ToneTables* tables = nullptr;
  uint32_t worker = 0;
  int32_t first = 0, end = 0;
  int32_t result = kOk;
};

// One tile's place in the frame, in quads, and the bands it shares with its neighbours.
struct TileRect {
  int32_t y0, x0, th, tw;
  int32_t top, bottom, left, right;
};

TileRect RectOf(const QuenloHandle& h, int32_t t, int32_t hh, int32_t hw) {
  const TileLayout& l = h.layout;
  TileRect r;
  r.y0 = static_cast<int32_t>(h.piTileRow[t]);
  r.x0 = static_cast<int32_t>(h.piTileCol[t]);
  r.th = std::min(l.tile_h, hh - r.y0);
  r.tw = std::min(l.tile_w, hw - r.x0);
  r.top = r.y0 > 0 ? l.overlap_y : 0;
  r.bottom = r.y0 + l.tile_h < hh ? l.overlap_y : 0;
  r.left = r.x0 > 0 ? l.overlap_x : 0;
  r.right = r.x0 + l.tile_w < hw ? l.overlap_x : 0;
  return r;
}

// Sample offsets of the quad positions in a frame of pitch w.
void QuadOffsets(int32_t w, int64_t off[4]) {
  off[0] = 0;
  off[1] = 1;
  off[2] = w;
  off[3] = int64_t{w} + 1;
}

void PackTile(const QuenloHandle& h, const ToneTables& tables, const TileRect& r, int32_t w,
              uint16_t* in) {
  const int32_t tile_w = h.layout.tile_w;
  if (r.th < h.layout.tile_h || r.tw < tile_w) std::fill_n(in, kTileElements, uint16_t{0});
  int64_t off[4];
  QuadOffsets(w, off);
  for (int32_t i = 0; i < r.th; ++i) {
    const uint16_t* row = h.pu16Packed + int64_t{2} * (r.y0 + i) * w + 2 * r.x0;
    uint16_t* dst = in + size_t{static_cast<uint32_t>(i * tile_w)} * kChannels;
    for (int32_t j = 0; j < r.tw; ++j) {
      for (int k = 0; k < kChannels; ++k)
        dst[j * kChannels + k] = tables.Forward(k, row[2 * j + off[k]]);
    }
  }
}

// Adds a weighted contribution to a band sample that a neighbouring worker may be adding to.
void Accumulate(uint16_t* sample, float weighted) {
  std::atomic_ref<uint16_t> a(*sample);
  uint16_t old = a.load();
  uint16_t sum;
  do {
    sum = static_cast<uint16_t>(std::min(weighted + static_cast<float>(old), kScale));
  } while (!a.compare_exchange_weak(old, sum));
}

void BlendTile(const QuenloHandle& h, const ToneTables& tables, const TileRect& r, int32_t w,
               const uint16_t* out) {
  const int32_t tile_w = h.layout.tile_w;
  int64_t off[4];
  QuadOffsets(w, off);
  for (int32_t i = 0; i < r.th; ++i) {
    float wy = 1.0f;
    if (i < r.top) wy = 1.0f - h.pfRampY[i];
    if (i >= r.th - r.bottom) wy = h.pfRampY[i - (r.th - r.bottom)];
    uint16_t* row = h.pu16Result + int64_t{2} * (r.y0 + i) * w + 2 * r.x0;
    const uint16_t* src = out + size_t{static_cast<uint32_t>(i * tile_w)} * kChannels;
    const float* noise = h.pfNoise + size_t{static_cast<uint32_t>(i * tile_w)};
    for (int32_t j = 0; j < r.tw; ++j) {
      const bool band_x = j < r.left || j >= r.tw - r.right;
      float wx = 1.0f;
      if (j < r.left) wx = 1.0f - h.pfRampX[j];
      if (j >= r.tw - r.right) wx = h.pfRampX[j - (r.tw - r.right)];
      const bool interior = !band_x && i >= r.top && i < r.th - r.bottom;
      for (int k = 0; k < kChannels; ++k) {
        const float v = std::clamp(noise[j] + src[j * kChannels + k] / kScale, 0.0f, 1.0f);
        const uint16_t o = tables.inverse[k][static_cast<uint32_t>(v * kScale)];
        uint16_t* sample = row + 2 * j + off[k];
        if (interior) {
          *sample = o;
        } else {
          Accumulate(sample, wy * wx * static_cast<float>(o));
        }
      }
    }
  }
}

int32_t HtpTileWorker(TileTask& task) {
  QuenloHandle& h = *task.handle;
  const int32_t w = h.layout.frame_w;
  const int32_t hh = h.layout.frame_h / 2, hw = w / 2;
  for (int32_t t = task.first; t < task.end; ++t) {
    const TileRect r = RectOf(h, t, hh, hw);
    auto* in = static_cast<uint16_t*>(task.in.data);
    PackTile(h, *task.tables, r, w, in);
    if (h.bStop.load() != 0) return kCancelled;
    const int32_t s =
        Orv_HTP_Graph_Execute(h.hHtpContext, &task.in, 1, &task.out, 1, task.worker, kHtpPriority);
    // A failed tile's output is not the network's: leave the frame to the caller unchanged.
    if (s != 0) return s;
    BlendTile(h, *task.tables, r, w, static_cast<const uint16_t*>(task.out.data));
  }
  return kOk;
}

void* HtpTileTask(void* argument) {
  auto* task = static_cast<TileTask*>(argument);
  task->result = HtpTileWorker(*task);
  return nullptr;
}

OrvHtpTensor TileTensor(uint16_t* data) {
  OrvHtpTensor t{};
  t.height = kHtpTile;
  t.width = kHtpTile;
  t.channels = kChannels;
  t.element_bytes = sizeof(uint16_t);
  t.data_bytes = kHtpTile * kHtpTile * kChannels * sizeof(uint16_t);
  t.data = data;
  return t;
}

int32_t RunTasks(QuenloHandle& h, const ToneTables& tables) {
  TileTask tasks[kWorkers];
  const int32_t share = h.iHtpTiles / static_cast<int32_t>(kWorkers);
  for (uint32_t i = 0; i < kWorkers; ++i) {
    TileTask& task = tasks[i];
    task.in = TileTensor(h.pHtpIn + i * kTileElements);
    task.out = TileTensor(h.pHtpOut + i * kTileElements);
    task.handle = &h;
    task.tables = &tables;
    task.worker = i;
    task.first = static_cast<int32_t>(i) * share;
    task.end = i + 1 == kWorkers ? h.iHtpTiles : task.first + share;
  }
  int32_t submitted = 0;
  for (TileTask& task : tasks) {
    task.id = TaskPoolSubmit(h.hTaskPool, HtpTileTask, &task);
    if (task.id < 0) {
      task.result = kNotPrepared;
      break;
    }
    ++submitted;
  }
  for (int32_t i = 0; i < submitted; ++i) (void)TaskPoolWait(h.hTaskPool, tasks[i].id);
  if (submitted < static_cast<int32_t>(kWorkers)) return kNotPrepared;
  for (int32_t i = kWorkers - 1; i >= 0; --i) {
    if (tasks[i].result != kOk) return tasks[i].result;
  }
  return kOk;
}

void WriteBack(const QuenloHandle& h, uint16_t* frame) {
  const Shift s = AlignmentShift(h.iPatternCode);
  const int32_t w = h.layout.frame_w, rows = h.layout.frame_h - s.y;
  for (int32_t r = 0; r < rows; ++r) {
    std::memcpy(frame + int64_t{r + s.y} * w + s.x, h.pu16Result + int64_t{r} * w,
                sizeof(uint16_t) * (w - s.x));
  }
}

int32_t ProcessFrame(QuenloHandle& h, const QuenloParam& p, uint16_t* frame) {
  if (h.bPrepared.load() == 0 || h.hTaskPool == nullptr || h.hHtpContext == nullptr ||
      frame == nullptr || p.iWidth != h.layout.frame_w || p.iHeight != h.layout.frame_h) {
    return kNotPrepared;
  }
  h.iPatternCode = p.iPatternCode;
  const float gains[4] = {p.fGainR, p.fGainG, p.fGainG, p.fGainB};
  ToneTables tables;
  try {
    if (!BuildToneTables(p.iInBits, p.iOutBits, gains, &tables)) return kUnsupported;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  const int32_t w = h.layout.frame_w, height = h.layout.frame_h;
  PackInput(frame, h.pu16Packed, p.iPatternCode, w, height, w, w, height);
  std::fill_n(h.pu16Result, int64_t{w} * height, uint16_t{0});
  const int32_t s = RunTasks(h, tables);
  if (s != kOk) return s;
  if (h.bStop.load() != 0) return kCancelled;
  WriteBack(h, frame);
  return kOk;
}

}  // namespace

int32_t ProcessOnHtp(QuenloHandle* handle, QuenloParam* param, uint16_t* frame) {
  if (handle == nullptr || param == nullptr) return kNotPrepared;
  handle->bRunning.store(1);
  const int32_t s = ProcessFrame(*handle, *param, frame);
  handle->bRunning.store(0);
  return s;
}

}  // namespace dl::quenlo
