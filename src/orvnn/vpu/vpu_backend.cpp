// The VPU backend's table and its two requests.
#include "orvnn/vpu/vpu_backend.h"

#include <cstdlib>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/vpu/ion_registry.h"
#include "platform/vpu_library.h"

namespace orvnn {
namespace {

// The pairs of a handle start with structure, weights and work memory; the inputs follow, then the
// outputs. With 2 inputs and 1 output, pairs 3 and 4 are inputs and pair 5 is the output.
constexpr uint32_t kMainBuffers = 3;

// After Init the NetArena pointer that callers pass around is really a VpuNetHandle; the true
// arena is its arena member. Only VpuNetInit receives the arena itself.
VpuNetHandle* Handle(NetArena* net) { return reinterpret_cast<VpuNetHandle*>(net); }

uint64_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// An address that is not the start of a registered buffer gets descriptor 0, which Registered
// later rejects.
VpuBufferPair PairOf(const void* p) { return {Address(p), IonBufferRegistry_GetFd(Address(p))}; }

VpuBufferDesc Desc(uint32_t share, uint32_t size, uint32_t port) {
  VpuBufferDesc d{};
  d.one_0 = 1;
  d.share_fd = share;
  d.size_12 = d.size_16 = d.size_56 = size;
  d.one_60 = 1;
  d.port = port;
  return d;
}

VpuExtraParam ExtraParam() {
  VpuExtraParam p{};
  p.byte_0 = 255;
  p.byte_1 = 100;
  p.byte_16 = 255;
  p.word_20 = 0xFFFFFFFF;
  return p;
}

// A stream with one request of the named algorithm; empty when any step fails.
class Request {
 public:
  // Each step depends on the one before, and a null result leaves request_ null. Add and Run use
  // request_ unchecked, so callers must test Ready first.
  explicit Request(const char* algorithm) : stream_(VpuCreateStream()) {
    if (stream_ == nullptr) return;
    VpuAlgo* algo = stream_->getAlgo(algorithm);
    if (algo != nullptr) request_ = stream_->acquire(algo, 0);
  }
  ~Request() {
    // The request goes back to its stream before the stream is destroyed.
    if (request_ != nullptr) stream_->release(request_);
    if (stream_ != nullptr) stream_->destroy();
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  bool Ready() const { return request_ != nullptr; }
  void Add(uint32_t share, uint32_t size, uint32_t port) {
    // An entry without a descriptor or size is skipped, so callers can pass optional buffers
    // without testing them.
    if (share != 0 && size != 0) request_->addBuffer(Desc(share, size, port));
  }
  // Property block, extra parameters, start, wait: true when the request completed.
  bool Run(const void* property, uint32_t bytes) {
    const VpuExtraParam extra = ExtraParam();
    // The chain stops at the first failure, so the wait is reached only for a request that was
    // started.
    return request_->setProperty(property, bytes) && request_->setExtraParam(extra) &&
           stream_->runReq(request_, 1) && stream_->waitReq(request_);
  }

 private:
  VpuStream* stream_;
  VpuRequest* request_ = nullptr;
};

// The size passed is 0 because the sync functions take the size from the registry.
void SyncMain(const VpuNetHandle& h, bool for_device) {
  for (uint32_t k = 0; k < kMainBuffers; ++k) {
    if (for_device)
      IonBuffer_SyncForDevice(h.pairs[k].address, 0);
    else
      IonBuffer_SyncForCpu(h.pairs[k].address, 0);
  }
}

// A buffer is only sent when it is the start of a registered ION buffer.
bool Registered(const VpuBufferPair& p) {
  // The size is looked up again at each check, so a buffer freed after its pair was stored is
  // refused unless its address has been registered anew.
  return p.share_fd != 0 && IonBufferRegistry_GetSize(p.address) != 0;
}

uint32_t VpuRequestLoad(VpuNetHandle& h, VpuLoadRecord& record) {
  SyncMain(h, true);
  {
    // The inner scope releases the request and destroys the stream before the buffers are synced
    // back for the CPU.
    Request request(kVpuLoadAlgorithm);
    if (request.Ready()) {
      for (uint32_t k = 0; k < kMainBuffers; ++k)
        request.Add(h.pairs[k].share_fd, IonBufferRegistry_GetSize(h.pairs[k].address), k);
      // The entries fill the front of the block and the rest stays zero, so kVpuLoadPropertyBytes
      // must be at least the size of the entries.
      uint8_t property[kVpuLoadPropertyBytes] = {};
      std::memcpy(property, record.entries, sizeof record.entries);
      // The result stays kVpuRequestPending if the stream, the request or any step of Run fails;
      // only a completed request sets it to 0.
      if (request.Run(property, sizeof property)) record.result = 0;
    }
  }
  SyncMain(h, false);
  return record.result;
}

Status VpuNetLoadModel(VpuNetHandle& h, uint32_t structure_size, uint32_t weights_size,
                       uint32_t work_size) {
  for (uint32_t k = 0; k < kMainBuffers; ++k)
    if (!Registered(h.pairs[k])) return kNnDeviceRequestFailed;
  VpuLoadRecord record{};
  const uint32_t sizes[kMainBuffers] = {structure_size, weights_size, work_size};
  // The entries carry the sizes given by the caller, while the buffers added to the request use
  // the registered sizes.
  for (uint32_t k = 0; k < kMainBuffers; ++k)
    record.entries[k] = {h.pairs[k].share_fd, h.pairs[k].address, sizes[k], 0};
  record.result = kVpuRequestPending;
  NnModelHeader& header = h.arena->header;
  // The stored bases lie below the buffers by a fixed bias, so adding the bias gives the buffer's
  // start. The arena is itself main buffer 0, so these writes must come before VpuRequestLoad
  // syncs it for the device.
  header.weights_base = reinterpret_cast<uint8_t*>(h.pairs[1].address) - kWeightsBaseBias;
  header.work_base = reinterpret_cast<uint8_t*>(h.pairs[2].address) - kWorkBaseBias;
  return static_cast<Status>(VpuRequestLoad(h, record));
}

Status VpuNetInit(NetArena** handle_out, NetArena* net, uint32_t structure_size,
                  const void* weights, uint32_t weights_size, void* work, uint32_t work_size,
                  const OrvNN_Options*) {
  // Only the work pointer is tested here. Null weights get descriptor 0 and are refused in
  // VpuNetLoadModel, by which time the handle exists.
  if (work == nullptr) {
    if (handle_out != nullptr) *handle_out = nullptr;
    return kNnBadArgument;
  }
  net->header.backend = &kVpuBackendInterface;
  const uint32_t inputs = net->header.input_layers.count, outputs = net->header.output_layers.count;
  // The pairs are a tail of variable length: 2 inputs and 1 output need 6 of them. Widening inputs
  // to size_t keeps the sum from wrapping at 32 bits.
  const size_t bytes = offsetof(VpuNetHandle, pairs) +
                       sizeof(VpuBufferPair) * (kMainBuffers + size_t{inputs} + outputs);
  // Zeroed memory leaves the input and output pairs without descriptors, so VpuNetForward refuses
  // to run until each has been given a buffer.
  auto* h = static_cast<VpuNetHandle*>(std::calloc(1, bytes));
  if (h == nullptr) {
    if (handle_out != nullptr) *handle_out = nullptr;
    return kNnNoMemory;
  }
  h->backend = &kVpuBackendInterface;
  h->arena = net;
  h->inputs = inputs;
  h->outputs = outputs;
  h->pairs[0] = PairOf(net);
  h->pairs[1] = PairOf(weights);
  h->pairs[2] = PairOf(work);
  if (handle_out != nullptr) *handle_out = reinterpret_cast<NetArena*>(h);
  // The handle stays set when the load fails; Uninit releases it.
  return VpuNetLoadModel(*h, structure_size, weights_size, work_size);
}

// Unlike the load entries, these leave the first field 0; the descriptors reach the device through
// Request::Add.
VpuRequestEntry EntryOf(const VpuBufferPair& p) {
  return {0, p.address, IonBufferRegistry_GetSize(p.address), 0};
}

void VpuRequestForward(VpuNetHandle& h, VpuForwardRecord& record) {
  // The record travels in an ION buffer of its own, so that the device can read it and write its
  // result there. If that allocation fails, the caller's record keeps the pending result.
  const uint64_t copy = IonBuffer_AllocCached(sizeof record);
  if (copy == 0) return;
  auto* shared = reinterpret_cast<VpuForwardRecord*>(static_cast<uintptr_t>(copy));
  std::memcpy(shared, &record, sizeof record);
  const VpuBufferPair* in = h.pairs + kMainBuffers;
  const VpuBufferPair* out = in + h.inputs;
  SyncMain(h, true);
  // VpuNetForward leaves the extra entry zero, so this sync is skipped and the Add for it below
  // drops out as well.
  if (record.extra.address != 0) IonBuffer_SyncForDevice(record.extra.address, 0);
  IonBuffer_SyncForDevice(copy, 0);
  for (uint32_t i = 0; i < h.inputs; ++i) IonBuffer_SyncForDevice(in[i].address, 0);
  {
    Request request(kVpuForwardAlgorithm);
    if (request.Ready()) {
      for (uint32_t k = 0; k < kMainBuffers; ++k)
        request.Add(h.pairs[k].share_fd, record.entries[k].size, k);
      request.Add(static_cast<uint32_t>(record.extra.share_fd), record.extra.size,
                  vpu_port::kExtra);
      request.Add(IonBufferRegistry_GetFd(copy), sizeof record, vpu_port::kRecord);
      for (uint32_t i = 0; i < h.inputs; ++i)
        request.Add(in[i].share_fd, record.inputs[i].size, vpu_port::kFirstInput + i);
      for (uint32_t j = 0; j < h.outputs; ++j)
        request.Add(out[j].share_fd, record.outputs[j].size, vpu_port::kFirstOutput + j);
      // Only the first entry, the extra entry and the zero field are copied, each at its offset in
      // VpuForwardRecord; the other bytes stay zero. The full record goes through the shared copy.
      uint8_t property[kVpuForwardPropertyBytes] = {};
      std::memcpy(property, &record.entries[0], sizeof(VpuRequestEntry));
      std::memcpy(property + offsetof(VpuForwardRecord, extra), &record.extra,
                  sizeof(VpuRequestEntry));
      std::memcpy(property + offsetof(VpuForwardRecord, zero), &record.zero, sizeof record.zero);
      (void)request.Run(property, sizeof property);
    }
  }
  IonBuffer_SyncForCpu(h.pairs[0].address, 0);
  IonBuffer_SyncForCpu(copy, 0);
  for (uint32_t j = 0; j < h.outputs; ++j) IonBuffer_SyncForCpu(out[j].address, 0);
  // This has to follow the sync of the copy for the CPU, or stale cached bytes could be read, and
  // precede the free, which unmaps the memory. It brings the device's result into the caller's
  // record.
  std::memcpy(&record, shared, sizeof record);
  IonBuffer_Free(copy);
}

Status VpuNetForward(NetArena* net, void*) {
  VpuNetHandle& h = *Handle(net);
  // Checked before the loops below, which write one element of the record's input and output
  // arrays per buffer.
  if (h.inputs > kVpuMaxInputs || h.outputs > kVpuMaxOutputs) return kNnDeviceRequestFailed;
  for (uint32_t k = 0; k < kMainBuffers + h.inputs + h.outputs; ++k)
    if (!Registered(h.pairs[k])) return kNnDeviceRequestFailed;
  VpuForwardRecord record{};
  for (uint32_t k = 0; k < kMainBuffers; ++k) record.entries[k] = EntryOf(h.pairs[k]);
  for (uint32_t i = 0; i < h.inputs; ++i) record.inputs[i] = EntryOf(h.pairs[kMainBuffers + i]);
  for (uint32_t j = 0; j < h.outputs; ++j)
    record.outputs[j] = EntryOf(h.pairs[kMainBuffers + h.inputs + j]);
  record.input_count = h.inputs;
  record.output_count = h.outputs;
  // Set before the request, so a run that never reaches the device returns this value as its
  // status instead of 0.
  record.result = kVpuRequestPending;
  VpuRequestForward(h, record);
  return static_cast<Status>(record.result);
}

Status VpuNetUninit(NetArena* net) {
  VpuNetHandle* h = Handle(net);
  if (h == nullptr) return kNnOk;
  (void)VpuIonCheck(Address(h->arena));
  // Only the handle is freed. The arena, weights, work memory and the input and output buffers
  // stay with the caller.
  std::free(h);
  return kNnOk;
}

uint32_t InputLayer(NetArena* net, uint32_t i) { return NetGetInputLayer(Handle(net)->arena, i); }
uint32_t OutputLayer(NetArena* net, uint32_t i) { return NetGetOutputLayer(Handle(net)->arena, i); }

template <bool kInput>
void SetBuffer(NetArena* net, uint32_t i, void* buffer) {
  VpuNetHandle& h = *Handle(net);
  if (i >= (kInput ? h.inputs : h.outputs)) return;
  // An output's place depends on the input count: with 2 inputs, output 0 goes to pair 3 + 2 + 0 =
  // 5. The descriptor is looked up now, so the buffer must already be registered when it is set.
  h.pairs[kMainBuffers + (kInput ? 0 : h.inputs) + i] = PairOf(buffer);
}

// A setter of the arena's layer, found by index.
template <class T, void (*Set)(NetArena*, uint32_t, T), bool kInput>
void OnLayer(NetArena* net, uint32_t i, T value) {
  // Layer 0 stands for no such layer, and the call then does nothing. The setter gets the real
  // arena, not the handle.
  const uint32_t layer = kInput ? InputLayer(net, i) : OutputLayer(net, i);
  if (layer != 0) Set(Handle(net)->arena, layer, value);
}

float InputScale(NetArena* net, uint32_t i) {
  const auto* layer = At<LayerInput>(Handle(net)->arena, InputLayer(net, i));
  // A missing layer yields scale 1, and the zero point below yields 0, the pair that leaves values
  // unchanged.
  return layer != nullptr ? layer->input_scale : 1.0f;
}
uint32_t InputZeroPoint(NetArena* net, uint32_t i) {
  const auto* layer = At<LayerInput>(Handle(net)->arena, InputLayer(net, i));
  return layer != nullptr ? layer->input_zero_point : 0;
}
// An output layer's quantisation is read from the tensor that feeds it. Null for an unknown index
// makes the two callers fall back to scale 1 and zero point 0.
const NetTensor* OutputFeed(NetArena* net, uint32_t i) {
  const uint32_t layer = OutputLayer(net, i);
  return layer != 0 ? TensorAt(Handle(net)->arena, LayerInputTensor(Handle(net)->arena, layer, 0))
                    : nullptr;
}
float OutputScale(NetArena* net, uint32_t i) {
  const NetTensor* t = OutputFeed(net, i);
  return t != nullptr ? t->scale : 1.0f;
}
uint32_t OutputZeroPoint(NetArena* net, uint32_t i) {
  const NetTensor* t = OutputFeed(net, i);
  return t != nullptr ? static_cast<uint32_t>(t->zero_point) : 0;
}

uint32_t VpuNetGetInputShape(NetArena* net, uint32_t i, uint32_t* out, uint32_t capacity) {
  const uint32_t layer = InputLayer(net, i);
  return layer != 0 ? NetGetInputShape(Handle(net)->arena, layer, out, capacity) : 0;
}

uint32_t VpuNetGetOutputShape(NetArena* net, uint32_t, uint32_t*, uint32_t) {
  const VpuNetHandle& h = *Handle(net);
  (void)VpuIonCheckPair(Address(h.arena), 0, h.pairs[2].address);
  return 0;
}

void VpuNetSetParam(NetArena* net, uint32_t id, const void* value, uint32_t type) {
  NetSetParam(Handle(net)->arena, id, value, type);
}

}  // namespace

// The setters share two templates whose bool picks the input or output side. Some entries are
// null, so a caller has to test those before calling.
const BackendInterface kVpuBackendInterface = {
    .init = VpuNetInit,
    .forward = VpuNetForward,
    .uninit = VpuNetUninit,
    .set_input_buffer = SetBuffer<true>,
    .get_input_tensor = nullptr,
    .set_input_shape = OnLayer<const uint32_t*, NetSetInputShape, true>,
    .set_input_align = OnLayer<const uint32_t*, NetSetInputAlign, true>,
    .set_input_data_type = OnLayer<uint32_t, NetSetInputDataType, true>,
    .set_input_layout = OnLayer<uint32_t, NetSetInputLayout, true>,
    .get_input_scale = InputScale,
    .get_input_zero_point = InputZeroPoint,
    .set_output_buffer = SetBuffer<false>,
    .get_output_tensor = nullptr,
    .set_output_shape = OnLayer<const uint32_t*, NetSetOutputShape, false>,
    .set_output_align = OnLayer<const uint32_t*, NetSetOutputAlign, false>,
    .set_output_data_type = OnLayer<uint32_t, NetSetOutputDataType, false>,
    .set_output_layout = OnLayer<uint32_t, NetSetOutputLayout, false>,
    .get_output_scale = OutputScale,
    .get_output_zero_point = OutputZeroPoint,
    .reserved19 = [](NetArena*, uint32_t) { return kNnNotSupported; },
    .create =
        [](NetArena** handle_out, NetArena*, uint32_t, const void*, uint32_t,
           const OrvNN_Options*) {
          // The handle is cleared although creation is refused, so the caller is not left with an
          // unset pointer.
          if (handle_out != nullptr) *handle_out = nullptr;
          return kNnNotSupported;
        },
    .get_input_shape = VpuNetGetInputShape,
    .get_output_shape = VpuNetGetOutputShape,
    .query = NetQueryCapabilities,
    .set_param = VpuNetSetParam,
    .bind_ext_param = nullptr,
    .update_ext_param = nullptr,
    .sync_ext_param = nullptr,
    .set_ext_param_enabled = nullptr,
    .select_sub_net = nullptr,
};

void VpuBackendInstall() {
  (void)InstallBackend({backend_type::kVpu, &kVpuBackendInterface, nullptr, TablePart::kVpu, {}});
}

}  // namespace orvnn
