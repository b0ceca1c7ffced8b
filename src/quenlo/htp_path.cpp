// Quenlo_Process on the tensor processor: three pool tasks run a share of the tiles each and
// blend their results into one result frame, which is written back only when every tile ran.
// In the mixed mode the engine runs the last tiles on a thread of its own beside them.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "orvnn/core/net_tensor.h"
#include "orvnn/core/orvnn.h"

#include "quenlo/htp_path.h"
#include "quenlo/quenlo_status.h"
#include "quenlo/tile_samples.h"
#include "quenlo/tiling.h"
#include "quenlo/tone_tables.h"

namespace dl::quenlo {
namespace {

constexpr size_t kTileElements = size_t{kHtpTile} * kHtpTile * kChannels;

struct QuenloTileTask {
  int32_t id = 0;
  QuenloHtpTensor in{}, out{};
  QuenloHandle* handle = nullptr;
  const ToneTables* tables = nullptr;
  uint32_t worker = 0;
  int32_t first = 0, end = 0;
  int32_t result = kOk;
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

int32_t Quenlo_HtpTileWorker(QuenloTileTask& task) {
  QuenloHandle& h = *task.handle;
  const TileFrame frame = TileFrame::Of(h);
  const int32_t hh = h.layout.frame_h / 2, hw = h.layout.frame_w / 2;
  for (int32_t t = task.first; t < task.end; ++t) {
    const TileRect r = RectOf(h, t, hh, hw);
    PackTile(frame, *task.tables, r, static_cast<uint16_t*>(task.in.data));
    if (h.bStop.load() != 0) return kCancelled;
    const int32_t s =
        Orv_HTP_Graph_Execute(h.hHtpContext, &task.in, 1, &task.out, 1, task.worker, kHtpPriority);
    // A failed tile's output is not the network's: leave the frame to the caller unchanged.
    if (s != 0) return s;
    BlendTile(frame, *task.tables, r, static_cast<const uint16_t*>(task.out.data));
  }
  return kOk;
}

// The mixed mode's engine share: tiles iHtpTiles onwards, through the host planes.
int32_t Quenlo_NetTileWorker(QuenloHandle& h, const ToneTables& tables) {
  const TileFrame frame = TileFrame::Of(h);
  const int32_t hh = h.layout.frame_h / 2, hw = h.layout.frame_w / 2;
  for (int32_t t = h.iHtpTiles; t < h.iHtpTiles + h.iNetTiles; ++t) {
    const TileRect r = RectOf(h, t, hh, hw);
    PackPlanes(frame, tables, r, h.pfNetIn);
    if (h.bStop.load() != 0) return kCancelled;
    if (const int32_t s = orvnn::OrvNN_Forward(h.hNet, nullptr); s != orvnn::kNnOk) return s;
    BlendPlanes(frame, tables, r, h.pfNetOut);
  }
  return kOk;
}

// The mixed mode's engine thread and what it works on; the thread leaves its status in result.
struct QuenloNetThreadArgs {
  std::thread thread;
  QuenloHandle* handle = nullptr;
  const ToneTables* tables = nullptr;
  int32_t result = kOk;
};

void* Quenlo_NetTileThread(QuenloNetThreadArgs* args) {
  args->result = Quenlo_NetTileWorker(*args->handle, *args->tables);
  return nullptr;
}

void ConfigureNetwork(QuenloHandle& h) {
  const uint32_t dims[5] = {1, kChannels, kHtpTile, kHtpTile, 1};
  const uint32_t align[4] = {1, 1, 1, 1};
  orvnn::OrvNN_SetInputShape(h.hNet, 0, dims);
  orvnn::OrvNN_SetInputLayout(h.hNet, 0, 0);
  orvnn::OrvNN_SetInputAlign(h.hNet, 0, align);
  orvnn::OrvNN_SetInputDataType(h.hNet, 0, orvnn::dtype::kFloat32);
  orvnn::OrvNN_SetInputBuffer(h.hNet, 0, h.pfNetIn);
  orvnn::OrvNN_SetOutputLayout(h.hNet, 0, 0);
  orvnn::OrvNN_SetOutputShape(h.hNet, 0, dims);
  orvnn::OrvNN_SetOutputAlign(h.hNet, 0, align);
  orvnn::OrvNN_SetOutputDataType(h.hNet, 0, orvnn::dtype::kFloat32);
  orvnn::OrvNN_SetOutputBuffer(h.hNet, 0, h.pfNetOut);
}

void* Quenlo_HtpTileTask(void* argument) {
  auto* task = static_cast<QuenloTileTask*>(argument);
  task->result = Quenlo_HtpTileWorker(*task);
  return nullptr;
}

QuenloHtpTensor TileTensor(uint16_t* data) {
  QuenloHtpTensor t{};
  t.height = kHtpTile;
  t.width = kHtpTile;
  t.channels = kChannels;
  t.element_bytes = sizeof(uint16_t);
  t.data_bytes = kHtpTile * kHtpTile * kChannels * sizeof(uint16_t);
  t.data = data;
  return t;
}

int32_t RunTasks(QuenloHandle& h, const ToneTables& tables) {
  // The engine share first, so that it runs beside the tensor processor's tasks.
  QuenloNetThreadArgs net_args{.thread = {}, .handle = &h, .tables = &tables};
  if (h.iNetTiles > 0) {
    try {
      net_args.thread = std::thread(Quenlo_NetTileThread, &net_args);
    } catch (const std::system_error&) {
      return kNoMemory;
    }
  }
  QuenloTileTask tasks[kWorkers];
  const int32_t share = h.iHtpTiles / static_cast<int32_t>(kWorkers);
  for (uint32_t i = 0; i < kWorkers; ++i) {
    QuenloTileTask& task = tasks[i];
    task.in = TileTensor(h.pHtpIn + i * kTileElements);
    task.out = TileTensor(h.pHtpOut + i * kTileElements);
    task.handle = &h;
    task.tables = &tables;
    task.worker = i;
    task.first = static_cast<int32_t>(i) * share;
    task.end = i + 1 == kWorkers ? h.iHtpTiles : task.first + share;
  }
  int32_t submitted = 0;
  for (QuenloTileTask& task : tasks) {
    task.id = TaskPoolSubmit(h.hTaskPool, Quenlo_HtpTileTask, &task);
    if (task.id < 0) {
      task.result = kNotPrepared;
      break;
    }
    ++submitted;
  }
  for (int32_t i = 0; i < submitted; ++i) (void)TaskPoolWait(h.hTaskPool, tasks[i].id);
  if (net_args.thread.joinable()) net_args.thread.join();
  if (submitted < static_cast<int32_t>(kWorkers)) return kNotPrepared;
  for (int32_t i = kWorkers - 1; i >= 0; --i) {
    if (tasks[i].result != kOk) return tasks[i].result;
  }
  return net_args.result;
}

// Runs step(part) for part 0 .. kWorkers - 1 on the handle's pool and returns when every part
// has; a part the pool cannot queue runs on the calling thread.
template <class Step>
void OnPool(QuenloHandle& h, const Step& step) {
  struct Part {
    const Step* step;
    uint32_t index;
    int32_t id;
  };
  const TaskPoolFunction run = [](void* argument) -> void* {
    const auto* part = static_cast<const Part*>(argument);
    (*part->step)(part->index);
    return nullptr;
  };
  Part parts[kWorkers];
  for (uint32_t i = 0; i < kWorkers; ++i) {
    parts[i] = {&step, i, -1};
    parts[i].id = TaskPoolSubmit(h.hTaskPool, run, &parts[i]);
    if (parts[i].id < 0) step(i);
  }
  for (const Part& part : parts) {
    if (part.id >= 0) (void)TaskPoolWait(h.hTaskPool, part.id);
  }
}

// Rows first .. end - 1 of `rows`, the share `part` of kWorkers.
void RowShare(int32_t rows, uint32_t part, int32_t* first, int32_t* end) {
  *first = static_cast<int32_t>(int64_t{rows} * part / kWorkers);
  *end = static_cast<int32_t>(int64_t{rows} * (part + 1) / kWorkers);
}

// The frame's own tables, its aligned copy and a cleared result frame, shared by the pool.
void PrepareFrame(QuenloHandle& h, const uint16_t* frame, ToneTables& tables) {
  const int32_t w = h.layout.frame_w, height = h.layout.frame_h;
  OnPool(h, [&](uint32_t part) {
    FillToneTables(&tables, part, kWorkers);
    int32_t first = 0, end = 0;
    RowShare(height, part, &first, &end);
    PackInputRows(frame, h.pu16Packed, h.iPatternCode, w, height, w, w, first, end);
    std::fill(h.pu16Result + int64_t{first} * w, h.pu16Result + int64_t{end} * w, uint16_t{0});
  });
  PackInputTail(h.pu16Packed, h.iPatternCode, height, w, height);
}

// The result goes back with the inverse shift. Of an odd side that the shift leaves odd, the
// last row or column lies in no quad and the network never saw it: like the rows and columns
// before the shift, it keeps its input values.
void WriteBack(QuenloHandle& h, uint16_t* frame) {
  const Shift s = AlignmentShift(h.iPatternCode);
  const int32_t w = h.layout.frame_w;
  const int32_t rows = std::min(h.layout.frame_h - s.y, h.layout.frame_h / 2 * 2);
  const int32_t cols = std::min(w - s.x, w / 2 * 2);
  OnPool(h, [&](uint32_t part) {
    int32_t first = 0, end = 0;
    RowShare(rows, part, &first, &end);
    for (int32_t r = first; r < end; ++r) {
      std::memcpy(frame + int64_t{r + s.y} * w + s.x, h.pu16Result + int64_t{r} * w,
                  sizeof(uint16_t) * cols);
    }
  });
}

int32_t ProcessFrame(QuenloHandle& h, const QuenloParam& p, uint16_t* frame) {
  if (h.bPrepared.load() == 0 || h.hTaskPool == nullptr || h.hHtpContext == nullptr ||
      frame == nullptr || p.iWidth != h.layout.frame_w || p.iHeight != h.layout.frame_h ||
      (h.iNetTiles > 0 && (h.hNet == nullptr || h.pfNetIn == nullptr || h.pfNetOut == nullptr))) {
    return kNotPrepared;
  }
  h.iPatternCode = p.iPatternCode;
  const float fChanGain[4] = {p.fGainR, p.fGainG, p.fGainG, p.fGainB};
  ToneTables tables;
  try {
    if (!SizeToneTables(p.iInBits, p.iOutBits, fChanGain, h.iNetTiles > 0, &tables))
      return kUnsupported;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  if (h.iNetTiles > 0) ConfigureNetwork(h);
  PrepareFrame(h, frame, tables);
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
