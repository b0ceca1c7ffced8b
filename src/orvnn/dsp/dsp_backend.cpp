// The DSP backend's table: create and run through kesp_1_1, descriptors on the host.
#include "orvnn/dsp/dsp_backend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/dsp/dsp_tensor_size.h"
#include "platform/fastrpc.h"

namespace orvnn {
namespace {

// Entries of a descriptor's dims and, below, of its align. They match the five and four values
// that the Shape and Align setters take, so a change to either must be made in both places.
constexpr uint32_t kDimCount = 5;
constexpr uint32_t kAlignCount = 4;

// The NetArena* that DspNetInit hands out is really a DspNetHandle, so the later entry points cast
// it back here and must not read arena records through it. Only DspNetCreate, DspNetInit and
// FillDescriptors receive a true arena.
DspNetHandle* Handle(NetArena* net) { return reinterpret_cast<DspNetHandle*>(net); }

// A method's outcome: the invoke's result, else the DSP-side engine's status word.
Status Outcome(int result, uint32_t status) {
  // The invoke's result comes first because the status word counts only once the call itself has
  // succeeded: result 0 with status 5 gives 5, and two zeros give 0.
  return result != 0 ? static_cast<Status>(result) : static_cast<Status>(status);
}

// Null for a null handle or an index past the inputs, which callers turn into a no-op or a
// default.
DspTensorDesc* Input(NetArena* net, uint32_t i) {
  DspNetHandle* h = Handle(net);
  return h != nullptr && i < h->inputs ? &h->user[i] : nullptr;
}
DspTensorDesc* Output(NetArena* net, uint32_t i) {
  DspNetHandle* h = Handle(net);
  // Outputs follow the inputs in one table: with two inputs, output 0 is user[2].
  return h != nullptr && i < h->outputs ? &h->user[h->inputs + i] : nullptr;
}

// Copies values in order while each is at least 1; the first smaller one ends the copy.
void CopyWhilePositive(int32_t* dst, const uint32_t* src, uint32_t count) {
  // The signed cast also ends the copy at values above INT32_MAX. Entries from the stop onwards
  // keep what they held: {2, 8, 0, 5, 5} over {1, 3, 224, 224, 1} leaves {2, 8, 224, 224, 1}.
  for (uint32_t k = 0; k < count && static_cast<int32_t>(src[k]) >= 1; ++k)
    dst[k] = static_cast<int32_t>(src[k]);
}

// Expects a zeroed descriptor, since dims and alignments after the first non-positive value are
// not written. DspNetInit provides this with calloc.
void FillFromLayer(DspTensorDesc& d, const LayerUserIo& io, float scale, int32_t zero_point) {
  CopyWhilePositive(d.dims, io.dims, kDimCount);
  CopyWhilePositive(d.align, io.align, kAlignCount);
  d.data_type = io.data_type;
  d.layout = io.layout;
  d.scale = scale;
  d.zero_point = zero_point;
}

// Reads the layer records of the host's arena, so it must run while that arena is still alive. The
// values are copied into the handle and no pointer to the arena is kept.
void FillDescriptors(NetArena* net, DspNetHandle& h) {
  for (uint32_t i = 0; i < h.inputs; ++i) {
    const auto* layer = At<LayerInput>(net, NetGetInputLayer(net, i));
    FillFromLayer(h.user[i], layer->user, layer->input_scale,
                  static_cast<int32_t>(layer->input_zero_point));
  }
  for (uint32_t i = 0; i < h.outputs; ++i) {
    const uint32_t offset = NetGetOutputLayer(net, i);
    const auto* layer = At<LayerOutput>(net, offset);
    // An output's scale and zero point come from the tensor that feeds the output layer. Without
    // such a tensor they become 1 and 0, the values the getters also give for an unknown index.
    const NetTensor* feed = TensorAt(net, LayerInputTensor(net, offset, 0));
    FillFromLayer(h.user[h.inputs + i], layer->user, feed != nullptr ? feed->scale : 1.0f,
                  feed != nullptr ? feed->zero_point : 0);
  }
}

// The model table lies in the same allocation as user, so it needs no free of its own. The buffers
// whose addresses the descriptors hold belong to the caller and stay.
void FreeHandle(DspNetHandle* h) {
  std::free(h->user);
  std::free(h);
}

Status DspNetInit(NetArena** handle_out, NetArena* net, uint32_t structure_size,
                  const void* weights, uint32_t weights_size, void* work, uint32_t work_size,
                  const OrvNN_Options*) {
  if (handle_out != nullptr) *handle_out = nullptr;
  // The DSP-side engine allocates the work memory itself.
  if (work != nullptr) return kNnBadArgument;
  auto* h = static_cast<DspNetHandle*>(std::calloc(1, sizeof(DspNetHandle)));
  if (h == nullptr) return kNnNoMemory;
  h->backend = &kDspBackendInterface;
  h->inputs = net->header.input_layers.count;
  h->outputs = net->header.output_layers.count;
  const size_t tensors = size_t{h->inputs} + h->outputs;
  // One block holds two tables of `tensors` descriptors, user and then model. At least one pair is
  // requested, because calloc may return null for zero elements and that would read as a lack of
  // memory.
  h->user = static_cast<DspTensorDesc*>(
      std::calloc(tensors == 0 ? 1 : tensors, 2 * sizeof(DspTensorDesc)));
  if (h->user == nullptr) {
    std::free(h);
    return kNnNoMemory;
  }
  h->model = h->user + tensors;
  FillDescriptors(net, *h);
  // Keeps the descriptors as the model defines them. The setters change only the user table, and
  // DspNetForward compares the two to see whether an output must be converted to float.
  std::memcpy(h->model, h->user, tensors * sizeof(DspTensorDesc));
  uint32_t status = 0;
  const int result =
      kesp_1_1_LoadNet(net, structure_size, weights, weights_size, work_size, &h->remote, &status);
  // Either kind of failure frees the handle, and *handle_out stays null from the start of the
  // function.
  if (result != 0 || status != 0) {
    FreeHandle(h);
    return Outcome(result, status);
  }
  if (handle_out != nullptr) *handle_out = reinterpret_cast<NetArena*>(h);
  return kNnOk;
}

// Hands the blobs to the load from FastRPC shared memory.
Status DspNetCreate(NetArena** handle_out, NetArena* net, uint32_t structure_size,
                    const void* weights, uint32_t weights_size, const OrvNN_Options* options) {
  if (handle_out != nullptr) *handle_out = nullptr;
  void* structure_copy =
      rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, static_cast<int>(structure_size));
  void* weights_copy =
      rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, static_cast<int>(weights_size));
  // Holds if either allocation fails, as the load is then skipped.
  Status s = kNnNoMemory;
  if (structure_copy != nullptr && weights_copy != nullptr) {
    std::memcpy(structure_copy, net, structure_size);
    std::memcpy(weights_copy, weights, weights_size);
    // The work pointer must be null, as DspNetInit refuses any other; only the size is passed on.
    s = DspNetInit(handle_out, static_cast<NetArena*>(structure_copy), structure_size, weights_copy,
                   weights_size, nullptr, net->header.work_size, options);
  }
  // Both copies go as soon as the load returns, whether or not it succeeded, so the handle must
  // never keep a pointer into them.
  rpcmem_free(structure_copy);
  rpcmem_free(weights_copy);
  return s;
}

// The handle is freed even when the unload reports an error, so the caller must not use it again
// or retry.
Status DspNetUninit(NetArena* net) {
  DspNetHandle* h = Handle(net);
  if (h == nullptr) return kNnOk;
  uint32_t status = 0;
  const int result = kesp_1_1_UnloadNet(h->remote, &status);
  FreeHandle(h);
  return Outcome(result, status);
}

// The length follows from the descriptor as it stands now, so a shape, alignment or type set by
// the caller must describe the buffer that is really bound.
DspBuffer BufferOf(const DspTensorDesc& d) {
  return {reinterpret_cast<const void*>(static_cast<uintptr_t>(d.address)), DspTensorByteSize(d)};
}

// Picks the smallest call that fits both sides. Descriptors are sent with each run, which is how
// changes made by the setters reach the DSP. The slot arrays are filled without a bounds check, so
// DspNetForward tests the counts first.
int SendForward(DspNetHandle& h, uint32_t* status) {
  const uint32_t count = h.inputs + h.outputs;
  if (h.inputs == 1 && h.outputs == 1) {
    const DspBuffer in = BufferOf(h.user[0]), out = BufferOf(h.user[1]);
    return kesp_1_1_Forward1(h.remote, h.user, count, in.data, in.length,
                             const_cast<void*>(out.data), out.length, status);
  }
  // Slots past the tensors in use stay null with length 0.
  DspBuffer in[kesp::kForward8Slots] = {}, out[kesp::kForward8Slots] = {};
  for (uint32_t i = 0; i < h.inputs; ++i) in[i] = BufferOf(h.user[i]);
  for (uint32_t i = 0; i < h.outputs; ++i) out[i] = BufferOf(h.user[h.inputs + i]);
  // One side above the smaller limit is enough to need the larger call.
  if (h.inputs <= kesp::kForward4Slots && h.outputs <= kesp::kForward4Slots)
    return kesp_1_1_Forward4(h.remote, h.user, count, in, out, status);
  return kesp_1_1_Forward8(h.remote, h.user, count, in, out, status);
}

// The DSP leaves each batch's n u8 values in the last quarter of the batch's f32 region;
// converting front to back never overwrites a byte still to be read.
void DequantiseInPlace(const DspTensorDesc& d) {
  const int32_t n = static_cast<int32_t>(DspTensorSize(d));
  const int32_t batches = d.dims[kDimB];
  if (d.address == 0 || batches < 1 || n <= 0) return;
  auto* bytes = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d.address));
  // Computed once per tensor: scale * q - scale * zero_point equals scale * (q - zero_point). With
  // scale 0.5 and zero point 10, q = 14 gives 7 - 5 = 2.
  const float offset = d.scale * static_cast<float>(d.zero_point);
  for (int32_t b = 0; b < batches; ++b) {
    // The size_t factor comes first so that the product is not formed in 32 bits.
    uint8_t* region = bytes + size_t{4} * n * b;
    const uint8_t* q = region + size_t{3} * n;
    // With n = 4 the bytes lie at 12 to 15 and the floats go to 0, 4, 8 and 12. Only the last
    // float covers its own source byte, which has been read by then. Running backwards would
    // destroy bytes 12 to 14 first.
    for (int32_t e = 0; e < n; ++e) {
      const float value = d.scale * static_cast<float>(q[e]) - offset;
      std::memcpy(region + size_t{4} * e, &value, sizeof value);
    }
  }
}

Status DspNetForward(NetArena* net, void* ext_param) {
  if (ext_param != nullptr && static_cast<const ExtParamBlock*>(ext_param)->forward_refused != 0)
    return kNnNotSupported;
  DspNetHandle* h = Handle(net);
  if (h == nullptr) return kNnNotReady;
  if (h->inputs > kDspMaxInputs || h->outputs > kDspMaxOutputs) return kNnNotSupported;
  uint32_t status = 0;
  const int result = SendForward(*h, &status);
  if (result != 0 || status != 0) return Outcome(result, status);
  for (uint32_t i = 0; i < h->outputs; ++i) {
    const DspTensorDesc& user = h->user[h->inputs + i];
    if (user.data_type != dtype::kFloat32) continue;
    // Float output is made only from a u8 model output. Any other model type is refused here,
    // after the DSP has run and earlier outputs may already have been converted.
    if (h->model[h->inputs + i].data_type != dtype::kUint8) return kNnNotSupported;
    DequantiseInPlace(user);
  }
  return kNnOk;
}

// Trailing dimensions of 1 drop; the count is never below 1.
uint32_t ShapeOf(const DspTensorDesc* d, uint32_t* out, uint32_t capacity) {
  if (d == nullptr) return 0;
  // Values below 1 drop like a 1 does: {1, 3, 224, 224, 1} gives a count of 4, and all ones give
  // 1.
  uint32_t count = kDimCount;
  while (count >= 2 && d->dims[count - 1] < 2) --count;
  // A null `out` asks for the count alone.
  if (out == nullptr) return count;
  const uint32_t copied = std::min(count, capacity);
  for (uint32_t k = 0; k < copied; ++k) out[k] = static_cast<uint32_t>(d->dims[k]);
  // A 0 ends the list if there is room; a shorter capacity truncates it, and the return value is
  // then the number copied.
  if (count < capacity) out[count] = 0;
  return copied;
}

// Answered from the host's table without a remote call, unlike the output shape.
uint32_t DspNetGetInputShape(NetArena* net, uint32_t i, uint32_t* out, uint32_t capacity) {
  return ShapeOf(Input(net, i), out, capacity);
}

uint32_t DspNetGetOutputShape(NetArena* net, uint32_t i, uint32_t* out, uint32_t capacity) {
  DspNetHandle* h = Handle(net);
  if (h == nullptr) return 0;
  uint32_t status = 0;
  const int result = kesp_1_1_GetOutputShapes(h->remote, h->user, h->inputs + h->outputs, &status);
  // A failed call reads as 0 dimensions, the same answer as for a null handle or an unknown
  // output.
  if (result != 0 || status != 0) return 0;
  return ShapeOf(Output(net, i), out, capacity);
}

void DspNetSetParam(NetArena* net, uint32_t id, const void* value, uint32_t data_type) {
  DspNetHandle* h = Handle(net);
  if (h == nullptr || value == nullptr) return;
  // Zeroed first so that types narrower than eight bytes leave the remaining bytes 0; the copy is
  // capped at eight.
  uint64_t bits = 0;
  std::memcpy(&bits, value, std::min<size_t>(ElementSize(data_type), sizeof bits));
  uint32_t status = 0;
  (void)kesp_1_1_SetParam(h->remote, id, bits, data_type, &status);
}

Status DspNetBindExtParam(NetArena* net, void* block, uint32_t size) {
  DspNetHandle* h = Handle(net);
  if (h == nullptr) return kNnNotReady;
  uint32_t status = 0;
  const int result = kesp_1_1_BindExtParam(h->remote, block, size, &status);
  if (result != 0 || status != 0) return Outcome(result, status);
  // Recorded only once the DSP has accepted the block, so a failed bind leaves the former one in
  // place. The pointer is kept, not the contents, so the block must outlive its use by
  // DspNetUpdateExtParam.
  h->bound = static_cast<ExtParamBlock*>(block);
  h->bound_size = size;
  return kNnOk;
}

// Needs an earlier successful bind with a non-zero size. The remote update runs on the bound block
// first, and the conversion to the caller's destination follows only if that succeeded.
Status DspNetUpdateExtParam(NetArena* net, void* destination, uint32_t destination_size) {
  DspNetHandle* h = Handle(net);
  if (h == nullptr || h->bound == nullptr || h->bound_size == 0) return kNnNotSupported;
  uint32_t status = 0;
  const int result = kesp_1_1_UpdateExtParam(h->remote, h->bound, h->bound_size, &status);
  if (result != 0 || status != 0) return Outcome(result, status);
  return DspConvertExtParam(h->bound, h->bound_size, static_cast<ExtParamBlock*>(destination),
                            destination_size);
}

Status DspNetSetExtParamEnabled(NetArena* net, uint32_t enable) {
  DspNetHandle* h = Handle(net);
  if (h == nullptr) return kNnNotReady;
  uint32_t status = 0;
  return Outcome(kesp_1_1_SetExtParamEnabled(h->remote, enable, &status), status);
}

// The setters and getters of one descriptor field.
template <DspTensorDesc* (*Find)(NetArena*, uint32_t)>
struct Field {
  static void Buffer(NetArena* net, uint32_t i, void* buffer) {
    if (DspTensorDesc* d = Find(net, i)) d->address = reinterpret_cast<uintptr_t>(buffer);
  }
  static void Shape(NetArena* net, uint32_t i, const uint32_t dims[5]) {
    if (DspTensorDesc* d = Find(net, i); d != nullptr && dims != nullptr)
      CopyWhilePositive(d->dims, dims, kDimCount);
  }
  static void Align(NetArena* net, uint32_t i, const uint32_t align[4]) {
    if (DspTensorDesc* d = Find(net, i); d != nullptr && align != nullptr)
      CopyWhilePositive(d->align, align, kAlignCount);
  }
  static void DataType(NetArena* net, uint32_t i, uint32_t type) {
    if (DspTensorDesc* d = Find(net, i)) d->data_type = type;
  }
  static void Layout(NetArena* net, uint32_t i, uint32_t code) {
    if (DspTensorDesc* d = Find(net, i)) d->layout = code;
  }
  static float Scale(NetArena* net, uint32_t i) {
    const DspTensorDesc* d = Find(net, i);
    return d != nullptr ? d->scale : 1.0f;
  }
  // The signed value is returned as its 32-bit pattern: -128 reads as 4294967168.
  static uint32_t ZeroPoint(NetArena* net, uint32_t i) {
    const DspTensorDesc* d = Find(net, i);
    return d != nullptr ? static_cast<uint32_t>(d->zero_point) : 0;
  }
};
using InputField = Field<Input>;
using OutputField = Field<Output>;

}  // namespace

// Slots are filled in two ways where the backend offers nothing: some are null, so they must be
// tested before a call, and others hold a function that returns kNnNotSupported.
const BackendInterface kDspBackendInterface = {
    .init = DspNetInit,
    .forward = DspNetForward,
    .uninit = DspNetUninit,
    .set_input_buffer = InputField::Buffer,
    .get_input_tensor = nullptr,
    .set_input_shape = InputField::Shape,
    .set_input_align = InputField::Align,
    .set_input_data_type = InputField::DataType,
    .set_input_layout = InputField::Layout,
    .get_input_scale = InputField::Scale,
    .get_input_zero_point = InputField::ZeroPoint,
    .set_output_buffer = OutputField::Buffer,
    .get_output_tensor = nullptr,
    .set_output_shape = OutputField::Shape,
    .set_output_align = OutputField::Align,
    .set_output_data_type = OutputField::DataType,
    .set_output_layout = OutputField::Layout,
    .get_output_scale = OutputField::Scale,
    .get_output_zero_point = OutputField::ZeroPoint,
    .reserved19 = [](NetArena*, uint32_t) { return kNnNotSupported; },
    .create = DspNetCreate,
    .get_input_shape = DspNetGetInputShape,
    .get_output_shape = DspNetGetOutputShape,
    .query = [](const void*, uint32_t) -> uint32_t { return kNnNotSupported; },
    .set_param = DspNetSetParam,
    .bind_ext_param = DspNetBindExtParam,
    .update_ext_param = DspNetUpdateExtParam,
    .sync_ext_param = [](NetArena*) { return kNnNotSupported; },
    .set_ext_param_enabled = DspNetSetExtParamEnabled,
    .select_sub_net = nullptr,
};

// The result of the installation is dropped, so a caller does not learn of a failure.
void DspBackendInstall() {
  (void)InstallBackend({backend_type::kDsp, &kDspBackendInterface, nullptr, TablePart::kDsp, {}});
}

}  // namespace orvnn
