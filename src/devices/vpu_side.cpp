#include "devices/vpu_side.h"

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "devices/user_buffers.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/vpu/vpu_backend.h"

namespace dl::devices {
namespace {

using namespace orvnn;

constexpr uint32_t kWorkSlack = 16;  // the CPU plan starts at the first 16-byte aligned byte

// One buffer of the request, mapped through its share descriptor.
class Mapped {
 public:
  Mapped() = default;
  explicit Mapped(const VpuBufferDesc& d) : size_(d.size_12) {
    void* p =
        mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(d.share_fd), 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~Mapped() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  Mapped(Mapped&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

Mapped Map(const VpuPorts& ports, uint32_t port) {
  const auto found = ports.find(port);
  return found == ports.end() ? Mapped() : Mapped(found->second);
}

// The host's arena as a CPU network over private copies and the mapped weights.
class CpuCopy {
 public:
  CpuCopy() = default;
  CpuCopy(const CpuCopy&) = delete;
  CpuCopy& operator=(const CpuCopy&) = delete;
  ~CpuCopy() {
    if (net_ != nullptr) (void)OrvNN_DestroyNet(net_);
  }

  Status Create(const Mapped& structure, const Mapped& weights) {
    if (structure.data() == nullptr || weights.data() == nullptr ||
        structure.size() < sizeof(NnModelHeader))
      return kNnBadArgument;
    const auto& host = *reinterpret_cast<const NnModelHeader*>(structure.data());
    if (host.backend_type != backend_type::kVpu || host.arena_size > structure.size())
      return kNnBadArgument;
    arena_.assign((host.arena_size + 7) / 8, 0);
    std::memcpy(arena_.data(), structure.data(), host.arena_size);
    auto& header = *reinterpret_cast<NnModelHeader*>(arena_.data());
    header.backend_type = backend_type::kCpu;
    header.backend = nullptr;
    header.device_env = nullptr;
    work_.assign(size_t{header.work_size} + kWorkSlack, 0);
    CpuBackendInstall();
    const Status s =
        OrvNN_CreateNet(&net_, arena_.data(), host.arena_size, weights.data(), weights.size(),
                        work_.data(), static_cast<uint32_t>(work_.size()), nullptr);
    if (s != kNnOk) net_ = nullptr;
    return s;
  }

  OrvNN_Handle net() const { return net_; }
  LayerUserIo& Io(bool input, uint32_t i) {
    return input ? At<LayerInput>(net_, NetGetInputLayer(net_, i))->user
                 : At<LayerOutput>(net_, NetGetOutputLayer(net_, i))->user;
  }

 private:
  std::vector<uint64_t> arena_;
  std::vector<uint8_t> work_;
  OrvNN_Handle net_ = nullptr;
};

Status Forward(const VpuPorts& ports, const VpuForwardRecord& record) {
  CpuCopy copy;
  const Mapped structure = Map(ports, vpu_port::kStructure);
  const Mapped weights = Map(ports, vpu_port::kWeights);
  const Status created = copy.Create(structure, weights);
  if (created != kNnOk) return created;
  OrvNN_Handle net = copy.net();
  if (record.input_count != net->header.input_layers.count ||
      record.output_count != net->header.output_layers.count)
    return kNnBadArgument;
  std::vector<Mapped> in, out;
  for (uint32_t i = 0; i < record.input_count; ++i) {
    in.push_back(Map(ports, vpu_port::kFirstInput + i));
    OrvNN_SetInputBuffer(net, i, in.back().data());
  }
  for (uint32_t j = 0; j < record.output_count; ++j) {
    out.push_back(Map(ports, vpu_port::kFirstOutput + j));
    OrvNN_SetOutputBuffer(net, j, out.back().data());
  }
  uint32_t shape[5];
  (void)OrvNN_GetOutputShape(net, 0, shape, 5);  // prepares, so the user shapes are final
  for (uint32_t i = 0; i < record.input_count; ++i)
    if (!UserBufferFits(copy.Io(true, i), in[i].data(), in[i].size())) return kNnBadArgument;
  for (uint32_t j = 0; j < record.output_count; ++j)
    if (!UserBufferFits(copy.Io(false, j), out[j].data(), out[j].size())) return kNnBadArgument;
  return OrvNN_Forward(net, nullptr);
}

}  // namespace

bool RunVpuLoad(const VpuPorts& ports) {
  CpuCopy copy;
  const Mapped work = Map(ports, vpu_port::kWork);
  return work.data() != nullptr &&
         copy.Create(Map(ports, vpu_port::kStructure), Map(ports, vpu_port::kWeights)) == kNnOk;
}

bool RunVpuForward(const VpuPorts& ports) {
  const Mapped shared = Map(ports, vpu_port::kRecord);
  if (shared.data() == nullptr || shared.size() < sizeof(VpuForwardRecord)) return false;
  auto* record = reinterpret_cast<VpuForwardRecord*>(shared.data());
  const bool counts =
      record->input_count <= kVpuMaxInputs && record->output_count <= kVpuMaxOutputs;
  record->result = static_cast<uint32_t>(counts ? Forward(ports, *record) : kNnBadArgument);
  return true;
}

}  // namespace dl::devices
