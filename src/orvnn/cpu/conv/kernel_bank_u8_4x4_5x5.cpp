// The 8-bit kernel bank's ordinary 4x4 and 5x5 rows.
#include "orvnn/cpu/conv/kernel_bank_u8_template.h"

namespace orvnn {

int32_t mf_OrvN_Conv4x4s4_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 4, 4, 4, 1), false>(a);
}
int32_t mf_OrvN_Conv5x5s1_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 5, 5, 1, 1), false>(a);
}
int32_t mf_OrvN_Conv5x5s2_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 5, 5, 2, 1), false>(a);
}

}  // namespace orvnn
