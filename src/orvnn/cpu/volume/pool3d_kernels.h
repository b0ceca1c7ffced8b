// The kernels of the 3-D pooling: each computes Q neighbouring outputs of one row for the four
// channels of one group from the staged windows, where element (slice d, row r, column x, lane)
// lies at ((d * kH + r) * rowW + x) * 4 + lane within the group's staging.
#pragma once

#include <cstdint>

namespace orvnn::volume {

// One call's arguments, on the caller's stack.
struct Pooling3DKernelArgs {
  void* out[4];  // column w0 of the output row in each lane's channel; null past the channels
  float multipliers[8];  // averaging multiplier of each output column of the block
  const void* staging;
  int32_t d_out;
  int32_t q;  // outputs per call: 4 float, 8 bytes
  int32_t row_w;
  int32_t kd, kh, kw;
  int32_t sd, sh, sw;
  int32_t group;
  int32_t group_elements;  // staged elements of one channel group
  int32_t slice_elements;  // staged elements of one depth slice
  int32_t columns;         // the outputs of the call that the output row holds, at most q
};

using Pooling3DKernel = void (*)(const Pooling3DKernelArgs&);

void mf_OrvN_Pooling3DAve_Neon_FL(const Pooling3DKernelArgs& a);
void mf_OrvN_Pooling3DMax_Neon_FL(const Pooling3DKernelArgs& a);
void mf_OrvN_Pooling3DMax3x3x3S1_Neon_FL(const Pooling3DKernelArgs& a);
void mf_OrvN_Pooling3DMax3x3x3S2_Neon_FL(const Pooling3DKernelArgs& a);
void mf_OrvN_Pooling3DAve_Neon_U8(const Pooling3DKernelArgs& a);
void mf_OrvN_Pooling3DMax_Neon_U8(const Pooling3DKernelArgs& a);

// The float kernel of a layer: its specialised 3x3x3 maximum, else the generic one of its
// method (1 average, anything else maximum).
Pooling3DKernel Pooling3DFloatKernel(int64_t kd, int64_t kh, int64_t kw, int64_t sw,
                                     uint32_t method);

}  // namespace orvnn::volume
