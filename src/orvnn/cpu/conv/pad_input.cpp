// The padded input copy of the cached-convolution kernels: the layer's borders made explicit
// in the scratch, so that a kernel convolves a layer without padding.
#include <algorithm>
#include <cstring>

#include "orvnn/cpu/conv/border.h"
#include "orvnn/cpu/conv/conv_args.h"

namespace orvnn {
namespace {

// Both functions copy a padded layer into pScratch, then rewrite the argument struct to describe
// the copy, so the calling kernel must read its input pointer and sizes after the call. The float
// version packs rows and aligns only the plane, while the 8-bit version aligns every row.
constexpr int32_t kFloatPlaneAlign = 4;
constexpr int32_t kU8RowAlign = 8;

// Expects a non-negative x and a positive a; RoundUp(13, 8) is 20 / 8 * 8 = 16.
int32_t RoundUp(int32_t x, int32_t a) { return (x + a - 1) / a * a; }

}  // namespace

void mf_OrvN_ConvCache_PadInput_FL(ConvCacheArgs_FL* a) {
  // With no pads the struct stays as it is and the kernel reads the caller's input in place.
  if ((a->i32PadLeft | a->i32PadTop | a->i32PadRight | a->i32PadBottom) == 0) return;
  const int32_t h = a->i32InH + a->i32PadTop + a->i32PadBottom;
  const int32_t w = a->i32InW + a->i32PadLeft + a->i32PadRight;
  // Rows lie w floats apart, so only the plane's end is padded: 5 x 5 gives 25, rounded to 28.
  const int32_t plane = RoundUp(h * w, kFloatPlaneAlign);
  auto* scratch = static_cast<float*>(a->pScratch);
  const MakeBorderArgs_FL border = {
      .pfSrcData = a->pfIn,
      .iChnl = a->i32InC,
      .iHeight = a->i32InH,
      .iWidth = a->i32InW,
      .iSrcPlaneStride = a->i32InPlane,
      .iPadType = kBorderConstant,
      .iPadTop = a->i32PadTop,
      .iPadLeft = a->i32PadLeft,
      .iPadBottom = a->i32PadBottom,
      .iPadRight = a->i32PadRight,
      .fPadValue = 0.0f,
      .iDstPlaneStride = plane,
      .pfDstData = scratch,
  };
  // The operator has checked the pads; the copy cannot fail.
  (void)mf_OrvN_MakeBorder3D_Neon_FL(&border);
  a->pfIn = scratch;
  a->i32InH = h;
  a->i32InW = w;
  a->i32InPlane = plane;
  // Cleared pads make a second call return at once instead of padding the copy again.
  a->i32PadLeft = a->i32PadTop = a->i32PadRight = a->i32PadBottom = 0;
}

void mf_OrvN_ConvCache_PadInput_U8(ConvCacheArgs_U8* a) {
  if ((a->i32PadLeft | a->i32PadTop | a->i32PadRight | a->i32PadBottom) == 0) return;
  const int32_t h = a->i32InH + a->i32PadTop + a->i32PadBottom;
  const int32_t w = a->i32InW + a->i32PadLeft + a->i32PadRight;
  const int32_t pitch = RoundUp(w, kU8RowAlign);
  auto* scratch = static_cast<uint8_t*>(a->pScratch);
  const uint8_t fill = a->u8PadValue;
  for (int32_t c = 0; c < a->i32InC; ++c) {
    const uint8_t* src = a->pu8In + static_cast<size_t>(c) * a->i32InPlane;
    // Restarting from c keeps each plane at c * h * pitch, the stride stored in i32InPlane below.
    uint8_t* dst = scratch + static_cast<size_t>(c) * h * pitch;
    for (int32_t r = 0; r < a->i32PadTop; ++r, dst += pitch) std::memset(dst, fill, pitch);
    // Source and copy advance by their own pitches, which may differ.
    for (int32_t r = 0; r < a->i32InH; ++r, dst += pitch, src += a->i32InPitch) {
      std::memset(dst, fill, a->i32PadLeft);
      std::memcpy(dst + a->i32PadLeft, src, a->i32InW);
      std::memset(dst + a->i32PadLeft + a->i32InW, fill, a->i32PadRight);
    }
    for (int32_t r = 0; r < a->i32PadBottom; ++r, dst += pitch) std::memset(dst, fill, w);
  }
  // Updated only after the loop, which still needs the source's height, pitch and plane stride.
  a->pu8In = scratch;
  a->i32InH = h;
  a->i32InW = w;
  a->i32InPitch = pitch;
  a->i32InPlane = h * pitch;
  a->i32PadLeft = a->i32PadTop = a->i32PadRight = a->i32PadBottom = 0;
}

}  // namespace orvnn
