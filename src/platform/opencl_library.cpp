// Opening the OpenCL library and resolving its entry points.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "platform/opencl.h"
#include "platform/opencl_layer.h"
#include "platform/opencl_watch.h"
#include "platform/system_properties.h"

namespace dl::platform {
namespace {

constexpr const char* kLibrarySetting = "debug.dusklite.opencl.library";

// The same-process HAL loader of libvndksupport.so.
using LoadSphalLibrary = void* (*)(const char* name, int flags);
using UnloadSphalLibrary = int (*)(void* handle);

struct LoadedLibrary {
  void* vendor_loader = nullptr;
  void* opencl = nullptr;
  UnloadSphalLibrary unload_sphal = nullptr;
  ClApi driver;
  ClApi presented;
  int users = 0;
};

LoadedLibrary& Library() {
  static LoadedLibrary library;
  return library;
}

std::mutex& LibraryMutex() {
  static std::mutex mutex;
  return mutex;
}

// NODELETE: drivers start threads and register exit handlers, so their code must stay mapped.
constexpr int kOpenFlags = RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE;

template <typename Fn>
void Resolve(void* library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(library, name));
}

void ResolveAll(void* library, ClApi& api) {
#define DL_OPENCL_RESOLVE(name) Resolve(library, #name, api.name);
  DL_OPENCL_ENTRY_POINTS(DL_OPENCL_RESOLVE)
#undef DL_OPENCL_RESOLVE
  Resolve(library, "clGetDeviceImageInfoQCOM", api.clGetDeviceImageInfoQCOM);
  Resolve(library, "clCreateBufferFromImageQCOM", api.clCreateBufferFromImageQCOM);
  dlerror();  // a missing entry point is not an error of the load
}

// Opens the OpenCL library through the HAL loader when libvndksupport.so exists, else with
// dlopen, trying each name in turn.
bool Open(const ClLibraryNames& names, LoadedLibrary& library, ClLoadReport& report) {
  library.vendor_loader = dlopen(names.vendor_loader, kOpenFlags);
  report.vendor_loader_found = library.vendor_loader != nullptr;
  LoadSphalLibrary load_sphal = nullptr;
  if (library.vendor_loader != nullptr) {
    Resolve(library.vendor_loader, "android_load_sphal_library", load_sphal);
    Resolve(library.vendor_loader, "android_unload_sphal_library", library.unload_sphal);
    if (load_sphal == nullptr || library.unload_sphal == nullptr) {
      report.missing_symbol =
          load_sphal == nullptr ? "android_load_sphal_library" : "android_unload_sphal_library";
      dlerror();
      return false;
    }
  }
  for (const char* name : names.opencl) {
    if (name == nullptr || *name == '\0') continue;
    library.opencl =
        load_sphal != nullptr ? load_sphal(name, kOpenFlags) : dlopen(name, kOpenFlags);
    if (library.opencl != nullptr) return true;
  }
  dlerror();
  return false;
}

void Close(LoadedLibrary& library) {
  if (library.opencl != nullptr) {
    if (library.unload_sphal != nullptr)
      library.unload_sphal(library.opencl);
    else
      dlclose(library.opencl);
  }
  if (library.vendor_loader != nullptr) dlclose(library.vendor_loader);
  dlerror();
  library = LoadedLibrary{};
}

const ClApi* AcquireLocked(const ClLibraryNames& names, ClLoadReport& report) {
  LoadedLibrary& library = Library();
  if (library.users > 0) {
    ++library.users;
    report.loaded = true;
    report.vendor_loader_found = library.vendor_loader != nullptr;
    return &library.presented;
  }
  if (!Open(names, library, report)) {
    Close(library);
    return nullptr;
  }
  ResolveAll(library.opencl, library.driver);
  library.presented = library.driver;
  opencl_layer::PresentDevices(library.presented);
  opencl_layer::BuildProgramBinaries(library.presented);
  opencl_layer::WatchCalls(library.presented);
  library.users = 1;
  report.loaded = true;
  return &library.presented;
}

}  // namespace

const ClApi* AcquireOpenCl(const ClLibraryNames& names, ClLoadReport* report) {
  ClLoadReport local;
  ClLoadReport& out = report != nullptr ? *report : local;
  out = ClLoadReport{};
  std::lock_guard lock(LibraryMutex());
  return AcquireLocked(names, out);
}

const ClApi* AcquireOpenCl(ClLoadReport* report) {
  char library[PROP_VALUE_MAX];
  ClLibraryNames names;
  if (__system_property_get(kLibrarySetting, library) > 0) {
    names.opencl[0] = library;
    names.opencl[1] = nullptr;
  }
  return AcquireOpenCl(names, report);
}

void ReleaseOpenCl() {
  std::lock_guard lock(LibraryMutex());
  LoadedLibrary& library = Library();
  if (library.users == 0 || --library.users > 0) return;
  opencl_layer::ForgetPrograms();
  opencl_layer::ForgetDevices();
  Close(library);
}

const ClApi* LoadedOpenCl() {
  std::lock_guard lock(LibraryMutex());
  return Library().users > 0 ? &Library().presented : nullptr;
}

namespace opencl_layer {
const ClApi& Driver() { return Library().driver; }
}  // namespace opencl_layer

}  // namespace dl::platform
