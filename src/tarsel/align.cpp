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
#include "tarsel/ghost_mask.h"
#include "tarsel/handle.h"
#include "tarsel/image.h"
#include "tarsel/resample.h"

namespace dl::tarsel {
namespace {

constexpr int kMaxPoints = 128;
constexpr int kMaxAlignedFrames = 16;
static_assert(kMaxAlignedFrames - 1 <= flow::kMaxTrackFrames);
constexpr int kFeaturesPerCell = 5;
// Thumbnails are a quarter of the frame each way, an eighth from this many pixels on.
constexpr int64_t kLargeFrame = 20'000'000;

void tarsel_transform_reset(TarselTransform& t) { t = {{1, 0, 0, 0, 1, 0, 0, 0, 1}}; }

// h0..h8 = M00, M01, t0, M10, M11, t1, -p0, -p1, 1.
void tarsel_transform_store(TarselTransform& out, const double M[4], const double t[2],
                            const double p[2]) {
  out = {{static_cast<float>(M[0]), static_cast<float>(M[1]), static_cast<float>(t[0]),
          static_cast<float>(M[2]), static_cast<float>(M[3]), static_cast<float>(t[1]),
          static_cast<float>(-p[0]), static_cast<float>(-p[1]), 1.0f}};
}

// Energy of the 5% largest gradients (|dx| + |dy|) in the central two thirds of a frame's
// half-size green picture.
uint32_t tarsel_sharpness_score(const uint8_t* g, int w, int h) {
  uint32_t hist[512] = {};
  int64_t n = 0;
  for (int y = h / 6; y < (5 * h) / 6; ++y)
    for (int x = w / 6; x < (5 * w) / 6; ++x) {
      const uint8_t* p = g + static_cast<size_t>(y) * w + x;
      ++hist[std::abs(p[1] - p[0]) + std::abs(p[w] - p[0])];
      ++n;
    }
  int64_t k = static_cast<int64_t>(static_cast<double>(n) * 0.05);
  uint64_t score = 0;
  int d = 511;
  for (; d > 0 && hist[d] < k; --d) {
    score += uint64_t{hist[d]} * d;
    k -= hist[d];
  }
  score += static_cast<uint64_t>(k) * d;
  return static_cast<uint32_t>(std::min<uint64_t>(score, UINT32_MAX));
}

// The sharpest of the first n frames; ties go to the lowest index.
int tarsel_select_reference(const PixdOffscreen* frames, int n, const TarselHandle& h) {
  const int W = frames[0].i32Width, H = frames[0].i32Height;
  const int gw = (W / 4) * 2, gh = (H / 4) * 2;
  std::vector<uint8_t> gray(static_cast<size_t>(gw) * gh);
  PixdOffscreen d = flow::GrayPlaneRecord(gray.data(), gw, gh, gw);
  int best = 0;
  uint32_t best_score = 0;
  for (int i = 0; i < n; ++i) {
    (void)tarsel_resample(frames[i], d, nullptr, nullptr, 2, h.stResample, h.u32Mode,
                          h.stResample.u32BlackLevel[0]);
    const uint32_t score = tarsel_sharpness_score(gray.data(), gw, gh);
    if (score > best_score) best = i, best_score = score;
  }
  return best;
}

// Plane 0 of a thumbnail, the luma the alignment works on.
PixdOffscreen LumaRecord(const PixdOffscreen& t) {
  return flow::GrayPlaneRecord(t.ppu8Plane[0], t.i32Width, t.i32Height, t.pi32Pitch[0]);
}

// The table that maps the frame thumbnail's levels onto the reference's, from the histograms
// of their luma planes.
void tarsel_exposure_lut(const PixdOffscreen& ref, const PixdOffscreen& t, uint8_t table[256]) {
  uint32_t hf[256] = {}, hr[256] = {};
  for (int y = 0; y < t.i32Height; ++y) {
    const uint8_t *f = PlaneRow(t, y), *r = PlaneRow(ref, y);
    for (int x = 0; x < t.i32Width; ++x) ++hf[f[x]], ++hr[r[x]];
  }
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  tarsel_histogram_match(table, hf, hr, t.i32Width * t.i32Height);
}

// The frame reduced by f into its thumbnail's three planes; plane 0 is its luma.
void MakeThumb(const PixdOffscreen& frame, int f, const TarselHandle& h, PixdOffscreen& t) {
  (void)tarsel_resample(frame, t, nullptr, nullptr, f, h.stResample, h.u32Mode,
                        h.stResample.u32BlackLevel[0]);
}

// Corners of the reference thumbnail on a grid of cols x rows cells, `picks` a cell, at most
// `capacity` in all, with room to track them into `frames` frames (1..16); null otherwise or
// when memory runs out.
TarselFeatureSet* tarsel_featureset_create(CorvexMemMgr mem, const PixdOffscreen& reference,
                                           int cols, int rows, int picks, int capacity,
                                           int frames) {
  return initTracker(mem, &reference, cols, rows, picks, capacity, frames, nullptr, nullptr);
}

// Every reference corner tracked into the frame's luma in tracker slot `slot`, each with its
// descriptor distance; the number followed.
int tarsel_track_frame(TarselFeatureSet* set, const PixdOffscreen& luma, int slot) {
  return trackFrame(set, &luma, nullptr, nullptr, slot, 0);
}

// 1 when the model keeps every edge of a w x h picture within 5 % of its length and about 4
// degrees of its direction, the corners in front of the camera; else 0.
int tarsel_homography_plausible(int w, int h, const flow::PerspectiveModel& m) {
  return flow::ModelPlausible(m, w, h) ? 1 : 0;
}

// The projective model of the n pairs by RANSAC and a refit, in thumbnail pixels of a w x h
// picture: kRansacFound only for a model that is also plausible.
int tarsel_fit_homography(void* work, int w, int h, const float* rx, const float* ry,
                          const float* fx, const float* fy, int n, flow::PerspectiveModel& m) {
  const int found = estimateHomographyRansac(work, w, h, rx, ry, fx, fy, n, m.A, m.t, m.p);
  if (found != flow::kRansacFound) return found;
  return tarsel_homography_plausible(w, h, m) != 0 ? flow::kRansacFound : flow::kRansacNoModel;
}

// The part of a w x h thumbnail whose pixels the model maps inside it; a move by whole pixels
// keeps all of it.
OrvRect tarsel_valid_rect(const flow::PerspectiveModel& m, int w, int h) {
  return flow::WarpValidRect(m, w, h, w, h, {nullptr, true});
}

struct TarselAlignTask {
  TarselFeatureSet* features;
  const PixdOffscreen* frame;
  const TarselHandle* handle;
  PixdOffscreen* thumb;
  const PixdOffscreen* ref;
  int scale;
  int slot;      // of the tracker
  float* ref_x;  // the frame's matches in the handle's match storage
  float* ref_y;
  TarselTransform* transform;
  OrvRect* rect;  // thumbnail pixels
};

void* tarsel_align_task(void* argument) {
  auto& task = *static_cast<TarselAlignTask*>(argument);
  const int w = task.thumb->i32Width, h = task.thumb->i32Height;
  *task.rect = {0, 0, w, h};
  MakeThumb(*task.frame, task.scale, *task.handle, *task.thumb);
  uint8_t table[256];
  tarsel_exposure_lut(*task.ref, *task.thumb, table);
  tarsel_apply_lut(*task.thumb, table);
  if (tarsel_track_frame(task.features, LumaRecord(*task.thumb), task.slot) == 0) return nullptr;
  std::array<float, kMaxPoints> fx{}, fy{};
  const int matched =
      getMatchedPoints(task.features, task.slot, task.ref_x, task.ref_y, fx.data(), fy.data());
  std::array<uint8_t, flow::RansacWorkBytes(kMaxPoints)> work{};
  flow::PerspectiveModel m;
  if (tarsel_fit_homography(work.data(), w, h, task.ref_x, task.ref_y, fx.data(), fy.data(),
                            matched, m) != flow::kRansacFound)
    return nullptr;
  *task.rect = tarsel_valid_rect(m, w, h);
  // Thumbnail pixels to cells, s = f / 2: translation times s, perspective over s.
  const double s = task.scale / 2.0;
  const double t[2] = {m.t[0] * s, m.t[1] * s}, p[2] = {m.p[0] / s, m.p[1] / s};
  tarsel_transform_store(*task.transform, m.A, t, p);
  return nullptr;
}

// Sizes and thumbnails of the burst, the match storage, the reference's thumbnail and, when
// there are frames to align, its features: 0, or 4 when memory runs out.
int32_t tarsel_analyse_reference(CorvexMemMgr mem, TarselHandle& h, PixdOffscreen* frames,
                                 int count) {
  const int W = frames[0].i32Width, H = frames[0].i32Height;
  const int f = int64_t{W} * H < kLargeFrame ? 4 : 8;
  h.i32FrameWidth = W;
  h.i32FrameHeight = H;
  h.i32AlignScale = f;
  h.i32FrameCount = count;
  h.i32ThumbWidth = (W / (2 * f)) * 2;
  h.i32ThumbHeight = (H / (2 * f)) * 2;
  // One thumbnail per frame; the reference's now, the others in their tasks.
  for (int i = 0; i < count; ++i) {
    h.pFrame[i] = &frames[i];
    tarsel_image_free(&h.pThumb[i], mem);
    if (tarsel_image_create(&h.pThumb[i], h.i32ThumbWidth, h.i32ThumbHeight, 0x604, mem) != 0)
      return kTarselNoMemory;
  }
  tarsel_matchbuf_free(mem, h.stMatchBuf);
  if (tarsel_matchbuf_alloc(mem, h.stMatchBuf, kMaxPoints) != kTarselOk) return kTarselNoMemory;
  MakeThumb(frames[h.u16RefIndex], f, h, *h.pThumb[h.u16RefIndex]);
  tarsel_featureset_free(mem, h.pFeatureSet);
  if (count == 1) return kTarselOk;
  const bool landscape = W >= H;
  h.pFeatureSet =
      tarsel_featureset_create(mem, LumaRecord(*h.pThumb[h.u16RefIndex]), landscape ? 5 : 4,
                               landscape ? 4 : 5, kFeaturesPerCell, kMaxPoints, count - 1);
  return h.pFeatureSet != nullptr ? kTarselOk : kTarselNoMemory;
}

}  // namespace

void tarsel_apply_lut(PixdOffscreen& t, const uint8_t table[256]) {
  for (int y = 0; y < t.i32Height; ++y) {
    uint8_t* f = PlaneRow(t, y);
    for (int x = 0; x < t.i32Width; ++x) f[x] = table[f[x]];
  }
}

int32_t tarsel_matchbuf_alloc(CorvexMemMgr mem, TarselMatchBuf& buf, int entries) {
  buf = {};
  const int64_t per_slot = int64_t{entries} * sizeof(float);
  auto* block = static_cast<float*>(MMemAlloc(mem, 2 * kTarselMaxFrames * per_slot));
  if (block == nullptr) return kTarselNoMemory;
  for (int i = 0; i < kTarselMaxFrames; ++i) {
    buf.pRefX[i] = block + static_cast<size_t>(2 * i) * entries;
    buf.pRefY[i] = block + static_cast<size_t>(2 * i + 1) * entries;
  }
  buf.i32Entries = entries;
  buf.pBlock = block;
  return kTarselOk;
}

void tarsel_matchbuf_free(CorvexMemMgr mem, TarselMatchBuf& buf) {
  MMemFree(mem, buf.pBlock);
  buf = {};
}

void tarsel_featureset_free(CorvexMemMgr mem, TarselFeatureSet*& set) {
  if (set != nullptr) releaseTracker(mem, set);
  set = nullptr;
}

}  // namespace dl::tarsel

int32_t tarsel_preprocess(CorvexMemMgr mem, void* handle, PixdOffscreen* frames, int32_t count,
                          int32_t select, int32_t candidates, int32_t* reference, int32_t) {
  using namespace dl;
  using namespace dl::tarsel;
  // The feature set has room for 16 frames, the largest burst that can be aligned.
  if (handle == nullptr || frames == nullptr || count < 1 || count > kMaxAlignedFrames)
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
  // The caller's reference, or the sharpest of the first candidates; the pointer is not written.
  const int ref = select != 0 ? tarsel_select_reference(frames, std::clamp(candidates, 1, count), h)
                              : (reference != nullptr ? *reference : 0);
  if (ref < 0 || ref >= count) return kTarselBadArgument;
  h.u16RefIndex = static_cast<uint16_t>(ref);
  for (TarselTransform& t : h.stTransform) tarsel_transform_reset(t);
  h.rcValid = {0, 0, W, H};
  if (const int32_t status = tarsel_analyse_reference(mem, h, frames, count); status != kTarselOk)
    return status;
  if (count == 1) return kTarselOk;

  const int others = count - 1;
  std::vector<OrvRect> rects(count);
  std::vector<TarselAlignTask> tasks(others);
  TaskPool* pool = TaskPoolCreate(mem, static_cast<uint32_t>(std::min(count, 8)));
  if (pool == nullptr) return kTarselNoMemory;
  std::vector<int32_t> ids(others);
  for (int i = 0, slot = 0; i < count; ++i) {
    if (i == ref) continue;
    tasks[slot] = {h.pFeatureSet,         &frames[i],        &h,       h.pThumb[i],
                   h.pThumb[ref],         h.i32AlignScale,   slot,     h.stMatchBuf.pRefX[i],
                   h.stMatchBuf.pRefY[i], &h.stTransform[i], &rects[i]};
    ids[slot] = TaskPoolSubmit(pool, tarsel_align_task, &tasks[slot]);
    ++slot;
  }
  int32_t status = kTarselOk;
  for (int i = 0; i < others; ++i)
    if (ids[i] < 0)
      status = kTarselNoMemory;
    else
      (void)TaskPoolWait(pool, ids[i]);
  (void)TaskPoolDestroy(pool);
  if (status != kTarselOk) return status;

  // Every frame must see the rectangle: each frame's in thumbnail pixels, scaled by f.
  const int f = h.i32AlignScale;
  OrvRect valid = {0, 0, W, H};
  for (int i = 0; i < count; ++i) {
    if (i == ref) continue;
    const OrvRect& r = rects[i];
    valid = {std::max(valid.left, r.left * f), std::max(valid.top, r.top * f),
             std::min(valid.right, r.right * f), std::min(valid.bottom, r.bottom * f)};
  }
  h.rcValid = valid;
  return kTarselOk;
}
