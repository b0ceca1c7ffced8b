// The burst-HDR library's interface, as the driver calls it.
#pragma once

#include "tarsel/raw_tone.h"
#include "tarsel/tarsel.h"
