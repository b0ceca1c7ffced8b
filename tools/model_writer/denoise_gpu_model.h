// The AI denoise library's engine models: the stored denoiser (text graph and float32 weights)
// written for the GPU backend, planned for tiles of up to kDenoiseGpuSide x kDenoiseGpuSide
// quads. The weights are rounded to half precision first, as the tensor processor's contexts
// store them, so that every engine computes with the same weights; activations stay float.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tools/model_writer/model_writer.h"

namespace orvnn::writer {

inline constexpr uint32_t kDenoiseGpuSide = 768;

[[nodiscard]] Status WriteDenoiseGpuModel(std::string_view graph_text,
                                          std::span<const float> weights, ModelBlobs* out);

}  // namespace orvnn::writer
