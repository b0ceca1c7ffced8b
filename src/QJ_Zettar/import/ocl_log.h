// The log of the module's OpenCL layer and its stages: the system log, tag "OPT_CL:", priority
// info.
#pragma once

#include "platform/opencl.h"

namespace zettar::ocl {

inline constexpr const char* kLogTag = "OPT_CL:";

void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The one line of a failed OpenCL call: a label that names it, and its status.
inline void LogClError(const char* label, cl_int code) {
  LogLine("OpenCL Error: func %s failed! error code = %d.\n", label, code);
}

}  // namespace zettar::ocl
