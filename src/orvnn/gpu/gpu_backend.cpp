/*
 * Provides the GPU backend's operation table and object types, and registers both with the core. A
 * network comes up through GpuNetInit, over the caller's work memory, or GpuNetCreate, over its
 * own; both go through BringUp, which takes the device environment, then tensor memory, then the
 * operators. GpuNetUninit gives them back starting with the operators. The per-index setters and
 * getters first turn an input or output index into a layer, where layer 0 means there is none, and
 * then call the core's function for that layer. External-parameter calls are gated by the level in
 * the network's header.
 */
#include "orvnn/gpu/gpu_backend.h"

#include "orvnn/core/arena.h"
#include "orvnn/core/ext_param_block.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/gpu/gpu_device.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ocl_tensor.h"
#include "orvnn/gpu/ops/activation_ops.h"
#include "orvnn/gpu/ops/colour_ops.h"
#include "orvnn/gpu/ops/concat_op.h"
#include "orvnn/gpu/ops/conv3d_op.h"
#include "orvnn/gpu/ops/conv_op.h"
#include "orvnn/gpu/ops/deconv_op.h"
#include "orvnn/gpu/ops/dynamic_weight_op.h"
#include "orvnn/gpu/ops/eltwise_op.h"
#include "orvnn/gpu/ops/io_ops.h"
#include "orvnn/gpu/ops/layout_ops.h"
#include "orvnn/gpu/ops/matrix_ops.h"
#include "orvnn/gpu/ops/norm_ops.h"
#include "orvnn/gpu/ops/other_ops.h"
#include "orvnn/gpu/ops/pool_op.h"
#include "orvnn/gpu/ops/reduce_ops.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"
#include "orvnn/gpu/ops/slice_pad_ops.h"
#include "orvnn/gpu/ops/winograd_op.h"

namespace orvnn::gpu {
namespace {

// Env, constant memory and operators over the header's work memory.
Status BringUp(NetArena** handle_out, NetArena* net) {
  // The public interface reaches a network's operations through this header field, so it is set
  // before the steps that can fail.
  net->header.backend = &GpuBackendInterface();
  Status s = CreateBackendEnv(&net->header.device_env, net->header.backend_type);
  if (s != kNnOk) return s;
  // Tensor memory comes before the operators, and InitOps is skipped when it fails. A failure of
  // either step ends in the same unwinding below.
  s = InitTensorMemory(net);
  if (s == kNnOk) s = InitOps(net);
  if (s != kNnOk) {
    // Nothing stays initialised: the core has unwound the operators and the pool; the
    // constants and the runtime use go back here. The handle goes too, so that no caller
    // destroys the network a second time and gives back a use another network holds.
    (void)ReleaseTensorMemory(net);
    (void)DestroyBackendEnv(net->header.device_env);
    if (handle_out != nullptr) *handle_out = nullptr;
  }
  return s;
}

Status GpuNetInit(NetArena** handle_out, NetArena* net, uint32_t, const void*, uint32_t, void* work,
                  uint32_t, const OrvNN_Options*) {
  // The work memory belongs to the caller here, and this flag is what tells the two kinds of
  // network apart. GpuNetUninit calls NetFreeOwnWork for both kinds, so a flag left set would
  // claim memory that the backend never allocated.
  net->header.flags &= ~header_flags::kOwnWorkMemory;
  // Null work memory is accepted only when the header asks for 0 bytes. The pointer is merely
  // tested here; BringUp works from what the header holds.
  if (work == nullptr && net->header.work_size != 0) {
    if (handle_out != nullptr) *handle_out = nullptr;
    return kNnBadArgument;
  }
  return BringUp(handle_out, net);
}

// As Init, over work memory of the backend's own.
Status GpuNetCreate(NetArena** handle_out, NetArena* net, uint32_t, const void*, uint32_t,
                    const OrvNN_Options*) {
  // The allocation must come first, because BringUp places the constants and operators over the
  // header's work memory.
  Status s = NetAllocOwnWork(net);
  if (s == kNnOk) s = BringUp(handle_out, net);
  if (s != kNnOk) {
    // Reached after a failed allocation as well as after a failed BringUp, so NetFreeOwnWork has
    // to cope with a network that got no memory. By then BringUp has already given back whatever
    // it took itself.
    NetFreeOwnWork(net);
    if (handle_out != nullptr) *handle_out = nullptr;
  }
  return s;
}

Status GpuNetForward(NetArena* net, void* ext_param) {
  // The caller's pointer is read as an ExtParamBlock, so it must be null or point to one. A block
  // with a non-zero forward_refused stops the run before any operator executes; null skips the
  // test and runs without a block.
  if (ext_param != nullptr && static_cast<const ExtParamBlock*>(ext_param)->forward_refused != 0) {
    return kNnNotSupported;
  }
  return NetRun(net, ext_param, nullptr, nullptr);
}

Status GpuNetUninit(NetArena* net) {
  // Each step runs even when an earlier one failed, so one error does not keep the rest from being
  // released. The operators go first because they work on the tensor memory, and the environment
  // goes after both.
  const Status a = UninitOps(net);
  const Status b = ReleaseTensorMemory(net);
  const Status c = NetClearUserBuffers(net);
  (void)DestroyBackendEnv(net->header.device_env);
  NetFreeOwnWork(net);
  // Marks the network as needing preparation again, now that its operators and memory are gone.
  net->header.flags |= header_flags::kPrepareNeeded;
  // The first failure in order wins: if the operators end well but both later steps fail, the
  // caller gets the status of ReleaseTensorMemory. The environment's result is dropped.
  return a != kNnOk ? a : (b != kNnOk ? b : c);
}

// The core function is a template argument, not a run-time one, so each instance is an ordinary
// function whose address fits a table slot. This one is OnInput with the value type fixed to
// void*.
template <void (*Set)(NetArena*, uint32_t, void*)>
void OnInputBuffer(NetArena* net, uint32_t i, void* value) {
  if (const uint32_t layer = NetGetInputLayer(net, i); layer != 0) Set(net, layer, value);
}
// V may also be a place to write to, as in GpuNetGetInputTensor. An index without a layer then
// writes nothing and the caller's pointer keeps its old value, so callers should initialise it.
template <class V, void (*Set)(NetArena*, uint32_t, V)>
void OnInput(NetArena* net, uint32_t i, V value) {
  if (const uint32_t layer = NetGetInputLayer(net, i); layer != 0) Set(net, layer, value);
}
// The same for outputs; only the lookup from index to layer differs, as inputs and outputs are
// numbered separately.
template <class V, void (*Set)(NetArena*, uint32_t, V)>
void OnOutput(NetArena* net, uint32_t i, V value) {
  if (const uint32_t layer = NetGetOutputLayer(net, i); layer != 0) Set(net, layer, value);
}

// An index without a layer returns 0 and leaves out untouched; otherwise the result is that of
// NetGetInputShape.
uint32_t InputShape(NetArena* net, uint32_t i, uint32_t* out, uint32_t capacity) {
  const uint32_t layer = NetGetInputLayer(net, i);
  return layer == 0 ? 0 : NetGetInputShape(net, layer, out, capacity);
}
uint32_t OutputShape(NetArena* net, uint32_t i, uint32_t* out, uint32_t capacity) {
  const uint32_t layer = NetGetOutputLayer(net, i);
  return layer == 0 ? 0 : NetGetOutputShape(net, layer, out, capacity);
}

// Scale and zero point of an output: its first input tensor's.
const NetTensor* OutputTensorOf(NetArena* net, uint32_t i) {
  // Null stands for an index without an output layer, and both callers turn it into their neutral
  // value. The tensor is the one feeding the output layer, hence slot 0 of its inputs.
  const uint32_t layer = NetGetOutputLayer(net, i);
  return layer == 0 ? nullptr : TensorAt(net, LayerInputTensor(net, layer, 0));
}

// Both conditions must hold, and levels include the lower ones: a level 2 network passes the tests
// for 1 and 2, while a level 1 network is refused only by GpuNetSelectSubNet.
bool HasExtParams(const NetArena* net, uint32_t level) {
  return (net->header.flags & header_flags::kHasParameters) != 0 &&
         net->header.extension_level >= level;
}

Status NotSupported(NetArena*, uint32_t) { return kNnNotSupported; }

}  // namespace

// Has external linkage, which is why the unnamed namespace closes before it and reopens after it.
uint32_t GpuNetQuery(const void* header, uint32_t selector) {
  switch (selector) {
    // These selectors answer 1 without looking at the header.
    case 0x80000001u:
    case 0x80000002u:
    case 0x80000004u:
      return 1;
    // The only selector that reads the header, which must then be a valid NnModelHeader. An
    // unknown selector gives 0, which a caller cannot tell from a work size of 0.
    case 0x40000001u:
      return static_cast<const NnModelHeader*>(header)->work_size;
    default:
      return 0;
  }
}

namespace {

// The table's operations. Setters and getters of the i-th input or output layer are instances of
// the templates above; out-of-range indices are ignored or give neutral values.
constexpr auto GpuNetSetInputBuffer = &OnInputBuffer<&NetSetInputBuffer>;
// The getter fits the setter template because its value is the address that receives the tensor
// pointer.
constexpr auto GpuNetGetInputTensor = &OnInput<NetTensor**, &NetGetInputTensor>;
constexpr auto GpuNetSetInputShape = &OnInput<const uint32_t*, &NetSetInputShape>;
constexpr auto GpuNetSetInputAlign = &OnInput<const uint32_t*, &NetSetInputAlign>;
constexpr auto GpuNetSetInputDataType = &OnInput<uint32_t, &NetSetInputDataType>;
constexpr auto GpuNetSetInputLayout = &OnInput<uint32_t, &NetSetInputLayout>;
constexpr auto GpuNetSetOutputBuffer = &OnOutput<void*, &NetSetOutputBuffer>;
constexpr auto GpuNetGetOutputTensor = &OnOutput<NetTensor**, &NetGetOutputTensor>;
constexpr auto GpuNetSetOutputShape = &OnOutput<const uint32_t*, &NetSetOutputShape>;
constexpr auto GpuNetSetOutputAlign = &OnOutput<const uint32_t*, &NetSetOutputAlign>;
constexpr auto GpuNetSetOutputDataType = &OnOutput<uint32_t, &NetSetOutputDataType>;
constexpr auto GpuNetSetOutputLayout = &OnOutput<uint32_t, &NetSetOutputLayout>;
constexpr auto GpuNetGetInputShape = &InputShape;
constexpr auto GpuNetGetOutputShape = &OutputShape;
// Takes no input or output index, so the core's function goes into the table without a wrapper.
constexpr auto GpuNetSetParam = &NetSetParam;
constexpr auto GpuNetReserved19 = &NotSupported;

// Input scale and zero point come from the input layer's own record, unlike the outputs', which
// come from a tensor. The neutral pair 1 and 0 leaves values unchanged, since (q - 0) x 1 = q.
float GpuNetGetInputScale(NetArena* net, uint32_t i) {
  const uint32_t layer = NetGetInputLayer(net, i);
  return layer == 0 ? 1.0f : At<LayerInput>(net, layer)->input_scale;
}
uint32_t GpuNetGetInputZeroPoint(NetArena* net, uint32_t i) {
  const uint32_t layer = NetGetInputLayer(net, i);
  return layer == 0 ? 0u : At<LayerInput>(net, layer)->input_zero_point;
}
float GpuNetGetOutputScale(NetArena* net, uint32_t i) {
  const NetTensor* t = OutputTensorOf(net, i);
  return t == nullptr ? 1.0f : t->scale;
}
uint32_t GpuNetGetOutputZeroPoint(NetArena* net, uint32_t i) {
  const NetTensor* t = OutputTensorOf(net, i);
  // The cast keeps the bit pattern, so a zero point of -1 arrives as 0xFFFFFFFF and the caller has
  // to convert it back to a signed value.
  return t == nullptr ? 0u : static_cast<uint32_t>(t->zero_point);
}

// The external-parameter operations need a model with external parameters at their level.
Status GpuNetBindExtParam(NetArena* net, void* block, uint32_t size) {
  // This test must come before HeaderExt, as the level 1 extension is there to be written only in
  // a network of that level.
  if (!HasExtParams(net, 1)) return kNnNotSupported;
  // The header keeps the address and not a copy, so the caller's block must stay alive for as long
  // as the network may use it.
  HeaderExt(net, 1)->bound_ext_block = block;
  return NetBindExtParam(net, block, size);
}
// Refused for every network, whatever its level; binding, syncing and enabling are the operations
// that can work here.
Status GpuNetUpdateExtParam(NetArena*, void*, uint32_t) { return kNnNotSupported; }
Status GpuNetSyncExtParam(NetArena* net) {
  return HasExtParams(net, 1) ? NetSyncExtParam(net) : kNnNotSupported;
}
Status GpuNetSetExtParamEnabled(NetArena* net, uint32_t enable) {
  return HasExtParams(net, 1) ? NetSetExtParamEnabled(net, enable) : kNnNotSupported;
}
Status GpuNetSelectSubNet(NetArena* net, const uint32_t* in, uint32_t n, const uint32_t* out,
                          uint32_t m) {
  // The one operation that needs level 2. A network with external parameters at level 1 can bind
  // and sync a block but gets kNnNotSupported here.
  return HasExtParams(net, 2) ? NetSelectSubNet(net, in, n, out, m) : kNnNotSupported;
}

}  // namespace

// Every slot of the table, in its order.
const BackendInterface& GpuBackendInterface() {
  // Built once, on the first call, and alive until the process ends, so the pointers that BringUp
  // stores in network headers stay valid. Designated initialisers must follow the order of the
  // struct's fields, and a slot left out would silently be null.
  static const BackendInterface kInterface = {
      .init = &GpuNetInit,
      .forward = &GpuNetForward,
      .uninit = &GpuNetUninit,
      .set_input_buffer = GpuNetSetInputBuffer,
      .get_input_tensor = GpuNetGetInputTensor,
      .set_input_shape = GpuNetSetInputShape,
      .set_input_align = GpuNetSetInputAlign,
      .set_input_data_type = GpuNetSetInputDataType,
      .set_input_layout = GpuNetSetInputLayout,
      .get_input_scale = &GpuNetGetInputScale,
      .get_input_zero_point = &GpuNetGetInputZeroPoint,
      .set_output_buffer = GpuNetSetOutputBuffer,
      .get_output_tensor = GpuNetGetOutputTensor,
      .set_output_shape = GpuNetSetOutputShape,
      .set_output_align = GpuNetSetOutputAlign,
      .set_output_data_type = GpuNetSetOutputDataType,
      .set_output_layout = GpuNetSetOutputLayout,
      .get_output_scale = &GpuNetGetOutputScale,
      .get_output_zero_point = &GpuNetGetOutputZeroPoint,
      .reserved19 = GpuNetReserved19,
      .create = &GpuNetCreate,
      .get_input_shape = GpuNetGetInputShape,
      .get_output_shape = GpuNetGetOutputShape,
      .query = &GpuNetQuery,
      .set_param = GpuNetSetParam,
      .bind_ext_param = &GpuNetBindExtParam,
      .update_ext_param = &GpuNetUpdateExtParam,
      .sync_ext_param = &GpuNetSyncExtParam,
      .set_ext_param_enabled = &GpuNetSetExtParamEnabled,
      .select_sub_net = &GpuNetSelectSubNet,
  };
  return kInterface;
}

namespace {

// The GPU part of the object type table, sorted by raw id. A class over a shared record layout
// carries its raw id; the others have a record type of their own.
const ObjectTypeEntry kGpuObjectTypes[] = {
    {.raw_id = kOclConvRawId, .op = &kOclConvDesc},
    {.raw_id = kOclInputRawId, .op = &kOclInputDesc},
    {.raw_id = kOclOutputRawId, .op = &kOclOutputDesc},
    {.raw_id = kOclPoolingRawId, .op = &kOclPoolingDesc},
    {.raw_id = kOclInnerProductRawId, .op = &kOclInnerProductDesc},
    {.raw_id = OclReluOpEnv::kRawId, .op = &kOclReluDesc},
    {.raw_id = OclSoftmaxOpEnv::kRawId, .op = &kOclSoftmaxDesc},
    {.raw_id = kGpuMemEnvRawId, .mem_env = &kGpuMemEnvDesc},
    {.raw_id = kOclConcatRawId, .op = &kOclConcatDesc},
    {.raw_id = kOclEltwiseRawId, .op = &kOclEltwiseDesc},
    {.raw_id = OclNoOp275OpEnv::kRawId, .op = &kOclNoOpDesc},
    {.raw_id = kOclDeConvRawId, .op = &kOclDeConvDesc},
    {.raw_id = OclDepth2SpaceOpEnv::kRawId, .op = &kOclDepth2SpaceDesc},
    {.raw_id = OclNoOp278OpEnv::kRawId, .op = &kOclNoOpDesc},
    {.raw_id = OclReshapeChw279OpEnv::kRawId, .op = &kOclReshapeChw279Desc},
    {.raw_id = kOclInstanceNormRawId, .op = &kOclInstanceNormDesc},
    {.raw_id = OclPermuteOpEnv::kRawId, .op = &kOclPermuteDesc},
    {.raw_id = OclRelu282OpEnv::kRawId, .op = &kOclReluDesc},
    {.raw_id = OclPriorBoxOpEnv::kRawId, .op = &kOclPriorBoxDesc},
    {.raw_id = OclRelu284OpEnv::kRawId, .op = &kOclReluDesc},
    {.raw_id = OclReshapeOpEnv::kRawId, .op = &kOclReshapeDesc},
    {.raw_id = OclResizeBilinearOpEnv::kRawId, .op = &kOclResizeBilinearDesc},
    {.raw_id = OclScaleOpEnv::kRawId, .op = &kOclScaleDesc},
    {.raw_id = OclShuffleChannelOpEnv::kRawId, .op = &kOclShuffleChannelDesc},
    {.raw_id = OclSigmoidOpEnv::kRawId, .op = &kOclSigmoidDesc},
    {.raw_id = kOclSliceRawId, .op = &kOclSliceDesc},
    {.raw_id = OclSpace2DepthOpEnv::kRawId, .op = &kOclSpace2DepthDesc},
    {.raw_id = OclTransposeOpEnv::kRawId, .op = &kOclTransposeDesc},
    {.raw_id = OclUpSampleOpEnv::kRawId, .op = &kOclUpSampleDesc},
    {.raw_id = OclTanHOpEnv::kRawId, .op = &kOclTanHDesc},
    {.raw_id = OclClampOpEnv::kRawId, .op = &kOclClampDesc},
    {.raw_id = OclNoOp302OpEnv::kRawId, .op = &kOclNoOpDesc},
    {.raw_id = OclResizeNearestOpEnv::kRawId, .op = &kOclResizeNearestDesc},
    {.raw_id = OclTileOpEnv::kRawId, .op = &kOclTileDesc},
    {.raw_id = OclInstanceNorm311OpEnv::kRawId, .op = &kOclInstanceNorm311Desc},
    {.raw_id = kOclConvWinogradRawId, .op = &kOclConvWinogradDesc},
    {.raw_id = OclSoftPlusOpEnv::kRawId, .op = &kOclSoftPlusDesc},
    {.raw_id = OclReduceOpEnv::kRawId, .op = &kOclReduceDesc},
    {.raw_id = OclGmanOpEnv::kRawId, .op = &kOclGmanDesc},
    {.raw_id = OclBilateralSliceApplyOpEnv::kRawId, .op = &kOclBilateralSliceApplyDesc},
    {.raw_id = kOclMaxSelectNormRawId, .op = &kOclMaxSelectNormDesc},
    {.raw_id = OclUpSample3DOpEnv::kRawId, .op = &kOclUpSample3DDesc},
    {.raw_id = kOclConv3DRawId, .op = &kOclConv3DDesc},
    {.raw_id = OclConstExpandOpEnv::kRawId, .op = &kOclConstExpandDesc},
    {.raw_id = OclConv3DWinogradOpEnv::kRawId, .op = &kOclConv3DWinogradDesc},
    {.raw_id = OclEqualSelectOpEnv::kRawId, .op = &kOclEqualSelectDesc},
    {.raw_id = OclHardSwishOpEnv::kRawId, .op = &kOclHardSwishDesc},
    {.raw_id = OclNV21ToRGBOpEnv::kRawId, .op = &kOclNV21ToRGBDesc},
    {.raw_id = OclRGBToNV21OpEnv::kRawId, .op = &kOclRGBToNV21Desc},
    {.raw_id = OclMaxSelectOpEnv::kRawId, .op = &kOclMaxSelectDesc},
    {.raw_id = kOclConvDynamicWeightRawId, .op = &kOclConvDynamicWeightDesc},
    {.raw_id = kOclShuffleChannelConcatRawId, .op = &kOclShuffleChannelConcatDesc},
    {.raw_id = kOclLstmRawId, .op = &kOclLstmDesc},
    {.raw_id = OclDepth2Space698OpEnv::kRawId, .op = &kOclDepth2Space698Desc},
    {.raw_id = OclSpace2Depth699OpEnv::kRawId, .op = &kOclSpace2Depth699Desc},
    {.raw_id = OclScale701OpEnv::kRawId, .op = &kOclScaleVariantDesc},
    {.raw_id = OclPadding3DOpEnv::kRawId, .op = &kOclPadding3DDesc},
    {.raw_id = OclPaddingOpEnv::kRawId, .op = &kOclPaddingDesc},
    {.raw_id = kOclMatMulRawId, .op = &kOclMatMulDesc},
    {.raw_id = OclMathFunctionOpEnv::kRawId, .op = &kOclMathFunctionDesc},
    {.raw_id = OclStridedSlice795OpEnv::kRawId, .op = &kOclStridedSlice795Desc},
    {.raw_id = OclScale823OpEnv::kRawId, .op = &kOclScaleVariantDesc},
    {.raw_id = kOclPooling3DRawId, .op = &kOclPooling3DDesc},
    {.raw_id = OclNormalizeNNOpEnv::kRawId, .op = &kOclNormalizeNNDesc},
    {.raw_id = OclArgMaxOpEnv::kRawId, .op = &kOclArgMaxDesc},
    {.raw_id = kOclInstanceNormMadInRawId, .op = &kOclInstanceNormMadInDesc},
    {.raw_id = OclGridSampleOpEnv::kRawId, .op = &kOclGridSampleDesc},
    {.raw_id = OclArgMinOpEnv::kRawId, .op = &kOclArgMinDesc},
    {.raw_id = OclEluOpEnv::kRawId, .op = &kOclEluDesc},
    {.raw_id = kOclTopKRawId, .op = &kOclTopKDesc},
    {.raw_id = OclGatherOpEnv::kRawId, .op = &kOclGatherDesc},
    {.raw_id = OclStridedSliceOpEnv::kRawId, .op = &kOclStridedSliceDesc},
    {.raw_id = kOclLayerNormRawId, .op = &kOclLayerNormDesc},
    {.raw_id = OclCostVolumeOpEnv::kRawId, .op = &kOclCostVolumeDesc},
};

}  // namespace

void GpuBackendInstall() {
  // The initialiser of a local static runs once, even when several threads arrive together, so
  // repeated calls are harmless. The result is kept but not reported, and a later call does not
  // try again.
  static const bool installed = [] {
    // The accessors go in first, so they are in place by the time the core knows the backend.
    InstallGpuAccessors();
    // The object table goes in as it stands, and several of its ids share a descriptor:
    // OclNoOp275OpEnv, OclNoOp278OpEnv and OclNoOp302OpEnv all use kOclNoOpDesc, so a change to
    // that descriptor reaches all three. The memory environment's entry sets mem_env where the
    // operators set op.
    return InstallBackend({
        .backend_type = backend_type::kGpu,
        .backend = &GpuBackendInterface(),
        .device = &GpuDeviceInterface(),
        .part = TablePart::kGpu,
        .objects = kGpuObjectTypes,
    });
  }();
  (void)installed;
}

}  // namespace orvnn::gpu
