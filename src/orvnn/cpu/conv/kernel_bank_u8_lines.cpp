// The 8-bit kernel bank's ordinary rows one kernel row or column wide, and 2x2.
#include "orvnn/cpu/conv/kernel_bank_u8_template.h"

namespace orvnn {

// These entry points bind one shape each to the shared Kernel template, and the shape alone picks
// the inner loop at compile time. One-column kernels at stride 1 pair up input channels, while
// wider ones pair neighbouring kernel columns.
int32_t mf_OrvN_Conv1x1s1_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 1, 1, 1, 1), false>(a);
}
// Stride 2 rules out channel pairing and a single column rules out column pairs, so this takes the
// plain per-tap path, using phase 0 of each de-interleaving load.
int32_t mf_OrvN_Conv1x1s2_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 1, 1, 2, 1), false>(a);
}
int32_t mf_OrvN_Conv1x3s1_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 1, 3, 1, 1), false>(a);
}
int32_t mf_OrvN_Conv1x5s1_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 1, 5, 1, 1), false>(a);
}
int32_t mf_OrvN_Conv1x7s1_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 1, 7, 1, 1), false>(a);
}
int32_t mf_OrvN_Conv2x2s1_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 2, 2, 1, 1), false>(a);
}
// Takes the column-pair path, since its window is 3 * 2 + 1 + 1 = 8 bytes.
int32_t mf_OrvN_Conv2x2s2_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 2, 2, 2, 1), false>(a);
}
int32_t mf_OrvN_Conv3x1s1_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 3, 1, 1, 1), false>(a);
}
int32_t mf_OrvN_Conv5x1s1_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 5, 1, 1, 1), false>(a);
}
int32_t mf_OrvN_Conv7x1s1_Neon_Quant(const ConvKernelArgs_U8* a) {
  return Kernel<BankRow(false, 7, 1, 1, 1), false>(a);
}

}  // namespace orvnn
