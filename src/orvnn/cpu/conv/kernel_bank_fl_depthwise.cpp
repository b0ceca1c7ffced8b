// The depthwise rows of the float kernel bank.
#include "orvnn/cpu/conv/kernel_bank_fl_template.h"

namespace orvnn {

// Instantiates the depthwise kernels; each call walks the output channels one by one, moving input
// plane, output plane, taps and bias along together.
void mf_OrvN_DepthwiseConv2x2s1_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(true, 2, 2, 1, 1)>(a);
}
// Paired output rows chain all nine taps into one sum; at height 5, row 4 is left alone and splits
// them over two.
void mf_OrvN_DepthwiseConv3x3s1_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(true, 3, 3, 1, 1)>(a);
}
void mf_OrvN_DepthwiseConv3x3s1d2_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(true, 3, 3, 1, 2)>(a);
}
void mf_OrvN_DepthwiseConv3x3s1d4_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(true, 3, 3, 1, 4)>(a);
}
void mf_OrvN_DepthwiseConv3x3s2_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(true, 3, 3, 2, 1)>(a);
}
void mf_OrvN_DepthwiseConv5x5s1_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(true, 5, 5, 1, 1)>(a);
}
void mf_OrvN_DepthwiseConv5x5s2_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(true, 5, 5, 2, 1)>(a);
}
void mf_OrvN_DepthwiseConv7x6s1_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(true, 7, 6, 1, 1)>(a);
}
// Like the stride 2 form, also sets the plane's values past height times width to the bias, which
// the smaller depthwise kernels leave untouched.
void mf_OrvN_DepthwiseConv7x7s1_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(true, 7, 7, 1, 1)>(a);
}
void mf_OrvN_DepthwiseConv7x7s2_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(true, 7, 7, 2, 1)>(a);
}

}  // namespace orvnn
