// Test-only libvpu.so: the stream and request objects, with the engine's two VPU-side
// algorithms run by devices/vpu_side on the CPU backend.
#include <cstring>

#include "devices/vpu_side.h"
#include "orvnn/vpu/vpu_backend.h"
#include "platform/vpu_library.h"

// Runs VPU requests synchronously on the CPU. A stream looks up one of two shared algorithm
// objects by name and binds a new request to it; the caller attaches buffers by port, then runs
// the request and waits on it. The work is done inside the run call, so the wait only reads back
// the stored result.
#define VPU_EXPORT __attribute__((visibility("default")))

class VpuAlgo {
 public:
  explicit VpuAlgo(bool load) : load(load) {}
  const bool load;
};

namespace {

VpuAlgo g_load(true), g_forward(false);

class Request final : public VpuRequest {
 public:
  explicit Request(VpuAlgo* algo) : algo_(algo) {}
  void reserved_1() override {}
  void reserved_2() override {}
  void reserved_3() override {}
  // A second buffer for the same port replaces the first.
  void addBuffer(const VpuBufferDesc& buffer) override { ports_[buffer.port] = buffer; }
  // Checks only that a block is present and has the exact size for the bound algorithm; its
  // contents are not kept.
  bool setProperty(const void* block, uint32_t bytes) override {
    const uint32_t want =
        algo_->load ? orvnn::kVpuLoadPropertyBytes : orvnn::kVpuForwardPropertyBytes;
    return block != nullptr && bytes == want;
  }
  bool setExtraParam(const VpuExtraParam& p) override {
    return p.byte_0 == 255 && p.byte_1 == 100 && p.word_20 == 0xFFFFFFFF;
  }
  // Returns true even when the algorithm fails; the failure shows only through completed(), which
  // waitReq returns.
  bool Run() {
    completed_ = algo_->load ? dl::devices::RunVpuLoad(ports_) : dl::devices::RunVpuForward(ports_);
    return true;
  }
  bool completed() const { return completed_; }

 private:
  VpuAlgo* algo_;
  dl::devices::VpuPorts ports_;
  bool completed_ = false;
};

class Stream final : public VpuStream {
 public:
  // The returned objects are globals shared by all streams, so callers must not delete them.
  VpuAlgo* getAlgo(const char* name) override {
    if (name == nullptr) return nullptr;
    if (std::strcmp(name, orvnn::kVpuLoadAlgorithm) == 0) return &g_load;
    if (std::strcmp(name, orvnn::kVpuForwardAlgorithm) == 0) return &g_forward;
    return nullptr;
  }
  VpuRequest* acquire(VpuAlgo* algo, int) override {
    return algo != nullptr ? new Request(algo) : nullptr;
  }
  // The cast requires a request that came from acquire, and deletes it as its concrete type.
  void release(VpuRequest* request) override { delete static_cast<Request*>(request); }
  void reserved_4() override {}
  void reserved_5() override {}
  void reserved_6() override {}
  void reserved_7() override {}
  void reserved_8() override {}
  void reserved_9() override {}
  void reserved_10() override {}
  void reserved_11() override {}
  bool runReq(VpuRequest* request, int) override { return static_cast<Request*>(request)->Run(); }
  bool waitReq(VpuRequest* request) override { return static_cast<Request*>(request)->completed(); }
  void reserved_14() override {}
  void reserved_15() override {}
  void reserved_16() override {}
  void reserved_17() override {}
  void reserved_18() override {}
  // Valid only for a stream made with new, as createInstance does; the pointer is dead afterwards.
  void destroy() override { delete this; }
};

}  // namespace

VPU_EXPORT VpuStream* VpuStream::createInstance() { return new Stream; }

VPU_EXPORT int getVPUVersion() { return 1; }
