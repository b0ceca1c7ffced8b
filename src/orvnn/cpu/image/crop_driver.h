// The run slot and driver of the crop-convert-resize classes as one template over the class's
// constant row (its names, lines, statuses and which checks it makes) and its format (how it
// finds the chroma of a batch item and which kernel it calls). Order of a run: data type; the
// resize mode where the class checks it first; the inputs; a batch count below 1 ends the run;
// the kernel choice; then the checks that keep every read and write inside the tensors and the
// workspace; the tables; one kernel call per batch item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/image/resample.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn::image {

// A row names only what differs from the defaults: the order and mode fields of
// LayerCropConvertResize, and no mode check before the inputs.
struct ConvertRow {
  uint32_t class_id;
  uint32_t order_offset = offsetof(LayerCropConvertResize, order);  // 0: none
  uint32_t mode_offset = offsetof(LayerCropConvertResize, mode);
  const char* tag;            // the run slot's prefix
  const char* driver;         // the driver's own prefix
  const char* driver_failed;  // the run slot's line after a failing driver
  const char* float_line;     // null: a float input gets the type line
  Status float_status;
  const char* type_line;  // may show the type code
  Status type_status;
  // The mode check that comes before the inputs: null for none.
  const char* mode_line = nullptr;
  Status mode_status = kNnOk;
  bool nearest_only = false;
  // The kernel choice: the conversion step's name and its two lines.
  const char* step;
  const char* choice_line;
  const char* step_failed;
};

// Where the chroma of batch item b lies and how far a kernel may reach from it.
struct ChromaPlan {
  const uint8_t* base[2] = {nullptr, nullptr};
  const uint8_t* end[2] = {nullptr, nullptr};  // first byte past the tensor of each base
  size_t item_step = 0;
  int32_t chroma_row = 0;
  int32_t layout = 0;
};

// A report line whose message may show one value; every line ends in a new line.
inline void ReportLine(const char* tag, int line, const char* message, int value = 0) {
  std::printf("%s@%d: ", tag, line);
  if (std::strchr(message, '%') == nullptr) {
    std::puts(message);
    return;
  }
  std::printf(message, value);
  const size_t n = std::strlen(message);
  if (n == 0 || message[n - 1] != '\n') std::putchar('\n');
}

struct DriverInput {
  NetArena* net;
  uint32_t op_env;
  uint32_t layer;
  const char* driver;  // prefix of the driver's lines
  const NetTensor& luma;
  int32_t mode;
};

inline size_t TensorBytes(const NetTensor& t) {
  return size_t{t.dims[kDimB]} * t.dims[kDimC] * static_cast<size_t>(PlaneSize(t));
}

// Format interface (static members):
//   using Source;
//   static constexpr uint32_t kTables;  // nearest index tables over the output row stride
//   static Status Plan(const DriverInput&, ChromaPlan*);  // inputs and their lines
//   static bool Choose(int32_t mode, int32_t order, int32_t layout, ImageKernel*);
//   static size_t ChromaSpan(const CropResizeKernelParam&);  // bytes read from a chroma base
//   static ImageKernel CopyKernel(const CropResizeKernelParam&);  // the unscaled path, or null
//   static void BeforeItem(const CropResizeKernelParam&);  // warnings of the class
// Whether every batch item's luma and chroma lie inside their tensors.
inline bool Reaches(const NetTensor& luma, const ChromaPlan& plan, int32_t batches,
                    size_t chroma_span) {
  const size_t last = static_cast<size_t>(batches - 1);
  const size_t item = size_t{luma.dims[kDimC]} * static_cast<size_t>(PlaneSize(luma));
  bool ok = item * last + static_cast<size_t>(PlaneSize(luma)) <= TensorBytes(luma);
  for (int k = 0; k < 2; ++k) {
    if (plan.base[k] == nullptr) continue;
    const size_t room =
        plan.end[k] > plan.base[k] ? static_cast<size_t>(plan.end[k] - plan.base[k]) : 0;
    ok = ok && plan.item_step * last + chroma_span <= room;
  }
  return ok;
}

// The luma, chroma and output of batch item b.
inline void PointAtItem(const NetTensor& luma, const ChromaPlan& plan, const NetTensor& out,
                        int32_t b, CropResizeKernelParam* p) {
  const size_t item = static_cast<size_t>(b);
  p->luma = Bytes(luma) + size_t{luma.dims[kDimC]} * static_cast<size_t>(p->in_plane) * item;
  for (int k = 0; k < 2; ++k) {
    const uint8_t* base = plan.base[k];
    (k == 0 ? p->chroma : p->chroma2) = base != nullptr ? base + plan.item_step * item : nullptr;
  }
  p->out = Bytes(out) + size_t{out.dims[kDimC]} * static_cast<size_t>(p->out_plane) * item;
}

// What most formats leave as it is: no chroma planes of their own, no unscaled path, no warning.
struct FormatDefaults {
  static size_t ChromaSpan(const CropResizeKernelParam&) { return 0; }
  static ImageKernel CopyKernel(const CropResizeKernelParam&) { return nullptr; }
  static void BeforeItem(const CropResizeKernelParam&) {}
};

template <const ConvertRow& R, class F>
Status Driver(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& luma = *layers::Input(net, layer, 0);
  const NetTensor* out = layers::Output(net, layer, 0);
  const int32_t mode = LayerInt(net, layer, R.mode_offset);
  const int32_t order = R.order_offset != 0 ? LayerInt(net, layer, R.order_offset) : 0;
  if (R.mode_line != nullptr && (R.nearest_only ? mode != 1 : static_cast<uint32_t>(mode) > 1)) {
    ReportLine(R.driver, 40, R.mode_line, mode);
    return R.mode_status;
  }
  ChromaPlan plan;
  const DriverInput in{net, op_env, layer, R.driver, luma, mode};
  if (const Status s = F::Plan(in, &plan); s != kNnOk) return s;
  const int32_t batches = Dim(luma, kDimB);
  if (batches < 1) return kNnOk;
  ImageKernel kernel = nullptr;
  if (!F::Choose(mode, order, plan.layout, &kernel)) {
    ReportLine(R.step, 60, R.choice_line);
    ReportLine(R.driver, 61, R.step_failed);
    return kNnNotSupported;
  }

  CropResizeKernelParam p{};
  p.in_h = Dim(luma, kDimH), p.in_w = Dim(luma, kDimW);
  p.in_row = RowStride(luma), p.in_plane = PlaneSize(luma);
  if (out == nullptr || out->data_type != dtype::kUint8) {
    OpReport(R.driver, 70, "[ERROR] The output of %s must be 8-bit.\n", R.driver);
    return kNnNotSupported;
  }
  p.out_h = Dim(*out, kDimH), p.out_w = Dim(*out, kDimW);
  p.out_row = RowStride(*out), p.out_plane = PlaneSize(*out);
  p.layout = plan.layout, p.order = order, p.mode = mode;
  // Every member keeps its crop rectangle where LayerCrop_Resize does.
  const LayerCropResize& rect = *At<LayerCropResize>(net, layer);
  p.crop_x = static_cast<int32_t>(rect.left), p.crop_y = static_cast<int32_t>(rect.top);
  p.crop_h = static_cast<int32_t>(rect.crop_h), p.crop_w = static_cast<int32_t>(rect.crop_w);
  p.scale_y = static_cast<float>(p.crop_h) / static_cast<float>(p.out_h);
  p.scale_x = static_cast<float>(p.crop_w) / static_cast<float>(p.out_w);
  p.bits = kFractionBits;
  p.chroma_row = plan.chroma_row;

  // The crop must lie in the frame where a path does not clamp: the bilinear and unscaled
  // paths everywhere, the nearest path at the origin (it clamps only at the far edges).
  const int32_t width = F::Source::kPacked ? p.in_w >> 1 : p.in_w;
  const ImageKernel copy_kernel = F::CopyKernel(p);
  const bool copy = copy_kernel != nullptr;
  if (copy) kernel = copy_kernel;
  const bool origin_ok = p.crop_x >= 0 && p.crop_y >= 0 && p.crop_h >= 1 && p.crop_w >= 1 &&
                         p.crop_x < width && p.crop_y < p.in_h;
  const bool inside = origin_ok && p.crop_x + p.crop_w <= width && p.crop_y + p.crop_h <= p.in_h;
  if (!(mode == kModeNearest && !copy ? origin_ok : inside)) {
    OpReport(R.driver, 80, "[ERROR] The crop (%d, %d, %d, %d) is outside the input (%d x %d).\n",
             p.crop_x, p.crop_y, p.crop_h, p.crop_w, p.in_h, width);
    return kNnBadArgument;
  }
  if (Dim(*out, kDimB) < batches || Dim(*out, kDimC) < 3) {
    OpReport(R.driver, 85, "[ERROR] The output (B:%d, C:%d) cannot hold %d items of 3 planes.\n",
             Dim(*out, kDimB), Dim(*out, kDimC), batches);
    return kNnBadArgument;
  }
  const bool reach_ok = Reaches(luma, plan, batches, F::ChromaSpan(p));
  if (!reach_ok) {
    OpReport(R.driver, 90, "[ERROR] The input is smaller than its batch and planes need.\n");
    return kNnBadArgument;
  }
  const uint32_t need = ResizeWorkspaceBytes(
      static_cast<uint32_t>(mode), static_cast<uint32_t>(p.out_h), static_cast<uint32_t>(p.out_w),
      static_cast<uint32_t>(p.out_row), F::kTables);
  if (!copy && !WorkspaceHolds(net, op_env, need)) {
    OpReport(R.driver, 95, "[ERROR] The workspace is smaller than %u bytes.\n", need);
    return kNnBadArgument;
  }

  uint8_t* workspace = Workspace(net, op_env);
  if (mode == kModeBilinear && !copy) {
    auto* cols = reinterpret_cast<ResizeCoord*>(workspace);
    BuildResizeCoords(p.crop_w, p.out_w, cols, kFractionBits, p.scale_x);
    BuildResizeCoords(p.crop_h, p.out_h, cols + p.out_w, kFractionBits, p.scale_y);
    p.cols = cols, p.rows = cols + p.out_w;
  } else if (mode == kModeNearest) {
    p.nearest = NearestTables(workspace);
  }
  for (int32_t b = 0; b < batches; ++b) {
    PointAtItem(luma, plan, *out, b, &p);
    F::BeforeItem(p);
    kernel(&p);
  }
  return kNnOk;
}

// The run slot: 8-bit input to the driver D, the row's lines and statuses for other types.
template <const ConvertRow& R, Status (*D)(NetArena*, uint32_t, uint32_t)>
Status ForwardTo(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = layers::Input(net, layer, 0);
  const uint32_t type = in != nullptr ? in->data_type : 0;
  if (type == dtype::kUint8) {
    const Status s = D(net, op_env, layer);
    if (s != kNnOk) ReportLine(R.tag, 20, R.driver_failed);
    return s;
  }
  if (type == dtype::kFloat32 && R.float_line != nullptr) {
    ReportLine(R.tag, 25, R.float_line);
    return R.float_status;
  }
  ReportLine(R.tag, 30, R.type_line, static_cast<int>(type));
  return R.type_status;
}

// A class's Run slot: its driver behind the data-type dispatch.
template <const ConvertRow& R, class F>
constexpr auto ConvertForward = &ForwardTo<R, &Driver<R, F>>;

}  // namespace orvnn::image
