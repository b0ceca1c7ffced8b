// The dequantising operator: y = S x + k with k = -(S Z), an 8-bit tensor to float with the
// input's scale S and the low byte of its zero point Z. The product and the sum round
// separately.
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn {
namespace {

using namespace layers;

Status mf_OrvN_Dequantize_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  if (in.data_type != dtype::kUint8 || out.data_type != dtype::kFloat32 || C(in) != C(out) ||
      H(in) != H(out) || W(in) != W(out) || B(in) > B(out))
    return kNnBadArgument;
  const float s = in.scale;
  const float k = -(s * static_cast<float>(static_cast<uint8_t>(in.zero_point)));
  for (uint32_t b = 0; b < B(in); ++b)
    for (uint32_t c = 0; c < C(in); ++c)
      for (uint32_t h = 0; h < H(in); ++h) {
        const uint8_t* x = ByteData(in) + PlaneAt(in, b, c) + h * Row(in);
        float* y = FloatData(out) + PlaneAt(out, b, c) + size_t{h} * W(out);
        for (uint32_t w = 0; w < W(in); ++w) {
          const float product = s * static_cast<float>(x[w]);
          y[w] = product + k;
        }
      }
  return kNnOk;
}

constexpr uint32_t kDequantizeRecord = 36;

}  // namespace

const OpEnvDesc Dequantize_OpEnv = layers::PlainOpEnvDesc<cpu_class::kDequantize, kDequantizeRecord,
                                                          &mf_OrvN_Dequantize_forward>();

}  // namespace orvnn
