// Inside the OpenCL layer: the driver's own table and the slots that the layer puts over it.
#pragma once

#include <string>
#include <string_view>

#include "platform/opencl.h"

namespace dl::platform::opencl_layer {

// The entry points as the driver exports them. Valid while the library is loaded.
const ClApi& Driver();

// Replaces the slots of `api` that present devices and filter what they cannot honour
// (opencl_device.cpp), and those that build program binaries (opencl_program.cpp). A slot that
// the driver leaves null stays null, except the image pitch query that a presented Adreno answers.
void PresentDevices(ClApi& api);
void BuildProgramBinaries(ClApi& api);

// Forgets what the two layers learnt of the last library: called when it is closed.
void ForgetDevices();
void ForgetPrograms();

// True for a device shown as another GPU than it is.
bool IsPresented(cl_device_id device);
// The build options without those that only a vendor's compiler knows.
std::string StandardBuildOptions(std::string_view options);

}  // namespace dl::platform::opencl_layer
