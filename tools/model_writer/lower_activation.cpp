// Lowering of the rectifier family: PReLU's slopes are one f32 per channel for float data
// and one i32 negative-side multiplier per channel for 8-bit data, stored as given. The
// operators keep no workspace and have no GPU record here.
#include "orvnn/core/layer_desc.h"
#include "tools/model_writer/lowering.h"

namespace orvnn::writer {

const FamilyLowering kPReluLowering = {
    .op_type = op_type::kPReLU,
    .pack_weights = &PackConstantsAsGiven,
    .cpu_workspace = nullptr,
};

}  // namespace orvnn::writer
