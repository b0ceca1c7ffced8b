// The float kernel bank's ordinary 7x7 rows.
#include "orvnn/cpu/conv/kernel_bank_fl_template.h"

namespace orvnn {

void mf_OrvN_Conv7x7s1_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 7, 7, 1, 1)>(a);
}
void mf_OrvN_Conv7x7s2_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 7, 7, 2, 1)>(a);
}
void mf_OrvN_Conv7x7s3_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 7, 7, 3, 1)>(a);
}

}  // namespace orvnn
