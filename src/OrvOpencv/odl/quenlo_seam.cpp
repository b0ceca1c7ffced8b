// Stand-in for the AI denoise library: a handle whose runs leave the frame as it is.
// TODO(quenlo): delete with quenlo_seam.h when the library joins the build.
#include "OrvOpencv/odl/quenlo_seam.h"

#include <new>

#include "common/status.h"

namespace {
struct QuenloState {
  bool prepared = false;
};
constexpr OrvVersion kQuenloVersion = {
    2, 1, 125235020, 217, "Orvanta_Quenlo_2.1.125235020.217", "", nullptr};
// Quenlo_Init accepts these model indices and refuses the rest.
constexpr int32_t kModels[] = {11, 12, 40};
}  // namespace

const OrvVersion* Quenlo_GetVersion() { return &kQuenloVersion; }

// The default iModelindex of 1 is not in kModels, so a caller has to set a listed index before
// Quenlo_Init accepts the record.
void Quenlo_DefaultParam(QuenloParam* param) {
  *param = {};
  param->input_bits = param->output_bits = 14;
  param->gains[0] = param->gains[1] = param->gains[2] = 1.0f;
  param->height = 3000;
  param->width = 4000;
  param->iModelindex = 1;
  param->pattern_code = 1;
}

// The model is checked before allocating, so an unlisted index leaves *handle unwritten, while a
// failed allocation leaves it null. On success the caller owns the state until Quenlo_UnInit.
int32_t Quenlo_Init(QuenloHandle* handle, QuenloParam* param) {
  bool known = false;
  for (int32_t m : kModels) known |= m == param->iModelindex;
  if (!known) return dl::kInvalidArgument;
  *handle = new (std::nothrow) QuenloState{};
  return *handle == nullptr ? dl::kOutOfMemory : dl::kOk;
}

// Dereferences the handle, so it has to follow a successful Quenlo_Init.
int32_t Quenlo_Prepare(CorvexMemMgr, QuenloHandle handle, QuenloParam*) {
  static_cast<QuenloState*>(handle)->prepared = true;
  return dl::kOk;
}

// The callback is not called, so a cancel answer of 6 cannot arise here.
int32_t Quenlo_Process(QuenloHandle, QuenloParam*, uint16_t*, fnCallback, void*) { return dl::kOk; }

int32_t Quenlo_End(CorvexMemMgr, QuenloHandle handle, QuenloParam*) {
  static_cast<QuenloState*>(handle)->prepared = false;
  return dl::kOk;
}

int32_t Quenlo_UnInit(QuenloHandle handle, QuenloParam*) {
  delete static_cast<QuenloState*>(handle);
  return dl::kOk;
}
