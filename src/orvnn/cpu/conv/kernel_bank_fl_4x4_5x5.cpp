// The float kernel bank's ordinary 4x4 and 5x5 rows.
#include "orvnn/cpu/conv/kernel_bank_fl_template.h"

namespace orvnn {

// Instantiates the ordinary 4x4 and 5x5 kernels under the names the lookup table uses.
void mf_OrvN_Conv4x4s2_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 4, 4, 2, 1)>(a);
}
void mf_OrvN_Conv4x4s4_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 4, 4, 4, 1)>(a);
}
// Rows go in pairs with two partial sums; at height 5, row 4 is left alone and takes four.
void mf_OrvN_Conv5x5s1_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 5, 5, 1, 1)>(a);
}
void mf_OrvN_Conv5x5s2_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 5, 5, 2, 1)>(a);
}
void mf_OrvN_Conv5x5s3_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 5, 5, 3, 1)>(a);
}

}  // namespace orvnn
