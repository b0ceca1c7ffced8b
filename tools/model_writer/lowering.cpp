/*
 * Shares the steps of lowering that are not tied to one operator family. FindLowering picks a
 * layer's row of hooks, and PackConstantsAsGiven copies its constants. Each constant's bytes go to
 * WeightsWriter, and the returned offset becomes the slot of a new arena tensor that the layer
 * then lists as owned.
 */
#include "tools/model_writer/lowering.h"

#include <cmath>
#include <cstring>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net_tensor.h"

namespace orvnn::writer {
namespace {

constexpr uint32_t kConstantAlign = 16;

}  // namespace

WeightsWriter::WeightsWriter() : bytes_(kWeightsDataStart, 0) {}

uint32_t WeightsWriter::Append(const void* data, uint32_t bytes) {
  // Padding goes in before the data, so the blob's end may stay unaligned: 20 bytes placed at 128
  // end at 148, and the next constant starts at 160.
  bytes_.resize(AlignUp(static_cast<uint32_t>(bytes_.size()), kConstantAlign), 0);
  const uint32_t at = static_cast<uint32_t>(bytes_.size());
  bytes_.insert(bytes_.end(), static_cast<const uint8_t*>(data),
                static_cast<const uint8_t*>(data) + bytes);
  return at + kWeightsBaseBias;
}

int32_t FixedMultiplier(double ratio, uint32_t shift) {
  // A ratio of 0.3 with shift 8 gives 76.8, so 77. Clamping comes before the cast because
  // converting an out-of-range double to an integer is undefined.
  const double m = std::round(std::ldexp(ratio, static_cast<int>(shift)));
  return static_cast<int32_t>(std::fmin(std::fmax(m, INT32_MIN), INT32_MAX));
}

const FamilyLowering* FindLowering(uint32_t op_type) {
  for (uint32_t i = 0; i < kFamilyLoweringCount; ++i)
    if (kFamilyLowerings[i].op_type == op_type) return &kFamilyLowerings[i];
  for (uint32_t i = 0; i < kImageLoweringCount; ++i)
    if (kImageLowerings[i].op_type == op_type) return &kImageLowerings[i];
  return nullptr;
}

uint32_t NewOwnedTensor(NetArena* net, const Constant& c, uint32_t data_type) {
  const uint32_t tensor = NetTensor_Create(net);
  if (tensor == 0) return 0;
  NetTensor* t = At<NetTensor>(net, tensor);
  t->flags = 0;
  t->data_type = data_type;
  const uint32_t dims[5] = {c.shape.b, c.shape.c, c.shape.h, c.shape.w, c.shape.d};
  std::memcpy(t->dims, dims, sizeof(dims));
  t->scale = c.scale;
  t->zero_point = c.zero_point;
  return tensor;
}

Status PackConstantsAsGiven(LoweringContext& context) {
  NetArena* net = context.net;
  const auto& owned = context.source.owned;
  if (owned.empty()) return kNnOk;
  IoPair pair{};
  IoPair_Init(net, &pair, static_cast<uint32_t>(owned.size()));
  for (uint32_t i = 0; i < owned.size(); ++i) {
    const Constant& c = owned[i];
    // The new tensor has no slot yet; it is set below once the bytes have their place.
    const uint32_t tensor = NewOwnedTensor(net, c, c.data_type);
    if (tensor == 0) return kNnNoMemory;
    NetTensor* t = At<NetTensor>(net, tensor);
    t->slot = c.raw.empty()
                  ? context.weights.Append(c.values.data(),
                                           static_cast<uint32_t>(c.values.size() * sizeof(float)))
                  : context.weights.Append(c.raw.data(), static_cast<uint32_t>(c.raw.size()));
    IoPairSet(net, pair, i, tensor);
  }
  // Attached last, so running out of tensors leaves the layer's owned list as it was.
  LayerAt(net, context.layer)->owned = pair;
  return kNnOk;
}

}  // namespace orvnn::writer
