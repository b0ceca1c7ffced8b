#include "dusklite_source/dsp_control.h"

#include "dusklite_source/interface_log.h"
#include "platform/dspcv.h"

namespace dl::iface {
namespace {

// Its meaning belongs to the DSP side; passed as it stands.
constexpr dspCV_Attribute kDspAttributes[] = {{3, 2}};

}  // namespace

int32_t ODL_Init_Dsp_IMP() {
  const int32_t res = dspCV_initQ6_with_attributes(kDspAttributes, 1);
  if (res != 0) ODL_LOG("dspCV_initQ6_with_attributes res = %d", res);
  return res;
}

int32_t ODL_Uninit_Dsp_IMP() { return dspCV_deinitQ6(); }

}  // namespace dl::iface
