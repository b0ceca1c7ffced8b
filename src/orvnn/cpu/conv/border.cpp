/*
 * Extends stacks of float or 8-bit planes by a constant or replicated border. The three entry
 * points translate their records into one Border, and MakeBorder fills each destination plane from
 * top to bottom, using ExtendRow for rows that carry source values. The deconvolution form first
 * derives the bottom and right pads from the two sizes, then goes through the 8-bit form.
 */
#include "orvnn/cpu/conv/border.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace orvnn {
namespace {

// What the two forms share: the element type, the pads and the pitches in elements.
template <class T>
struct Border {
  // The entry points fill this struct by position, so the order of the fields must match their
  // initialisers.
  const T* src;
  int32_t channels, height, width, src_pitch, src_plane;
  int32_t type, top, left, bottom, right;
  T value;
  int32_t dst_pitch, dst_plane;
  T* dst;
};

// Destination row: `left` border values, the source row, `right` border values.
template <class T>
void ExtendRow(const Border<T>& a, const T* src, T* dst) {
  // Row {1, 2, 3} with left 2 and right 1 becomes 1 1 1 2 3 3 when replicated and 0 0 1 2 3 0 with
  // constant 0. Replication reads src[width - 1], so the width must be at least 1, which
  // MakeBorder ensures.
  const bool replicate = a.type == kBorderReplicate;
  const T first = replicate ? src[0] : a.value;
  const T last = replicate ? src[a.width - 1] : a.value;
  std::fill(dst, dst + a.left, first);
  std::memcpy(dst + a.left, src, sizeof(T) * static_cast<size_t>(a.width));
  std::fill(dst + a.left + a.width, dst + a.left + a.width + a.right, last);
}

template <class T>
Status MakeBorder(const Border<T>& a) {
  if (a.src == nullptr || a.dst == nullptr) return kNnDeviceRequestFailed;  // a missing buffer
  // As an unsigned number a negative type is huge, so one comparison rejects both ends of the
  // range.
  if (static_cast<uint32_t>(a.type) > kBorderReplicate) return kNnBadArgument;
  if (a.top < 0 || a.left < 0 || a.bottom < 0 || a.right < 0) return kNnBadArgument;
  // With negative pads already refused, the OR is 0 only if all four are 0. The destination then
  // receives no copy of the source.
  if ((a.top | a.left | a.bottom | a.right) == 0 || a.channels < 1) return kNnOk;
  if (a.height < 1 || a.width < 1) return kNnOk;
  const size_t wd = static_cast<size_t>(a.left) + a.width + a.right;
  const bool replicate = a.type == kBorderReplicate;
  for (int32_t c = 0; c < a.channels; ++c) {
    const T* src = a.src + static_cast<size_t>(c) * a.src_plane;
    T* dst = a.dst + static_cast<size_t>(c) * a.dst_plane;
    const T* last_row = src + static_cast<size_t>(a.height - 1) * a.src_pitch;
    // dst keeps advancing through all three loops, top + height + bottom rows in total. Replicated
    // rows above and below repeat the first and last source row with their own side borders, so
    // the corners take the nearest corner value.
    for (int32_t r = 0; r < a.top; ++r, dst += a.dst_pitch)
      replicate ? ExtendRow(a, src, dst) : std::fill(dst, dst + wd, a.value);
    for (int32_t r = 0; r < a.height; ++r, dst += a.dst_pitch)
      ExtendRow(a, src + static_cast<size_t>(r) * a.src_pitch, dst);
    for (int32_t r = 0; r < a.bottom; ++r, dst += a.dst_pitch)
      replicate ? ExtendRow(a, last_row, dst) : std::fill(dst, dst + wd, a.value);
  }
  return kNnOk;
}

}  // namespace

Status mf_OrvN_MakeBorder3D_Neon_FL(const MakeBorderArgs_FL* args) {
  if (args == nullptr) return kNnDeviceRequestFailed;
  const MakeBorderArgs_FL& a = *args;
  // Destination rows are packed: their pitch is the padded width.
  const int32_t wd = a.iPadLeft + a.iWidth + a.iPadRight;
  return MakeBorder<float>({a.pfSrcData, a.iChnl, a.iHeight, a.iWidth, a.iWidth, a.iSrcPlaneStride,
                            a.iPadType, a.iPadTop, a.iPadLeft, a.iPadBottom, a.iPadRight,
                            a.fPadValue, wd, a.iDstPlaneStride, a.pfDstData});
}

Status mf_OrvN_MakeBorder3D_Neon_U8(const BorderRowsArgs_U8* args) {
  if (args == nullptr) return kNnDeviceRequestFailed;
  const BorderRowsArgs_U8& a = *args;
  return MakeBorder<uint8_t>({a.pu8SrcData, a.iChnl, a.iHeight, a.iWidth, a.iSrcPitch,
                              a.iSrcPlaneStride, a.iPadType, a.iPadTop, a.iPadLeft, a.iPadBottom,
                              a.iPadRight, a.u8PadValue, a.iDstPitch, a.iDstPlaneStride,
                              a.pu8DstData});
}

Status mf_OrvN_MakeBorder3D_neon_qua(const MakeBorderArgs_U8* args) {
  const MakeBorderArgs_U8& a = *args;
  if (a.iDstChnl != a.iSrcChnl) {
    std::puts("Error: The number of channel of input is not equal to the output's.");
    return -1;
  }
  if (a.iDstHeight == a.iSrcHeight && a.iDstWidth == a.iSrcWidth) return kNnOk;
  // Must precede the call below, which would refuse an unknown type and turn this quiet success
  // into -1.
  if (a.iSrcChnl < 1 || static_cast<uint32_t>(a.iPadType) > kBorderReplicate) return kNnOk;
  // Source height 4, destination height 7 and top pad 1 leave a bottom pad of 2.
  const int32_t bottom = a.iDstHeight - a.iSrcHeight - a.iPadTop;
  const int32_t right = a.iDstWidth - a.iSrcWidth - a.iPadLeft;
  if (a.iPadTop < 0 || a.iPadLeft < 0 || bottom < 0 || right < 0) return -1;
  const BorderRowsArgs_U8 p = {a.pu8SrcData, a.iSrcChnl,
                               a.iSrcHeight, a.iSrcWidth,
                               a.iSrcPitch,  a.iSrcPitch * a.iSrcHeight,
                               a.iPadType,   a.iPadTop,
                               a.iPadLeft,   bottom,
                               right,        a.u8PadValue,
                               a.iDstPitch,  a.iDstPitch * a.iDstHeight,
                               a.pu8DstData};
  // Callers of this form see only 0 or -1, so the shared routine's other status codes are folded
  // into -1.
  return mf_OrvN_MakeBorder3D_Neon_U8(&p) == kNnOk ? kNnOk : -1;
}

}  // namespace orvnn
