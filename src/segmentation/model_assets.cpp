// The built-in models' stored blobs, embedded at build time (model_blobs.S). They are GPU
// networks: handing them out makes sure the engine's GPU backend is installed.
#include "orvnn/gpu/gpu_backend.h"
#include "segmentation/model_registry.h"
#include "segmentation/scene_net.h"

extern "C" const uint8_t murvel_model_96_structure[], murvel_model_96_structure_end[];
extern "C" const uint8_t murvel_model_96_weights[], murvel_model_96_weights_end[];
extern "C" const uint8_t murvel_model_22_structure[], murvel_model_22_structure_end[];
extern "C" const uint8_t murvel_model_22_weights[], murvel_model_22_weights_end[];
extern "C" const uint8_t murvel_model_958_structure[], murvel_model_958_structure_end[];
extern "C" const uint8_t murvel_model_958_weights[], murvel_model_958_weights_end[];
extern "C" const uint8_t holvane_scene_structure[], holvane_scene_structure_end[];
extern "C" const uint8_t holvane_scene_weights[], holvane_scene_weights_end[];

namespace {

std::span<const uint8_t> Between(const uint8_t* begin, const uint8_t* end) {
  return {begin, static_cast<size_t>(end - begin)};
}

}  // namespace

MurvelStoredBlobs Murvel_BuiltInBlobs(int32_t model) {
  orvnn::gpu::GpuBackendInstall();
  switch (model) {
    case 96:
      return {Between(murvel_model_96_structure, murvel_model_96_structure_end),
              Between(murvel_model_96_weights, murvel_model_96_weights_end)};
    case 22:
      return {Between(murvel_model_22_structure, murvel_model_22_structure_end),
              Between(murvel_model_22_weights, murvel_model_22_weights_end)};
    case 958:
      return {Between(murvel_model_958_structure, murvel_model_958_structure_end),
              Between(murvel_model_958_weights, murvel_model_958_weights_end)};
    default:
      return {};
  }
}

HolvaneStoredBlobs Holvane_BuiltInBlobs() {
  orvnn::gpu::GpuBackendInstall();
  return {Between(holvane_scene_structure, holvane_scene_structure_end),
          Between(holvane_scene_weights, holvane_scene_weights_end)};
}
