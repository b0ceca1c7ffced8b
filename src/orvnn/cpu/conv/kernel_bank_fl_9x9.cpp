// The float kernel bank's 9x9 row, the largest: a file of its own.
#include "orvnn/cpu/conv/kernel_bank_fl_template.h"

namespace orvnn {

void mf_OrvN_Conv9x9s1_Neon_FL(const ConvKernelArgs_FL* a) {
  Kernel<BankRow(false, 9, 9, 1, 1)>(a);
}

}  // namespace orvnn
