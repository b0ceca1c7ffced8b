/*
 * Returns the interface's own version record and logs the engine's beside it; the two are
 * independent.
 */
#include "OrvOpencv/odl/nyxel_hdr.h"
#include "dusklite.h"
#include "dusklite_source/interface_log.h"

namespace {

// The numbers and the text are separate data: "6.5" in the text, 6 and 0 in the numbers.
constexpr OrvVersion kVersion = {6,
                                 0,
                                 12523,
                                 11310,
                                 "Orvanta_Dusklite_6.5.125235020.11310_#22233-1-B45934",
                                 "06/29/2022",
                                 "Copyright the dusklite authors"};

}  // namespace

// The result points to static data that the caller must not free. The engine's record serves the
// log only, but it is dereferenced, so it must not be null.
extern "C" const OrvVersion* ORV_DL_GetVersion(void) {
  using namespace dl::iface;
  ScopeTimer timer("ORV_DL_GetVersion", InterfaceLevel());
  const OrvVersion* engine = Timed("NyxelHDR_GetVersion", [] { return NyxelHDR_GetVersion(); });
  ODL_LOG("NyxelHDR_GetVersion: %s,%s", engine->szVersion, engine->szBuildDate);
  return &kVersion;
}
