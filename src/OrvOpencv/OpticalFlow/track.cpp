/*
 * Follows corner features of a reference image into one or more frame slots. initTracker builds
 * the reference's pyramids, gradients, features and descriptors and then allocates the slots;
 * trackFrame fills one slot with positions and descriptor distances, and getMatchedPoints reads
 * that slot back as filtered pairs. With a single slot, trackFrame can also make the frame the new
 * reference. Position and descriptor arrays are parts of two large blocks, which releaseTracker
 * frees as a whole.
 */
#include "OrvOpencv/OpticalFlow/track.h"

#include <algorithm>
#include <utility>

#include "OrvOpencv/OpticalFlow/corners.h"
#include "OrvOpencv/OpticalFlow/descriptor.h"
#include "common/engine_log.h"

namespace dl::flow {
namespace {

// Beyond this many pixels a fourth pyramid level is used.
constexpr int64_t kThreeLevelPixels = 921600;
constexpr int kBorder = 10;
constexpr int kRowScratchRows = 16;

// 1280 x 720 is exactly 921600 pixels and still gets three levels; 1920 x 1080 gets four.
int LevelsFor(int width, int height) {
  return int64_t{width} * height <= kThreeLevelPixels ? 3 : 4;
}

// On failure the levels already created stay in pyr, where releaseTracker finds and frees them.
bool AllocatePyramid(CorvexMemMgr manager, TrackImage** pyr, int levels, int width, int height) {
  for (int l = 0; l < levels; ++l) {
    pyr[l] = CreateTrackImage(manager, width >> l, height >> l);
    if (pyr[l] == nullptr) return false;
  }
  return true;
}

// Walks all kMaxLevels entries, not just the levels in use; entries that were not allocated are
// null from the clearing in initTracker.
void FreePyramid(CorvexMemMgr manager, TrackImage** pyr) {
  for (int l = 0; l < kMaxLevels; ++l) {
    DestroyTrackImage(manager, pyr[l]);
    pyr[l] = nullptr;
  }
}

// Level 0 from the plane, then each level halved from the one above.
void BuildPyramid(const PixdOffscreen& image, TrackImage** pyr, int levels) {
  CopyPlane(image.ppu8Plane[0], image.pi32Pitch[0], *pyr[0]);
  for (int l = 1; l < levels; ++l) HalveImage(*pyr[l - 1], *pyr[l]);
}

// Overwrites the reference gradients whichever pyramid is passed, which lets AdoptSlotAsReference
// call it on a frame's pyramid.
void BuildGradients(FlowTracker& t, TrackImage* const* pyr) {
  for (int l = 0; l < t.levels; ++l) ComputeGradients(*pyr[l], *t.refDx[l], *t.refDy[l]);
}

bool PickReferenceFeatures(CorvexMemMgr manager, FlowTracker& t, int columns, int rows) {
  const int w = t.refPyr[0]->width, h = t.refPyr[0]->height;
  // Sides under 20 are raised to 20, so the area inside the border becomes empty rather than
  // inverted. max(columns, rows) is a divisor here and must not be zero.
  CornerGrid grid{kBorder,
                  kBorder,
                  std::max(w, 20) - kBorder,
                  std::max(h, 20) - kBorder,
                  columns,
                  rows,
                  t.perCell,
                  (std::max(w, h) / std::max(columns, rows)) / 4,
                  t.maxFeatures};
  const int64_t pixels = int64_t{w} * h;
  // One temporary block holds the response of every pixel, followed by the x and y lists.
  auto* response = static_cast<int32_t*>(MMemAlloc(manager, pixels * 4 + 8 * t.maxFeatures));
  if (response == nullptr) return false;
  int32_t* xs = response + pixels;
  int32_t* ys = xs + t.maxFeatures;
  t.featureNum = 0;
  // A smaller image leaves the feature count at 0 and still succeeds; only a failed allocation
  // returns false.
  if (w > 2 && h > 2) {
    calcHarrisMinEigenValue3x3(*t.refDx[0], *t.refDy[0], response);
    t.featureNum = PickCorners(response, w, grid, xs, ys);
  }
  for (int i = 0; i < t.featureNum; ++i) {
    t.refX[i] = static_cast<float>(xs[i]);
    t.refY[i] = static_cast<float>(ys[i]);
  }
  MMemFree(manager, response);
  return true;
}

void DescribeAll(const TrackImage& image, const float* x, const float* y, int count, uint8_t* out) {
  for (int i = 0; i < count; ++i)
    DescribePoint(image.data, image.widthBytes, image.width, image.height, static_cast<int>(x[i]),
                  static_cast<int>(y[i]), out + i * kDescriptorBytes);
}

bool AllocateSlots(CorvexMemMgr manager, FlowTracker& t, int width, int height) {
  // Each slot has 16 rows of bytes, then x, y and error arrays of 4 bytes per feature: a width of
  // 1920 and 500 features take 30720 + 6000 bytes. Both parts are multiples of 4, which keeps the
  // float arrays aligned in every slot.
  const int64_t per_slot = int64_t{kRowScratchRows} * width + 12 * int64_t{t.maxFeatures};
  auto* block = static_cast<uint8_t*>(MMemAlloc(manager, per_slot * t.frameNum));
  if (block == nullptr) return false;
  // Recorded before the pyramids are allocated, so that a later failure can still release it.
  t.slotBlock = block;
  for (int f = 0; f < t.frameNum; ++f) {
    uint8_t* slot = block + per_slot * f;
    t.rowBuf[f] = slot;
    t.frameX[f] = reinterpret_cast<float*>(slot + int64_t{kRowScratchRows} * width);
    t.frameY[f] = t.frameX[f] + t.maxFeatures;
    t.frameErr[f] = reinterpret_cast<int32_t*>(t.frameY[f] + t.maxFeatures);
    // Until trackFrame has run on this slot, its features read as lost.
    std::fill(t.frameErr[f], t.frameErr[f] + t.maxFeatures, kLostFeature);
    if (!AllocatePyramid(manager, t.framePyr[f], t.levels, width, height)) return false;
  }
  t.curX = t.frameX[0];
  t.curY = t.frameY[0];
  t.curErr = t.frameErr[0];
  return true;
}

// The single slot's frame becomes the reference.
void AdoptSlotAsReference(FlowTracker& t) {
  BuildGradients(t, t.framePyr[0]);
  // Only pointers change hands: the old reference images become the slot's buffers and are
  // overwritten by the next frame.
  for (int l = 0; l < t.levels; ++l) std::swap(t.refPyr[l], t.framePyr[0][l]);
  // Lost features were given their reference position by trackFrame, so they stay where they were.
  MMemCpy(t.refX, t.frameX[0], 4 * int64_t{t.featureNum});
  MMemCpy(t.refY, t.frameY[0], 4 * int64_t{t.featureNum});
  MMemCpy(t.refDesc, t.curDesc[0], int64_t{kDescriptorBytes} * t.featureNum);
}

}  // namespace
}  // namespace dl::flow

using dl::flow::FlowTracker;

FlowTracker* initTracker(CorvexMemMgr manager, const PixdOffscreen* reference, int grid_a,
                         int grid_b, int cell_searches, int max_features, int frame_num,
                         float* x_out, float* y_out) {
  using namespace dl::flow;
  if (reference == nullptr || frame_num < 1 || frame_num > kMaxTrackFrames || max_features < 1)
    return nullptr;
  const int w = reference->i32Width, h = reference->i32Height;
  int columns = grid_a, rows = grid_b;
  // Gives the larger count to the longer side: 16 x 9 cells on a 1080 x 1920 image become 9 x 16.
  // Square images keep the order given.
  if ((grid_a > grid_b && w < h) || (grid_a < grid_b && w > h)) std::swap(columns, rows);

  auto* t = static_cast<FlowTracker*>(MMemAlloc(manager, sizeof(FlowTracker)));
  if (t == nullptr) return nullptr;
  // Cleared before any other allocation so that releaseTracker can handle a tracker that is only
  // partly built.
  MMemSet(t, 0, sizeof(FlowTracker));
  // Points into the tracker itself, so a bytewise copy of the structure would still refer to the
  // original.
  t->framePyrs = t->framePyr;
  t->levels = LevelsFor(w, h);
  t->frameNum = frame_num;
  t->gridCols = columns;
  t->gridRows = rows;
  t->perCell = cell_searches;
  t->maxFeatures = max_features;
  // Two floats per feature, then one descriptor for the reference and one for each frame slot.
  const int64_t feature_bytes = (8 + int64_t{kDescriptorBytes} * (1 + frame_num)) * max_features;
  auto* features = static_cast<uint8_t*>(MMemAlloc(manager, feature_bytes));
  t->featureBlock = features;
  bool ok = features != nullptr && AllocatePyramid(manager, t->refPyr, t->levels, w, h) &&
            AllocatePyramid(manager, t->refDx, t->levels, w, h) &&
            AllocatePyramid(manager, t->refDy, t->levels, w, h);
  if (ok) {
    t->refX = reinterpret_cast<float*>(features);
    t->refY = t->refX + max_features;
    t->refDesc = features + 8 * int64_t{max_features};
    for (int f = 0; f < frame_num; ++f)
      t->curDesc[f] = t->refDesc + int64_t{kDescriptorBytes} * max_features * (1 + f);
    BuildPyramid(*reference, t->refPyr, t->levels);
    BuildGradients(*t, t->refPyr);
    ok = PickReferenceFeatures(manager, *t, columns, rows);
  }
  if (ok) {
    // Features are whole pixels at this point, so the integer conversion in DescribeAll loses
    // nothing.
    DescribeAll(*t->refPyr[0], t->refX, t->refY, t->featureNum, t->refDesc);
    // Both arrays must be given and need room for featureNum entries. They are filled even if the
    // slot allocation below fails.
    if (x_out != nullptr && y_out != nullptr) {
      MMemCpy(x_out, t->refX, 4 * int64_t{t->featureNum});
      MMemCpy(y_out, t->refY, 4 * int64_t{t->featureNum});
    }
    ok = AllocateSlots(manager, *t, w, h);
  }
  if (!ok) {
    releaseTracker(manager, t);
    return nullptr;
  }
  return t;
}

int trackFrame(FlowTracker* tracker, const PixdOffscreen* frame_image, float* x_out, float* y_out,
               int frame, int update) {
  using namespace dl::flow;
  if (tracker == nullptr || frame_image == nullptr || frame < 0 || frame >= tracker->frameNum)
    return 0;
  FlowTracker& t = *tracker;
  // The slot's images were allocated at the reference's size, so the frame must match it exactly.
  DL_ASSERT_AS(
      frame_image->i32Width == t.refPyr[0]->width && frame_image->i32Height == t.refPyr[0]->height,
      "pImgYUV->width == pImgU8->width && pImgYUV->height == pImgU8->height");
  BuildPyramid(*frame_image, t.framePyr[frame], t.levels);
  const TrackPyramids pyr{t.refPyr, t.refDx, t.refDy, t.framePyr[frame], t.levels};
  const TrackImage& frame0 = *t.framePyr[frame][0];
  int followed = 0;
  for (int i = 0; i < t.featureNum; ++i) {
    const TrackResult r = calcOnePointOffsetXY(pyr, t.refX[i], t.refY[i], kTrackRadius);
    float& x = t.frameX[frame][i];
    float& y = t.frameY[frame][i];
    // A lost feature reports its reference position and is left out of the returned count.
    if (!r.found) {
      x = t.refX[i];
      y = t.refY[i];
      t.frameErr[frame][i] = kLostFeature;
      continue;
    }
    x = t.refX[i] + static_cast<float>(r.dx16) / 16.0f;
    y = t.refY[i] + static_cast<float>(r.dy16) / 16.0f;
    uint8_t* desc = t.curDesc[frame] + i * kDescriptorBytes;
    // The descriptor is taken at a whole pixel, rounded down: a reference x of 100 with dx16 = -5
    // gives 1595 >> 4 = 99, while the stored position is 99.6875.
    const int x0 = static_cast<int>(t.refX[i] + 0.5f), y0 = static_cast<int>(t.refY[i] + 0.5f);
    DescribePoint(frame0.data, frame0.widthBytes, frame0.width, frame0.height,
                  (16 * x0 + r.dx16) >> 4, (16 * y0 + r.dy16) >> 4, desc);
    // A large distance does not make the feature lost here; it still counts as followed, and
    // getMatchedPoints filters it.
    t.frameErr[frame][i] = HammingDistance(t.refDesc + i * kDescriptorBytes, desc);
    ++followed;
  }
  if (x_out != nullptr && y_out != nullptr) {
    MMemCpy(x_out, t.frameX[frame], 4 * int64_t{t.featureNum});
    MMemCpy(y_out, t.frameY[frame], 4 * int64_t{t.featureNum});
  }
  // From here on the reference positions equal the slot's, so getMatchedPoints must run before an
  // updating call for the old reference, as afterwards both ends of each pair coincide.
  if (update != 0 && t.frameNum == 1) AdoptSlotAsReference(t);
  return followed;
}

// Copies the accepted pairs in feature order, closing the gaps, so index n means the same pair in
// all four arrays. Each needs room for featureNum entries.
int getMatchedPoints(const FlowTracker* tracker, int frame, float* ref_x, float* ref_y,
                     float* frame_x, float* frame_y) {
  using namespace dl::flow;
  if (tracker == nullptr || tracker->featureNum <= 0 || frame < 0 || frame >= tracker->frameNum)
    return 0;
  const FlowTracker& t = *tracker;
  int n = 0;
  for (int i = 0; i < t.featureNum; ++i) {
    // The unsigned comparison also rejects negative errors: -1 would read as 4294967295.
    if (static_cast<uint32_t>(t.frameErr[frame][i]) > static_cast<uint32_t>(kMaxMatchDistance))
      continue;
    ref_x[n] = t.refX[i];
    ref_y[n] = t.refY[i];
    frame_x[n] = t.frameX[frame][i];
    frame_y[n] = t.frameY[frame][i];
    ++n;
  }
  return n;
}

void releaseTracker(CorvexMemMgr manager, FlowTracker* tracker) {
  using namespace dl::flow;
  if (tracker == nullptr) return;
  FreePyramid(manager, tracker->refPyr);
  FreePyramid(manager, tracker->refDx);
  FreePyramid(manager, tracker->refDy);
  for (int f = 0; f < kMaxTrackFrames; ++f) FreePyramid(manager, tracker->framePyr[f]);
  // The feature and slot arrays point into these two blocks and are not freed one by one. The
  // tracker goes last, since the lines above still read it.
  MMemFree(manager, tracker->featureBlock);
  MMemFree(manager, tracker->slotBlock);
  MMemFree(manager, tracker);
}
