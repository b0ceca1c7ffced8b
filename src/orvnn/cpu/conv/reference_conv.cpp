/*
 * Computes a float convolution directly from its definition, plus a variant whose kernel covers
 * the whole input plane. The general routine first settles its scratch memory, from the caller or
 * the heap, then builds a bordered copy of the input if a side needs padding. From there on the
 * height, width and plane step describe whichever input is read, so the output size check and the
 * tap offsets must follow the padding. Output is written only after those checks pass.
 */
#include "orvnn/cpu/conv/reference_conv.h"

#include <cstddef>

#include "orvnn/cpu/conv/border.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

constexpr const char* kTag = "mf_OrvN_Conv_C_FL";
constexpr const char* kBorderTag = "mf_OrvN_MakeBorder3D_C_FL";
constexpr int32_t kPlaneAlign = 4;

// Rounds a plane up to a multiple of four elements: 5 x 5 gives 25, stored as 28. Only the step
// between channels grows; rows stay packed.
int32_t PlaneOf(int32_t h, int32_t w) {
  return (h * w + kPlaneAlign - 1) / kPlaneAlign * kPlaneAlign;
}

// Heap blocks the routine took itself, released on every way out.
struct OwnBlocks {
  // Stays null when the caller supplies the buffer, so the destructor never frees the caller's
  // memory.
  void* taps = nullptr;
  void* padded = nullptr;
  ~OwnBlocks() {
    FastFree_Align16Byte(taps);
    FastFree_Align16Byte(padded);
  }
};

bool AnyPad(const ReferenceConvArgs& a) {
  return a.pad_top > 0 || a.pad_left > 0 || a.pad_bottom > 0 || a.pad_right > 0;
}

}  // namespace

// With n = 7, k = 3, stride 2 and dilation 2 the kernel spans 5 values, leaving 2 to move over: 2
// / 2 + 1 = 2 positions.
int32_t ConvWindowCount(int32_t n, int32_t k, int32_t stride, int32_t dilation) {
  const int32_t span = n - ((k - 1) * dilation + 1);
  return (stride != 0 ? span / stride : 0) + 1;
}

Status mf_OrvN_FullConv_C_FL(const float* in, int32_t c, int32_t h, int32_t w, float* out,
                             int32_t kh, int32_t kw, const float* weights, const float* bias) {
  if (kh != h || kw != w) {
    OpReport("mf_OrvN_FullConv_C_FL", __LINE__,
             "input size or kernel error iKnlSize_h: %d,  iInpImgHgt: %d, iKnlSize_w: %d, "
             "iInpImgWth: %d \n",
             kh, h, kw, w);
    return kNnBadArgument;
  }
  // Channels here follow each other without the rounding of PlaneOf.
  const ptrdiff_t plane = ptrdiff_t{h} * w;
  for (int32_t ch = 0; ch < c; ++ch) {
    float acc = 0.0f;
    for (ptrdiff_t i = 0; i < plane; ++i) {
      const float product = in[ch * plane + i] * weights[ch * plane + i];
      acc = acc + product;
    }
    out[ch] = acc + bias[ch];
  }
  return kNnOk;
}

uint32_t ReferencePaddedBytes(int32_t in_c, int32_t padded_h, int32_t padded_w) {
  return static_cast<uint32_t>(in_c) * static_cast<uint32_t>(PlaneOf(padded_h, padded_w)) * 4u;
}

Status mf_OrvN_Conv_C_FL(const ReferenceConvArgs& a) {
  OwnBlocks own;
  int32_t* taps = a.taps;
  if (taps == nullptr) {
    own.taps = FastMalloc_Align16Byte(sizeof(int32_t) * static_cast<size_t>(a.kh * a.kw));
    if (own.taps == nullptr) {
      std::printf("%x \n", 1);
      return kNnNoMemory;
    }
    taps = static_cast<int32_t*>(own.taps);
  }
  const float* in = a.in;
  int32_t w = a.in_w, h = a.in_h, plane = a.in_plane;
  if (AnyPad(a)) {
    h = a.pad_top + a.in_h + a.pad_bottom;
    w = a.pad_left + a.in_w + a.pad_right;
    // Same rounding as in ReferencePaddedBytes, so a buffer sized by that function holds every
    // channel.
    plane = PlaneOf(h, w);
    float* padded = a.padded;
    if (padded == nullptr) {
      own.padded = FastMalloc_Align16Byte(ReferencePaddedBytes(a.in_c, h, w) + 16);
      if (own.padded == nullptr) {
        std::printf("%x \n", 1);
        return kNnNoMemory;
      }
      padded = static_cast<float*>(own.padded);
    }
    // The routine knows a constant border (0) and the nearest edge (1).
    if (static_cast<uint32_t>(a.pad_type) >= 2) {
      // The unsigned comparison brings negative types here too.
      OpReport(kBorderTag, __LINE__, "Error: the padding type (%d).\n", a.pad_type);
      OpReport(kTag, __LINE__, "Error: mf_OrvN_MakeBorder3D_C_FL.");
      return kNnBadArgument;
    }
    if (a.pad_top < 0 || a.pad_left < 0 || a.pad_bottom < 0 || a.pad_right < 0) {
      OpReport(kBorderTag, __LINE__, "Error: Padding(Top, Left, Bottom, Right): %d %d %d %d\n",
               a.pad_top, a.pad_left, a.pad_bottom, a.pad_right);
      OpReport(kTag, __LINE__, "Error: mf_OrvN_MakeBorder3D_C_FL.");
      return kNnBadArgument;
    }
    const MakeBorderArgs_FL border = {a.in,        a.in_c,    a.in_h,     a.in_w,       a.in_plane,
                                      a.pad_type,  a.pad_top, a.pad_left, a.pad_bottom, a.pad_right,
                                      a.pad_value, plane,     padded};
    const Status s = mf_OrvN_MakeBorder3D_Neon_FL(&border);
    if (s != kNnOk) {
      OpReport(kTag, __LINE__, "Error: mf_OrvN_MakeBorder3D_C_FL.");
      return kNnBadArgument;
    }
    in = padded;
  }
  if (a.out_h != ConvWindowCount(h, a.kh, a.sh, a.dh) ||
      a.out_w != ConvWindowCount(w, a.kw, a.sw, a.dw)) {
    std::printf("%x \n", 2);
    return kNnBadArgument;
  }
  // Offsets use the row width of the input actually read. With w = 7, dh = 2 and dw = 1, tap (1,
  // 2) lies at 1 * 2 * 7 + 2 = 16.
  for (int32_t r = 0; r < a.kh; ++r)
    for (int32_t q = 0; q < a.kw; ++q) taps[r * a.kw + q] = r * a.dh * w + q * a.dw;
  const int32_t n_taps = a.kh * a.kw;
  for (int32_t o = 0; o < a.out_c; ++o)
    for (int32_t y = 0; y < a.out_h; ++y)
      for (int32_t x = 0; x < a.out_w; ++x) {
        // Summation starts from the bias, then runs through input channels and row-major taps.
        // Float addition depends on order, so reordering these loops can change the result.
        float acc = a.bias_flag == 1 && a.bias != nullptr ? a.bias[o] : 0.0f;
        for (int32_t i = 0; i < a.in_c; ++i) {
          const float* base = in + static_cast<size_t>(i) * plane + y * a.sh * w + x * a.sw;
          const float* wt = a.weights + (static_cast<size_t>(o) * a.in_c + i) * n_taps;
          for (int32_t t = 0; t < n_taps; ++t) {
            // Kept apart from the addition because the defined result rounds each product; a fused
            // multiply-add could differ in the last bits.
            const float product = base[taps[t]] * wt[t];
            acc = acc + product;
          }
        }
        a.out[static_cast<size_t>(o) * a.out_plane + y * a.out_w + x] = acc;
      }
  return kNnOk;
}

}  // namespace orvnn
