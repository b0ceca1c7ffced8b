// Lowering of the element-wise, concatenation, table-driven activation, clamp and scale
// families. Constants are stored as given, with these additions:
// - 8-bit layers whose record leaves every multiplier 0 get them from the tensors' scales:
//   M_i = round(S_i / S_out x 2^s) for a sum or a concatenation, M_0 = round(S_0 x S_1 x ... /
//   S_out x 2^s) for a product.
// - The 8-bit element-wise operator accumulates three or more inputs in a workspace.
// - The 8-bit sigmoid and tangent take a 256-entry table, computed from the tensors'
//   quantisation when the record leaves it all zero: T[q] = clamp(round(f(S_in (q - Z_in)) /
//   S_out) + Z_out, 0, 255).
// - The clamp's bounds and a scale's per-channel factors are vectors (layout kind 2).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/cpu/layers/eltwise.h"
#include "orvnn/cpu/volume/volume.h"
#include "tools/model_writer/lowering.h"

namespace orvnn::writer {
namespace {

constexpr uint32_t kRecordMultipliers = 10;
constexpr uint32_t kLookupEntries = 256;
constexpr uint32_t kVectorLayout = 2;

double ScaleOf(NetArena* net, uint32_t tensor) { return TensorAt(net, tensor)->scale; }

bool AllZero(const int32_t* m) {
  for (uint32_t i = 0; i < kRecordMultipliers; ++i)
    if (m[i] != 0) return false;
  return true;
}

// Multipliers of a layer whose inputs are 8-bit; `product` folds every input's scale into M_0.
void FillMultipliers(LoweringContext& context, int32_t* m, uint32_t shift, bool product) {
  NetArena* net = context.net;
  const uint32_t first = LayerInputTensor(net, context.layer, 0);
  if (first == 0 || TensorAt(net, first)->data_type != dtype::kUint8 || !AllZero(m)) return;
  const double out = ScaleOf(net, LayerOutputTensor(net, context.layer, 0));
  const uint32_t n = static_cast<uint32_t>(context.source.inputs.size());
  if (product) {
    double ratio = 1.0 / out;
    for (uint32_t i = 0; i < n; ++i) ratio *= ScaleOf(net, LayerInputTensor(net, context.layer, i));
    m[0] = FixedMultiplier(ratio, shift);
    return;
  }
  for (uint32_t i = 0; i < n && i < kRecordMultipliers; ++i)
    m[i] = FixedMultiplier(ScaleOf(net, LayerInputTensor(net, context.layer, i)) / out, shift);
}

// Five-dimensional sums keep 64-bit accumulators of their own.
uint32_t EltwiseWorkspace(const NetArena* net, uint32_t layer) {
  const NetTensor* out = TensorAt(const_cast<NetArena*>(net), LayerOutputTensor(net, layer, 0));
  if (out != nullptr && out->layout == layout::kNcdhw)
    return volume::Eltwise3DWorkspaceBytes(net, layer);
  return EltwiseWorkspaceBytes(net, layer);
}

Status PackEltwise(LoweringContext& context) {
  auto* p = At<LayerEltwise>(context.net, context.layer);
  FillMultipliers(context, p->multipliers, p->shift,
                  p->operation == eltwise_op::kProduct || p->operation == eltwise_op::kProduct3);
  return PackConstantsAsGiven(context);
}

Status PackConcat(LoweringContext& context) {
  auto* p = At<LayerConcat>(context.net, context.layer);
  FillMultipliers(context, p->multipliers, p->shift, false);
  return PackConstantsAsGiven(context);
}

double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

template <double (*F)(double)>
Status PackLookup(LoweringContext& context) {
  NetArena* net = context.net;
  const NetTensor* in = TensorAt(net, LayerInputTensor(net, context.layer, 0));
  const NetTensor* out = TensorAt(net, LayerOutputTensor(net, context.layer, 0));
  uint8_t* table = ArenaBytes(net) + context.layer + sizeof(NetLayer);
  if (in != nullptr && out != nullptr && in->data_type == dtype::kUint8 &&
      std::all_of(table, table + kLookupEntries, [](uint8_t v) { return v == 0; })) {
    for (uint32_t q = 0; q < kLookupEntries; ++q) {
      const double y = F(double{in->scale} * (static_cast<double>(q) - in->zero_point));
      const double code = std::round(y / out->scale) + out->zero_point;
      table[q] = static_cast<uint8_t>(std::fmin(std::fmax(code, 0.0), 255.0));
    }
  }
  return PackConstantsAsGiven(context);
}

// The clamp's bounds are per-channel vectors, which the operator takes in layout kind 2.
Status PackClampBounds(LoweringContext& context) {
  const Status s = PackConstantsAsGiven(context);
  NetArena* net = context.net;
  for (uint32_t i = 0; s == kNnOk && i < LayerAt(net, context.layer)->owned.count; ++i)
    TensorAt(net, LayerOwnedTensor(net, context.layer, i))->layout = kVectorLayout;
  return s;
}

// A scale constant of one row (B = C = H = 1) holds one value per channel (layout kind 2);
// any other shape one value per element (layout kind 0).
Status PackScaleFactors(LoweringContext& context) {
  const Status s = PackConstantsAsGiven(context);
  NetArena* net = context.net;
  for (uint32_t i = 0; s == kNnOk && i < LayerAt(net, context.layer)->owned.count; ++i) {
    const Shape& shape = context.source.owned[i].shape;
    const bool row = shape.b == 1 && shape.c == 1 && shape.h == 1;
    TensorAt(net, LayerOwnedTensor(net, context.layer, i))->layout = row ? kVectorLayout : 0;
  }
  return s;
}

}  // namespace

const FamilyLowering kScaleLowering = {
    .op_type = op_type::kScale,
    .pack_weights = &PackScaleFactors,
    .cpu_workspace = nullptr,
};

const FamilyLowering kClampLowering = {
    .op_type = op_type::kClamp,
    .pack_weights = &PackClampBounds,
    .cpu_workspace = nullptr,
};

const FamilyLowering kSigmoidLowering = {
    .op_type = op_type::kSigmoid,
    .pack_weights = &PackLookup<Sigmoid>,
    .cpu_workspace = nullptr,
};

const FamilyLowering kTanHLowering = {
    .op_type = op_type::kTanH,
    .pack_weights = &PackLookup<std::tanh>,
    .cpu_workspace = nullptr,
};

const FamilyLowering kEltwiseLowering = {
    .op_type = op_type::kEltwise,
    .pack_weights = &PackEltwise,
    .cpu_workspace = &EltwiseWorkspace,
};

const FamilyLowering kConcatLowering = {
    .op_type = op_type::kConcat,
    .pack_weights = &PackConcat,
    .cpu_workspace = nullptr,
};

const FamilyLowering kShuffleChannelConcatLowering = {
    .op_type = op_type::kShuffleChannelConcat,
    .pack_weights = &PackConcat,
    .cpu_workspace = nullptr,
};

}  // namespace orvnn::writer
