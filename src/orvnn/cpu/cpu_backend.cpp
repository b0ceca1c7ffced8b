// The CPU backend's BackendInterface and DeviceInterface. A network runs on the calling
// thread; every tensor lives in the work memory at the place the model's plan gives it.
#include "orvnn/cpu/cpu_backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn {
namespace {

// Implements the two tables of function pointers through which the engine drives a network on the
// CPU. CpuNetInit and CpuNetCreate both end in BringUp, which sets up the device environment,
// tensor memory and operators in that order; CpuNetUninit takes them down in reverse.
// CpuNetForward stores the caller's extra parameter, prepares the net and then runs its layer
// lists. The setters and getters turn an index into a layer offset, where 0 means no such layer.
// The device side keeps no state beyond one static environment, so several of its functions are
// empty.
DeviceEnv g_cpu_env;

// The interface pointer is written on each call, but with the same value, so repeated calls return
// the same ready object. It has static storage, which is why CpuDevUninit has nothing to free.
DeviceEnv* CpuDevGetEnv() {
  g_cpu_env.iface = &kCpuDeviceInterface;
  return &g_cpu_env;
}
void CpuDevUninit(DeviceEnv*) {}
// No separate device memory is set aside for tensors, so this only reports success, and the
// release below is empty to match.
Status CpuDevInitTensorMemory(DeviceEnv*, NetArena*, uint32_t) { return kNnOk; }
void CpuDevReleaseTensorMemory(DeviceEnv*, NetArena*, uint32_t) {}

// A zero offset from NetCreateObject leaves *offset_out as it was while the status is still kNnOk,
// so a caller tells the two cases apart by the value it stored there beforehand.
Status CpuDevCreateNetMemEnv(DeviceEnv*, NetArena* net, uint32_t* offset_out) {
  const uint32_t mem_env = NetCreateObject(net, kCpuMemEnvClass);
  if (mem_env != 0 && offset_out != nullptr) *offset_out = mem_env;
  return kNnOk;
}

// Environment, tensor memory, operators; a failure leaves nothing initialised.
Status BringUp(NetArena* net) {
  net->header.backend = &kCpuBackendInterface;
  // Nothing else has been set up when this step fails, so the early return skips the teardown
  // below.
  Status s = CreateBackendEnv(&net->header.device_env, net->header.backend_type);
  if (s != kNnOk) return s;
  s = InitTensorMemory(net);
  if (s == kNnOk) s = InitOps(net);
  // Teardown also runs when InitTensorMemory itself failed, so ReleaseTensorMemory can meet a
  // half-built state. Both results are dropped so that the caller gets the status that caused the
  // failure.
  if (s != kNnOk) {
    (void)ReleaseTensorMemory(net);
    (void)DestroyBackendEnv(net->header.device_env);
  }
  return s;
}

// The work memory belongs to the caller here, so no failure path frees it. A null `work` passes
// only with size 0: null with 4096 bytes gives kNnBadArgument and a null handle, null with 0 goes
// on to BringUp.
Status CpuNetInit(NetArena** handle_out, NetArena* net, uint32_t, const void*, uint32_t, void* work,
                  uint32_t work_size, const OrvNN_Options*) {
  if (work == nullptr && work_size != 0) {
    if (handle_out != nullptr) *handle_out = nullptr;
    return kNnBadArgument;
  }
  return BringUp(net);
}

// The net owns its work memory on this path, so it must exist before BringUp runs. On failure
// BringUp has already undone its own steps, and the memory goes last; NetFreeOwnWork is also
// reached when the allocation itself failed.
Status CpuNetCreate(NetArena** handle_out, NetArena* net, uint32_t, const void*, uint32_t,
                    const OrvNN_Options*) {
  Status s = NetAllocOwnWork(net);
  if (s == kNnOk) s = BringUp(net);
  if (s != kNnOk) NetFreeOwnWork(net);
  if (s != kNnOk && handle_out != nullptr) *handle_out = nullptr;
  return s;
}

// Log prefix of the forward's reports.
constexpr const char* kForwardTag = "9c5e1a7f02d84b6e8f3a41c7d2b09e65";

Status CpuNetForward(NetArena* net, void* ext_param) {
  // Both bases must be set before any layer can run. The report prints the two pointers, so the
  // log shows which one was null.
  if (net->header.work_base == nullptr || net->header.weights_base == nullptr) {
    std::printf("%s@%d: ", kForwardTag, 473);
    std::printf("Error: OrvN_Net:%p.\n", static_cast<void*>(net));
    std::printf("%s@%d: ", kForwardTag, 474);
    std::printf("Error: Noload:%p, Param:%p .\n", static_cast<void*>(net->header.work_base),
                static_cast<void*>(net->header.weights_base));
    return kNnNotReady;
  }
  // The parameter is stored first so that it is already in the net when NetPrepare and the layers
  // run. A failure in either step returns before any layer has run.
  Status s = NetStoreExtParam(net, ext_param);
  if (s == kNnOk) s = NetPrepare(net);
  if (s != kNnOk) return s;
  // Input layers stand first and output layers last, following the flow of data through the net;
  // the lists are told apart by position alone.
  const ArenaList* lists[3] = {&net->header.input_layers, &net->header.middle_layers,
                               &net->header.output_layers};
  return NetRunLayers(net, lists);
}

// Each step runs even if an earlier one failed, so one bad status does not keep the rest from
// being released. Operators go before the tensor memory, and the work memory after both.
// NetFreeOwnWork is reached for nets from CpuNetInit as well as from CpuNetCreate.
Status CpuNetUninit(NetArena* net) {
  const Status a = UninitOps(net);
  const Status b = ReleaseTensorMemory(net);
  const Status c = NetClearUserBuffers(net);
  const Status d = DestroyBackendEnv(net->header.device_env);
  NetFreeOwnWork(net);
  // The handle is spent: a later call through it finds no backend instead of memory that
  // was given back.
  net->header.backend = nullptr;
  (void)c;
  // The earliest failure wins: if the operators end well but tensor memory and environment both
  // fail, the tensor memory's status is returned. The status of clearing the user buffers is not
  // reported.
  return a != kNnOk ? a : (b != kNnOk ? b : d);
}

// A real function fills this slot, so a call through it gets a status instead of a jump through
// null.
Status CpuNetReserved19(NetArena*, uint32_t) { return kNnNotSupported; }

// The setter and getter slots find the layer by index and do nothing for a bad one.
uint32_t InputLayer(NetArena* net, uint32_t index) { return NetGetInputLayer(net, index); }
uint32_t OutputLayer(NetArena* net, uint32_t index) { return NetGetOutputLayer(net, index); }

// The setters do not test the offset themselves: a bad index reaches the NetSet functions as 0 and
// is ignored there.
void CpuNetSetInputBuffer(NetArena* n, uint32_t i, void* b) {
  NetSetInputBuffer(n, InputLayer(n, i), b);
}
void CpuNetSetInputShape(NetArena* n, uint32_t i, const uint32_t* d) {
  NetSetInputShape(n, InputLayer(n, i), d);
}
void CpuNetSetInputAlign(NetArena* n, uint32_t i, const uint32_t* a) {
  NetSetInputAlign(n, InputLayer(n, i), a);
}
void CpuNetSetInputDataType(NetArena* n, uint32_t i, uint32_t t) {
  NetSetInputDataType(n, InputLayer(n, i), t);
}
void CpuNetSetInputLayout(NetArena* n, uint32_t i, uint32_t l) {
  NetSetInputLayout(n, InputLayer(n, i), l);
}
void CpuNetSetOutputBuffer(NetArena* n, uint32_t i, void* b) {
  NetSetOutputBuffer(n, OutputLayer(n, i), b);
}
void CpuNetSetOutputShape(NetArena* n, uint32_t i, const uint32_t* d) {
  NetSetOutputShape(n, OutputLayer(n, i), d);
}
void CpuNetSetOutputAlign(NetArena* n, uint32_t i, const uint32_t* a) {
  NetSetOutputAlign(n, OutputLayer(n, i), a);
}
void CpuNetSetOutputDataType(NetArena* n, uint32_t i, uint32_t t) {
  NetSetOutputDataType(n, OutputLayer(n, i), t);
}
void CpuNetSetOutputLayout(NetArena* n, uint32_t i, uint32_t l) {
  NetSetOutputLayout(n, OutputLayer(n, i), l);
}

// For a bad index the result is 0 and `out` is not written.
uint32_t CpuNetGetInputShape(NetArena* n, uint32_t i, uint32_t* out, uint32_t capacity) {
  const uint32_t layer = InputLayer(n, i);
  return layer == 0 ? 0 : NetGetInputShape(n, layer, out, capacity);
}
uint32_t CpuNetGetOutputShape(NetArena* n, uint32_t i, uint32_t* out, uint32_t capacity) {
  const uint32_t layer = OutputLayer(n, i);
  return layer == 0 ? 0 : NetGetOutputShape(n, layer, out, capacity);
}

// The defaults for a missing layer, scale 1 and zero point 0, are the neutral quantisation: a
// stored 37 stands for 37.
float CpuNetGetInputScale(NetArena* n, uint32_t i) {
  const uint32_t layer = InputLayer(n, i);
  return layer == 0 ? 1.0f : At<LayerInput>(n, layer)->input_scale;
}
uint32_t CpuNetGetInputZeroPoint(NetArena* n, uint32_t i) {
  const uint32_t layer = InputLayer(n, i);
  return layer == 0 ? 0 : At<LayerInput>(n, layer)->input_zero_point;
}
// An output layer's scale and zero point are those of the tensor that feeds it, its input 0,
// whereas the input getters read the layer record itself. Null makes both getters below fall back
// to the neutral values.
const NetTensor* OutputTensorOf(NetArena* n, uint32_t i) {
  const uint32_t layer = OutputLayer(n, i);
  return layer == 0 ? nullptr : TensorAt(n, LayerInputTensor(n, layer, 0));
}
float CpuNetGetOutputScale(NetArena* n, uint32_t i) {
  const NetTensor* t = OutputTensorOf(n, i);
  return t == nullptr ? 1.0f : t->scale;
}
uint32_t CpuNetGetOutputZeroPoint(NetArena* n, uint32_t i) {
  const NetTensor* t = OutputTensorOf(n, i);
  return t == nullptr ? 0 : static_cast<uint32_t>(t->zero_point);
}

// The backend's Query and SetParam slots are the shared ones of the host-side backends.
constexpr auto* CpuNetQuery = &NetQueryCapabilities;
constexpr auto* CpuNetSetParam = &NetSetParam;

}  // namespace

// Slots set to nullptr have no CPU function behind them, so a caller must test them before the
// call. Designated initialisers have to follow the order of the members in BackendInterface.
const BackendInterface kCpuBackendInterface = {
    .init = &CpuNetInit,
    .forward = &CpuNetForward,
    .uninit = &CpuNetUninit,
    .set_input_buffer = &CpuNetSetInputBuffer,
    .get_input_tensor = nullptr,
    .set_input_shape = &CpuNetSetInputShape,
    .set_input_align = &CpuNetSetInputAlign,
    .set_input_data_type = &CpuNetSetInputDataType,
    .set_input_layout = &CpuNetSetInputLayout,
    .get_input_scale = &CpuNetGetInputScale,
    .get_input_zero_point = &CpuNetGetInputZeroPoint,
    .set_output_buffer = &CpuNetSetOutputBuffer,
    .get_output_tensor = nullptr,
    .set_output_shape = &CpuNetSetOutputShape,
    .set_output_align = &CpuNetSetOutputAlign,
    .set_output_data_type = &CpuNetSetOutputDataType,
    .set_output_layout = &CpuNetSetOutputLayout,
    .get_output_scale = &CpuNetGetOutputScale,
    .get_output_zero_point = &CpuNetGetOutputZeroPoint,
    .reserved19 = &CpuNetReserved19,
    .create = &CpuNetCreate,
    .get_input_shape = &CpuNetGetInputShape,
    .get_output_shape = &CpuNetGetOutputShape,
    .query = CpuNetQuery,
    .set_param = CpuNetSetParam,
    .bind_ext_param = nullptr,
    .update_ext_param = nullptr,
    .sync_ext_param = nullptr,
    .set_ext_param_enabled = nullptr,
    .select_sub_net = nullptr,
};

const DeviceInterface kCpuDeviceInterface = {
    .get_env = &CpuDevGetEnv,
    .init = nullptr,
    .uninit = &CpuDevUninit,
    .init_tensor_memory = &CpuDevInitTensorMemory,
    .release_tensor_memory = &CpuDevReleaseTensorMemory,
    .create_net_mem_env = &CpuDevCreateNetMemEnv,
    .create_op_env = &CpuOpEnvFactory,
    .bind_ext_param = nullptr,
    .sync_ext_param = nullptr,
};

// The function-local static makes InstallBackend run once, even with several threads calling. Its
// first result is kept, so later calls do not try again. The span only points at the object table,
// which has static storage and so outlives it.
void CpuBackendInstall() {
  static const bool installed = InstallBackend({
      .backend_type = backend_type::kCpu,
      .backend = &kCpuBackendInterface,
      .device = &kCpuDeviceInterface,
      .part = TablePart::kCpu,
      .objects = std::span<const ObjectTypeEntry>(kCpuObjectTypes, kCpuObjectTypeCount),
  });
  (void)installed;
}

}  // namespace orvnn
