// The single-shot detector's operators. PriorBox writes the default boxes of a feature map
// (corners relative to the image) and their variances. DetectionOutput decodes the predicted
// offsets against the priors, keeps every class's confident candidates, suppresses overlapping
// ones greedily by score, and writes the best detections as rows of (batch, class, score,
// xmin, ymin, xmax, ymax). Both work on float data only.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr const char* kPriorBoxTag = "4d9b1f7a3c5e42086e1a9c3f7b5d0e24";
constexpr const char* kDetectionTag = "8e2c6a0f4b7d419382f6a0c4e8b2d5f1";
constexpr const char* kWorkerTag = "mf_OrvN_DetectionOutput_C_FL";
constexpr const char* kNmsTag = "mf_OrvN_NmsSortedBBoxes";
constexpr uint32_t kRowValues = 7;
constexpr uint32_t kPriorBoxRecord = 36;
// Class word, the main workspace offset, the area workspace offset, zeros.
constexpr uint32_t kDetectionRecord = 16;

struct Box {
  float xmin, ymin, xmax, ymax;
};

// Boxes per location that the parameters describe.
uint32_t BoxesPerLocation(const LayerPriorBox& p) {
  uint32_t ratios = 0;
  for (uint32_t i = 0; i < std::min<uint32_t>(p.aspect_count, 30); ++i)
    if (std::fabs(double{p.aspect_ratios[i]} - 1.0) >= 1e-6) ++ratios;
  return p.min_count * (1 + (p.max_count >= 1 ? 1 : 0) + ratios);
}

void mf_OrvN_PriorBox_C_FL(const LayerPriorBox& p, int32_t fh, int32_t fw, float img_h, float img_w,
                           float* out, uint32_t values, size_t variance_at) {
  const float step_y =
      std::fabs(double{p.step_h}) < 1e-6 ? img_h / static_cast<float>(fh) : p.step_h;
  const float step_x =
      std::fabs(double{p.step_w}) < 1e-6 ? img_w / static_cast<float>(fw) : p.step_w;
  auto put = [&](float*& v, float cx, float cy, float hw, float hh) {
    *v++ = (cx - hw) / img_w;
    *v++ = (cy - hh) / img_h;
    *v++ = (cx + hw) / img_w;
    *v++ = (cy + hh) / img_h;
  };
  for (int32_t h = 0; h < fh; ++h)
    for (int32_t w = 0; w < fw; ++w) {
      const float cy = step_y * (static_cast<float>(h) + p.offset);
      const float cx = step_x * (static_cast<float>(w) + p.offset);
      float* v = out + size_t{4} * p.priors_per_location * (size_t(fw) * h + w);
      for (uint32_t i = 0; i < p.min_count; ++i) {
        const float s = p.min_sizes[i];
        put(v, cx, cy, s * 0.5f, s * 0.5f);
        if (p.max_count >= 1) {
          const float side = std::sqrt(s * p.max_sizes[i]);
          put(v, cx, cy, side * 0.5f, side * 0.5f);
        }
        for (uint32_t r = 0; r < p.aspect_count; ++r) {
          const double ratio = p.aspect_ratios[r];
          if (std::fabs(ratio - 1.0) < 1e-6) continue;
          const auto bw = static_cast<float>(std::sqrt(ratio) * s);
          const auto bh = static_cast<float>(s / std::sqrt(ratio));
          put(v, cx, cy, bw * 0.5f, bh * 0.5f);
        }
      }
    }
  if (p.clip != 0)
    for (uint32_t i = 0; i < values; ++i) out[i] = out[i] >= 0.0f ? std::min(out[i], 1.0f) : 0.0f;
  if (values < 4) return;
  for (uint32_t g = 0; g < values / 4; ++g)
    for (uint32_t j = 0; j < 4; ++j)
      out[variance_at + 4 * g + j] = p.variance_count == 1 ? p.variances[0] : p.variances[j];
}

Status mf_OrvN_PriorBox_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& feature = *Input(net, layer, 0);
  const NetTensor& image = *Input(net, layer, 1);
  NetTensor& out = *Output(net, layer);
  const auto& p = *At<LayerPriorBox>(net, layer);
  if (out.data_type != dtype::kFloat32) {
    OpReport(kPriorBoxTag, __LINE__, "Error: Unsupported Data Type (U8) in priorbox.");
    return kNnNotSupported;
  }
  if (feature.data == out.data) {
    OpReport(kPriorBoxTag, __LINE__, "Error: Unsupported Inplace Operation in priorbox.");
    return kNnNotSupported;
  }
  // Every location's boxes must fit in its share of the output.
  const uint64_t values = uint64_t{4} * p.priors_per_location * H(feature) * W(feature);
  const bool sizes_ok = p.min_count <= 30 && p.max_count <= 30 && p.aspect_count <= 30 &&
                        (p.max_count == 0 || p.max_count >= p.min_count) && p.variance_count >= 1 &&
                        p.variance_count <= 4 && p.image_h >= 0 && p.image_w >= 0;
  if (!sizes_ok || BoxesPerLocation(p) != p.priors_per_location || C(out) < 2 || H(out) < values ||
      W(out) != 1) {
    OpReport(kPriorBoxTag, __LINE__, "Error: %u boxes a location do not fit the output of %u.\n",
             sizes_ok ? BoxesPerLocation(p) : 0u, p.priors_per_location);
    return kNnBadArgument;
  }
  const float img_h =
      static_cast<float>(p.image_h != 0 ? p.image_h : static_cast<int32_t>(H(image)));
  const float img_w =
      static_cast<float>(p.image_w != 0 ? p.image_w : static_cast<int32_t>(W(image)));
  for (uint32_t b = 0; b < B(out); ++b)
    mf_OrvN_PriorBox_C_FL(p, static_cast<int32_t>(H(feature)), static_cast<int32_t>(W(feature)),
                          img_h, img_w, FloatData(out) + PlaneAt(out, b, 0), H(out), Plane(out));
  return kNnOk;
}

// The score sort: a quicksort on the middle element's score, descending; not stable.
void mf_OrvN_SortBBoxesByScore(Box* boxes, int32_t* ids, float* scores, int32_t first,
                               int32_t last) {
  while (first < last) {
    const float pivot = scores[(first + last) / 2];
    int32_t i = first, j = last;
    do {
      while (scores[i] > pivot) ++i;
      while (scores[j] < pivot) --j;
      if (i <= j) {
        std::swap(boxes[i], boxes[j]);
        std::swap(ids[i], ids[j]);
        std::swap(scores[i], scores[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (j > first) mf_OrvN_SortBBoxesByScore(boxes, ids, scores, first, j);
    first = i;
  }
}

float Area(const Box& b) { return (b.xmax - b.xmin) * (b.ymax - b.ymin); }

float Overlap(const Box& a, const Box& b, float area_a, float area_b) {
  if (a.xmin > b.xmax || a.xmax < b.xmin || a.ymin > b.ymax || a.ymax < b.ymin) return 0.0f;
  const float inter = (std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin)) *
                      (std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin));
  return inter / (area_a + area_b - inter);
}

struct Counts {
  uint32_t priors, classes, top_k;
};

// The main workspace's parts, in this order.
struct Buffers {
  Box* decoded;
  Box* candidates;
  int32_t* candidate_ids;
  float* candidate_scores;
  Box* kept_boxes;  // N x K
  float* kept_scores;
  int32_t* kept_ids;
  int32_t* kept_counts;  // N
  int32_t* keep;         // K
  Box* all_boxes;        // N x K
  int32_t* all_ids;
  float* all_scores;
};

uint64_t MainBytes(const Counts& n) {
  return (uint64_t{n.classes} + 10 * uint64_t{n.priors} + n.top_k +
          12 * uint64_t{n.top_k} * n.classes) *
             4 +
         32;
}

Buffers Carve(uint8_t* base, const Counts& n) {
  auto* at = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(base) + 15) & ~uintptr_t{15});
  const size_t p = n.priors, nk = size_t{n.classes} * n.top_k;
  auto take = [&at](size_t values) {
    float* here = at;
    at += values;
    return here;
  };
  Buffers b{};
  b.decoded = reinterpret_cast<Box*>(take(4 * p));
  b.candidates = reinterpret_cast<Box*>(take(4 * p));
  b.candidate_ids = reinterpret_cast<int32_t*>(take(p));
  b.candidate_scores = take(p);
  b.kept_boxes = reinterpret_cast<Box*>(take(4 * nk));
  b.kept_scores = take(nk);
  b.kept_ids = reinterpret_cast<int32_t*>(take(nk));
  b.kept_counts = reinterpret_cast<int32_t*>(take(n.classes));
  b.keep = reinterpret_cast<int32_t*>(take(n.top_k));
  b.all_boxes = reinterpret_cast<Box*>(take(4 * nk));
  b.all_ids = reinterpret_cast<int32_t*>(take(nk));
  b.all_scores = take(nk);
  return b;
}

struct Planes {
  const float* data;
  size_t plane;
};

Box Decode(const float* prior, const float* var, const float* loc, size_t loc_plane) {
  const float dx = loc[0], dy = loc[loc_plane], dw = loc[2 * loc_plane], dh = loc[3 * loc_plane];
  const float pw = prior[2] - prior[0], ph = prior[3] - prior[1];
  const float cx = (prior[0] + prior[2]) * 0.5f + pw * (var[0] * dx);
  const float cy = (prior[1] + prior[3]) * 0.5f + ph * (var[1] * dy);
  const float hw = static_cast<float>(std::exp(double{var[2] * dw}) * pw) * 0.5f;
  const float hh = static_cast<float>(std::exp(double{var[3] * dh}) * ph) * 0.5f;
  return {cx - hw, cy - hh, cx + hw, cy + hh};
}

// One batch. `area` holds K values.
void DetectBatch(const LayerDetectionOutput& p, const Counts& n, Planes conf, Planes loc,
                 Planes prior, const Buffers& w, float* area, float* out, size_t out_values,
                 uint32_t batch) {
  for (uint32_t i = 0; i < n.priors; ++i)
    w.decoded[i] = Decode(prior.data + 4 * i, prior.data + prior.plane + 4 * i,
                          loc.data + size_t{4} * i * loc.plane, loc.plane);
  int32_t total = 0;
  for (uint32_t c = 0; c < n.classes; ++c) {
    if (static_cast<int32_t>(c) == p.background_label) continue;
    int32_t count = 0;
    for (uint32_t i = 0; i < n.priors; ++i) {
      const float score = conf.data[(size_t{i} * n.classes + c) * conf.plane];
      if (!(score > p.confidence_threshold)) continue;
      w.candidates[count] = w.decoded[i];
      w.candidate_ids[count] = static_cast<int32_t>(c);
      w.candidate_scores[count++] = score;
    }
    if (count == 0) continue;
    mf_OrvN_SortBBoxesByScore(w.candidates, w.candidate_ids, w.candidate_scores, 0, count - 1);
    const int32_t k = std::min(static_cast<int32_t>(n.top_k), count);
    for (int32_t j = 0; j < k; ++j) area[j] = Area(w.candidates[j]);
    int32_t kept = 0;
    for (int32_t j = 0; j < k; ++j) {
      bool keep = true;
      for (int32_t m = 0; m < kept && keep; ++m) {
        const int32_t o = w.keep[m];
        keep = !(Overlap(w.candidates[j], w.candidates[o], area[j], area[o]) > p.nms_threshold);
      }
      if (keep) w.keep[kept++] = j;
    }
    w.kept_counts[c] = kept;
    const size_t slot = size_t{c} * n.top_k;
    for (int32_t m = 0; m < kept; ++m) {
      w.kept_boxes[slot + m] = w.candidates[w.keep[m]];
      w.kept_scores[slot + m] = w.candidate_scores[w.keep[m]];
      w.kept_ids[slot + m] = w.candidate_ids[w.keep[m]];
    }
    for (int32_t m = 0; m < kept; ++m) {
      w.all_boxes[total] = w.kept_boxes[slot + m];
      w.all_ids[total] = w.kept_ids[slot + m];
      w.all_scores[total++] = w.kept_scores[slot + m];
    }
  }
  if (total > 0) mf_OrvN_SortBBoxesByScore(w.all_boxes, w.all_ids, w.all_scores, 0, total - 1);
  std::fill(out, out + out_values, 0.0f);
  const int32_t rows = std::min(p.keep_top_k, total);
  for (int32_t r = 0; r < rows; ++r) {
    float* y = out + size_t{kRowValues} * r;
    const Box& b = w.all_boxes[r];
    const float row[kRowValues] = {static_cast<float>(batch),
                                   static_cast<float>(w.all_ids[r]),
                                   w.all_scores[r],
                                   b.xmin,
                                   b.ymin,
                                   b.xmax,
                                   b.ymax};
    std::copy(row, row + kRowValues, y);
  }
}

Counts CountsOf(const LayerDetectionOutput& p, const NetTensor& priors) {
  return {H(priors) / 4, p.num_classes, p.top_k > 0 ? static_cast<uint32_t>(p.top_k) : 0u};
}

// The worker for one batch: the thresholds, its two buffers (the record's workspaces from
// format 45 on, else the heap for the call), then the detection.
Status mf_OrvN_DetectionOutput_C_FL(NetArena* net, uint32_t op_env, const LayerDetectionOutput& p,
                                    const Counts& n, Planes conf, Planes loc, Planes prior,
                                    float* out, size_t out_values, uint32_t batch) {
  if (conf.data == nullptr || loc.data == nullptr || prior.data == nullptr || out == nullptr)
    return kNnBadArgument;
  if (!(p.confidence_threshold > 0.0f && p.confidence_threshold < 1.0f && p.nms_threshold > 0.0f &&
        p.nms_threshold < 1.0f)) {
    OpReport(kWorkerTag, 326, "[ERROR] fNmsThreshold:%f and fConfidenceThreshold:%f.\n",
             double{p.nms_threshold}, double{p.confidence_threshold});
    return kNnBadArgument;
  }
  const bool planned = FormatNumber(net) >= kDetectionWorkspaceFormat;
  uint8_t* main = planned ? OpEnvWorkspacePtr(net, op_env)
                          : static_cast<uint8_t*>(FastMalloc_Align16Byte(MainBytes(n)));
  if (main == nullptr) {
    OpReport(kWorkerTag, 347, "[ERROR] Malloc the whole memory in detectionoutput.");
    return kNnNoMemory;
  }
  float* area = nullptr;
  if (planned) {
    const uint32_t second = At<uint32_t>(net, op_env)[2];
    area = reinterpret_cast<float*>(net->header.work_base + second);
  } else {
    area = static_cast<float*>(FastMalloc_Align16Byte(size_t{n.top_k} * sizeof(float) + 16));
    if (area == nullptr) {
      OpReport(kNmsTag, 204, "[ERROR] mf_OrvN_FastMalloc_Align16Byte in detectionoutput (BBox).");
      OpReport(kWorkerTag, 481, "[ERROR] mcNmsSortedBBoxes ORVN_ERRCODE_MEMALLOC_FAIL");
      FastFree_Align16Byte(main);
      return -1;
    }
  }
  std::memset(main, 0, MainBytes(n));
  DetectBatch(p, n, conf, loc, prior, Carve(main, n), area, out, out_values, batch);
  if (!planned) {
    FastFree_Align16Byte(area);
    FastFree_Align16Byte(main);
  }
  return kNnOk;
}

Status mf_OrvN_DetectionOutput_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& loc = *Input(net, layer, 0);
  const NetTensor& conf = *Input(net, layer, 1);
  const NetTensor& priors = *Input(net, layer, 2);
  NetTensor& out = *Output(net, layer);
  const auto& p = *At<LayerDetectionOutput>(net, layer);
  if (out.data_type != dtype::kFloat32 || loc.data_type != dtype::kFloat32 ||
      conf.data_type != dtype::kFloat32 || priors.data_type != dtype::kFloat32) {
    OpReport(kDetectionTag, __LINE__,
             "[ERROR] The data type (U8) is not supported in detectionouput.");
    return kNnBadArgument;
  }
  const Counts n = CountsOf(p, priors);
  // The inputs must hold what the worker reads, and the counts must be whole.
  const uint64_t loc_values = uint64_t{C(loc)} * H(loc) * W(loc);
  const uint64_t conf_values = uint64_t{C(conf)} * H(conf) * W(conf);
  if (p.top_k < 0 || p.keep_top_k < 0 || C(priors) < 2 || W(priors) != 1 || H(loc) != 1 ||
      W(loc) != 1 || H(conf) != 1 || W(conf) != 1 || loc_values < uint64_t{4} * n.priors ||
      conf_values < uint64_t{n.classes} * n.priors ||
      uint64_t{H(out)} * W(out) < uint64_t{kRowValues} * p.keep_top_k || B(loc) < B(out) ||
      B(conf) < B(out) || MainBytes(n) > UINT32_MAX / 2) {
    OpReport(kWorkerTag, __LINE__, "[ERROR] The inputs or counts of detectionoutput are wrong.");
    return kNnBadArgument;
  }
  const auto at = [](const NetTensor& t, uint32_t b) -> float* {
    return t.data == nullptr ? nullptr : FloatData(t) + PlaneAt(t, b, 0);
  };
  for (uint32_t b = 0; b < B(out); ++b) {
    const Status s = mf_OrvN_DetectionOutput_C_FL(
        net, op_env, p, n, {at(conf, b), Plane(conf)}, {at(loc, b), Plane(loc)},
        {at(priors, 0), Plane(priors)}, at(out, b), size_t{H(out)} * W(out), b);
    if (s != kNnOk) {
      OpReport(kDetectionTag, __LINE__, "Error: mf_OrvN_DetectionOutput_C_FL.");
      return s;
    }
  }
  return kNnOk;
}

}  // namespace

DetectionWorkspace DetectionOutputWorkspaceBytes(const NetArena* net, uint32_t layer) {
  auto* arena = const_cast<NetArena*>(net);
  const NetTensor* priors = Input(arena, layer, 2);
  if (priors == nullptr || FormatNumber(net) < kDetectionWorkspaceFormat) return {0, 0};
  const Counts n = CountsOf(*At<LayerDetectionOutput>(net, layer), *priors);
  const uint64_t main = MainBytes(n);
  if (main > UINT32_MAX / 4) return {0, 0};
  return {static_cast<uint32_t>(main), n.top_k * 4 + 16};
}

const OpEnvDesc PriorBox_OpEnv =
    PlainOpEnvDesc<cpu_class::kPriorBox, kPriorBoxRecord, &mf_OrvN_PriorBox_forward>();

constexpr auto* mf_OrvN_DetectionOutput_OpEnv_Init = &OpEnvWorkspaceInit<2>;
const OpEnvDesc DetectionOutput_OpEnv = NamedOpEnvDesc(
    kDetectionRecord, &OpEnvConstruct<cpu_class::kDetectionOutput, kDetectionRecord>,
    mf_OrvN_DetectionOutput_OpEnv_Init, &OpEnvDefaultPrepare, &mf_OrvN_DetectionOutput_forward);

}  // namespace orvnn
