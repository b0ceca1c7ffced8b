// Alignment of a burst to its reference: 8-bit green thumbnails, corners tracked from the
// reference into every other frame, and a RANSAC homography per frame, one task per frame.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "OrvOpencv/OpticalFlow/ransac.h"
#include "OrvOpencv/OpticalFlow/track.h"
#include "OrvOpencv/OpticalFlow/valid_rect.h"
#include "common/bayer.h"
#include "common/task_pool.h"
#include "tarsel/handle.h"

namespace dl::tarsel {
namespace {

constexpr int kMaxPoints = 128;
constexpr int kFeaturesPerCell = 5;
// A thumbnail pixel covers this many pixels each way.
constexpr int kThumbScale = 4;

struct Thumb {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  PixdOffscreen Record() { return flow::GrayPlaneRecord(pixels.data(), width, height, width); }
};

// Mean of the two greens of each cell, 2 x 2 cells averaged, black taken away, then a square
// root so that the tracker sees the shadows of a night scene.
void MakeThumb(const PixdOffscreen& frame, int depth, BayerPattern pattern, int black, Thumb& t) {
  t.width = frame.i32Width / kThumbScale;
  t.height = frame.i32Height / kThumbScale;
  t.pixels.assign(static_cast<size_t>(t.width) * t.height, 0);
  const int g0 = CellIndexOf(pattern, BayerColour::kGreenRed);
  const int g1 = CellIndexOf(pattern, BayerColour::kGreenBlue);
  const double range = std::max((1 << depth) - 1 - black, 1);
  auto at = [&](int x, int y) {
    return reinterpret_cast<const uint16_t*>(frame.ppu8Plane[0] +
                                             static_cast<size_t>(y) * frame.pi32Pitch[0])[x];
  };
  for (int ty = 0; ty < t.height; ++ty)
    for (int tx = 0; tx < t.width; ++tx) {
      int sum = 0;
      for (int cy = 0; cy < 2; ++cy)
        for (int cx = 0; cx < 2; ++cx) {
          const int x = tx * kThumbScale + 2 * cx, y = ty * kThumbScale + 2 * cy;
          sum += at(x + (g0 & 1), y + (g0 >> 1)) + at(x + (g1 & 1), y + (g1 >> 1));
        }
      const double v = std::max(sum / 8.0 - black, 0.0) / range;
      t.pixels[static_cast<size_t>(ty) * t.width + tx] =
          static_cast<uint8_t>(std::lrint(std::min(std::sqrt(v), 1.0) * 255.0));
    }
}

// A thumbnail pixel t is centred on pixel 4 t + 1.5, i.e. on cell 2 t + 0.5.
TarselTransform CellTransform(const flow::PerspectiveModel& m) {
  // Thumbnail model: u = (A x + t) / w, w = 1 - p . x. As a matrix H_t = [A t; -p 1].
  const double H[9] = {m.A[0], m.A[1], m.t[0], m.A[2], m.A[3], m.t[1], -m.p[0], -m.p[1], 1};
  // Cells c = S t with S = [2 0 .5; 0 2 .5; 0 0 1]; H_c = S H_t S^-1.
  const double S[9] = {2, 0, 0.5, 0, 2, 0.5, 0, 0, 1};
  const double Si[9] = {0.5, 0, -0.25, 0, 0.5, -0.25, 0, 0, 1};
  double T[9], C[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      T[3 * r + c] = 0;
      for (int k = 0; k < 3; ++k) T[3 * r + c] += H[3 * r + k] * Si[3 * k + c];
    }
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      C[3 * r + c] = 0;
      for (int k = 0; k < 3; ++k) C[3 * r + c] += S[3 * r + k] * T[3 * k + c];
    }
  TarselTransform out;
  for (int i = 0; i < 9; ++i) out.m[i] = static_cast<float>(C[i] / C[8]);
  return out;
}

constexpr TarselTransform kIdentity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};

struct FrameTask {
  flow::FlowTracker* tracker;
  Thumb* thumb;
  int slot;
  TarselTransform* transform;
  flow::PerspectiveModel* model;
};

void* AlignFrame(void* argument) {
  auto& task = *static_cast<FrameTask*>(argument);
  PixdOffscreen record = task.thumb->Record();
  std::array<float, kMaxPoints> rx{}, ry{}, fx{}, fy{};
  std::array<uint8_t, flow::RansacWorkBytes(kMaxPoints)> work{};
  trackFrame(task.tracker, &record, nullptr, nullptr, task.slot, 0);
  const int matched =
      getMatchedPoints(task.tracker, task.slot, rx.data(), ry.data(), fx.data(), fy.data());
  flow::PerspectiveModel m;
  if (estimateHomographyRansac(work.data(), task.thumb->width, task.thumb->height, rx.data(),
                               ry.data(), fx.data(), fy.data(), matched, m.A, m.t,
                               m.p) == flow::kRansacFound &&
      flow::ModelPlausible(m, task.thumb->width, task.thumb->height)) {
    *task.transform = CellTransform(m);
    *task.model = m;
  }
  return nullptr;
}

}  // namespace
}  // namespace dl::tarsel

int32_t tarsel_preprocess(CorvexMemMgr mem, void* handle, PixdOffscreen* frames, int32_t count,
                          int32_t, int32_t, int32_t* reference, int32_t) {
  using namespace dl;
  using namespace dl::tarsel;
  if (handle == nullptr || frames == nullptr || count < 1 || count > kTarselMaxFrames)
    return kTarselBadArgument;
  auto& h = *static_cast<TarselHandle*>(handle);
  const auto format = DecodeRawFormat(frames[0].u32PixelArrayFormat);
  if (!format) return kTarselBadFormat;
  const int W = frames[0].i32Width, H = frames[0].i32Height;
  if (W < 64 || H < 64 || (W & 1) || (H & 1)) return kTarselBadArgument;
  for (int i = 0; i < count; ++i)
    if (frames[i].u32PixelArrayFormat != frames[0].u32PixelArrayFormat || frames[i].i32Width != W ||
        frames[i].i32Height != H || frames[i].ppu8Plane[0] == nullptr ||
        frames[i].pi32Pitch[0] < 2 * W)
      return kTarselBadArgument;
  h.frame_width = W;
  h.frame_height = H;
  h.ref_index = 0;
  if (reference != nullptr) *reference = 0;
  for (auto& t : h.transform) t = kIdentity;
  h.valid = {0, 0, W, H};
  if (count == 1) return kTarselOk;
  if (count - 1 > flow::kMaxTrackFrames) return kTarselBadArgument;

  std::vector<Thumb> thumbs(count);
  for (int i = 0; i < count; ++i)
    MakeThumb(frames[i], format->depth, format->pattern, static_cast<int>(h.param.black_level[0]),
              thumbs[i]);
  PixdOffscreen ref_record = thumbs[0].Record();
  const bool landscape = W >= H;
  flow::FlowTracker* tracker =
      initTracker(mem, &ref_record, landscape ? 5 : 4, landscape ? 4 : 5, kFeaturesPerCell,
                  kMaxPoints, count - 1, nullptr, nullptr);
  if (tracker == nullptr) return kTarselNoMemory;
  const int others = count - 1;
  std::vector<flow::PerspectiveModel> models(count);
  std::vector<FrameTask> tasks(others);
  TaskPool* pool = TaskPoolCreate(mem, static_cast<uint32_t>(std::min(count, 8)));
  if (pool == nullptr) {
    releaseTracker(mem, tracker);
    return kTarselNoMemory;
  }
  std::vector<int32_t> ids(others);
  for (int i = 0; i < others; ++i) {
    tasks[i] = {tracker, &thumbs[i + 1], i, &h.transform[i + 1], &models[i + 1]};
    ids[i] = TaskPoolSubmit(pool, AlignFrame, &tasks[i]);
  }
  int32_t status = kTarselOk;
  for (int i = 0; i < others; ++i)
    if (ids[i] < 0)
      status = kTarselNoMemory;
    else
      (void)TaskPoolWait(pool, ids[i]);
  (void)TaskPoolDestroy(pool);
  releaseTracker(mem, tracker);
  if (status != kTarselOk) return status;

  // Every frame must see the rectangle; whole-pixel motions take the shortcut.
  OrvRect valid = {0, 0, W, H};
  for (int i = 1; i < count; ++i) {
    flow::PerspectiveModel full = models[i];
    full.t[0] *= kThumbScale;
    full.t[1] *= kThumbScale;
    full.p[0] /= kThumbScale;
    full.p[1] /= kThumbScale;
    const OrvRect r = flow::WarpValidRect(full, W, H, W, H, {nullptr, true});
    valid = {std::max(valid.left, r.left), std::max(valid.top, r.top),
             std::min(valid.right, r.right), std::min(valid.bottom, r.bottom)};
  }
  h.valid = valid;
  return kTarselOk;
}
