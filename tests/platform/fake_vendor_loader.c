/* A stand-in for the phone's libvndksupport.so, whose loader opens same-process HAL libraries.
 * Built three ways: loading with dlopen and counting its loads, refusing every library
 * (REFUSE_ALL), and lacking the unload function (NO_UNLOAD). */
#include <dlfcn.h>

#define EXPORT __attribute__((visibility("default")))

static int loads;

EXPORT int fake_vendor_loader_loads(void) { return loads; }

EXPORT void* android_load_sphal_library(const char* name, int flags) {
  ++loads;
#ifdef REFUSE_ALL
  (void)name;
  (void)flags;
  return 0;
#else
  return dlopen(name, flags);
#endif
}

#ifndef NO_UNLOAD
EXPORT int android_unload_sphal_library(void* handle) { return dlclose(handle); }
#endif
