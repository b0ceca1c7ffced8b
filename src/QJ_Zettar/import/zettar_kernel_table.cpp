/*
 * Builds the table that pairs each kernel index with its name, its program and its build options.
 * Each row of kRows names a holder; MakeEntry turns that holder into one of the program constants,
 * and ZettarKernelTable does this for all rows on its first call and then hands out the same
 * array. All programs come from one source and differ only in their defines. ByPattern works on
 * indices alone, so it relies on the four variants of a family standing next to each other in the
 * table.
 */
#include "QJ_Zettar/import/zettar_kernel_table.h"

#include <array>
#include <cstring>

#include "platform/opencl_program.h"
#include "zettar_kernels_cl.h"

namespace zettar {
namespace {

using dl::platform::ClProgramBinary;
using dl::platform::MakeClProgram;

// The pattern words of variants 0 to 3.
constexpr uint32_t kVariantWords[4] = {0x16161616u, 0x61616161u, 0x94949494u, 0x49494949u};

// Built without a define, for the kernels that depend on neither a pattern nor a resize mode.
constexpr ClProgramBinary kMain = MakeClProgram(dl::cl_source::zettar_kernels);
// Indexed by Row::variant, in the same order as kVariantWords. The two must change together:
// PatternVariant picks the digit from that array, and the program found under the digit must carry
// the same word in VARIANT_PAT.
constexpr ClProgramBinary kVariants[4] = {
    MakeClProgram(dl::cl_source::zettar_kernels, "-D VARIANT=0 -D VARIANT_PAT=0x16161616u"),
    MakeClProgram(dl::cl_source::zettar_kernels, "-D VARIANT=1 -D VARIANT_PAT=0x61616161u"),
    MakeClProgram(dl::cl_source::zettar_kernels, "-D VARIANT=2 -D VARIANT_PAT=0x94949494u"),
    MakeClProgram(dl::cl_source::zettar_kernels, "-D VARIANT=3 -D VARIANT_PAT=0x49494949u")};
constexpr ClProgramBinary kResizeArea =
    MakeClProgram(dl::cl_source::zettar_kernels, "-D ZETTAR_RESIZE_AREA");
constexpr ClProgramBinary kResizeLn =
    MakeClProgram(dl::cl_source::zettar_kernels, "-D ZETTAR_RESIZE_LN");

// The build options of OpenCV's OpenCL resize kernels: those its resizeAREA kernel takes for
// 8-bit one-channel images and those its resizeLN kernel takes for two-channel float images.
// Knl_ResizeAREA and Knl_ResizeLN compute what those two compute under them, the second with a
// factor of its own on every vector.
constexpr const char* kResizeAreaOptions =
    " -D cn=1 -D WTV=float -D convertToWTV=convert_float -D convertToT=convert_uchar_sat_rte -D "
    "T1=uchar -D T=uchar ";
constexpr const char* kResizeLnOptions =
    "-D INTER_LINEAR -D depth=5 -D T=float2 -D T1=float -D WT=float2 -D convertToWT=noconvert    "
    "             -D convertToDT=noconvert -D cn=2 -D INTER_RESIZE_COEF_BITS=11";

// Which program holds a kernel; none for a kernel that is not built here.
enum class Holder { kNone, kMain, kVariant, kResizeArea, kResizeLn };

// One line of the table before it is resolved. The variant is read only for Holder::kVariant,
// where it indexes kVariants and must be 0 to 3; the other holders ignore it.
struct Row {
  const char* name;
  Holder holder;
  int variant;
};

// A row's position is its kernel's index, so rows follow the numbering of Kernel. For example, row
// 35 is Knl_ResizeAREA and Kernel::kResizeArea is 35. A new kernel needs its row and its
// enumerator at the same position.
constexpr Row kRows[] = {
    {"Knl_lenshade", Holder::kMain, 0},
    {"Knl_Luminary", Holder::kMain, 0},
    {"Knl_Merge2", Holder::kMain, 0},
    {"Knl_InterGG2", Holder::kMain, 0},
    {"Knl_AHD_InterB0", Holder::kVariant, 0},
    {"Knl_AHD_InterB1", Holder::kVariant, 1},
    {"Knl_AHD_InterB2", Holder::kVariant, 2},
    {"Knl_AHD_InterB3", Holder::kVariant, 3},
    {"Knl_AHD_InterR0", Holder::kVariant, 0},
    {"Knl_AHD_InterR1", Holder::kVariant, 1},
    {"Knl_AHD_InterR2", Holder::kVariant, 2},
    {"Knl_AHD_InterR3", Holder::kVariant, 3},
    {"Knl_CIELab2", Holder::kMain, 0},
    {"Knl_CIEYuv", Holder::kMain, 0},
    {"Knl_HomoMap", Holder::kMain, 0},
    {"Knl_Box", Holder::kMain, 0},
    {"Knl_HO2BGR", Holder::kMain, 0},
    {"Knl_MedianFilter0_1", Holder::kMain, 0},
    {"Knl_MedianFilter1_1", Holder::kMain, 0},
    {"Knl_MedianFilter2_1", Holder::kMain, 0},
    {"Knl_BGR2YUV", Holder::kMain, 0},
    {"Knl_BGR2YUV2", Holder::kMain, 0},
    {"Knl_PPG_Merge", Holder::kMain, 0},
    {"Knl_PPG_InterG", Holder::kMain, 0},
    {"Knl_PPG_InterB0", Holder::kVariant, 0},
    {"Knl_PPG_InterB1", Holder::kVariant, 1},
    {"Knl_PPG_InterB2", Holder::kVariant, 2},
    {"Knl_PPG_InterB3", Holder::kVariant, 3},
    {"Knl_PPG_InterR0", Holder::kVariant, 0},
    {"Knl_PPG_InterR1", Holder::kVariant, 1},
    {"Knl_PPG_InterR2", Holder::kVariant, 2},
    {"Knl_PPG_InterR3", Holder::kVariant, 3},
    {"Knl_CalGrayImg", Holder::kMain, 0},
    {"Knl_CopyDataUchar", Holder::kMain, 0},
    {"Knl_CopyDataFloat", Holder::kMain, 0},
    {"Knl_ResizeAREA", Holder::kResizeArea, 0},
    {"Knl_SetZero", Holder::kMain, 0},
    {"Knl_CopyMakeBoder", Holder::kMain, 0},
    {"Knl_spatialGradient", Holder::kMain, 0},
    {"Knl_precomputeStructureTensor_hor", Holder::kMain, 0},
    {"Knl_precomputeStructureTensor_ver", Holder::kMain, 0},
    {"Knl_patch_inverse_search_fwd_1", Holder::kMain, 0},
    {"Knl_patch_inverse_search_fwd_2", Holder::kMain, 0},
    {"Knl_patch_inverse_search_bwd_1", Holder::kMain, 0},
    {"Knl_patch_inverse_search_bwd_2", Holder::kMain, 0},
    {"Knl_densification", Holder::kMain, 0},
    {"Knl_ResizeLN", Holder::kResizeLn, 0},
    {"Knl_Box0_7x7_step1", Holder::kMain, 0},
    {"Knl_Box0_7x7_step2", Holder::kMain, 0},
    {"Knl_warp_diff", Holder::kMain, 0},
    {"Knl_Box_7x7_step1", Holder::kMain, 0},
    {"Knl_Box_7x7_step2", Holder::kMain, 0},
    {"Knl_Fusion_1", Holder::kMain, 0},
    {"Knl_Fusion_25", Holder::kMain, 0},
    {"Knl_Normalize", Holder::kMain, 0},
    {"Knl_Luminary0", Holder::kMain, 0},
    {"Knl_BoxC2", Holder::kMain, 0},
    {"Knl_Luminary1", Holder::kMain, 0},
    {"Knl_patch_inverse_search_fwd0_1", Holder::kMain, 0},
    {"Knl_patch_inverse_search_bwd_ver", Holder::kMain, 0},
    {"Knl_patch_inverse_search_fwd_ver", Holder::kMain, 0},
    {"Knl_patch_inverse_search_bwd0_1", Holder::kMain, 0},
};
// Compares the counts only; the order of the rows has to be kept by hand.
static_assert(std::size(kRows) == static_cast<size_t>(Kernel::kCount));

// Resolves a row by its holder. An entry starts zeroed and receives a binary only if the switch
// chose a program, so a kNone row keeps its name but has no kernel.
ocl::ZettarKernelEntry MakeEntry(const Row& row) {
  ocl::ZettarKernelEntry e{};
  // Copies at most one byte less than the field holds; the zeroed last byte then ends even a name
  // that was cut.
  std::strncpy(e.name, row.name, sizeof e.name - 1);
  const ClProgramBinary* program = nullptr;
  // Default for programs without options of their own; the two resize cases below replace it.
  e.extra_options = " ";
  switch (row.holder) {
    case Holder::kNone:
      break;
    case Holder::kMain:
      program = &kMain;
      break;
    case Holder::kVariant:
      program = &kVariants[row.variant];
      break;
    case Holder::kResizeArea:
      program = &kResizeArea;
      e.extra_options = kResizeAreaOptions;
      break;
    case Holder::kResizeLn:
      program = &kResizeLn;
      e.extra_options = kResizeLnOptions;
      break;
  }
  if (program != nullptr) {
    e.binary = dl::platform::ClProgramBytes(*program);
    e.binary_size = dl::platform::kClProgramSize;
  }
  return e;
}

}  // namespace

// These numbers are not those of dl::BayerPattern: GBRG is 1 here and 2 there, so a value of one
// must not be cast to the other.
int PatternVariant(uint32_t pat) {
  for (int i = 0; i < 4; ++i)
    if (kVariantWords[i] == pat) return i;
  return -1;
}

// The first argument must be the variant 0 member of a four-kernel family, since the variant is
// simply added to it. With kPpgInterR0 (28) and 0x94949494 the variant is 2 and the result is 30,
// the row of Knl_PPG_InterR2. Any other starting kernel would lead to unrelated neighbours.
Kernel ByPattern(Kernel first, uint32_t pat) {
  const int variant = PatternVariant(pat);
  return variant < 0 ? Kernel::kCount : static_cast<Kernel>(static_cast<int>(first) + variant);
}

std::span<const ocl::ZettarKernelEntry> ZettarKernelTable() {
  // Initialised once, even when several threads make the first call together. The returned span
  // views this array, so it stays valid after the call.
  static const auto table = [] {
    std::array<ocl::ZettarKernelEntry, std::size(kRows)> entries{};
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = MakeEntry(kRows[i]);
    return entries;
  }();
  return table;
}

}  // namespace zettar
