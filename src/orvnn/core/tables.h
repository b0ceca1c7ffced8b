// The tables between the core and what it runs: each backend's BackendInterface, each
// device's DeviceInterface, and the object type table that maps the type word at the head of
// every arena object to its descriptor. The core calls no backend, device or operator by name.
//
// Backends install their tables once, before the first network is created (see
// `InstallBackend`); an uninstalled backend type is simply unknown (status 3 at create).
#pragma once

#include <cstdint>
#include <span>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"

namespace orvnn {

struct NetTensor;
struct OrvNN_Options;

// Backend types (header offset 44); a backend's device id is the same number.
namespace backend_type {
inline constexpr uint32_t kCpu = 2;
inline constexpr uint32_t kGpu = 3;
inline constexpr uint32_t kDsp = 4;
inline constexpr uint32_t kVpu = 6;
}  // namespace backend_type

// Network-level operations; the public interface forwards to these. Slot order is fixed.
struct BackendInterface {
  Status (*init)(NetArena** handle_out, NetArena* net, uint32_t structure_size, const void* weights,
                 uint32_t weights_size, void* work, uint32_t work_size,
                 const OrvNN_Options* options);
  Status (*forward)(NetArena* net, void* ext_param);
  Status (*uninit)(NetArena* net);
  void (*set_input_buffer)(NetArena* net, uint32_t index, void* buffer);
  void (*get_input_tensor)(NetArena* net, uint32_t index, NetTensor** out);
  void (*set_input_shape)(NetArena* net, uint32_t index, const uint32_t dims[5]);
  void (*set_input_align)(NetArena* net, uint32_t index, const uint32_t align[4]);
  void (*set_input_data_type)(NetArena* net, uint32_t index, uint32_t data_type);
  void (*set_input_layout)(NetArena* net, uint32_t index, uint32_t layout);
  float (*get_input_scale)(NetArena* net, uint32_t index);
  uint32_t (*get_input_zero_point)(NetArena* net, uint32_t index);
  void (*set_output_buffer)(NetArena* net, uint32_t index, void* buffer);
  void (*get_output_tensor)(NetArena* net, uint32_t index, NetTensor** out);
  void (*set_output_shape)(NetArena* net, uint32_t index, const uint32_t dims[5]);
  void (*set_output_align)(NetArena* net, uint32_t index, const uint32_t align[4]);
  void (*set_output_data_type)(NetArena* net, uint32_t index, uint32_t data_type);
  void (*set_output_layout)(NetArena* net, uint32_t index, uint32_t layout);
  float (*get_output_scale)(NetArena* net, uint32_t index);
  uint32_t (*get_output_zero_point)(NetArena* net, uint32_t index);
  Status (*reserved19)(NetArena* net, uint32_t value);
  Status (*create)(NetArena** handle_out, NetArena* net, uint32_t structure_size,
                   const void* weights, uint32_t weights_size, const OrvNN_Options* options);
  uint32_t (*get_input_shape)(NetArena* net, uint32_t index, uint32_t* out, uint32_t capacity);
  uint32_t (*get_output_shape)(NetArena* net, uint32_t index, uint32_t* out, uint32_t capacity);
  uint32_t (*query)(const void* header, uint32_t selector);
  void (*set_param)(NetArena* net, uint32_t id, const void* value, uint32_t data_type);
  Status (*bind_ext_param)(NetArena* net, void* block, uint32_t value);
  // DSP: converts the bound block into `block`, a GPU network's block of `size` bytes.
  Status (*update_ext_param)(NetArena* net, void* block, uint32_t size);
  Status (*sync_ext_param)(NetArena* net);
  Status (*set_ext_param_enabled)(NetArena* net, uint32_t enable);
  Status (*select_sub_net)(NetArena* net, const uint32_t* inputs, uint32_t n,
                           const uint32_t* outputs, uint32_t m);
};
static_assert(sizeof(BackendInterface) == 30 * sizeof(void*));

struct DeviceInterface;

// One static record per device.
struct DeviceEnv {
  const DeviceInterface* iface;
  uint32_t device_id;
};

// What the shared network code needs of a device. Optional slots may be null.
struct DeviceInterface {
  DeviceEnv* (*get_env)();
  Status (*init)(DeviceEnv* env);
  void (*uninit)(DeviceEnv* env);
  Status (*init_tensor_memory)(DeviceEnv* env, NetArena* net, uint32_t tensor);
  void (*release_tensor_memory)(DeviceEnv* env, NetArena* net, uint32_t tensor);
  Status (*create_net_mem_env)(DeviceEnv* env, NetArena* net, uint32_t* offset_out);
  Status (*create_op_env)(DeviceEnv* env, NetArena* net, uint32_t layer);
  Status (*bind_ext_param)(DeviceEnv* env, NetArena* net);
  Status (*sync_ext_param)(DeviceEnv* env, NetArena* net);
};
static_assert(sizeof(DeviceInterface) == 9 * sizeof(void*));

// One constant record per operator class. io_reshape exists for input and output classes.
struct OpEnvDesc {
  uint32_t object_size;
  void (*construct)(NetArena* net, void* record);
  void (*destroy)(NetArena* net, void* record);
  Status (*init)(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env);
  Status (*uninit)(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env);
  Status (*prepare)(NetArena* net, uint32_t op_env, uint32_t layer);
  Status (*run)(NetArena* net, uint32_t op_env, uint32_t layer);
  Status (*extra)(NetArena* net, uint32_t op_env, uint32_t layer) = nullptr;
  void (*io_reshape)(NetArena* net, uint32_t op_env, uint32_t layer) = nullptr;
};

// A memory environment class: the same seven positions, with the meanings of a memory plan.
struct NetMemEnvDesc {
  uint32_t object_size;
  void (*construct)(NetArena* net, void* record);
  void (*destroy)(NetArena* net, void* record);
  void (*clear_blocks)(NetArena* net, uint32_t mem_env);  // finishes a plan (tool side)
  Status (*alloc_pool)(NetArena* net, uint32_t mem_env);
  Status (*bind_tensor)(NetArena* net, uint32_t mem_env, uint32_t tensor);
  void (*unbind_tensor)(NetArena* net, uint32_t mem_env, uint32_t tensor);
  Status (*release_pool)(NetArena* net, uint32_t mem_env);
};

// The shared default slots.
void OpEnvNop(NetArena* net, void* record);
Status OpEnvDefaultSlot(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env);
Status OpEnvDefaultPrepare(NetArena* net, uint32_t op_env, uint32_t layer);
void OpEnvDefaultIoReshape(NetArena* net, uint32_t op_env, uint32_t layer);

struct LayerDesc;

// A row of the object type table: exactly one descriptor pointer is set.
struct ObjectTypeEntry {
  uint32_t raw_id;
  const LayerDesc* layer = nullptr;
  const OpEnvDesc* op = nullptr;
  const NetMemEnvDesc* mem_env = nullptr;
  uint32_t ObjectSize() const;
};

// Stored type words carry 0x80000000 | raw id; looked-up words hold a table index.
inline constexpr uint32_t kRawTypeBit = 0x80000000u;
constexpr uint32_t RawTypeWord(uint32_t raw_id) { return kRawTypeBit | raw_id; }

// Which table a backend's object types join. Each part is sorted by raw id on its own; an
// index is (part << kIndexPartShift) | position, so installing a later part never moves the
// index of an object already looked up.
enum class TablePart : uint32_t { kLayers = 0, kCpu = 1, kGpu = 2, kDsp = 3, kVpu = 4 };
inline constexpr uint32_t kIndexPartShift = 16;

// Installs one backend: its BackendInterface under `backend_type`, its DeviceInterface (may
// be null) under the same id, and its object types into `part`. Call before creating
// networks; installing the same backend again does nothing. Returns false on a clash (an id
// already present in another part), which is a bug of the tables.
struct BackendInstall {
  uint32_t backend_type;
  const BackendInterface* backend;
  const DeviceInterface* device;
  TablePart part;
  std::span<const ObjectTypeEntry> objects;  // sorted ascending by raw id
};
bool InstallBackend(const BackendInstall& install);

const BackendInterface* GetBackendInterface(uint32_t backend_type);
const DeviceInterface* GetDeviceInterface(uint32_t device_id);
[[nodiscard]] Status CreateBackendEnv(DeviceEnv** env_out, uint32_t device_id);
Status DestroyBackendEnv(DeviceEnv* env);

// Rewrites a raw type word in place to its index on success; null (word untouched) when the
// id is unknown.
const ObjectTypeEntry* LookupObjectDesc(NetArena* net, uint32_t* type_word);
const ObjectTypeEntry* FindObjectType(uint32_t raw_id);
// The raw id that a (possibly looked-up) type word names; 0 when it names nothing.
uint32_t RawIdOfTypeWord(uint32_t type_word);

const LayerDesc* LayerDescOf(NetArena* net, uint32_t layer);
const OpEnvDesc* OpEnvDescOf(NetArena* net, uint32_t op_env);
const NetMemEnvDesc* MemEnvDescOf(NetArena* net, uint32_t mem_env);

// Index of key in a sorted array, or -1.
int32_t FindSortedU32(const uint32_t* sorted, int32_t count, uint32_t key);

}  // namespace orvnn
