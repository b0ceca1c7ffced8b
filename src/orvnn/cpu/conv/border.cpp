#include "orvnn/cpu/conv/border.h"

#include <algorithm>
#include <cstring>

namespace orvnn {
namespace {

void Fill(float* row, int32_t n, float value) { std::fill(row, row + n, value); }

// Destination row: `left` border values, the source row, `right` border values.
void ExtendRow(const MakeBorderArgs_FL& a, const float* src, float* dst) {
  const bool replicate = a.iPadType == kBorderReplicate;
  const float first = replicate ? src[0] : a.fPadValue;
  const float last = replicate ? src[a.iWidth - 1] : a.fPadValue;
  Fill(dst, a.iPadLeft, first);
  std::memcpy(dst + a.iPadLeft, src, sizeof(float) * static_cast<size_t>(a.iWidth));
  Fill(dst + a.iPadLeft + a.iWidth, a.iPadRight, last);
}

}  // namespace

Status mf_OrvN_MakeBorder3D_Neon_FL(const MakeBorderArgs_FL* args) {
  if (args == nullptr || args->pfSrcData == nullptr || args->pfDstData == nullptr)
    return kNnDeviceRequestFailed;  // the engine's code for a missing buffer
  const MakeBorderArgs_FL& a = *args;
  if (static_cast<uint32_t>(a.iPadType) > kBorderReplicate) return kNnBadArgument;
  if (a.iPadTop < 0 || a.iPadLeft < 0 || a.iPadBottom < 0 || a.iPadRight < 0) return kNnBadArgument;
  if ((a.iPadTop | a.iPadLeft | a.iPadBottom | a.iPadRight) == 0 || a.iChnl < 1) return kNnOk;
  if (a.iHeight < 1 || a.iWidth < 1) return kNnOk;
  const size_t wd = static_cast<size_t>(a.iPadLeft) + a.iWidth + a.iPadRight;
  const bool replicate = a.iPadType == kBorderReplicate;
  for (int32_t c = 0; c < a.iChnl; ++c) {
    const float* src = a.pfSrcData + static_cast<size_t>(c) * a.iSrcPlaneStride;
    float* dst = a.pfDstData + static_cast<size_t>(c) * a.iDstPlaneStride;
    const float* last_row = src + static_cast<size_t>(a.iHeight - 1) * a.iWidth;
    for (int32_t r = 0; r < a.iPadTop; ++r, dst += wd)
      replicate ? ExtendRow(a, src, dst) : Fill(dst, static_cast<int32_t>(wd), a.fPadValue);
    for (int32_t r = 0; r < a.iHeight; ++r, dst += wd)
      ExtendRow(a, src + static_cast<size_t>(r) * a.iWidth, dst);
    for (int32_t r = 0; r < a.iPadBottom; ++r, dst += wd)
      replicate ? ExtendRow(a, last_row, dst) : Fill(dst, static_cast<int32_t>(wd), a.fPadValue);
  }
  return kNnOk;
}

}  // namespace orvnn
