// The per-family lowering hooks. Each operator family adds one row to kFamilyLowerings (in
// lowering_table.cpp) and its hooks in a file of its own; a family without a row gets the
// plain lowering (constants copied as given, no workspace). The GPU target lowers every
// layer in gpu_lowering.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"
#include "tools/model_writer/model_writer.h"

namespace orvnn::writer {

// Appends constant data to the weights blob.
class WeightsWriter {
 public:
  WeightsWriter();
  // Aligned to 16; returns the offset from the weights base (blob offset + 8).
  uint32_t Append(const void* data, uint32_t bytes);
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

struct LoweringContext {
  NetArena* net;
  uint32_t layer;  // arena offset of the engine's layer
  const GraphLayer& source;
  const WriteOptions& options;
  WeightsWriter& weights;
};

struct FamilyLowering {
  uint32_t op_type;  // LayerOpType
  // Places the layer's owned constants (packing, quantisation constants). Null: each
  // constant is copied as given into a tensor of its own.
  Status (*pack_weights)(LoweringContext& context);
  // Workspace bytes of the CPU operator at the current (largest) shapes; the operator uses
  // the same formula. Null: no workspace.
  uint32_t (*cpu_workspace)(const NetArena* net, uint32_t layer);
  // Records a planned workspace in the operator's record. Null: the offset at byte 4 and the
  // size at byte 8 (OpEnvWorkspace).
  void (*record_workspace)(NetArena* net, uint32_t layer, uint32_t op_env, uint32_t offset,
                           uint32_t size) = nullptr;
};

// Each family's lowering, defined in its own file.
extern const FamilyLowering kPReluLowering;
extern const FamilyLowering kConvolutionLowering;
extern const FamilyLowering kDeconvolutionLowering;

// Element-wise, concatenation and table-driven activations (lower_layers.cpp).
extern const FamilyLowering kEltwiseLowering;
extern const FamilyLowering kConcatLowering;
extern const FamilyLowering kShuffleChannelConcatLowering;
extern const FamilyLowering kSigmoidLowering;
extern const FamilyLowering kTanHLowering;
extern const FamilyLowering kClampLowering;
extern const FamilyLowering kScaleLowering;

// The image layers with a resize step (lower_image.cpp), searched after kFamilyLowerings.
extern const FamilyLowering kImageLowerings[];
extern const uint32_t kImageLoweringCount;

extern const FamilyLowering kFamilyLowerings[];
extern const uint32_t kFamilyLoweringCount;
const FamilyLowering* FindLowering(uint32_t op_type);

// Pooling, matrix, normalisation and detection operators (lower_ops.cpp).
extern const FamilyLowering kPoolingLowering;
extern const FamilyLowering kInnerProductLowering;
extern const FamilyLowering kMatMulLowering;
extern const FamilyLowering kNormalizeNNLowering;
extern const FamilyLowering kDetectionOutputLowering;
extern const FamilyLowering kMaxSelectLowering;
extern const FamilyLowering kSoftmaxLowering;
extern const FamilyLowering kMaxSelectNormLowering;

// round(ratio x 2^shift), saturated to the 32-bit range: an 8-bit layer's multiplier.
int32_t FixedMultiplier(double ratio, uint32_t shift);

// A tensor the layer owns, of the constant's shape, scale and zero point; 0 when the arena is
// full.
uint32_t NewOwnedTensor(NetArena* net, const Constant& constant, uint32_t data_type);

// The plain lowering of constants: one owned tensor per constant, in order.
[[nodiscard]] Status PackConstantsAsGiven(LoweringContext& context);

}  // namespace orvnn::writer
