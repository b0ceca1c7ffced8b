// The 8-bit kernel bank's ordinary 3x3 rows.
#include "orvnn/cpu/conv/kernel_bank_u8_template.h"

namespace orvnn {

// Instantiates the shared kernel template for ordinary 3x3 layers, one function per stride and
// dilation; the bank row is a template argument, so it is resolved at compile time.
int32_t mf_OrvN_Conv3x3s1_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 3, 3, 1, 1), false>(a);
}
int32_t mf_OrvN_Conv3x3s1d2_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 3, 3, 1, 2), false>(a);
}
int32_t mf_OrvN_Conv3x3s1d4_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 3, 3, 1, 4), false>(a);
}
int32_t mf_OrvN_Conv3x3s1d8_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 3, 3, 1, 8), false>(a);
}
// Taps sit at offsets 0, 16 and 32 on each axis, so one output spans 33 x 33 inputs.
int32_t mf_OrvN_Conv3x3s1d16_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 3, 3, 1, 16), false>(a);
}
// Stride precedes dilation: 2, 1 is stride 2 undilated, while 1, 2 is dilation 2.
int32_t mf_OrvN_Conv3x3s2_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 3, 3, 2, 1), false>(a);
}

}  // namespace orvnn
