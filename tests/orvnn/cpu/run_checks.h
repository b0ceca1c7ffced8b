// What a run may touch: heap allocations counted while a check asks for them, and the work
// bytes outside a network's tensors and workspaces, which start as a canary and must keep it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "cpu_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn::testing {

// Heap allocations between Start and Stop (always 0 under the sanitizers' allocators, which
// this count does not see; Counted says whether it sees them).
class AllocationCount {
 public:
  static void Start();
  static int Stop();
  static bool Counted();
};

struct Range {
  const uint8_t* begin;
  size_t size;
};

inline constexpr uint8_t kCanary = 0xA5;

// Every work byte outside the ranges still holds the canary.
inline void ExpectCanaryOutside(const std::vector<uint8_t>& work,
                                const std::vector<Range>& ranges) {
  for (size_t i = 0; i < work.size(); ++i) {
    const uint8_t* p = work.data() + i;
    bool inside = false;
    for (const Range& r : ranges) inside = inside || (p >= r.begin && p < r.begin + r.size);
    if (!inside) {
      ASSERT_EQ(*p, kCanary) << "work byte " << i;
    }
  }
}

// Runs a bound network of one input over work memory filled with the canary: the run's status
// and heap allocations; the run must leave the canary outside its input, its output and the
// output producer's workspace.
struct RunMemory {
  Status status;
  int allocations;
};

// Under the address sanitizer the bytes outside the ranges are also poisoned for the run, so
// that a read there fails as well.
inline void PoisonOutside(std::vector<uint8_t>& work, const std::vector<Range>& ranges) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(work.data(), work.size());
  for (const Range& r : ranges) ASAN_UNPOISON_MEMORY_REGION(r.begin, r.size);
#else
  (void)work, (void)ranges;
#endif
}

// `workspace_bytes` is the producer's need for records that store no workspace size (the
// words after the offset reserved); by default the size the record stores.
inline RunMemory RunInsideWorkMemory(CpuNet& n, uint32_t workspace_bytes = 0) {
  std::fill(n.work().begin(), n.work().end(), kCanary);
  const NetTensor &x = n.InputTensor(), &y = n.OutputTensor();
  const uint32_t op_env = LayerAt(n.net(), y.producer)->op_env;
  const auto* record = At<OpEnvWorkspace>(n.net(), op_env);
  const uint32_t workspace = workspace_bytes != 0 ? workspace_bytes : record->workspace_size;
  const std::vector<Range> ranges = {
      {static_cast<const uint8_t*>(x.data), static_cast<size_t>(CpuByteSize(x))},
      {static_cast<const uint8_t*>(y.data), static_cast<size_t>(CpuByteSize(y))},
      {OpEnvWorkspacePtr(n.net(), op_env), workspace}};
  PoisonOutside(n.work(), ranges);
  AllocationCount::Start();
  const Status status = OrvNN_Forward(n.net(), nullptr);
  const int allocations = AllocationCount::Stop();
  PoisonOutside(n.work(), {{n.work().data(), n.work().size()}});
  ExpectCanaryOutside(n.work(), ranges);
  return {status, allocations};
}

// Bytes 8 to `record_size` of the OpEnv of the output's producer are all zero: a record that
// keeps only its workspace offset, as the stored format lays it out.
inline void ExpectReservedWordsZero(CpuNet& n, uint32_t record_size) {
  const uint32_t op_env = LayerAt(n.net(), n.OutputTensor().producer)->op_env;
  const auto* bytes = At<uint8_t>(n.net(), op_env);
  for (uint32_t i = 8; i < record_size; ++i) ASSERT_EQ(bytes[i], 0) << "OpEnv byte " << i;
}

}  // namespace orvnn::testing
