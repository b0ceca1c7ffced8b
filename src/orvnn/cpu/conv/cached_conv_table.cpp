#include "orvnn/cpu/conv/cached_conv_table.h"

#include "orvnn/cpu/conv/weights_layout.h"

namespace orvnn {
namespace {

namespace wl = weights_layout;
constexpr uint32_t kKiB = 1024;

constexpr CachedKernel kKernels[] = {
    {true, true, 3, 1, 0, {kKiB, 0, 0, 0, 28, 4}, &mf_OrvN_ConvCache_DW3x3S1_Neon_FL, nullptr},
    {true, true, 3, 2, 0, {kKiB, 0, 0, 0, 28, 4}, &mf_OrvN_ConvCache_DW3x3S2_Neon_FL, nullptr},
    {true, false, 1, 1, wl::kPointwise, {513 * kKiB}, &mf_OrvN_ConvCache_1x1_Neon_FL, nullptr},
    {true,
     false,
     3,
     2,
     wl::kDirect3x3Stride2,
     {kKiB, 672},
     &mf_OrvN_ConvCache_3x3S2_Neon_FL,
     nullptr},
    {true, false, 3, 1, wl::kDirect3x3, {kKiB, 288}, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL, nullptr},
};

}  // namespace

std::span<const CachedKernel> CachedKernels() { return kKernels; }

}  // namespace orvnn
