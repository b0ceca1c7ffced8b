// The table of the float kernel bank's rows, by layer kind, shape, stride and dilation. The
// template the rows are made of is kernel_bank_fl_template.h; the rows are instantiated in the
// files kernel_bank_fl_*.cpp, a few kernel families each.
#include "orvnn/cpu/conv/kernel_bank_fl.h"

#include "orvnn/cpu/conv/bank_lookup.h"

namespace orvnn {
namespace {

// Maps a layer kind, kernel height, kernel width, stride and dilation to the function that
// computes that shape, and answers both lookups from this one table. The leading flag keeps the
// kinds apart: 3x3 with stride 1 and dilation 1 stands once as depthwise and once as ordinary,
// with different functions. ConvKernelArgs_FL carries no kernel shape, stride or dilation, so a
// kernel cannot notice that it was picked from a wrong row: the five values here have to match
// those its function passes to BankRow.
constexpr KernelRow<ConvKernel_FL> kKernels[] = {
    {true, 2, 2, 1, 1, mf_OrvN_DepthwiseConv2x2s1_Neon_FL},
    {true, 3, 3, 1, 1, mf_OrvN_DepthwiseConv3x3s1_Neon_FL},
    {true, 3, 3, 1, 2, mf_OrvN_DepthwiseConv3x3s1d2_Neon_FL},
    {true, 3, 3, 1, 4, mf_OrvN_DepthwiseConv3x3s1d4_Neon_FL},
    {true, 3, 3, 2, 1, mf_OrvN_DepthwiseConv3x3s2_Neon_FL},
    {true, 5, 5, 1, 1, mf_OrvN_DepthwiseConv5x5s1_Neon_FL},
    {true, 5, 5, 2, 1, mf_OrvN_DepthwiseConv5x5s2_Neon_FL},
    {true, 7, 6, 1, 1, mf_OrvN_DepthwiseConv7x6s1_Neon_FL},
    {true, 7, 7, 1, 1, mf_OrvN_DepthwiseConv7x7s1_Neon_FL},
    {true, 7, 7, 2, 1, mf_OrvN_DepthwiseConv7x7s2_Neon_FL},
    {false, 1, 1, 1, 1, mf_OrvN_Conv1x1s1_Neon_FL},
    {false, 1, 1, 2, 1, mf_OrvN_Conv1x1s2_Neon_FL},
    {false, 1, 3, 1, 1, mf_OrvN_Conv1x3s1_Neon_FL},
    {false, 1, 5, 1, 1, mf_OrvN_Conv1x5s1_Neon_FL},
    {false, 1, 7, 1, 1, mf_OrvN_Conv1x7s1_Neon_FL},
    {false, 2, 2, 1, 1, mf_OrvN_Conv2x2s1_Neon_FL},
    {false, 2, 2, 2, 1, mf_OrvN_Conv2x2s2_Neon_FL},
    {false, 3, 1, 1, 1, mf_OrvN_Conv3x1s1_Neon_FL},
    {false, 3, 3, 1, 1, mf_OrvN_Conv3x3s1_Neon_FL},
    {false, 3, 3, 1, 2, mf_OrvN_Conv3x3s1d2_Neon_FL},
    {false, 3, 3, 1, 4, mf_OrvN_Conv3x3s1d4_Neon_FL},
    {false, 3, 3, 1, 8, mf_OrvN_Conv3x3s1d8_Neon_FL},
    {false, 3, 3, 1, 16, mf_OrvN_Conv3x3s1d16_Neon_FL},
    {false, 3, 3, 2, 1, mf_OrvN_Conv3x3s2_Neon_FL},
    {false, 4, 4, 2, 1, mf_OrvN_Conv4x4s2_Neon_FL},
    {false, 4, 4, 4, 1, mf_OrvN_Conv4x4s4_Neon_FL},
    {false, 5, 1, 1, 1, mf_OrvN_Conv5x1s1_Neon_FL},
    {false, 5, 5, 1, 1, mf_OrvN_Conv5x5s1_Neon_FL},
    {false, 5, 5, 2, 1, mf_OrvN_Conv5x5s2_Neon_FL},
    {false, 5, 5, 3, 1, mf_OrvN_Conv5x5s3_Neon_FL},
    {false, 7, 1, 1, 1, mf_OrvN_Conv7x1s1_Neon_FL},
    {false, 7, 7, 1, 1, mf_OrvN_Conv7x7s1_Neon_FL},
    {false, 7, 7, 2, 1, mf_OrvN_Conv7x7s2_Neon_FL},
    {false, 7, 7, 3, 1, mf_OrvN_Conv7x7s3_Neon_FL},
    {false, 9, 9, 1, 1, mf_OrvN_Conv9x9s1_Neon_FL},
};

}  // namespace

// Null is a normal answer to handle before calling: 3x3 with stride 1 and dilation 8 has an
// ordinary row but no depthwise one.
ConvKernel_FL FindDepthwiseKernel_FL(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                     int32_t dw) {
  return FindInTable(kKernels, true, kh, kw, sh, sw, dh, dw);
}

// Height comes before width: 1, 3 names the kernel of one row by three columns, 3, 1 that of three
// rows by one column, and both exist, so swapped arguments pick the wrong kernel without an error.
ConvKernel_FL FindConvKernel_FL(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                int32_t dw) {
  return FindInTable(kKernels, false, kh, kw, sh, sw, dh, dw);
}

}  // namespace orvnn
