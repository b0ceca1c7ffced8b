// The engine's C interface: sizing, the checks at create, and forwarding to the backend's
// table. Apart from create every function is a thin door onto a BackendInterface slot.
#include <cstring>

#include "orvnn/core/arena.h"
#include "orvnn/core/blob_check.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/core/tables.h"

namespace orvnn {
namespace {

constexpr OrvNN_Version kVersion = {1, 2, 0, 374};
constexpr uint32_t kOptionsMinSize = sizeof(OrvNN_Options);
constexpr uint32_t kOptionBits = 256;
constexpr uint32_t kDefaultMode = 2;
// The CPU backend's work memory starts at the first 16-byte aligned address.
constexpr uintptr_t kCpuWorkAlign = 16;

// Views the blob in place without a check, so the caller must know that it holds a whole header.
const NnModelHeader& Header(const void* blob) { return *static_cast<const NnModelHeader*>(blob); }

// Format tags of both blobs and the pairing ids.
bool Paired(const NnModelHeader& h, const NnWeightsHeader& w) {
  // Both tags must equal the engine's own, whereas OrvNN_CheckModelPair only compares the two
  // blobs with each other.
  return h.format_tag == kEngineFormatTag && w.format_tag == kEngineFormatTag &&
         h.pairing_id == w.pairing_id;
}

// The header fields that locate everything else must lie inside the arena.
bool HeaderConsistent(const NnModelHeader& h) {
  const uint64_t header = ModelHeaderSize(h);
  // Sized in 64 bits, so that a huge free_pair_count cannot wrap to a small number and pass the
  // test below.
  const uint64_t pairs = uint64_t{h.free_pair_count} * sizeof(FreePair);
  return header != 0 && h.free_pair_count >= 1 && h.arena_size >= header + pairs &&
         h.first_free >= header && h.first_free + sizeof(FreePair) <= h.arena_size;
}

// Checks and settings shared by both creates; the handle is already cleared.
Status CheckAndBind(NetArena** handle_out, void* structure, uint32_t structure_size,
                    const void* weights, uint32_t weights_size) {
  if (structure == nullptr || weights == nullptr) return kNnBadArgument;
  // The header is read only once the buffers are known to hold one.
  if (structure_size < sizeof(NnModelHeader) || weights_size < sizeof(NnWeightsHeader))
    return kNnNoMemory;
  const NnModelHeader& h = Header(structure);
  // Pairing is tested before the stored sizes, so blobs that do not belong together give
  // kNnNotPaired even when the buffers are also too small.
  if (!Paired(h, *static_cast<const NnWeightsHeader*>(weights))) return kNnNotPaired;
  if (h.arena_size > structure_size || h.weights_size > weights_size) return kNnNoMemory;
  NetArena* net = static_cast<NetArena*>(structure);
  // The offsets are compared with arena_size, which means something only now that arena_size
  // itself is known to fit the buffer.
  if (!HeaderConsistent(h)) return kNnBadArgument;
  if (const Status records = CheckArenaRecords(net); records != kNnOk) return records;
  // A stored blob never depends on a run-time field: none is followed before it is set.
  if (NnModelHeaderExt* ext = HeaderExt(net, kExtensionBoundBlock)) ext->bound_ext_block = nullptr;
  // The arena's own bookkeeping is changed only after the last check, so the refusals above come
  // before this function's writes to the structure blob.
  ResetArenaFreeList(net);
  // The stored base lies kWeightsBaseBias bytes before the blob, so ConstantData can add a
  // tensor's slot directly: a slot equal to the bias names the blob's first byte. The weights are
  // not written here; the cast only suits the field's type.
  net->header.weights_base =
      const_cast<uint8_t*>(static_cast<const uint8_t*>(weights)) - kWeightsBaseBias;
  (void)handle_out;
  return kNnOk;
}

// Calls one backend slot and returns its answer, or the fallback for a null handle, a network with
// no backend bound or an empty slot. A non-null handle is dereferenced at once, so it must point
// to a live arena. Callers spell out R so that a fallback such as the int 0 converts to uint32_t
// instead of conflicting with the slot's return type.
template <class R, class... A>
R Forward(NetArena* net, R fallback, R (*BackendInterface::*slot)(NetArena*, A...), A... args) {
  if (net == nullptr || net->header.backend == nullptr) return fallback;
  auto fn = net->header.backend->*slot;
  return fn != nullptr ? fn(net, args...) : fallback;
}

// The void counterpart of Forward: a call that finds no backend or slot is dropped silently, and
// any out pointer passed along stays unwritten.
template <class... A>
void ForwardVoid(NetArena* net, void (*BackendInterface::*slot)(NetArena*, A...), A... args) {
  if (net == nullptr || net->header.backend == nullptr) return;
  auto fn = net->header.backend->*slot;
  if (fn != nullptr) fn(net, args...);
}

}  // namespace

extern "C" {

// The size is the caller's: below 64 bytes it is refused with null, and a larger one is cleared in
// full, so the buffer must really hold that many bytes.
OrvNN_Options* OrvNN_InitOptions(OrvNN_Options* options, uint32_t size) {
  if (options == nullptr || size < kOptionsMinSize) return nullptr;
  std::memset(options, 0, size);
  options->size = size;
  options->mode = kDefaultMode;
  return options;
}

Status OrvNN_SetOptionsMode(OrvNN_Options* options, uint32_t mode) {
  if (options == nullptr) return kNnBadArgument;
  options->mode = mode;
  return kNnOk;
}

Status OrvNN_SetOptionsBit(OrvNN_Options* options, uint32_t index) {
  if (options == nullptr || index >= kOptionBits) return kNnBadArgument;
  // Index 10 falls in bits[1] with the mask 1 << 2 = 4; valid indices run from 0 to 255.
  options->bits[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
  return kNnOk;
}

Status OrvNN_ClearOptionsBit(OrvNN_Options* options, uint32_t index) {
  if (options == nullptr || index >= kOptionBits) return kNnBadArgument;
  // For index 10 the mask is 0xFB, which keeps the other seven bits of bits[1].
  options->bits[index / 8] &= static_cast<uint8_t>(~(1u << (index % 8)));
  return kNnOk;
}

Status OrvNN_EnableOptionsFlag(OrvNN_Options* options) {
  if (options == nullptr) return kNnBadArgument;
  options->flag_switch = 1;
  return kNnOk;
}

Status OrvNN_DisableOptionsFlag(OrvNN_Options* options) {
  if (options == nullptr) return kNnBadArgument;
  options->flag_switch = 0;
  return kNnOk;
}

void OrvNN_GetVersion(OrvNN_Version* out) {
  if (out != nullptr) *out = kVersion;
}

uint32_t OrvNN_GetModelHeaderSize() { return kModelHeaderQuerySize; }

// Reads the header as it stands, without looking at the format tag. The answer 0 stands for a null
// header or an unknown selector as well as for a stored 0, so callers cannot tell these apart.
uint32_t OrvNN_QueryModel(const void* header, uint32_t selector) {
  if (header == nullptr) return 0;
  const NnModelHeader& h = Header(header);
  switch (selector) {
    case query::kArenaSize:
      return h.arena_size;
    case query::kWeightsSize:
      return h.weights_size;
    case query::kWorkSize:
      return h.work_size;
    case query::kBackendType:
      return h.backend_type;
    case query::kCapability1:
    case query::kCapability2:
    case query::kCapability4:
    case query::kBackendWorkSize: {
      // The four selectors above are answered by the backend and not from stored fields, so it
      // must be installed before the query; otherwise the answer is 0.
      const BackendInterface* b = GetBackendInterface(h.backend_type);
      return b != nullptr && b->query != nullptr ? b->query(header, selector) : 0;
    }
    default:
      return 0;
  }
}

// No buffer sizes are passed, so both pointers must reach complete headers. Two blobs that share a
// foreign format tag can match here and still be refused at create.
Status OrvNN_CheckModelPair(const void* structure, const void* weights, void* identity_out) {
  if (structure == nullptr || weights == nullptr) return kNnBadArgument;
  const NnModelHeader& h = Header(structure);
  const auto& w = *static_cast<const NnWeightsHeader*>(weights);
  // The version has to match as well, which Paired does not ask for.
  if (!(h.format_tag == w.format_tag) || !(h.version == w.version) || h.pairing_id != w.pairing_id)
    return kNnNotPaired;
  // The identity is optional and written only on a match; the buffer must hold a whole
  // ModelIdentity, and memcpy lets it have any alignment.
  if (identity_out != nullptr) {
    const ModelIdentity identity = {h.format_tag, h.version};
    std::memcpy(identity_out, &identity, sizeof(identity));
  }
  return kNnOk;
}

// Runs the shared checks, fits the work memory to the backend type and lets the backend's init
// finish the network. The handle stays null when a check fails, but it is already set when the
// backend is looked up, so callers must go by the status and not by the handle.
Status OrvNN_CreateNet(OrvNN_Handle* handle_out, void* structure, uint32_t structure_size,
                       const void* weights, uint32_t weights_size, void* work, uint32_t work_size,
                       const OrvNN_Options* options) {
  if (handle_out == nullptr) return kNnBadArgument;
  *handle_out = nullptr;
  const Status checked = CheckAndBind(handle_out, structure, structure_size, weights, weights_size);
  if (checked != kNnOk) return checked;
  NetArena* net = static_cast<NetArena*>(structure);
  NnModelHeader& h = net->header;
  if (h.backend_type == backend_type::kCpu) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(work);
    // Rounds up to a multiple of 16: 0x1004 becomes 0x1010. The 12 bytes skipped count against the
    // buffer, so a model needing 1000 bytes then needs a work_size of at least 1012.
    const uintptr_t aligned = (address + kCpuWorkAlign - 1) & ~(kCpuWorkAlign - 1);
    // The plan uses work_size bytes from the aligned address.
    if (work != nullptr && (aligned - address) + h.work_size > work_size) return kNnNoMemory;
    // Biased like the weights base: the offset kWorkBaseBias from it is the first aligned byte. A
    // null work pointer skips the size check and stays null instead of becoming a biased address.
    h.work_base = work == nullptr ? nullptr : reinterpret_cast<uint8_t*>(aligned) - kWorkBaseBias;
  } else {
    // Other backends get the caller's address without any rounding.
    h.work_base = work == nullptr ? nullptr : static_cast<uint8_t*>(work) - kWorkBaseBias;
    if (h.backend_type == backend_type::kGpu) {
      if (h.work_size > work_size) return kNnNotPaired;
      // On the GPU a null work pointer is accepted only for a model that needs no work memory.
      if (work == nullptr && h.work_size != 0) return kNnBadArgument;
      // Clears the caller's whole buffer, not just the part the model asks for.
      if (work != nullptr) std::memset(work, 0, work_size);
    }
  }
  *handle_out = net;
  const BackendInterface* backend = GetBackendInterface(h.backend_type);
  if (backend == nullptr || backend->init == nullptr) return kNnNoBackend;
  // The backend gets the work pointer as the caller passed it, before rounding, together with the
  // model's own need and not the buffer's size; the rounded address is found through work_base.
  return backend->init(handle_out, net, structure_size, weights, weights_size, work, h.work_size,
                       options);
}

// Makes the same checks as OrvNN_CreateNet but takes no work buffer, so no work memory is checked
// or bound here. The backend's create slot takes over in place of init.
Status OrvNN_CreateNetOwnMem(OrvNN_Handle* handle_out, void* structure, uint32_t structure_size,
                             const void* weights, uint32_t weights_size,
                             const OrvNN_Options* options) {
  if (handle_out == nullptr) return kNnBadArgument;
  *handle_out = nullptr;
  const Status checked = CheckAndBind(handle_out, structure, structure_size, weights, weights_size);
  if (checked != kNnOk) return checked;
  NetArena* net = static_cast<NetArena*>(structure);
  *handle_out = net;
  const BackendInterface* backend = GetBackendInterface(net->header.backend_type);
  if (backend == nullptr || backend->create == nullptr) return kNnNoBackend;
  return backend->create(handle_out, net, structure_size, weights, weights_size, options);
}

// The engine's own kNnNotReady covers a null handle, a network without a backend and an empty
// slot; any other status comes from the backend.
Status OrvNN_Forward(OrvNN_Handle handle, void* ext_param) {
  return Forward<Status, void*>(handle, kNnNotReady, &BackendInterface::forward, ext_param);
}

Status OrvNN_DestroyNet(OrvNN_Handle handle) {
  return Forward<Status>(handle, kNnNotReady, &BackendInterface::uninit);
}

// Index and pointer are passed on as given in this and the following functions; this layer checks
// neither.
void OrvNN_SetInputBuffer(OrvNN_Handle h, uint32_t i, void* buffer) {
  ForwardVoid<uint32_t, void*>(h, &BackendInterface::set_input_buffer, i, buffer);
}
void OrvNN_GetInputTensor(OrvNN_Handle h, uint32_t i, NetTensor** out) {
  ForwardVoid<uint32_t, NetTensor**>(h, &BackendInterface::get_input_tensor, i, out);
}
// The array parameter is a plain pointer to the compiler, hence const uint32_t* in the template
// arguments; the caller must supply all five dims.
void OrvNN_SetInputShape(OrvNN_Handle h, uint32_t i, const uint32_t dims[5]) {
  ForwardVoid<uint32_t, const uint32_t*>(h, &BackendInterface::set_input_shape, i, dims);
}
// When no backend answers, the result is 0 and the out array is left as it was.
uint32_t OrvNN_GetInputShape(OrvNN_Handle h, uint32_t i, uint32_t* out, uint32_t capacity) {
  return Forward<uint32_t, uint32_t, uint32_t*, uint32_t>(h, 0, &BackendInterface::get_input_shape,
                                                          i, out, capacity);
}
void OrvNN_SetInputAlign(OrvNN_Handle h, uint32_t i, const uint32_t align[4]) {
  ForwardVoid<uint32_t, const uint32_t*>(h, &BackendInterface::set_input_align, i, align);
}
void OrvNN_SetInputDataType(OrvNN_Handle h, uint32_t i, uint32_t type) {
  ForwardVoid<uint32_t, uint32_t>(h, &BackendInterface::set_input_data_type, i, type);
}
void OrvNN_SetInputLayout(OrvNN_Handle h, uint32_t i, uint32_t code) {
  ForwardVoid<uint32_t, uint32_t>(h, &BackendInterface::set_input_layout, i, code);
}
// The fallback scale 1.0 goes with the fallback zero point 0: in real = scale * (q - zero point)
// the pair leaves q unchanged.
float OrvNN_GetInputScale(OrvNN_Handle h, uint32_t i) {
  return Forward<float, uint32_t>(h, 1.0f, &BackendInterface::get_input_scale, i);
}
uint32_t OrvNN_GetInputZeroPoint(OrvNN_Handle h, uint32_t i) {
  return Forward<uint32_t, uint32_t>(h, 0, &BackendInterface::get_input_zero_point, i);
}
// The output functions mirror the input ones, with the same fallbacks.
void OrvNN_SetOutputBuffer(OrvNN_Handle h, uint32_t i, void* buffer) {
  ForwardVoid<uint32_t, void*>(h, &BackendInterface::set_output_buffer, i, buffer);
}
void OrvNN_GetOutputTensor(OrvNN_Handle h, uint32_t i, NetTensor** out) {
  ForwardVoid<uint32_t, NetTensor**>(h, &BackendInterface::get_output_tensor, i, out);
}
void OrvNN_SetOutputShape(OrvNN_Handle h, uint32_t i, const uint32_t dims[5]) {
  ForwardVoid<uint32_t, const uint32_t*>(h, &BackendInterface::set_output_shape, i, dims);
}
uint32_t OrvNN_GetOutputShape(OrvNN_Handle h, uint32_t i, uint32_t* out, uint32_t capacity) {
  return Forward<uint32_t, uint32_t, uint32_t*, uint32_t>(h, 0, &BackendInterface::get_output_shape,
                                                          i, out, capacity);
}
void OrvNN_SetOutputAlign(OrvNN_Handle h, uint32_t i, const uint32_t align[4]) {
  ForwardVoid<uint32_t, const uint32_t*>(h, &BackendInterface::set_output_align, i, align);
}
void OrvNN_SetOutputDataType(OrvNN_Handle h, uint32_t i, uint32_t type) {
  ForwardVoid<uint32_t, uint32_t>(h, &BackendInterface::set_output_data_type, i, type);
}
void OrvNN_SetOutputLayout(OrvNN_Handle h, uint32_t i, uint32_t code) {
  ForwardVoid<uint32_t, uint32_t>(h, &BackendInterface::set_output_layout, i, code);
}
float OrvNN_GetOutputScale(OrvNN_Handle h, uint32_t i) {
  return Forward<float, uint32_t>(h, 1.0f, &BackendInterface::get_output_scale, i);
}
uint32_t OrvNN_GetOutputZeroPoint(OrvNN_Handle h, uint32_t i) {
  return Forward<uint32_t, uint32_t>(h, 0, &BackendInterface::get_output_zero_point, i);
}
// Unlike OrvNN_Forward, this reports kNnNotSupported even for a null handle.
Status OrvNN_Reserved19(OrvNN_Handle h, uint32_t value) {
  return Forward<Status, uint32_t>(h, kNnNotSupported, &BackendInterface::reserved19, value);
}
// The value is untyped, so its data type travels with it; the id is not interpreted here.
void OrvNN_SetParam(OrvNN_Handle h, uint32_t id, const void* value, uint32_t type) {
  ForwardVoid<uint32_t, const void*, uint32_t>(h, &BackendInterface::set_param, id, value, type);
}

}  // extern "C"

}  // namespace orvnn
