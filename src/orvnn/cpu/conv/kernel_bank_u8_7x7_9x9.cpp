// The 8-bit kernel bank's ordinary 7x7 and 9x9 rows.
#include "orvnn/cpu/conv/kernel_bank_u8_template.h"

namespace orvnn {

// Each entry point only fixes a shape: BankRow looks up its table row at compile time, and the
// shared Kernel template does the convolution for that row.
int32_t mf_OrvN_Conv7x7s1_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 7, 7, 1, 1), false>(a);
}
int32_t mf_OrvN_Conv7x7s2_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 7, 7, 2, 1), false>(a);
}
// Four outputs at stride 3 span 3 * 3 + 6 + 1 = 16 input bytes, which just fits the pair path's
// 16-byte block.
int32_t mf_OrvN_Conv7x7s3_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 7, 7, 3, 1), false>(a);
}
int32_t mf_OrvN_Conv9x9s1_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 9, 9, 1, 1), false>(a);
}

}  // namespace orvnn
