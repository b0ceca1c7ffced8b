// The module's private state behind the run record's handle, and the copy of a run's inputs
// into it that every process call makes before the frame loop.
#pragma once

#include <cstdint>
#include <memory>

#include "QJ_Zettar/import/mf.h"
#include "QJ_Zettar/import/mf_ocl.h"
#include "QJ_Zettar/import/mf_params.h"
#include "platform/corvex_mem.h"

namespace zettar {

inline constexpr int64_t kZettarManagerBytes = 1 << 20;

// What the frame loop hands the host's callback at each poll.
struct zettar_cancel {
  ::fnCallback fnCallback = nullptr;
  void* userData = nullptr;
  int32_t first = 0, second = 0;  // the two integers of the call, both 0
};

struct zettar_state {
  std::unique_ptr<char[]> buffer{new char[kZettarManagerBytes]};
  CorvexMemMgr manager = MMemMgrCreate(buffer.get(), kZettarManagerBytes);
  MetaPara meta;
  // Plane 0 of each of the run's `count` inputs; made by the copy, freed at the end of the run.
  std::unique_ptr<uint8_t*[]> inputs;
  uint8_t* output = nullptr;
  int32_t count = 0, ref_index = 0;
  std::unique_ptr<ZettarGpuState> gpu;
  int32_t rpc_fd[kZettarMaxInputs + 1] = {};  // entries 0 to `count`
  uint8_t flags = 0;                          // the low byte of the record's
  int32_t height = 0, width = 0, demosaic_mode = 0;
  std::unique_ptr<zettar_cancel> cancel;  // the run's, freed at its end
  int32_t gpu_status = kZettarOk;

  zettar_state() = default;
  zettar_state(const zettar_state&) = delete;
  zettar_state& operator=(const zettar_state&) = delete;
  ~zettar_state() { MMemMgrDestroy(manager); }
};

// Copies the run's flags, frame count and reference, the input planes, the output plane and the
// descriptors of those frames into the state, fills its metadata and makes the cancel record.
// A record that describes no frames of the initialised size that the module can merge copies
// nothing past what it checked and returns why; an unknown input format ends the process.
int32_t zettar_copy_inputs(zettar_state* state, const zettar_param* param);

// True exactly when the host's callback answers the poll with a cancel.
bool zettar_check_cancel(const zettar_cancel& cancel);

}  // namespace zettar
