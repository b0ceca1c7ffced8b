/*
 * Turns a 384 x 384 R, G, B picture into one label byte per pixel with the stored network.
 * Creation copies the stored structure into an arena of the net's own and binds the float planes
 * to the engine once; a run fills the input planes, calls the engine, reduces the three score
 * planes to labels and cleans them. Runs on one net share its buffers, so they must not overlap in
 * time.
 */
#include "segmentation/scene_net.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "orvnn/core/net_tensor.h"

using namespace orvnn;  // the engine's C interface

namespace {

// In byte units, in R, G, B order: red 255 becomes (255 - 123.675) / 58.395, about 2.25, and red 0
// about -2.12.
constexpr float kMean[3] = {123.675f, 116.28f, 103.53f};
constexpr float kStd[3] = {58.395f, 57.12f, 57.375f};
constexpr int64_t kFloatBlock = 3 * kHolvanePlane * static_cast<int64_t>(sizeof(float));
constexpr int32_t kRowBytes = 3 * kHolvaneSide;

// Leaves the two blob pointers alone, since they are borrowed from the stored model. It does not
// touch hNet either, so a live engine net has to be destroyed before this.
void Release(HolvaneNet* net) {
  for (void* block : {static_cast<void*>(net->pf32Input), static_cast<void*>(net->pf32Output),
                      net->pStructCopy, net->pWork}) {
    if (block != nullptr) MMemFree(net->hMemMgr, block);
  }
  MMemFree(net->hMemMgr, net);
}

}  // namespace

uint8_t Holvane_Label(float s0, float s1, float s2) {
  int cls = 0;
  float best = s0;
  // A class needs a score of at least -1 to win: (-2, -1.5, -3) gives none, while (-2, -1, -3)
  // gives class 1.
  if (s0 < -1.0f) {
    cls = -1;
    best = -1.0f;
  }
  if (s1 >= best) {
    cls = 1;
    best = s1;
  }
  if (s2 >= best) cls = 2;
  switch (cls) {
    case 0:
      return kHolvaneLabelOther;
    case 1:
      return kHolvaneLabelSky;
    case 2:
      return kHolvaneLabelThird;
    default:
      return kHolvaneLabelNone;
  }
}

void Holvane_CleanLabels(uint8_t* m) {
  constexpr int n = kHolvaneSide, last = n - 4;  // 380: the last row and column with a D3 / R3
  auto at = [m](int y, int x) -> uint8_t& { return m[static_cast<size_t>(y) * n + x]; };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      uint8_t& p = at(y, x);
      if (y == 0 && x == 0) {
        if (p != at(1, 0) && p != at(0, 3)) p = at(1, 0);
      } else if (x > last) {
        // Nothing lies three columns ahead here, so columns 381..383 repeat column 380.
        if (p != at(y, x - 1)) p = at(y, x - 1);
      } else if (y > last) {
        if (p != at(y - 1, x)) p = at(y - 1, x);
      } else if (y == 0) {
        if (p != at(0, x - 1) && p != at(3, x)) p = at(0, x - 1);
      } else if (x == 0) {
        const uint8_t u = at(y - 1, 0), d3 = at(y + 3, 0);
        if (p != u && p != d3 && u != d3) p = u;
      } else {
        if (p != at(y, x - 1) && p != at(y, x + 3)) p = at(y, x - 1);
        if (p != at(y - 1, x) && p != at(y + 3, x)) p = at(y - 1, x);
      }
    }
}

int32_t HolvaneNet_Create(CorvexMemMgr manager, HolvaneNet** out) {
  if (out == nullptr) return 4;
  *out = nullptr;
  auto* net = static_cast<HolvaneNet*>(MMemAlloc(manager, sizeof(HolvaneNet)));
  if (net == nullptr) return 4;
  *net = HolvaneNet{manager, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  net->pf32Input = static_cast<float*>(MMemAlloc(manager, kFloatBlock));
  net->pf32Output = static_cast<float*>(MMemAlloc(manager, kFloatBlock));
  if (net->pf32Input == nullptr || net->pf32Output == nullptr) {
    Release(net);
    return 4;
  }
  std::memset(net->pf32Input, 0, kFloatBlock);
  std::memset(net->pf32Output, 0, kFloatBlock);
  const HolvaneStoredBlobs blobs = Holvane_BuiltInBlobs();
  const uint32_t header = OrvNN_GetModelHeaderSize();
  if (blobs.structure.size() < header || blobs.weights.empty()) {
    Release(net);
    return 1;
  }
  net->pStructBlob = blobs.structure.data();
  net->pWeightsBlob = blobs.weights.data();
  const uint32_t arena = OrvNN_QueryModel(net->pStructBlob, query::kArenaSize);
  const uint32_t weights = OrvNN_QueryModel(net->pStructBlob, query::kWeightsSize);
  const uint32_t work = OrvNN_QueryModel(net->pStructBlob, query::kWorkSize);
  // The engine builds the arena in the structure blob it is given: each net gets its own copy,
  // so the stored model stays as it is and two nets never write one arena.
  net->pStructCopy = MMemAlloc(manager, std::max<uint32_t>(arena, 1));
  // Zero work bytes is a valid answer and leaves pWork null, so the check below takes null as a
  // failure only when work was asked for.
  net->pWork = work != 0 ? MMemAlloc(manager, work) : nullptr;
  if (net->pStructCopy == nullptr || (work != 0 && net->pWork == nullptr)) {
    Release(net);
    return 4;
  }
  // The arena may be larger than the blob: with 100 arena bytes and a 60 byte blob, the last 40
  // stay zero.
  std::memset(net->pStructCopy, 0, arena);
  std::memcpy(net->pStructCopy, net->pStructBlob, std::min<size_t>(arena, blobs.structure.size()));
  const Status status =
      OrvNN_CreateNet(&net->hNet, net->pStructCopy, arena, net->pWeightsBlob,
                      std::min<uint32_t>(weights, static_cast<uint32_t>(blobs.weights.size())),
                      net->pWork, work, nullptr);
  if (status != kNnOk) {
    // The engine unwinds a failed creation itself (operators, device memory, runtime use).
    Release(net);
    return status;
  }
  // Bound once for the net's life: HolvaneNet_Run uses these same blocks, so they must stay in
  // place until the engine net is gone.
  OrvNN_SetInputBuffer(net->hNet, 0, net->pf32Input);
  OrvNN_SetOutputBuffer(net->hNet, 0, net->pf32Output);
  OrvNN_SetInputLayout(net->hNet, 0, layout::kNchw);
  OrvNN_SetInputDataType(net->hNet, 0, dtype::kFloat32);
  OrvNN_SetOutputLayout(net->hNet, 0, layout::kNchw);
  OrvNN_SetOutputDataType(net->hNet, 0, dtype::kFloat32);
  *out = net;
  return 0;
}

int32_t HolvaneNet_Destroy(HolvaneNet* net) {
  if (net == nullptr) return 0;
  // Goes first, because the engine net was built in pStructCopy and pWork, which Release frees.
  if (net->hNet != nullptr) (void)OrvNN_DestroyNet(net->hNet);
  net->hNet = nullptr;
  net->pStructBlob = net->pWeightsBlob = nullptr;
  Release(net);
  return 0;
}

int32_t HolvaneNet_Run(HolvaneNet* net, const uint8_t* image, uint8_t* labels) {
  if (net == nullptr) return 1;
  // Straight from the pixels into the float planes: no scratch that could fail and leave the
  // previous input in place.
  for (int32_t c = 0; c < 3; ++c) {
    float* plane = net->pf32Input + c * kHolvanePlane;
    const float minus_mean = -kMean[c], std = kStd[c];
    for (int32_t y = 0; y < kHolvaneSide; ++y) {
      const uint8_t* row = image + static_cast<int64_t>(y) * kRowBytes;
      float* out = plane + static_cast<int64_t>(y) * kHolvaneSide;
      for (int32_t x = 0; x < kHolvaneSide; ++x)
        out[x] = (static_cast<float>(row[3 * x + c]) + minus_mean) / std;
    }
  }
  if (OrvNN_Forward(net->hNet, nullptr) != kNnOk) return -1;
  const float* s = net->pf32Output;
  for (int64_t i = 0; i < kHolvanePlane; ++i)
    labels[i] = Holvane_Label(s[i], s[kHolvanePlane + i], s[2 * kHolvanePlane + i]);
  Holvane_CleanLabels(labels);
  return 0;
}

// Status 1 covers a null `out`, no memory for the model record and a missing stored model; memory
// running out inside the net gives 4.
int32_t HolvaneModel_Create(CorvexMemMgr manager, HolvaneModel** out) {
  if (out == nullptr) return 1;
  *out = nullptr;
  auto* model = static_cast<HolvaneModel*>(MMemAlloc(manager, sizeof(HolvaneModel)));
  if (model == nullptr) return 1;
  model->hMemMgr = manager;
  model->pNet = nullptr;
  const int32_t status = HolvaneNet_Create(manager, &model->pNet);
  if (status != 0) {
    MMemFree(manager, model);
    return status;
  }
  *out = model;
  return 0;
}
