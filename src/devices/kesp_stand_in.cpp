// The DSP side of kesp_1_1. A loaded network is a CPU network over private copies of the two
// blobs; a forward applies the sent descriptors to its inputs and outputs and runs it on the
// message's buffers. Every buffer length is checked against what the network will read or
// write before it runs.
#include "devices/kesp_stand_in.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/user_buffers.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/io_geometry.h"
#include "orvnn/dsp/kesp_1_1.h"

namespace dl::devices {
namespace {

using namespace orvnn;
using namespace orvnn::kesp;
using platform::kRemoteBadArgument;

constexpr uint32_t kWorkSlack = 16;  // the CPU plan starts at the first 16-byte aligned byte

class RemoteNet {
 public:
  RemoteNet() = default;
  RemoteNet(const RemoteNet&) = delete;
  RemoteNet& operator=(const RemoteNet&) = delete;
  ~RemoteNet() {
    if (net_ != nullptr) (void)OrvNN_DestroyNet(net_);
  }

  Status Load(const remote_buf& structure, const remote_buf& weights, uint32_t work_size) {
    if (structure.nLen < sizeof(NnModelHeader)) return kNnBadArgument;
    structure_.assign((structure.nLen + 7) / 8, 0);
    std::memcpy(structure_.data(), structure.pv, structure.nLen);
    weights_.assign(static_cast<const uint8_t*>(weights.pv),
                    static_cast<const uint8_t*>(weights.pv) + weights.nLen);
    auto* header = reinterpret_cast<NnModelHeader*>(structure_.data());
    if (header->backend_type != backend_type::kDsp) return kNnNoBackend;
    if (header->work_size > work_size) return kNnNoMemory;
    // The host's run-time fields mean nothing here.
    header->backend_type = backend_type::kCpu;
    header->backend = nullptr;
    header->device_env = nullptr;
    work_.assign(size_t{work_size} + kWorkSlack, 0);
    CpuBackendInstall();
    const Status s =
        OrvNN_CreateNet(&net_, structure_.data(), static_cast<uint32_t>(structure.nLen),
                        weights_.data(), static_cast<uint32_t>(weights_.size()), work_.data(),
                        static_cast<uint32_t>(work_.size()), nullptr);
    if (s != kNnOk) {
      net_ = nullptr;
      return s;
    }
    for (uint32_t j = 0; j < Outputs(); ++j) model_types_.push_back(OutputIo(j).data_type);
    return kNnOk;
  }

  uint32_t Inputs() const { return net_->header.input_layers.count; }
  uint32_t Outputs() const { return net_->header.output_layers.count; }

  Status Forward(const DspTensorDesc* descs, uint32_t count, const remote_buf* in,
                 const remote_buf* out) {
    if (count != Inputs() + Outputs()) return kNnBadArgument;
    for (uint32_t i = 0; i < Inputs(); ++i) ApplyInput(i, descs[i], in[i].pv);
    std::vector<Placement> placements(Outputs());
    for (uint32_t j = 0; j < Outputs(); ++j) {
      const Status s = ApplyOutput(j, descs[Inputs() + j], out[j], placements[j]);
      if (s != kNnOk) return s;
    }
    uint32_t shape[5];
    (void)OrvNN_GetOutputShape(net_, 0, shape, 5);  // prepares, so the user shapes are final
    for (uint32_t i = 0; i < Inputs(); ++i)
      if (!Fits(InputIo(i), in[i])) return kNnBadArgument;
    for (uint32_t j = 0; j < Outputs(); ++j) {
      const Status s = CheckOutput(j, out[j], placements[j]);
      if (s != kNnOk) return s;
    }
    const Status s = OrvNN_Forward(net_, nullptr);
    if (s != kNnOk) return s;
    for (uint32_t j = 0; j < Outputs(); ++j) placements[j].Scatter(out[j]);
    return kNnOk;
  }

  // Applies the input descriptors and writes the outputs' current dimensions back.
  Status Shapes(DspTensorDesc* descs, uint32_t count) {
    if (count != Inputs() + Outputs()) return kNnBadArgument;
    for (uint32_t i = 0; i < Inputs(); ++i) ApplyInput(i, descs[i], nullptr);
    uint32_t shape[5];
    (void)OrvNN_GetOutputShape(net_, 0, shape, 5);
    for (uint32_t j = 0; j < Outputs(); ++j) {
      const LayerUserIo& io = OutputIo(j);
      for (int k = 0; k < 5; ++k) descs[Inputs() + j].dims[k] = static_cast<int32_t>(io.dims[k]);
    }
    return kNnOk;
  }

  void SetParam(uint32_t id, uint64_t bits, uint32_t type) {
    OrvNN_SetParam(net_, id, &bits, type);
  }

  std::vector<uint8_t> ext_block;
  uint32_t ext_enabled = 1;

 private:
  // An f32 output that the network produces as u8: the u8 values of each batch go to the
  // last quarter of the batch's f32 region.
  struct Placement {
    bool quarter = false;
    uint32_t batch_elements = 0, batches = 0;
    std::vector<uint8_t> scratch;
    void Scatter(const remote_buf& out) const {
      if (!quarter) return;
      auto* bytes = static_cast<uint8_t*>(out.pv);
      for (uint32_t b = 0; b < batches; ++b)
        std::memcpy(bytes + size_t{4} * batch_elements * b + size_t{3} * batch_elements,
                    scratch.data() + size_t{batch_elements} * b, batch_elements);
    }
  };

  LayerUserIo& InputIo(uint32_t i) { return At<LayerInput>(net_, NetGetInputLayer(net_, i))->user; }
  LayerUserIo& OutputIo(uint32_t j) {
    return At<LayerOutput>(net_, NetGetOutputLayer(net_, j))->user;
  }

  static void Unsigned(const int32_t* src, uint32_t* dst, int n) {
    for (int k = 0; k < n; ++k) dst[k] = static_cast<uint32_t>(src[k]);
  }

  void ApplyInput(uint32_t i, const DspTensorDesc& d, void* buffer) {
    uint32_t dims[5], align[4];
    Unsigned(d.dims, dims, 5);
    Unsigned(d.align, align, 4);
    OrvNN_SetInputShape(net_, i, dims);
    OrvNN_SetInputAlign(net_, i, align);
    OrvNN_SetInputDataType(net_, i, d.data_type);
    OrvNN_SetInputLayout(net_, i, d.layout);
    OrvNN_SetInputBuffer(net_, i, buffer);
  }

  Status ApplyOutput(uint32_t j, const DspTensorDesc& d, const remote_buf& out, Placement& p) {
    uint32_t align[4];
    Unsigned(d.align, align, 4);
    p.quarter = d.data_type == dtype::kFloat32 && model_types_[j] == dtype::kUint8;
    OrvNN_SetOutputAlign(net_, j, align);
    OrvNN_SetOutputLayout(net_, j, d.layout);
    OrvNN_SetOutputDataType(net_, j, p.quarter ? dtype::kUint8 : d.data_type);
    OrvNN_SetOutputBuffer(net_, j, out.pv);
    return kNnOk;
  }

  static bool Fits(const LayerUserIo& io, const remote_buf& buf) {
    return UserBufferFits(io, buf.pv, buf.nLen);
  }

  Status CheckOutput(uint32_t j, const remote_buf& out, Placement& p) {
    LayerUserIo& io = OutputIo(j);
    if (!p.quarter) return Fits(io, out) ? kNnOk : kNnBadArgument;
    if (!StandInLayout(io.layout) || out.pv == nullptr || UserBufferBytes(io, 4) > out.nLen)
      return kNnBadArgument;
    p.batch_elements = UserGeometryOf(io).batch;
    p.batches = io.dims[kDimB];
    p.scratch.assign(UserBufferBytes(io, 1), 0);
    OrvNN_SetOutputBuffer(net_, j, p.scratch.data());
    return kNnOk;
  }

  std::vector<uint64_t> structure_;
  std::vector<uint8_t> weights_;
  std::vector<uint8_t> work_;
  std::vector<uint32_t> model_types_;
  OrvNN_Handle net_ = nullptr;
};

class KespServer {
 public:
  int Serve(uint32_t scalars, remote_arg* args) {
    const uint32_t method = REMOTE_SCALARS_METHOD(scalars);
    if (method > kSetParam || scalars != kScalars[method]) return kRemoteBadArgument;
    // Every buffer with a length has memory behind it.
    const uint32_t buffers = REMOTE_SCALARS_INBUFS(scalars) + REMOTE_SCALARS_OUTBUFS(scalars);
    for (uint32_t k = 0; k < buffers; ++k)
      if (args[k].buf.nLen != 0 && args[k].buf.pv == nullptr) return kRemoteBadArgument;
    std::lock_guard lock(mutex_);
    switch (method) {
      case kMethod0:
        return Record<Method0In>(args[0]) != nullptr ? 0 : kRemoteBadArgument;
      case kLoadNet:
        return Load(args);
      case kForward1:
        return Forward1(args);
      case kForward4:
        return ForwardN<4, Forward4In>(args);
      case kForward8:
        return ForwardN<8, Forward8In>(args);
      case kUnloadNet:
        return Unload(args);
      case kGetOutputShapes:
        return Shapes(args);
      default:
        return ExtOrParam(method, args);
    }
  }

 private:
  template <class T>
  static T* Record(const remote_arg& arg) {
    return arg.buf.nLen == sizeof(T) ? static_cast<T*>(arg.buf.pv) : nullptr;
  }

  static int Answer(const remote_arg& arg, Status status) {
    auto* out = Record<StatusOut>(arg);
    if (out == nullptr) return kRemoteBadArgument;
    out->status = static_cast<uint32_t>(status);
    return 0;
  }

  RemoteNet* Find(uint64_t net) {
    const auto found = nets_.find(net);
    return found == nets_.end() ? nullptr : found->second.get();
  }

  int Load(remote_arg* args) {
    const auto* in = Record<LoadNetIn>(args[0]);
    auto* out = Record<LoadNetOut>(args[3]);
    if (in == nullptr || out == nullptr || args[1].buf.nLen != in->structure_length ||
        args[2].buf.nLen != in->weights_length)
      return kRemoteBadArgument;
    auto net = std::make_unique<RemoteNet>();
    const Status s = net->Load(args[1].buf, args[2].buf, in->work_size);
    *out = {};
    out->status = static_cast<uint32_t>(s);
    if (s == kNnOk) {
      out->net = next_;
      nets_.emplace(next_++, std::move(net));
    }
    return 0;
  }

  // The descriptor array of a forward or shape message, or null when its length is wrong.
  static DspTensorDesc* Descriptors(const remote_arg& arg, uint32_t count) {
    return arg.buf.nLen == size_t{count} * sizeof(DspTensorDesc)
               ? static_cast<DspTensorDesc*>(arg.buf.pv)
               : nullptr;
  }

  int RunForward(uint64_t net, DspTensorDesc* descs, uint32_t count, const remote_buf* in,
                 uint32_t in_slots, const remote_buf* out, uint32_t out_slots,
                 const remote_arg& status) {
    if (descs == nullptr) return kRemoteBadArgument;
    RemoteNet* n = Find(net);
    if (n == nullptr) return Answer(status, kNnBadArgument);
    if (n->Inputs() > in_slots || n->Outputs() > out_slots) return Answer(status, kNnNotSupported);
    return Answer(status, n->Forward(descs, count, in, out));
  }

  int Forward1(remote_arg* args) {
    const auto* in = Record<Forward1In>(args[0]);
    if (in == nullptr || args[2].buf.nLen != in->input_length ||
        args[4].buf.nLen != in->output_length)
      return kRemoteBadArgument;
    const remote_buf input = args[2].buf, output = args[4].buf;
    return RunForward(in->net, Descriptors(args[1], in->count), in->count, &input, 1, &output, 1,
                      args[3]);
  }

  template <int N, class R>
  int ForwardN(remote_arg* args) {
    const auto* in = Record<R>(args[0]);
    if (in == nullptr) return kRemoteBadArgument;
    remote_buf inputs[N], outputs[N];
    for (int i = 0; i < N; ++i) {
      inputs[i] = args[2 + i].buf;
      outputs[i] = args[3 + N + i].buf;
      if (inputs[i].nLen != in->input_lengths[i] || outputs[i].nLen != in->output_lengths[i])
        return kRemoteBadArgument;
    }
    return RunForward(in->net, Descriptors(args[1], in->count), in->count, inputs, N, outputs, N,
                      args[2 + N]);
  }

  int Unload(remote_arg* args) {
    const auto* in = Record<NetIn>(args[0]);
    if (in == nullptr) return kRemoteBadArgument;
    return Answer(args[1], nets_.erase(in->net) == 1 ? kNnOk : kNnBadArgument);
  }

  int Shapes(remote_arg* args) {
    const auto* in = Record<NetCountIn>(args[0]);
    if (in == nullptr || args[3].buf.nLen != args[1].buf.nLen) return kRemoteBadArgument;
    DspTensorDesc* descs = Descriptors(args[3], in->value);
    if (descs == nullptr) return kRemoteBadArgument;
    if (args[3].buf.pv != args[1].buf.pv) std::memcpy(descs, args[1].buf.pv, args[1].buf.nLen);
    RemoteNet* n = Find(in->net);
    return Answer(args[2], n == nullptr ? kNnBadArgument : n->Shapes(descs, in->value));
  }

  int ExtOrParam(uint32_t method, remote_arg* args) {
    if (method == kSetParam) {
      const auto* in = Record<SetParamIn>(args[0]);
      if (in == nullptr) return kRemoteBadArgument;
      RemoteNet* n = Find(in->net);
      if (n != nullptr) n->SetParam(in->id, in->value_bits, in->data_type);
      return Answer(args[1], n != nullptr ? kNnOk : kNnBadArgument);
    }
    if (method == kSetExtParamEnabled) {
      const auto* in = Record<NetValueIn>(args[0]);
      if (in == nullptr) return kRemoteBadArgument;
      RemoteNet* n = Find(in->net);
      if (n != nullptr) n->ext_enabled = in->value;
      return Answer(args[1], n != nullptr ? kNnOk : kNnBadArgument);
    }
    const remote_buf block = args[1].buf;
    if (method == kBindExtParam) {
      const auto* in = Record<NetValueIn>(args[0]);
      if (in == nullptr || block.nLen != in->value) return kRemoteBadArgument;
      RemoteNet* n = Find(in->net);
      if (n == nullptr) return Answer(args[2], kNnBadArgument);
      const auto* bytes = static_cast<const uint8_t*>(block.pv);
      n->ext_block.assign(bytes, bytes + block.nLen);
      return Answer(args[2], kNnOk);
    }
    // Update: the block comes back with the values bound last.
    const auto* in = Record<NetCountIn>(args[0]);
    if (in == nullptr || block.nLen != in->value || args[3].buf.nLen != block.nLen)
      return kRemoteBadArgument;
    RemoteNet* n = Find(in->net);
    if (n == nullptr || n->ext_block.size() != block.nLen) return Answer(args[2], kNnBadArgument);
    std::memcpy(args[3].buf.pv, n->ext_block.data(), block.nLen);
    return Answer(args[2], kNnOk);
  }

  std::mutex mutex_;
  std::map<uint64_t, std::unique_ptr<RemoteNet>> nets_;
  uint64_t next_ = 0x4b000001;
};

KespServer& TheServer() {
  static KespServer server;
  return server;
}

int Serve(void* state, uint32_t scalars, remote_arg* args) {
  return static_cast<KespServer*>(state)->Serve(scalars, args);
}

}  // namespace

platform::RemoteServer KespStandIn() { return {kKespInterface, Serve, &TheServer()}; }

void InstallKespStandIn() {
  static const bool registered = platform::RegisterRemoteServer(KespStandIn());
  (void)registered;
}

}  // namespace dl::devices
