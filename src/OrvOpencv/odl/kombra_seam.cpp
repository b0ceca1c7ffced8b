// Stand-in for the multi-frame denoise library: nothing is merged.
// TODO(kombra): delete with kombra_seam.h when the library joins the build.
#include "OrvOpencv/odl/kombra_seam.h"

#include <cstring>

#include "OrvOpencv/odl/library_seams.h"

OrvVersion kombra_version() {
  return {1, 0, 125235020, 33, "Orvanta_Kombra_1.0.125235020.33", "Feb 23 2021, 10:43:52", nullptr};
}

int32_t kombra_init(kombra_param* param) {
  std::memset(param, 0, sizeof *param);
  param->spatial = 1;
  param->tilesize = 32;
  param->stepmask = 15;
  param->csvar = 8.0f;
  param->bdlarge = 1.0f;
  param->check_count = 4;
  param->check_time = 60000;
  param->ispgain = param->sensorgain = param->adrcgain = 1.0f;
  param->count = param->idxref = -4;
  return 0;
}

// The inputs stay as they are and croprect stays empty, as after a failed merge.
int32_t kombra_process(kombra_param*) { return dl::kLibraryAbsent; }

int32_t kombra_release(kombra_param*) { return 0; }

void kombra_set_threads(int32_t) {}
