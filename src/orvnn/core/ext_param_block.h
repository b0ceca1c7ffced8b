// The external parameter block: a host block that an application binds to a network. The
// DSP carries it as bytes, so every offset below is part of its format. Offsets inside the
// block (entry arrays, entries, value records, data) count from the block's first byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvnn {

namespace ext_block_flags {
inline constexpr uint32_t kKeepDeviceCopy = 0x1;  // device_copy_flags
inline constexpr uint32_t kDisabled = 0x1;        // enable_word
}  // namespace ext_block_flags

struct ExtParamBlock {
  uint8_t reserved_0[24];
  uint32_t forward_refused;  // a forward given a block whose word here is non-zero gets 101
  uint8_t reserved_28[12];
  uint32_t byte_size;
  uint32_t backend_type;  // of the network that owns the block (3 for a GPU network)
  uint8_t reserved_48[4];
  uint32_t device_copy_flags;
  uint32_t enable_word;
  uint8_t reserved_60[4];
  uint32_t entry_count;
  uint32_t entry_offsets;     // offset of entry_count u32 entry offsets
  uint32_t device_copy_slot;  // offset of the 8-byte field that holds the device copy
  uint8_t reserved_76[4];
};
static_assert(offsetof(ExtParamBlock, forward_refused) == 24);
static_assert(offsetof(ExtParamBlock, byte_size) == 40);
static_assert(offsetof(ExtParamBlock, backend_type) == 44);
static_assert(offsetof(ExtParamBlock, device_copy_flags) == 52);
static_assert(offsetof(ExtParamBlock, enable_word) == 56);
static_assert(offsetof(ExtParamBlock, entry_count) == 64);
static_assert(offsetof(ExtParamBlock, entry_offsets) == 68);
static_assert(offsetof(ExtParamBlock, device_copy_slot) == 72);
static_assert(sizeof(ExtParamBlock) == 80);

struct ExtParamEntry {
  int32_t element_count;
  uint8_t reserved_4[4];
  uint32_t first_record;   // offset of the value record of the first values
  uint32_t second_record;  // and of the second
};
static_assert(offsetof(ExtParamEntry, first_record) == 8);
static_assert(sizeof(ExtParamEntry) == 16);

// One value record. The DSP fills kind, scale and zero point; a GPU network's block names the
// data type of its values. Data sits at the data offset rounded up to 128 bytes.
struct ExtValueRecord {
  uint8_t reserved_0[8];
  uint32_t data_offset;
  uint8_t reserved_12[4];
  uint32_t data_type;  // GPU form: 20 f32 or 34 f16
  uint8_t reserved_20[28];
  uint32_t kind;  // DSP form: 49 or 82
  uint8_t reserved_52[12];
  float scale;
  int32_t zero_point;
};
static_assert(offsetof(ExtValueRecord, data_offset) == 8);
static_assert(offsetof(ExtValueRecord, data_type) == 16);
static_assert(offsetof(ExtValueRecord, kind) == 48);
static_assert(offsetof(ExtValueRecord, scale) == 64);
static_assert(offsetof(ExtValueRecord, zero_point) == 68);
static_assert(sizeof(ExtValueRecord) == 72);

inline constexpr uint32_t kExtDataAlign = 128;

}  // namespace orvnn
