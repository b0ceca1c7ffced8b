// The cached-convolution operator: checks a convolution layer against its kernels, picks one by
// data type, geometry, weights layout and the size of the network's convolution cache, and
// calls it once per batch item with an argument record. No other convolution path is tried.
#include <cfloat>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/cpu/conv/cached_conv.h"
#include "orvnn/cpu/conv/cached_conv_table.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

// Given both to OpEnvConstruct and to the descriptor's object_size; the two must agree.
constexpr uint32_t kRecordSize = 40;
constexpr float kRelu6Clip = 6.0f;
// Has to be a power of two, as Scratch rounds with a bit mask.
constexpr uintptr_t kScratchAlign = 16;
constexpr uint32_t kMaxQuantShift = 63;

constexpr const char* kForwardTag = "mf_OrvN_Conv_Cached_Opt_forward";
constexpr const char* kFloatSelectTag = "mf_OrvN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide";
constexpr const char* kU8SelectTag = "mf_OrvN_Conv_Cached_Opt_U8_OpEnv_KnlSlide";
constexpr const char* kFloatDriveTag = "mf_OrvN_Conv_FLOAT_OpEnv_KnlSlide_Cache";
constexpr const char* kUnsupported = "[ERROR] Unsupported Cached-optimizing Convolution.";

struct Layer {
  const LayerConvolution* p;
  const NetTensor* in;
  NetTensor* out;
  const NetTensor* weights;
};

// Collects the layer's first input, first output and first owned tensor, the weights, without
// checking them. The entry points test in and out for null before use; Select tests the weights.
Layer LayerOf(NetArena* net, uint32_t layer) {
  return {At<LayerConvolution>(net, layer), TensorAt(net, LayerInputTensor(net, layer, 0)),
          TensorAt(net, LayerOutputTensor(net, layer, 0)),
          TensorAt(net, LayerOwnedTensor(net, layer, 0))};
}

// Owned tensors are found by position: weights at 0, the bias at 1 when there is one, PReLU slopes
// last. Null means that the tensor is absent.
const uint8_t* OwnedData(NetArena* net, uint32_t layer, uint32_t i) {
  const NetTensor* t = TensorAt(net, LayerOwnedTensor(net, layer, i));
  return t != nullptr ? ConstantData(net, *t) : nullptr;
}

// The network's convolution cache, or null when the network has none that is usable.
const NetTensor* UsableCache(NetArena* net) {
  // word_196 is the cache tensor's place in the arena, and 0 stands for no cache.
  if ((net->header.flags & header_flags::kHasParameters) == 0 || net->header.word_196 == 0)
    return nullptr;
  const NetTensor* cache = TensorAt(net, net->header.word_196);
  if (cache == nullptr || static_cast<int32_t>(cache->word_4) < 1 || cache->data == nullptr)
    return nullptr;
  return cache;
}

// The cache's byte size from its dims and factors, in 32 bits as the models are sized.
uint32_t CacheBytes(const NetTensor& t) {
  // The low four bits of the data type act as the element size in bytes. Each dim is first rounded
  // up to its factor, so a dim of 10 with factor 8 counts as 16.
  uint32_t n = t.data_type & 0xFu;
  for (int i = 0; i < 5; ++i) n *= AlignUp(t.dims[i], t.factors[i]);
  return n;
}

// The pads are stored unsigned; read as signed, a value such as 0xFFFFFFFF is -1 and is refused.
// This has to run before Select, which adds the pads to the width, and before the records narrow
// them to int32_t.
bool PadsValid(const LayerConvolution& p) {
  return static_cast<int32_t>(p.i32PadTop) >= 0 && static_cast<int32_t>(p.i32PadLeft) >= 0 &&
         static_cast<int32_t>(p.i32PadBottom) >= 0 && static_cast<int32_t>(p.i32PadRight) >= 0;
}

// The row of the kernel table that fits the layer, or null.
const CachedKernel* Select(NetArena* net, const Layer& l, bool is_float) {
  // Without a usable cache no kernel is ever chosen. The drivers rely on this: after a successful
  // Select they dereference UsableCache and the weights without testing them again.
  const NetTensor* cache = UsableCache(net);
  if (cache == nullptr || l.weights == nullptr) return nullptr;
  const LayerConvolution& p = *l.p;
  const uint32_t cin = l.in->dims[kDimC], cout = l.out->dims[kDimC];
  // A layer with one input channel, one output channel and group 1 also counts as depthwise, so
  // only depthwise rows can serve it. Any other grouping, such as group 2 with 8 channels, is
  // refused below.
  const bool depthwise = p.i32Group == cin && p.i32Group == cout;
  if (!depthwise && p.i32Group != 1) return nullptr;
  if (p.i32DilationH != 1 || p.i32DilationW != 1 || p.block_count != 1 || p.i32PadType != 0)
    return nullptr;
  // Float layers must pad with 0 and use an activation no higher than PReLU. The 8-bit path skips
  // this test and hands its pad byte to the kernel.
  if (is_float && (p.fPadValue != 0.0f || static_cast<int32_t>(p.i32ActType) > kConvActPRelu))
    return nullptr;
  if (p.i32KernelH != p.i32KernelW || p.i32StrideH != p.i32StrideW) return nullptr;
  // Cache needs are computed from the padded width: 224 columns with pads of 1 on both sides count
  // as 226.
  const CacheShape shape = {cin, cout, l.in->dims[kDimW] + p.i32PadLeft + p.i32PadRight};
  const uint32_t bytes = CacheBytes(*cache);
  // The first fitting row wins, so the table's order is an order of preference. A row that needs
  // more cache than there is gets skipped, and a later one with a smaller need can still serve the
  // layer.
  for (const CachedKernel& k : CachedKernels()) {
    if (k.is_float != is_float || k.depthwise != depthwise || k.size != p.i32KernelH ||
        k.stride != p.i32StrideH)
      continue;
    // A row with layout 0 accepts weights of any layout.
    if (k.layout != 0 && k.layout != l.weights->layout) continue;
    if (k.need.Bytes(shape) > bytes) continue;
    return &k;
  }
  return nullptr;
}

// Rounds the workspace address up to the next multiple of 16, for example 0x1009 to 0x1010. The
// usable area can therefore start up to 15 bytes into the workspace, and the space reserved for it
// has to allow for that.
void* Scratch(NetArena* net, uint32_t op_env) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(OpEnvWorkspacePtr(net, op_env));
  return reinterpret_cast<void*>((at + kScratchAlign - 1) & ~(kScratchAlign - 1));
}

bool AnyPad(const LayerConvolution& p) {
  return (p.i32PadTop | p.i32PadLeft | p.i32PadBottom | p.i32PadRight) != 0;
}

// The record of batch item `b` of a float layer, as kernel `k` takes it.
ConvCacheArgs_FL FloatArgs(NetArena* net, uint32_t op_env, uint32_t layer, const Layer& l,
                           uint32_t b) {
  // Call only after Select has succeeded, since the cache is dereferenced unchecked below.
  const LayerConvolution& p = *l.p;
  const uint32_t in_plane = CpuStrides(*l.in).channel, out_plane = CpuStrides(*l.out).channel;
  const NetLayer* head = LayerAt(net, layer);
  // Batch items lie C planes apart, counted in floats: item 1 of a tensor with 16 channels and
  // planes of 1000 starts 16000 floats in. PReLU slopes are the last owned tensor, so their index
  // is 2 with a bias and 1 without. Activations other than ReLU6 get FLT_MAX as their clip, which
  // leaves finite sums unclipped from above. pScratch is null when the layer has no pads.
  return {
      .pfIn = static_cast<const float*>(l.in->data) + size_t{b} * l.in->dims[kDimC] * in_plane,
      .i32InC = static_cast<int32_t>(l.in->dims[kDimC]),
      .i32InH = static_cast<int32_t>(l.in->dims[kDimH]),
      .i32InW = static_cast<int32_t>(l.in->dims[kDimW]),
      .i32InPlane = static_cast<int32_t>(in_plane),
      .pfOut = static_cast<float*>(l.out->data) + size_t{b} * l.out->dims[kDimC] * out_plane,
      .i32OutC = static_cast<int32_t>(l.out->dims[kDimC]),
      .i32OutH = static_cast<int32_t>(l.out->dims[kDimH]),
      .i32OutW = static_cast<int32_t>(l.out->dims[kDimW]),
      .i32OutPlane = static_cast<int32_t>(out_plane),
      .pfWeight = reinterpret_cast<const float*>(OwnedData(net, layer, 0)),
      .pfBias =
          p.i32BiasTerm == 1 ? reinterpret_cast<const float*>(OwnedData(net, layer, 1)) : nullptr,
      .i32BiasTerm = static_cast<int32_t>(p.i32BiasTerm),
      .i32PadLeft = static_cast<int32_t>(p.i32PadLeft),
      .i32PadTop = static_cast<int32_t>(p.i32PadTop),
      .i32PadRight = static_cast<int32_t>(p.i32PadRight),
      .i32PadBottom = static_cast<int32_t>(p.i32PadBottom),
      .fPadValue = p.fPadValue,
      .fClipMax = p.i32ActType == kConvActRelu6 ? kRelu6Clip : FLT_MAX,
      .pfSlope = p.i32ActType == kConvActPRelu
                     ? reinterpret_cast<const float*>(OwnedData(net, layer, head->owned.count - 1))
                     : nullptr,
      .i32ActType = static_cast<int32_t>(p.i32ActType),
      .pCache = UsableCache(net)->data,
      .pScratch = AnyPad(p) ? Scratch(net, op_env) : nullptr,
  };
}

Status DriveFloat(NetArena* net, uint32_t op_env, uint32_t layer, const Layer& l,
                  const CachedKernel& k) {
  if (l.out->dims[kDimB] != l.in->dims[kDimB]) {
    OpReport(kFloatDriveTag, __LINE__, "Error: The batch size of input and output is not equal.");
    return kNnBadArgument;
  }
  // Items run one after another because their records share one cache and one scratch area. Each
  // gets a fresh record.
  for (uint32_t b = 0; b < l.out->dims[kDimB]; ++b) {
    ConvCacheArgs_FL a = FloatArgs(net, op_env, layer, l, b);
    k.run_float(&a);
  }
  return kNnOk;
}

Status ForwardFloat(NetArena* net, uint32_t op_env, uint32_t layer, const Layer& l) {
  const CachedKernel* k = Select(net, l, true);
  if (k == nullptr) {
    OpReport(kFloatSelectTag, __LINE__, kUnsupported);
    return kNnNotSupported;
  }
  return DriveFloat(net, op_env, layer, l, *k);
}

Status mf_OrvN_Conv_U8_OpEnv_KnlSlide_Cache(NetArena* net, uint32_t op_env, uint32_t layer,
                                            const Layer& l, const CachedKernel& k) {
  if (l.out->dims[kDimB] != l.in->dims[kDimB]) return kNnBadArgument;
  const LayerConvolution& p = *l.p;
  // The requantisation rounds by 2^(shift - 1) in 64 bits.
  if (p.u8QuantShift < 1 || p.u8QuantShift > kMaxQuantShift) return kNnBadArgument;
  const TensorStrides in_s = CpuStrides(*l.in), out_s = CpuStrides(*l.out);
  const auto* bias =
      p.i32BiasTerm == 1 ? reinterpret_cast<const int32_t*>(OwnedData(net, layer, 1)) : nullptr;
  // The 8-bit pad value is the first byte of the field's storage, not its value as a float. On a
  // little-endian machine, stored bits 0x00000080 give 128, while the float 128.0 (0x43000000)
  // would give 0.
  uint8_t pad_byte;
  std::memcpy(&pad_byte, &p.fPadValue, 1);
  // Scratch and cache do not depend on the batch item, so they are resolved once before the loop.
  void* scratch = AnyPad(p) ? Scratch(net, op_env) : nullptr;
  void* cache = UsableCache(net)->data;
  for (uint32_t b = 0; b < l.out->dims[kDimB]; ++b) {
    // Row pitches and plane strides are in bytes here, and the zero points are cut to their low 8
    // bits. The weights pointer is known to be non-null because Select returns no kernel without
    // it.
    ConvCacheArgs_U8 a = {
        .pu8In =
            static_cast<const uint8_t*>(l.in->data) + size_t{b} * l.in->dims[kDimC] * in_s.channel,
        .i32InC = static_cast<int32_t>(l.in->dims[kDimC]),
        .i32InH = static_cast<int32_t>(l.in->dims[kDimH]),
        .i32InW = static_cast<int32_t>(l.in->dims[kDimW]),
        .i32InPitch = static_cast<int32_t>(in_s.row),
        .i32InPlane = static_cast<int32_t>(in_s.channel),
        .pu8Out =
            static_cast<uint8_t*>(l.out->data) + size_t{b} * l.out->dims[kDimC] * out_s.channel,
        .i32OutC = static_cast<int32_t>(l.out->dims[kDimC]),
        .i32OutH = static_cast<int32_t>(l.out->dims[kDimH]),
        .i32OutW = static_cast<int32_t>(l.out->dims[kDimW]),
        .i32OutPitch = static_cast<int32_t>(out_s.row),
        .i32OutPlane = static_cast<int32_t>(out_s.channel),
        .i32BiasTerm = static_cast<int32_t>(p.i32BiasTerm),
        .pu8Weight = OwnedData(net, layer, 0),
        .pi32Bias = bias,
        .u8WeightZero = static_cast<uint8_t>(l.weights->zero_point),
        .u8OutZero = static_cast<uint8_t>(l.out->zero_point),
        .u8InZero = static_cast<uint8_t>(l.in->zero_point),
        .i32QuantMul = p.i32QuantMul,
        .i32QuantShift = p.u8QuantShift,
        .i32PadLeft = static_cast<int32_t>(p.i32PadLeft),
        .i32PadTop = static_cast<int32_t>(p.i32PadTop),
        .i32PadRight = static_cast<int32_t>(p.i32PadRight),
        .i32PadBottom = static_cast<int32_t>(p.i32PadBottom),
        .u8PadValue = pad_byte,
        .pCache = cache,
        .pScratch = scratch,
    };
    k.run_u8(&a);
  }
  return kNnOk;
}

Status ForwardU8(NetArena* net, uint32_t op_env, uint32_t layer, const Layer& l) {
  // Per-channel requantisation has no kernel here.
  const CachedKernel* k = l.p->i32PerChannelQuant == 0 ? Select(net, l, false) : nullptr;
  if (k == nullptr) {
    OpReport(kU8SelectTag, __LINE__, kUnsupported);
    return kNnNotSupported;
  }
  return mf_OrvN_Conv_U8_OpEnv_KnlSlide_Cache(net, op_env, layer, l, *k);
}

}  // namespace

void mf_OrvN_Conv_Cached_Opt_OpEnv_Construct(NetArena* net, void* record) {
  OpEnvConstruct<cpu_class::kConvCachedOpt, kRecordSize>(net, record);
}

// Rebases the workspace offset on the network's pool block.
Status mf_OrvN_Conv_Cached_Opt_OpEnv_Init(NetArena* net, uint32_t op_env, uint32_t layer,
                                          uint32_t mem_env) {
  return OpEnvWorkspaceInit<>(net, op_env, layer, mem_env);
}

// Nothing to prepare: the kernel is selected anew in every forward call, so changed dims or
// another cache size take effect on the next run.
Status mf_OrvN_Conv_Cached_Opt_OpEnv_Prepare(NetArena*, uint32_t, uint32_t) { return kNnOk; }

// Checks buffers, data types and pads in that order before a kernel is selected, because selection
// and the argument records use these values without further tests. Equal batch sizes are checked
// later, by the drivers.
Status mf_OrvN_Conv_Cached_Opt_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const Layer l = LayerOf(net, layer);
  if (l.in == nullptr || l.out == nullptr || l.in->data == nullptr || l.out->data == nullptr)
    return kNnBadArgument;
  const bool is_float = l.in->data_type == dtype::kFloat32;
  if (!is_float && l.in->data_type != dtype::kUint8) {
    OpReport(kForwardTag, __LINE__, "[Error] Unsupported Data Type.");
    return kNnNotSupported;
  }
  // An output of another type than the input's would be written as the input's type.
  if (l.out->data_type != l.in->data_type) {
    OpReport(kForwardTag, __LINE__, "[Error] Unsupported Data Type.");
    return kNnNotSupported;
  }
  if (!PadsValid(*l.p)) return kNnBadArgument;
  const Status s =
      is_float ? ForwardFloat(net, op_env, layer, l) : ForwardU8(net, op_env, layer, l);
  // Adds a second report naming the path that failed, after any more specific one from below; the
  // status itself is passed on unchanged.
  if (s != kNnOk)
    OpReport(kForwardTag, __LINE__,
             is_float ? "[ERROR] mf_OrvN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide"
                      : "[ERROR] mf_OrvN_Conv_Cached_Opt_U8_OpEnv_KnlSlide");
  return s;
}

// Plans the call that the float forward path would make for batch item b, without running it.
// Where forward reports an error, this returns false silently and leaves *call untouched. Records
// planned for different items of one layer hold the same pCache and pScratch, so they must not run
// at the same time as they stand.
bool PlanCachedFloatCall(NetArena* net, uint32_t layer, uint32_t b, CachedFloatCall* call) {
  const NetLayer* head = LayerAt(net, layer);
  const Layer l = LayerOf(net, layer);
  // op_env 0 means the layer has no operator environment yet, and FloatArgs needs one to find the
  // workspace.
  if (head == nullptr || head->op_env == 0 || l.in == nullptr || l.out == nullptr ||
      l.in->data == nullptr || l.out->data == nullptr || l.in->data_type != dtype::kFloat32 ||
      l.out->data_type != dtype::kFloat32 || !PadsValid(*l.p) ||
      l.out->dims[kDimB] != l.in->dims[kDimB] || b >= l.out->dims[kDimB])
    return false;
  const CachedKernel* k = Select(net, l, true);
  if (k == nullptr || OwnedData(net, layer, 0) == nullptr) return false;
  *call = {.kernel = k->run_float,
           .args = FloatArgs(net, head->op_env, layer, l, b),
           .cache_bytes = CacheBytes(*UsableCache(net)),
           .size = static_cast<int32_t>(k->size),
           .stride = static_cast<int32_t>(k->stride),
           .depthwise = k->depthwise};
  return true;
}

// The environment holds nothing that needs releasing here, so destroy and uninit are the shared
// defaults; extra and io_reshape stay null.
const OpEnvDesc kConvCachedOptOpEnvDesc = {
    .object_size = kRecordSize,
    .construct = &mf_OrvN_Conv_Cached_Opt_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = &mf_OrvN_Conv_Cached_Opt_OpEnv_Init,
    .uninit = &OpEnvDefaultSlot,
    .prepare = &mf_OrvN_Conv_Cached_Opt_OpEnv_Prepare,
    .run = &mf_OrvN_Conv_Cached_Opt_forward,
};

}  // namespace orvnn
