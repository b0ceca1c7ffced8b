// One row per operator family that lowers differently from the plain lowering.
#include "tools/model_writer/lowering.h"

namespace orvnn::writer {

const FamilyLowering kFamilyLowerings[] = {
    kPReluLowering,
    kConvolutionLowering,
    kDeconvolutionLowering,
    // Element-wise, concatenation and table-driven activations.
    kEltwiseLowering,
    kConcatLowering,
    kShuffleChannelConcatLowering,
    kSigmoidLowering,
    kTanHLowering,
    kClampLowering,
    kScaleLowering,
    // Pooling, matrix, normalisation and detection.
    kPoolingLowering,
    kInnerProductLowering,
    kMatMulLowering,
    kNormalizeNNLowering,
    kDetectionOutputLowering,
    kMaxSelectLowering,
    kSoftmaxLowering,
    kMaxSelectNormLowering,
};
const uint32_t kFamilyLoweringCount = sizeof(kFamilyLowerings) / sizeof(kFamilyLowerings[0]);

}  // namespace orvnn::writer
