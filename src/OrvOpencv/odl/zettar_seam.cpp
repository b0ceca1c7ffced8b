// Stand-in for the super-resolution module: every run fails as a GPU run that could not start.
// TODO(zettar): delete with zettar_seam.h when the module joins the build.
#include "OrvOpencv/odl/zettar_seam.h"

#include "OrvOpencv/odl/library_seams.h"

OrvVersion zettar_version() {
  return {1, 0, 125235020, 37, "Orvanta_Zettar_1.0.125235020.37", "Nov 15 2021, 16:08:40", nullptr};
}

int32_t qj_zettar_initialize(zettar_param* param, int32_t, int32_t, int32_t) {
  *param = {};
  return 0;
}

void qj_zettar_process(zettar_param* param) { param->status = dl::kLibraryAbsent; }

void qj_zettar_release(zettar_param* param) { param->private_state = nullptr; }
