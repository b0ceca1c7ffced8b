/*
 * Keeps the process-wide tables of backends, devices and object types, and answers lookups in
 * them. InstallBackend checks a backend's rows against those already present, publishes them as
 * one part, then stores the backend and device interfaces; the layer part is built on first use
 * from the core's own rows. A type word starts as a raw id, which Find searches for part by part;
 * LookupObjectDesc then replaces it with a table index that ByIndex resolves without a search. A
 * lookup sees a backend's rows only after its installation.
 */
#include "orvnn/core/tables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "orvnn/core/layer_desc.h"

namespace orvnn {
namespace {

constexpr uint32_t kPartCount = 5;
// 0xFFFF: the low 16 bits of an index hold the position, so a part can address 65536 rows.
constexpr uint32_t kPositionMask = (1u << kIndexPartShift) - 1;

// Keys of the backend and device tables (binary search, key 0 = nothing).
constexpr uint32_t kBackendKeys[] = {0, backend_type::kCpu, backend_type::kGpu, backend_type::kDsp,
                                     backend_type::kVpu};
// kDsp and kVpu have no key here, so a device passed with those types is not stored.
constexpr uint32_t kDeviceKeys[] = {0, backend_type::kCpu, backend_type::kGpu};

// Installation writes under the lock; lookups take no lock, so every slot is one atomic word:
// a part is published as a pointer to its span, made once and kept for the process.
struct Registry {
  std::array<std::atomic<const BackendInterface*>, std::size(kBackendKeys)> backends{};
  std::array<std::atomic<const DeviceInterface*>, std::size(kDeviceKeys)> devices{};
  std::array<std::atomic<const std::span<const ObjectTypeEntry>*>, kPartCount> parts{};
  // Owns the spans that `parts` points to. Each sits in its own allocation, so growing the vector
  // never moves a span that a reader may be using.
  std::vector<std::unique_ptr<const std::span<const ObjectTypeEntry>>> published;
  std::mutex lock;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// The layer part is the core's own and always present.
std::span<const ObjectTypeEntry> LayerPart();

// Gives 0 for key 0 and -1 for an unknown key, which is why callers accept only results above 0.
// In kBackendKeys, kVpu (6) gives 4.
template <size_t N>
int32_t KeyIndex(const uint32_t (&keys)[N], uint32_t key) {
  return FindSortedU32(keys, static_cast<int32_t>(N), key);
}

// An unknown or uninstalled part comes back as an empty span, so callers need no check of their
// own. The acquire load pairs with the release store in InstallBackend: a reader that sees the
// pointer also sees the span behind it.
std::span<const ObjectTypeEntry> Part(uint32_t part) {
  if (part == static_cast<uint32_t>(TablePart::kLayers)) return LayerPart();
  if (part >= kPartCount) return {};
  const std::span<const ObjectTypeEntry>* view =
      TheRegistry().parts[part].load(std::memory_order_acquire);
  return view != nullptr ? *view : std::span<const ObjectTypeEntry>{};
}

// Position of raw_id in a sorted part, or -1 (the same binary search as every table).
int32_t FindInPart(std::span<const ObjectTypeEntry> part, uint32_t raw_id) {
  int32_t low = 0;
  // An empty part gives high = -1, so the loop is skipped and the result is -1.
  int32_t high = static_cast<int32_t>(part.size()) - 1;
  while (low <= high) {
    const int32_t mid = (low + high) >> 1;
    const uint32_t id = part[static_cast<size_t>(mid)].raw_id;
    if (id == raw_id) return mid;
    if (id < raw_id) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return -1;
}

bool Described(const ObjectTypeEntry& e) {
  return e.layer != nullptr || e.op != nullptr || e.mem_env != nullptr;
}

// Finds raw_id in any part; writes the table index.
const ObjectTypeEntry* Find(uint32_t raw_id, uint32_t* index) {
  for (uint32_t p = 0; p < kPartCount; ++p) {
    const auto part = Part(p);
    const int32_t pos = FindInPart(part, raw_id);
    if (pos < 0) continue;
    // The first part that holds the id decides: a row without a descriptor ends the search and
    // later parts are not tried.
    if (!Described(part[static_cast<size_t>(pos)])) return nullptr;
    if (index != nullptr) *index = (p << kIndexPartShift) | static_cast<uint32_t>(pos);
    return &part[static_cast<size_t>(pos)];
  }
  return nullptr;
}

// Index 0x20005 is position 5 of part 2. A part number out of range yields an empty span, so the
// position test rejects it too.
const ObjectTypeEntry* ByIndex(uint32_t index) {
  const auto part = Part(index >> kIndexPartShift);
  const uint32_t pos = index & kPositionMask;
  if (pos >= part.size() || !Described(part[pos])) return nullptr;
  return &part[pos];
}

// The entry 0 of the table: raw id 0, no descriptor.
const ObjectTypeEntry kNoObject = {0};

std::vector<ObjectTypeEntry> BuildLayerPart() {
  std::vector<ObjectTypeEntry> rows;
  rows.push_back(kNoObject);
  for (const LayerTypeRow& row : LayerTypeRows())
    rows.push_back({.raw_id = row.raw_id, .layer = row.desc});
  // Puts raw id 0 in front, at index 0, so a type word of 0 resolves to a row without a descriptor
  // and therefore to null.
  std::sort(rows.begin(), rows.end(),
            [](const ObjectTypeEntry& a, const ObjectTypeEntry& b) { return a.raw_id < b.raw_id; });
  return rows;
}

std::span<const ObjectTypeEntry> LayerPart() {
  static const std::vector<ObjectTypeEntry> rows = BuildLayerPart();
  return rows;
}

}  // namespace

uint32_t ObjectTypeEntry::ObjectSize() const {
  if (layer != nullptr) return layer->object_size;
  if (op != nullptr) return op->object_size;
  return mem_env != nullptr ? mem_env->object_size : 0;
}

void OpEnvNop(NetArena*, void*) {}
Status OpEnvDefaultSlot(NetArena*, uint32_t, uint32_t, uint32_t) { return kNnOk; }
Status OpEnvDefaultPrepare(NetArena*, uint32_t, uint32_t) { return kNnOk; }
void OpEnvDefaultIoReshape(NetArena*, uint32_t, uint32_t) {}

bool InstallBackend(const BackendInstall& install) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  const uint32_t part = static_cast<uint32_t>(install.part);
  if (part == 0 || part >= kPartCount) return false;
  // Already installed (a backend without object types of its own is simply set again).
  if (!install.objects.empty() && Part(part).data() == install.objects.data()) return true;
  // Find takes no lock, so calling it with the lock held cannot deadlock. Every check runs before
  // the first store, so a refused installation leaves the tables as they were.
  for (const ObjectTypeEntry& e : install.objects)
    if (Find(e.raw_id, nullptr) != nullptr) return false;
  // The binary search needs strictly ascending ids; equal neighbours are refused as well.
  for (size_t i = 1; i < install.objects.size(); ++i)
    if (install.objects[i - 1].raw_id >= install.objects[i].raw_id) return false;
  // Only the span is copied, not its rows: the array behind install.objects must outlive every
  // lookup.
  r.published.push_back(std::make_unique<const std::span<const ObjectTypeEntry>>(install.objects));
  r.parts[part].store(r.published.back().get(), std::memory_order_release);
  const int32_t b = KeyIndex(kBackendKeys, install.backend_type);
  // Stored after the part, so a thread that obtains the interface through the acquire load also
  // finds the object types published before it.
  if (b > 0) r.backends[static_cast<size_t>(b)].store(install.backend, std::memory_order_release);
  const int32_t d = KeyIndex(kDeviceKeys, install.backend_type);
  if (d > 0 && install.device != nullptr)
    r.devices[static_cast<size_t>(d)].store(install.device, std::memory_order_release);
  return true;
}

const BackendInterface* GetBackendInterface(uint32_t type) {
  const int32_t i = KeyIndex(kBackendKeys, type);
  return i > 0 ? TheRegistry().backends[static_cast<size_t>(i)].load(std::memory_order_acquire)
               : nullptr;
}

const DeviceInterface* GetDeviceInterface(uint32_t id) {
  const int32_t i = KeyIndex(kDeviceKeys, id);
  return i > 0 ? TheRegistry().devices[static_cast<size_t>(i)].load(std::memory_order_acquire)
               : nullptr;
}

Status CreateBackendEnv(DeviceEnv** env_out, uint32_t device_id) {
  if (env_out == nullptr) return kNnBadArgument;
  const DeviceInterface* device = GetDeviceInterface(device_id);
  if (device == nullptr || device->get_env == nullptr) return kNnNoMemory;
  DeviceEnv* env = device->get_env();
  if (env == nullptr) return kNnNoMemory;
  // Set before init runs, because DestroyBackendEnv reaches uninit through iface. The caller also
  // receives the record when init fails.
  env->iface = device;
  env->device_id = device_id;
  *env_out = env;
  return device->init != nullptr ? device->init(env) : kNnOk;
}

Status DestroyBackendEnv(DeviceEnv* env) {
  if (env != nullptr && env->iface != nullptr && env->iface->uninit != nullptr)
    env->iface->uninit(env);
  return kNnOk;
}

const ObjectTypeEntry* LookupObjectDesc(NetArena* net, uint32_t* type_word) {
  (void)net;
  if (type_word == nullptr) return nullptr;
  if ((*type_word & kRawTypeBit) == 0) return ByIndex(*type_word);
  uint32_t index = 0;
  const ObjectTypeEntry* entry = Find(*type_word & ~kRawTypeBit, &index);
  // Later lookups of this word skip the search. With id 0x12 at position 3 of part 1, 0x80000012
  // becomes 0x10003.
  if (entry != nullptr) *type_word = index;
  return entry;
}

const ObjectTypeEntry* FindObjectType(uint32_t raw_id) { return Find(raw_id, nullptr); }

uint32_t RawIdOfTypeWord(uint32_t type_word) {
  // A raw word is only stripped of its top bit, without asking whether the id is installed; the
  // word itself is not rewritten.
  if ((type_word & kRawTypeBit) != 0) return type_word & ~kRawTypeBit;
  const ObjectTypeEntry* e = ByIndex(type_word);
  return e != nullptr ? e->raw_id : 0;
}

const LayerDesc* LayerDescOf(NetArena* net, uint32_t layer) {
  // Passes the word in the arena itself, so the first call on an object writes to it.
  const ObjectTypeEntry* e = LookupObjectDesc(net, At<uint32_t>(net, layer));
  return e != nullptr ? e->layer : nullptr;
}

const OpEnvDesc* OpEnvDescOf(NetArena* net, uint32_t op_env) {
  const ObjectTypeEntry* e = LookupObjectDesc(net, At<uint32_t>(net, op_env));
  return e != nullptr ? e->op : nullptr;
}

const NetMemEnvDesc* MemEnvDescOf(NetArena* net, uint32_t mem_env) {
  const ObjectTypeEntry* e = LookupObjectDesc(net, At<uint32_t>(net, mem_env));
  return e != nullptr ? e->mem_env : nullptr;
}

int32_t FindSortedU32(const uint32_t* sorted, int32_t count, uint32_t key) {
  if (sorted == nullptr || count < 1) return -1;
  int32_t low = 0;
  int32_t high = count - 1;
  while (low <= high) {
    const int32_t mid = (low + high) >> 1;
    if (sorted[mid] == key) return mid;
    if (sorted[mid] < key) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return -1;
}

}  // namespace orvnn
