// Stand-in for the burst-HDR library: a handle that merges nothing and tone-maps nothing.
// TODO(tarsel): delete with tarsel_seam.h when the library joins the build.
#include "OrvOpencv/odl/tarsel_seam.h"

#include <new>

#include "OrvOpencv/odl/library_seams.h"

namespace {
struct TarselHandle {
  TarselParam param;
};
constexpr OrvVersion kTarselVersion = {
    1, 0, 12523, 49, "Orvanta_Tarsel_1.0.12523.49", "06/10/2021", nullptr};
}  // namespace

const OrvVersion* tarsel_version() { return &kTarselVersion; }

int32_t tarsel_init(CorvexMemMgr, uint32_t, void** handle, int32_t, int32_t, int32_t) {
  *handle = new (std::nothrow) TarselHandle{};
  return *handle == nullptr ? 4 : 0;
}

int32_t tarsel_set_sync_mode(CorvexMemMgr, void*, int32_t, int32_t, void*) { return 0; }

int32_t tarsel_set_params(CorvexMemMgr, void* handle, const TarselParam* param) {
  static_cast<TarselHandle*>(handle)->param = *param;
  return 0;
}

int32_t tarsel_preprocess(CorvexMemMgr, void*, PixdOffscreen*, int32_t, int32_t, int32_t,
                          int32_t* reference, int32_t) {
  *reference = 0;
  return 0;
}

// The output is left as it was.
int32_t tarsel_process(CorvexMemMgr, void*, PixdOffscreen*, int32_t, int32_t, int32_t, uint32_t,
                       PixdOffscreen*, PixdOffscreen*, TarselOptions*, OrvRect*, int32_t, int32_t) {
  return dl::kLibraryAbsent;
}

int32_t tarsel_uninit(CorvexMemMgr, void*, void* handle) {
  if (handle == nullptr) return 4;
  delete static_cast<TarselHandle*>(handle);
  return 0;
}

int32_t tarsel_raw_tone(CorvexMemMgr, PixdOffscreen*, PixdOffscreen*, int32_t, int32_t, int32_t,
                        const float*, const uint8_t*, const uint32_t*, int32_t, int32_t, int32_t,
                        int32_t, int32_t, float) {
  return dl::kLibraryAbsent;
}
