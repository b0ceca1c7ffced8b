// Turns the external parameter block as the DSP returns it into a GPU network's block. Every
// offset read from either block is checked against that block's size before it is used.
#include <cmath>
#include <cstring>

#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/dsp/dsp_backend.h"
#include "platform/half_float.h"

namespace orvnn {
namespace {

constexpr uint32_t kKindScaledByte = 49;  // first values as ((u / 256) - zero point) x scale
constexpr uint32_t kKindScaled16 = 82;    // first values as scale x (u - zero point)
// The DSP keeps each block of 32 second values as two halves of 16, interleaved.
constexpr uint32_t kSecondBlock = 32;
constexpr uint16_t kHalfNan = 0x7FFF;

// A byte range of a block, checked against its size.
struct Extent {
  uint8_t* base;
  uint64_t size;
  bool Holds(uint64_t offset, uint64_t bytes) const {
    return offset <= size && bytes <= size - offset;
  }
  template <class T>
  T* At(uint64_t offset) const {
    return Holds(offset, sizeof(T)) ? reinterpret_cast<T*>(base + offset) : nullptr;
  }
};

uint64_t RoundUp(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }

// The entry records of entry k, or null when any lies outside the block.
struct EntryView {
  const ExtParamEntry* entry = nullptr;
  const ExtValueRecord* first = nullptr;
  const ExtValueRecord* second = nullptr;
};
EntryView ViewEntry(const Extent& block, uint32_t k) {
  const auto* header = block.At<const ExtParamBlock>(0);
  const auto* offset = block.At<const uint32_t>(uint64_t{header->entry_offsets} + 4ull * k);
  if (offset == nullptr) return {};
  const auto* entry = block.At<const ExtParamEntry>(*offset);
  if (entry == nullptr) return {};
  return {entry, block.At<const ExtValueRecord>(entry->first_record),
          block.At<const ExtValueRecord>(entry->second_record)};
}

// Source data start at the first 128-byte aligned address at or after block + offset;
// destination data at the offset rounded up to 128.
uint64_t SourceData(const Extent& block, uint32_t offset) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(block.base);
  return RoundUp(start + offset, kExtDataAlign) - start;
}
uint64_t DestinationData(uint32_t offset) { return RoundUp(offset, kExtDataAlign); }

void Store(uint8_t* data, uint32_t type, uint32_t i, float v) {
  if (type == dtype::kFloat32) {
    std::memcpy(data + size_t{4} * i, &v, sizeof v);
    return;
  }
  uint16_t bits = kHalfNan;
  if (!std::isnan(v)) {
    const dl::Half h = static_cast<dl::Half>(v);
    std::memcpy(&bits, &h, sizeof bits);
  }
  std::memcpy(data + size_t{2} * i, &bits, sizeof bits);
}

uint32_t SecondIndex(uint32_t i) {
  const uint32_t r = i % kSecondBlock, base = kSecondBlock * (i / kSecondBlock);
  return r % 2 == 0 ? base + r / 2 : base + (r - 1) / 2 + kSecondBlock / 2;
}

// 0 converted, 1 skipped (a combination that is not converted), else a status.
constexpr Status kSkipped = -1;

Status ConvertEntry(const Extent& src, const Extent& dst, uint32_t k) {
  const EntryView s = ViewEntry(src, k), d = ViewEntry(dst, k);
  if (s.entry == nullptr || d.entry == nullptr || s.first == nullptr || s.second == nullptr ||
      d.first == nullptr || d.second == nullptr)
    return kNnBadArgument;
  if (s.entry->element_count != d.entry->element_count || s.entry->element_count < 0)
    return kNnBadArgument;
  const uint32_t n = static_cast<uint32_t>(s.entry->element_count);
  const uint32_t kind = s.first->kind, type = d.first->data_type;
  if ((kind != kKindScaledByte && kind != kKindScaled16) || type != d.second->data_type ||
      (type != dtype::kFloat32 && type != dtype::kFloat16))
    return kSkipped;
  const uint64_t a = SourceData(src, s.first->data_offset);
  const uint64_t b = SourceData(src, s.second->data_offset);
  const uint64_t da = DestinationData(d.first->data_offset);
  const uint64_t db = DestinationData(d.second->data_offset);
  const uint64_t element = ElementSize(type);
  if (!src.Holds(a, 2ull * n) || !src.Holds(b, 4ull * RoundUp(n, kSecondBlock)) ||
      !dst.Holds(da, element * n) || !dst.Holds(db, element * n))
    return kNnBadArgument;
  const float scale = s.first->scale, second_scale = s.second->scale;
  const int32_t zero = s.first->zero_point;
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t u;
    std::memcpy(&u, src.base + a + 2ull * i, sizeof u);
    const float first = kind == kKindScaledByte
                            ? static_cast<float>((static_cast<double>(u) * 0x1p-8 - zero) *
                                                 static_cast<double>(scale))
                            : scale * static_cast<float>(int64_t{u} - zero);
    float bv;
    std::memcpy(&bv, src.base + b + 4ull * SecondIndex(i), sizeof bv);
    Store(dst.base + da, type, i, first);
    Store(dst.base + db, type, i, 1.0f / (second_scale * bv));
  }
  return kNnOk;
}

}  // namespace

Status DspConvertExtParam(const ExtParamBlock* source, uint32_t source_size,
                          ExtParamBlock* destination, uint32_t destination_size) {
  if (source == nullptr || destination == nullptr || source_size < sizeof(ExtParamBlock) ||
      destination_size < sizeof(ExtParamBlock))
    return kNnBadArgument;
  const Extent src = {reinterpret_cast<uint8_t*>(const_cast<ExtParamBlock*>(source)), source_size};
  const Extent dst = {reinterpret_cast<uint8_t*>(destination), destination_size};
  const uint32_t entries = source->entry_count;
  if (entries == 0 || entries != destination->entry_count ||
      destination->backend_type != backend_type::kGpu)
    return kNnNotSupported;
  bool converted = false;
  for (uint32_t k = 0; k < entries; ++k) {
    const Status s = ConvertEntry(src, dst, k);
    if (s == kSkipped) continue;
    if (s != kNnOk) return s;
    converted = true;
  }
  return converted ? kNnOk : kNnNotSupported;
}

}  // namespace orvnn
