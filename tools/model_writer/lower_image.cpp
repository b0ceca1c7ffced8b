// Lowering of the image layers with a resize step: their workspace holds the two coordinate
// tables (bilinear) or the index tables over the output row stride (nearest), as the operators
// lay them out.
#include "orvnn/core/arena.h"
#include "orvnn/core/net.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/image/image_common.h"
#include "orvnn/cpu/image/resize.h"
#include "orvnn/cpu/volume/volume.h"
#include "tools/model_writer/lower_conv3d.h"
#include "tools/model_writer/lowering.h"

namespace orvnn::writer {
namespace {

template <uint32_t ModeOffset, uint32_t Tables>
uint32_t ResizeWorkspace(const NetArena* net, uint32_t layer) {
  auto* arena = const_cast<NetArena*>(net);
  const NetTensor* out = TensorAt(arena, LayerOutputTensor(arena, layer, 0));
  if (out == nullptr) return 0;
  const uint32_t row = AlignUp(out->dims[kDimW], kFactorsU8_4d.f[kFactorRow]);
  return image::ResizeWorkspaceBytes(image::LayerWord(net, layer, ModeOffset), out->dims[kDimH],
                                     out->dims[kDimW], row, Tables);
}

uint32_t BilinearWorkspace(const NetArena* net, uint32_t layer) {
  auto* arena = const_cast<NetArena*>(net);
  const NetTensor* out = TensorAt(arena, LayerOutputTensor(arena, layer, 0));
  return out == nullptr ? 0 : image::BilinearTableBytes(out->dims[kDimH], out->dims[kDimW]);
}

// The bilinear resize keeps its table's place and size in words of its own; the place is
// relative to the work base, where the plan's pool lands at create (offset 8 before format 37,
// the memory's first byte from it on).
void RecordBilinearWorkspace(NetArena* net, uint32_t, uint32_t op_env, uint32_t offset,
                             uint32_t size) {
  auto* env = At<image::ResizeBilinearOpEnv>(net, op_env);
  env->workspace_table =
      offset + (net->header.version.format_number < kPoolAlignedFormat ? kWorkPoolStart : 0);
  env->workspace_size = size;
}

// The five-dimensional reshape's record (8 bytes) holds the offset alone.
void RecordOffsetOnly(NetArena* net, uint32_t, uint32_t op_env, uint32_t offset, uint32_t) {
  At<OpEnvHead>(net, op_env)->workspace = offset;
}

}  // namespace

// By LayerOpType: Crop_Resize, the NV21, planar and packed crop-convert-resize layers, the
// bilinear resize, the five-dimensional reshape, the 3-D convolution and the 3-D pooling.
const FamilyLowering kImageLowerings[] = {
    {74, nullptr, &ResizeWorkspace<48, 1>},
    {89, nullptr, &ResizeWorkspace<52, 2>},
    {119, nullptr, &ResizeWorkspace<48, 2>},
    {83, nullptr, &ResizeWorkspace<52, 2>},
    {73, nullptr, &ResizeWorkspace<52, 2>},
    {91, nullptr, &ResizeWorkspace<52, 2>},
    {93, nullptr, &ResizeWorkspace<52, 2>},
    {121, nullptr, &ResizeWorkspace<48, 2>},
    {23, nullptr, &BilinearWorkspace, &RecordBilinearWorkspace},
    // The five-dimensional reshape's dense copy (none for four-dimensional reshapes).
    {10, nullptr, &volume::Reshape3DWorkspaceBytes, &RecordOffsetOnly},
    // The 3-D convolution's arranged weights, padded input and scheme areas.
    {57, &PackConv3D, &volume::Conv3DWorkspaceBytes},
    // The 3-D pooling's padded input and staged windows.
    {65, nullptr, &volume::Pooling3DWorkspaceBytes},
};
const uint32_t kImageLoweringCount = sizeof(kImageLowerings) / sizeof(kImageLowerings[0]);

}  // namespace orvnn::writer
