// The two model blobs: the structure blob, which is the network arena itself, and the
// read-only weights blob. Every object inside the arena is addressed by a u32 offset from the
// arena's first byte; offset 0 means "none". All fields are little-endian.
//
// Trust: before a network is created, the header is checked against the buffer that holds it
// (size, format tag, pairing, free-pair count) and every record it leads to against the arena
// (blob_check.h); the backend then checks what its own plan and operators locate (the CPU: the
// plan's blocks in the work memory, constants in the weights blob).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvnn {

static_assert(sizeof(void*) == 8, "the blob stores run-time pointers in 8-byte fields");

struct BackendInterface;
struct DeviceEnv;

struct FormatTag {
  uint32_t major;
  uint32_t minor;
  friend bool operator==(const FormatTag&, const FormatTag&) = default;
};

// The engine's format tag: the first eight bytes of its version record.
inline constexpr FormatTag kEngineFormatTag = {1, 2};

struct ModelVersion {
  uint32_t revision;       // not interpreted by the engine
  uint32_t format_number;  // the memory plan and several operators choose by it
  friend bool operator==(const ModelVersion&, const ModelVersion&) = default;
};

// capacity entries at `array`; count of them in use.
struct ArenaList {
  uint32_t capacity;
  uint32_t count;
  uint32_t array;
};
static_assert(sizeof(ArenaList) == 12);

// One element inline (count 1), or the offset of a u32 array (count 2 or more).
struct IoPair {
  uint32_t value;
  uint32_t count;
};
static_assert(sizeof(IoPair) == 8);

// A free block of an arena or of a pooled address space.
struct FreePair {
  uint32_t offset;
  uint32_t size;
};
static_assert(sizeof(FreePair) == 8);

namespace header_flags {
inline constexpr uint32_t kInputsChanged = 0x1;
inline constexpr uint32_t kOutputsChanged = 0x2;
inline constexpr uint32_t kPrepareNeeded = 0x4;
inline constexpr uint32_t kOwnWorkMemory = 0x20;
inline constexpr uint32_t kSubNetSelected = 0x80;
inline constexpr uint32_t kHasParameters = 0x10000000;
}  // namespace header_flags

// The first 200 bytes of a structure blob (extension level 0).
struct NnModelHeader {
  uint32_t arena_size;              // also where the free-pair array ends
  uint32_t free_pair_count;         // pairs stored at the end of the arena, growing downwards
  const BackendInterface* backend;  // run time
  FormatTag format_tag;
  ModelVersion version;
  uint64_t pairing_id;
  uint32_t first_free;  // start of the unused space at load time
  uint32_t backend_type;
  DeviceEnv* device_env;  // run time
  uint8_t* weights_base;  // run time: weights blob address - 8
  uint8_t* work_base;     // run time: work memory address - 8
  uint32_t weights_size;
  ArenaList weights_pool;  // carried as stored
  uint32_t work_size;
  ArenaList work_pool;  // free work memory, (offset, size) pairs
  ArenaList tensors;    // tensors that layers write; the memory plan binds these
  ArenaList input_layers;
  ArenaList middle_layers;
  ArenaList output_layers;
  uint32_t mem_env;  // offset of the NetMemEnv record, or 0
  uint32_t flags;    // header_flags
  void* ext_param;   // run time: the pointer last passed to forward
  uint32_t extension_level;
  uint32_t reserved_172;
  uint32_t param_count;
  uint32_t param_ids;  // sorted u32 ids, param_count long
  uint8_t reserved_184[8];
  uint32_t param_offsets;  // parallel to the ids: arena offset of each value, 0 = not settable
  // The CPU backend reads an arena offset of the convolution cache tensor here; the GPU
  // backend the size of its constant pool. The core only carries the word.
  uint32_t word_196;
};
static_assert(offsetof(NnModelHeader, free_pair_count) == 4);
static_assert(offsetof(NnModelHeader, backend) == 8);
static_assert(offsetof(NnModelHeader, format_tag) == 16);
static_assert(offsetof(NnModelHeader, version) == 24);
static_assert(offsetof(NnModelHeader, pairing_id) == 32);
static_assert(offsetof(NnModelHeader, first_free) == 40);
static_assert(offsetof(NnModelHeader, backend_type) == 44);
static_assert(offsetof(NnModelHeader, device_env) == 48);
static_assert(offsetof(NnModelHeader, weights_base) == 56);
static_assert(offsetof(NnModelHeader, work_base) == 64);
static_assert(offsetof(NnModelHeader, weights_size) == 72);
static_assert(offsetof(NnModelHeader, weights_pool) == 76);
static_assert(offsetof(NnModelHeader, work_size) == 88);
static_assert(offsetof(NnModelHeader, work_pool) == 92);
static_assert(offsetof(NnModelHeader, tensors) == 104);
static_assert(offsetof(NnModelHeader, input_layers) == 116);
static_assert(offsetof(NnModelHeader, middle_layers) == 128);
static_assert(offsetof(NnModelHeader, output_layers) == 140);
static_assert(offsetof(NnModelHeader, mem_env) == 152);
static_assert(offsetof(NnModelHeader, flags) == 156);
static_assert(offsetof(NnModelHeader, ext_param) == 160);
static_assert(offsetof(NnModelHeader, extension_level) == 168);
static_assert(offsetof(NnModelHeader, param_count) == 176);
static_assert(offsetof(NnModelHeader, param_ids) == 180);
static_assert(offsetof(NnModelHeader, param_offsets) == 192);
static_assert(offsetof(NnModelHeader, word_196) == 196);
static_assert(sizeof(NnModelHeader) == 200);

// What `OrvNN_QueryModel` may read: everything needed to size the buffers.
inline constexpr uint32_t kModelHeaderQuerySize = 160;

// The fields from byte 200 on; present only from the extension level that names them.
struct NnModelHeaderExt {
  void* bound_ext_block;    // level 1 and up; run time
  ArenaList subnet_inputs;  // level 2
  ArenaList subnet_middle;
  ArenaList subnet_outputs;
  uint32_t padding;
};
static_assert(offsetof(NnModelHeaderExt, subnet_inputs) == 208 - 200);
static_assert(offsetof(NnModelHeaderExt, subnet_middle) == 220 - 200);
static_assert(offsetof(NnModelHeaderExt, subnet_outputs) == 232 - 200);
static_assert(sizeof(NnModelHeaderExt) == 48);

inline constexpr uint32_t kExtensionBoundBlock = 1;
inline constexpr uint32_t kExtensionSubNets = 2;
inline constexpr uint32_t kHeaderSizeLevel0 = sizeof(NnModelHeader);
inline constexpr uint32_t kHeaderSizeLevel2 = sizeof(NnModelHeader) + sizeof(NnModelHeaderExt);

// Offset 0 of the weights blob.
struct NnWeightsHeader {
  FormatTag format_tag;
  ModelVersion version;
  uint64_t pairing_id;
};
static_assert(offsetof(NnWeightsHeader, version) == 8);
static_assert(offsetof(NnWeightsHeader, pairing_id) == 16);
static_assert(sizeof(NnWeightsHeader) == 24);

// Weight references are offsets from weights_base = blob - 8, so this is its first byte.
inline constexpr uint32_t kWeightsBaseBias = 8;
// Likewise the work base is the work memory address - 8, so work offset 8 is its first byte.
inline constexpr uint32_t kWorkBaseBias = 8;

// The 16 bytes that `OrvNN_CheckModelPair` compares and reports: tag and version.
struct ModelIdentity {
  FormatTag format_tag;
  ModelVersion version;
};
static_assert(sizeof(ModelIdentity) == 16);

// The network object: the structure blob, worked on in place.
struct NetArena {
  NnModelHeader header;
};

inline uint8_t* ArenaBytes(NetArena* net) { return reinterpret_cast<uint8_t*>(net); }
inline const uint8_t* ArenaBytes(const NetArena* net) {
  return reinterpret_cast<const uint8_t*>(net);
}

// The object of type T at `offset`; offset 0 gives null.
template <class T>
T* At(NetArena* net, uint32_t offset) {
  return offset == 0 ? nullptr : reinterpret_cast<T*>(ArenaBytes(net) + offset);
}
template <class T>
const T* At(const NetArena* net, uint32_t offset) {
  return offset == 0 ? nullptr : reinterpret_cast<const T*>(ArenaBytes(net) + offset);
}

template <class T>
uint32_t OffsetOf(const NetArena* net, const T* object) {
  return object == nullptr
             ? 0
             : static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(object) - ArenaBytes(net));
}

// Null below the extension level that names the fields.
inline NnModelHeaderExt* HeaderExt(NetArena* net, uint32_t level) {
  if (net->header.extension_level < level) return nullptr;
  return reinterpret_cast<NnModelHeaderExt*>(ArenaBytes(net) + sizeof(NnModelHeader));
}
inline const NnModelHeaderExt* HeaderExt(const NetArena* net, uint32_t level) {
  if (net->header.extension_level < level) return nullptr;
  return reinterpret_cast<const NnModelHeaderExt*>(ArenaBytes(net) + sizeof(NnModelHeader));
}

}  // namespace orvnn
