// The float kernel bank's ordinary 3x3 rows.
#include "orvnn/cpu/conv/kernel_bank_fl_template.h"

namespace orvnn {

// Gives the ordinary 3x3 kernels their external names, each choosing its bank row at compile time.
void mf_OrvN_Conv3x3s1_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 3, 3, 1, 1)>(a);
}
void mf_OrvN_Conv3x3s1d2_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 3, 3, 1, 2)>(a);
}
void mf_OrvN_Conv3x3s1d4_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 3, 3, 1, 4)>(a);
}
void mf_OrvN_Conv3x3s1d8_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 3, 3, 1, 8)>(a);
}
// Taps 16 apart make the kernel span 33 inputs an axis; unlike dilations 2, 4 and 8, its scheme
// multiplies and adds separately instead of fused.
void mf_OrvN_Conv3x3s1d16_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 3, 3, 1, 16)>(a);
}
void mf_OrvN_Conv3x3s2_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 3, 3, 2, 1)>(a);
}

}  // namespace orvnn
