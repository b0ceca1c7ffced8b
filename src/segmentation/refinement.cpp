/*
 * Turns a prepared three-byte-per-pixel image into an 8-bit mask, choosing one of three paths by
 * the net's task type. The longest path runs a coarse network, turns its probability into a trimap
 * of sure, unknown and background pixels, sends the box around the non-background part through a
 * second network and pastes the result into the mask. Another runs one network with two outputs
 * and joins them under a trimap, and the last feeds one network the image at two sizes. The
 * morphology, rectangle and resize helpers serve these paths, and `mask` doubles as working state:
 * it is cleared around each network run and written afterwards. A status of 2 means unusable
 * arguments or net, 4 means memory, and a network's own non-zero status is handed through.
 */
#include "segmentation/refinement.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "segmentation/area_resize.h"
#include "segmentation/managed_array.h"
#include "segmentation/murvel_stage.h"
#include "segmentation/offscreen_bilinear.h"
#include "segmentation/offscreen_box.h"
#include "segmentation/output_decoding.h"

namespace {

// Scratch bytes per destination column, not per source column: a target 100 pixels wide gets 1200
// bytes.
constexpr int32_t kGrayWorkPerColumn = 12;
constexpr int32_t kTrimapWorkPerColumn = 18;
// The trimap's two marks, with 0 as background. Both lie above kCounted, so a bounding box over a
// trimap takes in the unknown band as well as the sure core.
constexpr uint8_t kSure = 255, kUnknown = 127;
constexpr uint8_t kCounted = 31;  // bytes of at least this much count for the bounding box

// Both thresholds are strict: a byte above `high` starts as sure, one above `low` as at least
// unknown. Erosions then shrink the sure part and dilations grow the unknown one.
struct TrimapParams {
  int32_t high, low, erosions, dilations;
};

// The 3x3 window is split into a row pass into `work` and a column pass from `work` to `dst`. The
// source is used up before `dst` is written, so `src` and `dst` may be the same buffer, but `work`
// must be a separate one of w * h bytes. Sides below 2 give -2 and leave `dst` as it was.
template <bool kMax>
int32_t Morph3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t w, int32_t h) {
  if (src == nullptr || dst == nullptr || work == nullptr) return -1;
  if (w < 2 || h < 2) return -2;
  auto pick = [](uint8_t a, uint8_t b) { return kMax ? std::max(a, b) : std::min(a, b); };
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src + int64_t{y} * w;
    uint8_t* o = work + int64_t{y} * w;
    o[0] = pick(s[0], s[1]);
    for (int32_t x = 1; x + 1 < w; ++x) o[x] = pick(pick(s[x - 1], s[x]), s[x + 1]);
    o[w - 1] = pick(s[w - 2], s[w - 1]);
  }
  for (int32_t y = 0; y < h; ++y) {
    // Repeating the border row adds nothing to a minimum or maximum, so a neighbour outside the
    // image simply has no say, as in the row pass.
    const uint8_t* up = work + int64_t{std::max(y - 1, 0)} * w;
    const uint8_t* mid = work + int64_t{y} * w;
    const uint8_t* down = work + int64_t{std::min(y + 1, h - 1)} * w;
    uint8_t* o = dst + int64_t{y} * w;
    for (int32_t x = 0; x < w; ++x) o[x] = pick(pick(up[x], mid[x]), down[x]);
  }
  return 0;
}

// Right and bottom are inclusive: left 10 and right 19 make a width of 10.
int32_t RectWidth(const OrvRect& r) { return r.right - r.left + 1; }
int32_t RectHeight(const OrvRect& r) { return r.bottom - r.top + 1; }

// Sharing a single column or row is enough because the edges are inclusive; right 9 beside left 10
// does not overlap.
bool Overlap(const OrvRect& e, const OrvRect& g) {
  return e.left <= g.right && g.top <= e.bottom && g.left <= e.right && e.top <= g.bottom;
}

OrvRect Union(const OrvRect& a, const OrvRect& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

// A working image of the general heap; false when it cannot be had.
template <class T>
bool Make(std::vector<T>* v, int64_t n, T value = T{}) {
  try {
    // Without the clamp a negative count would become a huge size_t and throw length_error, which
    // the handler below does not catch.
    v->assign(static_cast<size_t>(std::max<int64_t>(n, 0)), value);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Pixel after pixel: three colour bytes, then one byte of `plane`.
bool WithPlane(std::vector<uint8_t>* out, const uint8_t* colour, const uint8_t* plane, int64_t n) {
  // A null `plane` gives a fourth byte of 0 everywhere, so a missing guide reaches the network as
  // an empty one.
  if (!Make(out, 4 * n)) return false;
  for (int64_t i = 0; i < n; ++i) {
    std::memcpy(out->data() + 4 * i, colour + 3 * i, 3);
    (*out)[4 * i + 3] = plane != nullptr ? plane[i] : 0;
  }
  return true;
}

// A stage that lists no outputs counts as not normalized, so its values still go through the
// softmax or the stretch.
bool Normalized(const MurvelStage* stage) {
  return !stage->vecOutputs.empty() && stage->vecOutputs.front().bNormalized != 0;
}

// The order of the tests decides: the first four model ids keep their fixed values even under task
// 10, while the ids further down are reached only by other tasks.
TrimapParams ParamsOf(const MurvelNet* net, const uint8_t* coarse, int32_t rows, int32_t cols) {
  const uint32_t id = net->u32ModelId;
  if (id == 8005 || id == 8006) return {210, 30, 5, 8};
  if (id == 1054 || id == 102) return {245, 30, 4, 4};
  if (net->u32TaskType == 10) {
    // Here the steps grow with the subject. A 200 x 160 box in a 320 x 320 plane gives a ratio of
    // 0.5, so 2 erosions and 3 dilations; a full plane gives 5 and 6. An empty plane leaves an
    // inverted box with a negative ratio, which the lower limit of 2 absorbs.
    OrvRect r{};
    (void)MurvelMask_BoundingBox(coarse, rows, cols, &r);
    const float w = static_cast<float>(RectWidth(r)), h = static_cast<float>(RectHeight(r));
    const float ratio = std::min(w / static_cast<float>(cols), h / static_cast<float>(rows));
    return {247, 55, std::max(2, static_cast<int32_t>(5.0f * ratio)),
            std::max(2, static_cast<int32_t>(6.0f * ratio))};
  }
  if (id == 7994 || id == 121) return {250, 30, 5, 4};
  if (id == 105) return {250, 30, 5, 5};
  return {235, 40, 3, 3};
}

// The probability of channel 0 against channel 1 in a form that cannot overflow, stretched over
// its range into the guide (a flat output gives 0).
void StretchGuide(float* coarse, uint8_t* guide, int64_t n) {
  float largest = 0.0f, smallest = -1.0f;
  for (int64_t i = 0; i < n; ++i) {
    // The channels lie one after the other, n values each. Equal values give 0.5, and a lead of 2
    // for channel 0 gives about 0.88.
    const float p = 1.0f / (1.0f + std::exp(coarse[n + i] - coarse[i]));
    // Channel 0 is overwritten with the probability, which the stretching loop then reads back.
    coarse[i] = p;
    largest = std::max(largest, p);
    // The first value replaces the starting -1, which would otherwise stay the minimum for good.
    smallest = i == 0 ? p : std::min(smallest, p);
  }
  const float range = largest - smallest;
  for (int64_t i = 0; i < n; ++i)
    guide[i] = range > 0.0f ? MurvelMaskByte((coarse[i] - smallest) / range) : 0;
}

// Planes here have no padding between rows, so each width is passed again as the row length.
int32_t Resize(const uint8_t* src, int32_t sw, int32_t sh, uint8_t* dst, int32_t dw, int32_t dh,
               std::vector<uint8_t>* work) {
  return MurvelImg_ResizeGrayBilinear(work->data(), static_cast<int32_t>(work->size()), src, sw, sh,
                                      sw, dst, dw, dh, dw);
}

// The sizes of a two-network refinement: the output (ow x oh), the coarse network's input
// (b x a) and the refinement network's (d x c).
struct TwoStageSizes {
  int32_t ow, oh, a, b, c, d;
  // Pixel counts of the output, the coarse input, the refinement input and the net's own input,
  // held in 64 bits because the products can pass the range of int32_t.
  int64_t n, nc, nr, n_in;
};

// These models differ in three places: the guide is rewritten after the coarse run, the subject is
// read from channel 0 instead of 1, and a second network with separate inputs takes the image
// before the trimap.
bool IsGuidedModel(uint32_t id) { return id == 8005 || id == 8006; }

// Steps 1 to 5: the coarse image, the first network (with the model's extra plane), the guide
// of the models that keep one, and the coarse probability as bytes. The mask is cleared before
// the network runs.
int32_t RunCoarse(MurvelNet* net, const uint8_t* input, const TwoStageSizes& z, uint8_t* mask,
                  std::vector<uint8_t>* probability) {
  MurvelStage* first = net->pStages[0];
  const uint32_t task = net->u32TaskType, id = net->u32ModelId;
  std::vector<uint8_t> coarse, extra, joined;
  std::vector<float> coarse_out;
  if (!Make(&coarse, 3 * z.nc) || !Make(&coarse_out, 2 * z.nc) || !Make(probability, z.nc))
    return 4;
  PixdOffscreen whole{}, small{};
  whole.u32PixelArrayFormat = small.u32PixelArrayFormat = 0x201;
  whole.i32Width = z.ow, whole.i32Height = z.oh, whole.pi32Pitch[0] = 3 * z.ow;
  whole.ppu8Plane[0] = const_cast<uint8_t*>(input);
  small.i32Width = z.b, small.i32Height = z.a, small.pi32Pitch[0] = 3 * z.b;
  small.ppu8Plane[0] = coarse.data();
  (void)MurvelImg_ResizeBgrBox(&whole, &small);
  // At least two slots, since the second is written below even if the stage lists a single input.
  // Slots that are not filled stay null.
  std::vector<uint8_t*> ins(std::max<size_t>(first->vecInputs.size(), 2), nullptr);
  std::vector<float*> outs(std::max<size_t>(first->vecOutputs.size(), 1), nullptr);
  ins[0] = coarse.data();
  outs[0] = coarse_out.data();
  // Task 9 runs on the image alone. Task 13 adds the guide mask, the other tasks the auxiliary
  // mask.
  if (task != 9) {
    uint8_t* plane = task == 13 ? net->pu8GuideMask : net->pu8AuxMask;
    // A network with one input takes the plane as a fourth byte per pixel, so it must first be
    // brought to the coarse size. Otherwise the plane goes in as a second input at the size it
    // already has.
    if (first->u32InputCount == 1) {
      if (!Make(&extra, z.nc)) return 4;
      if (plane != nullptr &&
          MurvelImg_GrayResizeTo(net->hMemMgr, plane, static_cast<int32_t>(net->u32InWidth),
                                 static_cast<int32_t>(net->u32InHeight), extra.data(), z.b,
                                 z.a) == 4)
        return 4;
      if (!WithPlane(&joined, coarse.data(), extra.data(), z.nc)) return 4;
      ins[0] = joined.data();
    } else {
      ins[1] = plane;
    }
  }
  // From here on a failing network leaves an empty mask, while the memory failures above leave the
  // caller's bytes untouched.
  std::fill(mask, mask + z.n, uint8_t{0});
  if (const int32_t s = first->Run(ins.data(), outs.data(), 0, nullptr); s != 0) return s;
  // The guide is replaced only after the network has read it, so a later call on the same net can
  // start from this result. The size test keeps the nc bytes within a plane of u32InWidth x
  // u32InHeight.
  if (task == 13 && IsGuidedModel(id) && net->pu8GuideMask != nullptr && z.nc <= z.n_in)
    StretchGuide(coarse_out.data(), net->pu8GuideMask, z.nc);
  if (!Normalized(first)) (void)MurvelAct_Softmax(net->hMemMgr, coarse_out.data(), z.b, z.a, 2);
  const float* channel = coarse_out.data() + (IsGuidedModel(id) ? 0 : z.nc);
  for (int64_t i = 0; i < z.nc; ++i) (*probability)[i] = MurvelMaskByte(channel[i]);
  return 0;
}

// Task 11's pieces of the region: the decoded rectangles, expanded, merged and kept inside.
std::vector<OrvRect> ListedPieces(const MurvelNet* net, const TwoStageSizes& z,
                                  const OrvRect& region) {
  std::vector<OrvRect> listed;
  // Four values make one rectangle in the order left, top, right, bottom, and an incomplete group
  // at the end is dropped: ten values give two rectangles.
  for (size_t k = 0; k + 3 < net->vecDecodeList.size(); k += 4) {
    const int32_t* v = net->vecDecodeList.data() + k;
    listed.push_back({v[0], v[1], v[2], v[3]});
  }
  // Growing comes before merging so that pieces which meet only once enlarged still become one.
  // The even alignment comes last because the union and the region's limits can undo it.
  std::vector<OrvRect> pieces = MurvelRect_Merge(MurvelRect_Expand(
      listed, region.left, region.top, region.right, region.bottom, 0.55f, 0.65f, 0.55f, 0.3f));
  MurvelRect_NormalizeList(z.oh, z.ow, &pieces);
  return pieces;
}

// Steps 10 to 14: the region at the refinement size through the second network, its plane
// blended with the trimap, and back at the region's size into `crop` (the resize's status in
// `resized`). A non-zero result ends the refinement at once.
int32_t RunFine(MurvelNet* net, const uint8_t* input, const TwoStageSizes& z,
                const std::vector<uint8_t>& trimap, OrvRect region, uint8_t* mask,
                std::vector<uint8_t>* crop, int32_t* resized) {
  MurvelStage* second = net->pStages[1];
  std::vector<uint8_t> fine_trimap, fine_image, refined, joined, crop_work;
  std::vector<float> fine_out;
  const int32_t rw = RectWidth(region), rh = RectHeight(region);
  if (!Make(&fine_trimap, z.nr) || !Make(&fine_image, 3 * z.nr) || !Make(&refined, z.nr) ||
      !Make(&fine_out, z.nr) || !Make(crop, int64_t{rw} * rh))
    return 4;
  // Trimap and image are cut by the same region and scaled to the same size, so index i means the
  // same spot in both; the network's inputs and the blend below rely on that.
  if (MurvelImg_GrayCropResize(net->hMemMgr, trimap.data(), z.ow, z.oh, fine_trimap.data(), z.d,
                               z.c, &region) == 4 ||
      MurvelImg_BgrCropResize(net->hMemMgr, input, z.ow, z.oh, fine_image.data(), z.d, z.c,
                              region) == 4)
    return 4;
  std::vector<uint8_t*> ins(std::max<size_t>(second->vecInputs.size(), 2), nullptr);
  std::vector<float*> outs(std::max<size_t>(second->vecOutputs.size(), 1), nullptr);
  outs[0] = fine_out.data();
  if (second->u32InputCount == 1) {
    if (!WithPlane(&joined, fine_image.data(), fine_trimap.data(), z.nr)) return 4;
    ins[0] = joined.data();
  } else if (IsGuidedModel(net->u32ModelId)) {
    ins[0] = fine_image.data(), ins[1] = fine_trimap.data();
  } else {
    ins[0] = fine_trimap.data(), ins[1] = fine_image.data();
  }
  // The mask is cleared a second time because task 11 has already put the enlarged coarse
  // probability there.
  if (const int32_t s = second->Run(ins.data(), outs.data(), 0, nullptr); s != 0) {
    std::fill(mask, mask + z.n, uint8_t{0});
    return s;
  }
  // A normalized output is used as it stands, with 0 and 1 making the formula below neutral. Any
  // other is stretched over its own range: with values from -2 to 6, a 0 becomes 0.25.
  float smallest = 0.0f, range = 1.0f;
  if (!Normalized(second)) {
    float lo = FLT_MAX, hi = -FLT_MAX;
    for (const float v : fine_out) lo = std::min(lo, v), hi = std::max(hi, v);
    smallest = lo, range = hi - lo;
  }
  for (int64_t i = 0; i < z.nr; ++i) {
    const uint8_t t = fine_trimap[i];
    const float v = range > 0.0f ? (fine_out[i] - smallest) / range : 0.0f;  // flat: 0
    // Scaling has blurred the trimap, so it is compared with ranges instead of exact marks. 191,
    // halfway between sure and unknown, takes the network's value; 63, halfway between unknown and
    // background, becomes 0.
    refined[i] = t > 200 ? 255 : t >= 100 ? MurvelMaskByte(v) : 0;
  }
  if (!Make(&crop_work, int64_t{kTrimapWorkPerColumn} * rw)) return 4;
  *resized = Resize(refined.data(), z.d, z.c, crop->data(), rw, rh, &crop_work);
  return 0;
}

// Step 15 of task 11: each piece over the region, ramped into the mask over 5 % of its shorter
// side where it does not reach the region's edge.
void BlendPieces(const std::vector<OrvRect>& pieces, const OrvRect& region,
                 const std::vector<uint8_t>& crop, int32_t ow, uint8_t* mask) {
  const int32_t rw = RectWidth(region);
  for (const OrvRect& q : pieces) {
    if (q.bottom < q.top) continue;
    // A 200 x 120 piece gets a ramp of 6 pixels. With a shorter side under 20 the ramp is 0, so
    // every pixel is copied and the division below is never reached.
    const auto ramp =
        static_cast<int32_t>(0.05 * static_cast<double>(std::min(RectWidth(q), RectHeight(q))));
    for (int32_t y = std::max(q.top, region.top); y <= std::min(q.bottom, region.bottom); ++y)
      for (int32_t x = std::max(q.left, region.left); x <= std::min(q.right, region.right); ++x) {
        // Only sides lying inside the region count towards the distance. A piece that fills the
        // region keeps this maximum and is copied whole.
        int32_t dist = INT32_MAX;
        if (q.left > region.left) dist = std::min(dist, x - q.left);
        if (q.top > region.top) dist = std::min(dist, y - q.top);
        if (q.right < region.right) dist = std::min(dist, q.right - x);
        if (q.bottom < region.bottom) dist = std::min(dist, q.bottom - y);
        // `crop` starts at the region's corner, `mask` at the image's, hence the two different
        // offsets.
        const uint8_t value = crop[int64_t{y - region.top} * rw + (x - region.left)];
        uint8_t& m = mask[int64_t{y} * ow + x];
        if (dist >= ramp) {
          m = value;
        } else {
          // The weight is 0 on the piece's edge and rises inwards. With a ramp of 6 and a distance
          // of 3, a mask value of 100 and a refined 200 give 150, so the refined piece fades into
          // the coarse mask without a step.
          const float w = static_cast<float>(dist) / static_cast<float>(ramp);
          m = static_cast<uint8_t>((1.0f - w) * static_cast<float>(m) +
                                   w * static_cast<float>(value));
        }
      }
  }
}

// A coarse network finds the subject; a second one refines the region of its trimap.
int32_t TwoStage(MurvelNet* net, const uint8_t* input, uint8_t* mask) {
  if (net->pStages.size() < 2 || net->pStages[0]->vecInputs.empty() ||
      net->pStages[1]->vecInputs.empty())
    return 2;
  const auto& coarse_in = net->pStages[0]->vecInputs[0];
  const auto& fine_in = net->pStages[1]->vecInputs[0];
  TwoStageSizes z{};
  z.ow = static_cast<int32_t>(net->u32OutWidth), z.oh = static_cast<int32_t>(net->u32OutHeight);
  z.a = static_cast<int32_t>(coarse_in.u32Height), z.b = static_cast<int32_t>(coarse_in.u32Width);
  z.c = static_cast<int32_t>(fine_in.u32Height), z.d = static_cast<int32_t>(fine_in.u32Width);
  z.n = int64_t{z.ow} * z.oh, z.nc = int64_t{z.a} * z.b, z.nr = int64_t{z.c} * z.d;
  z.n_in = int64_t{net->u32InWidth} * net->u32InHeight;
  // The coarse size may equal the output but not exceed it, so the trimap and the probability are
  // never scaled down on their way to full size.
  if (z.a < 1 || z.b < 1 || z.c < 1 || z.d < 1 || z.b > z.ow || z.a > z.oh) return 2;
  std::vector<uint8_t> probability, coarse_trimap, trimap, work;
  // `work` is sized for the output width and so serves both full-size resizes below.
  if (!Make(&coarse_trimap, z.nc) || !Make(&trimap, z.n) ||
      !Make(&work, int64_t{kTrimapWorkPerColumn} * z.ow))
    return 4;
  if (const int32_t s = RunCoarse(net, input, z, mask, &probability); s != 0) return s;
  // 6, 7. The trimap, coarse and at full size.
  const TrimapParams tp = ParamsOf(net, probability.data(), z.a, z.b);
  // Working at the coarse size makes each step reach further in the output: with a coarse width of
  // 320 and an output width of 1280, one dilation moves the edge by about 4 pixels.
  MurvelMask_Trimap(probability.data(), coarse_trimap.data(), z.a, z.b, tp.high, tp.low,
                    tp.erosions, tp.dilations);
  // A failing resize does not stop the work here. Its status is kept in `result`, which later
  // resizes overwrite.
  int32_t result = Resize(coarse_trimap.data(), z.b, z.a, trimap.data(), z.ow, z.oh, &work);
  // 8. The region to refine; task 11 starts from the coarse probability and its pieces.
  OrvRect region{};
  const int32_t found = MurvelMask_BoundingBox(trimap.data(), z.oh, z.ow, &region);
  const bool listed = net->u32TaskType == 11;
  std::vector<OrvRect> pieces;
  if (listed) {
    // Task 11 fills the mask with the enlarged coarse probability first, so that result stays
    // wherever no piece is blended in, and also when no region is found. The other tasks keep the
    // zeros set before the coarse run.
    result = Resize(probability.data(), z.b, z.a, mask, z.ow, z.oh, &work);
    (void)MurvelRect_Normalize(z.oh, z.ow, &region);
    pieces = ListedPieces(net, z, region);
  }
  // 9. Nothing found: the second network is not run.
  if (found == 0) return result;
  std::vector<uint8_t> crop;
  // RunFine fills `crop` with rows exactly as long as the region is wide, which both ways of
  // pasting depend on. It also replaces `result` with the status of its last resize.
  if (const int32_t s = RunFine(net, input, z, trimap, region, mask, &crop, &result); s != 0)
    return s;
  // 15. Paste.
  if (listed) {
    BlendPieces(pieces, region, crop, z.ow, mask);
    return result;
  }
  // The other tasks copy the region as a plain block, without a ramp, because everything around it
  // is 0.
  const int32_t rw = RectWidth(region);
  for (int32_t y = region.top; y <= region.bottom; ++y)
    std::memcpy(mask + int64_t{y} * z.ow + region.left, crop.data() + int64_t{y - region.top} * rw,
                rw);
  return result;
}

// One network returns two class planes and one plane of fine values; the trimap of the first
// decides where the second is used. No second size is involved, so the result is written as nc
// bytes in rows of b.
int32_t Blended(MurvelNet* net, const uint8_t* input, uint8_t* mask) {
  if (net->pStages.empty() || net->pStages[0]->vecInputs.empty()) return 2;
  MurvelStage* stage = net->pStages[0];
  const int32_t ow = static_cast<int32_t>(net->u32OutWidth);
  const int32_t oh = static_cast<int32_t>(net->u32OutHeight);
  const int32_t a = static_cast<int32_t>(stage->vecInputs[0].u32Height);
  const int32_t b = static_cast<int32_t>(stage->vecInputs[0].u32Width);
  const int64_t n = int64_t{ow} * oh, nc = int64_t{a} * b;
  // The mask holds n bytes and nc are written to it, so a larger network input is refused.
  if (nc > n || nc < 1) return 2;
  std::vector<uint8_t> image, probability, trimap;
  std::vector<float> pair, single;
  if (!Make(&image, 3 * nc) || !Make(&probability, nc) || !Make(&trimap, nc) ||
      !Make(&pair, 2 * nc) || !Make(&single, nc))
    return 4;
  if (MurvelImg_BgrResizeTo(net->hMemMgr, input, ow, oh, image.data(), b, a) == 4) return 4;
  std::vector<uint8_t*> ins(std::max<size_t>(stage->vecInputs.size(), 1), nullptr);
  // Both outputs are always connected, so two slots are needed even if the stage lists fewer.
  std::vector<float*> outs(std::max<size_t>(stage->vecOutputs.size(), 2), nullptr);
  ins[0] = image.data();
  outs[0] = pair.data(), outs[1] = single.data();
  std::fill(mask, mask + n, uint8_t{0});
  const int32_t status = stage->Run(ins.data(), outs.data(), 0, nullptr);
  if (status != 0) return status;
  (void)MurvelAct_Softmax(net->hMemMgr, pair.data(), b, a, 2);
  // The subject is channel 0 here, whereas the two-network path reads channel 1 for most models.
  for (int64_t i = 0; i < nc; ++i) probability[i] = MurvelMaskByte(pair[i]);
  MurvelMask_Trimap(probability.data(), trimap.data(), a, b, 235, 40, 3, 3);
  for (int64_t i = 0; i < nc; ++i) {
    const uint8_t t = trimap[i];
    // This trimap was never scaled, so it holds exactly 0, 127 or 255 and plain equality is
    // enough. Unknown pixels take the logistic of the fine value: 0 gives 0.5, and a strongly
    // negative value makes the exponential infinite and the result 0.
    mask[i] = t == 0     ? 0
              : t == 255 ? 255
                         : MurvelMaskByte(static_cast<float>(
                               1.0 / static_cast<double>(std::exp(-single[i]) + 1.0f)));
  }
  return 0;
}

// One network sees the image twice, as given and reduced to the size of its second input, each
// time with the guide as the fourth byte. It returns one value per output pixel, so no trimap or
// enlargement follows.
int32_t TwoSizes(MurvelNet* net, const uint8_t* input, uint8_t* mask) {
  if (net->pStages.empty() || net->pStages[0]->vecInputs.size() < 2) return 2;
  MurvelStage* stage = net->pStages[0];
  const int32_t ow = static_cast<int32_t>(net->u32OutWidth);
  const int32_t oh = static_cast<int32_t>(net->u32OutHeight);
  const int32_t iw = static_cast<int32_t>(net->u32InWidth);
  const int32_t ih = static_cast<int32_t>(net->u32InHeight);
  const int32_t p = static_cast<int32_t>(stage->vecInputs[1].u32Height);
  const int32_t q = static_cast<int32_t>(stage->vecInputs[1].u32Width);
  const int64_t n = int64_t{ow} * oh, small = int64_t{p} * q, n_in = int64_t{iw} * ih;
  std::vector<uint8_t> image, guide, full, reduced;
  std::vector<float> out;
  if (!Make(&image, 3 * small) || !Make(&guide, small) || !Make(&out, n)) return 4;
  if (MurvelImg_BgrResizeTo(net->hMemMgr, input, ow, oh, image.data(), q, p) == 4) return 4;
  // Without a guide the reduced plane keeps the zeros it was created with, matching the zeros
  // WithPlane writes at full size.
  if (net->pu8GuideMask != nullptr &&
      MurvelImg_GrayResizeTo(net->hMemMgr, net->pu8GuideMask, iw, ih, guide.data(), q, p) == 4)
    return 4;
  if (!WithPlane(&full, input, net->pu8GuideMask, n_in) ||
      !WithPlane(&reduced, image.data(), guide.data(), small))
    return 4;
  std::vector<uint8_t*> ins(stage->vecInputs.size(), nullptr);
  std::vector<float*> outs(std::max<size_t>(stage->vecOutputs.size(), 1), nullptr);
  ins[0] = full.data(), ins[1] = reduced.data();
  outs[0] = out.data();
  const int32_t status = stage->Run(ins.data(), outs.data(), 0, nullptr);
  // Clearing before the status is tested leaves an empty mask behind a failed run.
  std::fill(mask, mask + n, uint8_t{0});
  if (status != 0) return status;
  for (int64_t i = 0; i < n; ++i) mask[i] = MurvelMaskByte(out[i]);
  return 0;
}

}  // namespace

// Takes the largest value of the neighbourhood, so one pass turns a single set pixel into a 3x3
// block.
int32_t MurvelMorph_Dilate3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width,
                              int32_t height) {
  return Morph3x3<true>(src, dst, work, width, height);
}

// Takes the smallest value. The area outside the image does not count as background, so a subject
// touching the border is not worn away from that side.
int32_t MurvelMorph_Erode3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width,
                             int32_t height) {
  return Morph3x3<false>(src, dst, work, width, height);
}

void MurvelMask_Trimap(const uint8_t* probability, uint8_t* trimap, int32_t rows,
                       int32_t row_length, int32_t high, int32_t low, int32_t erosions,
                       int32_t dilations) {
  const int64_t n = int64_t{rows} * row_length;
  std::vector<uint8_t> sure, band, work;
  // There is no status to return, so a lack of memory shows as an all-background trimap, which
  // TwoStage then treats as nothing found.
  if (!Make(&sure, n) || !Make(&band, n) || !Make(&work, n)) {
    std::fill(trimap, trimap + n, uint8_t{0});
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    // With 235 and 40, a 236 is sure, 41 to 235 is unknown and 40 is background, before the edges
    // are moved.
    sure[i] = probability[i] > high ? kSure : 0;
    band[i] = probability[i] > low ? kSure : 0;
  }
  for (int32_t k = 0; k < dilations; ++k)
    (void)MurvelMorph_Dilate3x3(band.data(), band.data(), work.data(), row_length, rows);
  for (int32_t k = 0; k < erosions; ++k)
    (void)MurvelMorph_Erode3x3(sure.data(), sure.data(), work.data(), row_length, rows);
  // Sure is tested first because the band normally covers the sure pixels too. A pixel that
  // erosion took from the sure part is still in the band and so becomes unknown, not background.
  for (int64_t i = 0; i < n; ++i)
    trimap[i] = sure[i] == kSure ? kSure : band[i] == kSure ? kUnknown : 0;
}

// The box starts inverted, so the first counted pixel sets all four sides: a single one at x 5, y
// 7 gives 5, 7, 5, 7. With none the result is 0 and the box stays inverted, so test the result
// before using its size.
int32_t MurvelMask_BoundingBox(const uint8_t* plane, int32_t height, int32_t width, OrvRect* r) {
  *r = {width - 1, height - 1, 0, 0};
  int32_t found = 0;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      if (plane[int64_t{y} * width + x] < kCounted) continue;
      found = 1;
      r->left = std::min(r->left, x), r->top = std::min(r->top, y);
      r->right = std::max(r->right, x), r->bottom = std::max(r->bottom, y);
    }
  return found;
}

// Puts the corners in order and inside the image, then makes left and top even and right and
// bottom odd, which gives even sizes. Left 3 and right 8 become 2 and 7, a width of 6. An image
// with a side below 2 has no room for that: the result is 2 and the rectangle is unchanged.
int32_t MurvelRect_Normalize(int32_t height, int32_t width, OrvRect* r) {
  if (height < 2 || width < 2) return 2;
  if (r->left > r->right) std::swap(r->left, r->right);
  if (r->top > r->bottom) std::swap(r->top, r->bottom);
  r->left = std::clamp(r->left, 0, width - 1), r->right = std::clamp(r->right, 0, width - 1);
  r->top = std::clamp(r->top, 0, height - 1), r->bottom = std::clamp(r->bottom, 0, height - 1);
  r->left &= ~1, r->top &= ~1;
  // An even edge moves inwards, so this step cannot leave the image on the right or at the bottom.
  if (r->right % 2 == 0) --r->right;
  if (r->bottom % 2 == 0) --r->bottom;
  // A rectangle one pixel wide can be inverted by the rounding: left and right both 4 become 4 and
  // 3, and this makes them 4 and 5. In an image 5 wide the check further down then shifts them to
  // 2 and 3.
  if (r->left > r->right) r->right += 2;
  if (r->top > r->bottom) r->bottom += 2;
  // On an odd-sized image the widened side may pass the last column or row: move it back in,
  // keeping the even size.
  if (r->right > width - 1) r->left -= 2, r->right -= 2;
  if (r->bottom > height - 1) r->top -= 2, r->bottom -= 2;
  return 0;
}

void MurvelRect_NormalizeList(int32_t height, int32_t width, std::vector<OrvRect>* list) {
  for (OrvRect& r : *list) (void)MurvelRect_Normalize(height, width, &r);
}

// The result holds no two overlapping rectangles. A merged rectangle moves to the end, so the
// order of the input is not kept.
std::vector<OrvRect> MurvelRect_Merge(const std::vector<OrvRect>& list) {
  std::vector<OrvRect> out;
  for (OrvRect g : list) {
    // A union can reach a rectangle that was already passed over, so the scan repeats until a full
    // pass absorbs nothing.
    for (bool merged = true; merged;) {
      merged = false;
      for (auto it = out.begin(); it != out.end();) {
        if (Overlap(*it, g)) {
          g = Union(g, *it);
          it = out.erase(it);
          merged = true;
        } else {
          ++it;
        }
      }
    }
    out.push_back(g);
  }
  return out;
}

// Each side moves out by a share of the rectangle's own width or height and stops at the given
// limits. Left 100 and right 199 with shares of 0.55 become 45 and 254 if the limits allow it;
// fractions are cut off.
std::vector<OrvRect> MurvelRect_Expand(const std::vector<OrvRect>& list, int32_t min_x,
                                       int32_t min_y, int32_t max_x, int32_t max_y, float left,
                                       float top, float right, float bottom) {
  std::vector<OrvRect> out;
  for (const OrvRect& r : list) {
    const auto w = static_cast<float>(RectWidth(r)), h = static_cast<float>(RectHeight(r));
    out.push_back(
        {std::max(static_cast<int32_t>(static_cast<float>(r.left) - w * left), min_x),
         std::max(static_cast<int32_t>(static_cast<float>(r.top) - h * top), min_y),
         std::min(static_cast<int32_t>(w * right + static_cast<float>(r.right)), max_x),
         std::min(static_cast<int32_t>(h * bottom + static_cast<float>(r.bottom)), max_y)});
  }
  return out;
}

// Only a failed scratch allocation is turned into 4 here; otherwise the resize's own status comes
// back. Several callers stop on 4 alone.
int32_t MurvelImg_GrayResizeTo(CorvexMemMgr manager, const uint8_t* src, int32_t sw, int32_t sh,
                               uint8_t* dst, int32_t dw, int32_t dh) {
  const int32_t size = kGrayWorkPerColumn * dw;
  ManagedArray<uint8_t> work(manager, size);
  if (work.get() == nullptr) return 4;
  return MurvelImg_ResizeGrayBilinear(work.get(), size, src, sw, sh, sw, dst, dw, dh, dw);
}

int32_t MurvelImg_GrayCropResize(CorvexMemMgr manager, const uint8_t* src, int32_t sw, int32_t sh,
                                 uint8_t* dst, int32_t dw, int32_t dh, const OrvRect* r) {
  const OrvRect whole{0, 0, sw - 1, sh - 1};
  // A null rectangle means the whole image. One that is inverted or leaves the image gives -2
  // before anything is written to `dst`.
  const OrvRect& c = r != nullptr ? *r : whole;
  if (c.left < 0 || c.top < 0 || c.right >= sw || c.bottom >= sh || c.right < c.left ||
      c.bottom < c.top)
    return -2;
  const int32_t w = RectWidth(c), h = RectHeight(c);
  ManagedArray<uint8_t> block(manager, int64_t{w} * h);
  if (block.get() == nullptr) return 4;
  // The crop is copied into a block without gaps because GrayResizeTo takes a width but no
  // separate row length.
  for (int32_t y = 0; y < h; ++y)
    std::memcpy(block.get() + int64_t{y} * w, src + int64_t{c.top + y} * sw + c.left, w);
  return MurvelImg_GrayResizeTo(manager, block.get(), w, h, dst, dw, dh);
}

int32_t MurvelImg_BgrCropResize(CorvexMemMgr manager, const uint8_t* src, int32_t sw, int32_t sh,
                                uint8_t* dst, int32_t dw, int32_t dh, const OrvRect& r) {
  if (r.left < 0 || r.top < 0 || r.right >= sw || r.bottom >= sh || r.right < r.left ||
      r.bottom < r.top)
    return -2;
  const int32_t w = RectWidth(r), h = RectHeight(r);
  ManagedArray<uint8_t> block(manager, int64_t{w} * h * 3);
  if (block.get() == nullptr) return 4;
  // The pixel offset is worked out first and then multiplied by 3, as left counts pixels, not
  // bytes.
  for (int32_t y = 0; y < h; ++y)
    std::memcpy(block.get() + int64_t{y} * w * 3, src + (int64_t{r.top + y} * sw + r.left) * 3,
                static_cast<size_t>(w) * 3);
  MurvelImg_ResizeArea(block.get(), w * 3, w, h, dst, dw * 3, dw, dh, 3, 2);
  return 0;
}

// No scratch memory is taken from the manager, and the status is always 0.
int32_t MurvelImg_BgrResizeTo(CorvexMemMgr, const uint8_t* src, int32_t sw, int32_t sh,
                              uint8_t* dst, int32_t dw, int32_t dh) {
  MurvelImg_ResizeArea(src, sw * 3, sw, sh, dst, dw * 3, dw, dh, 3, 2);
  return 0;
}

// `mask` must hold u32OutWidth x u32OutHeight bytes. Null arguments and unlisted task types return
// 2 without touching it.
int32_t MurvelNet_RunRefine(MurvelNet* net, const uint8_t* input, uint8_t* mask) {
  if (net == nullptr || input == nullptr || mask == nullptr) return 2;
  switch (net->u32TaskType) {
    case 9:
    case 10:
    case 11:
    case 13:
      return TwoStage(net, input, mask);
    case 14:
      return Blended(net, input, mask);
    case 15:
      return TwoSizes(net, input, mask);
    default:
      return 2;
  }
}
