// How the NV and planar YUV operators find the chroma of their inputs: one tensor with the
// chroma after the luma, or a Y tensor with chroma tensors of their own.
#pragma once

#include "orvnn/cpu/image/crop_driver.h"

namespace orvnn::image {

// The lines of the NV input checks.
struct NvLines {
  const char* shape;    // B, C, H, W pairs, the chroma's first
  const char* layouts;  // luma and chroma layout
  const char* count;
};

// NV: one tensor (its layout kind is the code) or Y (39) with interleaved chroma (42, 43).
inline bool IsNvCode(int32_t code) { return code == layout::kNv21 || code == layout::kNv12; }

inline Status PlanNv(const DriverInput& in, const NvLines& L, ChromaPlan* plan) {
  NetArena* net = in.net;
  const NetTensor& y = in.luma;
  const uint32_t count = layers::InputCount(net, in.layer);
  if (count == 2) {
    const NetTensor& c = *layers::Input(net, in.layer, 1);
    if (2 * Dim(c, kDimH) != Dim(y, kDimH) || Dim(c, kDimW) != Dim(y, kDimW) ||
        Dim(c, kDimC) != Dim(y, kDimC) || Dim(c, kDimB) != Dim(y, kDimB)) {
      OpReport(in.driver, 120, L.shape, Dim(c, kDimB), Dim(y, kDimB), Dim(c, kDimC), Dim(y, kDimC),
               Dim(c, kDimH), Dim(y, kDimH), Dim(c, kDimW), Dim(y, kDimW));
      return kNnBadArgument;
    }
    const uint32_t cl = c.layout;
    if (y.layout != layout::kLumaPlane ||
        (cl != layout::kChromaPairsVu && cl != layout::kChromaPairsUv)) {
      OpReport(in.driver, 126, L.layouts, static_cast<int>(y.layout), static_cast<int>(cl));
      return kNnBadArgument;
    }
    plan->layout = cl == layout::kChromaPairsVu ? layout::kNv12 : layout::kNv21;
    plan->base[0] = Bytes(c);
    plan->end[0] = Bytes(c) + TensorBytes(c);
    plan->item_step = size_t{c.dims[kDimC]} * c.dims[kDimH] * static_cast<size_t>(RowStride(y));
    return kNnOk;
  }
  if (count == 1) {
    plan->layout = static_cast<int32_t>(y.layout);
    plan->base[0] = Bytes(y) + PlaneSize(y);
    plan->end[0] = Bytes(y) + TensorBytes(y);
    plan->item_step = size_t{y.dims[kDimC]} * static_cast<size_t>(PlaneSize(y));
    return kNnOk;
  }
  OpReport(in.driver, 140, L.count, static_cast<int>(count));
  return kNnBadArgument;
}

// Planar: one tensor: the chroma planes follow the Y plane at the given fractions of it; three
// tensors: inputs 1 and 2 in the format's order (`v_first`).
inline Status PlanPlanar(const DriverInput& in, const char* count_line, ChromaPlan* plan,
                         bool is420, bool v_first) {
  NetArena* net = in.net;
  const NetTensor& y = in.luma;
  const uint32_t count = layers::InputCount(net, in.layer);
  const int32_t plane = PlaneSize(y);
  const int k_u = v_first ? 1 : 0;
  if (count == 1) {
    const uint8_t* first = Bytes(y) + plane;
    const uint8_t* second = first + (is420 ? plane >> 2 : plane >> 1);
    plan->base[k_u] = first;
    plan->base[1 - k_u] = second;
    plan->end[0] = plan->end[1] = Bytes(y) + TensorBytes(y);
    plan->item_step = size_t{y.dims[kDimC]} * static_cast<size_t>(plane);
    plan->chroma_row = RowStride(y) >> 1;
    return kNnOk;
  }
  if (count == 3) {
    const NetTensor& c1 = *layers::Input(net, in.layer, 1);
    for (int k = 0; k < 2; ++k) {
      const NetTensor& c = *layers::Input(net, in.layer, static_cast<uint32_t>(1 + k));
      const int slot = k == 0 ? k_u : 1 - k_u;
      plan->base[slot] = Bytes(c);
      plan->end[slot] = Bytes(c) + TensorBytes(c);
    }
    if (is420) {
      plan->chroma_row = RowStride(c1);
      plan->item_step = size_t{y.dims[kDimC]} * static_cast<size_t>(RowStride(c1)) * c1.dims[kDimH];
    } else {
      plan->item_step = size_t{y.dims[kDimC]} * static_cast<size_t>(plane >> 1);
    }
    return kNnOk;
  }
  ReportLine(in.driver, 150, count_line, static_cast<int>(count));
  return kNnBadArgument;
}

// Bytes a kernel may read from a chroma base over the whole frame.
inline size_t NvChromaSpan(const CropResizeKernelParam& p) {
  return static_cast<size_t>(((p.in_h - 1) >> 1) + 1) * static_cast<size_t>(p.in_row);
}
inline size_t Planar420ChromaSpan(const CropResizeKernelParam& p) {
  return static_cast<size_t>(((p.in_h - 1) >> 1) * p.chroma_row + ((p.in_w - 1) >> 1) + 1);
}
inline size_t Planar422ChromaSpan(const CropResizeKernelParam& p) {
  const int32_t r = p.in_h - 1;
  return static_cast<size_t>((r >> 1) * p.in_row + (r & 1) * (p.in_w >> 1) + ((p.in_w - 1) >> 1) +
                             1);
}

}  // namespace orvnn::image
