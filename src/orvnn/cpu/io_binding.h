// The input and output operators' record: the type word and 32 bytes of zero when stored.
// At run time it remembers the tensor's planned data address, so that a zero-copy binding to
// one caller's buffer never outlives the forward (or prepare) that made it.
#pragma once

#include <cstdint>
#include <cstring>

#include "orvnn/core/net_tensor.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn {

struct IoOpEnv {
  OpEnvHead head;
  uint8_t planned_data[8];  // run time
  uint8_t reserved[20];
};
static_assert(sizeof(IoOpEnv) == 36);

inline void* PlannedData(const IoOpEnv& op) {
  void* p;
  std::memcpy(&p, op.planned_data, sizeof(p));
  return p;
}

inline void RememberPlanned(IoOpEnv& op, void* data) {
  std::memcpy(op.planned_data, &data, sizeof(data));
}

// Init of both classes: the tensor's address as the plan bound it.
Status IoOpEnvInit(NetArena* net, uint32_t op_env, uint32_t tensor);

}  // namespace orvnn
