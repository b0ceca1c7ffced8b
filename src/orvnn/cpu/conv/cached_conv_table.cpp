/*
 * Builds a constant table of kernels, each row pairing a geometry and weights layout with a cache
 * formula and one function pointer. Small constexpr helpers fill the rows, so nothing is set up at
 * run time. Callers read the rows through a span and evaluate a row's need with CacheNeed::Bytes.
 */
#include "orvnn/cpu/conv/cached_conv_table.h"

#include "orvnn/cpu/conv/weights_layout.h"

namespace orvnn {
namespace {

namespace wl = weights_layout;
constexpr uint32_t kKiB = 1024;

constexpr CachedKernel Float(bool depthwise, uint32_t size, uint32_t stride, uint32_t layout,
                             CacheNeed need, void (*run)(ConvCacheArgs_FL*)) {
  // Positional, so it must follow CachedKernel's field order; run_u8 stays null, so test is_float
  // before calling.
  return {true, depthwise, size, stride, layout, need, run, nullptr};
}

constexpr CachedKernel U8(bool depthwise, uint32_t size, uint32_t stride, uint32_t layout,
                          CacheNeed need, void (*run)(ConvCacheArgs_U8*)) {
  return {false, depthwise, size, stride, layout, need, nullptr, run};
}

// Cache needs: bytes, then per input channel; the depthwise kernels per padded column.
constexpr CacheNeed PerInput(uint32_t bytes) { return {kKiB, bytes}; }
// The Winograd kernels: per input and output channel, both rounded up to 4.
constexpr CacheNeed PerChannel4(uint32_t base, uint32_t in_c4, uint32_t out_c4) {
  // For Cin 3, Cout 10 and 1024, 1536, 1536: 1024 + 1536 * 4 + 1536 * 12 = 25600 bytes.
  return {base, 0, in_c4, out_c4};
}
constexpr CacheNeed PerColumn(uint32_t bytes, uint32_t align) {
  // `align` must not be 0, since Bytes divides by it.
  return {kKiB, 0, 0, 0, bytes, align};
}

// Two rows can share a geometry (3x3 stride 1) and differ only in layout. The 1x1 needs set just
// the base, 525312 bytes whatever the shape.
constexpr CachedKernel kKernels[] = {
    Float(true, 3, 1, 0, PerColumn(28, 4), &mf_OrvN_ConvCache_DW3x3S1_Neon_FL),
    Float(true, 3, 2, 0, PerColumn(28, 4), &mf_OrvN_ConvCache_DW3x3S2_Neon_FL),
    Float(false, 1, 1, wl::kPointwise, {513 * kKiB}, &mf_OrvN_ConvCache_1x1_Neon_FL),
    Float(false, 3, 2, wl::kDirect3x3Stride2, PerInput(672), &mf_OrvN_ConvCache_3x3S2_Neon_FL),
    Float(false, 3, 1, wl::kWinograd, PerChannel4(kKiB, 1536, 1536),
          &mf_OrvN_ConvCache_3x3S1_L38_Neon_FL),
    Float(false, 3, 1, wl::kDirect3x3, PerInput(288), &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL),
    U8(true, 3, 1, 0, PerColumn(8, 8), &mf_OrvN_ConvCache_DW3x3S1_Neon_U8),
    U8(true, 3, 2, 0, PerColumn(7, 8), &mf_OrvN_ConvCache_DW3x3S2_Neon_U8),
    U8(false, 1, 1, wl::kPointwise, {513 * kKiB}, &mf_OrvN_ConvCache_1x1_Neon_U8),
    U8(false, 3, 2, wl::kDirect3x3Stride2, PerInput(156), &mf_OrvN_ConvCache_3x3S2_Neon_U8),
    U8(false, 3, 1, wl::kDirect3x3, PerInput(54), &mf_OrvN_ConvCache_3x3S1_L36_Neon_U8),
    U8(false, 3, 1, wl::kWinograd, PerChannel4(kKiB + 256, 768, 1536),
       &mf_OrvN_ConvCache_3x3S1_L38_Neon_U8),
};

}  // namespace

// The span views static storage, so it stays valid throughout the program.
std::span<const CachedKernel> CachedKernels() { return kKernels; }

}  // namespace orvnn
