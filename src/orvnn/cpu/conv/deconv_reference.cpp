/*
 * Multiplies each input value by its kernel plane, adds the products into per-channel sums that
 * start at the bias, and copies the kept window out when a layer has pads. The geometry from
 * FullOf is shared: the sizing functions, the two deconvolutions and the builders of the crop
 * arguments derive it from the same layer arguments, so rows, columns and alignment have to agree
 * across them. With pads the result is built in caller scratch and cropped. Without pads the float
 * sums form in the output itself, while the 8-bit ones still need accumulators and are requantised
 * straight into the output.
 */
#include "orvnn/cpu/conv/deconv_reference.h"

#include <algorithm>
#include <cstring>

#include "orvnn/cpu/conv/heap_block.h"
#include "orvnn/cpu/conv/requantise.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

constexpr const char* kFloatTag = "mf_OrvN_DeConv_C_FL";
constexpr const char* kQuantTag = "mf_OrvN_DeConv_C_Qua";
// Both alignments enter the buffer sizes as well as the strides used while summing, so the sizing
// functions and the routines must keep using the same constant.
constexpr int32_t kFloatPlaneAlign = 4;
constexpr int32_t kQuantPitchAlign = 8;

// Expects a non-negative v and a positive step: 10 rounded to 8 is (10 + 7) / 8 * 8 = 16, and 16
// stays 16.
int32_t RoundUp(int32_t v, int32_t to) { return (v + to - 1) / to * to; }

// One side of a border removal: planes of rows at a pitch.
template <class T>
struct Planes {
  T* data;
  // pitch and plane count elements of T, not bytes, because they are added to a typed pointer.
  int32_t c, h, w, pitch, plane;
};

// Which lines a failed border removal logs: the block routines' or the reference routines'.
struct CutLines {
  const char* tag;
  bool block;
};

// Works for both argument structs, since it reads only the pad and adjustment fields they share.
// It runs before any copying, so a refused crop leaves the destination untouched.
template <class A>
Status CheckCut(const A& a, int32_t src_c, int32_t src_h, int32_t src_w, int32_t dst_c,
                int32_t dst_h, int32_t dst_w, const CutLines& lines) {
  if (dst_c != src_c) {
    if (lines.block)
      OpReport(lines.tag, __LINE__, "[ERROR] Channel num not match %d %d\n", dst_c, src_c);
    else
      OpReport(lines.tag, __LINE__, "[ERROR] InpChnl:%d iOutChnl:%d\n", src_c, dst_c);
    return kNnBadArgument;
  }
  // With 9 source rows, pads of 1 and 1 and a bottom adjustment of 1, the destination must have 9
  // - 1 - 1 + 1 = 8 rows. The window then ends at 1 + 8 = 9, just inside the source; an adjustment
  // of 2 would end at 10 and be refused.
  const int32_t want_h = src_h - a.iPadTop - a.iPadBottom + a.u8AdjTop + a.u8AdjBottom;
  const int32_t want_w = src_w - a.iPadLeft - a.iPadRight + a.u8AdjLeft + a.u8AdjRight;
  // The adjustments only lengthen the window: it must still end inside the source.
  const bool inside = a.iPadTop >= 0 && a.iPadLeft >= 0 && a.iPadTop + dst_h <= src_h &&
                      a.iPadLeft + dst_w <= src_w;
  if (dst_h == want_h && dst_w == want_w && inside) return kNnOk;
  // The two families of routines print the left and right adjustments in opposite order; this
  // affects the log line only.
  const int32_t first_col_adj = lines.block ? a.u8AdjLeft : a.u8AdjRight;
  const int32_t second_col_adj = lines.block ? a.u8AdjRight : a.u8AdjLeft;
  OpReport(lines.tag, __LINE__, "[ERROR] Pad error %d %d %d %d %d %d, %d %d %d %d %d %d\n", dst_h,
           src_h, a.iPadTop, a.iPadBottom, int32_t{a.u8AdjTop}, int32_t{a.u8AdjBottom}, dst_w,
           src_w, a.iPadLeft, a.iPadRight, first_col_adj, second_col_adj);
  return kNnBadArgument;
}

// Copies row by row because the two sides may differ in pitch and plane stride. Bytes between the
// width and the destination pitch are not written. The window must already have passed CheckCut,
// as nothing is bounded here, and the two sides must not overlap.
template <class T>
void CopyWindow(const Planes<const T>& src, const Planes<T>& dst, int32_t top, int32_t left) {
  for (int32_t c = 0; c < dst.c; ++c)
    for (int32_t r = 0; r < dst.h; ++r)
      std::memcpy(dst.data + size_t(c) * dst.plane + size_t(r) * dst.pitch,
                  src.data + size_t(c) * src.plane + size_t(r + top) * src.pitch + left,
                  sizeof(T) * size_t(dst.w));
}

// The checks, then the copy, of either block; `src` and `dst` are its two sides.
template <class T, class A>
Status Cut(const A& a, const Planes<const T>& src, const Planes<T>& dst, const CutLines& lines) {
  const Status s = CheckCut(a, src.c, src.h, src.w, dst.c, dst.h, dst.w, lines);
  if (s == kNnOk) CopyWindow(src, dst, a.iPadTop, a.iPadLeft);
  return s;
}

// The float struct has no pitch field, so the width is passed twice, as width and as row pitch.
Status CutFloat(const CutBorderArgs_FL& a, const CutLines& lines) {
  return Cut<float>(
      a, {a.pfSrcData, a.iSrcChnl, a.iSrcHeight, a.iSrcWidth, a.iSrcWidth, a.iSrcPlaneStride},
      {a.pfDstData, a.iDstChnl, a.iDstHeight, a.iDstWidth, a.iDstWidth, a.iDstPlaneStride}, lines);
}

Status CutQuant(const CutBorderArgs_U8& a, const CutLines& lines) {
  return Cut<uint8_t>(
      a, {a.pu8SrcData, a.iSrcChnl, a.iSrcHeight, a.iSrcWidth, a.iSrcPitch, a.iSrcPlaneStride},
      {a.pu8DstData, a.iDstChnl, a.iDstHeight, a.iDstWidth, a.iDstPitch, a.iDstPlaneStride}, lines);
}

// Four input rows at stride 2 under a 3-row kernel with dilation 1 give full_h = 3 * 2 + 2 * 1 + 1
// = 9. With a top pad of 1 and 9 output rows the window ends at row 10, so rows becomes 10 and the
// extra row receives no products.
template <class A>
DeConvFull FullOf(const A& a) {
  DeConvFull s;
  s.pads = a.pad_top > 0 || a.pad_left > 0 || a.pad_bottom > 0 || a.pad_right > 0;
  s.full_h = (a.in_h - 1) * a.sh + (a.kh - 1) * a.dh + 1;
  s.full_w = (a.in_w - 1) * a.sw + (a.kw - 1) * a.dw + 1;
  s.rows = std::max(s.full_h, a.pad_top + a.out_h);
  s.cols = std::max(s.full_w, a.pad_left + a.out_w);
  return s;
}

template <class A>
bool GroupsDivide(const A& a, const char* tag) {
  if (a.groups >= 1 && a.in_c % a.groups == 0 && a.out_c % a.groups == 0) return true;
  // The clamp keeps the remainders in the log line from dividing by zero when the group count is 0
  // or negative.
  const int32_t g = std::max(a.groups, 1);
  OpReport(tag, __LINE__, "InCh/group: %d, OutCh/group: %d\n", a.in_c % g, a.out_c % g);
  return false;
}

// Turns each kernel position into an offset from the place where an input value lands. A 2 x 2
// kernel with dilation 2 at pitch 10 gives 0, 2, 20, 22. The offsets depend on the pitch, so the
// table holds only for a buffer with that same pitch.
template <class A>
void FillTaps(const A& a, int32_t pitch, int32_t* taps) {
  for (int32_t r = 0; r < a.kh; ++r)
    for (int32_t c = 0; c < a.kw; ++c) taps[r * a.kw + c] = r * a.dh * pitch + c * a.dw;
}

// The border removal of a widened full result: the rows and columns past the full result count
// as more bottom and right pad, so the window is the layer's.
template <class Cut, class A>
void WidenedCut(const A& a, const DeConvFull& s, Cut* cut) {
  cut->iSrcChnl = a.out_c;
  cut->iSrcHeight = s.rows;
  cut->iSrcWidth = s.cols;
  cut->iDstChnl = a.out_c;
  cut->iDstHeight = a.out_h;
  cut->iDstWidth = a.out_w;
  cut->iPadTop = a.pad_top;
  cut->iPadLeft = a.pad_left;
  // Continuing a full result of 9 rows widened to 10, with pads of 1 and 1 and a bottom adjustment
  // of 2: the bottom pad becomes 1 + 10 - 9 = 2, and CheckCut finds 10 - 1 - 2 + 2 = 9 rows, the
  // layer's output height. Without this correction the widened source would fail the size check.
  cut->iPadBottom = a.pad_bottom + s.rows - s.full_h;
  cut->iPadRight = a.pad_right + s.cols - s.full_w;
  cut->u8AdjTop = a.adj_top;
  cut->u8AdjRight = a.adj_right;
  cut->u8AdjBottom = a.adj_bottom;
  cut->u8AdjLeft = a.adj_left;
}

}  // namespace

Status mf_OrvN_CutBorder3D_Neon_FL(const CutBorderArgs_FL* a) {
  return CutFloat(*a, {"mf_OrvN_CutBorder3D_Neon_FL", true});
}

Status mf_OrvN_CutBorder3D_Neon_Quant(const CutBorderArgs_U8* a) {
  return CutQuant(*a, {"mf_OrvN_CutBorder3D_Neon_Quant", true});
}

Status mf_OrvN_CutBorder3D_C_FL(const CutBorderArgs_FL& a) {
  return CutFloat(a, {"mf_OrvN_CutBorder3D_C_FL", false});
}

Status mf_OrvN_CutBorder3D_C_Qua(const CutBorderArgs_U8& a) {
  return CutQuant(a, {"mf_OrvN_CutBorder3D_C_Qua", false});
}

// The context argument is not read. A failure logs twice, once in the inner call with the reason
// and once here.
Status mf_OrvN_Neon_CutBorder_Run_FL(void*, const CutBorderArgs_FL* a) {
  const Status s = mf_OrvN_CutBorder3D_Neon_FL(a);
  if (s != kNnOk)
    OpReport("mf_OrvN_Neon_CutBorder_Run_FL", __LINE__, "[ERROR] mf_OrvN_CutBorder3D_Neon_FL");
  return s;
}

Status mf_OrvN_Neon_CutBorder_Run_U8(void*, const CutBorderArgs_U8* a) {
  const Status s = mf_OrvN_CutBorder3D_Neon_Quant(a);
  if (s != kNnOk)
    OpReport("mf_OrvN_Neon_CutBorder_Run_U8", __LINE__, "[ERROR] mf_OrvN_CutBorder3D_Neon_Quant");
  return s;
}

DeConvFull DeConvFullOf(const ReferenceDeConvArgs_FL& a) { return FullOf(a); }
DeConvFull DeConvFullOf(const ReferenceDeConvArgs_U8& a) { return FullOf(a); }

// The pitch must be the one the full result was written with. The plane stride is derived from it
// and the widened row count, which matches the layout mf_OrvN_DeConv_C_Qua uses.
CutBorderArgs_U8 DeConvCut_U8(const ReferenceDeConvArgs_U8& a, const uint8_t* full, int32_t pitch) {
  const DeConvFull s = FullOf(a);
  CutBorderArgs_U8 cut{};
  WidenedCut(a, s, &cut);
  cut.pu8SrcData = full;
  cut.iSrcPitch = pitch;
  cut.iSrcPlaneStride = pitch * s.rows;
  cut.pu8DstData = a.out;
  cut.iDstPitch = a.out_pitch;
  cut.iDstPlaneStride = a.out_plane;
  return cut;
}

// No pitch is taken: the source rows must be packed at the widened column count, because the float
// crop uses the source width as its pitch.
CutBorderArgs_FL DeConvCut_FL(const ReferenceDeConvArgs_FL& a, const float* full, int32_t plane) {
  CutBorderArgs_FL cut{};
  WidenedCut(a, FullOf(a), &cut);
  cut.pfSrcData = full;
  cut.iSrcPlaneStride = plane;
  cut.pfDstData = a.out;
  cut.iDstPlaneStride = a.out_plane;
  return cut;
}

uint64_t DeConvFullBytes_FL(const ReferenceDeConvArgs_FL& a) {
  const DeConvFull s = FullOf(a);
  if (!s.pads) return 0;
  // Covers every output channel of all groups, since the float routine keeps all planes until the
  // crop at the end.
  return sizeof(float) * uint64_t(a.out_c) * s.Plane(kFloatPlaneAlign);
}

uint64_t DeConvAccBytes_U8(const ReferenceDeConvArgs_U8& a) {
  const DeConvFull s = FullOf(a);
  // A group count below 1 counts as no channels, which avoids the division here; the routine
  // itself refuses such a layer.
  const uint64_t out_cg = a.groups >= 1 ? uint64_t(a.out_c / a.groups) : 0;
  // The operator's request: five bytes a full-result position and output channel (four of
  // accumulator, one of requantised result), at least what the layout below needs.
  const uint64_t pitch = RoundUp(s.full_w, kQuantPitchAlign);
  const uint64_t planned = 5 * uint64_t(s.full_h) * a.out_c * pitch;
  const uint64_t wide = uint64_t(s.rows) * RoundUp(s.cols, kQuantPitchAlign);
  // Accumulators are kept for one group only, but requantised bytes for all output channels. With
  // 8 output channels in 2 groups that is 4 * 4 + 8 = 24 bytes a position, under the planned 40.
  // With one group both come to 40, so widened rows or columns make this the larger figure.
  // Without pads the accumulators follow the output's plane stride instead.
  const uint64_t need = s.pads ? (4 * out_cg + a.out_c) * wide : 4 * out_cg * uint64_t(a.out_plane);
  return std::max(planned, need);
}

Status mf_OrvN_DeConv_C_FL(const ReferenceDeConvArgs_FL& a) {
  if (!GroupsDivide(a, kFloatTag)) return kNnBadArgument;
  HeapBlock own_taps;
  int32_t* taps = a.taps;
  if (taps == nullptr) {
    own_taps.at = FastMalloc_Align16Byte(sizeof(int32_t) * size_t(a.kh) * a.kw);
    if (own_taps.at == nullptr) {
      OpReport(kFloatTag, __LINE__, "space_ofs: %p\n", own_taps.at);
      return kNnNoMemory;
    }
    taps = static_cast<int32_t*>(own_taps.at);
  }
  const DeConvFull s = FullOf(a);
  // Checked before any write, and reported with its own status of -1, apart from the missing tap
  // table.
  if (s.pads && a.full == nullptr) {
    OpReport(kFloatTag, __LINE__, "[ERROR] pfOutData_bordered is null.");
    return -1;
  }
  // Without pads the sums are built in place at the output's own pitch, so the output must measure
  // at least full_h by full_w; output adjustments can only add to that.
  float* acc = s.pads ? a.full : a.out;
  const int32_t pitch = s.pads ? s.cols : a.out_w;
  const int32_t plane = s.pads ? s.Plane(kFloatPlaneAlign) : a.out_plane;
  FillTaps(a, pitch, taps);
  const int32_t in_cg = a.in_c / a.groups, out_cg = a.out_c / a.groups, n_taps = a.kh * a.kw;
  for (int32_t g = 0; g < a.groups; ++g)
    for (int32_t o = 0; o < out_cg; ++o) {
      const int32_t q = g * out_cg + o;
      float* to = acc + size_t(q) * plane;
      // Fills the whole plane, alignment tail included, before any input is added, so positions
      // that no kernel tap reaches keep the bias.
      std::fill(to, to + plane, a.bias_flag != 0 && a.bias != nullptr ? a.bias[q] : 0.0f);
      // The loop order fixes the order in which float products are added. Swapping loops can
      // change the rounding and so the last bits of the results.
      for (int32_t y = 0; y < a.in_h; ++y)
        for (int32_t x = 0; x < a.in_w; ++x)
          for (int32_t i = 0; i < in_cg; ++i) {
            const float v = a.in[size_t(g * in_cg + i) * a.in_plane + size_t(y) * a.in_w + x];
            // q counts output channels across all groups, so the group's offset is already in it.
            // With 2 inputs a group, q = 3, i = 1 and 9 taps, the plane starts at (3 * 2 + 1) * 9
            // = 63.
            const float* w = a.weights + (size_t(q) * in_cg + i) * n_taps;
            float* at = to + size_t(y) * a.sh * pitch + size_t(x) * a.sw;
            for (int32_t t = 0; t < n_taps; ++t) {
              const float product = v * w[t];
              at[taps[t]] = product + at[taps[t]];
            }
          }
    }
  if (!s.pads) return kNnOk;
  const CutBorderArgs_FL cut = DeConvCut_FL(a, a.full, plane);
  const Status cs = mf_OrvN_CutBorder3D_C_FL(cut);
  if (cs != kNnOk) OpReport(kFloatTag, __LINE__, "Error: mf_OrvN_CutBorder3D_C_FL in DeConv_C_FL.");
  return cs;
}

Status mf_OrvN_DeConv_C_Qua(const ReferenceDeConvArgs_U8& a) {
  if (!GroupsDivide(a, kQuantTag)) return kNnBadArgument;
  // Unlike the float routine, this one has no heap fallback: the caller must supply both the tap
  // table and the accumulators, even without pads.
  if (a.taps == nullptr) {
    OpReport(kQuantTag, __LINE__, "space_ofs: %p\n", static_cast<void*>(a.taps));
    return kNnNoMemory;
  }
  if (a.acc == nullptr) {
    OpReport(kQuantTag, __LINE__, "[ERROR] Failed to Malloc.");
    return kNnNoMemory;
  }
  const DeConvFull s = FullOf(a);
  // Rows are padded to a multiple of 8 in both the accumulators and the requantised result, so one
  // pitch and one tap table serve both. Ten columns give a pitch of 16.
  const int32_t pitch = s.pads ? RoundUp(s.cols, kQuantPitchAlign) : a.out_pitch;
  const int32_t plane = s.pads ? pitch * s.rows : a.out_plane;
  FillTaps(a, pitch, a.taps);
  const int32_t in_cg = a.in_c / a.groups, out_cg = a.out_c / a.groups, n_taps = a.kh * a.kw;
  // With pads the requantised full result follows the accumulator planes.
  uint8_t* full = reinterpret_cast<uint8_t*>(a.acc + size_t(out_cg) * plane);
  uint8_t* dst = s.pads ? full : a.out;
  const int32_t dst_rows = s.pads ? s.rows : a.out_h, dst_cols = s.pads ? s.cols : a.out_w;
  const Requantise rq = {a.multiplier, a.shift, a.out_zero};
  for (int32_t g = 0; g < a.groups; ++g)
    for (int32_t o = 0; o < out_cg; ++o) {
      const int32_t q = g * out_cg + o;
      // Indexed by the channel within the group, so the next group reuses the same planes. Each
      // channel must therefore be requantised before the loop moves on, while its result goes to
      // the plane of q.
      int32_t* acc = a.acc + size_t(o) * plane;
      std::fill(acc, acc + plane, a.bias_flag == 1 && a.bias != nullptr ? a.bias[q] : 0);
      for (int32_t y = 0; y < a.in_h; ++y)
        for (int32_t x = 0; x < a.in_w; ++x)
          for (int32_t i = 0; i < in_cg; ++i) {
            // The subtraction is done in int, so v lies in -255 to 255.
            const int32_t v =
                a.in[size_t(g * in_cg + i) * a.in_plane + size_t(y) * a.in_pitch + x] - a.in_zero;
            const uint8_t* w = a.weights + (size_t(q) * in_cg + i) * n_taps;
            int32_t* at = acc + size_t(y) * a.sh * pitch + size_t(x) * a.sw;
            for (int32_t t = 0; t < n_taps; ++t) {  // 32-bit sums that wrap
              // One product is at most 255 * 255 = 65025 in size and fits easily; only the running
              // sum can overflow. Adding as unsigned makes it wrap, where signed overflow would be
              // undefined.
              const uint32_t product = static_cast<uint32_t>((w[t] - a.weight_zero) * v);
              at[a.taps[t]] = static_cast<int32_t>(static_cast<uint32_t>(at[a.taps[t]]) + product);
            }
          }
      // With pads this covers the whole widened result, including positions the crop drops. The
      // padding between the last column and the pitch is left unwritten.
      for (int32_t r = 0; r < dst_rows; ++r)
        for (int32_t c = 0; c < dst_cols; ++c)
          dst[size_t(q) * plane + size_t(r) * pitch + c] = rq(acc[size_t(r) * pitch + c]);
    }
  if (!s.pads) return kNnOk;
  const CutBorderArgs_U8 cut = DeConvCut_U8(a, full, pitch);
  const Status cs = mf_OrvN_CutBorder3D_C_Qua(cut);
  if (cs != kNnOk)
    OpReport(kQuantTag, __LINE__, "Error: mf_OrvN_CutBorder3D_C_Qua in DeConv_C_Qua.");
  return cs;
}

// With one group, a = 2 and b = 3, the plane for i = 1, j = 0 moves from source plane 0 * 2 + 1 =
// 1 to destination plane 1 * 3 + 0 = 3. Taps within a plane keep their order, and gaps between
// source planes are dropped. The buffers must not overlap, so this cannot run in place.
template <class T>
void TransposeDynamicWeights(const T* src, uint32_t src_plane, T* dst, int32_t groups, int32_t a,
                             int32_t b, int32_t taps) {
  for (int32_t g = 0; g < groups; ++g)
    for (int32_t i = 0; i < a; ++i)
      for (int32_t j = 0; j < b; ++j)
        std::memcpy(dst + ((size_t(g) * a + i) * b + j) * taps,
                    src + ((size_t(g) * b + j) * a + i) * src_plane, sizeof(T) * size_t(taps));
}

// The template's body is in this source file, so other source files can link to the float form
// only through this instantiation.
template void TransposeDynamicWeights(const float*, uint32_t, float*, int32_t, int32_t, int32_t,
                                      int32_t);

Status mf_OrvN_Transpose_for_Dynamic_Weight_C_FL(const float* src, float* dst, int32_t groups,
                                                 int32_t a, int32_t b, int32_t th, int32_t tw) {
  // Passing th * tw as the source stride means the source planes must be dense; weights with
  // padded planes need the template called with their own stride.
  TransposeDynamicWeights(src, uint32_t(th * tw), dst, groups, a, b, th * tw);
  return kNnOk;
}

void mf_OrvN_Transpose_for_Dynamic_Weight_C_U8(const uint8_t* src, uint8_t* dst, int32_t groups,
                                               int32_t a, int32_t b, int32_t th, int32_t tw) {
  TransposeDynamicWeights(src, uint32_t(th * tw), dst, groups, a, b, th * tw);
}

}  // namespace orvnn
