// Stand-ins for the segmentation libraries: handles exist, every segmentation is refused.
// TODO(segmentation): delete with segmentation_seam.h when the libraries join the build.
#include "OrvOpencv/odl/segmentation_seam.h"

#include <new>

#include "OrvOpencv/odl/library_seams.h"

struct MurvelNet {
  int32_t model;
};

namespace {
struct HolvaneState {
  CorvexMemMgr manager;
};
constexpr OrvVersion kHolvaneVersion = {1, 0, 0, 0, "Orvanta_Holvane", "", nullptr};
constexpr OrvVersion kOsegVersion = {3,  1,      125235020, 3, "Orvanta_OSEG_3.1.125235020.3",
                                     "", nullptr};
}  // namespace

const OrvVersion* HOLVANE_GetVersion() { return &kHolvaneVersion; }

int32_t HOLVANE_Init(CorvexMemMgr manager, HolvaneHandle* handle) {
  *handle = new (std::nothrow) HolvaneState{manager};
  return *handle == nullptr ? 4 : 0;
}

int32_t HOLVANE_Uninit(HolvaneHandle handle) {
  delete static_cast<HolvaneState*>(handle);
  return 0;
}

int32_t HOLVANE_Process(HolvaneHandle handle, PixdOffscreen*, uint16_t*, PixdOffscreen*) {
  return handle == nullptr ? 1 : dl::kLibraryAbsent;
}

void OSEG_GetVersion(OrvVersion* version) { *version = kOsegVersion; }

int32_t OSEG_Init(CorvexMemMgr, int32_t model, MurvelNet** handle) {
  if (handle == nullptr || *handle != nullptr || model == 0 || model > 19998) return 2;
  *handle = new (std::nothrow) MurvelNet{model};
  return *handle == nullptr ? 4 : 0;
}

void OSEG_Uninit(MurvelNet** handle) {
  if (handle == nullptr) return;
  delete *handle;
  *handle = nullptr;
}

int32_t OSEG_GetInfo(MurvelNet* net, int32_t* width, int32_t* height, int32_t* channels) {
  return net == nullptr || width == nullptr || height == nullptr || channels == nullptr
             ? 2
             : dl::kLibraryAbsent;
}

int32_t OSEG_PreProcess(MurvelNet*, PixdOffscreen*, OrvRect*, int32_t, uint8_t*, int32_t) {
  return dl::kLibraryAbsent;
}

int32_t OSEG_Process(MurvelNet*, uint8_t*, uint8_t*) { return dl::kLibraryAbsent; }
