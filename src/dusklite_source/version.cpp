#include "dusklite.h"

namespace {

constexpr OrvVersion kVersion = {6,
                                 0,
                                 12523,
                                 11310,
                                 "Orvanta_Dusklite_6.5.125235020.11310_#22233-1-B45934",
                                 "06/29/2022",
                                 "Copyright the dusklite authors"};

}  // namespace

extern "C" const OrvVersion* ORV_DL_GetVersion(void) { return &kVersion; }
