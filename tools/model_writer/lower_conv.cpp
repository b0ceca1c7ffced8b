// Lowering of the convolution family for the CPU. A layer that the cached-convolution operator
// runs gets its weights packed in the layout its kernel reads (35 for 1x1, 36 or, as the options
// ask, the Winograd layout 38 for 3x3 stride 1, 37 for 3x3 stride 2; depthwise weights stay as
// given) and a workspace for the padded input copy; the network gets one convolution cache,
// sized for its most demanding layer.
#include <algorithm>
#include <cstring>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/conv/cached_conv_table.h"
#include "orvnn/cpu/conv/conv_op.h"
#include "orvnn/cpu/conv/deconv_op.h"
#include "orvnn/cpu/conv/weights_layout.h"
#include "orvnn/cpu/conv/winograd.h"
#include "orvnn/cpu/op_env.h"
#include "tools/model_writer/lowering.h"
#include "tools/model_writer/writer_steps.h"

namespace orvnn::writer {
namespace {

// Fifteen spare bytes let a start address be moved up to the next multiple of 16 without losing
// room at the end.
constexpr uint32_t kScratchAlignSlack = 15;

// Views the source layer's record bytes as the convolution record, so they must hold a whole
// LayerConvolution. What FoldInputZero changes goes to the arena's record and is not seen here.
const LayerConvolution& Params(const GraphLayer& g) {
  return *reinterpret_cast<const LayerConvolution*>(g.record.data());
}

bool IsU8(const Constant& c) { return c.data_type == dtype::kUint8 && !c.raw.empty(); }

// The weights layout of a layer with group 1 that the cached operator takes (the CPU factory's
// rule, which needs no shapes for group 1), or 0.
uint32_t PackedLayout(const GraphLayer& g, const WriteOptions& options) {
  const LayerConvolution& p = Params(g);
  if (g.inputs.size() != 1 || g.outputs.size() != 1 || g.owned.empty()) return 0;
  const bool u8 = IsU8(g.owned[0]);
  if (!u8 && (g.owned[0].data_type != dtype::kFloat32 || !g.owned[0].raw.empty())) return 0;
  if (p.i32Group != 1 || p.i32DilationH != 1 || p.i32DilationW != 1 || p.block_count != 1 ||
      p.i32PadType != 0)
    return 0;
  // The conditional binds more loosely than ||, so the pad value and activation tests both belong
  // to float layers; an 8-bit layer is turned away here for per-channel quantisation alone.
  if (u8 ? p.i32PerChannelQuant != 0 : p.fPadValue != 0.0f || p.i32ActType > 3) return 0;
  const bool k3 = p.i32KernelH == 3 && p.i32KernelW == 3,
             k1 = p.i32KernelH == 1 && p.i32KernelW == 1;
  const bool s1 = p.i32StrideH == 1 && p.i32StrideW == 1,
             s2 = p.i32StrideH == 2 && p.i32StrideW == 2;
  if (k1 && s1) return weights_layout::kPointwise;
  if (k3 && s1)
    return options.cpu_3x3_layout == weights_layout::kWinograd ? weights_layout::kWinograd
                                                               : weights_layout::kDirect3x3;
  if (k3 && s2) return weights_layout::kDirect3x3Stride2;
  return 0;
}

// Weights [Cout][Cin][K][K] in a grouped layout; padding slots hold `filler`.
template <class T>
std::vector<T> Pack(const std::vector<T>& plain, uint32_t layout, int32_t cout, int32_t cin,
                    T filler) {
  const bool pointwise = layout == weights_layout::kPointwise;
  const GroupedWeights g = pointwise ? PointwiseWeights(cin, cout) : Direct3x3Weights(cin, cout);
  // Starting from filler leaves the slots that hold no real weight already neutral. On the plain
  // side, with cin 4 and 9 taps, weight (oc 1, ic 2, t 3) is read at (1 x 4 + 2) x 9 + 3 = 57.
  std::vector<T> packed(static_cast<size_t>(g.Elements(cin)), filler);
  for (int32_t oc = 0; oc < cout; ++oc)
    for (int32_t ic = 0; ic < cin; ++ic)
      for (int32_t t = 0; t < g.taps; ++t)
        packed[GroupedIndex(g, cin, oc, ic, t)] = plain[(size_t(oc) * cin + ic) * g.taps + t];
  return packed;
}

// The 8-bit kernels take the input bytes as they are, so the bias carries the input zero
// point: bias - zi * sum of (w - zw) over the output's weights. Padding uses the zero point's
// byte, so that borders add nothing after the fold.
Status FoldInputZero(LoweringContext& context, GraphLayer& g) {
  auto& p = *At<LayerConvolution>(context.net, context.layer);
  const int32_t zi =
      TensorAt(context.net, LayerInputTensor(context.net, context.layer, 0))->zero_point;
  const uint8_t pad_byte = static_cast<uint8_t>(zi);
  // The float field serves as a byte holder: the zero point goes in its first byte and the other
  // three are cleared, so it must not be read back as a float.
  std::memset(&p.fPadValue, 0, sizeof(p.fPadValue));
  std::memcpy(&p.fPadValue, &pad_byte, 1);
  const uint32_t cout = g.owned[0].shape.b;
  if (cout == 0 || g.owned[0].raw.size() % cout != 0) return kNnBadArgument;
  const size_t per_output = g.owned[0].raw.size() / cout;
  // The fold needs a bias to write to, so a layer without one gets zeros at index 1, right after
  // the weights, and its arena record is marked to match.
  if (p.i32BiasTerm == 0) {
    g.owned.insert(g.owned.begin() + 1, Constant{.shape = {.w = cout},
                                                 .data_type = dtype::kInt32,
                                                 .raw = std::vector<uint8_t>(4 * cout, 0)});
    p.i32BiasTerm = 1;
  }
  // After the bias is in place: inserting it moves the constants.
  const Constant& w = g.owned[0];
  Constant& bias = g.owned[1];
  if (bias.raw.size() != 4 * size_t{cout}) return kNnBadArgument;
  for (uint32_t oc = 0; oc < cout; ++oc) {
    // The sum and its product with zi are held in 64 bits and narrowed only at the end. With zi
    // 128, zw 10 and weights 12 and 9 the sum is 2 - 1 = 1, so a bias of 500 becomes 372.
    int64_t sum = 0;
    for (size_t i = 0; i < per_output; ++i)
      sum += int64_t{w.raw[oc * per_output + i]} - w.zero_point;
    int32_t b;
    std::memcpy(&b, bias.raw.data() + 4 * oc, 4);
    b = static_cast<int32_t>(b - zi * sum);
    std::memcpy(bias.raw.data() + 4 * oc, &b, 4);
  }
  return kNnOk;
}

// Works on a copy of the source layer, so the graph keeps its plain weights. The fold must come
// before packing: it walks the bytes output by output in the plain order, which grouping and the
// Winograd transform destroy. It is done for 8-bit layers of any layout, 0 included.
Status PackConvWeights(LoweringContext& context) {
  GraphLayer packed = context.source;
  if (!packed.owned.empty() && IsU8(packed.owned[0])) {
    const Status s = FoldInputZero(context, packed);
    if (s != kNnOk) return s;
  }
  const uint32_t layout = PackedLayout(packed, context.options);
  if (layout == weights_layout::kWinograd) {
    Constant& w = packed.owned[0];
    const int32_t cout = static_cast<int32_t>(w.shape.b), cin = static_cast<int32_t>(w.shape.c);
    const size_t elements = size_t(cout) * cin * 9;
    // Transformed byte weights are 16-bit values, so `raw` grows to two bytes for each; the
    // constant's data type and shape stay as they were.
    if (IsU8(w)) {
      if (w.raw.size() != elements) return kNnBadArgument;
      const std::vector<int16_t> u = PackWinogradU8(w.raw, cout, cin, w.zero_point);
      w.raw.resize(u.size() * sizeof(int16_t));
      std::memcpy(w.raw.data(), u.data(), w.raw.size());
    } else {
      if (w.values.size() != elements) return kNnBadArgument;
      w.values = PackWinogradFloat(w.values, cout, cin);
    }
  } else if (layout != 0) {
    Constant& w = packed.owned[0];
    const int32_t cout = static_cast<int32_t>(w.shape.b), cin = static_cast<int32_t>(w.shape.c);
    const size_t elements = size_t(cout) * cin * (layout == weights_layout::kPointwise ? 1 : 9);
    if (IsU8(w)) {
      if (w.raw.size() != elements) return kNnBadArgument;
      // Filler equal to the weights' zero point makes w - zw zero, so the extra slots add nothing;
      // the float branch gets the same from 0.0.
      w.raw = Pack(w.raw, layout, cout, cin, static_cast<uint8_t>(w.zero_point));
    } else {
      if (w.values.size() != elements) return kNnBadArgument;
      w.values = Pack(w.values, layout, cout, cin, 0.0f);
    }
  }
  LoweringContext packed_context{context.net, context.layer, packed, context.options,
                                 context.weights};
  const Status s = PackConstantsAsGiven(packed_context);
  // Layout 0 ends here with the tensor's layout as PackConstantsAsGiven left it. Otherwise the
  // mark is set last, and CacheNeedOf later matches kernels against it.
  if (s != kNnOk || layout == 0) return s;
  TensorAt(context.net, LayerOwnedTensor(context.net, context.layer, 0))->layout = layout;
  return kNnOk;
}

// Goes by the class id in the operator record, so it can answer true only once the layer has its
// record; op_env 0 gives false.
bool IsCached(const NetArena* net, uint32_t layer) {
  auto* n = const_cast<NetArena*>(net);
  const uint32_t op_env = LayerAt(n, layer)->op_env;
  return op_env != 0 &&
         RawIdOfTypeWord(At<OpEnvHead>(n, op_env)->type_word) == cpu_class::kConvCachedOpt;
}

struct ConvIo {
  const LayerConvolution* p;
  const NetTensor* in;
  const NetTensor* out;
  const NetTensor* weights;
};

ConvIo IoOf(const NetArena* net, uint32_t layer) {
  auto* n = const_cast<NetArena*>(net);
  return {At<LayerConvolution>(n, layer), TensorAt(n, LayerInputTensor(n, layer, 0)),
          TensorAt(n, LayerOutputTensor(n, layer, 0)), TensorAt(n, LayerOwnedTensor(n, layer, 0))};
}

bool IsGeneral(const NetArena* net, uint32_t layer) {
  auto* n = const_cast<NetArena*>(net);
  const uint32_t op_env = LayerAt(n, layer)->op_env;
  return op_env != 0 && RawIdOfTypeWord(At<OpEnvHead>(n, op_env)->type_word) == cpu_class::kConv;
}

// The cached operator's padded input copy, or the general operator's scratch.
uint32_t ConvWorkspace(const NetArena* net, uint32_t layer) {
  if (IsGeneral(net, layer)) return ConvOpWorkspace(net, layer);
  if (!IsCached(net, layer)) return 0;
  const ConvIo io = IoOf(net, layer);
  const Paddings pad = PadsOf(*io.p);
  if ((pad.top | pad.left | pad.bottom | pad.right) == 0) return 0;
  const uint64_t h = uint64_t{io.in->dims[kDimH]} + pad.top + pad.bottom;
  const uint64_t w = uint64_t{io.in->dims[kDimW]} + pad.left + pad.right;
  const uint64_t c = io.in->dims[kDimC];
  // Float data is rounded up once per channel plane, 8-bit data once per row. For 3 channels of
  // 224 x 224 with padding 1 the sides are 226: at a plane factor of 4, float takes 4 x 3 x 51076
  // = 612912 bytes; at a row factor of 16, 8-bit takes 3 x 226 x 240 = 162720.
  const uint64_t bytes =
      io.in->data_type == dtype::kFloat32
          ? 4 * c * AlignUp(static_cast<uint32_t>(h * w), io.in->factors[kFactorPlane])
          : c * h * AlignUp(static_cast<uint32_t>(w), io.in->factors[kFactorRow]);
  // The clamp keeps a total past 32 bits from wrapping to a small size that would look valid.
  return static_cast<uint32_t>(std::min<uint64_t>(bytes + kScratchAlignSlack, UINT32_MAX));
}

// The cache that the layer's kernel needs, from the operator's own table; 0 when none fits.
uint32_t CacheNeedOf(const NetArena* net, uint32_t layer) {
  const ConvIo io = IoOf(net, layer);
  const LayerConvolution& p = *io.p;
  const uint32_t cin = io.in->dims[kDimC], cout = io.out->dims[kDimC];
  const bool depthwise = p.i32Group == cin && p.i32Group == cout;
  const bool is_float = io.in->data_type == dtype::kFloat32;
  // The cache is sized for the padded width, the same width as the copy that ConvWorkspace makes
  // room for.
  const CacheShape shape = {cin, cout, io.in->dims[kDimW] + p.i32PadLeft + p.i32PadRight};
  // The first matching row wins, so the table's order counts. A row with layout 0 accepts any
  // weights layout; size and stride are compared with the height values only.
  for (const CachedKernel& k : CachedKernels())
    if (k.is_float == is_float && k.depthwise == depthwise && k.size == p.i32KernelH &&
        k.stride == p.i32StrideH && (k.layout == 0 || k.layout == io.weights->layout))
      return k.need.Bytes(shape);
  return 0;
}

}  // namespace

// Must run after the layers have their operator records and packed weights, as both decide the
// size. One tensor serves all cached layers, hence the maximum and not the sum: needs of 4096 and
// 6144 bytes give 6144.
Status AddConvolutionCache(NetArena* net, BuiltNet* built) {
  uint32_t bytes = 0;
  for (uint32_t layer : built->steps)
    if (IsCached(net, layer)) bytes = std::max(bytes, CacheNeedOf(net, layer));
  if (bytes == 0) return kNnOk;
  const uint32_t tensor = NetTensor_Create(net);
  if (tensor == 0) return kNnNoMemory;
  NetTensor* t = TensorAt(net, tensor);
  t->flags = tensor_flags::kActivation;
  t->word_4 = 1;
  t->data_type = dtype::kUint8;
  t->layout = layout::kNchw;
  // One-byte elements and factors of 1 make the fourth dimension the exact byte count, with no
  // rounding.
  const uint32_t dims[5] = {1, 1, 1, bytes, 1};
  std::memcpy(t->dims, dims, sizeof(dims));
  SetFactors(*t, {{1, 1, 1, 1, 1}});
  NnModelHeader& h = net->header;
  ArenaList_Append(net, &h.tensors, h.tensors.count, tensor);
  h.word_196 = tensor;
  built->tensors.push_back(tensor);
  return kNnOk;
}

// The general operator keeps its workspace size at byte 16.
void RecordWorkspace(NetArena* net, uint32_t layer, uint32_t op_env, uint32_t offset,
                     uint32_t size) {
  // The class id tells which record type lies at op_env, so it is read first: writing through the
  // wrong type would put the size over other fields. The deconvolution call passes on the offset
  // but not the size.
  const uint32_t cls = RawIdOfTypeWord(At<OpEnvHead>(net, op_env)->type_word);
  if (cls == cpu_class::kDeConv) {
    DeConvRecordWorkspaces(net, layer, op_env, offset);
    return;
  }
  if (cls == cpu_class::kConv) {
    auto* record = At<ConvOpEnv>(net, op_env);
    record->workspace = offset;
    record->workspace_size = size;
    return;
  }
  auto* record = At<OpEnvWorkspace>(net, op_env);
  record->head.workspace = offset;
  record->workspace_size = size;
}

// A layer whose record is absent or of another class gets 0, so DeConvOpWorkspace is asked only
// about layers with its own record.
uint32_t DeConvWorkspace(const NetArena* net, uint32_t layer) {
  auto* n = const_cast<NetArena*>(net);
  const uint32_t op_env = LayerAt(n, layer)->op_env;
  const bool ours =
      op_env != 0 && RawIdOfTypeWord(At<OpEnvHead>(n, op_env)->type_word) == cpu_class::kDeConv;
  return ours ? DeConvOpWorkspace(net, layer) : 0;
}

// Deconvolution weights stay as given: the 8-bit sums subtract the input zero point.
const FamilyLowering kDeconvolutionLowering = {
    .op_type = op_type::kDeConv,
    .pack_weights = &PackConstantsAsGiven,
    .cpu_workspace = &DeConvWorkspace,
    .record_workspace = &RecordWorkspace,
};

const FamilyLowering kConvolutionLowering = {
    .op_type = op_type::kConvolution,
    .pack_weights = &PackConvWeights,
    .cpu_workspace = &ConvWorkspace,
    .record_workspace = &RecordWorkspace,
};

}  // namespace orvnn::writer
