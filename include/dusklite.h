/* dusklite: a night-photography library for camera services.
 *
 * A camera service hands over a burst of RAW Bayer frames at several exposures and gets one
 * clean, wide-range RAW frame back. Plain C99.
 */
#ifndef DUSKLITE_H
#define DUSKLITE_H

#include "dusklite_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ORV_DL_API __attribute__((visibility("default")))
#else
#define ORV_DL_API
#endif

/* The library's version record; a constant that the caller must not modify or free. */
ORV_DL_API const OrvVersion* ORV_DL_GetVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* DUSKLITE_H */
