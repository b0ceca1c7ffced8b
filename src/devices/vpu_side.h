// The engine's VPU-side program, played in this process: the algorithms "vpu_lib_kesp_load"
// and "vpu_lib_kesp_forward" over the buffers of a request, each identified by its share
// descriptor and mapped here as the VPU maps it. A forward copies the arena that the host
// keeps (with the caller's input and output settings), runs it as a CPU network on the
// mapped weights, inputs and outputs and writes its status into the request record.
#pragma once

#include <cstdint>
#include <map>

#include "platform/vpu_library.h"

namespace dl::devices {

// The request's buffers by port.
using VpuPorts = std::map<uint32_t, VpuBufferDesc>;

// True when the network loads (the request completes).
bool RunVpuLoad(const VpuPorts& ports);
// Writes the result word of the record at port 5; false when there is no record to write.
bool RunVpuForward(const VpuPorts& ports);

}  // namespace dl::devices
